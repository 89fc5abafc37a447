#pragma once

// UTF-8 text: decoding one character, Unicode trimming and upper-casing, and the quoted and
// JSON forms of any bytes.

#include <cstdint>
#include <string>
#include <string_view>

namespace platform {

// Decodes one UTF-8 character at the start of `s`. Returns its code point and length, or
// {-1, 1} for a byte that does not begin a valid sequence (and {-1, 0} for empty input).
struct Rune {
  int32_t code;
  int size;
};
Rune DecodeRune(std::string_view s);

// Removes Unicode White_Space from both ends of UTF-8 text (space, TAB, LF, VT, FF, CR, NEL,
// no-break space and the other spaces of Unicode). FS, GS, RS, US and bytes that are not valid
// UTF-8 are not white space. The result is a view into `s`.
std::string_view Trim(std::string_view s);

// True when `s` is empty or holds nothing but Unicode white space.
bool IsBlank(std::string_view s);

// Removes leading bytes that occur in `set`, and nothing else.
std::string_view TrimLeftBytes(std::string_view s, std::string_view set);

// Upper-cases UTF-8 text with Unicode simple case mapping (Latin, Greek, Cyrillic and the
// full-width Latin letters); bytes that are not valid UTF-8 pass through unchanged.
std::string ToUpper(std::string_view s);

// The text in double quotes, with backslash escapes for the quote, the backslash, control
// characters, bytes that are not valid UTF-8 and characters that do not print.
std::string Quote(std::string_view s);

// Appends the text as a JSON string, quotes included: the quote, the backslash and control
// characters escaped, valid UTF-8 as it is, and each byte that is not valid UTF-8 as the
// Latin-1 character of the same number ("\u00ff"), so that the output is always valid JSON.
void AppendJSONString(std::string& out, std::string_view s);

}  // namespace platform
