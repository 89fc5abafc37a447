/*
 * Frames payloads and appends them to the capture through a RecordFile. Add only queues, except
 * when a pipe's queue is nearly full; Flush writes the queue and reports the outcome, including a
 * failure kept from Add.
 */
#include "tools/trellan-listener/capture.h"

#include "hl7/frame.h"
#include "platform/conn.h"
#include "platform/text.h"

namespace listener {

using platform::Error;

platform::ErrorOr<std::unique_ptr<Capture>> Capture::Open(const std::string& path, bool durable,
                                                          platform::FileCalls calls) {
  // keepAtPath makes the file follow its path when it is removed or replaced.
  platform::RecordFile::Options o{
      .durable = durable, .keepAtPath = true, .calls = std::move(calls)};
  platform::ErrorOr<std::unique_ptr<platform::RecordFile>> f =
      platform::RecordFile::Open(path, std::move(o));
  if (!f) {
    return platform::Fail(platform::Errorf(f.error().Is(platform::ErrorKind::kCannotOpen)
                                               ? "cannot open -save %s: %v"
                                               : "cannot sync the directory of -save %s: %v",
                                           path, f.error()));
  }
  // The constructor is private, so make_unique cannot be used.
  return std::unique_ptr<Capture>(new Capture(std::move(*f)));
}

void Capture::Add(std::string_view payload) {
  // A pipe is never left to drop a frame: what it holds back is written first, waiting.
  if (!file_->regular() &&
      file_->pending() + payload.size() + 3 > platform::RecordFile::kMaxPending) {
    // Add returns nothing, so the first error waits in failed_ for the next Flush.
    if (Error err = writeAll(); err && !failed_) failed_ = err;
  }
  constexpr char kStart[] = {hl7::kStartBlock}, kEnd[] = {hl7::kEndBlock, '\r'};
  (void)file_->Add(
      {std::string_view(kStart, sizeof kStart), payload, std::string_view(kEnd, sizeof kEnd)});
}

Error Capture::writeAll() {
  for (;;) {
    platform::RecordFile::Flushed f = file_->Flush();
    if (f.err || file_->pending() == 0) return f.err;
    if (platform::WaitFor(*file_, true, platform::TimePoint::max(), stop_)) {
      // Counted before Drain, which empties the queue.
      const size_t frames = file_->pendingRecords();
      (void)file_->Drain(platform::TimePoint::min(), nullptr);  // gives them up
      return platform::Errorf("the -save pipe did not take %d %s before the stop", frames,
                              frames == 1 ? "frame" : "frames");
    }
  }
}

Capture::Flushed Capture::Flush() {
  Flushed result;
  platform::RecordFile::Flushed f = file_->Flush();
  result.reopened = f.reopened;
  result.err = f.err;
  if (!result.err && f.dropped > 0) {
    // Add writes a pipe out before it could drop: never, but never answered AA either.
    result.err = platform::Errorf("%d frames dropped", f.dropped);
  }
  // Reached with bytes left when a pipe is full; blocks until it takes them or a stop comes.
  if (!result.err && file_->pending() > 0) result.err = writeAll();
  if (failed_) {
    if (!result.err) result.err = failed_;
    // Cleared even when another error is returned, so it is reported at most once and empty() can
    // become true again.
    failed_ = Error();
  }
  return result;
}

}  // namespace listener
