#include <unistd.h>

#include <exception>
#include <iostream>

#include "platform/process.h"
#include "platform/stop_signals.h"
#include "tools/trellan/main.h"

int main(int argc, char** argv) {
  // First of all, so that no socket or file becomes standard output or error.
  if (platform::Error err = platform::OpenStandardStreams()) {
    std::cerr << "trellan: " << err.text() << '\n';
    return 2;
  }
  platform::IgnoreBrokenPipe();  // a closed stdout or socket is a write error, not a death
  // Until sending starts a stop signal acts by its default action; then it ends the sending.
  auto stop = platform::StopSignals::New(platform::StopSignals::Second::kEnds);
  if (!stop) {
    std::cerr << "trellan: " << stop.error().text() << '\n';
    return 2;
  }
  try {
    return trellan::run(std::vector<std::string>(argv + 1, argv + argc), STDIN_FILENO, std::cout,
                        std::cerr, trellan::DetectTerminal(STDOUT_FILENO, STDERR_FILENO),
                        stop->get());
  } catch (...) {
    return trellan::unexpectedFailure(std::current_exception(), (*stop)->Held(), std::cerr);
  }
}
