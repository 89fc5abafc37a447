#include "tools/trellan-proxy/report.h"

#include <utility>

#include "hl7/frame.h"
#include "hl7/timestamp.h"
#include "hl7/visible.h"
#include "platform/text.h"

namespace proxy {

using platform::Error;
using platform::ErrorOr;
using platform::Sprintf;

namespace {

// Records kept for the files past this are written at once rather than at the end of the round.
constexpr size_t kRecordsFlushAt = 1 << 20;
// Lines standard output has not taken past this: further ones are dropped and counted, so
// that observing never holds up forwarding.
constexpr size_t kMaxLinesWaiting = 4 << 20;
// Lines are handed to standard output in pieces of about this size.
constexpr size_t kLinesChunk = 64 * 1024;
// Diagnostics standard error has not taken past this: further ones are dropped and counted.
constexpr size_t kMaxDiagnosticsWaiting = 256 * 1024;

}  // namespace

Report::Report(ReportOptions options, const platform::Clock& clock, platform::Output& out,
               platform::Output& err, Watch watch)
    : options_(std::move(options)), clock_(clock), out_(out), err_(err), watch_(std::move(watch)) {
  recorders_[0] = Recorder{.file = options_.save};
  recorders_[1] = Recorder{.file = options_.log};
}

void Report::Say(std::string_view diagnostic) {
  if (!err_.TryWrite(diagnostic, kMaxDiagnosticsWaiting)) diagnosticsDropped_++;
}

void Report::Collect(Observer& observer) {
  if (observer.Waiting() == 0) return;
  observer.TakeInto(taken_);
  // Before the first record since the last flush, so that the capture's offsets are those of
  // the file the records go to.
  for (RecordFile* f : {options_.save, options_.log}) {
    if (f == nullptr || f->pending() != 0) continue;
    if (ErrorOr<bool> reopened = f->Follow(); !reopened) {
      recordFailures_++;
      Say(Sprintf("trellan-proxy: %v; forwarding goes on\n", reopened.error()));
    } else if (*reopened) {
      Say(
          Sprintf("trellan-proxy: the %s file %s was removed or replaced; recording goes on in the "
                  "file now at that path\n",
                  f->flag(), f->path()));
    }
  }
  std::string& lines = lines_;
  lines.clear();
  for (Event& e : taken_) {
    if (e.record.event == EventKind::kFrame && e.record.bytes && options_.save != nullptr) {
      // The capture first, so that the frame's record can say where it stands in it.
      const uint64_t offset = options_.save->end();
      constexpr char kStart[] = {hl7::kStartBlock}, kEnd[] = {hl7::kEndBlock, '\r'};
      if (options_.save->Add({std::string_view(kStart, sizeof kStart), e.payload,
                              std::string_view(kEnd, sizeof kEnd)})) {
        e.record.offset = offset;  // dropped, it stands nowhere
        // Kept until the message's exchange is recorded: the message then still awaits.
        if (e.frame != 0 && options_.log != nullptr) messageOffsets_[e.frame] = offset;
      }
    }
    if (e.exchangeOf != 0 && !messageOffsets_.empty()) {
      // The offset its message's frame got, for the record of its outcome.
      if (auto it = messageOffsets_.find(e.exchangeOf); it != messageOffsets_.end()) {
        (e.exchange ? e.exchange->offset : e.record.offset) = it->second;
        messageOffsets_.erase(it);
      }
    }
    if (e.exchange) e.exchange->ackOffset = e.record.offset;
    if (options_.log != nullptr && e.logged) {
      record_.clear();
      AppendRecordJSON(record_, e.record);
      if (e.exchange) AppendRecordJSON(record_, *e.exchange);
      options_.log->Add(record_);
    }
    if (!e.diagnostic.empty()) Say(e.diagnostic);
    if (lines.size() >= kLinesChunk) {
      out_.Write(lines);
      lines.clear();
    }
    const bool takesLines = out_.Pending() < kMaxLinesWaiting;
    const size_t from = lines.size();
    if (e.line) {
      if (takesLines) {
        AppendLineText(lines, *e.line);
      } else {
        linesDropped_++;
      }
    }
    if (options_.verbose && e.record.event == EventKind::kFrame && takesLines) {
      // Each line of the frame marked with its direction: "> " to the receiver, "< " back.
      // Its text in UTF-8, read in the set the message declares (or -charset).
      platform::AppendPrefixedLines(
          lines, hl7::Visible(hl7::Frame(hl7::ShownUTF8(e.payload, options_.charset))),
          e.record.dir == Dir::kToReceiver ? "> " : "< ");
      if (!lines.empty() && lines.back() != '\n') lines += '\n';
    }
    if (options_.timestamps && lines.size() > from) {
      // Every line, those of a frame shown by -v too, with the time of what it tells.
      std::string made = lines.substr(from);
      lines.resize(from);
      platform::AppendPrefixedLines(lines, made, hl7::LineTime(e.record.time) + ' ');
    }
  }
  if (!lines.empty()) out_.Write(lines);
  // A frame shown with -v may have made it large: that room is not kept for the next lines.
  if (lines.capacity() > 2 * kLinesChunk) std::string().swap(lines);
  taken_.clear();  // the frames they carry go now; the room stays for the next
  if ((options_.save != nullptr && options_.save->pending() >= kRecordsFlushAt) ||
      (options_.log != nullptr && options_.log->pending() >= kRecordsFlushAt)) {
    FlushRecords();
  }
}

void Report::FlushRecords(bool last) {
  for (Recorder& r : recorders_) {
    if (r.file == nullptr) continue;
    if (Error err = r.file->Flush(r.unsaid)) {
      // Said at most once a second for each file: a full disk, or a pipe whose reader has
      // gone, fails every round. Each is counted.
      recordFailures_++;
      const platform::MonoTime now = clock_.Now();
      if (last || !r.failSaidAt || now - *r.failSaidAt >= std::chrono::seconds(1)) {
        Say(Sprintf("trellan-proxy: %v; forwarding goes on\n", err));
        r.failSaidAt = now;
      }
    }
    if (r.unsaid > 0) {
      // A pipe read late under a flood drops in every round: once a second is enough to say.
      const platform::MonoTime now = clock_.Now();
      if (last || !r.saidAt || now - *r.saidAt >= std::chrono::seconds(1)) {
        recordFailures_++;
        Say(Sprintf("trellan-proxy: %v; forwarding goes on\n", r.file->Dropped(r.unsaid)));
        r.unsaid = 0;
        r.saidAt = now;
      }
    }
    // A pipe that holds records back is watched until it takes them; a regular file never
    // does (nor can it be watched).
    const bool want = r.file->pending() > 0 && !r.file->regular() && watch_;
    if (want == r.watched) continue;
    if (Error err = watch_(*r.file, want); err && want) {
      Say(Sprintf("trellan-proxy: cannot watch the %s file: %v\n", r.file->flag(), err));
      continue;
    }
    r.watched = want;
  }
}

void Report::FinishLines(platform::TimePoint deadline) {
  (void)out_.Drain(deadline);  // what it has not taken by then is counted below
  linesLost_ = out_.GiveUp();
}

bool Report::RecordsWaiting() const { return recorders_[0].watched || recorders_[1].watched; }

void Report::FinishRecords(platform::TimePoint deadline) {
  FlushRecords(true);
  for (Recorder& r : recorders_) {
    if (r.file == nullptr) continue;
    if (r.file->pending() > 0) {
      if (Error err = r.file->Drain(deadline)) {
        recordFailures_++;
        Say(Sprintf("trellan-proxy: %v at the stop\n", err));
      }
    }
    recordsLost_ += static_cast<int64_t>(r.file->lost());
  }
  Unwatch();
}

void Report::Unwatch() {
  for (Recorder& r : recorders_) {
    if (r.watched) (void)watch_(*r.file, false);  // forgetting a file cannot fail
    r.watched = false;
  }
}

void Report::AppendSummary(std::string& s) const {
  auto plural = [](int64_t n) { return n == 1 ? "" : "s"; };
  int64_t lost = linesLost_ + linesDropped_;
  if (lost > 0) s += Sprintf("; %d result line%s lost", lost, plural(lost));
  if (diagnosticsDropped_ > 0) {
    s += Sprintf("; %d diagnostic%s dropped", diagnosticsDropped_, plural(diagnosticsDropped_));
  }
  if (recordsLost_ > 0) {
    s += Sprintf("; %d record%s not written", recordsLost_, plural(recordsLost_));
  }
  if (recordFailures_ > 0) {
    s += Sprintf("; %d record write%s failed", recordFailures_, plural(recordFailures_));
  }
}

}  // namespace proxy
