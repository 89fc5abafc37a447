/*
 * Turns rule text into Rule values and uses them to choose the answer to a message. ParseRule
 * splits the text, leaves the field to hl7::ParsePath and the action to ParseAction, and returns
 * errors that quote the rule. Decide tries the parsed rules in order through Matches, which parses
 * the message afresh for each rule and keeps nothing between calls.
 */
#include "tools/trellan-listener/rules.h"

#include "hl7/message.h"
#include "platform/text.h"
#include "tools/trellan-listener/ack.h"

namespace listener {

using platform::Errorf;
using platform::Fail;

platform::ErrorOr<Action> ParseAction(std::string_view text) {
  // The code is stored in upper case, so " ce " gives CE, while the error quotes the text as
  // given.
  std::string upper = platform::ToUpper(platform::Trim(text));
  if (upper == "NONE") return Action{.kind = Action::Kind::kNone, .code = ""};
  if (upper == "CLOSE") return Action{.kind = Action::Kind::kClose, .code = ""};
  if (IsAckCode(upper)) return Action{.kind = Action::Kind::kAck, .code = upper};
  return Fail(Errorf("the action %q is not AA, AE, AR, CA, CE, CR, none or close", text));
}

platform::ErrorOr<Rule> ParseRule(std::string_view text) {
  // The first = or ~ ends the path, so the value may contain either. "PID-3:1=X" is refused below
  // because its only colon stands before the operator.
  size_t op = text.find_first_of("=~");
  size_t colon = text.rfind(':');
  if (op == std::string_view::npos || colon == std::string_view::npos || colon < op) {
    return Fail(Errorf("%q is not FIELD=VALUE:ACTION or FIELD~TEXT:ACTION", text));
  }
  auto inRule = [text](const platform::Error& e) {
    return e.Prefixed(platform::Sprintf("in %q: ", text));
  };
  platform::ErrorOr<hl7::Path> field = hl7::ParsePath(text.substr(0, op));
  if (!field) return Fail(inRule(field.error()));
  // ACTION, or ACTION:TEXT when what follows the last colon is not an action: a value may hold
  // colons, the text may not.
  std::string_view last = text.substr(colon + 1);
  std::string_view answerText;
  platform::ErrorOr<Action> action = ParseAction(last);
  if (!action) {
    size_t before = text.rfind(':', colon - 1);
    if (before == std::string_view::npos || before < op) return Fail(inRule(action.error()));
    std::string_view word = text.substr(before + 1, colon - before - 1);
    action = ParseAction(word);
    if (!action) {
      return Fail(
          Errorf("in %q: neither %q nor %q is an action (AA, AE, AR, CA, CE, CR, none or "
                 "close)",
                 text, word, last));
    }
    if (action->kind != Action::Kind::kAck) {
      return Fail(
          Errorf("in %q: a text goes with an ACK code, not with %s", text, platform::Trim(word)));
    }
    answerText = platform::Trim(last);
    colon = before;
  }
  Rule rule{.text = std::string(text),
            .field = *field,
            .contains = text[op] == '~',
            .value = std::string(text.substr(op + 1, colon - op - 1)),
            .action = *action,
            .answerText = std::string(answerText)};
  if (rule.contains && rule.value.empty()) {
    return Fail(Errorf("in %q: the text after ~ is empty (it would match every message)", text));
  }
  // Trimmed to suit Matches, which trims the field for =. The spaces of a ~ text are part of what
  // is searched for and stay.
  if (!rule.contains) rule.value = std::string(platform::Trim(rule.value));
  return rule;
}

bool Matches(const Rule& rule, std::string_view message, const hl7::Charset* charset) {
  std::vector<std::string> values;
  if (platform::ErrorOr<hl7::Message> m = hl7::Message::Parse(message)) {
    hl7::Charset cs = charset != nullptr ? *charset : hl7::Charset::Declared(*m);
    values = hl7::Values(*m, rule.field, cs);
  } else if (!rule.field.every()) {
    values.emplace_back();  // what is not a message has every field empty
  }
  // For a payload that does not parse, "PID-8=:AE" matches the one empty value, but with [*] the
  // list is empty and nothing matches.
  for (const std::string& v : values) {
    if (rule.contains ? v.find(rule.value) != std::string::npos : platform::Trim(v) == rule.value) {
      return true;
    }
  }
  return false;
}

Decision Decide(const std::vector<Rule>& rules, std::string_view message, const Action& fallback,
                std::string_view fallbackText, const hl7::Charset* charset) {
  for (const Rule& r : rules) {
    if (Matches(r, message, charset)) {
      return Decision{.action = r.action,
                      .text = r.answerText.empty() ? "rule " + r.text : r.answerText};
    }
  }
  return Decision{.action = fallback, .text = std::string(fallbackText)};
}

}  // namespace listener
