// The splitter reads the input line by line without a normalised copy of it: a search for the
// bytes that end a line (CR, LF, VT, FS) and for NUL, sixteen bytes at a time, and a few tests
// on the first four bytes of each line. Only what a block hands out as its text is copied.

#include "hl7/blocks.h"

#include <algorithm>
#include <array>
#include <bit>
#include <cstdint>
#include <cstring>
#include <utility>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "platform/text.h"

namespace hl7 {
namespace {

using platform::DecodeRune;
using platform::IsBlank;
using platform::Rune;
using platform::Trim;

constexpr char kVT = '\x0b';
constexpr char kFS = '\x1c';

// Bytes where the scan of a line stops: the line ends CR and LF, the frame bytes VT and FS
// (each of which ends the line and stands for a line of its own), and NUL, which is dropped.
constexpr std::array<bool, 256> kStopBytes = [] {
  std::array<bool, 256> t{};
  for (unsigned char c : {0x00, 0x0A, 0x0B, 0x0D, 0x1C}) t[c] = true;
  return t;
}();

bool isStop(char c) { return kStopBytes[static_cast<unsigned char>(c)]; }

// The first stop byte in [p, end), or end. Every stop byte is below 0x20, so a block of
// bytes is passed over at once unless one of them is a control byte; from the first such
// byte on, the bytes are looked at one by one.
const char* findStop(const char* p, const char* end) {
#if defined(__SSE2__)
  constexpr ptrdiff_t kPrefetchAhead = 2048;
  const __m128i limit = _mm_set1_epi8(0x1F);
  while (end - p >= 16) {
    // Ask for the bytes a little ahead: the hardware does not fetch across a page boundary on
    // its own, and the next page's translation is then found while this one is scanned.
    __builtin_prefetch(p + kPrefetchAhead);
    __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
    // A byte is at most 0x1F exactly when the unsigned minimum of it and 0x1F is itself.
    int below = _mm_movemask_epi8(_mm_cmpeq_epi8(_mm_min_epu8(v, limit), v));
    while (below != 0) {
      int i = std::countr_zero(static_cast<unsigned>(below));
      if (isStop(p[i])) return p + i;
      below &= below - 1;
    }
    p += 16;
  }
#else
  constexpr uint64_t kOnes = 0x0101010101010101ull;
  constexpr uint64_t kHigh = 0x8080808080808080ull;
  while (end - p >= 8) {
    uint64_t w;
    std::memcpy(&w, p, sizeof w);
    // Nonzero exactly when some byte is below 0x20; the lowest marked byte is such a byte
    // (marks above it may be false, so the bytes are looked at one by one from there).
    uint64_t below = (w - 0x20 * kOnes) & ~w & kHigh;
    if (below != 0) {
      int first = 0;
      if constexpr (std::endian::native == std::endian::little) {
        first = std::countr_zero(below) / 8;
      }
      for (int i = first; i < 8; i++) {
        if (isStop(p[i])) return p + i;
      }
    }
    p += 8;
  }
#endif
  while (p < end && !isStop(*p)) p++;
  return p;
}

// The bytes removed from the start of every line.
bool isLeftTrim(char c) { return c == ' ' || c == '\t' || c == '\v' || c == '\f'; }

// Whether `s` begins with the word `word` followed by nothing or by a byte that is not a
// word byte (ACK and ACK^A01 are, ACKX and ACK_1 are not).
bool beginsWithWord(std::string_view s, std::string_view word) {
  if (s.size() < word.size()) return false;
  for (size_t i = 0; i < word.size(); i++) {  // a word is a few bytes: no call to memcmp
    if (s[i] != word[i]) return false;
  }
  return s.size() == word.size() || !IsWordByte(static_cast<unsigned char>(s[word.size()]));
}

// The first `kMshPieces` pieces of a segment split on its field separator; the last one
// runs to the next separator, not to the end.
constexpr size_t kMshPieces = 10;
class Pieces {
 public:
  size_t count() const { return count_; }
  // Piece `i`, for `i` below count().
  std::string_view operator[](size_t i) const { return std::string_view(start_[i], size_[i]); }
  void Add(const char* start, size_t size) {
    start_[count_] = start;
    size_[count_] = size;
    count_++;
  }

 private:
  // Left uninitialised on purpose: only the first count_ are ever read, and clearing all of
  // them (a block fill) cost more than the rest of reading a short header.
  const char* start_[kMshPieces];
  size_t size_[kMshPieces];
  size_t count_ = 0;
};

Pieces splitHeader(std::string_view s, char sep) {
  Pieces out;
  size_t from = 0;
  size_t i = 0;
  auto cut = [&](size_t at) {
    out.Add(s.data() + from, at - from);
    from = at + 1;
  };
#if defined(__SSE2__)
  // Sixteen bytes at a time: a header segment is about a hundred bytes long.
  const __m128i seps = _mm_set1_epi8(sep);
  for (; i + 16 <= s.size() && out.count() < kMshPieces - 1; i += 16) {
    __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(s.data() + i));
    unsigned mask = static_cast<unsigned>(_mm_movemask_epi8(_mm_cmpeq_epi8(v, seps)));
    for (; mask != 0 && out.count() < kMshPieces - 1; mask &= mask - 1) {
      cut(i + static_cast<size_t>(std::countr_zero(mask)));
    }
  }
#endif
  for (; i < s.size() && out.count() < kMshPieces - 1; i++) {
    if (s[i] == sep) cut(i);
  }
  std::string_view rest = s.substr(from);
  rest = rest.substr(0, rest.find(sep));
  out.Add(rest.data(), rest.size());
  return out;
}

// IsSegmentName, where the splitter asks it of every line.
inline bool segmentName(std::string_view segment, char fieldSeparator) {
  auto upper = [](char c) { return c >= 'A' && c <= 'Z'; };
  auto digit = [](char c) { return c >= '0' && c <= '9'; };
  if (segment.size() < 3) return false;
  if (!upper(segment[0])) return false;
  for (size_t i = 1; i < 3; i++) {
    if (!upper(segment[i]) && !digit(segment[i])) return false;
  }
  return segment.size() == 3 || segment[3] == fieldSeparator;
}

// Trim, with the common case of a field that begins and ends with a printable ASCII byte
// settled at once.
std::string_view trimField(std::string_view s) {
  auto printable = [](char c) { return c > ' ' && c < 0x7F; };
  if (!s.empty() && printable(s.front()) && printable(s.back())) return s;
  return Trim(s);
}

// What a block's MSH segment says: the reason to refuse the block when the segment alone
// gives one, else its field separator, whether it is an acknowledgement, and its trimmed
// MSH-10.
struct Header {
  std::string_view reason;  // one of the fixed texts
  char separator = 0;
  bool isAck = false;
  std::string_view controlID;
  std::string_view idField;  // MSH-10 as it stands, untrimmed
};

Header readHeader(std::string_view msh) {
  std::optional<char> sep = SeparatorOf(msh);
  if (!sep) return {.reason = "MSH has no field separator"};
  Pieces p = splitHeader(msh, *sep);
  if (p.count() < 2 || p[1].empty()) {
    return {.reason = "MSH-2 (encoding characters) is empty"};
  }
  if (p.count() < 9 || trimField(p[8]).empty()) {
    return {.reason = "MSH-9 (message type) is empty"};
  }
  std::string_view controlID = p.count() < 10 ? std::string_view() : trimField(p[9]);
  if (controlID.empty()) return {.reason = "MSH-10 (message control ID) is empty"};
  return {.separator = *sep,
          .isAck = beginsWithWord(trimField(p[8]), "ACK"),
          .controlID = controlID,
          .idField = p[9]};
}

std::string segmentReason(size_t position) {
  return "Segment " + std::to_string(position) + " is not an HL7 segment";
}

std::string orphanReason(int64_t segments, bool beforeFirstMsh) {
  std::string out = std::to_string(segments);
  out += segments == 1 ? " segment" : " segments";
  out += beforeFirstMsh ? " before the first MSH" : " with no MSH header";
  return out;
}

// Whether the line [p, e) holds nothing but Unicode white space once its NULs are gone.
// Characters are decoded from the next four bytes that are not NUL, so a NUL inside a
// multi-byte character does not hide it.
bool isBlankWithoutNuls(const char* p, const char* e) {
  for (;;) {
    char window[4];
    size_t n = 0;
    for (const char* q = p; q < e && n < sizeof window; q++) {
      if (*q != '\0') window[n++] = *q;
    }
    if (n == 0) return true;
    Rune r = DecodeRune(std::string_view(window, n));
    if (r.code < 0 || !IsBlank(std::string_view(window, static_cast<size_t>(r.size)))) {
      return false;
    }
    for (int kept = 0; kept < r.size; p++) {
      if (*p != '\0') kept++;
    }
  }
}

}  // namespace

[[gnu::always_inline]] inline void BlockReader::append(const char* start, const char* e,
                                                       bool hasNul) {
  if (!hasNul) {
    textBuf_.Append(std::string_view(start, static_cast<size_t>(e - start)));
    return;
  }
  while (start < e) {
    const char* nul = static_cast<const char*>(std::memchr(start, '\0', e - start));
    if (nul == nullptr) nul = e;
    textBuf_.Append(std::string_view(start, static_cast<size_t>(nul - start)));
    start = nul + 1;
  }
}

BlockReader::BlockReader(std::string_view data, BlockOptions options)
    : options_(options), text_(options.text) {
  Supply(data, 0, /*final=*/true);
  start();
}

BlockReader::BlockReader(BlockOptions options) : options_(options), text_(options.text) {}

void BlockReader::Supply(std::string_view data, uint64_t offset, bool final) {
  const uint64_t next = offsetOf(p_);
  base_ = data.data();
  baseOffset_ = offset;
  p_ = at(next);
  end_ = base_ + data.size();
  final_ = final;
}

uint64_t BlockReader::KeepFrom() {
  uint64_t from = offsetOf(p_);
  // A frame with no block yet (its VT, then blank lines): a block that begins in it begins at
  // the frame's start, whose bytes are still wanted.
  if (kind_ == Kind::kNone) return inFrame_ ? std::min(from, frameStart_) : from;
  if (!rawHeld_) return from;
  if (refused() && from - rawStart_ > options_.maxRefusedBytes) {
    rawHeld_ = false;  // no message to come of it: its bytes are not worth the memory
    return from;
  }
  return rawStart_;
}

bool BlockReader::start() {
  static constexpr std::string_view kBom = "\xEF\xBB\xBF";
  std::string_view have(p_, static_cast<size_t>(end_ - p_));
  if (!final_ && have.size() < kBom.size() && kBom.starts_with(have)) return false;
  if (have.starts_with(kBom)) p_ += kBom.size();
  started_ = true;
  return true;
}

BlockReader::Step BlockReader::Read(Block& b) {
  // Given the whole input, no line needs looking at twice: the loop without those tests.
  Step step = final_ && started_ && !resumed_ && !skipping_ ? advance<false>() : advance<true>();
  if (step != Step::kBlock) return step;
  ready_ = false;
  b.Kind = readyKind_;
  b.Index = readyIndex_;
  b.Raw = readyRaw_;
  b.RawHeld = readyRawHeld_;
  b.Offset = readyOffset_;
  b.Size = readySize_;
  b.Text = b.Frame = {};
  if (readyKind_ == BlockKind::kRefused) {
    b.Reason = readyReason_;
    b.ControlID = {};
    b.RawIDAt = b.RawIDBytes = 0;
    return Step::kBlock;
  }
  b.Reason = {};
  b.RawIDAt = readyRawIDAt_;
  b.RawIDBytes = readyRawIDBytes_;
  if (haveNextID_) {
    haveNextID_ = false;
    // In place: the bytes after MSH-10 move by the difference in length, nothing is copied.
    if (!readyText_.empty()) readyText_.Replace(readyIDAt_, readyIDBytes_, nextID_);
    readyHeldID_.assign(nextID_);
    readyControlID_ = readyHeldID_;
  }
  b.ControlID = readyControlID_;
  if (!readyText_.empty()) {
    b.Frame = readyText_.view();
    b.Text = b.Frame.substr(1, b.Frame.size() - 3);
  }
  return Step::kBlock;
}

template <bool kPieces>
BlockReader::Step BlockReader::advance() {
  while (!ready_) {
    if (pendingEnd_) {
      pendingEnd_ = false;
      endBlock(pendingEndAt_, pendingAtFS_);
      continue;
    }
    if (done_) return Step::kEnd;
    if (atEnd_) {
      done_ = true;
      endBlock(offsetOf(end_), false);
      continue;
    }
    if (kPieces && !started_ && !start()) return Step::kMore;
    const char* lineBegin = p_;
    const char* from = p_;
    bool hasNul = false;
    if (kPieces && resumed_) {
      from += scanned_;
      hasNul = scannedNul_;
      resumed_ = false;
    }
    const char* stop = findStop(from, end_);
    while (stop < end_ && *stop == '\0') {
      hasNul = true;
      stop = findStop(stop + 1, end_);
    }
    if (kPieces && !final_ && (stop == end_ || (*stop == '\r' && stop + 1 == end_))) {
      // The line, or whether LF follows its CR, is known only with more of the input.
      scanned_ = static_cast<size_t>(stop - lineBegin);
      scannedNul_ = hasNul;
      resumed_ = true;
      if (skipping_) {
        // Passed over: only where the line ends is still wanted.
        p_ = stop;
        scanned_ = 0;
        scannedNul_ = false;
      } else if (stop == end_ && scanned_ > options_.maxRefusedBytes) {
        passOver(lineBegin, stop, hasNul);
      }
      return Step::kMore;
    }
    if (kPieces && skipping_) {
      skipping_ = false;  // the line was taken in already: only its end is left
    } else {
      line(lineBegin, stop, hasNul);
    }
    if (kPieces) dropped_ = false;
    if (stop == end_) {
      p_ = stop;
      atEnd_ = true;
      continue;
    }
    p_ = stop + 1;
    // CR LF is one line end (taken apart, it would only add a blank line).
    if (*stop == '\r' && p_ < end_ && *p_ == '\n') p_++;
    if (*stop == kVT || *stop == kFS) {
      // VT and FS are a line of their own: the end of a frame, and of the block in it, whose
      // bytes run up to the FS.
      pendingEnd_ = true;
      pendingEndAt_ = offsetOf(stop);
      pendingAtFS_ = *stop == kFS;
      inFrame_ = *stop == kVT;
      frameStart_ = offsetOf(p_);
    }
  }
  return Step::kBlock;
}

void BlockReader::passOver(const char* lineBegin, const char* stop, bool hasNul) {
  // Only where the line's bytes cannot be wanted: with no block, or in a refused block whose
  // bytes are no longer held (inside a frame the bytes of a block still to begin would be),
  // or in a message that the line refuses.
  const bool none = kind_ == Kind::kNone;
  const bool canLetGo = none || (refused() && !rawHeld_);
  const bool inMessage = kind_ == Kind::kMessage && !refused();
  if (!canLetGo && !inMessage) return;
  const char* q = lineBegin;
  while (q < stop && (*q == '\0' || isLeftTrim(*q))) q++;
  if (q == stop) {
    // Nothing but bytes that the line loses anyway (NULs, and spaces, TABs, VTs and FFs at its
    // start): they are let go, and the line is taken to begin where it did.
    if (!canLetGo || (none && inFrame_)) return;
    if (!dropped_) droppedFrom_ = offsetOf(lineBegin);
    dropped_ = true;
    p_ = stop;
    scanned_ = 0;
    scannedNul_ = false;
    return;
  }
  // A line that begins with a printable byte other than F, B or M (or whose first four bytes
  // are known) is not blank, and is known to be an ordinary line, which only joins or begins a
  // refused block (in a message, one that is no HL7 segment refuses it): it is taken in now,
  // and the rest of it is passed over without being held.
  char head[4];
  size_t n = 0;
  for (const char* r = q; r < stop && n < sizeof head; r++) {
    if (*r != '\0') head[n++] = *r;
  }
  const unsigned char c = static_cast<unsigned char>(head[0]);
  if (c <= ' ' || c >= 0x7F) return;
  if ((c == 'F' || c == 'B' || c == 'M') && n < sizeof head) return;
  std::string_view h(head, n);
  if (((h.starts_with("FHS") || h.starts_with("BHS")) && SeparatorOf(h)) ||
      beginsWithWord(h, "BTS") || beginsWithWord(h, "FTS") || h.starts_with("MSH")) {
    return;
  }
  if (inMessage && (n < sizeof head || segmentName(h, separator_))) return;  // it may be one
  line(lineBegin, stop, hasNul);
  rawHeld_ = false;  // a refused block longer than the bytes worth holding
  skipping_ = true;
  p_ = stop;
  scanned_ = 0;
  scannedNul_ = false;
  dropped_ = false;
}

void BlockReader::line(const char* b, const char* e, bool hasNul) {
  const char* start;
  std::string_view head;  // the first four bytes of the trimmed line, or fewer
  char headBuf[4];
  if (!hasNul) {
    start = b;
    while (start < e && isLeftTrim(*start)) start++;
    std::string_view l(start, static_cast<size_t>(e - start));
    // A printable ASCII byte first is the common case and settles the blank test.
    unsigned char first = l.empty() ? 0 : static_cast<unsigned char>(l[0]);
    if ((first <= 0x20 || first >= 0x7F) && IsBlank(l)) {
      blank(b);
      return;
    }
    head = l.substr(0, 4);
  } else {
    start = b;
    while (start < e && (*start == '\0' || isLeftTrim(*start))) start++;
    if (isBlankWithoutNuls(start, e)) {
      blank(b);
      return;
    }
    size_t n = 0;
    for (const char* q = start; q < e && n < sizeof headBuf; q++) {
      if (*q != '\0') headBuf[n++] = *q;
    }
    head = std::string_view(headBuf, n);
  }

  // Headers, trailers and MSH lines begin with F, B or M; other lines skip those tests.
  switch (head[0]) {
    case 'F':
    case 'B':
      if ((head.starts_with("FHS") || head.starts_with("BHS")) && SeparatorOf(head)) {
        endBlock(lineAt(b), false);
        inFrame_ = false;
        return;
      }
      if (beginsWithWord(head, "BTS") || beginsWithWord(head, "FTS")) {
        endBlock(lineAt(b), false);
        inFrame_ = false;
        return;
      }
      break;
    case 'M':
      if (head.starts_with("MSH")) {
        endBlock(lineAt(b), false);
        beginMessage(start, e, hasNul);
        return;
      }
      break;
    default:
      break;
  }
  if (kind_ == Kind::kNone) {
    beginBlock(start);
    kind_ = Kind::kOrphan;
    beforeFirstMsh_ = !mshSeen_;
  }
  segments_++;
  if (kind_ == Kind::kMessage) addSegment(head, start, e, hasNul);
}

void BlockReader::blank(const char* b) {
  // The first blank line after a segment: the block's bytes end here unless another segment
  // comes (which moves segments_ on) or an FS ends the block.
  if (kind_ != Kind::kNone && blankAfter_ != segments_) {
    blankAfter_ = segments_;
    blankFrom_ = lineAt(b);
  }
}

void BlockReader::beginBlock(const char* start) {
  index_ = ++blocks_;
  segments_ = 0;
  rawStart_ = inFrame_ ? frameStart_ : offsetOf(start);
  rawHeld_ = true;
  blankAfter_ = -1;
  inFrame_ = false;
}

void BlockReader::endBlock(uint64_t end, bool atFS) {
  if (kind_ == Kind::kNone) return;
  // Blank lines after the last segment are the block's only in a frame, up to its FS.
  rawEnd_ = !atFS && blankAfter_ == segments_ ? blankFrom_ : end;
  switch (kind_) {
    case Kind::kNone:
      return;
    case Kind::kOrphan:
      ready(BlockKind::kRefused, orphanReason(segments_, beforeFirstMsh_));
      break;
    case Kind::kMessage:
      if (!reason_.empty()) {
        ready(BlockKind::kRefused, std::move(reason_));
      } else if (!isAck_ || options_.acks) {
        if (text_ == TextForm::kRaw) {
          // Built now that every byte of it is known.
          textBuf_.Clear();
          textBuf_.Append(kVT);
          textBuf_.Append(std::string_view(at(rawStart_), rawEnd_ - rawStart_));
          idAt_ = 1 + (rawIDAt_ - rawStart_);
          idBytes_ = rawIDBytes_;
        }
        // The finished text changes places with the buffer of the block handed out before,
        // so both keep their memory and nothing is copied.
        if (text_ != TextForm::kNone && !textBuf_.empty()) textBuf_.Append("\x1c\r");
        textBuf_.Swap(readyText_);
        if (text_ == TextForm::kNone) readyText_.Clear();  // begun before it was no longer wanted
        textBuf_.Clear();
        readyIDAt_ = idAt_;
        readyIDBytes_ = idBytes_;
        if (idHeld_) {
          readyHeldID_.assign(heldID_);
          readyControlID_ = readyHeldID_;
        } else {
          readyControlID_ = std::string_view(at(controlIDAt_), controlIDBytes_);
        }
        readyRawIDAt_ = static_cast<size_t>(rawIDAt_ - rawStart_);
        readyRawIDBytes_ = rawIDBytes_;
        ready(isAck_ ? BlockKind::kAck : BlockKind::kMessage, {});
      }
      break;
  }
  kind_ = Kind::kNone;
}

void BlockReader::ready(BlockKind kind, std::string reason) {
  ready_ = true;
  readyKind_ = kind;
  readyIndex_ = index_;
  readyOffset_ = rawStart_;
  readySize_ = rawEnd_ - rawStart_;
  readyRawHeld_ = rawHeld_;
  readyRaw_ = rawHeld_ ? std::string_view(at(rawStart_), readySize_) : std::string_view();
  if (kind == BlockKind::kRefused) readyReason_ = std::move(reason);
}

void BlockReader::beginMessage(const char* start, const char* e, bool hasNul) {
  beginBlock(start);
  kind_ = Kind::kMessage;
  segments_ = 1;
  mshSeen_ = true;
  textBuf_.Clear();
  // The header is read where it stands; a line with NULs is read once they are gone.
  std::string_view line(start, static_cast<size_t>(e - start));
  if (hasNul) {
    textBuf_.Append(kVT);
    append(start, e, hasNul);
    line = textBuf_.view().substr(1);
  }
  Header header = readHeader(line);
  if (header.reason.empty()) {
    reason_.clear();
  } else {
    reason_.assign(header.reason);
  }
  separator_ = header.separator;
  isAck_ = header.isAck;
  idHeld_ = hasNul;
  if (idHeld_) {
    heldID_.assign(header.controlID);
  } else {
    controlIDAt_ = reason_.empty() ? offsetOf(header.controlID.data()) : 0;
    controlIDBytes_ = header.controlID.size();
  }
  size_t idOffset = reason_.empty() ? static_cast<size_t>(header.idField.data() - line.data()) : 0;
  idBytes_ = header.idField.size();
  idAt_ = 1 + idOffset;  // after the VT
  rawIDAt_ = rawStart_;
  rawIDBytes_ = 0;
  if (reason_.empty()) {
    if (!hasNul) {
      rawIDAt_ = offsetOf(header.idField.data());
      rawIDBytes_ = header.idField.size();
    } else {
      // The same field where it stands, NULs and all: after the ninth separator, up to the
      // next one or the end of the line (a separator is never NUL, so none is hidden).
      const char* q = start;
      for (int seps = 0; q < e && seps < 9; q++) {
        if (*q == separator_) seps++;
      }
      const char* fieldEnd = q;
      while (fieldEnd < e && *fieldEnd != separator_) fieldEnd++;
      rawIDAt_ = offsetOf(q);
      rawIDBytes_ = static_cast<size_t>(fieldEnd - q);
    }
  }
  if (!keepsText()) {
    textBuf_.Clear();
    return;
  }
  if (!hasNul) {
    textBuf_.Append(kVT);
    textBuf_.Append(line);
  }
  textBuf_.Append('\r');
}

void BlockReader::addSegment(std::string_view head, const char* start, const char* e, bool hasNul) {
  if (!reason_.empty()) return;  // the first failing test gives the reason
  if (!segmentName(head, separator_)) {
    reason_ = segmentReason(static_cast<size_t>(segments_));
    textBuf_.Clear();
    return;
  }
  if (!keepsText()) return;
  append(start, e, hasNul);
  textBuf_.Append('\r');
}

bool BlockReader::keepsText() const {
  return text_ == TextForm::kSplit && reason_.empty() && (!isAck_ || options_.acks);
}

std::string CheckMessage(const std::vector<std::string_view>& segments) {
  if (segments.empty()) return "MSH has no field separator";
  Header header = readHeader(segments[0]);
  if (!header.reason.empty()) return std::string(header.reason);
  for (size_t i = 1; i < segments.size(); i++) {
    if (!segmentName(segments[i], header.separator)) return segmentReason(i + 1);
  }
  return {};
}

bool IsWordByte(unsigned char c) { return IsAlnum(c) || c == '_'; }

bool IsSegmentName(std::string_view segment, char fieldSeparator) {
  return segmentName(segment, fieldSeparator);
}

// ---- BlockStream ----

BlockStream::BlockStream(std::vector<std::string> paths, int in, StreamOptions options)
    : paths_(std::move(paths)), in_(in), options_(options), reader_(options.blocks) {
  if (paths_.empty()) paths_.push_back("-");
  for (const std::string& p : paths_) names_.push_back(p == "-" ? "stdin" : p);
  if (options_.readSize == 0) options_.readSize = 1;
}

void BlockStream::setTextForm(TextForm form) {
  options_.blocks.text = form;
  reader_.setTextForm(form);
}

platform::ErrorOr<bool> BlockStream::Next(StreamBlock& b) {
  if (err_) return platform::Fail(err_);
  while (file_ < paths_.size()) {
    if (!input_) {
      if (Error err = open()) return platform::Fail(failed(err));
    }
    BlockReader::Step step = reader_.Read(b);
    if (step == BlockReader::Step::kBlock) {
      b.File = file_;
      b.Name = names_[file_];
      return true;
    }
    if (step == BlockReader::Step::kEnd) {
      // The next input is cut on its own, from a fresh reader.
      input_.reset();
      window_.Clear();
      windowOffset_ = 0;
      reader_ = BlockReader(options_.blocks);
      file_++;
      continue;
    }
    if (Error err = fill()) return platform::Fail(failed(err));
  }
  return false;
}

Error BlockStream::open() {
  const std::string& path = paths_[file_];
  platform::ErrorOr<platform::InputFile> f =
      path == "-" ? platform::InputFile::Adopt(in_) : platform::InputFile::Open(path);
  if (!f) return f.error();
  input_.emplace(std::move(*f));
  return {};
}

Error BlockStream::fill() {
  const size_t want = options_.readSize;
  if (window_.room() < want) {
    // Bytes the reader no longer needs go first, when they are the larger part; otherwise the
    // window grows (by doubling, so that what is moved stays in proportion to what is read).
    const size_t drop = static_cast<size_t>(reader_.KeepFrom() - windowOffset_);
    if (drop > 0 && drop >= window_.size() / 2) {
      window_.DropFront(drop);
      windowOffset_ += drop;
    }
    if (window_.room() < want) {
      if (Error err = window_.Reserve(want)) return err;
    }
  }
  platform::ErrorOr<size_t> n = input_->Read(window_.data() + window_.size(), want);
  if (!n) return n.error();
  window_.Grow(*n);
  reader_.Supply(window_.view(), windowOffset_, /*final=*/*n == 0);
  return {};
}

Error BlockStream::failed(const Error& err) {
  err_ = platform::Errorf("cannot read %s: %v", names_[file_], err);
  input_.reset();
  return err_;
}

}  // namespace hl7
