#pragma once

// The answer to each message: a default ACK code, and rules that pick another answer by a
// value of the message (a path, hl7/path.h), the first rule that matches deciding.

#include <string>
#include <string_view>
#include <vector>

#include "hl7/charset.h"
#include "hl7/path.h"
#include "platform/error.h"

namespace listener {

// What to do with one message.
struct Action {
  enum class Kind { kAck, kNone, kClose };
  Kind kind = Kind::kAck;
  std::string code = "AA";  // with kAck
};

// One -rule: PATH=VALUE:ACTION (the value, trimmed, equals VALUE) or PATH~TEXT:ACTION (the
// value contains TEXT), either with an optional :TEXT after an ACK code for its answer. The
// value is the decoded text (escapes decoded, the bytes read in the message's character set);
// with [*] in the path the rule matches when any value does.
struct Rule {
  std::string text;  // as given, for the ERR text and messages
  hl7::Path field;
  bool contains = false;
  std::string value;
  listener::Action action;
  std::string answerText;  // MSA-3 and the ERR text of the answer; empty: "rule " and `text`
};

// Reads a rule. When what follows the last colon is not an action, it is the answer's text
// (trimmed) and the action stands before it, so a value may hold colons and a text may not.
// Errors name the rule ("in %q: ") and say what is wrong: "%q is not FIELD=VALUE:ACTION or
// FIELD~TEXT:ACTION", "the action %q is not AA, AE, AR, CA, CE, CR, none or close", "neither
// %q nor %q is an action (...)", "a text goes with an ACK code, not with none", the field's
// own errors.
platform::ErrorOr<Rule> ParseRule(std::string_view text);

// Reads an ACK code or none/close (any case).
platform::ErrorOr<Action> ParseAction(std::string_view text);

// True when the rule's value in `message` matches. The message's text is read in `charset`,
// or as its MSH-18 declares when that is null.
bool Matches(const Rule& rule, std::string_view message, const hl7::Charset* charset = nullptr);

// The answer for a message: the first matching rule's action and its text, or one that names
// it ("rule PID-3.1=REJECT:AR"); or `fallback` and `fallbackText`.
struct Decision {
  listener::Action action;
  std::string text;
};
Decision Decide(const std::vector<Rule>& rules, std::string_view message, const Action& fallback,
                std::string_view fallbackText, const hl7::Charset* charset = nullptr);

}  // namespace listener
