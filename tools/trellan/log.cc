/*
 * Builds the -log file of a run as JSON lines and carries failures of that file to the
 * diagnostics. Two free functions format a result or the summary onto the end of a caller's
 * string, and RunLog hands the finished line to its RecordFile. Records gather through add, go out
 * at flush, and finish adds the summary and waits a limited time for the rest. A failure never
 * stops the caller: it sets a flag that stays set, which the run later reads for its exit status.
 */
#include "tools/trellan/log.h"

#include <string_view>

#include "platform/text.h"

namespace trellan {

using platform::Errorf;
using platform::Fail;
using platform::Sprintf;

namespace {

std::string_view verdictWord(Status s) {
  switch (s) {
    case Status::Accepted:
      return "accepted";
    case Status::CommitAccepted:
      return "commit-accepted";
    case Status::Negative:
      return "negative";
    case Status::Uncertain:
      return "uncertain";
    case Status::NotSent:
      return "not-sent";
  }
  return "uncertain";
}

// Starts with a comma, so some member must already stand in the object. The key goes out unescaped
// and must need no JSON escaping.
void appendKey(std::string& out, std::string_view key) {
  out += ",\"";
  out += key;
  out += "\":";
}

void appendTextKey(std::string& out, std::string_view key, std::string_view value) {
  appendKey(out, key);
  platform::AppendJSONString(out, value);
}

// Opens the object and leaves it open: the caller adds the other members and the closing brace.
void appendTime(std::string& out, std::chrono::system_clock::time_point at,
                std::string_view event) {
  out += "{\"time\":\"";
  out += platform::UtcTime(at, 6);
  out += "\",\"event\":\"";
  out += event;
  out += '"';
}

}  // namespace

void appendResultRecord(std::string& out, const Result& r,
                        std::chrono::system_clock::time_point at) {
  const Outcome& o = r.Outcome;
  appendTime(out, at, "result");
  appendKey(out, "index");
  out += itoa(r.Index);
  if (r.Conn > 0) {
    appendKey(out, "conn");
    out += itoa(r.Conn);
  }
  appendTextKey(out, "control_id", r.ControlID);
  if (!r.OriginalID.empty()) appendTextKey(out, "original_id", r.OriginalID);
  appendTextKey(out, "verdict", verdictWord(o.Status));
  if (!o.Code.empty()) appendTextKey(out, "ack_code", o.Code);
  appendTextKey(out, "text", o.Text);
  if (!o.Err.empty()) appendTextKey(out, "err", o.Err);
  // A negative latency means none was measured; zero is still written, as 0.000.
  if (r.Latency.count() >= 0) {
    // Milliseconds to the microsecond, as the proxy writes them: 3.200, 0.047.
    const int64_t us = std::chrono::duration_cast<std::chrono::microseconds>(r.Latency).count();
    appendKey(out, "latency_ms");
    // Adding 1000 and cutting the first digit keeps the leading zeros: 3047 us gives "3", then
    // 1047 cut to "047", so 3.047.
    out += itoa(us / 1000) + "." + itoa(1000 + us % 1000).substr(1);
  }
  if (r.Bytes > 0) {
    appendKey(out, "bytes");
    out += itoa(r.Bytes);
  }
  // Offset 0 is a real position, so only negative values are left out, unlike bytes above.
  if (r.Offset >= 0) {
    appendKey(out, "offset");
    out += itoa(r.Offset);
  }
  out += "}\n";
}

void appendSummaryRecord(std::string& out, const Tally& tally, size_t rejected,
                         std::chrono::system_clock::time_point at) {
  appendTime(out, at, "summary");
  appendKey(out, "messages");
  out += itoa(tally.messages);
  appendKey(out, "codes");
  out += '{';
  bool first = true;
  // The codes and their counts share one index, so both must keep the same order.
  for (size_t i = 0; i < hl7::kAckCodes.size(); i++) {
    if (tally.codes[i] == 0) continue;
    if (!first) out += ',';
    first = false;
    platform::AppendJSONString(out, hl7::kAckCodes[i]);
    out += ':';
    out += itoa(tally.codes[i]);
  }
  out += '}';
  appendKey(out, "errors");
  out += itoa(tally.errors);
  appendKey(out, "rejected");
  out += itoa(static_cast<int64_t>(rejected));
  out += "}\n";
}

ErrorOr<std::unique_ptr<RunLog>> RunLog::Open(const std::string& path, const platform::Clock& clock,
                                              platform::FileCalls calls) {
  ErrorOr<std::unique_ptr<platform::RecordFile>> file =
      platform::RecordFile::Open(path, {.keepAtPath = true, .calls = std::move(calls)});
  if (!file) return Fail(Errorf("cannot open -log %s: %v", path, file.error()));
  // The constructor is private, which std::make_unique could not call.
  return std::unique_ptr<RunLog>(new RunLog(std::move(*file), clock));
}

void RunLog::add(const Result& r) {
  record_.clear();
  appendResultRecord(record_, r, clock_.Wall());
  (void)file_->Add(record_);  // one dropped is counted, and the next Flush says so
}

void RunLog::flush(LineBuffer& diag) {
  platform::RecordFile::Flushed f = file_->Flush();
  if (f.reopened) {
    diag.text() += Sprintf(
        "trellan: the -log file %s was removed or replaced; the records go on in the file "
        "now at that path\n",
        file_->path());
  }
  // Reported ahead of drops, because fail prints only the first failure it is given.
  if (f.err) fail(diag, f.err);
  if (f.dropped > 0) {
    fail(diag, Errorf("the reader is not keeping up: %d records dropped",
                      static_cast<int64_t>(f.dropped)));
  }
  diag.flush();
}

void RunLog::finish(const Tally& tally, size_t rejected, LineBuffer& diag,
                    const platform::StopSignals* stop) {
  record_.clear();
  appendSummaryRecord(record_, tally, rejected, clock_.Wall());
  (void)file_->Add(record_);
  flush(diag);
  // The deadline is taken after the flush above, so the wait covers only what that flush left
  // behind.
  if (Error err = file_->Drain(platform::AddSaturating(clock_.Now(), kDrainLimit), stop, clock_)) {
    fail(diag, err);
  }
  // The summary record counts too: two results and a full disk give 3 records.
  if (failed_ && file_->lost() > 0) {
    diag.text() += Sprintf("trellan: %d records were not written to -log %s\n",
                           static_cast<int64_t>(file_->lost()), file_->path());
  }
  diag.flush();
}

void RunLog::fail(LineBuffer& diag, const Error& err) {
  if (!failed_) {
    diag.text() +=
        Sprintf("trellan: cannot write to -log %s: %v; sending goes on\n", file_->path(), err);
  }
  failed_ = true;
}

}  // namespace trellan
