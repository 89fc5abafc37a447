#include <iostream>

#include "platform/process.h"
#include "tools/trellan-listener/main.h"

int main(int argc, char** argv) {
  // First of all, so that neither the -save file nor a socket becomes standard output or error.
  if (platform::Error err = platform::OpenStandardStreams()) {
    std::cerr << "trellan-listener: " << err.text() << '\n';
    return 2;
  }
  platform::IgnoreBrokenPipe();           // a closed stdout is a write error, not a death
  platform::IgnoreFileSizeLimitSignal();  // a -save file at its size limit is answered AE
  (void)platform::RaiseOpenFileLimit();   // -max-conns may ask for more than the usual 1024
  std::ios::sync_with_stdio(false);       // the streams carry only usage and version; the serving
                                          // loop writes through the descriptors
  return listener::run(std::vector<std::string>(argv + 1, argv + argc), std::cout, std::cerr);
}
