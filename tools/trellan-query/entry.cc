/*
 * Readies the process for query::run, with the standard streams open and broken pipes ignored, and
 * returns its status as the exit code; a failed setup exits with 2.
 */
#include <unistd.h>

#include <iostream>

#include "platform/process.h"
#include "platform/terminal.h"
#include "tools/trellan-query/main.h"

int main(int argc, char** argv) {
  if (platform::Error err = platform::OpenStandardStreams()) {
    std::cerr << "trellan-query: " << err.text() << '\n';
    return 2;
  }
  platform::IgnoreBrokenPipe();  // a closed stdout is a write error, not a death
  std::ios::sync_with_stdio(false);
  return query::run(std::vector<std::string>(argv + 1, argv + argc), STDIN_FILENO, std::cout,
                    std::cerr, platform::IsTerminal(STDOUT_FILENO));
}
