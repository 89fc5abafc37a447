#include <unistd.h>

#include <iostream>

#include "platform/hmac.h"
#include "platform/process.h"
#include "tools/trellan-scrub/main.h"

int main(int argc, char** argv) {
  // First of all, so that neither -o nor an input becomes standard output or error.
  if (platform::Error err = platform::OpenStandardStreams()) {
    std::cerr << "trellan-scrub: " << err.text() << '\n';
    return 2;
  }
  platform::IgnoreBrokenPipe();           // a closed stdout is a write error, not a death
  platform::IgnoreFileSizeLimitSignal();  // an output at its size limit is a write error
  // The key is in memory for the whole run: no core file may take it to disk.
  if (platform::Error err = platform::ForbidCoreDumps()) {
    std::cerr << "trellan-scrub: cannot forbid core files: " << err.text() << '\n';
    return 2;
  }
  std::ios::sync_with_stdio(false);  // the streams carry only usage, version and diagnostics
  return scrub::run(std::vector<std::string>(argv + 1, argv + argc), STDIN_FILENO, std::cout,
                    std::cerr, STDOUT_FILENO);
}
