// Feeds arbitrary bytes to SplitBatch: every result must keep the splitter's invariants and
// equal what the plain, whole-text version of the rules gives; and to the streaming reader,
// in reads of a few bytes from a file in memory, which must split them exactly as SplitBatch
// does and give each block's bytes where they stand, also when it lets go of the bytes that
// cannot matter.

#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "hl7/blocks.h"
#include "platform/text.h"
#include "tools/trellan/literal_split.h"
#include "tools/trellan/split.h"

namespace {

using trellan::Message;
using trellan::Rejected;
using trellan::SplitResult;

// Aborts on a broken rule, because the fuzzer records an abort as a crash and keeps the input.
// `what` tells the rules apart.
void require(bool ok, const char* what) {
  if (!ok) {
    std::fprintf(stderr, "split_fuzz: %s\n", what);
    std::abort();
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view input(reinterpret_cast<const char*>(data), size);
  SplitResult got = trellan::SplitBatch(input);

  std::vector<bool> used;
  auto take = [&](int64_t index) {
    require(index >= 1, "index below 1");
    size_t i = static_cast<size_t>(index);
    if (used.size() <= i) used.resize(i + 1);
    require(!used[i], "index used twice");
    used[i] = true;
  };
  int64_t last = 0;
  for (const Message& m : got.messages) {
    require(m.Index > last, "message indices do not increase");
    last = m.Index;
    take(m.Index);
    require(m.Message.find_first_of(std::string_view("\n\v\x1c\0", 4)) == std::string::npos,
            "message text holds LF, VT, FS or NUL");
    require(m.Message.starts_with("MSH"), "message text does not start with MSH");
    require(m.Message.ends_with('\r'), "message text does not end with CR");
    require(!m.ControlID.empty(), "empty control ID");
    require(platform::Trim(m.ControlID) == m.ControlID, "control ID not trimmed");
  }
  last = 0;
  for (const Rejected& r : got.rejected) {
    require(r.Index > last, "rejected indices do not increase");
    last = r.Index;
    take(r.Index);
    require(!r.Reason.empty(), "empty reason");
  }

  SplitResult want = trellan::test::LiteralSplit(input);
  require(got.messages.size() == want.messages.size(), "message count differs");
  for (size_t i = 0; i < got.messages.size(); i++) {
    const Message& g = got.messages[i];
    const Message& w = want.messages[i];
    require(g.Index == w.Index && g.ControlID == w.ControlID && g.Message == w.Message,
            "message differs from the literal rules");
  }
  require(got.rejected.size() == want.rejected.size(), "rejected count differs");
  for (size_t i = 0; i < got.rejected.size(); i++) {
    require(got.rejected[i].Index == want.rejected[i].Index &&
                got.rejected[i].Reason == want.rejected[i].Reason,
            "rejection differs from the literal rules");
  }

  // The same bytes streamed from a file, in reads of 1 to 13 bytes.
  int fd = memfd_create("split_fuzz", MFD_CLOEXEC);
  require(fd >= 0, "memfd_create failed");
  require(size == 0 || write(fd, data, size) == static_cast<ssize_t>(size), "write failed");
  require(lseek(fd, 0, SEEK_SET) == 0, "lseek failed");
  {
    // Every other input holds no refused bytes and no unfinished line outside a message.
    hl7::BlockStream stream({"-"}, fd,
                            {.blocks = {.acks = false, .maxRefusedBytes = size % 2 == 0 ? 0u : 64u},
                             .readSize = 1 + size % 13});
    hl7::StreamBlock b;
    size_t m = 0;
    size_t r = 0;
    for (;;) {
      platform::ErrorOr<bool> more = stream.Next(b);
      require(more.has_value(), "the stream failed");
      if (!*more) break;
      require(b.Offset + b.Size <= input.size(), "a block runs past the input");
      require(!b.RawHeld || input.substr(b.Offset, b.Size) == b.Raw,
              "raw bytes are not where they stand");
      require(b.RawHeld || b.Kind == hl7::BlockKind::kRefused, "a message without its bytes");
      if (b.Kind == hl7::BlockKind::kRefused) {
        require(r < got.rejected.size() && got.rejected[r].Index == b.Index &&
                    got.rejected[r].Reason == b.Reason,
                "streamed rejection differs from SplitBatch");
        r++;
      } else {
        require(m < got.messages.size() && got.messages[m].Index == b.Index &&
                    got.messages[m].ControlID == b.ControlID && got.messages[m].Message == b.Text,
                "streamed message differs from SplitBatch");
        m++;
      }
    }
    require(m == got.messages.size() && r == got.rejected.size(),
            "the stream gave fewer blocks than SplitBatch");
  }
  close(fd);
  return 0;
}
