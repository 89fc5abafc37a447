#include <iostream>

#include "platform/process.h"
#include "tools/trellan-diff/main.h"

int main(int argc, char** argv) {
  // First of all, so that neither -log nor -junit becomes standard output or error.
  if (platform::Error err = platform::OpenStandardStreams()) {
    std::cerr << "trellan-diff: " << err.text() << '\n';
    return 2;
  }
  platform::IgnoreBrokenPipe();  // a closed stdout is a write error, not a death
  std::ios::sync_with_stdio(false);
  return diff::run(std::vector<std::string>(argv + 1, argv + argc), 0, std::cout, std::cerr);
}
