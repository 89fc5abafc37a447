#pragma once

// Writes for platform::RecordFile that behave as a full disk (ENOSPC) or a file-size limit
// (EFBIG) would, instead of /dev/full and ulimit: each file written may grow to `*limit` bytes
// and no further; a write that would pass it takes what fits, and the next one fails with
// `error`. Change *limit to move the limit; a negative one is none.

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <memory>

#include "platform/record_file.h"

namespace testkit {

inline platform::FileCalls LimitedWrites(std::shared_ptr<int64_t> limit, int error) {
  platform::FileCalls calls;
  calls.write = [limit = std::move(limit), error](int fd, const char* data,
                                                  size_t size) -> ssize_t {
    struct stat st{};
    if (*limit >= 0 && ::fstat(fd, &st) == 0) {
      const int64_t room = *limit - static_cast<int64_t>(st.st_size);
      if (room <= 0) {
        errno = error;
        return -1;
      }
      size = std::min(size, static_cast<size_t>(room));
    }
    return ::write(fd, data, size);
  };
  return calls;
}

}  // namespace testkit
