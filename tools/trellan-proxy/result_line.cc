#include "tools/trellan-proxy/result_line.h"

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <string_view>

#include "hl7/visible.h"
#include "platform/text.h"

namespace proxy {

using platform::Sprintf;

std::string Millis(Nanos d) {
  // In whole tenths, without formatting a double, unless the duration lies halfway between two
  // tenths (where rounding the double decides) or is too long for the double to be near it.
  const int64_t n = d.count();
  if (n >= 0 && n < 1'000'000'000'000'000 && n % 100'000 != 50'000) {
    const int64_t tenths = (n + 50'000) / 100'000;
    std::string s;
    s += std::to_string(static_cast<uint64_t>(tenths / 10));
    s += '.';
    s += static_cast<char>('0' + tenths % 10);
    s += " ms";
    return s;
  }
  char buf[64];
  std::snprintf(buf, sizeof buf, "%.1f ms", static_cast<double>(d.count()) / 1e6);
  return buf;
}

std::string LineText(const Line& l) {
  std::string line;
  AppendLineText(line, l);
  return line;
}

void AppendLineText(std::string& out, const Line& l) {
  // Made in a buffer kept from line to line, then copied with its controls named.
  thread_local std::string s;
  s.clear();
  if (std::all_of(l.code.begin(), l.code.end(), [](char c) { return c >= 0 && c < 0x7f; })) {
    s += l.code;
    if (s.size() < 4) s.append(4 - s.size(), ' ');
  } else {
    s += Sprintf("%-4s", l.code);  // padded to four characters, not bytes
  }
  s += l.controlID.empty() ? std::string_view("(none)") : std::string_view(l.controlID);
  s += "  ";
  s += l.type.empty() ? std::string_view("(none)") : std::string_view(l.type);
  if (l.latency) {
    s += "  ";
    s += Millis(*l.latency);
  } else if (!l.instead.empty()) {
    s += "  ";
    s += l.instead;
  }
  s += "  ";
  s += l.sender;
  if (l.applicationAck) s += "  (application ACK)";
  if (!l.problems.empty()) {
    s += "  [";
    for (size_t i = 0; i < l.problems.size(); i++) {
      if (i > 0) s += "; ";
      s += l.problems[i];
    }
    s += ']';
  }
  // Everything here but the fixed words came off the wire: it must not drive the terminal.
  hl7::AppendNameControls(out, s);
  out += '\n';
}

}  // namespace proxy
