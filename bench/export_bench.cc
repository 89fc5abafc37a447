// Large exports, sent as a user sends them: the built trellan runs as a child process of this
// small launcher, which takes the child's wall time and its peak resident memory from wait4
// (the launcher stays small, so the child's high-water mark is its own).
//
// Inputs are generated into a temporary directory and removed at the end:
// - an engine export of ADT^A01 messages with LF line ends and a blank line between them
//   (EXPORT_BENCH_MIB, default 1024 MiB);
// - minimal messages, one short MSH line each (MINIMAL_BENCH_MIB, default 100 MiB);
// - an FHS/BHS batch with CR line ends (BATCH_BENCH_MIB, default 100 MiB);
// - one huge message, an MSH and OBX segments (HUGE_BENCH_MIB, default 512 MiB);
// - ten million minimal messages (STOP_BENCH_MESSAGES, default 10,000,000).
// Each is sent to a loopback port that is bound but not listening, at -rate 100: three
// connects are refused, every later message is "not sent" at once, so the figure is the
// cost of reading, splitting and reporting. Printed: wall time (and the CPU time, user and
// system, which shows how much of the wall time went to waiting for a CPU on a busy machine),
// and peak RSS in MiB and as a multiple of the input. Then: standard input from a pipe (`cat export
// | trellan -file -`), its peak RSS; the time from start to the first byte of the first frame at a
// real loopback listener on the export; and the batch beside python3-hl7's split_file of the same
// bytes (the call alone, timed in Python; skipped when python3-hl7 is missing). The huge message
// goes to a loopback listener of this launcher that reads it whole and answers AA: its peak RSS,
// without and with -new-id. Last, the ten million messages go to a listener that takes the
// first frame and never answers; once the first byte is in, SIGINT is sent, and the figure is
// the time from the signal to the exit, standard output (ten million "not sent: interrupted"
// lines) going to a file.
//
// `export_bench --generate DIR` only writes the three inputs into DIR, for runs by hand.

#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <charconv>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "bench/bench_files.h"

namespace {

using Clock = std::chrono::steady_clock;

double secondsSince(Clock::time_point t) {
  return std::chrono::duration<double>(Clock::now() - t).count();
}

using Writer = trellan::bench::FileWriter;
using trellan::bench::EnvNumber;

// ADT^A01, LF line ends, a blank line after each message.
uint64_t writeExport(const std::string& path, uint64_t bytes) {
  Writer w(path);
  uint64_t n = 0;
  while (w.ok() && w.size() < bytes) {
    ++n;
    w.put(
        "MSH|^~\\&|EPICADT|GOOD HEALTH HOSPITAL|LABSYS|GHH "
        "LAB|20260311083000||ADT^A01^ADT_A01|MSG");
    w.number(n, 8);
    w.put("|P|2.5.1\nEVN|A01|20260311083000|||OP1234^OPERATOR^OLIVIA\nPID|1||PAT");
    w.number(100000 + n % 900000);
    w.put(
        "^^^GOOD HEALTH HOSPITAL^MR||EVERYMAN^ADAM^A^III||19610615|M|||2222 HOME STREET^^"
        "GREENSBORO^NC^27401\nPV1|1|I|2000^2012^01||||004777^ATTEND^AARON^A|||SUR\n\n");
  }
  return n;
}

// One short MSH line each.
uint64_t writeMinimal(const std::string& path, uint64_t bytes) {
  Writer w(path);
  uint64_t n = 0;
  while (w.ok() && w.size() < bytes) {
    ++n;
    w.put("MSH|^~\\&|A|B|C|D|||ADT^A01|");
    w.number(n, 7);
    w.put("\n");
  }
  return n;
}

// FHS, BHS, messages with CR line ends, BTS, FTS.
uint64_t writeBatch(const std::string& path, uint64_t bytes) {
  Writer w(path);
  uint64_t n = 0;
  w.put("FHS|^~\\&|EPICADT|GHH|LABSYS|GHH LAB|20260311083000\rBHS|^~\\&|EPICADT|GHH\r");
  while (w.ok() && w.size() < bytes) {
    ++n;
    w.put("MSH|^~\\&|LAB|GHH|EPIC|GHH|20260311090000||ORU^R01^ORU_R01|B");
    w.number(n, 8);
    w.put("|P|2.5.1\rPID|1||PAT");
    w.number(100000 + n % 900000);
    w.put(
        "^^^GHH^MR||EVERYMAN^ADAM^A^III||19610615|M\rOBR|1|ORD|FIL|58410-2^CBC panel^LN|||"
        "20260311080000\rOBX|1|NM|718-7^Hemoglobin^LN||13.5|g/dL|12.0-16.0|N|||F\r"
        "OBX|2|NM|4544-3^Hematocrit^LN||41.2|%|36-46|N|||F\r");
  }
  w.put("BTS|");
  w.number(n);
  w.put("\rFTS|1\r");
  return n;
}

// One message of MSH and OBX segments, LF line ends, its MSH-10 HUGE1.
uint64_t writeHuge(const std::string& path, uint64_t bytes) {
  Writer w(path);
  w.put("MSH|^~\\&|LAB|GHH|EPIC|GHH|20260311090000||ORU^R01^ORU_R01|HUGE1|P|2.5.1\n");
  for (uint64_t n = 1; w.ok() && w.size() < bytes; n++) {
    w.put("OBX|");
    w.number(n);
    w.put(
        "|ED|PDF^Report^L||^application^pdf^Base64^JVBERi0xLjQKJcfsj6IKNSAwIG9iago8PC9MZW5n"
        "dGggNiAwIFIvRmlsdGVyIC9GbGF0ZURlY29kZT4+CnN0cmVhbQp4nCvkMlAwUDA1NVUwMlIIyeVyDeEK5AIA"
        "MDMEOAplbmRzdHJlYW0KZW5kb2JqCjYgMCBvYmoKMzcKZW5kb2JqCg==||||||F\n");
  }
  return 1;
}

// `count` minimal messages.
uint64_t writeMinimalCount(const std::string& path, uint64_t count) {
  Writer w(path);
  for (uint64_t n = 1; w.ok() && n <= count; n++) {
    w.put("MSH|^~\\&|A|B|C|D|||ADT^A01|");
    w.number(n, 8);
    w.put("\n");
  }
  return count;
}

// User and system time of a running process, from /proc/PID/stat; -1 when unknown.
double cpuSecondsOf(pid_t pid) {
  std::string path = "/proc/" + std::to_string(pid) + "/stat";
  FILE* f = std::fopen(path.c_str(), "r");
  if (f == nullptr) return -1;
  char buf[1024];
  size_t n = std::fread(buf, 1, sizeof buf - 1, f);
  std::fclose(f);
  buf[n] = '\0';
  // Fields 14 and 15 (utime, stime) follow the command name, which ends at the last ')'.
  const char* p = std::strrchr(buf, ')');
  if (p == nullptr) return -1;
  unsigned long long utime = 0, stime = 0;
  if (std::sscanf(p + 1, " %*c %*d %*d %*d %*d %*d %*u %*u %*u %*u %*u %llu %llu", &utime,
                  &stime) != 2) {
    return -1;
  }
  return static_cast<double>(utime + stime) / static_cast<double>(sysconf(_SC_CLK_TCK));
}

struct ChildRun {
  int status = -1;
  double stopToExit = -1;    // seconds from the stop signal to the exit, when one was sent
  double cpuAtStop = -1;     // the child's CPU seconds when the stop signal was sent
  double wall = 0;           // seconds
  double cpu = 0;            // seconds of user and system time
  double peakMiB = 0;        // ru_maxrss
  double firstByte = -1;     // seconds from start to the listener's first byte, when asked for
  double firstByteCpu = -1;  // the child's CPU seconds by then
};

// How runChild treats the child once a connection to `listenFd` brings its first byte.
enum class AtFirstByte { kKill, kInterrupt };

// Runs argv with stdin from `stdinFd` (or /dev/null), stdout and stderr to files (or
// /dev/null); with `listenFd`, kills the child at the first byte a connection brings, or sends
// it SIGINT then (the connection stays open and unanswered) and times its exit.
ChildRun runChild(const std::vector<std::string>& argv, int stdinFd, const std::string& errPath,
                  int listenFd = -1, AtFirstByte atFirstByte = AtFirstByte::kKill,
                  const std::string& outPath = "") {
  std::vector<char*> args;
  for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  ChildRun out;
  Clock::time_point start = Clock::now();
  pid_t pid = fork();
  if (pid == 0) {
    int null = open("/dev/null", O_RDWR);
    dup2(stdinFd >= 0 ? stdinFd : null, 0);
    dup2(outPath.empty() ? null : open(outPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644), 1);
    int err = errPath.empty() ? null : open(errPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    dup2(err, 2);
    execv(args[0], args.data());
    _exit(127);
  }
  if (pid < 0) return out;
  int conn = -1;
  Clock::time_point stopped{};
  if (listenFd >= 0) {
    pollfd p{.fd = listenFd, .events = POLLIN, .revents = 0};
    if (poll(&p, 1, 120000) == 1) {
      conn = accept4(listenFd, nullptr, nullptr, SOCK_CLOEXEC);
      pollfd q{.fd = conn, .events = POLLIN, .revents = 0};
      char byte;
      if (conn >= 0 && poll(&q, 1, 60000) == 1 && read(conn, &byte, 1) == 1) {
        out.firstByte = secondsSince(start);
        out.firstByteCpu = cpuSecondsOf(pid);
      }
    }
    if (atFirstByte == AtFirstByte::kKill) {
      kill(pid, SIGKILL);
    } else {
      // The frame is in and its ACK is awaited: the rest of the input is owed its lines.
      usleep(100000);
      out.cpuAtStop = cpuSecondsOf(pid);
      stopped = Clock::now();
      kill(pid, SIGINT);
    }
  }
  int status = 0;
  rusage ru{};
  if (wait4(pid, &status, 0, &ru) < 0) return out;
  if (stopped != Clock::time_point{}) out.stopToExit = secondsSince(stopped);
  if (conn >= 0) close(conn);
  out.wall = secondsSince(start);
  out.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  out.peakMiB = static_cast<double>(ru.ru_maxrss) / 1024.0;
  auto seconds = [](const timeval& tv) {
    return static_cast<double>(tv.tv_sec) + static_cast<double>(tv.tv_usec) / 1e6;
  };
  out.cpu = seconds(ru.ru_utime) + seconds(ru.ru_stime);
  return out;
}

// A loopback TCP socket on a free port: bound only (connects are refused), or listening.
int loopbackSocket(bool listening, int& port) {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  if (fd < 0 || bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
      (listening && listen(fd, 4) != 0) ||
      getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
    return -1;
  }
  port = ntohs(a.sin_port);
  return fd;
}

// Accepts one connection on `listenFd`, reads one frame whole and answers AA for the
// MSH-10 that the frame carries; gives the frame's size.
uint64_t answerOneFrame(int listenFd) {
  pollfd p{.fd = listenFd, .events = POLLIN, .revents = 0};
  if (poll(&p, 1, 120000) != 1) return 0;
  int conn = accept4(listenFd, nullptr, nullptr, SOCK_CLOEXEC);
  if (conn < 0) return 0;
  std::string head;  // the frame's first bytes, which hold its MSH line
  std::vector<char> buf(1 << 20);
  uint64_t got = 0;
  bool ended = false;
  while (!ended) {
    pollfd q{.fd = conn, .events = POLLIN, .revents = 0};
    if (poll(&q, 1, 120000) != 1) break;
    ssize_t n = read(conn, buf.data(), buf.size());
    if (n <= 0) break;
    if (head.size() < 4096) head.append(buf.data(), std::min<size_t>(static_cast<size_t>(n), 4096));
    got += static_cast<uint64_t>(n);
    ended = std::memchr(buf.data(), '\x1c', static_cast<size_t>(n)) != nullptr;
  }
  // MSH-10 is the tenth field of the first line.
  std::string id;
  size_t at = 0;
  for (int field = 0; field < 9 && at != std::string::npos; field++) at = head.find('|', at + 1);
  if (at != std::string::npos) id = head.substr(at + 1, head.find('|', at + 1) - at - 1);
  std::string ack = "\x0bMSH|^~\\&|SINK|BENCH|||20260311090000||ACK|A" + id + "|P|2.5.1\rMSA|AA|" +
                    id + "\r\x1c\r";
  if (ended) (void)!write(conn, ack.data(), ack.size());
  close(conn);
  return got;
}

std::string lastLine(const std::string& path) {
  std::string all, line;
  if (FILE* f = std::fopen(path.c_str(), "rb")) {
    char buf[4096];
    size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) {
      all.append(buf, n);
      if (all.size() > 65536) all.erase(0, all.size() - 4096);
    }
    std::fclose(f);
  }
  while (!all.empty() && all.back() == '\n') all.pop_back();
  size_t nl = all.rfind('\n');
  return nl == std::string::npos ? all : all.substr(nl + 1);
}

void report(const char* what, uint64_t messages, uint64_t bytes, const ChildRun& r,
            const std::string& errPath) {
  double mib = static_cast<double>(bytes) / (1 << 20);
  std::printf(
      "%s: %.0f MiB, %llu messages: wall %.2f s (CPU %.2f s), peak RSS %.0f MiB = "
      "%.2f x the input (status %d)\n",
      what, mib, static_cast<unsigned long long>(messages), r.wall, r.cpu, r.peakMiB,
      r.peakMiB / mib, r.status);
  if (!errPath.empty()) std::printf("  its summary: %s\n", lastLine(errPath).c_str());
}

// python3-hl7's split_file on the file's text: seconds of the call alone, or nullopt.
std::optional<double> pythonSplitSeconds(const std::string& path) {
  std::string cmd =
      "/usr/bin/python3 -c 'import sys, time, hl7\n"
      "data = open(sys.argv[1], encoding=\"latin-1\", newline=\"\").read()\n"
      "t = time.perf_counter(); n = len(hl7.split_file(data)); t = time.perf_counter() - t\n"
      "print(\"%.6f %d\" % (t, n))' '" +
      path + "' 2>/dev/null";
  FILE* p = popen(cmd.c_str(), "r");
  if (p == nullptr) return std::nullopt;
  double seconds = 0;
  unsigned long long n = 0;
  int got = std::fscanf(p, "%lf %llu", &seconds, &n);
  if (pclose(p) != 0 || got != 2) return std::nullopt;
  return seconds;
}

}  // namespace

int main(int argc, char** argv) {
  signal(SIGPIPE, SIG_IGN);
  namespace fs = std::filesystem;
  if (argc == 3 && std::string_view(argv[1]) == "--generate") {
    // Only the inputs, into the given directory, for runs by hand.
    const fs::path to = argv[2];
    writeExport((to / "export.hl7").string(), EnvNumber("EXPORT_BENCH_MIB", 1024) << 20);
    writeMinimal((to / "minimal.hl7").string(), EnvNumber("MINIMAL_BENCH_MIB", 100) << 20);
    writeBatch((to / "batch.hl7").string(), EnvNumber("BATCH_BENCH_MIB", 100) << 20);
    writeHuge((to / "huge.hl7").string(), EnvNumber("HUGE_BENCH_MIB", 512) << 20);
    writeMinimalCount((to / "ten-million.hl7").string(),
                      EnvNumber("STOP_BENCH_MESSAGES", 10'000'000));
    return 0;
  }
  fs::path self = fs::read_symlink("/proc/self/exe");
  std::string trellan = (self.parent_path().parent_path() / "trellan").string();
  if (access(trellan.c_str(), X_OK) != 0) {
    std::printf("skipped: %s is not built\n", trellan.c_str());
    return 0;
  }
  std::string pattern = (fs::temp_directory_path() / "trellan-export-XXXXXX").string();
  if (mkdtemp(pattern.data()) == nullptr) return 1;
  const fs::path dir = pattern;
  const std::string exportPath = (dir / "export.hl7").string();
  const std::string minimalPath = (dir / "minimal.hl7").string();
  const std::string batchPath = (dir / "batch.hl7").string();
  const std::string errPath = (dir / "stderr.txt").string();

  Clock::time_point t = Clock::now();
  uint64_t exportMessages = writeExport(exportPath, EnvNumber("EXPORT_BENCH_MIB", 1024) << 20);
  uint64_t minimalMessages = writeMinimal(minimalPath, EnvNumber("MINIMAL_BENCH_MIB", 100) << 20);
  uint64_t batchMessages = writeBatch(batchPath, EnvNumber("BATCH_BENCH_MIB", 100) << 20);
  const uint64_t exportBytes = fs::file_size(exportPath);
  const uint64_t minimalBytes = fs::file_size(minimalPath);
  const uint64_t batchBytes = fs::file_size(batchPath);
  std::printf("inputs generated in %.1f s in %s\n", secondsSince(t), dir.c_str());

  int port = 0;
  int closed = loopbackSocket(false, port);
  if (closed < 0) return 1;
  auto toClosedPort = [&](const std::string& file) {
    return std::vector<std::string>{
        trellan, "-file", file, "-host", "127.0.0.1", "-port", std::to_string(port),
        "-rate", "100"};
  };

  // Warm the page cache, as a second run of the same file would find it.
  runChild({"/bin/cat", exportPath}, -1, "");
  ChildRun r = runChild(toClosedPort(exportPath), -1, errPath);
  report("export to a closed port", exportMessages, exportBytes, r, errPath);
  r = runChild(toClosedPort(minimalPath), -1, errPath);
  report("minimal messages to a closed port", minimalMessages, minimalBytes, r, errPath);

  // Standard input from a pipe that cat fills.
  {
    int fds[2];
    if (pipe2(fds, O_CLOEXEC) != 0) return 1;
    pid_t cat = fork();
    if (cat == 0) {
      dup2(fds[1], 1);
      execl("/bin/cat", "cat", exportPath.c_str(), static_cast<char*>(nullptr));
      _exit(127);
    }
    close(fds[1]);
    std::vector<std::string> command = toClosedPort("-");
    r = runChild(command, fds[0], errPath);
    close(fds[0]);
    waitpid(cat, nullptr, 0);
    report("export on standard input from a pipe", exportMessages, exportBytes, r, errPath);
  }

  // The first frame's first byte at a real listener.
  {
    int listenPort = 0;
    int listening = loopbackSocket(true, listenPort);
    std::vector<std::string> command = {
        trellan, "-file", exportPath, "-host", "127.0.0.1", "-port", std::to_string(listenPort),
        "-rate", "100"};
    r = runChild(command, -1, "", listening);
    close(listening);
    std::printf(
        "export: first byte of the first frame at the listener %.3f s after start "
        "(CPU %.2f s by then)\n",
        r.firstByte, r.firstByteCpu);
  }

  r = runChild(toClosedPort(batchPath), -1, errPath);
  report("FHS/BHS batch to a closed port", batchMessages, batchBytes, r, errPath);
  if (std::optional<double> py = pythonSplitSeconds(batchPath)) {
    std::printf("batch: python3-hl7 split_file %.2f s; trellan's whole run / split_file = %.3f\n",
                *py, r.wall / *py);
  } else {
    std::printf("batch: python3-hl7 split_file skipped (python3-hl7 is not installed)\n");
  }

  // One huge message, answered; the batch and the export are no longer needed.
  fs::remove(batchPath);
  fs::remove(exportPath);
  {
    const std::string hugePath = (dir / "huge.hl7").string();
    writeHuge(hugePath, EnvNumber("HUGE_BENCH_MIB", 512) << 20);
    const uint64_t hugeBytes = fs::file_size(hugePath);
    for (bool newID : {false, true}) {
      int listenPort = 0;
      int listening = loopbackSocket(true, listenPort);
      uint64_t received = 0;
      std::thread sink([&] { received = answerOneFrame(listening); });
      std::vector<std::string> command = {
          trellan, "-file", hugePath, "-host", "127.0.0.1", "-port", std::to_string(listenPort)};
      if (newID) command.push_back("-new-id");
      r = runChild(command, -1, errPath);
      sink.join();
      close(listening);
      double mib = static_cast<double>(hugeBytes) / (1 << 20);
      std::printf(
          "one message of %.0f MiB%s, answered AA: wall %.2f s (CPU %.2f s), peak RSS "
          "%.0f MiB = %.2f x the input; the listener got %llu bytes (status %d)\n",
          mib, newID ? " with -new-id" : "", r.wall, r.cpu, r.peakMiB, r.peakMiB / mib,
          static_cast<unsigned long long>(received), r.status);
    }
    fs::remove(hugePath);
  }

  // SIGINT with ten million messages left.
  {
    const std::string manyPath = (dir / "ten-million.hl7").string();
    const std::string outPath = (dir / "stdout.txt").string();
    const uint64_t many = writeMinimalCount(manyPath, EnvNumber("STOP_BENCH_MESSAGES", 10'000'000));
    for (bool newID : {false, true}) {
      int listenPort = 0;
      int listening = loopbackSocket(true, listenPort);
      std::vector<std::string> command = {
          trellan, "-file", manyPath,   "-host", "127.0.0.1", "-port", std::to_string(listenPort),
          "-rate", "100",   "-timeout", "60s"};
      if (newID) command.insert(command.end(), {"-new-id", "-v"});
      r = runChild(command, -1, errPath, listening, AtFirstByte::kInterrupt, outPath);
      close(listening);
      const uint64_t outBytes = fs::exists(outPath) ? fs::file_size(outPath) : 0;
      std::printf(
          "SIGINT with %llu messages left%s: exit %.3f s after the signal (CPU %.2f s; aim: "
          "under 1 s), standard output %.0f MiB to a file; whole run %.2f s (CPU %.2f s), "
          "status %d\n",
          static_cast<unsigned long long>(many - 1), newID ? ", -new-id -v" : "", r.stopToExit,
          r.cpu - r.cpuAtStop, static_cast<double>(outBytes) / (1 << 20), r.wall, r.cpu, r.status);
      std::printf("  its summary: %s\n", lastLine(errPath).c_str());
    }
  }

  close(closed);
  fs::remove_all(dir);
  return 0;
}
