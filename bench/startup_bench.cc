// Start-up, as a script that runs trellan once per file feels it: whole processes, timed from
// spawn to exit, next to the floors of this machine. `-version` beside /bin/true, and one
// message sent to a loopback listener beside a minimal C sender (connect, write one frame,
// read the ACK). The commands take turns, so a change of load touches them alike.
//   startup_bench [STATIC_TRELLAN]   (the release tarball's trellan: linked fully static,
//                                     position-independent, stripped)

#include <fcntl.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <numeric>
#include <string>
#include <vector>

#include "testing/mllp_listener.h"

extern char** environ;

namespace {

constexpr int kRounds = 200;

struct Command {
  std::string label;
  std::vector<std::string> argv;
  std::vector<double> wallMs, cpuMs, faults;
  int failures = 0;
};

// Runs argv once with its standard streams on /dev/null; adds its wall and CPU time.
void runOnce(Command& c) {
  std::vector<char*> argv;
  for (std::string& a : c.argv) argv.push_back(a.data());
  argv.push_back(nullptr);
  posix_spawn_file_actions_t files;
  posix_spawn_file_actions_init(&files);
  for (int fd = 0; fd <= 2; fd++) {
    posix_spawn_file_actions_addopen(&files, fd, "/dev/null", fd == 0 ? O_RDONLY : O_WRONLY, 0);
  }
  auto start = std::chrono::steady_clock::now();
  pid_t pid = 0;
  int status = 0;
  rusage usage{};
  bool ok = posix_spawn(&pid, argv[0], &files, nullptr, argv.data(), environ) == 0 &&
            wait4(pid, &status, 0, &usage) == pid && WIFEXITED(status) && WEXITSTATUS(status) == 0;
  auto end = std::chrono::steady_clock::now();
  posix_spawn_file_actions_destroy(&files);
  if (!ok) {
    c.failures++;
    return;
  }
  c.wallMs.push_back(std::chrono::duration<double, std::milli>(end - start).count());
  c.cpuMs.push_back((usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) * 1e3 +
                    (usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e3);
  c.faults.push_back(static_cast<double>(usage.ru_minflt));
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  size_t n = v.size();
  return n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

double best(const std::vector<double>& v) { return *std::min_element(v.begin(), v.end()); }

double mean(const std::vector<double>& v) {
  return std::accumulate(v.begin(), v.end(), 0.0) / static_cast<double>(v.size());
}

// Runs every command kRounds times, taking turns, and prints one line for each.
void runGroup(std::vector<Command>& group) {
  for (int round = 0; round < kRounds; round++) {
    for (Command& c : group) runOnce(c);
  }
  std::printf("%-32s %8s %8s %8s %9s %7s\n", "command (ms; page faults)", "best", "median", "mean",
              "mean CPU", "faults");
  for (const Command& c : group) {
    if (c.wallMs.empty()) {
      std::printf("%-32s every run failed\n", c.label.c_str());
      continue;
    }
    std::printf("%-32s %8.2f %8.2f %8.2f %9.2f %7.0f", c.label.c_str(), best(c.wallMs),
                median(c.wallMs), mean(c.wallMs), mean(c.cpuMs), mean(c.faults));
    if (c.failures) std::printf("  (%d of %d runs failed)", c.failures, kRounds);
    std::printf("\n");
  }
}

const Command* find(const std::vector<Command>& group, const std::string& label) {
  for (const Command& c : group) {
    if (c.label == label && !c.wallMs.empty()) return &c;
  }
  return nullptr;
}

}  // namespace

int main(int argc, char** argv) {
  const std::string dynamicTrellan = TRELLAN_BUILD_DIR "/trellan";
  const std::string staticTrellan = argc > 1 ? argv[1] : "";
  std::printf("%d runs of each command, taking turns; wall time from spawn to exit\n", kRounds);
  if (staticTrellan.empty()) {
    std::printf("no static trellan given: only the dynamically linked build is timed\n");
  }

  std::printf("\n-- start-up\n");
  std::vector<Command> startup;
  startup.push_back({.label = "/bin/true", .argv = {"/bin/true"}});
  if (!staticTrellan.empty()) {
    startup.push_back({.label = "trellan -version (static)", .argv = {staticTrellan, "-version"}});
  }
  startup.push_back({.label = "trellan -version (dynamic)", .argv = {dynamicTrellan, "-version"}});
  runGroup(startup);

  testkit::MllpListener listener;
  if (listener.startError()) {
    std::printf("listener: %s\n", listener.startError().text().c_str());
    return 1;
  }
  const std::string port = std::to_string(listener.port());
  std::printf("\n-- one message to a loopback listener that answers AA\n");
  std::vector<Command> send;
  send.push_back({.label = "minimal C sender", .argv = {MINIMAL_SENDER, port}});
  auto sample = [&](const std::string& exe) {
    return std::vector<std::string>{exe, "-sample", "-host", "127.0.0.1", "-port", port};
  };
  if (!staticTrellan.empty()) {
    send.push_back({.label = "trellan -sample (static)", .argv = sample(staticTrellan)});
  }
  send.push_back({.label = "trellan -sample (dynamic)", .argv = sample(dynamicTrellan)});
  runGroup(send);

  // On a busy machine a process waits for a CPU; its CPU time says what it costs whatever the
  // wait, and the best runs are those that waited least, so each aim is printed against all.
  std::printf("\n-- beside the aims (wall: medians, and best runs; CPU: means)\n");
  for (const char* build : {"static", "dynamic"}) {
    const std::string suffix = std::string(" (") + build + ")";
    const Command* truth = find(startup, "/bin/true");
    const Command* version = find(startup, "trellan -version" + suffix);
    const Command* floor = find(send, "minimal C sender");
    const Command* one = find(send, "trellan -sample" + suffix);
    if (truth && version) {
      std::printf(
          "%-8s -version over /bin/true: wall %.2f ms (best %.2f ms), CPU %.2f ms "
          "(aim: at most 2 ms)\n",
          build, median(version->wallMs) - median(truth->wallMs),
          best(version->wallMs) - best(truth->wallMs), mean(version->cpuMs) - mean(truth->cpuMs));
    }
    if (floor && one) {
      std::printf(
          "%-8s one message / minimal sender: wall %.2f x (best %.2f x), CPU %.2f x "
          "(aim: at most 1.5 x)\n",
          build, median(one->wallMs) / median(floor->wallMs),
          best(one->wallMs) / best(floor->wallMs), mean(one->cpuMs) / mean(floor->cpuMs));
    }
  }
  return 0;
}
