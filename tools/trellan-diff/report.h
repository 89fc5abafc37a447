#pragma once

// What a comparison found and how it is told: one line per pair that differs and per missing
// or extra message on standard output (with -v the differences beneath, with -all the
// identical pairs too), the summary with the differences counted by path on standard error,
// and the records for scripts: -log (JSON Lines) and -junit (JUnit XML).

#include <cstdint>
#include <memory>
#include <ostream>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "platform/error.h"
#include "tools/trellan-diff/pair.h"

namespace diff {

// One difference between the two messages of a pair, named at the smallest part that differs.
// Values are UTF-8 as the message's character set reads them (bytes that set cannot read
// shown by name), escapes decoded.
struct Difference {
  enum class Kind { kValue, kOnlyBaseline, kOnlyCandidate };
  std::string path;  // PID-5.1, PID-3[2].1, OBX[2]-5, OBX[4], ACK:MSA-1
  Kind kind = Kind::kValue;
  std::string baseline;   // empty for kOnlyCandidate
  std::string candidate;  // empty for kOnlyBaseline
};

enum class Verdict { kIdentical, kDifferent, kMissing, kExtra };

// One line of the report: a pair, or a message without a counterpart.
struct Finding {
  Verdict verdict = Verdict::kIdentical;
  std::vector<std::string> keyValues;  // as shown, one per key path (order: the position)
  std::string type;                    // MSH-9 as shown
  int64_t baselineOffset = -1;         // byte offsets in each file, -1 where it has none
  int64_t candidateOffset = -1;
  std::vector<Difference> differences;
};

struct ReportConfig {
  std::vector<std::string> keyNames;  // the key paths as written ("order" alone for -key order)
  bool verbose = false;               // -v
  bool all = false;                   // -all
  std::string logPath;                // -log
  std::string junitPath;              // -junit
};

// The counts the summary and the exit status are made of.
struct Totals {
  int64_t pairs = 0, identical = 0, different = 0, missing = 0, extra = 0;
};

class Report {
 public:
  // Opens -log and -junit (created or truncated, mode 0644 less the umask). Errors: "cannot
  // open -log %s: %v", "cannot open -junit %s: %v".
  static platform::ErrorOr<std::unique_ptr<Report>> New(ReportConfig config, std::ostream& out);
  ~Report();
  Report(const Report&) = delete;
  Report& operator=(const Report&) = delete;

  // Tells one finding: its line on `out` (when it differs, or with -all), its record in -log
  // and -junit. Errors come from writing -log or -junit ("cannot write -log %s: %v").
  platform::Error Add(const Finding& f);

  // Ends the records (-junit is written out whole here) and flushes everything. Errors as
  // for Add.
  platform::Error Finish();

  const Totals& totals() const { return totals_; }

  // The summary, without its line end: "12 pairs: 9 identical, 3 different; 1 missing, 0
  // extra", and when anything differed a second line "differences by path: PID-5.1 1,204;
  // PV1-44 17", most frequent first (ties by path).
  std::string Summary() const;

  // The line of one finding and, with -v, its differences beneath, each line ended by LF.
  // Nothing taken from a message is written raw: control bytes are shown by name.
  std::string Lines(const Finding& f) const;
  // The -log record of one finding, one line of JSON with its LF.
  std::string LogRecord(const Finding& f) const;
  // The key as a line shows it: the values joined by commas, "#N" for -key order.
  std::string KeyText(const Finding& f) const;

 private:
  Report(ReportConfig config, std::ostream& out) : config_(std::move(config)), out_(&out) {}
  platform::Error writeJunitCase(const Finding& f);
  platform::Error flushLog(bool all);
  platform::Error flushJunitCases(bool all);
  platform::Error writeJunit();

  ReportConfig config_;
  std::ostream* out_;
  Totals totals_;
  std::unordered_map<std::string, int64_t> byPath_;
  std::string pending_;  // lines for `out`, written in large pieces
  int logFd_ = -1;
  std::string logPending_;
  // -junit: the cases go to a temporary file as they come, each remembered by its suite
  // (message type) and span, and are gathered by suite at the end.
  int junitFd_ = -1;
  std::unique_ptr<SpillFile> junitCases_;
  struct Suite {
    int64_t tests = 0, failures = 0;
  };
  std::vector<std::string> suiteNames_;
  std::vector<Suite> suites_;
  std::unordered_map<std::string, uint32_t> suiteIDs_;
  struct Case {
    uint32_t suite;
    Span at;
  };
  std::vector<Case> cases_;
  std::string junitPending_;
  int64_t junitSpilled_ = 0;  // bytes of cases already in the temporary file
};

// A count with thousands separated by commas: 1,204.
std::string Grouped(int64_t n);

}  // namespace diff
