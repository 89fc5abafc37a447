#pragma once

// Bytes from the wire made readable and safe for a terminal: control bytes by name, and the
// framing bytes and line ends of MLLP shown as such.

#include <string>
#include <string_view>

namespace hl7 {

// The ASCII name of a control byte (below 0x20, or DEL 0x7F): "NUL", "ESC", "CR", "DEL", ...;
// empty for any other byte. TAB has its name too ("HT"); callers decide whether to keep it.
std::string_view ControlName(unsigned char c);

// Text from outside made safe for a terminal line: every byte below 0x20 except TAB, and DEL,
// written as its name in angle brackets ("<ESC>", "<CR>", "<NUL>"); the C1 controls too, the
// character U+0080-U+009F (C2 80-C2 9F) as "<U+009B>" and a byte 0x80-0x9F that is not part
// of a valid UTF-8 sequence as "<x9B>"; everything else (TAB, printable ASCII, the rest of
// UTF-8, other bytes) unchanged. Never adds a line end.
std::string NameControls(std::string_view s);

// The same, appended to `out` without a copy in between.
void AppendNameControls(std::string& out, std::string_view s);

// Framed bytes made readable: VT as "<VT>", FS as "<FS>", CR as "<CR>\n", LF as "<LF>\n", and
// the other control characters as NameControls writes them ("<ESC>", "<DEL>", "<U+009B>").
std::string Visible(std::string_view raw);

// The same, appended to `out` without a copy in between (a reply can be 16 MiB).
void AppendVisible(std::string& out, std::string_view raw);

}  // namespace hl7
