#pragma once

// What the proxy reports of what its observer found: the result lines on standard output, the
// diagnostics on standard error and the records in the files (-save, -log). Knows no sockets:
// the loop gives it the sinks, a clock and a way to watch a file, and hands it the observer's
// events as they come. Never waits on a sink: lines past what standard output holds are
// dropped and counted, as are diagnostics past what standard error holds, and the record files
// hold back what they cannot take yet (a pipe read late) up to their own bound.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "hl7/charset.h"
#include "platform/clock.h"
#include "platform/error.h"
#include "platform/output.h"
#include "tools/trellan-proxy/observer.h"
#include "tools/trellan-proxy/records.h"

namespace proxy {

struct ReportOptions {
  bool verbose = false;     // each frame's text after its line, marked "> " or "< "
  bool timestamps = false;  // each line on standard output starts with the UTC time
  // The character set of the frames -v shows; null: as each message declares it.
  std::optional<hl7::Charset> charset;
  RecordFile* save = nullptr;  // null: no capture
  RecordFile* log = nullptr;   // null: no log
};

class Report {
 public:
  // Starts (`on`) or stops watching `file` for writing, while a pipe holds its records back;
  // the error is the poller's. Empty: the files are never watched.
  using Watch = std::function<platform::Error(const RecordFile& file, bool on)>;

  // `clock`, `out` and `err` live as long as this.
  Report(ReportOptions options, const platform::Clock& clock, platform::Output& out,
         platform::Output& err, Watch watch = {});
  Report(const Report&) = delete;
  Report& operator=(const Report&) = delete;

  // Writes one diagnostic (the whole line) to standard error, or counts it dropped when
  // standard error holds much already: peers set most of them off, and a standard error that
  // is not read must not stop the loop.
  void Say(std::string_view diagnostic);

  // Turns what `observer` found since the last call into lines, diagnostics and records, so
  // that what it holds stays small. The records are kept for FlushRecords, or written at once
  // when much waits. Before the first record since a flush, each file's path is followed
  // (RecordFile::Follow), so that the capture's offsets are those of the file the records go
  // to.
  void Collect(Observer& observer);

  // Writes what the record files take now. Says failed writes and dropped records at most
  // once a second per file, or at once when `last`; counts each in recordFailures. A file
  // that is not regular is watched while it holds records back.
  void FlushRecords(bool last = false);

  // At the stop: waits until standard output has taken the lines, at most until `deadline`,
  // and counts those it has not for the summary.
  void FinishLines(platform::TimePoint deadline);
  // Whether a pipe holds records back (and is watched for it).
  bool RecordsWaiting() const;
  // At the stop, once the pipes had their time: says failed writes and drops at once, writes
  // what still waits as the pipes take it until `deadline` and gives up the rest ("cannot
  // write to -save %s: %d records not written at the stop"), counts the records lost and stops
  // watching the files.
  void FinishRecords(platform::TimePoint deadline);
  // Stops watching the files.
  void Unwatch();

  // "; %d result lines lost", "; %d diagnostics dropped", "; %d records not written" and
  // "; %d record writes failed", those there are any of, appended to `summary`.
  void AppendSummary(std::string& summary) const;
  // Records (capture or log) that could not be written.
  int64_t recordFailures() const { return recordFailures_; }

 private:
  // A record file (-save, -log) and what is kept of it.
  struct Recorder {
    RecordFile* file = nullptr;
    bool watched = false;                          // a pipe holds records back
    uint64_t unsaid = 0;                           // records dropped and not said yet
    std::optional<platform::MonoTime> saidAt;      // when drops were said last
    std::optional<platform::MonoTime> failSaidAt;  // when a failed write was said last
  };

  ReportOptions options_;
  const platform::Clock& clock_;
  platform::Output& out_;
  platform::Output& err_;
  Watch watch_;
  Recorder recorders_[2];
  std::vector<Event> taken_;  // the observer's events being written out
  std::string record_;        // one log record being made, its room kept
  std::string lines_;         // result lines being gathered, their room kept
  // Where the messages awaiting their outcome stand in the capture, by frame number: each is
  // taken by the record of its exchange (with -save and -log).
  std::unordered_map<uint32_t, uint64_t> messageOffsets_;
  int64_t linesDropped_ = 0;
  int64_t linesLost_ = 0;
  int64_t diagnosticsDropped_ = 0;
  int64_t recordFailures_ = 0;
  int64_t recordsLost_ = 0;  // of the two files, counted at the end
};

}  // namespace proxy
