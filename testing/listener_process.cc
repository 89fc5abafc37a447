#include "testing/listener_process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <climits>
#include <cstdlib>
#include <filesystem>
#include <string_view>

extern char** environ;

namespace trellan::test {
namespace {

std::string findListener() {
  std::error_code ec;
  std::filesystem::path self = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec) return "trellan-listener";
  for (const auto& dir : {self.parent_path(), self.parent_path().parent_path()}) {
    std::filesystem::path p = dir / "trellan-listener";
    if (std::filesystem::exists(p, ec)) return p.string();
  }
  return "trellan-listener";
}

}  // namespace

ListenerProcess::ListenerProcess(const std::vector<std::string>& args) {
  std::string path = findListener();
  int out[2];
  if (pipe(out) != 0) {
    error_ = "pipe failed";
    return;
  }
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // The first line on standard error says where it listens; the lines of the messages on
  // standard output are not wanted here.
  posix_spawn_file_actions_adddup2(&actions, out[1], STDERR_FILENO);
  posix_spawn_file_actions_addclose(&actions, out[0]);
  posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
  std::vector<std::string> all{path, "-port", "0"};
  all.insert(all.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (std::string& a : all) argv.push_back(a.data());
  argv.push_back(nullptr);
  pid_t pid;
  int rc = posix_spawn(&pid, path.c_str(), &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  close(out[1]);
  if (rc != 0) {
    close(out[0]);
    error_ = "cannot start " + path;
    return;
  }
  pid_ = pid;
  std::string line;
  auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (line.find('\n') == std::string::npos && std::chrono::steady_clock::now() < until) {
    pollfd p{.fd = out[0], .events = POLLIN, .revents = 0};
    if (poll(&p, 1, 100) <= 0) continue;
    char buf[256];
    ssize_t n = read(out[0], buf, sizeof buf);
    if (n <= 0) break;
    line.append(buf, static_cast<size_t>(n));
  }
  // Closed after the first line: later diagnostics fail as writes to a closed pipe, which the
  // listener ignores, instead of filling a pipe that no one reads.
  close(out[0]);
  constexpr std::string_view kPrefix = "listening on 127.0.0.1:";
  if (line.rfind(kPrefix, 0) != 0) {
    error_ = "the listener did not start: " + line;
    return;
  }
  port_ = std::atoi(line.c_str() + kPrefix.size());
}

ListenerProcess::~ListenerProcess() {
  if (pid_ <= 0) return;
  kill(pid_, SIGTERM);
  int status;
  waitpid(pid_, &status, 0);
}

}  // namespace trellan::test
