#pragma once

// Character sets: the bytes of a message shown as UTF-8, decoded as its MSH-18 declares or as
// a -charset flag says. Bytes stay bytes everywhere else; this is for what a person reads and
// for comparisons with what a person typed.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "hl7/message.h"
#include "platform/error.h"
#include "platform/flags.h"

namespace hl7 {

class Charset {
 public:
  // The automatic set: UTF-8 where the bytes are valid UTF-8, else ISO 8859-1.
  Charset() = default;

  // A set by name, in any letter case: "ASCII", "8859/1" to "8859/15" (there is no 8859/12),
  // "UNICODE UTF-8" (or "UTF-8"), "Windows-1252" or "CP1252". Error: "the character set %q is
  // not ASCII, 8859/1 to 8859/15, UNICODE UTF-8 or Windows-1252".
  static platform::ErrorOr<Charset> Named(std::string_view name);

  // What a message declares in MSH-18 (its first repetition, trimmed): the automatic set
  // when it is empty or names a set not known here.
  static Charset Declared(const Message& message);

  // The name as HL7 writes it ("8859/1", "UNICODE UTF-8", "Windows-1252"); "" for automatic.
  std::string_view name() const;
  bool automatic() const { return kind_ == Kind::kAutomatic; }

  // Appends `bytes` decoded to UTF-8. A byte that is invalid in the set (above 0x7F in ASCII,
  // outside a valid sequence in UTF-8, a position a table leaves empty) is written by name,
  // "<xFC>", never raw. Returns how many bytes were.
  size_t AppendUTF8(std::string& out, std::string_view bytes) const;

 private:
  enum class Kind { kAutomatic, kASCII, kUTF8, kTable };
  Kind kind_ = Kind::kAutomatic;
  int table_ = 0;  // with kTable
};

// A frame's bytes (a message or anything else) as UTF-8 for a person: read in `charset` when
// there is one, else in the set its MSH-18 declares (the automatic set for what declares none
// or is no message); bytes invalid in the set are written by name ("<xFC>").
std::string ShownUTF8(std::string_view bytes, const std::optional<Charset>& charset);

// Defines the flag -charset NAME of every tool that shows text: sets `charset` to the named
// set, which then overrides what each message declares.
void DefineCharsetFlag(platform::FlagSet& flags, std::optional<Charset>* charset);

// The length of the valid UTF-8 sequence at the start of `s` (no overlong forms, surrogates or
// code points past U+10FFFF), or 0 when it does not begin with one.
size_t UTF8SequenceLength(std::string_view s);

// True when all of `s` is valid UTF-8.
bool IsValidUTF8(std::string_view s);

// The text of a part as a person reads it: escapes decoded, then the bytes decoded with
// `charset`, appended to `out`. Returns how many bytes were invalid in the set.
size_t AppendShownText(std::string& out, const Message& message, const Part& part,
                       const Charset& charset);

}  // namespace hl7
