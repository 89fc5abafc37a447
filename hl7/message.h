#pragma once

// The message model: an HL7 v2 message read as segments, fields, repetitions, components and
// subcomponents, each a view into the message's bytes that knows where it stands in them.
//
// Nothing is copied to parse and nothing is split before it is asked for: reading MSH-10 of a
// 5 MiB ORU finds the MSH and stops. Segments are found once and remembered; fields and what
// lies below them are split from the segment's bytes on every call, which costs the length of
// the segment. Reading never changes the bytes.
//
// The text of a part is its bytes with the escape sequences decoded (still in the message's
// character set; charset.h turns it into UTF-8 for a person or a comparison).

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "platform/error.h"

namespace hl7 {

// The separators a message declares: MSH-1 and, in order, the characters of MSH-2. A character
// MSH-2 leaves out is 0: the message has no such separator, and that byte in a value is data.
struct Encoding {
  char field = '|';
  char component = '^';
  char repetition = '~';
  char escape = '\\';
  char subcomponent = '&';
  char truncation = 0;  // the fifth character of MSH-2 (HL7 2.7 and later), if any
};

// One part of a message: segment, field, repetition, component or subcomponent.
struct Part {
  std::string_view raw;  // as the message writes it: separators and escapes as they stand
  size_t offset = 0;     // where raw begins in the message's bytes
  bool present = false;  // false: the message has no such part (raw is empty)
  // MSH-1 and MSH-2 (and FHS-, BHS-): the separators themselves, which are neither split into
  // repetitions or components nor decoded.
  bool literal = false;

  size_t end() const { return offset + raw.size(); }
};

// A message held as views into bytes that the caller keeps alive and unchanged while the
// Message (or any Part from it) is used. Remembers the segments it has found, so a Message is
// not shared between threads without a lock.
class Message {
 public:
  // Reads the header: the first line that is not empty, which must be an MSH with a field
  // separator (as HeaderOf finds it). Lines end at CR, LF or CR LF; empty lines are not
  // segments. Errors: "no MSH segment with a field separator".
  static platform::ErrorOr<Message> Parse(std::string_view bytes);

  // An empty message, to be read by Reset.
  Message() = default;
  // Reads `bytes` as Parse does, in place of what this message held, keeping its memory (for
  // a reader of many messages). Errors as Parse's; after one the message is empty.
  platform::Error Reset(std::string_view bytes);

  std::string_view bytes() const { return bytes_; }
  const Encoding& encoding() const { return enc_; }

  // The segments in order: segment i (from 0), not present past the last. Each is its line
  // without the line end.
  Part Segment(size_t i) const;
  size_t SegmentCount() const;
  // The name of a segment: its bytes before the first field separator ("PID", "ZPD").
  std::string_view SegmentName(const Part& segment) const;
  // The `occurrence`-th (from 1) segment named `name`; not present when there are fewer.
  Part FindSegment(std::string_view name, size_t occurrence = 1) const;
  // Every segment named `name`, in order.
  std::vector<Part> FindSegments(std::string_view name) const;
  // Every segment, in order.
  std::vector<Part> Segments() const;

  // Field `n` (from 1) of a segment, counted as HL7 counts it: in MSH, FHS and BHS field 1 is
  // the field separator and field 2 the encoding characters, both literal. Not present past
  // the segment's last field.
  Part Field(const Part& segment, size_t n) const;
  // How many fields the segment has: the number of its last one.
  size_t FieldCount(const Part& segment) const;
  // Every field: element i is field i + 1.
  std::vector<Part> Fields(const Part& segment) const;

  // The repetitions of a field, the components of a repetition, the subcomponents of a
  // component, split on the declared separator (a part with no such separator declared, or a
  // literal part, is one piece: itself). Elements are numbered from 1 in the single forms.
  std::vector<Part> Repetitions(const Part& field) const;
  Part Repetition(const Part& field, size_t n) const;
  std::vector<Part> Components(const Part& repetition) const;
  Part Component(const Part& repetition, size_t n) const;
  std::vector<Part> Subcomponents(const Part& component) const;
  Part Subcomponent(const Part& component, size_t n) const;

  // The text of a part: escape sequences decoded (literal parts as they stand).
  std::string Text(const Part& part) const;
  // The same for bytes of this message, appended to `out`.
  void AppendText(std::string& out, std::string_view raw) const;
  // Text written back as a value of this message: every declared separator and the escape
  // character as its escape sequence, CR and LF as \X0D\ and \X0A\, so that Text of the result
  // gives `text` again. That holds where MSH-2 declares an escape character and none of the
  // separators is a letter or digit (the letters of the sequences); without an escape
  // character the text is written as it is.
  std::string Escape(std::string_view text) const;

 private:
  Message(std::string_view bytes, size_t start, const Encoding& enc);
  // Finds the next segment after the ones already found; false at the end.
  bool scanOne() const;
  bool isHeader(const Part& segment) const;

  std::string_view bytes_;
  Encoding enc_;
  mutable std::vector<Part> segments_;
  mutable size_t scanned_ = 0;  // where the search for the next segment goes on
};

// Decodes HL7 escape sequences of `raw`, written with the separators of `enc`, appending the
// result to `out`: \F\ \S\ \T\ \R\ \E\ (and \P\ where a truncation character is declared) to
// the separator, \Xhh...\ to the bytes, \.br\ to LF; any other sequence (\H\, \N\, \Cxxyy\,
// \Mxxyyzz\, \Zxx\, ...) and an escape character without its closing one stay as written.
void AppendUnescaped(std::string& out, std::string_view raw, const Encoding& enc);

// The escape encoder behind Message::Escape.
void AppendEscaped(std::string& out, std::string_view text, const Encoding& enc);

// The encoding an MSH segment (or FHS, BHS) declares; the defaults when it has none.
Encoding EncodingOf(std::string_view header);

}  // namespace hl7
