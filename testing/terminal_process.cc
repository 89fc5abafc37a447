/*
 * Opens a pseudo-terminal, starts a program with the slave side as its standard error, and reads
 * the master side and an output pipe in one poll loop until both end or time runs out. ReapBy then
 * collects the exit status against the same deadline. ScreenLines is independent of this: it
 * replays captured bytes on a small model of a cursor and lines.
 */
#include "testing/terminal_process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/ioctl.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "testing/subprocess.h"

extern char** environ;

namespace testkit {
namespace {

void closeFd(int& fd) {
  if (fd >= 0) close(fd);
  fd = -1;
}

// The test's environment with TERM replaced.
std::vector<std::string> environmentWith(const std::string& term) {
  // The inherited TERM is dropped, not followed by a second entry, since a lookup could find the
  // first one.
  std::vector<std::string> env;
  for (char** e = environ; *e != nullptr; e++) {
    if (std::strncmp(*e, "TERM=", 5) != 0) env.emplace_back(*e);
  }
  if (!term.empty()) env.push_back("TERM=" + term);
  return env;
}

}  // namespace

TerminalResult RunOnTerminal(const std::vector<std::string>& argv, const TerminalOptions& options,
                             std::chrono::milliseconds limit) {
  TerminalResult result;
  // O_NOCTTY keeps the terminal from becoming the controlling terminal of the test process.
  int master = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
  if (master < 0) return result;
  const char* name = grantpt(master) == 0 && unlockpt(master) == 0 ? ptsname(master) : nullptr;
  int slave = name != nullptr ? open(name, O_RDWR | O_NOCTTY | O_CLOEXEC) : -1;
  // All start at -1 so that the failure branch can close them whichever step failed.
  int in[2] = {-1, -1}, out[2] = {-1, -1};
  if (slave < 0 || pipe2(in, O_CLOEXEC) != 0 || pipe2(out, O_CLOEXEC) != 0) {
    closeFd(master), closeFd(slave), closeFd(in[0]), closeFd(in[1]), closeFd(out[0]),
        closeFd(out[1]);
    return result;
  }
  termios raw{};
  tcgetattr(slave, &raw);
  // Without raw mode the terminal would by default turn each LF into CR LF. It is set before the
  // spawn so that it holds from the program's first byte.
  cfmakeraw(&raw);
  tcsetattr(slave, TCSANOW, &raw);
  winsize ws{};
  ws.ws_row = 24;
  ws.ws_col = static_cast<unsigned short>(options.width);
  ioctl(master, TIOCSWINSZ, &ws);

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, in[0], 0);
  // With outputToo no one is given out[1]; once it is closed here, outFd reports its end and
  // result.out stays empty.
  posix_spawn_file_actions_adddup2(&actions, options.outputToo ? slave : out[1], 1);
  posix_spawn_file_actions_adddup2(&actions, slave, 2);
  std::vector<std::string> env = environmentWith(options.term);
  std::vector<char*> envp;
  // These pointers lead into the strings of env, which must stay unchanged until the spawn.
  for (std::string& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);
  std::vector<char*> args;
  for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  pid_t pid;
  int rc = posix_spawn(&pid, args[0], &actions, nullptr, args.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  // Only the program holds the terminal and the pipes' far ends now, so their ends show.
  closeFd(slave), closeFd(in[0]), closeFd(in[1]), closeFd(out[1]);
  int outFd = out[0];
  if (rc != 0) {
    closeFd(master), closeFd(outFd);
    return result;
  }

  auto deadline = std::chrono::steady_clock::now() + limit;
  while (master >= 0 || outFd >= 0) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) {
      kill(pid, SIGKILL);
      result.timedOut = true;
      break;
    }
    pollfd fds[2];
    int n = 0;
    if (master >= 0) fds[n++] = {master, POLLIN, 0};
    if (outFd >= 0) fds[n++] = {outFd, POLLIN, 0};
    if (poll(fds, static_cast<nfds_t>(n), static_cast<int>(left.count())) < 0 && errno != EINTR) {
      break;
    }
    for (int i = 0; i < n; i++) {
      if (fds[i].revents == 0) continue;
      char buf[65536];
      ssize_t r = read(fds[i].fd, buf, sizeof buf);
      if (r > 0) {
        (fds[i].fd == master ? result.terminal : result.out).append(buf, static_cast<size_t>(r));
      } else if (r == 0 || errno != EINTR) {
        // The terminal's last holder closed it (EIO), or the pipe ended.
        closeFd(fds[i].fd == master ? master : outFd);
      }
    }
  }
  closeFd(master), closeFd(outFd);
  // A program killed in the loop still has to be reaped, and this does that too.
  Reaped reaped = ReapBy(pid, deadline);
  result.status = reaped.status;
  result.timedOut = result.timedOut || reaped.killed;
  return result;
}

// Columns count bytes, and the cursor never passes the end of its line. For "10%", CR, "5", ESC [
// K the line goes from "10%" to "50%" with the cursor at 1, and the erase leaves "5".
std::vector<std::string> ScreenLines(const std::string& bytes) {
  std::vector<std::string> lines(1);
  size_t col = 0;
  for (size_t i = 0; i < bytes.size(); i++) {
    std::string& line = lines.back();
    char c = bytes[i];
    if (c == '\r') {
      col = 0;
    } else if (c == '\n') {
      lines.emplace_back();
      col = 0;
    } else if (c == '\x1b' && bytes.compare(i, 3, "\x1b[K") == 0) {
      line.resize(std::min(line.size(), col));
      // Skips the "[K"; the loop's own step skips the ESC.
      i += 2;
    } else {
      // The cast keeps bytes from 0x80 up from counting as negative and so as control bytes. The
      // replacement takes three columns.
      std::string shown = static_cast<unsigned char>(c) < 0x20 || c == '\x7f' ? std::string("<?>")
                                                                              : std::string(1, c);
      for (char s : shown) {
        if (col < line.size()) {
          line[col] = s;
        } else {
          line.resize(col, ' ');
          line += s;
        }
        col++;
      }
    }
  }
  // "a" and LF leave an empty second entry, which goes, so the result is one line; empty input
  // gives no lines.
  if (lines.back().empty()) lines.pop_back();
  return lines;
}

}  // namespace testkit
