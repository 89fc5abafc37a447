#include "tools/trellan-listener/rules.h"

#include "platform/text.h"
#include "tools/trellan-listener/ack.h"

namespace listener {

using platform::Errorf;
using platform::Fail;

platform::ErrorOr<Action> ParseAction(std::string_view text) {
  std::string upper = platform::ToUpper(platform::Trim(text));
  if (upper == "NONE") return Action{.kind = Action::Kind::kNone, .code = ""};
  if (upper == "CLOSE") return Action{.kind = Action::Kind::kClose, .code = ""};
  if (IsAckCode(upper)) return Action{.kind = Action::Kind::kAck, .code = upper};
  return Fail(Errorf("the action %q is not AA, AE, AR, CA, CE, CR, none or close", text));
}

platform::ErrorOr<Rule> ParseRule(std::string_view text) {
  size_t op = text.find_first_of("=~");
  size_t colon = text.rfind(':');
  if (op == std::string_view::npos || colon == std::string_view::npos || colon < op) {
    return Fail(Errorf("%q is not FIELD=VALUE:ACTION or FIELD~TEXT:ACTION", text));
  }
  platform::ErrorOr<platform::FieldRef> field = platform::ParseFieldRef(text.substr(0, op));
  if (!field) return Fail(field.error().Prefixed(platform::Sprintf("in %q: ", text)));
  platform::ErrorOr<Action> action = ParseAction(text.substr(colon + 1));
  if (!action) return Fail(action.error().Prefixed(platform::Sprintf("in %q: ", text)));
  Rule rule{.text = std::string(text), .field = *field, .contains = text[op] == '~',
            .value = std::string(text.substr(op + 1, colon - op - 1)), .action = *action};
  if (rule.contains && rule.value.empty()) {
    return Fail(Errorf("in %q: the text after ~ is empty (it would match every message)", text));
  }
  if (!rule.contains) rule.value = std::string(platform::Trim(rule.value));
  return rule;
}

bool Matches(const Rule& rule, std::string_view message) {
  std::string_view value = platform::FieldValue(message, rule.field);
  if (rule.contains) return value.find(rule.value) != std::string_view::npos;
  return platform::Trim(value) == rule.value;
}

Decision Decide(const std::vector<Rule>& rules, std::string_view message, const Action& fallback,
                std::string_view fallbackText) {
  for (const Rule& r : rules) {
    if (Matches(r, message)) return Decision{.action = r.action, .text = "rule " + r.text};
  }
  return Decision{.action = fallback, .text = std::string(fallbackText)};
}

}  // namespace listener
