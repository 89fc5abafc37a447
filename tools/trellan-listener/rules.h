#pragma once

// The answer to each message: a default ACK code, and rules that pick another answer by a
// field of the message, the first rule that matches deciding.

#include <string>
#include <string_view>
#include <vector>

#include "platform/error.h"
#include "platform/hl7.h"

namespace listener {

// What to do with one message.
struct Action {
  enum class Kind { kAck, kNone, kClose };
  Kind kind = Kind::kAck;
  std::string code = "AA";  // with kAck
};

// One -rule: FIELD=VALUE:ACTION (the field, trimmed, equals VALUE) or FIELD~TEXT:ACTION (the
// field contains TEXT).
struct Rule {
  std::string text;  // as given, for the ERR text and messages
  platform::FieldRef field;
  bool contains = false;
  std::string value;
  listener::Action action;
};

// Reads a rule. Errors say what is wrong: "FIELD=VALUE:ACTION or FIELD~TEXT:ACTION, got %q",
// "the action %q is not an ACK code, none or close", the field's own errors.
platform::ErrorOr<Rule> ParseRule(std::string_view text);

// Reads an ACK code or none/close (any case).
platform::ErrorOr<Action> ParseAction(std::string_view text);

// True when the rule's field in `message` matches.
bool Matches(const Rule& rule, std::string_view message);

// The answer for a message: the first matching rule's action and a text that names it ("rule
// PID-3.1=REJECT:AR"), or `fallback` and `fallbackText`.
struct Decision {
  listener::Action action;
  std::string text;
};
Decision Decide(const std::vector<Rule>& rules, std::string_view message, const Action& fallback,
                std::string_view fallbackText);

}  // namespace listener
