/*
 * Drives the sender end to end against scripted loopback receivers and compares its exit status,
 * both output streams and the frames that arrived. The Run suite pushes each case through runWith,
 * which either calls run() in this process or starts the built program, so both paths must give
 * the same text. Most Binary tests need a real process, because they close descriptors, send
 * signals or cap memory. Other tests call run() or smaller pieces such as InputFeed, summary and
 * exitCode directly. Status 0 means success, 1 a run that fell short, and 2 bad arguments or input
 * before anything was sent.
 */
#include <arpa/inet.h>
#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <exception>
#include <fstream>
#include <functional>
#include <new>
#include <regex>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "testing/address_space.h"
#include "testing/certs.h"
#include "testing/held_port.h"
#include "testing/input_fd.h"
#include "testing/listener_process.h"
#include "testing/mllp_listener.h"
#include "testing/raw_client.h"
#include "testing/subprocess.h"
#include "testing/wait.h"
#include "tools/trellan/main.h"

namespace trellan {
namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;
using ::testing::StartsWith;
using testkit::MllpListener;
using testkit::Reply;

// A message of the given control ID, with LF line ends as files often have them.
std::string msg(const std::string& id, const std::string& type = "ADT^A01") {
  // The control ID goes into both MSH-10 and PID-3 ("P" + id), so a test can tell a change to
  // MSH-10 alone from one that touched the rest. With a one-letter id and the default type the
  // message is 89 bytes, 60 for the MSH line and 29 for the PID line. Messages with ids of equal
  // length have equal size, which the offset and overwrite tests rely on.
  return "MSH|^~\\&|APP|FAC|RCV|RFAC|20260101120000||" + type + "|" + id + "|T|2.5.1\n" +
         "PID|1||P" + id + "^^^FAC^MR||DOE^JANE\n";
}

struct RunOutput {
  int status;
  std::string out;
  std::string err;
};

// Each run test runs twice: calling run() with string streams, and as the built program with
// pipes for its standard streams, as a user or a script runs it.
enum class Mode { kInProcess, kBinary };

// Fixture for tests that must hold in both modes. Each TEST_P body runs once per Mode, with
// GetParam() choosing the path inside runWith; tests that need signals or closed descriptors use
// TEST instead and start the program themselves.
class Run : public ::testing::TestWithParam<Mode> {
 protected:
  // Gives status, stdout and stderr in the same shape for both modes, so a test body need not know
  // which one it is in. `args` holds no program name: the binary's path is put in front here, and
  // run() is called without one. A program still running after 30 seconds fails the check on
  // timedOut.
  RunOutput runWith(std::vector<std::string> args, const std::string& input = "") {
    if (GetParam() == Mode::kBinary) {
      args.insert(args.begin(), std::string(TRELLAN_BINARY_DIR) + "/trellan");
      testkit::ProcessResult got = testkit::RunProcess(args, input, 30s);
      EXPECT_FALSE(got.timedOut);
      return {got.status, got.out, got.err};
    }
    testkit::InputFd in(input);
    std::ostringstream out, err;
    int status = run(args, in.fd(), out, err);
    return {status, out.str(), err.str()};
  }
};

INSTANTIATE_TEST_SUITE_P(Modes, Run, ::testing::Values(Mode::kInProcess, Mode::kBinary),
                         [](const ::testing::TestParamInfo<Mode>& p) {
                           return p.param == Mode::kBinary ? "Binary" : "InProcess";
                         });

// Appends the listener's address behind the given arguments. Nothing is put in front, so a caller
// that passes the program path first, as the Binary tests do, still has it at the head of the
// list.
std::vector<std::string> at(const MllpListener& l, std::vector<std::string> args) {
  args.insert(args.end(), {"-host", "127.0.0.1", "-port", std::to_string(l.port())});
  return args;
}

// Plays a script of replies against one run per case. Lines of stdout are compared by their start,
// because a -sample run makes a fresh control ID each time: "AA  MS" is the code padded to four
// columns and then the first letters of that ID.
TEST_P(Run, ReportsEachMessageOnTheRightStream) {
  struct Case {
    const char* name;
    std::vector<Reply> script;
    std::vector<std::string> args;
    std::string input;
    int status;
    std::vector<std::string> outLines;  // each must start the matching line of stdout
    std::string err;                    // stderr exactly
  };
  const std::string three = msg("M1") + msg("M2") + msg("M3");
  const Case cases[] = {
      {"sample accepted", {Reply::Ack("AA")}, {"-sample"}, "", 0, {"AA  MS"}, ""},
      {"sample commit accepted",
       {Reply::Ack("CA")},
       {"-sample", "-type", "oru^r01"},
       "",
       0,
       {"CA  MS"},
       ""},
      {"sample application error", {Reply::Ack("AE")}, {"-sample"}, "", 1, {"AE  MS"}, ""},
      {"one message and one refused block",
       {Reply::Ack("AA")},
       {"-file", "-"},
       "junk line\n" + msg("42"),
       1,
       {"AA  42  Message accepted"},
       "#1 rejected: 1 segment before the first MSH\n1 messages: AA 1; 0 errors; 1 rejected\n"},
      {"accepted, negative and silent",
       {Reply::Ack("AA"), Reply::Ack("AE"), Reply::Silent()},
       {"-file", "-", "-timeout", "300ms", "-rate", "100"},
       three,
       1,
       {"AA  M1  Message accepted",
        "AE  M2  Application error: the receiver could not process it; send it again later",
        "--  M3  delivery uncertain: no ACK within 300ms"},
       ""},  // checked below: the sending line and the summary
      {"acks from the capture are skipped",
       {Reply::Ack("AA")},
       {"-file", "-"},
       msg("9") + "MSH|^~\\&|R|R|A|A|20260101||ACK^A01|A9|P|2.5\nMSA|AA|9\n",
       0,
       {"AA  9  Message accepted"},
       ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    MllpListener listener(c.script);
    ASSERT_FALSE(listener.startError());
    RunOutput got = runWith(at(listener, c.args), c.input);
    EXPECT_EQ(got.status, c.status);
    std::vector<std::string> lines;
    std::istringstream out(got.out);
    for (std::string line; std::getline(out, line);) lines.push_back(line);
    ASSERT_EQ(lines.size(), c.outLines.size()) << got.out;
    for (size_t i = 0; i < lines.size(); i++) EXPECT_THAT(lines[i], StartsWith(c.outLines[i]));
    // An empty `err` is not compared here; the case with three results has its text built below,
    // as it holds a port known only once the listener is up.
    if (!c.err.empty()) {
      EXPECT_EQ(got.err, c.err);
    }
    // The summary counts codes and errors apart: M1 gives AA 1, M2 gives AE 1, and the silent M3,
    // having no ACK, is the 1 error.
    if (c.outLines.size() == 3) {
      EXPECT_EQ(got.err, "sending 3 messages to 127.0.0.1:" + std::to_string(listener.port()) +
                             " at 100/s\n3 messages: AA 1, AE 1; 1 errors; 0 rejected\n");
    }
  }
}

TEST_P(Run, MessagesThatNeverReachTheListenerAreNotSent) {
  // Declared outside the block so that the number outlives the listener, which is destroyed at the
  // closing brace.
  int port;
  {
    MllpListener closed;  // a port that was free a moment ago and is closed now
    port = closed.port();
  }
  RunOutput got =
      runWith({"-file", "-", "-host", "127.0.0.1", "-port", std::to_string(port), "-rate", "100"},
              msg("A") + msg("B") + msg("C") + msg("D"));
  EXPECT_EQ(got.status, 1);
  std::string addr = "127.0.0.1:" + std::to_string(port);
  EXPECT_THAT(got.out, StartsWith("--  A  not sent: connect to " + addr + " failed: "));
  // A, B and C each fail a connect of their own. That makes three in a row, so D is given up
  // without another try, yet it still gets its line and counts among the 4 errors.
  EXPECT_THAT(got.out, HasSubstr("\n--  D  not sent: 3 connection failures in a row\n"));
  EXPECT_THAT(got.err, HasSubstr("4 messages: no ACKs; 4 errors; 0 rejected\n"));
}

// No listener is started here: an empty stdout shows that no message got as far as a result line.
// Bad arguments and bad input both end with status 2, but the hint to run -h follows argument
// errors that came through parsing, and not input errors such as empty stdin or a missing file.
TEST_P(Run, InputAndUsageErrorsSendNothing) {
  struct Case {
    const char* name;
    std::vector<std::string> args;
    std::string input;
    int status;
    std::string err;  // stderr exactly, or its start when `prefixOnly`
    bool prefixOnly = false;
  };
  // White space alone counts as empty input. In the refused-blocks case the FS byte (0x1c) parts
  // the input, so PID and OBX become blocks #1 and #2, each with one segment before any MSH. The
  // bad -ca case also names a missing input file, so its message shows which of the two is looked
  // at first.
  const Case cases[] = {
      {"leftover argument",
       {"-sample", "extra", "more"},
       "",
       2,
       "trellan: unexpected argument \"extra\": pass the file with -file\n"
       "Run trellan -h for help.\n"},
      {"validation",
       {},
       "",
       2,
       "trellan: nothing to send: pass -file <path>, -file - for stdin, or -sample\n"
       "Run trellan -h for help.\n"},
      {"unknown sample type",
       {"-sample", "-type", "ADT^A02"},
       "",
       2,
       "trellan: unknown sample type \"ADT^A02\": use one of ADT^A01, ADT^A04, ADT^A08, "
       "ORU^R01\nRun trellan -h for help.\n"},
      {"empty stdin", {"-file", "-"}, " \r\n\t\n", 2, "trellan: stdin is empty\n"},
      {"nothing but refused blocks",
       {"-file", "-"},
       "PID|1\n\x1c\nOBX|1\n",
       2,
       "#1 rejected: 1 segment before the first MSH\n#2 rejected: 1 segment before the first "
       "MSH\ntrellan: no HL7 v2 messages to send in stdin\n"},
      {"missing file",
       {"-file", "/nonexistent/x.hl7"},
       "",
       2,
       "trellan: cannot read /nonexistent/x.hl7: no such file or directory\n"},
      {"bad -ca before the input is read",
       {"-file", "/nonexistent/x.hl7", "-tls", "-ca", "/nonexistent/ca.pem"},
       "",
       2,
       "trellan: cannot read -ca: open /nonexistent/ca.pem: no such file or directory\n"
       "Run trellan -h for help.\n"},
      {"parse error has no hint line",
       {"-port", "abc"},
       "",
       2,
       "invalid value \"abc\" for flag -port: parse error\n" + std::string(usageText),
       true},
      {"help", {"-h"}, "", 0, std::string(usageText), true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RunOutput got = runWith(c.args, c.input);
    EXPECT_EQ(got.status, c.status);
    EXPECT_EQ(got.out, "");
    if (c.prefixOnly) {
      EXPECT_THAT(got.err, StartsWith(c.err));
      EXPECT_THAT(got.err, Not(HasSubstr("Run trellan -h for help.")));
    } else {
      EXPECT_EQ(got.err, c.err);
    }
  }
}

// `-port 0` and the leftover word go unmentioned when -version is given, and the version goes to
// stdout with status 0. A -port value that is not a number fails while the flags are being parsed,
// before -version can take effect, so that run ends with 2.
TEST_P(Run, VersionWinsOverEverythingButParsing) {
  RunOutput got = runWith({"-version", "-port", "0", "leftover"});
  EXPECT_EQ(got.status, 0);
  EXPECT_EQ(got.out, versionLine());
  EXPECT_EQ(got.err, "");
  EXPECT_EQ(runWith({"-version", "-port", "abc"}).status, 2);
}

// The expected order is one "old -> new" line per message for the whole input, then the first
// result, then its raw ACK. The listener's view is checked too, since the announced ID must be the
// one that went out.
TEST_P(Run, NewIdWithVerboseShowsOldAndNewIdsFirst) {
  MllpListener listener({Reply::Ack("AA"), Reply::Ack("AA")});
  RunOutput got = runWith(at(listener, {"-file", "-", "-new-id", "-v", "-rate", "100"}),
                          msg("OLD1") + msg("OLD2"));
  EXPECT_EQ(got.status, 0);
  std::vector<std::string> lines;
  std::istringstream out(got.out);
  for (std::string line; std::getline(out, line);) lines.push_back(line);
  ASSERT_GE(lines.size(), 4u);
  EXPECT_THAT(lines[0], ::testing::MatchesRegex("#1 MSH-10 OLD1 -> MS[0-9A-Z]{12}"));
  EXPECT_THAT(lines[1], ::testing::MatchesRegex("#2 MSH-10 OLD2 -> MS[0-9A-Z]{12}"));
  // The new ID is the last 14 characters of the line: "MS" and 12 more.
  std::string newId = lines[0].substr(lines[0].size() - 14);
  EXPECT_THAT(lines[2], StartsWith("AA  " + newId + "  Message accepted"));
  EXPECT_THAT(lines[3], StartsWith("<VT>MSH|^~\\&|RCV|RFAC|APP|FAC|"));
  // The listener got the new ID in MSH-10, and the rest of the message unchanged.
  auto frames = listener.frames();
  ASSERT_EQ(frames.size(), 2u);
  EXPECT_EQ(testkit::ControlIdOf(frames[0].message), newId);
  // OLD1 also stands in PID-3 and must still be there: the ID is replaced in MSH-10, not wherever
  // the text occurs.
  EXPECT_THAT(frames[0].message, HasSubstr("PID|1||POLD1^^^FAC^MR||DOE^JANE\r"));
}

// In the raw ACK a line break comes after a <CR>. The first reply lacks the CR behind FS, so
// nothing ends its line and the next result, "AE  B", starts directly after <FS>.
TEST_P(Run, VerboseRawWithoutCrAfterFsRunsIntoTheNextLine) {
  MllpListener listener({Reply::Raw("\x0bMSA|AA|A\x1c"), Reply::Ack("AE")});
  RunOutput got = runWith(at(listener, {"-file", "-", "-v", "-rate", "100"}), msg("A") + msg("B"));
  EXPECT_EQ(got.status, 1);
  EXPECT_THAT(got.out, StartsWith("AA  A  Message accepted\n<VT>MSA|AA|A<FS>AE  B  "));
}

// The whole of stdout is compared, so a single control byte let through would fail the test. ESC,
// BEL and DEL come out as <ESC>, <BEL> and <DEL>, both in the result line and in the raw ACK that
// -v adds, and the real verdict, AE, stays at the start of the line.
TEST_P(Run, ControlBytesFromTheListenerNeverReachTheTerminal) {
  // A forged MSA-3 that would erase the line and write a verdict of its own.
  MllpListener listener(
      {Reply::Raw("\x0bMSA|AE|A|\x1b[2K\x1b[1GAA  A  Message accepted\x07\x7f\x1c\r")});
  RunOutput got = runWith(at(listener, {"-file", "-", "-v"}), msg("A"));
  EXPECT_EQ(got.status, 1);
  EXPECT_EQ(got.out,
            "AE  A  <ESC>[2K<ESC>[1GAA  A  Message accepted<BEL><DEL>\n"
            "<VT>MSA|AE|A|<ESC>[2K<ESC>[1GAA  A  Message accepted<BEL><DEL><FS><CR>\n");
}

// U+009B as two UTF-8 bytes comes out as <U+009B>, while a lone 0x9b, which is not valid UTF-8,
// comes out as <x9B>; the printable character c3 a9 passes through. The literals are split after
// \x9b because a hex escape takes every hex digit that follows, so "\x9b2" would be read as one
// value.
TEST_P(Run, C1ControlsFromTheListenerAreNamedToo) {
  // CSI as a UTF-8 character in MSA-3 and as a lone byte in the ERR text.
  MllpListener listener(
      {Reply::Raw("\x0bMSA|AE|A|\xc2\x9b"
                  "2Jcaf\xc3\xa9\rERR|||207|E||||\x9b"
                  "1m\x1c\r")});
  RunOutput got = runWith(at(listener, {"-file", "-", "-v"}), msg("A"));
  EXPECT_EQ(got.status, 1);
  EXPECT_EQ(got.out,
            "AE  A  <U+009B>2Jcaf\xc3\xa9  [ERR 207: <x9B>1m]\n"
            "<VT>MSA|AE|A|<U+009B>2Jcaf\xc3\xa9<CR>\nERR|||207|E||||<x9B>1m<FS><CR>\n");
}

// Both replies carry the same ERR segment, so the difference in output comes from the MSA code
// alone: AE gets the bracketed summary, AA does not. The summary joins the code and text of ERR-3
// with the text of ERR-8: "207 Application internal error: Patient not found".
TEST_P(Run, ShowsTheErrSummaryOfNegativeAnswersOnly) {
  const std::string err = "ERR|||207^Application internal error^HL70357|E||||Patient not found\r";
  MllpListener listener({Reply::Raw("\x0bMSA|AE|A\r" + err + "\x1c\r"),
                         Reply::Raw("\x0bMSA|AA|B\r" + err + "\x1c\r")});
  RunOutput got = runWith(at(listener, {"-file", "-", "-rate", "100"}), msg("A") + msg("B"));
  EXPECT_EQ(got.out,
            "AE  A  Application error: the receiver could not process it; send it again later"
            "  [ERR 207 Application internal error: Patient not found]\n"
            "AA  B  Message accepted\n");
}

TEST_P(Run, TlsWithCaAndTheInsecureWarningFirst) {
  const testkit::TestCerts& certs = testkit::Certs();
  testkit::ListenerOptions tls{
      .tls = true, .certFile = certs.localhostCert, .keyFile = certs.localhostKey};
  {
    MllpListener listener({Reply::Ack("AA")}, tls);
    RunOutput got = runWith({"-sample", "-host", "localhost", "-port",
                             std::to_string(listener.port()), "-tls", "-ca", certs.ca});
    EXPECT_EQ(got.status, 0) << got.err;
    EXPECT_THAT(got.out, StartsWith("AA  MS"));
    EXPECT_EQ(got.err, "");
  }
  {
    // With -insecure the warning must be the first line of stderr, ahead of the sending line. Two
    // messages are sent so that there is a sending line to come after it; the single sample above
    // leaves stderr empty.
    MllpListener listener({Reply::Ack("AA"), Reply::Ack("AA")}, tls);
    RunOutput got = runWith({"-file", "-", "-host", "127.0.0.1", "-port",
                             std::to_string(listener.port()), "-tls", "-insecure", "-rate", "100"},
                            msg("A") + msg("B"));
    EXPECT_EQ(got.status, 0) << got.err;
    EXPECT_THAT(got.err, StartsWith("warning: -insecure: the listener's certificate is not "
                                    "verified\nsending 2 messages to 127.0.0.1:"));
  }
  {
    // A certificate signed by a CA other than the one given fails the connect. The message counts
    // as not sent rather than uncertain, as no byte of it went out.
    MllpListener listener({Reply::Ack("AA")}, tls);
    RunOutput got = runWith({"-sample", "-host", "localhost", "-port",
                             std::to_string(listener.port()), "-tls", "-ca", certs.otherCa});
    EXPECT_EQ(got.status, 1);
    EXPECT_THAT(got.out, StartsWith("--  MS"));
    EXPECT_THAT(got.out, HasSubstr("not sent: connect to localhost:"));
  }
}

// A TLS 1.3 receiver that requires a client certificate refuses the session only after the
// sender's handshake is done, with an alert instead of an ACK: nothing reached it, and every
// refusal counts toward the three failed connects in a row.
TEST_P(Run, AReceiverThatRefusesTheTlsSessionGetsNothing) {
  const testkit::TestCerts& certs = testkit::Certs();
  struct Case {
    const char* name;
    std::vector<std::string> certFlags;
    std::string alert;
    bool hint;
  };
  // The alert differs with what the client shows: no certificate, or one from a CA the receiver
  // does not know. The hint belongs to the first case, where passing a certificate is what is
  // lacking.
  const Case cases[] = {
      {"no client certificate", {}, "certificate required", true},
      {"a certificate of another CA",
       {"-cert", certs.strangerClientCert, "-key", certs.strangerClientKey},
       "unknown CA",
       false},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    MllpListener listener({}, testkit::ListenerOptions{.tls = true,
                                                       .certFile = certs.localhostCert,
                                                       .keyFile = certs.localhostKey,
                                                       .clientCaFile = certs.ca});
    std::vector<std::string> args = {
        "-file", "-",   "-host",  "localhost", "-port", std::to_string(listener.port()),
        "-tls",  "-ca", certs.ca, "-rate",     "100"};
    args.insert(args.end(), tc.certFlags.begin(), tc.certFlags.end());
    RunOutput got = runWith(args, msg("A") + msg("B") + msg("C") + msg("D") + msg("E"));
    EXPECT_EQ(got.status, 1);
    const std::string refused = "not sent: the receiver refused the TLS session: " + tc.alert;
    EXPECT_EQ(got.out, "--  A  " + refused + "\n--  B  " + refused + "\n--  C  " + refused +
                           "\n--  D  not sent: 3 connection failures in a row\n"
                           "--  E  not sent: 3 connection failures in a row\n");
    const std::string hint =
        "hint: the receiver requires a client certificate: pass one with -cert and -key\n";
    // The hint stands once, between the sending line and the summary, though three sessions were
    // refused for the same reason.
    EXPECT_EQ(got.err, "sending 5 messages to localhost:" + std::to_string(listener.port()) +
                           " at 100/s\n" + (tc.hint ? hint : "") +
                           "5 messages: no ACKs; 5 errors; 0 rejected\n");
    // One connection for each of A, B and C; D and E are given up without connecting, so five
    // messages make three connections.
    EXPECT_EQ(listener.connections(), 3);
    EXPECT_TRUE(listener.frames().empty());
  }
  // The same receiver takes the messages of a client that shows the certificate it asks for.
  MllpListener listener({}, testkit::ListenerOptions{.tls = true,
                                                     .certFile = certs.localhostCert,
                                                     .keyFile = certs.localhostKey,
                                                     .clientCaFile = certs.ca});
  RunOutput got = runWith(
      {"-file", "-", "-host", "localhost", "-port", std::to_string(listener.port()), "-tls", "-ca",
       certs.ca, "-cert", certs.clientCert, "-key", certs.clientKeySec1, "-rate", "100"},
      msg("A") + msg("B"));
  EXPECT_EQ(got.status, 0) << got.err;
  EXPECT_EQ(got.out, "AA  A  Message accepted\nAA  B  Message accepted\n");
}

// With -enhanced a commit ACK is not the verdict: the application ACK that follows on the same
// connection is, and a receiver that never sends it leaves the run failed.
TEST_P(Run, EnhancedWaitsPastTheCommitAckForTheApplicationAck) {
  const std::string ae =
      "Application error: the receiver could not process it; send it again later";
  const std::string commitSentence =
      "commit ACK: the receiver has the message; it does not say what the application did";
  struct Case {
    const char* name;
    std::vector<Reply> script;
    std::vector<std::string> flags;
    std::string out, summary;
    int status;
    int connections;
  };
  // In the late-ACK case A gives up after 500ms, and its AE arrives at about 750ms, roughly 250ms
  // into the wait for B. It names A, so it is passed over and B's own AA is still awaited. Without
  // -enhanced the same kind of stray ACK makes B uncertain and C goes out on a new connection,
  // hence the 2.
  const Case cases[] = {
      {"the application ACK comes after the commit ACK",
       {Reply::CommitThen("AA", 50ms), Reply::CommitThen("AE", 50ms),
        Reply::CommitThen("CE", 50ms)},
       {"-enhanced"},
       "AA  A  Message accepted\nAE  B  " + ae +
           "\nCE  C  Commit error: the receiver could not store it; send it again later\n",
       "3 messages: AA 1, AE 1, CE 1; 0 errors; 0 rejected",
       1,
       1},
      {"a receiver in original mode answers at once",
       {Reply::Ack("AA"), Reply::Ack("AR"), Reply::Ack("AA")},
       {"-enhanced"},
       "AA  A  Message accepted\nAR  B  Application reject: the receiver rejected it for good; "
       "resending gets the same answer\nAA  C  Message accepted\n",
       "3 messages: AA 2, AR 1; 0 errors; 0 rejected",
       1,
       1},
      {"no application ACK in time, then one on the same connection",
       {Reply::Ack("CA"), Reply::CommitThen("AA", 10ms), Reply::CommitThen("AA", 10ms)},
       {"-enhanced", "-timeout", "300ms"},
       "CA  A  commit ACK; no application ACK within 300ms\nAA  B  Message accepted\n"
       "AA  C  Message accepted\n",
       "3 messages: AA 2; 1 errors; 0 rejected",
       1,
       1},
      {"the late application ACK of the message before is passed over, named under -v",
       {Reply::CommitThen("AE", 750ms), Reply::CommitThen("AA", 10ms), Reply::Ack("AA")},
       {"-enhanced", "-timeout", "500ms", "-v"},
       "CA  A  commit ACK; no application ACK within 500ms\n"
       "#2 passed over a late application ACK: AE for A\n"
       "AA  B  Message accepted\nAA  C  Message accepted\n",
       "3 messages: AA 2; 1 errors; 0 rejected",
       1,
       1},
      {"without -enhanced the commit ACK is the verdict, as before",
       {Reply::CommitThen("AA", 10ms), Reply::Ack("AA"), Reply::Ack("AA")},
       {},
       "CA  A  " + commitSentence +
           "\nAA  B  delivery uncertain: ACK AA names control id A, but the message sent was B\n"
           "AA  C  Message accepted\n",
       "3 messages: AA 1, CA 1; 1 errors; 0 rejected",
       1,
       2},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    MllpListener listener(tc.script);
    std::vector<std::string> args = at(listener, {"-file", "-", "-rate", "100"});
    args.insert(args.end(), tc.flags.begin(), tc.flags.end());
    RunOutput got = runWith(args, msg("A") + msg("B") + msg("C"));
    EXPECT_EQ(got.status, tc.status);
    // -v adds the raw ACKs, each frame read: only the lines of the results are compared here.
    std::string lines;
    std::istringstream out(got.out);
    for (std::string line; std::getline(out, line);) {
      // A raw ACK begins with "<VT>", and its MSA segment stands on a line of its own, so those
      // starts mark what to leave out. rfind(x, 0) looks at position 0 only, so a "<" later in a
      // line does not count.
      if (line.rfind("<", 0) != 0 && line.rfind("MSA", 0) != 0) lines += line + "\n";
    }
    EXPECT_EQ(lines, tc.out);
    EXPECT_THAT(got.err, HasSubstr(tc.summary + "\n"));
    EXPECT_EQ(listener.connections(), tc.connections);
    // Each message goes out exactly once in these cases: an uncertain verdict or a missing
    // application ACK is not followed by a resend.
    EXPECT_EQ(listener.frames().size(), 3u);
  }
}

// Against trellan-listener -enhanced, which writes the application ACK right behind the commit
// ACK, the verdict of a rule is what the sender reports.
TEST(Binary, EnhancedAgainstTheListenerReportsTheApplicationsVerdict) {
  // The rule turns message B into an AE with its own text, while A and C get AA. One listener
  // serves both rounds of the loop below.
  testkit::ListenerProcess listener({"-enhanced", "-rule", "MSH-10=B:AE:no such ward"});
  ASSERT_NE(listener.port(), 0) << listener.error();
  std::vector<std::string> args = {std::string(TRELLAN_BINARY_DIR) + "/trellan",
                                   "-file",
                                   "-",
                                   "-host",
                                   "127.0.0.1",
                                   "-port",
                                   std::to_string(listener.port()),
                                   "-rate",
                                   "100"};
  for (bool enhanced : {true, false}) {
    SCOPED_TRACE(enhanced ? "-enhanced" : "without -enhanced");
    std::vector<std::string> run = args;
    if (enhanced) run.push_back("-enhanced");
    testkit::ProcessResult got = testkit::RunProcess(run, msg("A") + msg("B") + msg("C"), 30s);
    if (enhanced) {
      EXPECT_EQ(got.status, 1) << got.err;
      EXPECT_EQ(got.out,
                "AA  A  Message accepted\nAE  B  no such ward  [ERR 207 Application internal "
                "error: no such ward]\nAA  C  Message accepted\n");
      EXPECT_THAT(got.err, HasSubstr("3 messages: AA 2, AE 1; 0 errors; 0 rejected\n"));
    } else {
      // The commit ACK is the verdict, and the application ACK behind it is dropped or read as
      // an ACK for another message, depending on how the two come in.
      EXPECT_THAT(got.out, StartsWith("CA  A  commit ACK"));
    }
  }
}

// Declared ahead of use; the definitions stand further down in this same unnamed namespace.
std::vector<std::string> linesOf(const std::string& text);
std::string trellanBinary();

// The records of a -log file, with what changes from run to run (the time, the latency, the
// control IDs that -new-id makes) put as TIME, LATENCY and NEW.
std::vector<std::string> logRecords(const std::string& path) {
  // The patterns are strict about form: six digits of fraction and a Z for the time, three digits
  // for the latency. A record in another format is not replaced and then fails the comparison, so
  // the format is tested along the way. They are static so as to be compiled once.
  static const std::regex time(
      "\"time\":\"[0-9]{4}-[0-9]{2}-[0-9]{2}T[0-9]{2}:[0-9]{2}:[0-9]{2}"
      "\\.[0-9]{6}Z\"");
  static const std::regex latency("\"latency_ms\":[0-9]+\\.[0-9]{3}");
  // Matches generated IDs, which start with MS; a test's own IDs such as "A" stay readable in the
  // record.
  static const std::regex fresh("\"control_id\":\"MS[0-9A-Z]+\"");
  std::vector<std::string> records;
  for (const std::string& line : linesOf(testkit::ReadTextFile(path))) {
    std::string r = std::regex_replace(line, time, "TIME");
    r = std::regex_replace(r, latency, "LATENCY");
    records.push_back(std::regex_replace(r, fresh, "NEW"));
  }
  return records;
}

// Every result line has its record in the -log file, with the verdict that the code column
// cannot give; then the summary's.
TEST_P(Run, LogRecordsEachResultAndTheSummary) {
  // The mode is part of the name, run-0.jsonl or run-1.jsonl, so the two instances of this test do
  // not share a log. Sharing would matter, since a run appends to the file it finds.
  const std::string log =
      testkit::WriteTempFile("run-" + std::to_string(GetParam() == Mode::kBinary) + ".jsonl", "");
  // One reply for each verdict that an ACK can bring about here: accepted, commit-accepted,
  // negative and uncertain. The last is an AA that names control ID X, not D, so the good code
  // must not count as acceptance.
  MllpListener listener({Reply::Ack("AA"), Reply::Ack("CA"),
                         Reply::Raw("\x0b" + testkit::AckFor(msg("C"), "AE", "C") +
                                    "ERR|||207^Application internal error|E||||no bed\r\x1c\r"),
                         Reply::Ack("AA", "X")});
  RunOutput got = runWith(at(listener, {"-file", "-", "-rate", "100", "-log", log}),
                          "NOT HL7\n" + msg("A") + msg("B") + msg("C") + msg("D"));
  EXPECT_EQ(got.status, 1);
  const std::string ae =
      "Application error: the receiver could not process it; send it again later";
  EXPECT_EQ(
      got.out,
      "AA  A  Message accepted\n"
      "CA  B  commit ACK: the receiver has the message; it does not say what the "
      "application did\n"
      "AE  C  " +
          ae +
          "  [ERR 207 Application internal error: no bed]\n"
          "AA  D  delivery uncertain: ACK AA names control id X, but the message sent was D\n");
  // 89 bytes for a one-letter ID; the messages A to D have the same length, which lets tail()
  // compute offsets by multiplication.
  const int64_t bytes = static_cast<int64_t>(msg("A").size());  // LF ends become CR
  auto head = [&](int index, const char* id) {
    // Indexes count blocks, not messages: the refused "NOT HL7" line is #1, so A to D are 2 to 5.
    // They share connection 1.
    return "{TIME,\"event\":\"result\",\"index\":" + std::to_string(index) +
           ",\"conn\":1,\"control_id\":\"" + id + "\"";
  };
  // Each message's first byte in the input: after the refused line, one message after another.
  auto tail = [&](int64_t n) {
    // 8 is the length of "NOT HL7" and its LF, so A to D start at 8, 97, 186 and 275.
    return "LATENCY,\"bytes\":" + std::to_string(bytes) +
           ",\"offset\":" + std::to_string(8 + n * bytes) + "}";
  };
  // D's AA is not among the codes of the summary: it counts as the one error, so AA stays at 1.
  EXPECT_EQ(
      logRecords(log),
      (std::vector<std::string>{
          head(2, "A") + R"(,"verdict":"accepted","ack_code":"AA","text":"Message accepted",)" +
              tail(0),
          head(3, "B") +
              R"(,"verdict":"commit-accepted","ack_code":"CA","text":"commit ACK: the receiver has the message; it does not say what the application did",)" +
              tail(1),
          head(4, "C") + R"(,"verdict":"negative","ack_code":"AE","text":")" + ae +
              R"(","err":"207 Application internal error: no bed",)" + tail(2),
          head(5, "D") +
              R"(,"verdict":"uncertain","ack_code":"AA","text":"delivery uncertain: ACK AA names control id X, but the message sent was D",)" +
              tail(3),
          R"({TIME,"event":"summary","messages":4,"codes":{"AA":1,"CA":1,"AE":1},"errors":1,"rejected":1})",
      }));

  // A message never sent has no connection, bytes or latency; -new-id keeps the ID it had.
  testkit::HeldPort refused;
  got = runWith({"-file", "-", "-host", "127.0.0.1", "-port", std::to_string(refused.port()),
                 "-new-id", "-log", log},
                msg("E"));
  EXPECT_EQ(got.status, 1);
  std::vector<std::string> records = logRecords(log);
  // The first run left four results and a summary, and this one appends a result and a summary: 5
  // + 2 = 7, with the new ones at 5 and 6.
  ASSERT_EQ(records.size(), 7u);
  EXPECT_EQ(records[5],
            "{TIME,\"event\":\"result\",\"index\":1,NEW,\"original_id\":\"E\",\"verdict\":"
            "\"not-sent\",\"text\":\"not sent: connect to 127.0.0.1:" +
                std::to_string(refused.port()) + " failed: connection refused\",\"offset\":0}");
  EXPECT_EQ(records[6],
            R"({TIME,"event":"summary","messages":1,"codes":{},"errors":1,"rejected":0})");
}

// The system's monotonic time, and a wall time that stands still where the test puts it.
class StillWall final : public platform::Clock {
 public:
  explicit StillWall(platform::WallTime wall) : wall_(wall) {}
  // Real time, so that the rate and the timeouts of a run still pass while the wall time is
  // frozen.
  platform::MonoTime Now() const override { return std::chrono::steady_clock::now(); }
  platform::WallTime Wall() const override { return wall_; }

 private:
  platform::WallTime wall_;
};

// The number behind a control ID "MS<base 36>".
int64_t idNumber(const std::string& id) {
  // Reads the digits as base 36, 0-9 and then A-Z: "MS10" gives 1 * 36 + 0 = 36 and "MS1Z" gives
  // 36 + 35 = 71. Letters must be upper case, and the ID needs its two leading characters, as
  // substr(2) throws on anything shorter.
  int64_t n = 0;
  for (char c : id.substr(2)) n = n * 36 + (c <= '9' ? c - '0' : c - 'A' + 10);
  return n;
}

// The run reads the wall time from its clock: the sample's MSH-7 and EVN-2, the control IDs
// (still strictly increasing on a clock that stands still) and the -log records' times.
TEST(InProcess, TheWallTimeIsTheRunsClocks) {
  using namespace std::chrono;
  // A date far from the present, so that a value taken from the system's clock by mistake does not
  // match. As nanoseconds since 1970 it still fits into a signed 64-bit number, which lasts until
  // the year 2262.
  const platform::WallTime wall = sys_days{year{2200} / 1 / 2} + 3h + 4min + 5s + 678ms;
  const int64_t wallNanos = duration_cast<nanoseconds>(wall.time_since_epoch()).count();
  StillWall clock(wall);
  const std::string log = testkit::WriteTempFile("clock.jsonl", "");
  MllpListener listener({Reply::Ack("AA")});
  std::ostringstream out, err;
  // The input descriptor is -1 because -sample reads no input.
  int status =
      run(at(listener, {"-sample", "-log", log}), -1, out, err, ProgressTerminal{}, nullptr, clock);
  ASSERT_EQ(status, 0) << err.str();
  ASSERT_EQ(listener.frames().size(), 1u);
  const std::string sent = listener.frames()[0].message;
  const std::string mshLine = sent.substr(0, sent.find('\r'));
  // The pieces are views into mshLine, which therefore has to stay alive as long as `msh` is used.
  std::vector<std::string_view> msh = platform::SplitAll(mshLine, '|');
  ASSERT_GE(msh.size(), 10u);
  // The separator after "MSH" is itself field 1, so piece i is MSH-(i+1): piece 6 is MSH-7, the
  // message time, and piece 9 is MSH-10.
  EXPECT_EQ(msh[6], "22000102030405");
  EXPECT_THAT(sent, HasSubstr("\rEVN|A01|22000102030405\r"));
  const std::string id(msh[9]);
  // The number in the ID comes from the wall time in nanoseconds. More than that is allowed too,
  // because IDs must keep increasing even when the clock does not move.
  EXPECT_GE(idNumber(id), wallNanos);
  EXPECT_EQ(out.str(), "AA  " + id + "  Message accepted\n");
  std::vector<std::string> records = linesOf(testkit::ReadTextFile(log));
  ASSERT_EQ(records.size(), 2u);
  EXPECT_THAT(records[0],
              StartsWith(R"({"time":"2200-01-02T03:04:05.678000Z","event":"result","index":1,)"));
  EXPECT_THAT(records[0], HasSubstr(R"("control_id":")" + id + R"(")"));
  EXPECT_THAT(records[1], StartsWith(R"({"time":"2200-01-02T03:04:05.678000Z","event":"summary")"));

  // -new-id: the frozen wall time gives each message the next number.
  MllpListener two({Reply::Ack("AA"), Reply::Ack("AA")});
  testkit::InputFd in(msg("A") + msg("B"));
  std::ostringstream out2, err2;
  status = run(at(two, {"-file", "-", "-new-id", "-v", "-rate", "100"}), in.fd(), out2, err2,
               ProgressTerminal{}, nullptr, clock);
  ASSERT_EQ(status, 0) << err2.str();
  std::vector<std::string> lines = linesOf(out2.str());
  ASSERT_GE(lines.size(), 3u) << out2.str();
  const std::string renamed = lines[0].substr(lines[0].find("-> ") + 3);
  EXPECT_EQ(lines[0], "#1 MSH-10 A -> " + renamed);
  // The clock has not moved since the first run, so a number taken from the time alone would
  // repeat; it must be beyond the ID of the earlier run in this process. Within this run the two
  // IDs are consecutive.
  EXPECT_GT(idNumber(renamed), idNumber(id));
  EXPECT_EQ(lines[1], "#2 MSH-10 B -> " + controlIDText(idNumber(renamed) + 1));
  EXPECT_EQ(lines[2], "AA  " + renamed + "  Message accepted");
}

TEST_P(Run, ALogThatCannotBeOpenedSendsNothingAndOneThatCannotBeWrittenFailsTheRun) {
  MllpListener listener;
  // The log is opened before anything is sent: a missing directory ends the run with 2 and without
  // a single connection, and stdout stays empty.
  RunOutput got = runWith(at(listener, {"-sample", "-log", "/nonexistent/dir/run.jsonl"}));
  EXPECT_EQ(got.status, 2);
  EXPECT_EQ(got.err,
            "trellan: cannot open -log /nonexistent/dir/run.jsonl: no such file or "
            "directory\n");
  EXPECT_EQ(got.out, "");
  EXPECT_EQ(listener.connections(), 0);

  // A full disk: the records are lost, the messages are not.
  got = runWith(at(listener, {"-file", "-", "-rate", "100", "-log", "/dev/full"}),
                msg("A") + msg("B"));
  // Both messages were accepted and the summary says so, yet the run ends with 1, because its
  // record is incomplete.
  EXPECT_EQ(got.status, 1);
  EXPECT_EQ(got.out, "AA  A  Message accepted\nAA  B  Message accepted\n");
  EXPECT_THAT(got.err, HasSubstr("trellan: cannot write to -log /dev/full: no space left on "
                                 "device; sending goes on\n"));
  EXPECT_THAT(got.err, HasSubstr("2 messages: AA 2; 0 errors; 0 rejected\n"));
  EXPECT_EQ(listener.frames().size(), 2u);
}

// A run killed outright leaves the record of every message whose result was out.
TEST(Binary, AKilledRunLeavesEveryFinishedMessageInTheLog) {
  const std::string log = testkit::WriteTempFile("killed.jsonl", "");
  MllpListener listener({Reply::Ack("AA"), Reply::Ack("AE"), Reply::Silent()});
  bool killed = false;
  auto got = testkit::RunProcess(
      at(listener, {trellanBinary(), "-file", "-", "-rate", "100", "-log", log}),
      msg("A") + msg("B") + msg("C") + msg("D"), 30s,
      {.signalWhen = [&](const std::string& out, const std::string&) {
        // Waits for two result lines and for the third frame at the listener, so the kill lands
        // while C is out and its ACK, which never comes, is being awaited. C must then have no
        // record. Returning 0 sends nothing, and the flag keeps it to one signal.
        if (killed || linesOf(out).size() < 2 || !listener.WaitForFrames(3, 0ms)) return 0;
        killed = true;
        return SIGKILL;
      }});
  ASSERT_TRUE(killed);
  // 128 plus the signal number, 9 for SIGKILL, makes 137. The program had no chance to write a
  // summary, which leaves exactly two records.
  EXPECT_EQ(got.status, 128 + SIGKILL);
  std::vector<std::string> records = logRecords(log);
  ASSERT_EQ(records.size(), 2u) << testkit::ReadTextFile(log);
  EXPECT_THAT(records[0], HasSubstr(R"("control_id":"A","verdict":"accepted")"));
  EXPECT_THAT(records[1], HasSubstr(R"("control_id":"B","verdict":"negative")"));
}

// A log rotated away mid-run is created again at its path, as the listener's and the proxy's
// record files are.
TEST(Binary, ALogRemovedMidRunIsCreatedAgain) {
  const std::string log = testkit::WriteTempFile("rotated.jsonl", "");
  MllpListener listener;
  bool removed = false;
  auto got =
      testkit::RunProcess(at(listener, {trellanBinary(), "-file", "-", "-rate", "5", "-log", log}),
                          msg("A") + msg("B") + msg("C"), 30s,
                          {.signalWhen = [&](const std::string& out, const std::string&) {
                            // The callback serves as a hook into the running program and sends no
                            // signal: it returns 0 on each path. At 5 messages a second there are
                            // about 200ms between messages, which leaves room to remove the file
                            // after the first result line and before the second.
                            if (!removed && linesOf(out).size() == 1) {
                              removed = true;
                              EXPECT_EQ(unlink(log.c_str()), 0);
                            }
                            return 0;
                          }});
  EXPECT_EQ(got.status, 0) << got.err;
  ASSERT_TRUE(removed);
  EXPECT_THAT(got.err, HasSubstr("trellan: the -log file " + log +
                                 " was removed or replaced; the records go on in the file now "
                                 "at that path\n"));
  std::vector<std::string> records = logRecords(log);
  // The record of A went with the removed file, and the number that follows is checked as a lower
  // bound only: a result record in front and the summary at the end.
  ASSERT_GE(records.size(), 2u);
  EXPECT_THAT(records.front(), HasSubstr(R"("index":)"));
  EXPECT_THAT(records.back(), HasSubstr(R"("event":"summary","messages":3)"));
}

TEST(Summary, CountsCodesInFixedOrderAndEverythingElseAsErrors) {
  auto result = [](Status s, std::string code) {
    return Result{.Outcome = Outcome{.Status = s, .Code = std::move(code), .Text = "x"}};
  };
  EXPECT_EQ(summary({}, 0), "0 messages: no ACKs; 0 errors; 0 rejected");
  // Six results: the uncertain one carries AA but counts as an error along with the one not sent,
  // so AA is 2 and errors are 2. The codes come out as AA, CA, CR although CR was first in the
  // list.
  EXPECT_EQ(summary({result(Status::Negative, "CR"), result(Status::Accepted, "AA"),
                     result(Status::CommitAccepted, "CA"), result(Status::Accepted, "AA"),
                     result(Status::Uncertain, "AA"), result(Status::NotSent, "")},
                    2),
            "6 messages: AA 2, CA 1, CR 1; 2 errors; 2 rejected");
  // Accepted and commit-accepted both count as success. One refused block is enough for status 1
  // even if the results are good, and an empty run gives 0.
  EXPECT_EQ(exitCode({result(Status::Accepted, "AA"), result(Status::CommitAccepted, "CA")}, 0), 0);
  EXPECT_EQ(exitCode({result(Status::Accepted, "AA")}, 1), 1);
  EXPECT_EQ(exitCode({result(Status::Negative, "AE")}, 0), 1);
  EXPECT_EQ(exitCode({}, 0), 0);
}

// The message as msg() makes it, as it goes on the wire: each segment followed by CR.
std::string sent(const std::string& id) {
  // LF is replaced by CR one byte for one, so sizes taken from msg() hold for the wire form as
  // well.
  std::string m = msg(id);
  std::replace(m.begin(), m.end(), '\n', '\r');
  return m;
}

TEST(RunInputFile, WhatIsSentIsTheFileAsItWasReadWhateverHappensToItThen) {
  // Each case changes the file while the run is between its first and second message. Whatever the
  // change, the three frames must carry the original bytes, so the run must not depend on what the
  // path holds once sending has started.
  const std::string original = msg("A") + msg("B") + msg("C");
  struct Case {
    const char* name;
    std::function<void(const std::string&)> change;  // of the file at the path
    bool newID;
  };
  // Opened without O_TRUNC, so bytes are replaced inside the existing file, and a write within its
  // length leaves the size as it was. The lambda returns nothing because ASSERT_* needs a void
  // function.
  auto writeAt = [](const std::string& path, off_t at, const std::string& bytes) {
    int fd = ::open(path.c_str(), O_WRONLY);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::pwrite(fd, bytes.data(), bytes.size(), at), static_cast<ssize_t>(bytes.size()));
    ::close(fd);
  };
  const Case cases[] = {
      {"cut at a message boundary, as copy-and-truncate rotation does",
       [&](const std::string& path) {
         // Cuts after the first 89 bytes, the end of message A, so what is left is still a
         // well-formed file with one message.
         ASSERT_EQ(::truncate(path.c_str(), static_cast<off_t>(msg("A").size())), 0);
       },
       false},
      {"cut to nothing", [](const std::string& path) { ASSERT_EQ(::truncate(path.c_str(), 0), 0); },
       false},
      {"the rest written over in place",
       [&](const std::string& path) {
         // X and Y are as long as B and C, so the file keeps its size and message boundaries and
         // differs only in content.
         writeAt(path, static_cast<off_t>(msg("A").size()), msg("X") + msg("Y"));
       },
       false},
      {"rewritten at the same size, its time set back",
       [&](const std::string& path) {
         struct stat st;
         ASSERT_EQ(::stat(path.c_str(), &st), 0);
         writeAt(path, 0, msg("X") + msg("Y") + msg("Z"));
         // Access time first, then modification time, the order utimensat expects. With both put
         // back and the size unchanged, a check of size and modification time would notice
         // nothing.
         struct timespec times[2] = {st.st_atim, st.st_mtim};
         ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
       },
       false},
      {"MSH lines added, with -new-id",
       [&](const std::string& path) {
         // The temporary stream is closed at the end of this statement, so the added lines are in
         // the file when the change returns.
         std::ofstream(path, std::ios::binary | std::ios::app)
             << msg("N1") + msg("N2") + "MSH|^~\\&|X|Y|||||ADT^A01|N3\n";
       },
       true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // mkstemp writes the chosen name over the X's in `path`, so the string holds the real file
    // name from then on.
    std::string path = ::testing::TempDir() + "trellan-run-XXXXXX";
    int fd = ::mkstemp(path.data());
    ASSERT_GE(fd, 0);
    ::close(fd);
    std::ofstream(path, std::ios::binary) << original;
    MllpListener listener({Reply::Ack("AA"), Reply::Ack("AA"), Reply::Ack("AA")});
    // Once the first frame is in, well before the second is due, the file changes.
    std::thread changer([&] {
      (void)testkit::WaitUntil([&] { return !listener.frames().empty(); }, 5s);
      // Runs after 5 seconds at the latest, even when no frame came in, so the thread ends and the
      // join below does not hang.
      c.change(path);
    });
    // Ten messages a second puts about 100ms between them, the gap in which the change takes
    // place.
    std::vector<std::string> args = {"-file", path, "-rate", "10"};
    if (c.newID) args.insert(args.end(), {"-new-id", "-v"});
    std::ostringstream out, err;
    int status = run(at(listener, args), -1, out, err);
    // Must come before any ASSERT that can leave the scope: destroying a thread that is still
    // joinable ends the process. It also makes sure that the change is over before the file is
    // removed.
    changer.join();
    ::unlink(path.c_str());

    EXPECT_EQ(status, 0) << err.str();
    EXPECT_EQ(err.str(), "sending 3 messages to 127.0.0.1:" + std::to_string(listener.port()) +
                             " at 10/s\n3 messages: AA 3; 0 errors; 0 rejected\n");
    std::vector<std::string> ids = {"A", "B", "C"};
    if (c.newID) {
      // -v announces the new IDs first; those are the IDs sent, and no others.
      std::istringstream lines(out.str());
      std::string line;
      for (size_t i = 0; i < ids.size() && std::getline(lines, line); i++) {
        ASSERT_THAT(line, ::testing::MatchesRegex("#[1-3] MSH-10 [ABC] -> MS[0-9A-Z]{12}"));
        ids[i] = line.substr(line.size() - 14);
      }
    }
    std::string results;
    for (const std::string& id : ids) results += "AA  " + id + "  Message accepted\n";
    // With -v stdout also holds the announcements and the raw ACKs, so the exact comparison is
    // left to the runs without -new-id; the loop below looks for the result lines in both kinds of
    // run.
    if (!c.newID) {
      EXPECT_EQ(out.str(), results);
    }
    for (const std::string& id : ids) {
      EXPECT_THAT(out.str(), HasSubstr("AA  " + id + "  Message accepted\n"));
    }
    auto frames = listener.frames();
    ASSERT_EQ(frames.size(), 3u);
    for (size_t i = 0; i < frames.size(); i++) {
      std::string want = sent(std::string(1, static_cast<char>('A' + i)));
      // Puts the new ID in place of the one letter behind "ADT^A01|", which is 8 characters long;
      // the same letter in PID-3 stays.
      if (c.newID) want.replace(want.find("ADT^A01|") + 8, 1, ids[i]);
      EXPECT_EQ(frames[i].message, want);
    }
  }
}

TEST(InputFeed, NeverHandsOutMoreMessagesThanWereCountedOrGivenIds) {
  // Block 1 is refused and block 3 an ACK: the messages are blocks 2, 4 and 5.
  const std::string input = "PID|1\n" + msg("A") + msg("K", "ACK^A01") + msg("B") + msg("C");
  // An empty list means that messages keep their own IDs. Case holds its list by reference, so
  // both lists must outlive the table.
  const std::vector<int64_t> none;
  // In base 36 these are "10" and "11", which gives MS10 and MS11.
  const std::vector<int64_t> two = {36, 37};
  struct Case {
    const char* name;
    size_t counted;
    const std::vector<int64_t>& newIDs;
    std::vector<std::string> ids;  // handed out, in order
    std::string err;
  };
  // The limit counts messages, but the error names a block: with two counted, A and B (blocks 2
  // and 4) go out and the next message is C, block #5. The shorter of the count and the ID list
  // sets the limit, as the case with 3 counted and 2 IDs shows.
  const Case cases[] = {
      {"as counted", 3, none, {"A", "B", "C"}, ""},
      {"more than counted",
       2,
       none,
       {"A", "B"},
       "more messages than the 2 counted before sending: #5 and later messages were not sent"},
      {"more than IDs were chosen for",
       3,
       two,
       {"MS10", "MS11"},
       "more messages than the 2 counted before sending: #5 and later messages were not sent"},
      {"fewer than counted",
       4,
       none,
       {"A", "B", "C"},
       "3 messages found while sending, not the 4 counted before"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    InputFeed feed(input, c.counted, c.newIDs);
    std::vector<std::string> ids;
    MessageRef m;
    while (feed.Next(m)) {
      ids.push_back(std::string(m.ControlID));
      // The frame is the message as it is written, its MSH-10 the ID handed out.
      EXPECT_EQ(m.Frame, "\x0b" + std::string(m.Message) + "\x1c\r");
      EXPECT_THAT(std::string(m.Message), HasSubstr("|ADT^A01|" + ids.back() + "|T|"));
      // There are five blocks in the input, so more than five IDs would mean that Next does not
      // come to an end; the ASSERT breaks such a loop.
      ASSERT_LE(ids.size(), 5u);
    }
    // Asking again after the end must give false again, not start over.
    EXPECT_FALSE(feed.Next(m));
    EXPECT_EQ(ids, c.ids);
    EXPECT_EQ(feed.err() ? feed.err().text() : "", c.err);
  }
  // NULs in the MSH line are dropped before the new ID goes in; the other fields stay.
  const std::string withNuls =
      std::string("MSH|^~\\&|A\0PP||||||ADT^A01| O\0LD |T|2.5\nPID|1\n", 46);
  // withNuls is built with an explicit length of 46, because a plain literal would end at its
  // first NUL. One message is counted and two IDs are there: a spare ID is no error.
  InputFeed feed(withNuls, 1, two);
  MessageRef m;
  ASSERT_TRUE(feed.Next(m));
  EXPECT_EQ(m.ControlID, "MS10");
  // The NUL inside MSH-3 is gone, giving APP, and the whole of MSH-10, blanks included, has given
  // way to MS10.
  EXPECT_EQ(m.Frame, "\x0bMSH|^~\\&|APP||||||ADT^A01|MS10|T|2.5\rPID|1\r\x1c\r");
  EXPECT_FALSE(feed.Next(m));
  EXPECT_FALSE(feed.err());
}

// Runs `args` in this process with its address space allowed to grow by 256 MiB only, and
// gives 0 when the run ends with status 2, nothing on standard output and `wantErr` on
// standard error. Port 9 on the loopback is closed: a message that got as far as sending would
// come out "not sent" on standard output.
int runUnderMemoryLimit(std::vector<std::string> args, const std::string& wantErr) {
  // 3 stands apart from 1, so that a limit which could not be set is told from wrong output by the
  // exit code in the death test's report.
  if (!testkit::LimitAddressSpace(uint64_t{256} << 20)) return 3;
  args.insert(args.end(), {"-host", "127.0.0.1", "-port", "9"});
  std::ostringstream out, err;
  int status = run(args, -1, out, err);
  return status == 2 && out.str().empty() && err.str() == wantErr ? 0 : 1;
}

TEST(RunOutOfMemory, ReadingIsAnInputErrorAndNothingIsSent) {
  struct Case {
    const char* name;
    std::vector<std::string> args;
    std::string err;
  };
  // /dev/zero never ends.
  const Case cases[] = {
      {"-file", {"-file", "/dev/zero"}, "trellan: cannot read /dev/zero: cannot allocate memory\n"},
      {"-ca",
       {"-sample", "-tls", "-ca", "/dev/zero"},
       "trellan: cannot read -ca: read /dev/zero: cannot allocate memory\n"
       "Run trellan -h for help.\n"},
      {"-cert",
       {"-sample", "-tls", "-cert", "/dev/zero", "-key", "/dev/zero"},
       "trellan: cannot load -cert/-key: read /dev/zero: cannot allocate memory\n"
       "Run trellan -h for help.\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // EXPECT_EXIT runs the statement in a child process, so the memory limit does not stay on this
    // one. _Exit ends the child at once with the returned number, without running destructors or
    // exit handlers.
    EXPECT_EXIT(std::_Exit(runUnderMemoryLimit(c.args, c.err)), ::testing::ExitedWithCode(0), "");
  }
}

// The built program writing into a pipe that nobody reads any more (trellan ... | head -1).
TEST(Binary, AClosedStdoutChangesNothingThatIsSent) {
  MllpListener listener;
  auto got = testkit::RunProcess(
      at(listener, {std::string(TRELLAN_BINARY_DIR) + "/trellan", "-file", "-", "-rate", "100"}),
      msg("A") + msg("B") + msg("C"), 30s, /*closeStdout=*/true);
  EXPECT_FALSE(got.timedOut);
  // Losing the reader of stdout is not a failure of the sending: the program must neither die of
  // SIGPIPE nor stop early, and still ends with 0 and its summary on stderr.
  EXPECT_EQ(got.status, 0);
  auto frames = listener.frames();
  ASSERT_EQ(frames.size(), 3u);
  EXPECT_EQ(testkit::ControlIdOf(frames[2].message), "C");
  EXPECT_THAT(got.err, HasSubstr("3 messages: AA 3; 0 errors; 0 rejected\n"));
}

// The TLS policy is the program's own: a configuration that lowers the security level for
// everything else on the machine does not make a weak certificate acceptable.
TEST(Binary, IgnoresAnOpenSslConfigurationThatLowersTheSecurityLevel) {
  const testkit::TestCerts& certs = testkit::Certs();
  // As a system default, SECLEVEL=0 and a TLSv1 minimum would let OpenSSL accept short RSA keys
  // and SHA-1 signatures in a program that sets no policy of its own.
  std::string conf = testkit::WriteTempFile("weak-openssl.cnf",
                                            "openssl_conf = weak\n"
                                            "[weak]\nssl_conf = weak_ssl\n"
                                            "[weak_ssl]\nsystem_default = weak_default\n"
                                            "[weak_default]\nCipherString = DEFAULT@SECLEVEL=0\n"
                                            "MinProtocol = TLSv1\n");
  for (const auto& [cert, key] :
       {std::pair{certs.rsa1024Cert, certs.rsa1024Key}, std::pair{certs.sha1Cert, certs.sha1Key}}) {
    SCOPED_TRACE(cert);
    MllpListener listener({},
                          testkit::ListenerOptions{
                              .tls = true, .certFile = cert, .keyFile = key, .weakSecurity = true});
    // env sets OPENSSL_CONF for the started program alone, so the listener in this process does
    // not read the file.
    auto got = testkit::RunProcess(
        {"/usr/bin/env", "OPENSSL_CONF=" + conf, std::string(TRELLAN_BINARY_DIR) + "/trellan",
         "-sample", "-host", "localhost", "-port", std::to_string(listener.port()), "-tls", "-ca",
         certs.ca},
        "", 30s);
    EXPECT_FALSE(got.timedOut);
    EXPECT_EQ(got.status, 1);
    EXPECT_THAT(got.out, HasSubstr("not sent: connect to localhost:"));
    EXPECT_THAT(got.out, HasSubstr("certificate verify failed"));
    EXPECT_TRUE(listener.frames().empty());
  }
}

std::string trellanBinary() { return std::string(TRELLAN_BINARY_DIR) + "/trellan"; }

// The lines of a text.
std::vector<std::string> linesOf(const std::string& text) {
  // std::getline gives no empty line after a final LF, so "a\nb\n" is two lines; the counts of
  // result lines in the tests rest on that.
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

// A program started without one of its standard streams (as a cron job or a daemon wrapper
// may start it) must not hand that descriptor to the connection: the listener gets the
// frames and not one byte more, the result lines and raw ACKs (-v) included.
TEST(Binary, AClosedStandardStreamReceivesNothingFromTheConnection) {
  const testkit::TestCerts& certs = testkit::Certs();
  const std::string file =
      testkit::WriteTempFile("closed-streams.hl7", msg("A") + msg("B") + msg("C"));
  for (bool tls : {false, true}) {
    // A new descriptor gets the lowest free number. If nothing held the place of a missing 1, the
    // socket could become descriptor 1, and result lines would be written into the connection.
    for (int fd : {0, 1, 2}) {
      SCOPED_TRACE((tls ? "TLS, descriptor " : "TCP, descriptor ") + std::to_string(fd));
      testkit::ListenerOptions options;
      // The input comes from a file, since descriptor 0 is missing in one of the rounds.
      std::vector<std::string> args = {trellanBinary(), "-file", file, "-rate", "100", "-v"};
      if (tls) {
        options = {.tls = true, .certFile = certs.localhostCert, .keyFile = certs.localhostKey};
        args.insert(args.end(), {"-tls", "-ca", certs.ca});
      }
      MllpListener listener({}, options);
      ASSERT_FALSE(listener.startError());
      args.insert(args.end(), {"-host", tls ? "localhost" : "127.0.0.1", "-port",
                               std::to_string(listener.port())});
      auto got = testkit::RunProcess(args, "", 30s, {.closed = {fd}});
      EXPECT_FALSE(got.timedOut);
      EXPECT_EQ(got.status, 0) << got.err;
      std::vector<testkit::ReceivedFrame> frames = listener.frames();
      ASSERT_EQ(frames.size(), 3u);
      std::string framed;
      for (const testkit::ReceivedFrame& f : frames) framed += Frame(f.message);
      // Compares the raw byte stream with the frames put together again: a result line or ACK text
      // that strayed into the connection would show as extra bytes.
      EXPECT_EQ(listener.received(), framed);
      if (fd != 1) {
        EXPECT_THAT(got.out, StartsWith("AA  A  Message accepted\n<VT>MSH|"));
        EXPECT_THAT(got.out, HasSubstr("\nAA  C  Message accepted\n<VT>MSH|"));
      }
      if (fd != 2) {
        EXPECT_THAT(got.err, HasSubstr("3 messages: AA 3; 0 errors; 0 rejected\n"));
      }
    }
  }
}

// Ten messages at 2 per second, a stop signal after the third result: the run reports every
// message, prints its summary and ends with status 1, without sleeping out the slot it was in.
TEST(Binary, AStopSignalEndsTheRunWithItsReport) {
  std::string input;
  for (int i = 1; i <= 10; i++) input += msg("M" + std::to_string(i));
  MllpListener listener;
  ASSERT_FALSE(listener.startError());
  bool sent = false;
  auto got =
      testkit::RunProcess(at(listener, {trellanBinary(), "-file", "-", "-rate", "2"}), input, 30s,
                          {.signalWhen = [&](const std::string& out, const std::string&) {
                            if (sent || linesOf(out).size() < 3) return 0;
                            sent = true;
                            return SIGINT;
                          }});
  EXPECT_FALSE(got.timedOut);
  EXPECT_EQ(got.status, 1);
  ASSERT_TRUE(sent);
  // The fourth message was waiting for its slot, half a second after the third.
  EXPECT_LT(got.afterSignal, 400ms);
  std::vector<std::string> lines = linesOf(got.out);
  ASSERT_EQ(lines.size(), 10u) << got.out;
  for (int i = 0; i < 10; i++) {
    std::string id = "M" + std::to_string(i + 1);
    // M1 to M3 have their ACKs; M4 to M10 are listed as not sent, which gives the 7 errors of the
    // summary.
    EXPECT_EQ(lines[i],
              i < 3 ? "AA  " + id + "  Message accepted" : "--  " + id + "  not sent: interrupted");
  }
  EXPECT_EQ(listener.frames().size(), 3u);
  EXPECT_THAT(got.err, HasSubstr("\n10 messages: AA 3; 7 errors; 0 rejected\n"));
}

// A stop signal while the listener holds the ACK back: the message may have arrived, so its
// delivery is uncertain, and the run does not wait out -timeout.
TEST(Binary, AStopWhileTheAckIsHeldBackLeavesDeliveryUncertain) {
  const testkit::TestCerts& certs = testkit::Certs();
  for (bool tls : {false, true}) {
    SCOPED_TRACE(tls ? "TLS" : "TCP");
    testkit::ListenerOptions options;
    // 30s is long enough that a run waiting out its timeout would be far beyond the 2s allowed
    // after the signal.
    std::vector<std::string> args = {trellanBinary(), "-file", "-", "-timeout", "30s"};
    if (tls) {
      options = {.tls = true, .certFile = certs.localhostCert, .keyFile = certs.localhostKey};
      args.insert(args.end(), {"-tls", "-insecure"});
    }
    MllpListener listener({Reply::Silent()}, options);
    ASSERT_FALSE(listener.startError());
    bool sent = false;
    auto got = testkit::RunProcess(at(listener, args), msg("HELD") + msg("NEXT"), 30s,
                                   {.signalWhen = [&](const std::string&, const std::string&) {
                                     // The signal goes out when the frame has reached the
                                     // listener, so the message was fully written and its ACK is
                                     // what the run waits for.
                                     if (sent || listener.frames().empty()) return 0;
                                     sent = true;
                                     return SIGTERM;
                                   }});
    EXPECT_FALSE(got.timedOut);
    EXPECT_EQ(got.status, 1);
    ASSERT_TRUE(sent);
    EXPECT_LT(got.afterSignal, 2s);  // far below -timeout, on a loaded machine too
    EXPECT_EQ(got.out,
              "--  HELD  delivery uncertain: interrupted\n--  NEXT  not sent: interrupted\n");
    EXPECT_THAT(got.err, HasSubstr("2 messages: no ACKs; 2 errors; 0 rejected\n"));
  }
}

// A stop signal while the connect waits (an unanswered TCP connect, a TLS handshake that never
// completes): nothing was written, so the message is not sent, and -timeout is not waited out.
TEST(Binary, AStopWhileConnectingLeavesTheMessageNotSent) {
  testkit::UnansweredPort unanswered;
  ASSERT_NE(unanswered.port(), 0);
  MllpListener stalled({}, testkit::ListenerOptions{.tls = true, .stallHandshake = true});
  ASSERT_FALSE(stalled.startError());
  struct Case {
    const char* name;
    int port;
    std::vector<std::string> tls;
  };
  const Case cases[] = {{"TCP connect", unanswered.port(), {}},
                        {"TLS handshake", stalled.port(), {"-tls", "-insecure"}}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> args = {
        trellanBinary(),        "-file",    "-",  "-host", "127.0.0.1", "-port",
        std::to_string(c.port), "-timeout", "30s"};
    args.insert(args.end(), c.tls.begin(), c.tls.end());
    // The line before the sending begins, and then time to reach the connect.
    std::chrono::steady_clock::time_point sending{};
    bool sent = false;
    auto got =
        testkit::RunProcess(args, msg("A") + msg("B"), 30s,
                            {.signalWhen = [&](const std::string&, const std::string& err) {
                              auto now = std::chrono::steady_clock::now();
                              if (sent || err.find("sending 2 messages") == std::string::npos)
                                return 0;
                              // A default time point marks that the sending line has not been seen
                              // yet. The first sighting stores the time, and a later call sends
                              // the signal once 200ms have passed.
                              if (sending == std::chrono::steady_clock::time_point{}) sending = now;
                              if (now - sending < 200ms) return 0;
                              sent = true;
                              return SIGINT;
                            }});
    EXPECT_FALSE(got.timedOut);
    EXPECT_EQ(got.status, 1) << got.err;
    ASSERT_TRUE(sent);
    EXPECT_LT(got.afterSignal, 2s);  // far below -timeout, on a loaded machine too
    // A is not sent here, where the held-back ACK made its message uncertain: with no session up,
    // no byte of it was written.
    EXPECT_EQ(got.out, "--  A  not sent: interrupted\n--  B  not sent: interrupted\n");
  }
}

#if !defined(__SANITIZE_ADDRESS__)
// Running out of memory after sending has begun (here on a reply that grows without an end
// of frame) is one line and status 1, not an abort. Input errors from the reading itself are
// tested with the reader.
TEST(Binary, OutOfMemoryWhileSendingIsOneLineAndAStatus) {
  // Left out under AddressSanitizer, whose shadow memory needs far more address space than the
  // limit allows.
  struct Case {
    const char* name;
    Reply reply;
    int status;
    std::string out;  // its start
    std::string err;
  };
  // The large reply is 24 MiB of 'x' with no end of frame, so the reader has to go on gathering
  // it. Under the 40 MiB limit that fails partway, after sending began, and the status is 1, not
  // the 2 of an input error.
  const Case cases[] = {
      {"a small reply fits", Reply::Ack("AA"), 0, "AA  M  Message accepted\n", ""},
      {"a reply too large for memory", Reply::Raw(std::string(24 << 20, 'x')), 1, "",
       "trellan: out of memory\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    MllpListener listener({c.reply});
    ASSERT_FALSE(listener.startError());
    // Room for the program itself (about 11 MiB) and a few MiB of reply, not for 16 MiB.
    auto got = testkit::RunProcess(at(listener, {trellanBinary(), "-file", "-"}), msg("M"), 30s,
                                   {.addressSpace = uint64_t{40} << 20});
    EXPECT_FALSE(got.timedOut);
    EXPECT_EQ(got.status, c.status);
    EXPECT_THAT(got.out, StartsWith(c.out));
    EXPECT_EQ(got.err, c.err);
  }
}
#endif

TEST(UnexpectedFailure, IsOneLineAndAStatus) {
  struct Case {
    const char* name;
    std::exception_ptr failure;
    bool sendingBegun;
    std::string line;
    int status;
  };
  // The status follows sendingBegun alone: 2 before, 1 after. length_error is reported as lack of
  // memory as well, since a string throws it when asked for more than it can ever hold. The text
  // of another exception is printed with control bytes as '?', so "bad\nthing\x1b[2K" stays on one
  // line. A thrown int has no text to show.
  const Case cases[] = {
      {"out of memory before sending", std::make_exception_ptr(std::bad_alloc()), false,
       "trellan: out of memory\n", 2},
      {"out of memory while sending", std::make_exception_ptr(std::bad_alloc()), true,
       "trellan: out of memory\n", 1},
      {"a string too long", std::make_exception_ptr(std::length_error("basic_string::_M_create")),
       false, "trellan: out of memory\n", 2},
      {"any other exception", std::make_exception_ptr(std::runtime_error("bad\nthing\x1b[2K")),
       true, "trellan: unexpected failure: bad?thing?[2K\n", 1},
      {"not an exception", std::make_exception_ptr(42), false, "trellan: unexpected failure\n", 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::ostringstream err;
    EXPECT_EQ(unexpectedFailure(c.failure, c.sendingBegun, err), c.status);
    EXPECT_EQ(err.str(), c.line);
  }
}

}  // namespace
}  // namespace trellan
