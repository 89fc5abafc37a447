/*
 * Checks the terminal queries against real pseudo-terminals, with a pipe, /dev/null and -1 as the
 * counterexamples. Pty opens a master and slave pair and closes both at scope end. A failed setup
 * leaves slave() at -1, so the tests assert it before using the pair.
 */
#include "platform/terminal.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/ioctl.h>
#include <unistd.h>

namespace platform {
namespace {

// A pseudo-terminal pair, closed at the end.
class Pty {
 public:
  Pty() {
    master_ = posix_openpt(O_RDWR | O_NOCTTY);
    if (master_ < 0 || grantpt(master_) != 0 || unlockpt(master_) != 0) return;
    // ptsname may return a shared static buffer, so the name is used at once, before another Pty
    // can overwrite it.
    const char* name = ptsname(master_);
    if (name != nullptr) slave_ = open(name, O_RDWR | O_NOCTTY);
  }
  ~Pty() {
    if (slave_ >= 0) close(slave_);
    if (master_ >= 0) close(master_);
  }
  int master() const { return master_; }
  int slave() const { return slave_; }

 private:
  int master_ = -1;
  int slave_ = -1;
};

TEST(Terminal, TellsATerminalFromAPipeAndAFile) {
  Pty pty, other;
  ASSERT_GE(pty.slave(), 0);
  ASSERT_GE(other.slave(), 0);
  int pipeFds[2];
  ASSERT_EQ(pipe(pipeFds), 0);
  int devNull = open("/dev/null", O_WRONLY);
  ASSERT_GE(devNull, 0);
  int again = dup(pty.slave());

  EXPECT_TRUE(IsTerminal(pty.slave()));
  EXPECT_FALSE(IsTerminal(pipeFds[1]));
  EXPECT_FALSE(IsTerminal(devNull));
  EXPECT_FALSE(IsTerminal(-1));

  EXPECT_TRUE(SameTerminal(pty.slave(), again));
  EXPECT_FALSE(SameTerminal(pty.slave(), other.slave()));
  EXPECT_FALSE(SameTerminal(pty.slave(), pipeFds[1]));
  EXPECT_FALSE(SameTerminal(devNull, devNull));  // a character device, but no terminal

  close(again);
  close(devNull);
  close(pipeFds[0]);
  close(pipeFds[1]);
}

TEST(Terminal, WidthIsWhatTheTerminalSays) {
  Pty pty;
  ASSERT_GE(pty.slave(), 0);
  struct winsize ws{};
  ws.ws_row = 24;
  ws.ws_col = 97;
  // The size is set through the master and read through the slave: both ends share one window
  // size.
  ASSERT_EQ(ioctl(pty.master(), TIOCSWINSZ, &ws), 0);
  EXPECT_EQ(TerminalWidth(pty.slave()), 97);
  int pipeFds[2];
  ASSERT_EQ(pipe(pipeFds), 0);
  EXPECT_EQ(TerminalWidth(pipeFds[1]), 0);
  close(pipeFds[0]);
  close(pipeFds[1]);
}

}  // namespace
}  // namespace platform
