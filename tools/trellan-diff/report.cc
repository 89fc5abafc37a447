/*
 * Turns findings into text lines, JSON records and a JUnit XML document, and keeps the counts for
 * the summary. New opens the files, Add takes one finding at a time, and Finish writes out what is
 * left, so it has to follow the last Add. Lines and log records gather in buffers that are written
 * once they reach kChunk. JUnit cases take a detour: the XML states totals ahead of the cases and
 * groups them by message type, so they wait in a temporary file until Finish puts the document
 * together.
 */
#include "tools/trellan-diff/report.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <utility>

#include "hl7/visible.h"
#include "platform/os.h"
#include "platform/text.h"

namespace diff {

using platform::Error;
using platform::Errorf;
using platform::ErrorOr;
using platform::Sprintf;

namespace {

// Records are written in pieces of about this size.
constexpr size_t kChunk = size_t{256} << 10;
// The summary names at most this many paths; -log has every difference.
constexpr size_t kSummaryPaths = 50;
// A difference line shows at most this much of a value.
constexpr size_t kShownBytes = 200;

const char* verdictWord(Verdict v) {
  switch (v) {
    case Verdict::kIdentical:
      return "identical";
    case Verdict::kDifferent:
      return "different";
    case Verdict::kMissing:
      return "missing";
    case Verdict::kExtra:
      return "extra";
  }
  // Reached only for a value outside the enum.
  return "";
}

// Writes all of `bytes`, or says why not (the system's text).
Error writeAll(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    ssize_t n = ::write(fd, bytes.data(), bytes.size());
    // A signal interrupted the call before anything was written, so the same bytes are tried
    // again.
    if (n < 0 && errno == EINTR) continue;
    // A write of 0 bytes sets no errno, so it is reported as a full disk; going on would loop
    // forever.
    if (n <= 0) return Error::New(platform::OsErrorText(n < 0 ? errno : ENOSPC));
    // write may take only part of the bytes; the loop goes on with the remainder.
    bytes.remove_prefix(static_cast<size_t>(n));
  }
  return {};
}

// The caller owns the descriptor. An existing file is emptied here, long before its new content is
// complete. `flag` only serves the error text.
ErrorOr<int> create(const std::string& path, std::string_view flag) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) {
    return platform::Fail(
        Errorf("cannot open %s %s: %v", flag, path, platform::OsErrorText(errno)));
  }
  return fd;
}

// Text for XML: the five special characters as entities, and what XML 1.0 cannot hold (control
// characters but TAB and LF, U+FFFE, U+FFFF, bytes that are not UTF-8) by name, as the lines do.
void appendXML(std::string& out, std::string_view s) {
  while (!s.empty()) {
    platform::Rune r = platform::DecodeRune(s);
    // A byte that does not decode is shown by its hex value and skipped alone, so decoding resumes
    // at the very next byte: 0xE9 becomes "&lt;xE9&gt;", which an XML reader shows as <xE9>.
    if (r.code < 0) {
      static const char kHex[] = "0123456789ABCDEF";
      unsigned char b = static_cast<unsigned char>(s[0]);
      out += "&lt;x";
      out += kHex[b >> 4];
      out += kHex[b & 15];
      out += "&gt;";
      s.remove_prefix(1);
      continue;
    }
    std::string_view one = s.substr(0, static_cast<size_t>(r.size));
    s.remove_prefix(static_cast<size_t>(r.size));
    // `continue` inside this switch moves on to the next character of the while loop; only the
    // default case reaches the checks below.
    switch (r.code) {
      case '&':
        out += "&amp;";
        continue;
      case '<':
        out += "&lt;";
        continue;
      case '>':
        out += "&gt;";
        continue;
      case '"':
        out += "&quot;";
        continue;
      case '\'':
        out += "&apos;";
        continue;
      case '\t':
      case '\n':
        out += one;
        continue;
      default:
        break;
    }
    // TAB and LF were handled above, so this names the other control characters, CR among them,
    // which an XML parser would otherwise turn into LF.
    if (r.code < 0x20 || r.code == 0x7F) {
      out += "&lt;";
      out += hl7::ControlName(static_cast<unsigned char>(r.code));
      out += "&gt;";
    } else if (r.code == 0xFFFE || r.code == 0xFFFF) {
      out += Sprintf("&lt;U+%s&gt;", r.code == 0xFFFE ? "FFFE" : "FFFF");
    } else {
      out += one;
    }
  }
}

// The difference line that -v writes beneath its pair, without indent or line end.
// A value as a difference line shows it: quoted, and when longer than kShownBytes (an OBX-5
// that holds a document), its first bytes and its length: "\"JVBERi0xLjQK...\" (1,048,576
// bytes)". -log has every value whole.
std::string shown(std::string_view v) {
  if (v.size() <= kShownBytes) return platform::Quote(v);
  // v[cut] is the first byte left out. If it is a UTF-8 continuation byte, the cut would split a
  // character, so it moves back: with a two-byte character at 199 and 200, cut becomes 199. The
  // index is in range because the value is longer than kShownBytes.
  size_t cut = kShownBytes;
  while (cut > 0 && (static_cast<unsigned char>(v[cut]) & 0xC0) == 0x80) --cut;  // whole UTF-8
  std::string q = platform::Quote(v.substr(0, cut));
  // Goes in before the closing quote, so the dots stand inside the quotes.
  q.insert(q.size() - 1, "...");
  return q + " (" + Grouped(static_cast<int64_t>(v.size())) + " bytes)";
}

// Serves both the -v lines and the body of a JUnit failure, for example: PID-5.1  "A" -> "B". The
// caller adds indent and line end.
std::string differenceText(const Difference& d) {
  std::string line = hl7::NameControls(d.path);
  line += "  ";
  switch (d.kind) {
    case Difference::Kind::kValue:
      line += shown(d.baseline);
      line += " -> ";
      line += shown(d.candidate);
      break;
    case Difference::Kind::kOnlyBaseline:
      line += "only in baseline: ";
      line += shown(d.baseline);
      break;
    case Difference::Kind::kOnlyCandidate:
      line += "only in candidate: ";
      line += shown(d.candidate);
      break;
  }
  return line;
}

// "3 fields: PID-5.1, PV1-3.1, OBX[2]-5".
std::string differencesText(const Finding& f) {
  std::string text = Sprintf("%d field%s: ", static_cast<int64_t>(f.differences.size()),
                             f.differences.size() == 1 ? "" : "s");
  for (size_t i = 0; i < f.differences.size(); ++i) {
    if (i > 0) text += ", ";
    // The path goes in as it is; Lines names its control characters and writeJunitCase escapes it
    // for XML.
    text += f.differences[i].path;
  }
  return text;
}

}  // namespace

std::string Grouped(int64_t n) {
  std::string digits = std::to_string(n < 0 ? -n : n);
  std::string out = n < 0 ? "-" : "";
  for (size_t i = 0; i < digits.size(); ++i) {
    // A comma goes where the number of digits left is a multiple of three: in 1204 that is at i =
    // 1, with 3 left, giving 1,204. The test for i > 0 keeps 123456 from starting with a comma.
    if (i > 0 && (digits.size() - i) % 3 == 0) out += ',';
    out += digits[i];
  }
  return out;
}

// On any failure the half-built report is destroyed, and its destructor closes what was opened so
// far. After success junitCases_ is set exactly when junitFd_ is, which the JUnit methods rely on.
ErrorOr<std::unique_ptr<Report>> Report::New(ReportConfig config, std::ostream& out) {
  std::unique_ptr<Report> r(new Report(std::move(config), out));
  if (!r->config_.logPath.empty()) {
    ErrorOr<int> fd = create(r->config_.logPath, "-log");
    if (!fd) return platform::Fail(fd.error());
    r->logFd_ = *fd;
  }
  if (!r->config_.junitPath.empty()) {
    ErrorOr<int> fd = create(r->config_.junitPath, "-junit");
    if (!fd) return platform::Fail(fd.error());
    r->junitFd_ = *fd;
    ErrorOr<std::unique_ptr<SpillFile>> spill = SpillFile::New();
    if (!spill) return platform::Fail(spill.error());
    r->junitCases_ = std::move(*spill);
  }
  return r;
}

// Only closes the files. Text still buffered is not written here, so Finish must have run before.
Report::~Report() {
  if (logFd_ >= 0) ::close(logFd_);
  if (junitFd_ >= 0) ::close(junitFd_);
}

std::string Report::KeyText(const Finding& f) const {
  // A position in the input is marked with "#", so the third message shows as #3.
  if (config_.keyNames.size() == 1 && config_.keyNames[0] == "order" && f.keyValues.size() == 1) {
    return "#" + f.keyValues[0];
  }
  std::string text;
  for (size_t i = 0; i < f.keyValues.size(); ++i) {
    if (i > 0) text += ',';
    text += f.keyValues[i];
  }
  // A single empty value shows as "-", so that the line keeps its column. Two empty values still
  // give ",", because only a wholly empty text is replaced.
  return text.empty() ? "-" : text;
}

std::string Report::Lines(const Finding& f) const {
  std::string head;
  switch (f.verdict) {
    case Verdict::kIdentical:
      head = Sprintf("SAME  %s  %s  identical", KeyText(f), f.type);
      break;
    case Verdict::kDifferent:
      head = Sprintf("DIFF  %s  %s  %s", KeyText(f), f.type, differencesText(f));
      break;
    case Verdict::kMissing:
      head = Sprintf("MISSING  %s  %s  only in baseline", KeyText(f), f.type);
      break;
    case Verdict::kExtra:
      head = Sprintf("EXTRA  %s  %s  only in candidate", KeyText(f), f.type);
      break;
  }
  // Control characters are named before the line end is added, otherwise the LF itself would be
  // replaced by its name.
  std::string out = hl7::NameControls(head);
  out += '\n';
  if (config_.verbose) {
    for (const Difference& d : f.differences) {
      out += "  ";
      hl7::AppendNameControls(out, differenceText(d));
      out += '\n';
    }
  }
  return out;
}

std::string Report::LogRecord(const Finding& f) const {
  std::string out = "{\"result\":\"";
  out += verdictWord(f.verdict);
  out += "\",\"key\":{";
  for (size_t i = 0; i < f.keyValues.size(); ++i) {
    if (i > 0) out += ',';
    // A value without a matching name is written under an empty name instead of reading past
    // keyNames.
    platform::AppendJSONString(out, i < config_.keyNames.size() ? config_.keyNames[i] : "");
    out += ':';
    if (config_.keyNames.size() == 1 && config_.keyNames[0] == "order") {
      // Written without quotes or escaping, so the value must be a plain decimal number.
      out += f.keyValues[i];  // a number
    } else {
      platform::AppendJSONString(out, f.keyValues[i]);
    }
  }
  out += "},\"type\":";
  platform::AppendJSONString(out, f.type);
  auto offset = [&out](const char* name, int64_t at) {
    out += name;
    // Offset 0 is a real position, the first message of a file; only negative values mean there is
    // none.
    out += at < 0 ? std::string("null") : std::to_string(at);
  };
  offset(",\"baseline_offset\":", f.baselineOffset);
  offset(",\"candidate_offset\":", f.candidateOffset);
  out += ",\"differences\":[";
  for (size_t i = 0; i < f.differences.size(); ++i) {
    const Difference& d = f.differences[i];
    if (i > 0) out += ',';
    out += "{\"path\":";
    platform::AppendJSONString(out, d.path);
    out += ",\"baseline\":";
    // null says the part is absent from that message, which keeps it apart from one that is
    // present but empty, written as "".
    if (d.kind == Difference::Kind::kOnlyCandidate) {
      out += "null";
    } else {
      platform::AppendJSONString(out, d.baseline);
    }
    out += ",\"candidate\":";
    if (d.kind == Difference::Kind::kOnlyBaseline) {
      out += "null";
    } else {
      platform::AppendJSONString(out, d.candidate);
    }
    out += '}';
  }
  out += "]}\n";
  return out;
}

// Counts come first, so a finding is in the totals even when writing its record fails. A -log
// error returns before the JUnit case is made.
Error Report::Add(const Finding& f) {
  switch (f.verdict) {
    case Verdict::kIdentical:
      ++totals_.pairs;
      ++totals_.identical;
      break;
    case Verdict::kDifferent:
      ++totals_.pairs;
      ++totals_.different;
      // Counts differences, not pairs: a path listed twice in one finding adds 2.
      for (const Difference& d : f.differences) ++byPath_[d.path];
      break;
    case Verdict::kMissing:
      ++totals_.missing;
      break;
    case Verdict::kExtra:
      ++totals_.extra;
      break;
  }
  if (f.verdict != Verdict::kIdentical || config_.all) {
    pending_ += Lines(f);
    if (pending_.size() >= kChunk) {
      out_->write(pending_.data(), static_cast<std::streamsize>(pending_.size()));
      pending_.clear();
    }
  }
  if (logFd_ >= 0) {
    logPending_ += LogRecord(f);
    if (Error err = flushLog(false)) return err;
  }
  if (junitFd_ >= 0) {
    if (Error err = writeJunitCase(f)) return err;
  }
  return {};
}

Error Report::flushLog(bool all) {
  // With `all` false nothing is written until 262,144 bytes have gathered, which spares a system
  // call per finding.
  if (logPending_.empty() || (!all && logPending_.size() < kChunk)) return {};
  if (Error err = writeAll(logFd_, logPending_)) {
    return Errorf("cannot write -log %s: %v", config_.logPath, err);
  }
  logPending_.clear();
  return {};
}

Error Report::writeJunitCase(const Finding& f) {
  // A new type gets the next free index, a known one keeps its own: ADT^A01, ORU^R01, ADT^A01 give
  // 0, 1, 0. suiteNames_ and suites_ must grow together, since the index serves both.
  auto [it, added] = suiteIDs_.try_emplace(f.type, static_cast<uint32_t>(suites_.size()));
  if (added) {
    suiteNames_.push_back(f.type);
    suites_.push_back({});
  }
  // Taken after the possible push_back, which could move the elements and leave the reference
  // dangling.
  Suite& suite = suites_[it->second];
  ++suite.tests;
  // Marks where this case begins in the buffer, to work out its span once its text is complete.
  const size_t start = junitPending_.size();
  junitPending_ += "    <testcase classname=\"";
  appendXML(junitPending_, f.type);
  junitPending_ += "\" name=\"";
  appendXML(junitPending_, KeyText(f));
  junitPending_ += '"';
  switch (f.verdict) {
    case Verdict::kIdentical:
      junitPending_ += "/>\n";
      break;
    case Verdict::kMissing:
    case Verdict::kExtra:
      ++suite.failures;
      junitPending_ += "><failure type=\"";
      junitPending_ += verdictWord(f.verdict);
      junitPending_ += "\" message=\"";
      junitPending_ += f.verdict == Verdict::kMissing ? "only in baseline" : "only in candidate";
      junitPending_ += "\"/></testcase>\n";
      break;
    case Verdict::kDifferent: {
      ++suite.failures;
      junitPending_ += "><failure type=\"different\" message=\"";
      appendXML(junitPending_, differencesText(f));
      junitPending_ += "\">";
      for (const Difference& d : f.differences) {
        appendXML(junitPending_, differenceText(d));
        junitPending_ += '\n';
      }
      junitPending_ += "</failure></testcase>\n";
      break;
    }
  }
  // The span is where the case will lie in the temporary file, though it may still be in the
  // buffer. With 262,200 bytes spilled and a start of 300, the offset is 262,500. This must come
  // before the flush, which empties the buffer and moves junitSpilled_ on.
  cases_.push_back({.suite = it->second,
                    .at = {.offset = junitSpilled_ + static_cast<int64_t>(start),
                           .length = junitPending_.size() - start}});
  return flushJunitCases(false);
}

Error Report::flushJunitCases(bool all) {
  if (junitPending_.empty() || (!all && junitPending_.size() < kChunk)) return {};
  ErrorOr<Span> put = junitCases_->Put(junitPending_);
  if (!put) return put.error();
  // Keeps junitSpilled_ equal to the file offset of the next byte to enter the buffer. The spans
  // in cases_ depend on it, so nothing else may be put into this temporary file.
  junitSpilled_ += static_cast<int64_t>(junitPending_.size());
  junitPending_.clear();
  return {};
}

Error Report::writeJunit() {
  // Cases still in the buffer have spans that point past the end of the temporary file until this
  // flush.
  if (Error err = flushJunitCases(true)) return err;
  int64_t tests = 0, failures = 0;
  for (const Suite& s : suites_) {
    tests += s.tests;
    failures += s.failures;
  }
  std::string out = Sprintf(
      "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
      "<testsuites name=\"trellan-diff\" tests=\"%d\" failures=\"%d\">\n",
      tests, failures);
  // Called with false after each case to keep `out` near kChunk in size, and with true at the end
  // to write the remainder.
  auto write = [&](bool all) -> Error {
    if (!all && out.size() < kChunk) return {};
    if (Error err = writeAll(junitFd_, out)) {
      return Errorf("cannot write -junit %s: %v", config_.junitPath, err);
    }
    out.clear();
    return {};
  };
  // Suites in the order their first message came; each suite's cases in their own order,
  // gathered from the temporary file in one pass over the remembered spans per suite.
  std::vector<std::vector<uint32_t>> members(suites_.size());
  // Indexes are added in rising order, so the cases of each suite stay in the order they came.
  for (uint32_t i = 0; i < cases_.size(); ++i) members[cases_[i].suite].push_back(i);
  for (size_t s = 0; s < suites_.size(); ++s) {
    out += "  <testsuite name=\"";
    appendXML(out, suiteNames_[s]);
    out += Sprintf("\" tests=\"%d\" failures=\"%d\">\n", suites_[s].tests, suites_[s].failures);
    for (uint32_t i : members[s]) {
      ErrorOr<std::string> text = junitCases_->Get(cases_[i].at);
      if (!text) return text.error();
      out += *text;
      if (Error err = write(false)) return err;
    }
    out += "  </testsuite>\n";
  }
  out += "</testsuites>\n";
  return write(true);
}

// Call once, after the last Add: a second call would append another XML document to the -junit
// file. The lines go out first, so they reach the stream even when -log or -junit fails.
Error Report::Finish() {
  if (!pending_.empty()) {
    out_->write(pending_.data(), static_cast<std::streamsize>(pending_.size()));
    pending_.clear();
  }
  out_->flush();
  if (logFd_ >= 0) {
    if (Error err = flushLog(true)) return err;
  }
  if (junitFd_ >= 0) {
    if (Error err = writeJunit()) return err;
  }
  return {};
}

std::string Report::Summary() const {
  auto plural = [](int64_t n) { return n == 1 ? "" : "s"; };
  std::string text =
      Sprintf("%s pair%s: %s identical, %s different; %s missing, %s extra", Grouped(totals_.pairs),
              plural(totals_.pairs), Grouped(totals_.identical), Grouped(totals_.different),
              Grouped(totals_.missing), Grouped(totals_.extra));
  if (byPath_.empty()) return text;
  // The views point at the keys of byPath_, which does not change during this method, so no path
  // is copied.
  std::vector<std::pair<std::string_view, int64_t>> paths(byPath_.begin(), byPath_.end());
  std::sort(paths.begin(), paths.end(), [](const auto& a, const auto& b) {
    // Ordering ties by path makes the result repeatable, since the hash map gives its entries in
    // no fixed order.
    return a.second != b.second ? a.second > b.second : a.first < b.first;
  });
  text += "\ndifferences by path: ";
  for (size_t i = 0; i < paths.size() && i < kSummaryPaths; ++i) {
    if (i > 0) text += "; ";
    hl7::AppendNameControls(text, paths[i].first);
    text += ' ';
    text += Grouped(paths[i].second);
  }
  // With 53 paths, 50 are named and the line ends in "; 3 more paths".
  if (paths.size() > kSummaryPaths) {
    text += Sprintf("; %d more paths", static_cast<int64_t>(paths.size() - kSummaryPaths));
  }
  return text;
}

}  // namespace diff
