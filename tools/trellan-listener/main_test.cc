/*
 * Tests the listener at two levels. The flag and set-up tests call run inside the test process and
 * compare its status and both output texts. The end-to-end tests start the built listener on a
 * loopback port, send to it with the built trellan or over a connection of their own, and then
 * compare the ACKs, the result lines, the summary and the exit status. A port of 0 from a listener
 * helper means that it did not come up, so it is checked before anything is sent.
 */
#include "tools/trellan-listener/main.h"

#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "hl7/frame.h"
#include "platform/conn.h"
#include "platform/tcp.h"
#include "testing/certs.h"
#include "testing/listener_process.h"
#include "testing/raw_client.h"
#include "testing/subprocess.h"
#include "testing/wait.h"
#include "tools/trellan-listener/ack.h"

namespace listener {
namespace {

using namespace std::chrono_literals;
using ::testing::ContainsRegex;
using ::testing::EndsWith;
using ::testing::HasSubstr;
using ::testing::StartsWith;
using testkit::ListenerProcess;

struct Ran {
  int status;
  std::string out, err;
};

// Runs in the test process itself, so it suits only arguments that end in help, version or an
// error; with arguments that are accepted, run would go on serving and the test would hang.
Ran runArgs(const std::vector<std::string>& args) {
  std::ostringstream out, err;
  int status = run(args, out, err);
  return {status, out.str(), err.str()};
}

TEST(ListenerFlags, UsageErrorsSayWhatIsWrongAndEndWithTheHint) {
  struct Case {
    std::vector<std::string> args;
    const char* line;
  };
  // A row has to pass the checks that come before the one it names, because validate stops at the
  // first failure. The files named need not exist: these rows fail before a certificate is loaded.
  // The last row is a leftover argument, not a flag value.
  const Case cases[] = {
      {{"-port", "70000"}, "trellan-listener: -port must be 0-65535, got 70000"},
      {{"-ack", "OK"},
       "trellan-listener: -ack must be one of AA, AE, AR, CA, CE, CR, none or close, got \"OK\""},
      {{"-delay", "-1s"}, "trellan-listener: -delay must not be negative"},
      {{"-idle", "-1s"}, "trellan-listener: -idle must not be negative"},
      {{"-count", "-1"}, "trellan-listener: -count must not be negative"},
      {{"-max-frame", "0"}, "trellan-listener: -max-frame must be 1 or more"},
      {{"-max-conns", "0"}, "trellan-listener: -max-conns must be 1 or more"},
      {{"-fsync"}, "trellan-listener: -fsync needs -save"},
      {{"-cert", "c.pem"}, "trellan-listener: -cert, -key and -client-ca need -tls"},
      {{"-tls", "-cert", "c.pem"}, "trellan-listener: -tls needs -cert and -key"},
      {{"extra"}, "trellan-listener: unexpected argument \"extra\""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line);
    Ran r = runArgs(c.args);
    EXPECT_EQ(r.status, 2);
    EXPECT_EQ(r.out, "");
    // The whole of standard error is compared, so a second message or the listing of flags would
    // fail the row.
    EXPECT_EQ(r.err, std::string(c.line) + "\nRun trellan-listener -h for help.\n");
  }
}

TEST(ListenerFlags, AMalformedRuleIsAParseErrorThatNamesIt) {
  Ran r = runArgs({"-rule", "PID-3.1=X:MAYBE"});
  EXPECT_EQ(r.status, 2);
  EXPECT_THAT(r.err, StartsWith("invalid value \"PID-3.1=X:MAYBE\" for flag -rule: in "
                                "\"PID-3.1=X:MAYBE\": the action \"MAYBE\" is not AA, AE, AR, "
                                "CA, CE, CR, none or close\n"));
  // The error's last words directly before the hint show that nothing is printed between them.
  EXPECT_THAT(r.err, EndsWith("close\nRun trellan-listener -h for help.\n"));
}

// A parse error is its line and the hint, from the built program as from run: the listing
// would scroll the line off a small terminal. An empty value for a file or a security flag is
// one.
TEST(ListenerFlags, AParseErrorIsItsLineAndTheHint) {
  struct Case {
    std::vector<std::string> args;
    const char* line;
  };
  // In the third row -v takes no value, so -delay is the flag left without one. The rows for
  // -cert= and --key show that an empty value is refused in either spelling, and that the error
  // names the flag with one dash.
  const Case cases[] = {
      {{"-bogus"}, "flag provided but not defined: -bogus"},
      {{"-port", "abc"}, "invalid value \"abc\" for flag -port: parse error"},
      {{"-v", "-delay"}, "flag needs an argument: -delay"},
      // An empty file or security value: "-client-ca "$CA"" with CA unset must not serve
      // anyone who connects.
      {{"-tls", "-cert", "c.pem", "-key", "k.pem", "-client-ca", ""},
       "invalid value \"\" for flag -client-ca: must not be empty"},
      {{"-tls", "-cert=", "-key", "k.pem"}, "invalid value \"\" for flag -cert: must not be empty"},
      {{"-tls", "-cert", "c.pem", "--key", ""},
       "invalid value \"\" for flag -key: must not be empty"},
      {{"-save", "", "-fsync"}, "invalid value \"\" for flag -save: must not be empty"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line);
    const std::string err = std::string(c.line) + "\nRun trellan-listener -h for help.\n";
    Ran r = runArgs(c.args);
    EXPECT_EQ(r.status, 2);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, err);
    // The same arguments go to the built program, so whatever its main function does before run
    // must leave both streams and the status as they are.
    std::vector<std::string> argv{std::string(TRELLAN_BINARY_DIR) + "/trellan-listener"};
    argv.insert(argv.end(), c.args.begin(), c.args.end());
    testkit::ProcessResult p = testkit::RunProcess(argv, "", 30s);
    EXPECT_EQ(p.status, 2);
    EXPECT_EQ(p.out, "");
    EXPECT_EQ(p.err, err);
  }
}

TEST(ListenerFlags, HelpAndVersion) {
  Ran help = runArgs({"-h"});
  EXPECT_EQ(help.status, 0);
  EXPECT_THAT(help.err, StartsWith(std::string(usageText)));
  // A boolean flag is listed without a type word, so -v is followed by a tab; with the tab in the
  // search text the entry of -version cannot match in its place.
  for (const char* flag :
       {"-ack string", "-client-ca string", "-delay duration", "-enhanced", "-idle duration",
        "-max-conns int", "-max-frame int", "-save string", "-timestamps", "-tls", "-v\t"}) {
    EXPECT_THAT(help.err, HasSubstr(std::string("  ") + flag)) << flag;
  }
  EXPECT_THAT(help.err, HasSubstr("(default \"127.0.0.1\")"));
  EXPECT_THAT(help.err, HasSubstr("(default 2575)"));
  // Port -5 would fail validation, so status 0 shows that -version is answered before the values
  // are checked.
  Ran version = runArgs({"-version", "-port", "-5"});
  EXPECT_EQ(version.status, 0);
  EXPECT_THAT(version.out, ContainsRegex("^trellan-listener [^ ]+ \\([a-z0-9]+/[a-z0-9]+\\)\n$"));
}

TEST(ListenerSetup, FailuresAreOneLineAndStatusTwo) {
  // Port 0 lets the system pick a free port. The socket stays open until the end of the test,
  // which is what makes the first row fail with an address in use.
  auto taken = platform::ListenSocket::Open("127.0.0.1", 0);
  ASSERT_TRUE(taken);
  const std::string port = std::to_string((*taken)->port());
  const testkit::TestCerts& c = testkit::Certs();
  const std::string fifo = c.dir + "/listener-unread.fifo";
  ::unlink(fifo.c_str());
  // mkfifo fails on a path that exists, hence the unlink before it: an earlier run may have left
  // the FIFO behind.
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  struct Case {
    std::vector<std::string> args;
    std::string pattern;
  };
  // The rows without -port would use the default one, but they fail at the certificate or the
  // capture, before the listener gets as far as its socket. The key in the third row belongs to
  // another certificate, and the -client-ca of the fourth names a key file. Opening a FIFO for
  // writing without blocking fails with ENXIO while it has no reader, which gives the text in the
  // last row.
  const Case cases[] = {
      {{"-port", port},
       "^trellan-listener: cannot listen on 127\\.0\\.0\\.1:" + port +
           ": address already in use\n$"},
      {{"-tls", "-cert", "/nonexistent.pem", "-key", c.localhostKey},
       "^trellan-listener: cannot load -cert/-key: open /nonexistent\\.pem: no such file or "
       "directory\n$"},
      {{"-tls", "-cert", c.localhostCert, "-key", c.clientKeySec1},
       "^trellan-listener: cannot load -cert/-key: the private key in .* does not match the "
       "certificate in .*\n$"},
      {{"-tls", "-cert", c.localhostCert, "-key", c.localhostKey, "-client-ca", c.localhostKey},
       "^trellan-listener: -client-ca .* holds no PEM certificate\n$"},
      {{"-save", "/nonexistent/dir/x.hl7"},
       "^trellan-listener: cannot open -save /nonexistent/dir/x\\.hl7: no such file or "
       "directory\n$"},
      // A FIFO nobody reads: at once, not a wait for a reader that may never come.
      {{"-save", fifo}, "^trellan-listener: cannot open -save .*: no such device or address\n$"},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.pattern);
    Ran r = runArgs(tc.args);
    EXPECT_EQ(r.status, 2);
    EXPECT_THAT(r.err, ContainsRegex(tc.pattern));
  }
  ::unlink(fifo.c_str());
}

TEST(ListenerFlags, RuleNumbersAreOneOrMore) {
  struct Case {
    const char* rule;
    const char* says;
  };
  // The first dash of PID--1 separates the field and the second is the sign of its number, so the
  // error quotes -1. The same goes for the component in PID-3.-2.
  const Case cases[] = {
      {"PID--1=:AR", "the field number \"-1\" is not a number from 1"},
      {"PID-3.-2=X:AR", "the component number \"-2\" is not a number from 1"},
      {"MSH--9=X:AR", "the field number \"-9\" is not a number from 1"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.rule);
    Ran r = runArgs({"-rule", c.rule});
    EXPECT_EQ(r.status, 2);
    EXPECT_EQ(r.out, "");
    // The rule appears twice in the line, once from the flag parser and once from the rule parser,
    // so c.rule is passed twice.
    EXPECT_THAT(r.err, StartsWith(platform::Sprintf("invalid value %q for flag -rule: in %q: %s\n",
                                                    c.rule, c.rule, c.says)));
  }
}

// ---- End to end, with the built programs ----

const std::string kTrellan = std::string(TRELLAN_BINARY_DIR) + "/trellan";

testkit::ProcessResult send(int port, std::vector<std::string> args) {
  // The caller's arguments come last, so a -timeout among them overrides the 5s given here: with
  // 1s the sender reports no ACK within 1s. The 30s bound the whole process.
  std::vector<std::string> argv{kTrellan, "-host", "127.0.0.1", "-port", std::to_string(port),
                                "-rate",  "100",   "-timeout",  "5s"};
  argv.insert(argv.end(), args.begin(), args.end());
  return testkit::RunProcess(argv, "", 30s);
}

// Waits (bounded) until the listener has written `lines` lines to standard output.
bool waitLines(const ListenerProcess& l, size_t lines) {
  return testkit::WaitUntil(
      [&] {
        std::string out = l.Output();
        // Counts line ends, so a last line that is only partly written does not count yet.
        return static_cast<size_t>(std::count(out.begin(), out.end(), '\n')) >= lines;
      },
      5s);
}

TEST(ListenerEndToEnd, AnswersTheFourSamplesAndABatch) {
  ListenerProcess l({});
  ASSERT_NE(l.port(), 0) << l.error();
  for (const char* type : {"ADT^A01", "ADT^A04", "ADT^A08", "ORU^R01"}) {
    testkit::ProcessResult r = send(l.port(), {"-sample", "-type", type});
    EXPECT_EQ(r.status, 0) << type << r.out << r.err;
    EXPECT_THAT(r.out, StartsWith("AA  MS")) << type;
  }
  testkit::ProcessResult batch =
      send(l.port(), {"-file", std::string(TRELLAN_SOURCE_DIR) + "/examples/batch.hl7"});
  EXPECT_EQ(batch.status, 0) << batch.err;
  // The batch holds three messages and is sent over one connection, which matters for the totals
  // at the end.
  EXPECT_THAT(batch.err, HasSubstr("3 messages: AA 3; 0 errors; 0 rejected"));
  testkit::ProcessResult end = l.Stop(SIGTERM, 5s);
  EXPECT_EQ(end.status, 0);
  EXPECT_THAT(end.out,
              ContainsRegex("AA  MS[0-9A-Z]+  ADT\\^A04\\^ADT_A01  127\\.0\\.0\\.1:[0-9]+\n"));
  EXPECT_THAT(end.out, HasSubstr("AA  EX0003  ORU^R01^ORU_R01  127.0.0.1:"));
  EXPECT_THAT(end.err, StartsWith("listening on 127.0.0.1:" + std::to_string(l.port()) + "\n"));
  // Four samples and a batch of three make 7 messages; each run of the sender opens one
  // connection, so there are 4 + 1 = 5.
  EXPECT_THAT(end.err, HasSubstr("trellan-listener: SIGTERM: stopping\n"
                                 "7 messages on 5 connections: AA 7; 0 not HL7; 0 bytes outside "
                                 "frames; 0 closed for a limit\n"));
}

TEST(ListenerEndToEnd, RulesNoneCloseAndEnhanced) {
  // One rule for each of three outcomes: an error code, no ACK, and hanging up. ADT^A01 matches
  // none of them and gets the default AA.
  ListenerProcess l({"-rule", "MSH-9.2=A04:AE", "-rule", "MSH-9~A08:none", "-rule",
                     "MSH-9.2=R01:close", "-enhanced"});
  ASSERT_NE(l.port(), 0) << l.error();
  struct Case {
    const char* type;
    int status;
    const char* out;
  };
  // All four rows look alike to the sender: in enhanced mode the commit ACK goes out first and
  // satisfies it, so even a message whose rule says none or close ends with status 0. What the
  // rules decided shows only in the listener's lines below.
  const Case cases[] = {
      {"ADT^A01", 0, "CA  "},  // the commit ACK comes first
      {"ADT^A04", 0, "CA  "},
      {"ADT^A08", 0, "CA  "},
      {"ORU^R01", 0, "CA  "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.type);
    testkit::ProcessResult r = send(l.port(), {"-sample", "-type", c.type});
    EXPECT_EQ(r.status, c.status) << r.out << r.err;
    EXPECT_THAT(r.out, StartsWith(c.out));
  }
  testkit::ProcessResult end = l.Stop(SIGTERM, 5s);
  EXPECT_THAT(end.out, ContainsRegex("AA  MS[0-9A-Z]+  ADT\\^A01"));
  EXPECT_THAT(end.out, ContainsRegex("AE  MS[0-9A-Z]+  ADT\\^A04"));
  EXPECT_THAT(end.out, ContainsRegex("--  MS[0-9A-Z]+  ADT\\^A08"));
  EXPECT_THAT(end.out, ContainsRegex("--  MS[0-9A-Z]+  ORU\\^R01"));
  // A message is counted here under its commit code and again under its application answer: CA 4
  // for the four commits, then AA 1, AE 1 and -- 2, the last for none and close together.
  EXPECT_THAT(end.err, HasSubstr("4 messages on 4 connections: AA 1, CA 4, AE 1, -- 2;"));
}

TEST(ListenerEndToEnd, RulesSeenByTheSender) {
  // The same rules without -enhanced, so that the first thing the sender gets, or fails to get, is
  // the rule's own answer.
  ListenerProcess l(
      {"-rule", "MSH-9.2=A04:AE", "-rule", "MSH-9~A08:none", "-rule", "MSH-9.2=R01:close"});
  ASSERT_NE(l.port(), 0) << l.error();
  struct Case {
    const char* type;
    int status;
    const char* out;
  };
  // No ACK and a closed connection both leave the sender unsure of the delivery, but with
  // different words: the first is known only after the timeout, the second as soon as the
  // connection ends.
  const Case cases[] = {
      {"ADT^A01", 0, "AA  "},
      {"ADT^A04", 1, "AE  "},
      {"ADT^A08", 1, "delivery uncertain: no ACK within 1s"},
      {"ORU^R01", 1, "delivery uncertain: the connection closed before the ACK"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.type);
    // The shorter timeout keeps the ADT^A08 row from waiting out the usual 5s.
    testkit::ProcessResult r = send(l.port(), {"-sample", "-type", c.type, "-timeout", "1s"});
    EXPECT_EQ(r.status, c.status) << r.out << r.err;
    EXPECT_THAT(r.out, HasSubstr(c.out));
  }
}

TEST(ListenerEndToEnd, AnswersEveryMessageWithItsCode) {
  const testkit::TestCerts& c = testkit::Certs();
  struct Case {
    const char* name;
    std::vector<std::string> listenerArgs;
    std::vector<std::string> senderArgs;
    int status;
    const char* code;
  };
  // The sender takes CA for success and AE for failure, so the two rows differ in exit status
  // although all their messages are answered.
  const Case cases[] = {
      {"plain, AE", {"-ack", "AE"}, {"-host", "127.0.0.1"}, 1, "AE  "},
      {"mutual TLS, CA",
       {"-ack", "CA", "-tls", "-cert", c.localhostCert, "-key", c.localhostKey, "-client-ca", c.ca},
       {"-host", "localhost", "-tls", "-ca", c.ca, "-cert", c.clientCert, "-key", c.clientKeySec1},
       0,
       "CA  "},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    ListenerProcess l(tc.listenerArgs);
    ASSERT_NE(l.port(), 0) << l.error();
    std::vector<std::string> argv{kTrellan,
                                  "-port",
                                  std::to_string(l.port()),
                                  "-timeout",
                                  "5s",
                                  "-file",
                                  std::string(TRELLAN_SOURCE_DIR) + "/examples/batch.hl7"};
    argv.insert(argv.end(), tc.senderArgs.begin(), tc.senderArgs.end());
    testkit::ProcessResult r = testkit::RunProcess(argv, "", 30s);
    EXPECT_EQ(r.status, tc.status) << r.out << r.err;
    std::istringstream lines(r.out);
    int answered = 0;
    for (std::string line; std::getline(lines, line);) {
      EXPECT_THAT(line, StartsWith(tc.code));
      answered++;
    }
    // The loop above checks nothing if the sender printed no lines; the count of 3, the size of
    // the batch, rules that out.
    EXPECT_EQ(answered, 3);
  }
}

TEST(ListenerEndToEnd, TlsWithAndWithoutClientCertificates) {
  const testkit::TestCerts& c = testkit::Certs();
  ListenerProcess plainTls({"-tls", "-cert", c.localhostCert, "-key", c.localhostKey});
  ASSERT_NE(plainTls.port(), 0) << plainTls.error();
  testkit::ProcessResult ok =
      testkit::RunProcess({kTrellan, "-host", "localhost", "-port", std::to_string(plainTls.port()),
                           "-sample", "-tls", "-ca", c.ca, "-timeout", "5s"},
                          "", 30s);
  EXPECT_EQ(ok.status, 0) << ok.out << ok.err;
  testkit::ProcessResult end = plainTls.Stop(SIGTERM, 5s);
  EXPECT_THAT(end.err,
              StartsWith("listening on 127.0.0.1:" + std::to_string(plainTls.port()) + " (TLS)\n"));

  ListenerProcess mutual(
      {"-tls", "-cert", c.localhostCert, "-key", c.localhostKey, "-client-ca", c.ca});
  ASSERT_NE(mutual.port(), 0) << mutual.error();
  std::vector<std::string> base{
      kTrellan, "-host", "localhost", "-port", std::to_string(mutual.port()), "-sample", "-tls",
      "-ca",    c.ca,    "-timeout",  "5s"};
  // The sender has no certificate to offer, so no message gets through and its result line starts
  // with -- in place of a code.
  testkit::ProcessResult without = testkit::RunProcess(base, "", 30s);
  EXPECT_EQ(without.status, 1) << without.out;
  EXPECT_THAT(without.out, StartsWith("--  "));
  // Starts from the same arguments and adds only the client certificate and its key, so that these
  // alone explain the different outcome.
  std::vector<std::string> with = base;
  with.insert(with.end(), {"-cert", c.clientCert, "-key", c.clientKeySec1});
  testkit::ProcessResult accepted = testkit::RunProcess(with, "", 30s);
  EXPECT_EQ(accepted.status, 0) << accepted.out << accepted.err;
  testkit::ProcessResult mend = mutual.Stop(SIGTERM, 5s);
  EXPECT_EQ(mend.status, 0);
  EXPECT_THAT(mend.err, HasSubstr(": TLS handshake failed: "));
  // The refused handshake counts as a connection but brings no message, hence 1 message on 2
  // connections.
  EXPECT_THAT(mend.err, HasSubstr("1 message on 2 connections: AA 1;"));
}

TEST(ListenerEndToEnd, SavedCaptureReplaysWithNewIds) {
  // The file exists and is empty at the start. The listener appends, so afterwards it holds the
  // frames of this run and nothing older.
  std::string capture = testkit::WriteTempFile("saved.hl7", "");
  ListenerProcess rec({"-save", capture, "-fsync"});
  ASSERT_NE(rec.port(), 0) << rec.error();
  testkit::ProcessResult sent =
      send(rec.port(), {"-file", std::string(TRELLAN_SOURCE_DIR) + "/examples/batch.hl7"});
  EXPECT_EQ(sent.status, 0) << sent.err;
  // The recorder has ended before the capture is read, so the file no longer grows during the
  // replay.
  rec.Stop(SIGTERM, 5s);

  ListenerProcess replay({});
  ASSERT_NE(replay.port(), 0) << replay.error();
  testkit::ProcessResult again = send(replay.port(), {"-file", capture, "-new-id"});
  EXPECT_EQ(again.status, 0) << again.out << again.err;
  EXPECT_THAT(again.err, HasSubstr("3 messages: AA 3; 0 errors; 0 rejected"));
  testkit::ProcessResult end = replay.Stop(SIGTERM, 5s);
  // The pattern is anchored at both ends, so there are exactly three lines in the order of the
  // batch. The IDs begin with MS, as -new-id makes them, where the batch has IDs such as EX0003.
  EXPECT_THAT(end.out, ContainsRegex("^AA  MS[0-9A-Z]+  ADT\\^A01\\^ADT_A01  .*\n"
                                     "AA  MS[0-9A-Z]+  ADT\\^A08\\^ADT_A01  .*\n"
                                     "AA  MS[0-9A-Z]+  ORU\\^R01\\^ORU_R01  .*\n$"));
}

const std::string kListener = std::string(TRELLAN_BINARY_DIR) + "/trellan-listener";

// Binary mode keeps the bytes as they are, which comparisons with frames need. A file that cannot
// be opened reads as an empty string.
std::string readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// Messages with the control IDs given, each ended by CR, and the frames they travel in.
std::string messages(const std::vector<std::string>& ids, std::string* frames = nullptr,
                     size_t padding = 100) {
  // The frames are appended to what *frames already holds. With a two-character ID and the default
  // padding a message has 152 bytes, and its frame 155 with the VT, FS and CR around it.
  std::string all;
  for (const std::string& id : ids) {
    std::string m = "MSH|^~\\&|S|F|R|G|20260101||ADT^A01|" + id + "|P|2.5\rPID|1||" +
                    std::string(padding, 'x') + "\r";
    all += m;
    if (frames != nullptr) *frames += hl7::Frame(m);
  }
  return all;
}

// The listener run in the background as RunProcess runs a program, on a port that was free a
// moment ago, until it ends by itself (-count) or its time is up.
class Background {
 public:
  // The constructor returns once the listener accepts connections or the wait has run out. The
  // probe socket finds a free port and is closed before the program starts, since the program
  // could not bind the port while the probe held it.
  Background(std::vector<std::string> argv, testkit::ProcessOptions options) {
    auto probe = platform::ListenSocket::Open("127.0.0.1", 0);
    if (!probe) return;
    port_ = static_cast<int>((*probe)->port());
    probe->reset();
    argv.insert(argv.end(), {"-port", std::to_string(port_)});
    // The lambda copies argv and options, because the thread lives longer than the constructor's
    // parameters. It writes result_, which may be read only after the join.
    thread_ = std::thread(
        [this, argv, options] { result_ = testkit::RunProcess(argv, "", 30s, options); });
    // Its standard error may be closed: ready once it accepts.
    bool accepts = testkit::WaitUntil(
        [&] {
          // The successful dial is a real connection to the listener and shows up in its summary
          // as one more than the test itself makes.
          return platform::DialTcp("127.0.0.1", port_, std::chrono::steady_clock::now() + 200ms)
              .has_value();
        },
        10s, 10ms);
    // Port 0 tells the test that the listener did not come up in time.
    if (!accepts) port_ = 0;
  }
  // Destroying a std::thread that is still joinable ends the process, so a test that fails before
  // Wait has to join here. That can last as long as the 30s limit of RunProcess.
  ~Background() {
    if (thread_.joinable()) thread_.join();
  }
  int port() const { return port_; }
  // Waits for the end (bounded by RunProcess's own limit).
  const testkit::ProcessResult& Wait() {
    // After the first join the thread is no longer joinable, so calling Wait again, or destroying
    // the object after it, does not join twice.
    if (thread_.joinable()) thread_.join();
    return result_;
  }

 private:
  int port_ = 0;
  std::thread thread_;
  testkit::ProcessResult result_;
};

// Started without one of its standard streams (as from cron or a service wrapper), the
// listener must not let the -save file or a socket take that descriptor: the capture holds the
// frames and nothing else, and the lines and the summary are not written into it.
TEST(ListenerEndToEnd, AClosedStandardStreamIsNeverTheCaptureFile) {
  for (int fd : {0, 1, 2}) {
    SCOPED_TRACE("descriptor " + std::to_string(fd));
    std::string frames;
    const std::string input = testkit::WriteTempFile("closed-" + std::to_string(fd) + ".hl7",
                                                     messages({"C1", "C2", "C3"}, &frames));
    const std::string capture = testkit::WriteTempFile("capture-closed.hl7", "");
    // Background has no way to send a signal, so -count 3 is what ends the run. -v adds the
    // message text to standard output, which would make it plain if that stream ended up in the
    // capture.
    Background l({kListener, "-save", capture, "-count", "3", "-v"}, {.closed = {fd}});
    ASSERT_NE(l.port(), 0);
    testkit::ProcessResult sent = send(l.port(), {"-file", input});
    EXPECT_EQ(sent.status, 0) << sent.out << sent.err;
    const testkit::ProcessResult& end = l.Wait();
    EXPECT_FALSE(end.timedOut);
    EXPECT_EQ(end.status, 0) << end.err;
    // Equality with the three frames byte for byte also shows that no result line or summary went
    // into the file.
    EXPECT_EQ(readFile(capture), frames);
    // A stream that was closed at the start has no text to compare, so it is left out in its own
    // round.
    if (fd != 1) {
      EXPECT_THAT(end.out, ContainsRegex("^AA  C1  ADT\\^A01  127\\.0\\.0\\.1:[0-9]+\n<VT>MSH"));
    }
    if (fd != 2) {
      EXPECT_THAT(end.err, StartsWith("listening on 127.0.0.1:"));
      // The two connections are the readiness check made by Background and the sender's own.
      EXPECT_THAT(end.err, HasSubstr("3 messages on 2 connections: AA 3;"));
    }
  }
}

// A capture removed mid-run, and then rotated away (renamed): each is noticed before the next
// ACK, the path is opened again, and every message acknowledged is in the file at the path.
TEST(ListenerEndToEnd, ACaptureRemovedOrRotatedMidRunIsOpenedAgainBeforeTheAck) {
  const std::string capture = testkit::WriteTempFile("capture-moved.hl7", "");
  const std::string rotated = capture + ".1";
  std::filesystem::remove(rotated);
  ListenerProcess l({"-save", capture});
  ASSERT_NE(l.port(), 0) << l.error();
  // Status 0 means that all messages of the file were acknowledged. They must be saved by then, so
  // the capture can be read right after this returns, with the listener still running.
  auto sendIDs = [&](const std::vector<std::string>& ids, std::string* frames) {
    std::string file = testkit::WriteTempFile("moved-input.hl7", messages(ids, frames));
    testkit::ProcessResult r = send(l.port(), {"-file", file});
    EXPECT_EQ(r.status, 0) << r.out << r.err;
  };
  std::string first, second, third;
  sendIDs({"R1", "R2"}, &first);
  EXPECT_EQ(readFile(capture), first);
  std::filesystem::remove(capture);
  sendIDs({"R3", "R4"}, &second);
  // Only the second pair is there: the path was opened again as a new file, and the frames of R1
  // and R2 went away with the old one.
  EXPECT_EQ(readFile(capture), second);
  std::filesystem::rename(capture, rotated);
  sendIDs({"R5"}, &third);
  // The renamed file still holds just R3 and R4, so R5 was not written through the descriptor
  // opened earlier.
  EXPECT_EQ(readFile(rotated), second);
  EXPECT_EQ(readFile(capture), third);
  testkit::ProcessResult end = l.Stop(SIGTERM, 5s);
  EXPECT_EQ(end.status, 0);
  const std::string notice = "trellan-listener: the -save file " + capture +
                             " was removed or replaced; saving goes on in the file now at that "
                             "path\n";
  // Looks for the notice a first and a second time and then for the absence of a third: one for
  // the removal, one for the rename, none for ordinary saves.
  size_t at = end.err.find(notice);
  ASSERT_NE(at, std::string::npos) << end.err;
  size_t next = end.err.find(notice, at + 1);
  EXPECT_NE(next, std::string::npos) << end.err;  // once for each change
  EXPECT_EQ(end.err.find(notice, next + 1), std::string::npos) << end.err;
  std::filesystem::remove(rotated);
}

// A file that reaches its size limit (ulimit -f: a full disk that needs no privileges) stops a
// write part-way: that message is answered AE and the capture keeps no part of its frame, so it
// still replays.
// A -save pipe that is not read holds the ACK of the frame it cannot take (the ACK says the
// frame is kept), but not the stop: SIGTERM ends the wait, that frame is answered AE, and the
// status is 1.
TEST(ListenerEndToEnd, ASavePipeNobodyReadsHoldsTheAckButNotTheStop) {
  const std::string fifo = testkit::Certs().dir + "/listener-full.fifo";
  ::unlink(fifo.c_str());
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  // Without O_NONBLOCK this open would wait for a writer. The descriptor is held but not read, so
  // the listener can open the pipe for writing and then fill it.
  const int reader = ::open(fifo.c_str(), O_RDONLY | O_NONBLOCK);
  ASSERT_GE(reader, 0);
  // A message larger than the pipe: its frame cannot go in whole until the pipe is read.
  const std::string input = testkit::WriteTempFile(
      "listener-full.hl7", "MSH|^~\\&|A|B|C|D|20260101||ADT^A01|F0|P|2.5\rOBX|1|TX|||" +
                               std::string(100000, 'x') + "\r\n");
  ListenerProcess l({"-save", fifo});
  ASSERT_NE(l.port(), 0) << l.error();
  testkit::ProcessResult sent;
  // The sender blocks until it has its answer, so it runs beside the test. Its result is read only
  // after the join.
  std::thread sender([&] { sent = send(l.port(), {"-file", input}); });
  // Until the pipe is full: the listener waits in its write, its ACK not sent.
  EXPECT_TRUE(testkit::WaitUntil(
      [&] {
        // FIONREAD gives the bytes waiting in the pipe. 65536 is the usual capacity on Linux, and
        // the message with its 100000 filler characters is larger, so at that point the listener
        // is stuck part-way through the frame.
        int held = 0;
        return ::ioctl(reader, FIONREAD, &held) == 0 && held >= 65536;
      },
      10s));
  const auto before = std::chrono::steady_clock::now();
  testkit::ProcessResult r = l.Stop(SIGTERM, 5s);
  // The bound is shorter than the 5s given to Stop, so a listener that had to be waited out would
  // fail here.
  EXPECT_LT(std::chrono::steady_clock::now() - before, 3s);
  sender.join();
  EXPECT_EQ(r.status, 1) << r.err;
  EXPECT_THAT(r.err, HasSubstr("trellan-listener: cannot save to the -save file: the -save pipe "
                               "did not take 1 frame before the stop; answering AE\n"));
  // The sender gets a definite AE although the listener was already stopping: an ACK owed is still
  // sent, and it says that the message was not kept.
  EXPECT_THAT(sent.out, StartsWith("AE  F0  "));
  EXPECT_THAT(sent.out, HasSubstr("the message could not be stored"));
  ::close(reader);
  ::unlink(fifo.c_str());
}

TEST(ListenerEndToEnd, AFullCaptureIsAnsweredAeAndKeepsWholeFramesOnly) {
  std::string kept, lost;
  // Three frames of 155 bytes make 465, under the smaller limit. A padding of 700 makes frames of
  // 755, and 465 + 755 = 1220 is past the larger limit, so F4 fails under either block size.
  const std::string input = testkit::WriteTempFile(
      "full-input.hl7", messages({"F1", "F2", "F3"}, &kept) + messages({"F4", "F5"}, &lost, 700));
  // The limit is 512 or 1024 bytes, as the shell counts blocks: the fourth frame crosses it.
  ASSERT_LT(kept.size(), 512u);
  ASSERT_GT(kept.size() + lost.size() / 2, 1024u);
  const std::string capture = testkit::WriteTempFile("capture-full.hl7", "");
  // With sh -c the first argument after the script becomes $0, here the listener's path, and the
  // rest become $@, including the -port that Background appends. exec replaces the shell with the
  // listener, which keeps the limit set by ulimit.
  Background l({"/bin/sh", "-c", "ulimit -f 1 && exec \"$0\" \"$@\"", kListener, "-save", capture,
                "-count", "5"},
               {});
  ASSERT_NE(l.port(), 0);
  testkit::ProcessResult sent = send(l.port(), {"-file", input});
  EXPECT_EQ(sent.status, 1);
  // F5 fails like F4: the part of F4 that was written is taken back, so F5 starts from 465 bytes
  // again and crosses the same limit.
  EXPECT_THAT(sent.out, ContainsRegex("^AA  F1 .*\nAA  F2 .*\nAA  F3 .*\n"
                                      "AE  F4  the message could not be stored .*\n"
                                      "AE  F5  the message could not be stored .*\n$"));
  const testkit::ProcessResult& end = l.Wait();
  EXPECT_EQ(end.status, 1);
  EXPECT_THAT(end.err, HasSubstr("cannot save to the -save file: file too large; answering AE"));
  EXPECT_EQ(readFile(capture), kept);
}

// A short message in its frame: 51 bytes and the ID, so P999 gives 55, well below the -max-frame
// of 200 used in the next test.
std::string frame(const std::string& id) {
  return hl7::Frame("MSH|^~\\&|S|F|R|F|20260101||ADT^A01|" + id + "|P|2.5\rPID|1\r");
}

// Reads from `conn` until `fsCount` frame ends or the end of the stream, within 5 s.
std::string readUntil(platform::Conn& conn, size_t fsCount, bool* eof) {
  // One deadline covers all the reads together, not each of them. The result can hold more than
  // the frames asked for, as a read takes whatever has arrived.
  std::string got;
  (void)conn.SetDeadline(std::chrono::steady_clock::now() + 5s);
  // FS ends the payload of an MLLP frame, so counting that byte counts the ACKs.
  while (static_cast<size_t>(std::count(got.begin(), got.end(), '\x1c')) < fsCount) {
    char buf[65536];
    platform::ErrorOr<size_t> r = conn.Read(buf, sizeof buf);
    // The end of the stream arrives as an error too, so any error but a timeout sets eof. When
    // enough frames came, *eof is left alone, which is why callers set it to false first.
    if (!r) {
      *eof = !r.error().Is(platform::ErrorKind::kTimeout);
      break;
    }
    got.append(buf, *r);
  }
  return got;
}

TEST(ListenerEndToEnd, PipelinedOversizedIdleAndCount) {
  // The count is the 1000 pipelined messages and two more; the connections closed for a limit in
  // between add nothing to it.
  ListenerProcess l({"-max-frame", "200", "-idle", "1s", "-count", "1002"});
  ASSERT_NE(l.port(), 0) << l.error();
  auto dial = [&] {
    return std::move(
        *platform::DialTcp("127.0.0.1", l.port(), std::chrono::steady_clock::now() + 5s));
  };
  // 1000 frames in one write, answered in order.
  auto pipelined = dial();
  std::string all;
  for (int i = 0; i < 1000; i++) all += frame("P" + std::to_string(i));
  ASSERT_FALSE(pipelined->Write(all));
  bool eof = false;
  std::string got = readUntil(*pipelined, 1000, &eof);
  EXPECT_EQ(std::count(got.begin(), got.end(), '\x1c'), 1000);
  // The CR after the ID makes the match exact, so P0 and P999 are found as whole IDs and their
  // positions show the order of the answers.
  EXPECT_LT(got.find("MSA|AA|P0\r"), got.find("MSA|AA|P999\r"));
  pipelined->Close();  // before -idle counts it
  // A frame past -max-frame closes its connection.
  auto big = dial();
  // 300 bytes of payload against a limit of 200: no ACK comes back, just the end of the stream.
  ASSERT_FALSE(big->Write("\x0b" + std::string(300, 'x') + "\x1c\r"));
  eof = false;
  EXPECT_EQ(readUntil(*big, 1, &eof), "");
  EXPECT_TRUE(eof);
  // Silence past -idle closes it too.
  auto quiet = dial();
  eof = false;
  EXPECT_EQ(readUntil(*quiet, 1, &eof), "");
  EXPECT_TRUE(eof);
  // Two more messages reach -count, and the listener ends on its own.
  auto last = dial();
  // Three messages are sent where two are left of the count. Asking for three ACKs makes readUntil
  // go on to the end of the stream, so a wrongly sent third one would be seen.
  ASSERT_FALSE(last->Write(frame("Z1") + frame("Z2") + frame("Z3")));
  eof = false;
  got = readUntil(*last, 3, &eof);
  EXPECT_EQ(std::count(got.begin(), got.end(), '\x1c'), 2);
  // No stop signal is wanted here: the listener has to end by itself once -count is reached.
  testkit::ProcessResult end = l.Stop(0, 5s);
  EXPECT_FALSE(end.timedOut);
  EXPECT_EQ(end.status, 0);
  EXPECT_THAT(end.err, HasSubstr("a frame longer than -max-frame (200 bytes); connection closed"));
  EXPECT_THAT(end.err, HasSubstr("nothing received for 1s; connection closed"));
  // The four connections are pipelined, big, quiet and last; big and quiet are the two closed for
  // a limit. The bytes of the oversized frame are not counted as outside frames.
  EXPECT_THAT(end.err, HasSubstr("1002 messages on 4 connections: AA 1002; 0 not HL7; 0 bytes "
                                 "outside frames; 2 closed for a limit"));
}

TEST(ListenerEndToEnd, SigtermSendsTheAcksOwedAndExitsZero) {
  // With a delay of a minute no ACK can be due during the test, so those that arrive were released
  // by the stop.
  ListenerProcess l({"-delay", "1m"});
  ASSERT_NE(l.port(), 0) << l.error();
  auto conn = platform::DialTcp("127.0.0.1", l.port(), std::chrono::steady_clock::now() + 5s);
  ASSERT_TRUE(conn);
  ASSERT_FALSE((*conn)->Write(frame("Q1") + frame("Q2") + frame("Q3")));
  // The result lines are written before the delayed ACKs go out, so three lines show that all
  // three messages were taken and their answers are still owed.
  ASSERT_TRUE(waitLines(l, 3));
  auto start = std::chrono::steady_clock::now();
  testkit::ProcessResult end = l.Stop(SIGTERM, 5s);
  bool eof = false;
  // The process has ended by now; the ACKs it sent before closing are still in this side's socket
  // buffer and can be read.
  std::string got = readUntil(**conn, 3, &eof);
  EXPECT_LT(std::chrono::steady_clock::now() - start, 2s);
  EXPECT_EQ(std::count(got.begin(), got.end(), '\x1c'), 3);
  EXPECT_NE(got.find("MSA|AA|Q3\r"), std::string::npos);
  EXPECT_EQ(end.status, 0);
  EXPECT_THAT(end.err, HasSubstr("3 messages on 1 connection: AA 3;"));
}

// The default answer as the rules have it: an ACK code in any case, none, or close; with
// -enhanced the commit ACK still goes first.
TEST(ListenerEndToEnd, AckNoneAndClose) {
  struct Case {
    std::vector<std::string> args;
    int status;
    const char* sender;    // in the sender's result line
    const char* listener;  // the start of the listener's line
    const char* counts;    // in its summary
  };
  // The spellings Close and ae show that case does not matter. In the -enhanced row the sender is
  // content with the CA, while the listener's line still shows -- for the application answer.
  const Case cases[] = {
      {{"-ack", "none"}, 1, "--  MS", "--  MS", "1 message on 1 connection: -- 1;"},
      {{"-ack", "none", "-enhanced"},
       0,
       "CA  MS",
       "--  MS",
       "1 message on 1 connection: CA 1, -- 1;"},
      {{"-ack", "Close"},
       1,
       "delivery uncertain: the connection closed before the ACK",
       "--  MS",
       "1 message on 1 connection: -- 1;"},
      {{"-ack", "ae"}, 1, "AE  MS", "AE  MS", "1 message on 1 connection: AE 1;"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args[1] + (c.args.size() > 2 ? " " + c.args[2] : ""));
    ListenerProcess l(c.args);
    ASSERT_NE(l.port(), 0) << l.error();
    testkit::ProcessResult r = send(l.port(), {"-sample", "-timeout", "300ms"});
    EXPECT_EQ(r.status, c.status) << r.out << r.err;
    EXPECT_THAT(r.out, HasSubstr(c.sender));
    testkit::ProcessResult end = l.Stop(SIGTERM, 5s);
    // Status 0 holds for the AE row as well: an answer that was configured is not a failed save.
    EXPECT_EQ(end.status, 0);
    EXPECT_THAT(end.out, StartsWith(c.listener));
    EXPECT_THAT(end.err, HasSubstr(c.counts));
  }
  // A run of its own checks the sender's words for silence, which the table does not look at for
  // -ack none.
  ListenerProcess silent({"-ack", "none"});
  ASSERT_NE(silent.port(), 0) << silent.error();
  testkit::ProcessResult r = send(silent.port(), {"-sample", "-timeout", "300ms"});
  EXPECT_THAT(r.out, HasSubstr("delivery uncertain: no ACK within 300ms"));
}

TEST(ListenerEndToEnd, TimestampsStartEveryLineOfStandardOutput) {
  ListenerProcess l({"-timestamps", "-v"});
  ASSERT_NE(l.port(), 0) << l.error();
  // Taken before the message is sent, and its counterpart after two lines have appeared, so the
  // stamp of the message must lie between them.
  const std::string before = LineTime(std::chrono::system_clock::now());
  testkit::ProcessResult r = send(l.port(), {"-sample"});
  EXPECT_EQ(r.status, 0) << r.err;
  ASSERT_TRUE(waitLines(l, 2));
  const std::string after = LineTime(std::chrono::system_clock::now());
  testkit::ProcessResult end = l.Stop(SIGTERM, 5s);
  // The result line, then the message shown by -v, one line per segment and one for the end
  // of the frame: each begins with the same time, to the millisecond.
  std::vector<std::string> lines;
  // Splits the output by hand so that a last line without its LF fails the test and is not quietly
  // accepted.
  for (std::string_view rest = end.out; !rest.empty();) {
    size_t nl = rest.find('\n');
    ASSERT_NE(nl, std::string_view::npos) << end.out;
    lines.emplace_back(rest.substr(0, nl));
    rest.remove_prefix(nl + 1);
  }
  ASSERT_GE(lines.size(), 3u) << end.out;
  // All stamps have the same length, 24 characters such as 2026-01-01T00:00:00.000Z, so the length
  // of one cuts out another.
  const std::string stamp = lines[0].substr(0, before.size());
  EXPECT_THAT(stamp,
              ContainsRegex("^[0-9]{4}-[0-9]{2}-[0-9]{2}T[0-9]{2}:[0-9]{2}:[0-9]{2}\\.[0-9]{3}Z$"));
  // Comparing the strings compares the times, because the fields have a fixed width and run from
  // year to millisecond.
  EXPECT_LE(before, stamp);
  EXPECT_LE(stamp, after);
  EXPECT_THAT(lines[0],
              ContainsRegex("^" + stamp +
                            " AA  MS[0-9A-Z]+  ADT\\^A01\\^ADT_A01  127\\.0\\.0\\.1:[0-9]+$"));
  EXPECT_THAT(lines[1], StartsWith(stamp + " <VT>MSH|"));
  EXPECT_EQ(lines.back(), stamp + " <FS><CR>");
  for (const std::string& line : lines) EXPECT_THAT(line, StartsWith(stamp + " "));
  // Without the flag, the lines are as they always were.
  ListenerProcess plain({});
  ASSERT_NE(plain.port(), 0) << plain.error();
  EXPECT_EQ(send(plain.port(), {"-sample"}).status, 0);
  EXPECT_THAT(plain.Stop(SIGTERM, 5s).out, StartsWith("AA  MS"));
}

// The summary's words agree with its counts.
TEST(ListenerEndToEnd, SummarySaysOneInTheSingular) {
  ListenerProcess l({});
  ASSERT_NE(l.port(), 0) << l.error();
  auto conn = platform::DialTcp("127.0.0.1", l.port(), std::chrono::steady_clock::now() + 5s);
  ASSERT_TRUE(conn);
  // The x stands before the VT that opens the frame and is the one byte outside frames that the
  // summary must report.
  ASSERT_FALSE((*conn)->Write("x" + frame("S1")));
  bool eof = false;
  readUntil(**conn, 1, &eof);
  testkit::ProcessResult end = l.Stop(SIGTERM, 5s);
  EXPECT_THAT(end.err, HasSubstr("\n1 message on 1 connection: AA 1; 0 not HL7; 1 byte outside "
                                 "frames; 0 closed for a limit\n"));
}

TEST(ListenerEndToEnd, StandardOutputNobodyReadsStopsNeitherAcksNorTheStop) {
  ListenerProcess l({}, /*stdoutNotRead=*/true);
  ASSERT_NE(l.port(), 0) << l.error();
  auto conn = platform::DialTcp("127.0.0.1", l.port(), std::chrono::steady_clock::now() + 5s);
  ASSERT_TRUE(conn);
  // Far more lines than a pipe holds.
  std::string all;
  for (int i = 0; i < 3000; i++) all += frame("U" + std::to_string(i));
  ASSERT_FALSE((*conn)->Write(all));
  bool eof = false;
  // All 3000 ACKs arrive although nobody reads standard output, so the answers do not wait for the
  // result lines to be written.
  std::string got = readUntil(**conn, 3000, &eof);
  EXPECT_EQ(std::count(got.begin(), got.end(), '\x1c'), 3000);
  auto start = std::chrono::steady_clock::now();
  testkit::ProcessResult end = l.Stop(SIGTERM, 5s);
  EXPECT_FALSE(end.timedOut);
  EXPECT_LT(std::chrono::steady_clock::now() - start, 2s);
  EXPECT_EQ(end.status, 0);
  // How many lines are lost depends on how many the pipe could hold, so the pattern takes any
  // number. Lost lines do not change the exit status.
  EXPECT_THAT(end.err, ContainsRegex("3000 messages on 1 connection: AA 3000; .*; [0-9]+ result "
                                     "lines lost\n$"));
}

TEST(ListenerEndToEnd, FramesFromConcurrentWritersAreNeverInterleavedInTheCapture) {
  std::string capture = testkit::WriteTempFile("concurrent.hl7", "");
  ListenerProcess l({"-save", capture});
  ASSERT_NE(l.port(), 0) << l.error();
  constexpr int kWriters = 20, kEach = 200;
  std::vector<std::thread> writers;
  // Sized before the threads start, and each thread writes only its own element, so no lock is
  // needed. A writer that fails returns early and leaves its 0, which the comparison with kEach
  // reports.
  std::vector<int> answered(kWriters, 0);
  for (int w = 0; w < kWriters; w++) {
    writers.emplace_back([&, w] {
      auto c = platform::DialTcp("127.0.0.1", l.port(), std::chrono::steady_clock::now() + 5s);
      if (!c) return;
      std::string all;
      for (int i = 0; i < kEach; i++) {
        all += frame("W" + std::to_string(w) + "-" + std::to_string(i));
      }
      // Small pieces, so that the writers' bytes arrive mixed in time.
      for (size_t at = 0; at < all.size(); at += 7) {
        if ((*c)->Write(std::string_view(all).substr(at, 7))) return;
      }
      bool eof = false;
      std::string got = readUntil(**c, kEach, &eof);
      answered[static_cast<size_t>(w)] =
          static_cast<int>(std::count(got.begin(), got.end(), '\x1c'));
    });
  }
  for (std::thread& t : writers) t.join();
  // The listener is stopped before the file is read, so the capture is complete.
  EXPECT_EQ(l.Stop(SIGTERM, 5s).status, 0);
  for (int w = 0; w < kWriters; w++) EXPECT_EQ(answered[static_cast<size_t>(w)], kEach) << w;
  std::ifstream in(capture, std::ios::binary);
  std::string saved((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // Every frame in the capture is one message whole, and each writer's come in its order.
  std::string_view rest = saved;
  std::string_view payload;
  hl7::FrameReader reader(1 << 20);
  // The message number expected next from each writer; a frame lost, repeated or out of order
  // makes the comparison below fail.
  std::vector<int> next(kWriters, 0);
  int frames = 0;
  while (reader.Read(rest, payload) == hl7::FrameReader::Next::kFrame) {
    frames++;
    size_t w = payload.find("|ADT^A01|W");
    ASSERT_NE(w, std::string_view::npos) << payload;
    // 10 is the length of the text searched for, so the number after the W begins there, and atoi
    // stops at the dash: W3-10 gives writer 3.
    int writer = std::atoi(std::string(payload.substr(w + 10)).c_str());
    ASSERT_TRUE(writer >= 0 && writer < kWriters) << payload;
    std::string id =
        "W" + std::to_string(writer) + "-" + std::to_string(next[static_cast<size_t>(writer)]++);
    EXPECT_EQ(hl7::Frame(payload), frame(id));
  }
  // 20 writers with 200 messages each make 4000 frames. With no discarded bytes there is nothing
  // between the frames either.
  EXPECT_EQ(frames, kWriters * kEach);
  EXPECT_EQ(reader.discarded(), 0u);
}

TEST(ListenerEndToEnd, TlsRenegotiationIsRefused) {
  const testkit::TestCerts& c = testkit::Certs();
  ListenerProcess l({"-tls", "-cert", c.localhostCert, "-key", c.localhostKey});
  ASSERT_NE(l.port(), 0) << l.error();
  testkit::RawClient raw(l.port());
  ASSERT_TRUE(raw.ok());
  int fd = raw.fd();
  // A TLS 1.2 client (1.3 has no renegotiation), willing to renegotiate.
  SSL_CTX* ctx = SSL_CTX_new(TLS_client_method());
  ASSERT_NE(ctx, nullptr);
  SSL_CTX_set_max_proto_version(ctx, TLS1_2_VERSION);
  SSL* ssl = SSL_new(ctx);
  // The SSL object uses the descriptor but does not own it: SSL_free leaves it open, and raw
  // closes it further down.
  SSL_set_fd(ssl, fd);
  ASSERT_EQ(SSL_connect(ssl), 1);
  std::string f = frame("R1");
  // A message answered first shows that the session works, so a failure of the next handshake is
  // due to the renegotiation itself.
  ASSERT_EQ(SSL_write(ssl, f.data(), static_cast<int>(f.size())), static_cast<int>(f.size()));
  char buf[4096];
  int n = SSL_read(ssl, buf, sizeof buf);
  ASSERT_GT(n, 0);
  EXPECT_NE(std::string(buf, static_cast<size_t>(n)).find("MSA|AA|R1\r"), std::string::npos);
  // This only marks the session for renegotiation; the exchange takes place in the
  // SSL_do_handshake below.
  ASSERT_EQ(SSL_renegotiate(ssl), 1);
  auto start = std::chrono::steady_clock::now();
  EXPECT_NE(SSL_do_handshake(ssl), 1);
  // This reason is set when the peer answers with the no_renegotiation alert, so it tells a
  // refusal from a connection that just broke.
  EXPECT_EQ(ERR_GET_REASON(ERR_peek_error()), SSL_R_NO_RENEGOTIATION);
  EXPECT_LT(std::chrono::steady_clock::now() - start, 4s);  // refused, not left to time out
  // OpenSSL keeps its errors in a queue for the thread; what is left in it could be taken for the
  // error of a later call.
  ERR_clear_error();
  SSL_free(ssl);
  SSL_CTX_free(ctx);
  raw.Close();
  // The listener serves on.
  testkit::ProcessResult ok =
      testkit::RunProcess({kTrellan, "-host", "localhost", "-port", std::to_string(l.port()),
                           "-sample", "-tls", "-ca", c.ca, "-timeout", "5s"},
                          "", 30s);
  EXPECT_EQ(ok.status, 0) << ok.out << ok.err;
  EXPECT_EQ(l.Stop(SIGTERM, 5s).status, 0);
}

}  // namespace
}  // namespace listener
