/*
 * Starts a listener program as a child on a free port, learns that port from the first line of the
 * child's standard error, and later ends and reaps it. Output is collected in temporary files, so
 * the start-up wait and the output readers simply reread them. pid_ and readerPid_ are above 0
 * just while a child is still to be reaped, which is what Stop and the destructor go by.
 */
#include "testing/listener_process.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string_view>
#include <thread>

extern char** environ;

namespace testkit {
namespace {

// For a test at /b/testing/x_test this tries /b/testing and then /b. When neither holds the
// program, the bare name comes back and the spawn or the start-up check reports the failure.
std::string findProgram(const std::string& program) {
  std::error_code ec;
  std::filesystem::path self = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec) return program;
  for (const auto& dir : {self.parent_path(), self.parent_path().parent_path()}) {
    std::filesystem::path p = dir / program;
    if (std::filesystem::exists(p, ec)) return p.string();
  }
  return program;
}

std::string readAll(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

// The process ID keeps parallel test processes apart and the counter keeps names within one
// process apart: process 42 gets ...-42-1.out, then ...-42-2.err.
std::string tempPath(const char* what) {
  static int n = 0;
  return (std::filesystem::temp_directory_path() /
          ("trellan-listener-" + std::to_string(getpid()) + "-" + std::to_string(++n) + what))
      .string();
}

}  // namespace

ListenerProcess::ListenerProcess(const std::vector<std::string>& args, Stdout stdoutTo,
                                 const std::string& program, int openFiles)
    : outPath_(tempPath(".out")), errPath_(tempPath(".err")) {
  std::string path = findProgram(program);
  std::vector<std::string> all;
  if (openFiles > 0) {
    all = {"/usr/bin/prlimit",
           "--nofile=" + std::to_string(openFiles) + ":" + std::to_string(openFiles), "--"};
  }
  // Port 0 comes before the caller's arguments; the port in use is then read from the child's own
  // message.
  all.insert(all.end(), {path, "-port", "0"});
  all.insert(all.end(), args.begin(), args.end());
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  int fds[2] = {-1, -1};
  // Both ends are close-on-exec, so a child gets just the end that dup2 copies onto its standard
  // stream. A stray copy of the writing end would keep cat from seeing the end of the pipe.
  if (stdoutTo != Stdout::kFile && pipe2(fds, O_CLOEXEC) == 0) {
    posix_spawn_file_actions_adddup2(&actions, fds[1], STDOUT_FILENO);
    if (stdoutTo == Stdout::kUnreadPipe) {
      unreadPipe_ = fds[0];
    } else {
      posix_spawn_file_actions_t reader;
      posix_spawn_file_actions_init(&reader);
      posix_spawn_file_actions_adddup2(&reader, fds[0], STDIN_FILENO);
      posix_spawn_file_actions_addopen(&reader, STDOUT_FILENO, outPath_.c_str(),
                                       O_WRONLY | O_CREAT | O_TRUNC, 0600);
      char cat[] = "/bin/cat";
      char* catArgv[] = {cat, nullptr};
      pid_t catPid;
      if (posix_spawn(&catPid, cat, &reader, nullptr, catArgv, environ) == 0) readerPid_ = catPid;
      posix_spawn_file_actions_destroy(&reader);
      close(fds[0]);
    }
  } else {
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, outPath_.c_str(),
                                     O_WRONLY | O_CREAT | O_TRUNC, 0600);
  }
  posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, errPath_.c_str(),
                                   O_WRONLY | O_CREAT | O_TRUNC, 0600);
  std::vector<char*> argv;
  for (std::string& a : all) argv.push_back(a.data());
  argv.push_back(nullptr);
  pid_t pid;
  int rc = posix_spawn(&pid, all.front().c_str(), &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  // The parent's writing end must go too, or cat would never reach end of file and waiting for it
  // would hang.
  if (fds[1] >= 0) close(fds[1]);
  if (rc != 0) {
    error_ = "cannot start " + path;
    return;
  }
  pid_ = pid;
  std::string line;
  auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (std::chrono::steady_clock::now() < until) {
    line = readAll(errPath_);
    // A line counts once its newline is there; before that the file may hold half a port number.
    if (line.find('\n') != std::string::npos) break;
    int status;
    if (waitpid(pid_, &status, WNOHANG) == pid_) {
      // The child has ended and been reaped here, so its ID must not be signalled or waited for
      // again.
      pid_ = -1;
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  line = line.substr(0, line.find('\n'));
  constexpr std::string_view kPrefix = "listening on 127.0.0.1:";
  if (line.rfind(kPrefix, 0) != 0) {
    error_ = program + " did not start: " + line;
    return;
  }
  port_ = std::atoi(line.c_str() + kPrefix.size());
}

testkit::ProcessResult ListenerProcess::Stop(int signal, std::chrono::milliseconds limit) {
  testkit::ProcessResult result;
  if (pid_ > 0) {
    if (signal != 0) kill(pid_, signal);
    const auto until = std::chrono::steady_clock::now() + limit;
    // One deadline covers both processes: with a limit of 2 s and a child that takes 1.5 s, cat
    // has 0.5 s left to drain the pipe.
    Reaped reaped = ReapBy(pid_, until);
    pid_ = -1;
    result.status = reaped.status;
    result.timedOut = reaped.killed;
    if (readerPid_ > 0) {
      (void)ReapBy(readerPid_, until);  // it ends at the end of the pipe
      readerPid_ = -1;
    }
  }
  result.out = readAll(outPath_);
  result.err = readAll(errPath_);
  return result;
}

std::string ListenerProcess::Output() const { return readAll(outPath_); }

std::string ListenerProcess::Errors() const { return readAll(errPath_); }

// The child goes first, since its exit closes the writing end that cat is reading from. Unlike
// Stop, these waits have no time limit.
ListenerProcess::~ListenerProcess() {
  if (pid_ > 0) {
    kill(pid_, SIGTERM);
    int status;
    waitpid(pid_, &status, 0);
  }
  if (unreadPipe_ >= 0) close(unreadPipe_);
  if (readerPid_ > 0) {
    int status;
    waitpid(readerPid_, &status, 0);
  }
  std::error_code ec;
  std::filesystem::remove(outPath_, ec);
  std::filesystem::remove(errPath_, ec);
}

}  // namespace testkit
