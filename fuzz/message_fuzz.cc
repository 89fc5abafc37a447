// Reads arbitrary bytes as a message with the message model and walks every part of it.
// Checks what must hold for any input: every part's bytes are where its offset says; the
// segments written out again, each ended by CR, read back with the same fields; a value's text
// escaped and read again is the same text; every character set shows it as valid UTF-8. The
// first line is also read as a path condition and evaluated.

#include <cctype>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "hl7/charset.h"
#include "hl7/message.h"
#include "hl7/path.h"

namespace {

void check(bool ok, const char* what) {
  if (ok) return;
  std::fprintf(stderr, "message_fuzz: invariant broken: %s\n", what);
  std::abort();
}

std::vector<std::string> fieldsOf(const hl7::Message& m) {
  std::vector<std::string> out;
  for (const hl7::Part& seg : m.Segments()) {
    for (const hl7::Part& f : m.Fields(seg)) out.emplace_back(f.raw);
    out.emplace_back("\r");
  }
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view input(reinterpret_cast<const char*>(data), size);
  static const char* kSets[] = {"ASCII", "8859/1", "8859/7", "UNICODE UTF-8", "CP1252"};
  platform::ErrorOr<hl7::Message> m = hl7::Message::Parse(input);
  if (m) {
    std::string printed;
    // Text can be written back where there is an escape character and no separator is a
    // letter or digit (which escape sequences are made of).
    const hl7::Encoding& e = m->encoding();
    bool writable = e.escape != 0;
    for (char c : {e.field, e.component, e.repetition, e.escape, e.subcomponent, e.truncation}) {
      if (std::isalnum(static_cast<unsigned char>(c))) writable = false;
    }
    for (const hl7::Part& seg : m->Segments()) {
      check(input.substr(seg.offset, seg.raw.size()) == seg.raw, "a segment is in place");
      for (const hl7::Part& f : m->Fields(seg)) {
        check(input.substr(f.offset, f.raw.size()) == f.raw, "a field is in place");
        for (const hl7::Part& r : m->Repetitions(f)) {
          for (const hl7::Part& c : m->Components(r)) {
            for (const hl7::Part& s : m->Subcomponents(c)) {
              check(input.substr(s.offset, s.raw.size()) == s.raw, "a subcomponent is in place");
              std::string text = m->Text(s);
              std::string back;
              m->AppendText(back, m->Escape(text));
              if (writable) check(back == text, "escaped text reads back");
            }
          }
        }
      }
      printed.append(seg.raw).push_back('\r');
    }
    platform::ErrorOr<hl7::Message> again = hl7::Message::Parse(printed);
    check(again.has_value(), "a message written out parses again");
    check(fieldsOf(*again) == fieldsOf(*m), "a message written out has the same fields");
    for (const char* name : kSets) {
      platform::ErrorOr<hl7::Charset> cs = hl7::Charset::Named(name);
      check(cs.has_value(), "a known set");
      std::string shown;
      cs->AppendUTF8(shown, input);
      check(hl7::IsValidUTF8(shown), "shown text is valid UTF-8");
    }
  }
  std::string_view first = input.substr(0, std::min(input.find('\n'), input.size()));
  platform::ErrorOr<hl7::Condition> cond = hl7::ParseCondition(first);
  if (cond && m) (void)hl7::Holds(*cond, *m, hl7::Charset());
  if (!cond && first.size() < 64) {
    check(!cond.error().text().empty(), "a refused condition says why");
  }
  return 0;
}
