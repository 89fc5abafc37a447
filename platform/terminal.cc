/*
 * Answers questions about terminal descriptors with isatty, fstat and ioctl, turning a failed call
 * into false or 0.
 */
#include "platform/terminal.h"

#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace platform {

bool IsTerminal(int fd) { return isatty(fd) == 1; }

bool SameTerminal(int a, int b) {
  if (!IsTerminal(a) || !IsTerminal(b)) return false;
  struct stat sa{}, sb{};
  if (fstat(a, &sa) != 0 || fstat(b, &sb) != 0) return false;
  // st_rdev identifies the device, so descriptors opened separately still match.
  return S_ISCHR(sa.st_mode) && S_ISCHR(sb.st_mode) && sa.st_rdev == sb.st_rdev;
}

int TerminalWidth(int fd) {
  struct winsize ws{};
  if (ioctl(fd, TIOCGWINSZ, &ws) != 0) return 0;
  return ws.ws_col;
}

}  // namespace platform
