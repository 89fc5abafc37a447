// Compares arbitrary pairs of inputs with trellan-diff's run, the input cut in two where the
// first byte says, through a window so small that waiting messages are read back from their
// file, and from standard input through the spill file. Checks what must always hold: the run
// ends with 0 or 1, never 2, and an input compared with itself (even with -strict) is
// identical, with no line on standard output.

#include <sys/mman.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <sstream>
#include <string>
#include <string_view>

#include "tools/trellan-diff/main.h"

namespace {

void check(bool ok, const char* what, const std::string& detail = "") {
  if (ok) return;
  std::fprintf(stderr, "diff_fuzz: invariant broken: %s\n%s\n", what, detail.c_str());
  std::abort();
}

// An input as a file in memory, named by its /proc path.
class MemFile {
 public:
  explicit MemFile(std::string_view bytes) {
    fd_ = ::memfd_create("input", MFD_CLOEXEC);
    check(fd_ >= 0, "memfd_create");
    size_t done = 0;
    while (done < bytes.size()) {
      ssize_t n = ::write(fd_, bytes.data() + done, bytes.size() - done);
      check(n > 0, "write");
      done += static_cast<size_t>(n);
    }
    ::lseek(fd_, 0, SEEK_SET);
  }
  ~MemFile() { ::close(fd_); }
  std::string path() const { return "/proc/self/fd/" + std::to_string(fd_); }
  int fd() const { return fd_; }

 private:
  int fd_;
};

int runDiff(const std::vector<std::string>& args, int in, std::string& out, std::string& err) {
  std::ostringstream o, e;
  int status = diff::run(args, in, o, e, {.heldLimit = 256});
  out = o.str();
  err = e.str();
  return status;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view input(reinterpret_cast<const char*>(data), size);
  size_t cut = size == 0 ? 0 : 1 + static_cast<size_t>(data[0]) * (size - 1) / 255;
  MemFile a(input.substr(size == 0 ? 0 : 1, cut == 0 ? 0 : cut - 1)), b(input.substr(cut));
  std::string out, err;

  int status = runDiff({"-v", "-acks", a.path(), b.path()}, -1, out, err);
  check(status == 0 || status == 1, "a comparison ends with 0 or 1", err);

  // The candidate from standard input: what leaves memory is spilled, and the result is the
  // same.
  std::string outStdin, errStdin;
  MemFile again(input.substr(cut));
  int statusStdin = runDiff({"-v", "-acks", a.path(), "-"}, again.fd(), outStdin, errStdin);
  check(statusStdin == status, "standard input compares as the file does", errStdin);
  check(outStdin == out, "standard input gives the same lines", outStdin + "\n--\n" + out);

  for (const MemFile* f : {&a, &b}) {
    for (const char* strict : {"-strict=false", "-strict"}) {
      status = runDiff({strict, "-acks", f->path(), f->path()}, -1, out, err);
      check(status == 0, "an input compared with itself is identical", out + err);
      check(out.empty(), "an input compared with itself gives no line", out);
    }
  }
  return 0;
}
