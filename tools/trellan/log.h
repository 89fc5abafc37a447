#pragma once

// The -log file of a run: one JSON object a line for each result as it comes, then one for
// the summary, written through a RecordFile that never blocks the send loop.

#include <chrono>
#include <cstddef>
#include <memory>
#include <string>

#include "platform/clock.h"
#include "platform/error.h"
#include "platform/record_file.h"
#include "platform/stop_signals.h"
#include "tools/trellan/hl7.h"
#include "tools/trellan/report.h"
#include "tools/trellan/tally.h"

namespace trellan {

// The record of one result in the -log file, a JSON object on one line (LF included), taken
// at `at`: "time" (UTC, RFC 3339 with microseconds), "event" ("result"), "index", "conn",
// "control_id", "original_id", "verdict" (accepted, commit-accepted, negative, uncertain,
// not-sent), "ack_code", "text", "err", "latency_ms" (to the microsecond), "bytes", "offset";
// a key without a value for this result is left out.
void appendResultRecord(std::string& out, const Result& r,
                        std::chrono::system_clock::time_point at);

// The record of the summary: "time", "event" ("summary"), "messages", "codes" (each code
// counted, in the summary's order), "errors", "rejected".
void appendSummaryRecord(std::string& out, const Tally& tally, size_t rejected,
                         std::chrono::system_clock::time_point at);

// The -log file of a run. Its failures are diagnostics, sending goes on, and the run ends
// with status 1.
class RunLog {
 public:
  // Bytes of records gathered before they are written without waiting for a wait.
  static constexpr size_t kChunk = 64 * 1024;
  // How long the end of the run waits for a pipe to take the records still waiting.
  static constexpr auto kDrainLimit = std::chrono::seconds(10);

  // Error: "cannot open -log %s: %v". The records' times and the end's wait are on `clock`,
  // which must outlive the log; `calls` are the system's unless a test gives its own.
  static ErrorOr<std::unique_ptr<RunLog>> Open(
      const std::string& path, const platform::Clock& clock = platform::SystemClock(),
      platform::FileCalls calls = {});

  // Adds the record of `r`, taken now (the clock's wall time).
  void add(const Result& r);

  // Whether a chunk has gathered.
  bool full() const { return file_->pending() >= kChunk; }

  // Writes what has gathered; `diag` gets a line when the path was opened again and for the
  // first failure.
  void flush(LineBuffer& diag);

  // The summary's record, then everything written, a pipe given kDrainLimit on the clock to
  // take it.
  void finish(const Tally& tally, size_t rejected, LineBuffer& diag,
              const platform::StopSignals* stop);

  bool failed() const { return failed_; }

 private:
  RunLog(std::unique_ptr<platform::RecordFile> file, const platform::Clock& clock)
      : file_(std::move(file)), clock_(clock) {}

  void fail(LineBuffer& diag, const Error& err);

  std::unique_ptr<platform::RecordFile> file_;
  const platform::Clock& clock_;
  std::string record_;
  bool failed_ = false;
};

}  // namespace trellan
