#pragma once

// Text helpers shared by every part: splitting and base 36 here; with them, as one include,
// UTF-8 decoding, trimming, upper-casing and quoting (utf8.h), the duration and time texts
// (time_text.h) and the printf-style formatter behind Sprintf, Errorf and Fprintf (format.h).

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "platform/format.h"
#include "platform/time_text.h"
#include "platform/utf8.h"

namespace platform {

// Splits on every occurrence of `sep`; empty pieces stay. Views point into `s`.
std::vector<std::string_view> SplitAll(std::string_view s, char sep);

// The number in base 36 with the digits 0-9 and A-Z, most significant first, no leading zeros.
std::string Base36(uint64_t v);

// The same, appended to `out`.
void AppendBase36(std::string& out, uint64_t v);

// Appends `text` to `out` with `prefix` in front of each of its lines (a last one without LF
// too): a time stamp at the start of every line a tool writes, say.
void AppendPrefixedLines(std::string& out, std::string_view text, std::string_view prefix);

}  // namespace platform
