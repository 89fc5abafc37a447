/*
 * Parses an HL7 v2 message lazily into Parts, which are views of its bytes with their offsets.
 * Parsing only finds the header and reads the separators; segments are found line by line as calls
 * ask for them and kept in segments_. Field, Repetition, Component and Subcomponent each cut one
 * level out of the Part they are given, so a caller works down from a segment. Escapes stay in the
 * raw bytes until Text or AppendText decodes them, and Escape goes the other way.
 */
#include "hl7/message.h"

#include <algorithm>
#include <cstring>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "hl7/fields.h"
#include "platform/text.h"

namespace hl7 {

namespace {

// The first `c` in [s, e), or e. Pieces are mostly short, so a call of memchr costs more than
// the search: sixteen bytes are compared at once where the processor can, one by one where not.
const char* findByte(const char* s, const char* e, char c) {
#if defined(__SSE2__)
  const __m128i want = _mm_set1_epi8(c);
  // The bound keeps each load inside [s, e); the fewer than sixteen bytes left go to the plain
  // loop below.
  for (; e - s >= 16; s += 16) {
    __m128i bytes = _mm_loadu_si128(reinterpret_cast<const __m128i*>(s));
    int hits = _mm_movemask_epi8(_mm_cmpeq_epi8(bytes, want));
    // Bit k of the mask stands for byte k, so the lowest set bit is the first match. __builtin_ctz
    // is undefined for 0, hence the test before it.
    if (hits != 0) return s + __builtin_ctz(static_cast<unsigned>(hits));
  }
#endif
  for (; s < e; s++) {
    if (*s == c) return s;
  }
  return e;
}

// The first CR or LF in [s, e), or e: where a line ends.
const char* findLineEnd(const char* s, const char* e) {
#if defined(__SSE2__)
  // The same search as findByte with two wanted bytes, their matches joined by OR so that the
  // earlier of CR and LF wins.
  const __m128i cr = _mm_set1_epi8('\r');
  const __m128i lf = _mm_set1_epi8('\n');
  for (; e - s >= 16; s += 16) {
    __m128i bytes = _mm_loadu_si128(reinterpret_cast<const __m128i*>(s));
    int hits =
        _mm_movemask_epi8(_mm_or_si128(_mm_cmpeq_epi8(bytes, cr), _mm_cmpeq_epi8(bytes, lf)));
    if (hits != 0) return s + __builtin_ctz(static_cast<unsigned>(hits));
  }
#endif
  for (; s < e; s++) {
    if (*s == '\r' || *s == '\n') return s;
  }
  return e;
}

// The header of a message as HeaderOf finds it: the first line after leading CR, LF, space and
// TAB, when it is an MSH with a field separator; else empty.
std::string_view headerLine(std::string_view bytes) {
  const char* s = bytes.data();
  const char* e = s + bytes.size();
  while (s < e && (*s == '\r' || *s == '\n' || *s == ' ' || *s == '\t')) s++;
  std::string_view line(s, static_cast<size_t>(findLineEnd(s, e) - s));
  if (!line.starts_with("MSH") || !SeparatorOf(line)) return {};
  return line;
}

// The pieces of `p` split on `sep`; `p` alone when sep is 0 or `p` is literal.
std::vector<Part> split(const Part& p, char sep) {
  std::vector<Part> out;
  // An absent part has no pieces, but a present and empty one has a single empty piece.
  if (!p.present) return out;
  if (sep == 0 || p.literal) {
    out.push_back(p);
    return out;
  }
  // One allocation for all the pieces, rather than one for each doubling.
  out.reserve(1 + static_cast<size_t>(std::count(p.raw.begin(), p.raw.end(), sep)));
  const char* b = p.raw.data();
  const char* e = b + p.raw.size();
  const char* s = b;
  // The end is tested after the push, so empty pieces count: "a^^b" gives "a", "" and "b", and
  // "a^" gives "a" and "".
  for (;;) {
    const char* at = findByte(s, e, sep);
    out.push_back(Part{.raw = std::string_view(s, static_cast<size_t>(at - s)),
                       .offset = p.offset + static_cast<size_t>(s - b),
                       .present = true});
    if (at == e) break;
    s = at + 1;
  }
  return out;
}

// Piece `n` (from 0) of `p` split on `sep`, without splitting the rest.
// Where the byte after the `n`-th `c` (from 1) in [s, e) stands, or null when there are fewer.
// Sixteen bytes are counted at once where the processor can.
const char* skipPast(const char* s, const char* e, char c, size_t n) {
  if (n == 0) return s;
#if defined(__SSE2__)
  const __m128i want = _mm_set1_epi8(c);
  for (; e - s >= 16; s += 16) {
    __m128i bytes = _mm_loadu_si128(reinterpret_cast<const __m128i*>(s));
    unsigned hits = static_cast<unsigned>(_mm_movemask_epi8(_mm_cmpeq_epi8(bytes, want)));
    // The bits set, counted without a call (no popcount instruction is assumed).
    unsigned v = hits - ((hits >> 1) & 0x5555u);
    // Adds up neighbouring counts in pairs, then fours, then bytes: 0b1011 gives pairs of 1 and 2,
    // then 3. The last mask keeps five bits because all sixteen bytes may match.
    v = (v & 0x3333u) + ((v >> 2) & 0x3333u);
    v = (v + (v >> 4)) & 0x0F0Fu;
    size_t count = (v + (v >> 8)) & 0x1Fu;
    // The n-th match is not in this block: take its matches off `n` and go on.
    if (count < n) {
      n -= count;
      continue;
    }
    // Each round clears the lowest set bit. With hits 0b1011 and n 2 it leaves 0b1010, whose
    // lowest bit is byte 1, so the result is s + 2.
    for (; n > 1; n--) hits &= hits - 1;
    return s + __builtin_ctz(hits) + 1;
  }
#endif
  for (; s < e; s++) {
    if (*s == c && --n == 0) return s + 1;
  }
  // Null differs from `e`, which is returned when the n-th match is the last byte and the piece
  // after it is empty.
  return nullptr;
}

// Gives what split would hold at index `n`, or an absent part when there is no such piece, without
// building the vector.
Part piece(const Part& p, char sep, size_t n) {
  if (!p.present) return {};
  if (sep == 0 || p.literal) return n == 0 ? p : Part{};
  const char* b = p.raw.data();
  const char* e = b + p.raw.size();
  const char* s = skipPast(b, e, sep, n);
  if (s == nullptr) return {};
  const char* at = findByte(s, e, sep);
  return Part{.raw = std::string_view(s, static_cast<size_t>(at - s)),
              .offset = p.offset + static_cast<size_t>(s - b),
              .present = true};
}

// One more than the number of separators, so a present but empty part counts 1.
size_t pieceCount(const Part& p, char sep) {
  if (!p.present) return 0;
  if (sep == 0 || p.literal) return 1;
  size_t n = 1;
  const char* s = p.raw.data();
  const char* e = s + p.raw.size();
  for (;;) {
    const char* at = findByte(s, e, sep);
    if (at == e) break;
    n++;
    s = at + 1;
  }
  return n;
}

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;
}

// What an escape sequence's contents (between the two escape characters) stand for, appended
// to `out`; false when it is not one that is decoded.
bool decodeSequence(std::string& out, std::string_view seq, const Encoding& enc) {
  // `seq` must not be empty, since seq[0] is read below; AppendUnescaped checks that before it
  // calls.
  if (seq.size() == 1) {
    char c = 0;
    switch (seq[0]) {
      case 'F':
        c = enc.field;
        break;
      case 'S':
        c = enc.component;
        break;
      case 'T':
        c = enc.subcomponent;
        break;
      case 'R':
        c = enc.repetition;
        break;
      case 'E':
        c = enc.escape;
        break;
      case 'P':
        c = enc.truncation;
        break;
      default:
        return false;
    }
    // A separator that MSH-2 leaves out is 0. Its sequence then stands for nothing and is reported
    // as not decoded.
    if (c == 0) return false;
    out.push_back(c);
    return true;
  }
  if (seq == ".br") {
    out.push_back('\n');
    return true;
  }
  // An X and whole pairs of hex digits make an odd length of at least 3: "X0D0A" has 5 and gives
  // two bytes.
  if (seq[0] == 'X' && seq.size() >= 3 && seq.size() % 2 == 1) {
    size_t at = out.size();
    for (size_t i = 1; i < seq.size(); i += 2) {
      int hi = hexValue(seq[i]);
      int lo = hexValue(seq[i + 1]);
      if (hi < 0 || lo < 0) {
        // Takes back the bytes already written: "X41ZZ" has appended "A" by the time the bad pair
        // is met.
        out.resize(at);
        return false;
      }
      out.push_back(static_cast<char>(hi * 16 + lo));
    }
    return true;
  }
  return false;
}

}  // namespace

Encoding EncodingOf(std::string_view header) {
  Encoding enc;
  std::optional<char> f = SeparatorOf(header);
  if (!f) return enc;
  enc.field = *f;
  std::string_view chars = header.substr(4);
  chars = chars.substr(0, chars.find(enc.field));
  char* slots[] = {&enc.component, &enc.repetition, &enc.escape, &enc.subcomponent,
                   &enc.truncation};
  // Characters that MSH-2 does not give become 0, meaning there is no such separator, where
  // SeparatorsOf keeps defaults. "^~\&" leaves the truncation character 0.
  for (size_t i = 0; i < 5; i++) *slots[i] = i < chars.size() ? chars[i] : 0;
  return enc;
}

platform::Error Message::Reset(std::string_view bytes) {
  // Moves the vector out before *this is assigned, so its allocated room serves the next message.
  // It is cleared because the old Parts belong to the old bytes, and both ways out put it back.
  std::vector<Part> kept = std::move(segments_);
  kept.clear();
  std::string_view msh = headerLine(bytes);
  if (msh.empty()) {
    *this = Message();
    segments_ = std::move(kept);
    return platform::Error::New("no MSH segment with a field separator");
  }
  *this = Message(bytes, static_cast<size_t>(msh.data() - bytes.data()), EncodingOf(msh));
  segments_ = std::move(kept);
  return {};
}

platform::ErrorOr<Message> Message::Parse(std::string_view bytes) {
  std::string_view msh = headerLine(bytes);
  if (msh.empty())
    return platform::Fail(platform::Error::New("no MSH segment with a field separator"));
  return Message(bytes, static_cast<size_t>(msh.data() - bytes.data()), EncodingOf(msh));
}

// Scanning starts at the header, not at the first byte, so segment 0 is the MSH even after leading
// blanks.
Message::Message(std::string_view bytes, size_t start, const Encoding& enc)
    : bytes_(bytes), enc_(enc), scanned_(start) {}

// Adds the next segment to segments_, or returns false at the end. Although const, it changes
// segments_ and scanned_ and takes no lock, so even reading calls on one message from several
// threads must be kept apart by the caller.
bool Message::scanOne() const {
  const char* b = bytes_.data();
  const char* e = b + bytes_.size();
  const char* s = b + scanned_;
  while (s < e && (*s == '\r' || *s == '\n')) s++;
  if (s >= e) {
    scanned_ = bytes_.size();
    return false;
  }
  const char* stop = findLineEnd(s, e);
  segments_.push_back(Part{.raw = std::string_view(s, static_cast<size_t>(stop - s)),
                           .offset = static_cast<size_t>(s - b),
                           .present = true});
  // Left on the line end itself. The next call skips the whole run of CR and LF, so CR LF and
  // blank lines make no empty segments.
  scanned_ = static_cast<size_t>(stop - b);
  return true;
}

// Scans only as far as segment `i`. The Part is returned by value because a later scan may move
// the vector's elements.
Part Message::Segment(size_t i) const {
  while (segments_.size() <= i) {
    if (!scanOne()) return {};
  }
  return segments_[i];
}

size_t Message::SegmentCount() const {
  while (scanOne()) {
  }
  return segments_.size();
}

std::string_view Message::SegmentName(const Part& segment) const {
  std::string_view s = segment.raw;
  return s.substr(0, s.find(enc_.field));
}

// Occurrences count from 1. The scan stops at the match, so segments after it stay unscanned.
Part Message::FindSegment(std::string_view name, size_t occurrence) const {
  if (occurrence == 0) return {};
  size_t seen = 0;
  for (size_t i = 0;; i++) {
    Part seg = Segment(i);
    if (!seg.present) return {};
    // The name, then nothing or the field separator: the same as SegmentName(seg) == name,
    // without looking for the separator.
    std::string_view s = seg.raw;
    bool named =
        s.size() >= name.size() && (s.size() == name.size() || s[name.size()] == enc_.field);
    // Refusing the separator inside the name keeps a name such as "PID|1" from matching a segment
    // that begins with those bytes.
    for (size_t k = 0; named && k < name.size(); k++) named = s[k] == name[k] && s[k] != enc_.field;
    if (named && ++seen == occurrence) return seg;
  }
}

std::vector<Part> Message::FindSegments(std::string_view name) const {
  std::vector<Part> out;
  for (size_t i = 0;; i++) {
    Part seg = Segment(i);
    if (!seg.present) return out;
    if (SegmentName(seg) == name) out.push_back(seg);
  }
}

std::vector<Part> Message::Segments() const {
  // Called for its effect: it scans to the end so that the copy returned holds each segment.
  SegmentCount();
  return segments_;
}

bool Message::isHeader(const Part& segment) const {
  std::string_view s = segment.raw;
  return s.size() >= 4 && s[3] == enc_.field &&
         (s.starts_with("MSH") || s.starts_with("FHS") || s.starts_with("BHS"));
}

Part Message::Field(const Part& segment, size_t n) const {
  if (!segment.present || n == 0) return {};
  // Outside a header, piece 0 is the segment name, so field n is piece n.
  if (!isHeader(segment)) return piece(segment, enc_.field, n);
  if (n == 1) {
    return Part{.raw = segment.raw.substr(3, 1),
                .offset = segment.offset + 3,
                .present = true,
                .literal = true};
  }
  // In a header the separator counts as field 1, so the rest shift by one: in "MSH|^~\&|A" MSH-3
  // is piece 2, "A". MSH-2 is marked literal so that it is neither split nor unescaped.
  Part p = piece(segment, enc_.field, n - 1);
  if (n == 2) p.literal = p.present;
  return p;
}

size_t Message::FieldCount(const Part& segment) const {
  if (!segment.present) return 0;
  size_t pieces = pieceCount(segment, enc_.field);
  // "PID|1" has two pieces and one field. "MSH|^~\&|A" has three of each, since MSH-1 makes up for
  // the name. A present segment has at least one piece, so the subtraction cannot wrap.
  return isHeader(segment) ? pieces : pieces - 1;
}

std::vector<Part> Message::Fields(const Part& segment) const {
  std::vector<Part> pieces = split(segment, enc_.field);
  if (pieces.empty()) return pieces;
  pieces.erase(pieces.begin());
  if (isHeader(segment)) {
    // After the name is erased the first piece is MSH-2; it must be marked before MSH-1 is put in
    // front of it.
    if (!pieces.empty()) pieces[0].literal = true;
    pieces.insert(pieces.begin(), Field(segment, 1));
  }
  return pieces;
}

std::vector<Part> Message::Repetitions(const Part& field) const {
  return split(field, enc_.repetition);
}

Part Message::Repetition(const Part& field, size_t n) const {
  // Numbers count from 1. Without the test for 0, n - 1 would wrap to the largest size_t.
  return n == 0 ? Part{} : piece(field, enc_.repetition, n - 1);
}

std::vector<Part> Message::Components(const Part& repetition) const {
  return split(repetition, enc_.component);
}

Part Message::Component(const Part& repetition, size_t n) const {
  return n == 0 ? Part{} : piece(repetition, enc_.component, n - 1);
}

std::vector<Part> Message::Subcomponents(const Part& component) const {
  return split(component, enc_.subcomponent);
}

Part Message::Subcomponent(const Part& component, size_t n) const {
  return n == 0 ? Part{} : piece(component, enc_.subcomponent, n - 1);
}

std::string Message::Text(const Part& part) const {
  std::string out;
  if (part.literal) {
    out.assign(part.raw);
  } else {
    AppendUnescaped(out, part.raw, enc_);
  }
  return out;
}

void Message::AppendText(std::string& out, std::string_view raw) const {
  AppendUnescaped(out, raw, enc_);
}

std::string Message::Escape(std::string_view text) const {
  std::string out;
  AppendEscaped(out, text, enc_);
  return out;
}

void AppendUnescaped(std::string& out, std::string_view raw, const Encoding& enc) {
  if (enc.escape == 0) {
    out.append(raw);
    return;
  }
  size_t i = 0;
  while (i < raw.size()) {
    size_t at = raw.find(enc.escape, i);
    if (at == std::string_view::npos) break;
    size_t close = raw.find(enc.escape, at + 1);
    // An escape character with no partner begins no sequence; the text from `i` on is appended
    // unchanged after the loop.
    if (close == std::string_view::npos) break;
    out.append(raw.substr(i, at - i));
    std::string_view seq = raw.substr(at + 1, close - at - 1);
    if (seq.empty() || !decodeSequence(out, seq, enc)) {
      // Kept as written. The closing character may open the next sequence only when this one
      // was empty ("\\F\" is not an escape of F); otherwise the sequence ends there.
      if (seq.empty()) {
        out.push_back(enc.escape);
        i = at + 1;
        continue;
      }
      // Copies an unknown sequence with both its escape characters: "\Q\a\S\" keeps "\Q\a" and
      // decodes only the "\S\".
      out.append(raw.substr(at, close - at + 1));
    }
    i = close + 1;
  }
  out.append(raw.substr(i));
}

void AppendEscaped(std::string& out, std::string_view text, const Encoding& enc) {
  for (char c : text) {
    const char* seq = nullptr;
    // Tested first because separators the message lacks are 0, and a NUL in the text would
    // otherwise match one of them.
    if (c == 0) {
      seq = nullptr;
    } else if (c == enc.escape) {
      seq = "E";
    } else if (c == enc.field) {
      seq = "F";
    } else if (c == enc.component) {
      seq = "S";
    } else if (c == enc.repetition) {
      seq = "R";
    } else if (c == enc.subcomponent) {
      seq = "T";
    } else if (c == enc.truncation) {
      seq = "P";
    } else if (c == '\r') {
      seq = "X0D";
    } else if (c == '\n') {
      seq = "X0A";
    }
    // Without an escape character no sequence can be written, so even a separator goes out as it
    // is.
    if (seq == nullptr || enc.escape == 0) {
      out.push_back(c);
      continue;
    }
    out.push_back(enc.escape);
    out.append(seq);
    out.push_back(enc.escape);
  }
}

}  // namespace hl7
