#include <iostream>

#include "platform/process.h"
#include "tools/trellan-proxy/main.h"

int main(int argc, char** argv) {
  // First of all, so that neither a record file nor a socket becomes standard output or error.
  if (platform::Error err = platform::OpenStandardStreams()) {
    std::cerr << "trellan-proxy: " << err.text() << '\n';
    return 2;
  }
  platform::IgnoreBrokenPipe();           // a closed stdout is a write error, not a death
  platform::IgnoreFileSizeLimitSignal();  // a record file at its size limit is a write error
  std::ios::sync_with_stdio(false);       // the streams carry only usage and version; the loop
                                          // writes through the descriptors
  return proxy::run(std::vector<std::string>(argv + 1, argv + argc), std::cout, std::cerr);
}
