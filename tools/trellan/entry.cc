#include <unistd.h>

#include <iostream>

#include "platform/process.h"
#include "tools/trellan/main.h"

int main(int argc, char** argv) {
  platform::IgnoreBrokenPipe();  // a closed stdout or socket is a write error, not a death
  return trellan::run(std::vector<std::string>(argv + 1, argv + argc), STDIN_FILENO, std::cout,
                      std::cerr);
}
