/*
 * Checks the command line from its arguments to the exit status and the exact text. runArgs calls
 * run inside the test with string streams, and tables pair arguments with what they must give. The
 * runs here are meant to end before anything is forwarded: at help, version, a usage error or a
 * failed set-up. One test also starts the built program, to compare it with the call in the
 * process.
 */
#include "tools/trellan-proxy/main.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <sstream>
#include <string>
#include <vector>

#include "platform/tcp.h"
#include "testing/certs.h"
#include "testing/subprocess.h"

namespace proxy {
namespace {

using namespace std::chrono_literals;
using ::testing::ContainsRegex;
using ::testing::HasSubstr;
using ::testing::StartsWith;

// What one run leaves behind: its status and both streams, kept apart so that a test can require
// one to be empty.
struct Ran {
  int status;
  std::string out, err;
};

// `args` goes without the program name, as run expects. The call returns only when run does, so
// arguments that set up a working relay would leave the test waiting for a stop signal.
Ran runArgs(const std::vector<std::string>& args) {
  std::ostringstream out, err;
  int status = run(args, out, err);
  return {status, out.str(), err.str()};
}

// These arguments mostly parse well and are then refused for their values or combinations.
TEST(ProxyFlags, UsageErrorsSayWhatIsWrongAndEndWithTheHint) {
  struct Case {
    std::vector<std::string> args;
    const char* line;
  };
  // Each row breaks one rule and keeps the others, since only the first failure is reported. Files
  // such as c.pem need not exist: the refusal comes before any certificate is loaded.
  const Case cases[] = {
      {{}, "trellan-proxy: -to is missing: pass -to HOST:PORT, the receiver to forward to"},
      {{"-to", "engine"}, "trellan-proxy: -to needs a port: HOST:PORT, got \"engine\""},
      {{"-to", "engine:"}, "trellan-proxy: -to needs a port: HOST:PORT, got \"engine:\""},
      {{"-to", ":2575"}, "trellan-proxy: -to needs a port: HOST:PORT, got \":2575\""},
      {{"-to", "::1:2575"}, "trellan-proxy: -to needs a port: HOST:PORT, got \"::1:2575\""},
      {{"-to", "[::1]"}, "trellan-proxy: -to needs a port: HOST:PORT, got \"[::1]\""},
      {{"-to", "engine:0"}, "trellan-proxy: -to port must be 1-65535, got \"0\""},
      {{"-to", "engine:http"}, "trellan-proxy: -to port must be 1-65535, got \"http\""},
      {{"-to", "e:1", "-port", "70000"}, "trellan-proxy: -port must be 0-65535, got 70000"},
      {{"-to", "e:1", "-timeout", "0s"}, "trellan-proxy: -timeout must be above 0"},
      {{"-to", "e:1", "-connect-timeout", "0s"}, "trellan-proxy: -connect-timeout must be above 0"},
      {{"-to", "e:1", "-drain", "-1s"}, "trellan-proxy: -drain must not be negative"},
      {{"-to", "e:1", "-idle", "-1s"}, "trellan-proxy: -idle must not be negative"},
      {{"-to", "e:1", "-max-conns", "0"}, "trellan-proxy: -max-conns must be 1 or more"},
      {{"-to", "e:1", "-max-frame", "0"}, "trellan-proxy: -max-frame must be 1 or more"},
      {{"-to", "e:1", "-key", "k.pem"}, "trellan-proxy: -cert, -key and -client-ca need -tls"},
      {{"-to", "e:1", "-tls", "-cert", "c.pem"}, "trellan-proxy: -tls needs -cert and -key"},
      {{"-to", "e:1", "-to-ca", "ca.pem"},
       "trellan-proxy: -to-ca, -to-servername, -to-cert and -to-key need -to-tls"},
      {{"-to", "e:1", "-to-servername", "e"},
       "trellan-proxy: -to-ca, -to-servername, -to-cert and -to-key need -to-tls"},
      {{"-to", "e:1", "-to-tls", "-to-cert", "c.pem"},
       "trellan-proxy: -to-cert and -to-key go together"},
      {{"-to", "e:1", "-to-tls", "-to-key", "k.pem"},
       "trellan-proxy: -to-cert and -to-key go together"},
      {{"-to", "e:1", "extra"}, "trellan-proxy: unexpected argument \"extra\""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line);
    Ran r = runArgs(c.args);
    EXPECT_EQ(r.status, 2);
    EXPECT_EQ(r.out, "");
    // The whole of standard error is compared, so a usage listing or a second message would fail
    // the test.
    EXPECT_EQ(r.err, std::string(c.line) + "\nRun trellan-proxy -h for help.\n");
  }
}

// A parse error is the proxy's line as every other: its prefix, then the hint. An empty value
// for a file or a security flag is one: "-client-ca "$CA"" with CA unset must not serve anyone.
TEST(ProxyFlags, AParseErrorCarriesThePrefixAndAnEmptyFileOrSecurityValueIsOne) {
  struct Case {
    std::vector<std::string> args;
    const char* line;
  };
  // These fail while the flags are parsed, before validate: "-bogus" alone reports the unknown
  // flag and not the missing -to. Empty values come as a separate argument and in the "-key="
  // form, since both must be refused.
  const Case cases[] = {
      {{"-bogus"}, "flag provided but not defined: -bogus"},
      {{"-to", "e:1", "-port", "abc"}, "invalid value \"abc\" for flag -port: parse error"},
      {{"-to", "e:1", "-timeout"}, "flag needs an argument: -timeout"},
      {{"-to", "e:1", "-tls", "-cert", "c.pem", "-key", "k.pem", "-client-ca", ""},
       "invalid value \"\" for flag -client-ca: must not be empty"},
      {{"-to", "e:1", "-tls", "-cert", "", "-key", "k.pem"},
       "invalid value \"\" for flag -cert: must not be empty"},
      {{"-to", "e:1", "-tls", "-cert", "c.pem", "-key="},
       "invalid value \"\" for flag -key: must not be empty"},
      {{"-to", "e:1", "-to-tls", "-to-ca", ""},
       "invalid value \"\" for flag -to-ca: must not be empty"},
      {{"-to", "e:1", "-to-tls", "-to-cert", "", "-to-key", "k.pem"},
       "invalid value \"\" for flag -to-cert: must not be empty"},
      {{"-to", "e:1", "-to-tls", "-to-cert", "c.pem", "-to-key", ""},
       "invalid value \"\" for flag -to-key: must not be empty"},
      {{"-to", "e:1", "-to-tls", "--to-servername="},
       "invalid value \"\" for flag -to-servername: must not be empty"},
      {{"-to", "e:1", "-save", ""}, "invalid value \"\" for flag -save: must not be empty"},
      {{"-to", "e:1", "-log", ""}, "invalid value \"\" for flag -log: must not be empty"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line);
    // The table holds the message without the prefix, so the prefix is added here once for both
    // ways of running.
    const std::string err =
        "trellan-proxy: " + std::string(c.line) + "\nRun trellan-proxy -h for help.\n";
    Ran r = runArgs(c.args);
    EXPECT_EQ(r.status, 2);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, err);
    // The same arguments go to the built program, this time after its own path. Its status and
    // text must match the call above, which also covers the way from the process's arguments to
    // run.
    std::vector<std::string> argv{std::string(TRELLAN_BINARY_DIR) + "/trellan-proxy"};
    argv.insert(argv.end(), c.args.begin(), c.args.end());
    // The time limit keeps a program that wrongly starts to serve from holding up the test.
    testkit::ProcessResult p = testkit::RunProcess(argv, "", 30s);
    EXPECT_EQ(p.status, 2);
    EXPECT_EQ(p.out, "");
    EXPECT_EQ(p.err, err);
  }
}

// Covers only addresses that are accepted; the refused ones are in the table of usage errors.
TEST(ProxyFlags, TakesTheReceiverApart) {
  struct Case {
    const char* to;
    const char* host;
    int64_t port;
  };
  // Brackets are taken off and everything between them is kept, the zone "%eth0" included. The
  // last row also has the lowest port allowed.
  const Case cases[] = {{"engine.example.org:6661", "engine.example.org", 6661},
                        {"192.0.2.7:2575", "192.0.2.7", 2575},
                        {"[::1]:2575", "::1", 2575},
                        {"[fe80::1%eth0]:1", "fe80::1%eth0", 1}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.to);
    platform::ErrorOr<Upstream> u = ParseUpstream(c.to);
    // ASSERT, not EXPECT: the lines below read through `u`, which holds no value after an error.
    ASSERT_TRUE(u) << u.error().text();
    EXPECT_EQ(u->host, c.host);
    EXPECT_EQ(u->port, c.port);
  }
}

TEST(ProxyFlags, HelpAndVersion) {
  Ran help = runArgs({"-h"});
  EXPECT_EQ(help.status, 0);
  EXPECT_THAT(help.err, StartsWith(std::string(usageText)));
  // Two spaces are put before each name, so "-tls" is not satisfied by the end of "-to-tls". The
  // tab after "-v" likewise keeps "-version" from counting as it.
  for (const char* flag :
       {"-to string", "-client-ca string", "-connect-timeout duration", "-drain duration",
        "-idle duration", "-log string", "-max-conns int", "-max-frame int", "-save string",
        "-timeout duration", "-tls", "-to-ca string", "-to-cert string", "-to-key string",
        "-to-servername string", "-to-tls", "-v\t", "-timestamps"}) {
    EXPECT_THAT(help.err, HasSubstr(std::string("  ") + flag)) << flag;
  }
  // 30s is the default of -timeout and 10s that of -connect-timeout, so the listing shows the
  // values set in options.
  EXPECT_THAT(help.err, HasSubstr("(default 30s)"));
  EXPECT_THAT(help.err, HasSubstr("(default 10s)"));
  // A port of -5 would be refused by validate; status 0 shows that -version ends the run before
  // that check.
  Ran version = runArgs({"-version", "-port", "-5"});
  EXPECT_EQ(version.status, 0);
  EXPECT_THAT(version.out, ContainsRegex("^trellan-proxy [^ ]+ \\([a-z0-9]+/[a-z0-9]+\\)\n$"));
}

TEST(ProxySetup, FailuresAreOneLineAndStatusTwo) {
  // Port 0 lets the system pick a free port. The socket stays open to the end of the test, so the
  // first case finds the port in use.
  auto taken = platform::ListenSocket::Open("127.0.0.1", 0);
  ASSERT_TRUE(taken);
  const std::string port = std::to_string((*taken)->port());
  const testkit::TestCerts& c = testkit::Certs();
  struct Case {
    std::vector<std::string> args;
    std::string pattern;
  };
  // Every row passes validation and fails on something outside the command line: a port, a path or
  // the content of a file. A key file given as -to-ca can be read but holds no certificate, which
  // has its own message.
  const Case cases[] = {
      {{"-port", port},
       "^trellan-proxy: cannot listen on 127\\.0\\.0\\.1:" + port + ": address already in use\n$"},
      {{"-save", "/nonexistent/dir/x.hl7"},
       "^trellan-proxy: cannot open -save /nonexistent/dir/x\\.hl7: no such file or "
       "directory\n$"},
      {{"-log", "/nonexistent/dir/x.jsonl"},
       "^trellan-proxy: cannot open -log /nonexistent/dir/x\\.jsonl: no such file or "
       "directory\n$"},
      {{"-tls", "-cert", "/nonexistent.pem", "-key", c.localhostKey},
       "^trellan-proxy: cannot load -cert/-key: open /nonexistent\\.pem: no such file or "
       "directory\n$"},
      {{"-to-tls", "-to-ca", "/nonexistent.pem"},
       "^trellan-proxy: cannot read -to-ca: open /nonexistent\\.pem: no such file or "
       "directory\n$"},
      {{"-to-tls", "-to-ca", c.localhostKey},
       "^trellan-proxy: -to-ca .* holds no PEM certificate\n$"},
      {{"-to-tls", "-to-cert", c.localhostCert, "-to-key", c.clientKeySec1},
       "^trellan-proxy: cannot load -to-cert/-to-key: .*\n$"},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.pattern);
    // -to is there to satisfy validate; these runs should end before a connection to it is needed.
    std::vector<std::string> args{"-to", "127.0.0.1:9"};
    args.insert(args.end(), tc.args.begin(), tc.args.end());
    Ran r = runArgs(args);
    EXPECT_EQ(r.status, 2);
    EXPECT_EQ(r.out, "");
    // Patterns, because some messages contain paths or library text that varies. The anchors still
    // require the text to begin with the program's prefix and to end with a line end, and there is
    // no usage hint as there is after a usage error.
    EXPECT_THAT(r.err, ContainsRegex(tc.pattern));
  }
}

}  // namespace
}  // namespace proxy
