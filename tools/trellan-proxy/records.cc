/*
 * Wraps a platform::RecordFile so that its failures name the command's flag the file came from,
 * and mostly its path too. Open fails without creating a wrapper; the other calls pass straight
 * through to the file it holds and reword only errors.
 */
#include "tools/trellan-proxy/records.h"

#include "platform/text.h"

namespace proxy {

using platform::Error;
using platform::Errorf;

platform::ErrorOr<std::unique_ptr<RecordFile>> RecordFile::Open(std::string_view flag,
                                                                const std::string& path,
                                                                platform::FileCalls calls) {
  platform::ErrorOr<std::unique_ptr<platform::RecordFile>> f =
      platform::RecordFile::Open(path, {.calls = std::move(calls)});
  if (!f) return platform::Fail(Errorf("cannot open %s %s: %v", flag, path, f.error()));
  return std::unique_ptr<RecordFile>(new RecordFile(std::string(flag), std::move(*f)));
}

Error RecordFile::Flush(uint64_t& dropped) {
  platform::RecordFile::Flushed f = file_->Flush();
  // Added to the caller's running total before the error check, so records lost in a failing flush
  // count too.
  dropped += f.dropped;
  if (f.err) return Errorf("cannot write to %s %s: %v", flag_, path(), f.err);
  return Error();
}

// Only builds the error, for a count the caller supplies; n = 1 reads "1 record dropped".
Error RecordFile::Dropped(uint64_t n) const {
  return Errorf("cannot write to %s %s: the reader is not keeping up: %d %s dropped", flag_, path(),
                n, n == 1 ? "record" : "records");
}

platform::ErrorOr<bool> RecordFile::Follow() {
  platform::ErrorOr<bool> f = file_->Follow();
  if (!f) return platform::Fail(f.error().Prefixed(flag_ + " "));
  return f;
}

Error RecordFile::Drain(platform::TimePoint deadline) {
  if (Error err = file_->Drain(deadline, nullptr)) {
    return Errorf("cannot write to %s %s: %v", flag_, path(), err);
  }
  return Error();
}

}  // namespace proxy
