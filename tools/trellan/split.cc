#include "tools/trellan/split.h"

#include <array>
#include <bit>
#include <cstdint>
#include <cstring>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "hl7/fields.h"
#include "platform/text.h"

namespace trellan {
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
  return s.size() == word.size() || !isWordByte(static_cast<unsigned char>(s[word.size()]));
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
  std::optional<char> sep = separatorOf(msh);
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
  return "Segment " + itoa(static_cast<int64_t>(position)) + " is not an HL7 segment";
}

std::string orphanReason(int64_t segments, bool beforeFirstMsh) {
  std::string out = itoa(segments);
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

BatchReader::BatchReader(std::string_view data, bool withText) : withText_(withText) {
  if (data.starts_with("\xEF\xBB\xBF")) data.remove_prefix(3);
  p_ = data.data();
  end_ = p_ + data.size();
}

bool BatchReader::Next(SplitItem& item) {
  while (!ready_) {
    if (pendingEnd_) {
      pendingEnd_ = false;
      endBlock();
      continue;
    }
    if (done_) return false;
    if (atEnd_) {
      done_ = true;
      endBlock();
      continue;
    }
    const char* lineBegin = p_;
    bool hasNul = false;
    const char* stop = findStop(p_, end_);
    while (stop < end_ && *stop == '\0') {
      hasNul = true;
      stop = findStop(stop + 1, end_);
    }
    line(lineBegin, stop, hasNul);
    if (stop == end_) {
      atEnd_ = true;
      continue;
    }
    // VT and FS are a line of their own: the end of a frame.
    if (*stop == kVT || *stop == kFS) pendingEnd_ = true;
    p_ = stop + 1;
    // CR LF is one line end (taken apart, it would only add a blank line).
    if (*stop == '\r' && p_ < end_ && *p_ == '\n') p_++;
  }
  ready_ = false;
  item.rejected = readyRejected_;
  item.Index = readyIndex_;
  item.Reason = readyRejected_ ? std::string_view(readyReason_) : std::string_view();
  item.Message = item.Frame = {};
  if (readyRejected_) {
    item.ControlID = {};
    return true;
  }
  if (haveNextID_) {
    haveNextID_ = false;
    // In place: the bytes after MSH-10 move by the difference in length, nothing is copied.
    if (!readyText_.empty()) readyText_.Replace(readyIDAt_, readyIDBytes_, nextID_);
    readyHeldID_.assign(nextID_);
    readyControlID_ = readyHeldID_;
  }
  item.ControlID = readyControlID_;
  if (!readyText_.empty()) {
    item.Frame = readyText_.view();
    item.Message = item.Frame.substr(1, item.Frame.size() - 3);
  }
  return true;
}

void BatchReader::line(const char* b, const char* e, bool hasNul) {
  const char* start;
  std::string_view head;  // the first four bytes of the trimmed line, or fewer
  char headBuf[4];
  if (!hasNul) {
    start = b;
    while (start < e && isLeftTrim(*start)) start++;
    std::string_view l(start, static_cast<size_t>(e - start));
    // A printable ASCII byte first is the common case and settles the blank test.
    unsigned char first = l.empty() ? 0 : static_cast<unsigned char>(l[0]);
    if ((first <= 0x20 || first >= 0x7F) && IsBlank(l)) return;
    head = l.substr(0, 4);
  } else {
    start = b;
    while (start < e && (*start == '\0' || isLeftTrim(*start))) start++;
    if (isBlankWithoutNuls(start, e)) return;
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
      if ((head.starts_with("FHS") || head.starts_with("BHS")) && separatorOf(head)) {
        endBlock();
        return;
      }
      if (beginsWithWord(head, "BTS") || beginsWithWord(head, "FTS")) {
        endBlock();
        return;
      }
      break;
    case 'M':
      if (head.starts_with("MSH")) {
        endBlock();
        beginMessage(start, e, hasNul);
        return;
      }
      break;
    default:
      break;
  }
  if (kind_ == Kind::kNone) {
    kind_ = Kind::kOrphan;
    index_ = ++blocks_;
    segments_ = 0;
    beforeFirstMsh_ = !mshSeen_;
  }
  segments_++;
  if (kind_ == Kind::kMessage) addSegment(head, start, e, hasNul);
}

void BatchReader::endBlock() {
  switch (kind_) {
    case Kind::kNone:
      return;
    case Kind::kOrphan:
      ready(true, orphanReason(segments_, beforeFirstMsh_));
      break;
    case Kind::kMessage:
      if (!reason_.empty()) {
        ready(true, std::move(reason_));
      } else if (!isAck_) {
        // The finished text changes places with the buffer of the item handed out before,
        // so both keep their memory and nothing is copied.
        if (withText_ && !text_.empty()) text_.Append("\x1c\r");
        text_.Swap(readyText_);
        if (!withText_) readyText_.Clear();  // begun before the text was no longer wanted
        readyIDAt_ = idAt_;
        readyIDBytes_ = idBytes_;
        if (idHeld_) {
          readyHeldID_.assign(heldID_);
          readyControlID_ = readyHeldID_;
        } else {
          readyControlID_ = controlID_;
        }
        ready(false, {});
      }
      break;
  }
  kind_ = Kind::kNone;
}

void BatchReader::ready(bool rejected, std::string reason) {
  ready_ = true;
  readyRejected_ = rejected;
  readyIndex_ = index_;
  if (rejected) readyReason_ = std::move(reason);
}

void BatchReader::beginMessage(const char* start, const char* e, bool hasNul) {
  kind_ = Kind::kMessage;
  index_ = ++blocks_;
  segments_ = 1;
  mshSeen_ = true;
  text_.Clear();
  // The header is read where it stands; a line with NULs is read once they are gone.
  std::string_view line(start, static_cast<size_t>(e - start));
  if (hasNul) {
    text_.Append(kVT);
    append(start, e, hasNul);
    line = text_.view().substr(1);
  }
  Header header = readHeader(line);
  if (header.reason.empty()) {
    reason_.clear();
  } else {
    reason_.assign(header.reason);
  }
  separator_ = header.separator;
  isAck_ = header.isAck;
  controlID_ = header.controlID;
  idHeld_ = hasNul;
  if (idHeld_) {
    heldID_.assign(header.controlID);
    controlID_ = heldID_;
  }
  size_t idOffset = reason_.empty() ? static_cast<size_t>(header.idField.data() - line.data()) : 0;
  idBytes_ = header.idField.size();
  idAt_ = 1 + idOffset;  // after the VT
  if (!keepsText()) {
    text_.Clear();
    return;
  }
  if (!hasNul) {
    text_.Append(kVT);
    text_.Append(line);
  }
  text_.Append('\r');
}

void BatchReader::addSegment(std::string_view head, const char* start, const char* e, bool hasNul) {
  if (!reason_.empty()) return;  // the first failing test gives the reason
  if (!isSegmentName(head, separator_)) {
    reason_ = segmentReason(static_cast<size_t>(segments_));
    text_.Clear();
    return;
  }
  if (!keepsText()) return;
  append(start, e, hasNul);
  text_.Append('\r');
}

bool BatchReader::keepsText() const { return withText_ && reason_.empty() && !isAck_; }

void BatchReader::append(const char* start, const char* e, bool hasNul) {
  if (!hasNul) {
    text_.Append(std::string_view(start, static_cast<size_t>(e - start)));
    return;
  }
  while (start < e) {
    const char* nul = static_cast<const char*>(std::memchr(start, '\0', e - start));
    if (nul == nullptr) nul = e;
    text_.Append(std::string_view(start, static_cast<size_t>(nul - start)));
    start = nul + 1;
  }
}

SplitResult SplitBatch(std::string_view data) {
  SplitResult out;
  // Room for messages of half a kilobyte on average; the pages that stay unused are never
  // touched, and longer inputs of smaller messages grow the list as usual.
  out.messages.reserve(data.size() / 512 + 1);
  BatchReader reader(data);
  SplitItem item;
  while (reader.Next(item)) {
    if (item.rejected) {
      out.rejected.push_back({.Index = item.Index, .Reason = std::string(item.Reason)});
    } else {
      out.messages.push_back({.Index = item.Index,
                              .ControlID = std::string(item.ControlID),
                              .Message = std::string(item.Message)});
    }
  }
  return out;
}

std::string checkMessage(const std::vector<std::string_view>& segments) {
  if (segments.empty()) return "MSH has no field separator";
  Header header = readHeader(segments[0]);
  if (!header.reason.empty()) return std::string(header.reason);
  for (size_t i = 1; i < segments.size(); i++) {
    if (!isSegmentName(segments[i], header.separator)) return segmentReason(i + 1);
  }
  return {};
}

bool isAlnum(unsigned char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
}

bool isWordByte(unsigned char c) { return isAlnum(c) || c == '_'; }

std::optional<char> separatorOf(std::string_view segment) { return hl7::SeparatorOf(segment); }

bool isSegmentName(std::string_view segment, char fieldSeparator) {
  auto upper = [](char c) { return c >= 'A' && c <= 'Z'; };
  auto digit = [](char c) { return c >= '0' && c <= '9'; };
  if (segment.size() < 3) return false;
  if (!upper(segment[0])) return false;
  for (size_t i = 1; i < 3; i++) {
    if (!upper(segment[i]) && !digit(segment[i])) return false;
  }
  return segment.size() == 3 || segment[3] == fieldSeparator;
}

}  // namespace trellan
