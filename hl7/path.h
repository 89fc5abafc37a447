#pragma once

// Paths into a message, one syntax for the whole kit: SEG[-F[.C[.S]]], with an index in
// brackets after the segment and after the field, a number from 1 or * for every one:
// "PID-3", "PID-3.1", "PID-3.1.2", "PID-3[2].1", "PID-3[*].1", "OBX[2]-5", "OBX[*]-5",
// "MSH-9.2", "PID". And conditions on them: PATH=VALUE, PATH!=VALUE, PATH~TEXT, PATH!~TEXT,
// PATH alone.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "hl7/charset.h"
#include "hl7/message.h"
#include "platform/error.h"

namespace hl7 {

// An index that means every occurrence or repetition: [*].
inline constexpr int64_t kEvery = -1;

struct Path {
  std::string text;          // as written
  std::string segment;       // three upper-case letters or digits, the first a letter
  int64_t segmentIndex = 0;  // 0: none written (the first one); kEvery; or from 1
  int64_t field = 0;         // 0: the whole segment
  // 0: none written. A field path without one means the whole field, every repetition
  // included; a component or subcomponent path without one takes the first repetition.
  int64_t repetition = 0;
  int64_t component = 0;     // 0: the whole repetition (or field)
  int64_t subcomponent = 0;  // 0: the whole component

  // Whether an index is [*], so that the path can name several values.
  bool every() const { return segmentIndex == kEvery || repetition == kEvery; }
  // Whether it goes down to a component or a subcomponent, whose values are read as text.
  bool textual() const { return component > 0; }
};

// Reads a path. Errors name what is wrong: "the segment name %q is not three upper-case letters
// or digits", "the field number %q is not a number from 1", "the component number %q ...", "the
// subcomponent number %q ...", "the index %q after %s is not a number from 1 or *", "%q is not
// a path: ... after ...".
platform::ErrorOr<Path> ParsePath(std::string_view text);

// Every part the path names in the message, in the message's order; only parts the message
// has. Without [*] there is at most one.
std::vector<Part> Evaluate(const Message& message, const Path& path);

// The first part the path names in the message (for a path without [*], the one), or a part
// that is not present. Splits no more of the message than that part needs.
Part EvaluateFirst(const Message& message, const Path& path);

// A condition on a message.
struct Condition {
  enum class Op { kPresent, kEquals, kNotEquals, kContains, kNotContains };
  std::string text;  // as written
  hl7::Path path;
  Op op = Op::kPresent;
  std::string value;  // what is compared with, as typed (UTF-8)
};

// Reads PATH, PATH=VALUE, PATH!=VALUE, PATH~TEXT or PATH!~TEXT. Errors: the path's own, and
// "the text after ~ is empty (it would match every message)".
platform::ErrorOr<Condition> ParseCondition(std::string_view text);

// Whether the condition holds for the message. Values are compared as the decoded text, in
// UTF-8 (escapes decoded, then the bytes read in `charset`). = and != compare with blanks
// around the value ignored, ~ and !~ look for the text as it stands; PATH alone holds when a
// value is not blank. A part the message does not have reads as empty. With [*] a condition
// holds when it holds for any value, and != and !~ when = and ~ hold for none.
bool Holds(const Condition& condition, const Message& message, const Charset& charset);

// The values of a path as compared: decoded text in UTF-8; for a path without [*], one value,
// empty when the message has no such part.
std::vector<std::string> Values(const Message& message, const Path& path, const Charset& charset);

}  // namespace hl7
