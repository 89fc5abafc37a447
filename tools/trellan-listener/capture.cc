#include "tools/trellan-listener/capture.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

#include "platform/hl7.h"
#include "platform/text.h"

namespace listener {

namespace {

std::string osText(int errnum) {
  std::string text = std::generic_category().message(errnum);
  if (!text.empty() && text[0] >= 'A' && text[0] <= 'Z') text[0] = static_cast<char>(text[0] + 32);
  return text;
}

}  // namespace

platform::ErrorOr<std::unique_ptr<Capture>> Capture::Open(const std::string& path, bool durable) {
  int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
  if (fd < 0) return platform::Fail(platform::Errorf("cannot open -save %s: %s", path, osText(errno)));
  return std::unique_ptr<Capture>(new Capture(fd, durable));
}

Capture::~Capture() { (void)::close(fd_); }  // every frame was written by Flush already

void Capture::Add(std::string_view payload) {
  pending_ += platform::kStartBlock;
  pending_ += payload;
  pending_ += platform::kEndBlock;
  pending_ += '\r';
}

platform::Error Capture::Flush() {
  std::string_view rest = pending_;
  platform::Error err;
  // Where this burst starts, so a burst cut short by a full disk leaves no half frame behind.
  off_t start = rest.empty() ? -1 : ::lseek(fd_, 0, SEEK_END);
  while (!rest.empty()) {
    ssize_t n = ::write(fd_, rest.data(), rest.size());
    if (n > 0) {
      rest.remove_prefix(static_cast<size_t>(n));
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    err = platform::Error::New(osText(n < 0 ? errno : ENOSPC));
    break;
  }
  if (err && start >= 0) (void)::ftruncate(fd_, start);  // best effort: the error is reported
  if (!err && durable_ && !pending_.empty() && ::fsync(fd_) != 0) {
    err = platform::Error::New(osText(errno));
  }
  // A large burst's buffer is not kept.
  if (pending_.capacity() > (1u << 20)) {
    std::string().swap(pending_);
  } else {
    pending_.clear();
  }
  return err;
}

}  // namespace listener
