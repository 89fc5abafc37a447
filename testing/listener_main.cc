// trellan-listener: a small MLLP listener on 127.0.0.1 for the demo and the benchmarks. It
// answers every message with one ACK code (echoing MSH-10 in MSA-2), or stays silent, over
// plain TCP or TLS, and logs one line per message to standard error.

#include <signal.h>

#include <charconv>
#include <chrono>
#include <cstdio>
#include <iostream>
#include <string>
#include <string_view>

#include "testing/mllp_listener.h"

namespace {

constexpr std::string_view kUsage =
    "usage: trellan-listener [-port N] [-ack AA|AE|AR|CA|CE|CR] [-silent]\n"
    "                        [-tls-cert FILE -tls-key FILE [-client-ca FILE]] [-count N]\n";

// Accepts s only when all of it is a decimal number that fits in out: "12" passes, "12x" leaves p
// short of the end, and an empty or overflowing string sets ec. from_chars also refuses a leading
// plus sign or space.
bool parseInt(std::string_view s, int64_t& out) {
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), out);
  return ec == std::errc() && p == s.data() + s.size();
}

// Returns 2 so that main can end with it directly; a listener that cannot start exits with 1
// instead.
int usage(const std::string& problem) {
  std::cerr << "trellan-listener: " << problem << "\n" << kUsage;
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  trellan::test::ListenerOptions options;
  for (int i = 1; i < argc; ++i) {
    std::string_view flag = argv[i];
    // "--port" becomes "-port" here, so the comparisons below and the error texts know just the
    // form with one dash.
    if (flag.size() > 1 && flag.substr(0, 2) == "--") flag.remove_prefix(1);
    // Takes the next argument as the flag's value and moves i past it, so the loop does not read
    // it as a flag. Whatever stands there is taken, even text that begins with a dash; false means
    // the command line has ended.
    auto value = [&](std::string& out) {
      if (i + 1 >= argc) return false;
      out = argv[++i];
      return true;
    };
    std::string v;
    if (flag == "-h" || flag == "-help") {
      std::cout << kUsage;
      return 0;
    } else if (flag == "-silent") {
      options.defaultReply = trellan::test::Reply::Silent();
    } else if (flag == "-port" || flag == "-count") {
      int64_t n = 0;
      if (!value(v) || !parseInt(v, n) || n < 0 || (flag == "-port" && n > 65535)) {
        return usage("invalid value for " + std::string(flag));
      }
      if (flag == "-port") {
        options.port = static_cast<int>(n);
      } else {
        options.count = n;
      }
    } else if (flag == "-ack") {
      if (!value(v) ||
          (v != "AA" && v != "AE" && v != "AR" && v != "CA" && v != "CE" && v != "CR")) {
        return usage("-ack takes AA, AE, AR, CA, CE or CR");
      }
      // An earlier -silent stays in force, so silence wins over -ack in either order. The code is
      // still checked above.
      if (options.defaultReply.kind == trellan::test::Reply::Kind::kAck) {
        options.defaultReply = trellan::test::Reply::Ack(v);
      }
    } else if (flag == "-tls-cert") {
      if (!value(options.certFile)) return usage("-tls-cert needs a file");
    } else if (flag == "-tls-key") {
      if (!value(options.keyFile)) return usage("-tls-key needs a file");
    } else if (flag == "-client-ca") {
      if (!value(options.clientCaFile)) return usage("-client-ca needs a file");
    } else {
      return usage("unknown flag " + std::string(flag));
    }
  }
  if (options.certFile.empty() != options.keyFile.empty()) {
    return usage("-tls-cert and -tls-key go together");
  }
  if (!options.clientCaFile.empty() && options.certFile.empty()) {
    return usage("-client-ca needs -tls-cert and -tls-key");
  }
  options.tls = !options.certFile.empty();
  options.log = [](const std::string& line) { std::fprintf(stderr, "%s\n", line.c_str()); };

  // Signals are taken by sigtimedwait below; the listener's thread inherits the mask.
  signal(SIGPIPE, SIG_IGN);
  sigset_t stop;
  sigemptyset(&stop);
  sigaddset(&stop, SIGINT);
  sigaddset(&stop, SIGTERM);
  // Has to come before the listener is built, because a thread copies the mask when it is created.
  // Unblocked, either signal would end the process at once and the listener's destructor would not
  // run.
  pthread_sigmask(SIG_BLOCK, &stop, nullptr);

  trellan::test::MllpListener listener({}, options);
  if (listener.startError()) {
    std::fprintf(stderr, "trellan-listener: %s\n", listener.startError().text().c_str());
    return 1;
  }
  std::printf("listening on 127.0.0.1:%d\n", listener.port());
  // Standard output to a file or pipe is buffered in blocks, so without the flush the line would
  // stay unseen while the loop below runs.
  std::fflush(stdout);

  const timespec tick{.tv_sec = 0, .tv_nsec = 100 * 1000 * 1000};
  for (;;) {
    // A zero timeout merely tests whether the count is reached, so that is noticed within about
    // one 100 ms tick. sigtimedwait returns -1 when the tick passes and the signal number when one
    // is pending.
    if (options.count > 0 && listener.WaitDone(std::chrono::milliseconds(0))) break;
    if (sigtimedwait(&stop, nullptr, &tick) > 0) break;
  }
  return 0;
}
