// The proxy end to end: the built trellan-proxy between loopback peers (the scripted MLLP
// listener and raw sockets, or the built trellan and trellan-listener), checked for the bytes
// each side got and for what the proxy said.

#include "tools/trellan-proxy/relay.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <fstream>
#include <functional>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "hl7/frame.h"
#include "hl7/timestamp.h"
#include "hl7/visible.h"
#include "platform/text.h"
#include "testing/certs.h"
#include "testing/held_port.h"
#include "testing/listener_process.h"
#include "testing/mllp_listener.h"
#include "testing/raw_client.h"
#include "testing/subprocess.h"
#include "testing/wait.h"

namespace proxy {
namespace {

using namespace std::chrono_literals;
using ::testing::ContainsRegex;
using ::testing::HasSubstr;
using ::testing::Not;
using testkit::ListenerProcess;
using testkit::MllpListener;
using testkit::RawClient;
using testkit::Reply;

const std::string kBin = TRELLAN_BINARY_DIR;

std::string msg(std::string_view id, std::string_view type = "ADT^A01",
                std::string_view end = "\r") {
  return platform::Sprintf("MSH|^~\\&|SND|FAC|RCV|FAC|20261216100000||%s|%s|P|2.5%sPID|1||42%s",
                           type, id, end, end);
}

std::string ack(std::string_view code, std::string_view forID, std::string_view ownID = "A1") {
  return platform::Sprintf(
      "MSH|^~\\&|RCV|FAC|SND|FAC|20261216100001||ACK^A01^ACK|%s|P|2.5\rMSA|%s|%s\r", ownID, code,
      forID);
}

// A receiver on a raw loopback socket: the test takes the proxy's connection and says what it
// likes, when it likes.
class RawReceiver {
 public:
  RawReceiver() {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    if (::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 && ::listen(fd_, 64) == 0 &&
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len) == 0) {
      port_ = ntohs(a.sin_port);
    }
  }
  ~RawReceiver() { ::close(fd_); }
  int port() const { return port_; }
  // The next connection, waited for at most `limit`; null when none came.
  std::unique_ptr<RawClient> Accept(std::chrono::milliseconds limit = 5s) {
    pollfd p{.fd = fd_, .events = POLLIN, .revents = 0};
    if (::poll(&p, 1, static_cast<int>(limit.count())) != 1) return nullptr;
    int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (c < 0) return nullptr;
    return std::make_unique<RawClient>(RawClient::Accepted{c});
  }

 private:
  int fd_ = -1;
  int port_ = 0;
};

// Reads from `c` until `frames` whole frames came in all (or `limit` passed): what came.
std::string readFrames(RawClient& c, size_t frames, std::chrono::milliseconds limit = 5s) {
  auto until = std::chrono::steady_clock::now() + limit;
  std::string got;
  for (;;) {
    size_t ends = 0;
    for (size_t at = got.find("\x1c\r"); at != std::string::npos; at = got.find("\x1c\r", at + 2)) {
      ends++;
    }
    if (ends >= frames || c.ended() || std::chrono::steady_clock::now() >= until) return got;
    got = c.Read(got.size() + 1, 50ms);
  }
}

// Floods `c` without reading for at most `limit`, until writes have not gone on for 300 ms:
// how many bytes the connection took.
size_t floodInto(RawClient& c, std::chrono::milliseconds limit) {
  if (!c.ok()) return 0;
  std::string chunk;
  for (int i = 0; chunk.size() < 60000; i++) chunk += hl7::Frame(msg("F" + std::to_string(i)));
  size_t sent = 0;
  auto until = std::chrono::steady_clock::now() + limit;
  auto lastMove = std::chrono::steady_clock::now();
  int fd = c.fd();
  ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
  size_t at = 0;
  while (std::chrono::steady_clock::now() < until &&
         std::chrono::steady_clock::now() - lastMove < 300ms) {
    ssize_t n = ::send(fd, chunk.data() + at, chunk.size() - at, MSG_NOSIGNAL);
    if (n > 0) {
      sent += static_cast<size_t>(n);
      at = (at + static_cast<size_t>(n)) % chunk.size();
      lastMove = std::chrono::steady_clock::now();
    } else {
      pollfd p{.fd = fd, .events = POLLOUT, .revents = 0};
      (void)::poll(&p, 1, 20);
    }
  }
  return sent;
}

// The same on a new connection to `port`.
size_t flood(int port, std::chrono::milliseconds limit) {
  RawClient c(port);
  return floodInto(c, limit);
}

testkit::ProcessResult sendFile(int port, const std::string& file,
                                const std::vector<std::string>& args) {
  std::vector<std::string> argv{
      kBin + "/trellan",    "-file", file,  "-host",    "127.0.0.1", "-port",
      std::to_string(port), "-rate", "100", "-timeout", "5s"};
  argv.insert(argv.end(), args.begin(), args.end());
  return testkit::RunProcess(argv, "", 30s);
}

ListenerProcess startProxy(int receiverPort, std::vector<std::string> args = {}) {
  std::vector<std::string> all{"-to", "127.0.0.1:" + std::to_string(receiverPort)};
  all.insert(all.end(), args.begin(), args.end());
  return ListenerProcess(all, false, "trellan-proxy");
}

// Every byte goes on unchanged both ways, whatever it is, and each fault is said.
TEST(ProxyEndToEnd, ForwardsEveryByteUnchangedAndSaysWhatIsWrong) {
  const std::string m1 = msg("M1", "ADT^A01", "\n");
  const std::string m2 = msg("M2");
  const std::string toReceiver =
      "GET / HTTP/1.1\r\n\x0bMSH|cut\x0b" + m1 + "\x1c\r" + std::string("\x0b") + m2 + "\x1c\r";
  const std::string reply1 = "\x0b" + ack("AA", "M1") + "\x1c\n";  // FS followed by LF
  const std::string reply2 = "\x0b" + ack("AE", "M2") + "\x1c\r\xff\xfe";
  MllpListener receiver({Reply::Raw(reply1), Reply::Raw(reply2)});
  ASSERT_NE(receiver.port(), 0);
  ListenerProcess proxy = startProxy(receiver.port());
  ASSERT_NE(proxy.port(), 0) << proxy.error();
  {
    RawClient sender(proxy.port());
    ASSERT_TRUE(sender.ok());
    ASSERT_TRUE(sender.Send(toReceiver));
    EXPECT_EQ(sender.Read(reply1.size() + reply2.size(), 5s), reply1 + reply2);
    ASSERT_TRUE(
        testkit::WaitUntil([&] { return receiver.received().size() >= toReceiver.size(); }, 5s));
  }
  EXPECT_EQ(receiver.received(), toReceiver);
  ASSERT_TRUE(
      testkit::WaitUntil([&] { return proxy.Output().find("M2") != std::string::npos; }, 5s));
  testkit::ProcessResult r = proxy.Stop(SIGTERM, 5s);
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_THAT(r.out, ContainsRegex("\nAA  M1  ADT\\^A01  [0-9.]+ ms  127\\.0\\.0\\.1:[0-9]+  "
                                   "\\[segments ended by LF(; FS followed by <LF>, not CR)?\\]\n"));
  EXPECT_THAT(r.out, ContainsRegex("\nAE  M2  ADT\\^A01  [0-9.]+ ms  127\\.0\\.0\\.1:[0-9]+\n"));
  EXPECT_THAT(r.err, ContainsRegex("^listening on 127\\.0\\.0\\.1:[0-9]+\nforwarding to "
                                   "127\\.0\\.0\\.1:[0-9]+\n"));
  EXPECT_THAT(r.err, HasSubstr("to-receiver: 16 bytes outside frames: \"GET / HTTP/1.1<CR><LF>\""));
  EXPECT_THAT(r.err, HasSubstr("to-receiver: VT inside a frame, after 7 bytes of it"));
  EXPECT_THAT(r.err, HasSubstr("to-sender: FS followed by <LF>, not CR"));
  // The LF after the FS, then the two bytes after the last frame: a line a second for a kind.
  EXPECT_THAT(r.err, HasSubstr("to-sender: 1 byte outside frames: \"<LF>\"\n"));
  EXPECT_THAT(r.err, HasSubstr("to-sender: 1 more run of bytes outside frames in the last second "
                               "(2 bytes)\n"));
  EXPECT_THAT(r.err, HasSubstr("1 pair, 2 messages: AA 1, AE 1; 0 mismatched ACKs;"));
  // Each fault in the results too: on its message's line, or on a line of its own.
  EXPECT_THAT(r.out, ContainsRegex("^!!  -  -  to-receiver: 16 bytes outside frames: \"GET / "
                                   "HTTP/1\\.1<CR><LF>\"  127\\.0\\.0\\.1:[0-9]+\n"));
  EXPECT_THAT(r.out, ContainsRegex("\n!!  \\(none\\)  \\(none\\)  to-receiver: VT inside a frame, "
                                   "after 7 bytes of it: a new frame starts there  "
                                   "127\\.0\\.0\\.1:[0-9]+\n"));
  EXPECT_THAT(r.out, ContainsRegex("(AA  M1  .*|!!  A1  ACK\\^A01\\^ACK  to-sender: )FS followed "
                                   "by <LF>, not CR"));
  EXPECT_THAT(r.out, ContainsRegex("\n!!  -  -  to-sender: 1 byte outside frames: \"<LF>\"  "));
  EXPECT_THAT(r.out, HasSubstr("!!  -  -  to-sender: 1 more run of bytes outside frames in the "
                               "last second (2 bytes)  127.0.0.1:"));
}

// A flood of empty frames from one sender: every byte forwarded, every frame counted, and a
// line (a diagnostic, a record) a second for them, not one each.
TEST(ProxyEndToEnd, AFloodOfFaultsIsCoalesced) {
  const testkit::TestCerts& c = testkit::Certs();
  const std::string log = c.dir + "/proxy-fault-flood.jsonl";
  std::remove(log.c_str());
  RawReceiver receiver;
  ListenerProcess proxy = startProxy(receiver.port(), {"-log", log});
  ASSERT_NE(proxy.port(), 0) << proxy.error();
  std::string flood;
  // A quarter of a megabyte (87,382 frames) is enough to show the coalescing, and passes in
  // seconds through a sanitizer build on a busy machine too.
  while (flood.size() < (1 << 18)) flood += "\x0b\x1c\r";
  const size_t frames = flood.size() / 3;
  RawClient sender(proxy.port());
  std::unique_ptr<RawClient> upstream = receiver.Accept();
  ASSERT_TRUE(upstream);
  std::thread writer([&] { (void)sender.Send(flood); });
  EXPECT_EQ(upstream->Read(flood.size(), 30s).size(), flood.size());
  writer.join();
  EXPECT_EQ(upstream->Read(flood.size(), 0ms), flood);
  testkit::ProcessResult r = proxy.Stop(SIGTERM, 5s);
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_THAT(r.err, HasSubstr(platform::Sprintf("not HL7 %d", frames)));
  EXPECT_LT(r.out.size(), 4096u) << r.out;
  EXPECT_LT(r.err.size(), 8192u);
  EXPECT_LT(testkit::ReadTextFile(log).size(), 16384u);
  EXPECT_THAT(r.out, HasSubstr(" more frames that are not HL7 messages in the last second  "));
}

// One scripted misbehaviour per row: the proxy says it, and the bytes still pass unchanged.
TEST(ProxyEndToEnd, ReportsEachProblemAndLetsTheBytesPass) {
  struct Case {
    const char* name;
    std::string sent;           // by the sender, all at once
    std::vector<Reply> script;  // the receiver's answers, frame by frame
    std::string answered;       // what the sender gets back
    std::vector<std::string> args;
    std::string says;  // in the proxy's output or diagnostics
  };
  const std::string f1 = hl7::Frame(msg("M1")), f2 = hl7::Frame(msg("M2"));
  const std::string noMSA =
      hl7::Frame("MSH|^~\\&|RCV|FAC|SND|FAC|20261216100001||ACK^A01^ACK|A9|P|2.5\r");
  const std::string ackToReceiver = hl7::Frame(ack("AA", "X7", "K1"));
  const Case cases[] = {
      {"an ACK for another message",
       f1,
       {Reply::Raw(hl7::Frame(ack("AA", "M9")))},
       hl7::Frame(ack("AA", "M9")),
       {},
       "[matches no message awaiting an ACK; a sender that trusts order would credit it to M1]"},
      {"out of order",
       f1 + f2,
       {Reply::Raw(hl7::Frame(ack("AA", "M2"))), Reply::Raw(hl7::Frame(ack("AA", "M1")))},
       hl7::Frame(ack("AA", "M2")) + hl7::Frame(ack("AA", "M1")),
       {},
       "[out of order: M1, sent before it, still awaits an ACK]"},
      {"no ACK in time",
       f1,
       {Reply::Silent()},
       "",
       {"-timeout", "200ms"},
       "--  M1  ADT^A01  no ACK after 200ms"},
      {"an ACK without MSA", f1, {Reply::Raw(noMSA)}, noMSA, {}, "ACK without MSA"},
      {"no MSH-10",
       hl7::Frame(msg("")),
       {Reply::Raw(hl7::Frame(ack("AA", "")))},
       hl7::Frame(ack("AA", "")),
       {},
       "[no MSH-10]"},
      {"an MSH-10 already awaiting",
       f1 + f1,
       {Reply::Silent(), Reply::Silent()},
       "",
       {"-timeout", "200ms"},
       "MSH-10 M1 is already awaiting an ACK"},
      {"CR LF segment ends",
       hl7::Frame(msg("M1", "ADT^A01", "\r\n")),
       {Reply::Raw(hl7::Frame(ack("AA", "M1")))},
       hl7::Frame(ack("AA", "M1")),
       {},
       "[segments ended by CR LF]"},
      {"a frame over -max-frame",
       f1,
       {Reply::Raw(hl7::Frame(ack("AA", "M1")))},
       hl7::Frame(ack("AA", "M1")),
       {"-max-frame", "20"},
       "a frame longer than -max-frame (20 bytes): forwarded, not observed"},
      {"a ping-pong",
       ackToReceiver,
       {Reply::Raw(hl7::Frame(ack("AA", "K1", "K2")))},
       hl7::Frame(ack("AA", "K1", "K2")),
       {},
       "[the receiver acknowledged an ACK (ping-pong)]"},
      {"the receiver hangs up",
       f1,
       {Reply::Hangup()},
       "",
       {},
       "closed by the receiver first, with 1 message awaiting an ACK: M1"},
      {"the receiver resets",
       f1,
       {Reply::Reset()},
       "",
       {},
       "reset by the receiver first, with 1 message awaiting an ACK: M1"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    MllpListener receiver(c.script);
    ASSERT_NE(receiver.port(), 0);
    ListenerProcess proxy = startProxy(receiver.port(), c.args);
    ASSERT_NE(proxy.port(), 0) << proxy.error();
    {
      RawClient sender(proxy.port());
      ASSERT_TRUE(sender.ok());
      ASSERT_TRUE(sender.Send(c.sent));
      // What comes back, then a moment more to see that nothing else follows it.
      if (!c.answered.empty()) (void)sender.Read(c.answered.size(), 2s);
      EXPECT_EQ(sender.Read(c.answered.size() + 1, 100ms), c.answered);
      EXPECT_TRUE(
          testkit::WaitUntil([&] { return receiver.received().size() >= c.sent.size(); }, 5s));
      EXPECT_TRUE(testkit::WaitUntil(
          [&] { return (proxy.Output() + proxy.Errors()).find(c.says) != std::string::npos; }, 5s))
          << proxy.Output() << proxy.Errors();
    }
    EXPECT_EQ(receiver.received(), c.sent);
    testkit::ProcessResult r = proxy.Stop(SIGTERM, 5s);
    EXPECT_EQ(r.status, 0) << r.err;
  }
}

// A record that cannot be written is a diagnostic and status 1; forwarding goes on.
TEST(ProxyEndToEnd, ARecordThatCannotBeWrittenLeavesForwardingAlone) {
  const std::string a1 = hl7::Frame(ack("AA", "M1"));
  MllpListener receiver({Reply::Raw(a1)});
  ListenerProcess proxy = startProxy(receiver.port(), {"-log", "/dev/full"});
  ASSERT_NE(proxy.port(), 0) << proxy.error();
  {
    RawClient sender(proxy.port());
    ASSERT_TRUE(sender.Send(hl7::Frame(msg("M1"))));
    EXPECT_EQ(sender.Read(a1.size(), 5s), a1);
  }
  EXPECT_EQ(receiver.received(), hl7::Frame(msg("M1")));
  testkit::ProcessResult r = proxy.Stop(SIGTERM, 5s);
  EXPECT_EQ(r.status, 1);
  EXPECT_THAT(r.err, HasSubstr("trellan-proxy: cannot write to -log /dev/full: no space left on "
                               "device; forwarding goes on\n"));
  EXPECT_THAT(r.err, ContainsRegex("; [0-9]+ record writes? failed\n$"));
  EXPECT_THAT(r.out, HasSubstr("AA  M1  ADT^A01  "));
}

// The receiver cannot be reached: the sender's connection is closed and the proxy says why.
TEST(ProxyEndToEnd, AReceiverThatRefusesClosesTheSendersConnection) {
  testkit::HeldPort closed;
  const int port = closed.port();
  ListenerProcess proxy = startProxy(port);
  ASSERT_NE(proxy.port(), 0) << proxy.error();
  // The message is there before the proxy takes the connection, so that it is read before the
  // dial fails, however the machine schedules this thread.
  ASSERT_EQ(::kill(proxy.pid(), SIGSTOP), 0);
  RawClient sender(proxy.port());
  ASSERT_TRUE(sender.ok());
  (void)sender.Send(hl7::Frame(msg("M1")));
  ASSERT_EQ(::kill(proxy.pid(), SIGCONT), 0);
  EXPECT_EQ(sender.Read(1, 5s), "");
  EXPECT_TRUE(sender.ended());
  testkit::ProcessResult r = proxy.Stop(SIGTERM, 5s);
  EXPECT_EQ(r.status, 0);
  EXPECT_THAT(r.err,
              ContainsRegex("#1 127\\.0\\.0\\.1:[0-9]+: cannot connect to 127\\.0\\.0\\.1:" +
                            std::to_string(port) + ": connection refused; connection closed\n"));
  EXPECT_THAT(r.out, HasSubstr("--  M1  ADT^A01  no ACK: the receiver could not be reached"));
  EXPECT_THAT(r.err, HasSubstr("failed to connect 1"));
}

// A half-close is carried across: the sender ends its stream, the receiver still answers, and
// the sender gets the answer and then the end.
TEST(ProxyEndToEnd, CarriesAHalfCloseAcross) {
  const std::string a1 = hl7::Frame(ack("AA", "M1"));
  MllpListener receiver({Reply::Raw(a1)});
  ListenerProcess proxy = startProxy(receiver.port());
  ASSERT_NE(proxy.port(), 0) << proxy.error();
  RawClient sender(proxy.port());
  ASSERT_TRUE(sender.Send(hl7::Frame(msg("M1"))));
  sender.ShutdownWrite();
  EXPECT_EQ(sender.Read(a1.size() + 1, 5s), a1);
  EXPECT_TRUE(sender.ended());
  testkit::ProcessResult r = proxy.Stop(SIGTERM, 5s);
  EXPECT_THAT(r.out, ContainsRegex("^AA  M1  ADT\\^A01  [0-9.]+ ms  "));
}

// A sender that gives up on its ACK and hangs up, and a receiver that answers later: the ACK is
// forwarded all the same, and its line, its record and the summary say the sender never read
// it. With a -timeout below the wait, the close still names the message.
TEST(ProxyEndToEnd, AnAckTheSenderNeverReadIsNotACleanAA) {
  const testkit::TestCerts& c = testkit::Certs();
  const std::string log = c.dir + "/proxy-never-read.jsonl";
  std::remove(log.c_str());
  struct Case {
    const char* timeout;
    const char* codes;  // in the summary: no AA either way
  };
  for (const Case& tc : {Case{"30s", ": nothing answered; "}, Case{"100ms", ": -- 1; "}}) {
    const char* timeout = tc.timeout;
    SCOPED_TRACE(timeout);
    RawReceiver receiver;
    ListenerProcess proxy = startProxy(receiver.port(), {"-timeout", timeout, "-log", log});
    ASSERT_NE(proxy.port(), 0) << proxy.error();
    auto sender = std::make_unique<RawClient>(proxy.port());
    ASSERT_TRUE(sender->Send(hl7::Frame(msg("PRD00003", "ORU^R01^ORU_R01"))));
    std::unique_ptr<RawClient> upstream = receiver.Accept();
    ASSERT_TRUE(upstream);
    EXPECT_EQ(readFrames(*upstream, 1), hl7::Frame(msg("PRD00003", "ORU^R01^ORU_R01")));
    sender.reset();  // gives up and hangs up
    ASSERT_TRUE(testkit::WaitUntil(
        [&] { return proxy.Errors().find("closed by the sender") != std::string::npos; }, 5s));
    std::this_thread::sleep_for(150ms);  // past the low -timeout
    ASSERT_TRUE(upstream->Send(hl7::Frame(ack("AA", "PRD00003"))));
    ASSERT_TRUE(testkit::WaitUntil(
        [&] { return proxy.Output().find("AA  PRD00003") != std::string::npos; }, 5s));
    testkit::ProcessResult r = proxy.Stop(SIGTERM, 5s);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_THAT(r.out, ContainsRegex("AA  PRD00003  ORU\\^R01\\^ORU_R01  [0-9.]+ ms  "
                                     "127\\.0\\.0\\.1:[0-9]+  \\[.*after the sender closed: it "
                                     "never read this ACK\\]\n"));
    EXPECT_THAT(r.err, ContainsRegex("closed by the sender first, with 1 message awaiting an ACK: "
                                     "PRD00003\n"));
    EXPECT_THAT(r.err, HasSubstr(tc.codes));
    EXPECT_THAT(r.err, HasSubstr("ACKs after the sender closed 1"));
    EXPECT_THAT(testkit::ReadTextFile(log),
                HasSubstr("\"ack_code\":\"AA\",\"ack_for\":\"PRD00003\""));
    EXPECT_THAT(testkit::ReadTextFile(log),
                HasSubstr("after the sender closed: it never read this ACK\"]"));
  }
}

// A receiver that ends its side with messages awaiting can answer none of them: each gets its
// line then, with that reason, and the summary counts the messages.
TEST(ProxyEndToEnd, MessagesAwaitingWhenTheReceiverEndsAreReportedAtOnce) {
  for (bool reset : {false, true}) {
    SCOPED_TRACE(reset ? "reset" : "closed");
    RawReceiver receiver;
    ListenerProcess proxy = startProxy(receiver.port());
    ASSERT_NE(proxy.port(), 0) << proxy.error();
    RawClient sender(proxy.port());
    std::string five;
    for (int i = 1; i <= 5; i++) five += hl7::Frame(msg("PB" + std::to_string(i)));
    ASSERT_TRUE(sender.Send(five));
    std::unique_ptr<RawClient> upstream = receiver.Accept();
    ASSERT_TRUE(upstream);
    EXPECT_EQ(readFrames(*upstream, 5), five);
    if (reset) {
      upstream->Reset();
    } else {
      upstream.reset();
    }
    const std::string why = reset ? "no ACK: the receiver reset" : "no ACK: the receiver closed";
    // Long before the 30 s -timeout.
    EXPECT_TRUE(
        testkit::WaitUntil([&] { return proxy.Output().find("PB5") != std::string::npos; }, 3s));
    testkit::ProcessResult r = proxy.Stop(SIGTERM, 5s);
    for (int i = 1; i <= 5; i++) {
      EXPECT_THAT(r.out, HasSubstr(platform::Sprintf("--  PB%d  ADT^A01  %s  127.0.0.1:", i, why)));
    }
    EXPECT_THAT(r.err, HasSubstr("messages awaiting at a close 5"));
    EXPECT_THAT(r.out, Not(HasSubstr("the proxy stopped")));
  }
}

// Standard output a pipe that is read (trellan-proxy | tee seen.txt): the lines of the
// messages still awaiting at the stop all arrive, and none is called lost. Twenty proxies at
// once.
TEST(ProxyEndToEnd, TheLastLinesReachAPipeThatIsRead) {
  constexpr int kRuns = 20;
  std::vector<std::unique_ptr<testkit::HeldPort>> receivers;
  std::vector<std::unique_ptr<ListenerProcess>> proxies;
  std::vector<std::unique_ptr<RawClient>> senders;
  for (int i = 0; i < kRuns; i++) {
    receivers.push_back(std::make_unique<testkit::HeldPort>());
    ASSERT_TRUE(receivers.back()->Listen(4));  // takes the messages, never answers
    proxies.push_back(std::make_unique<ListenerProcess>(
        std::vector<std::string>{"-to", "127.0.0.1:" + std::to_string(receivers.back()->port()),
                                 "-drain", "100ms", "-v"},
        ListenerProcess::Stdout::kReadPipe, "trellan-proxy"));
    ASSERT_NE(proxies.back()->port(), 0) << proxies.back()->error();
    senders.push_back(std::make_unique<RawClient>(proxies.back()->port()));
    ASSERT_TRUE(senders.back()->Send(hl7::Frame(msg("S1")) + hl7::Frame(msg("S2"))));
  }
  for (auto& p : proxies) {
    // Both messages seen (-v shows each frame) before the stop.
    ASSERT_TRUE(
        testkit::WaitUntil([&] { return p->Output().find("|S2|") != std::string::npos; }, 5s));
  }
  for (auto& p : proxies) ::kill(p->pid(), SIGTERM);
  for (int i = 0; i < kRuns; i++) {
    SCOPED_TRACE(i);
    testkit::ProcessResult r = proxies[i]->Stop(0, 5s);
    EXPECT_EQ(r.status, 0);
    EXPECT_THAT(r.out, HasSubstr("--  S1  ADT^A01  no ACK: the proxy stopped"));
    EXPECT_THAT(r.out, HasSubstr("--  S2  ADT^A01  no ACK: the proxy stopped"));
    EXPECT_THAT(r.err, Not(HasSubstr("lost")));
  }
}

// Under TLS the receiver is dialled once a sender's handshake has succeeded: senders that stall
// theirs, or speak plain MLLP to the TLS port, cost the receiver no connection.
TEST(ProxyEndToEnd, TheReceiverIsDialledOnlyAfterTheSendersHandshake) {
  const testkit::TestCerts& c = testkit::Certs();
  RawReceiver receiver;
  ListenerProcess proxy = startProxy(receiver.port(), {"-tls", "-cert", c.ipCert, "-key", c.ipKey});
  ASSERT_NE(proxy.port(), 0) << proxy.error();
  std::vector<std::unique_ptr<RawClient>> stalled;
  for (int i = 0; i < 20; i++) {
    stalled.push_back(std::make_unique<RawClient>(proxy.port()));
    ASSERT_TRUE(stalled.back()->ok());
  }
  RawClient plain(proxy.port());
  ASSERT_TRUE(plain.Send(hl7::Frame(msg("P1"))));
  EXPECT_EQ(plain.Read(1, 5s), "");
  EXPECT_TRUE(plain.ended());
  EXPECT_EQ(receiver.Accept(300ms), nullptr);
  EXPECT_THAT(proxy.Errors(), ContainsRegex(": TLS handshake with the sender failed: the sender is "
                                            "not speaking TLS; connection closed\n"));
  // A sender that does speak TLS gets through.
  const std::string file = testkit::WriteTempFile("proxy-tls-one.hl7", msg("T1") + "\n");
  std::thread send(
      [&] { (void)sendFile(proxy.port(), file, {"-tls", "-ca", c.ca, "-timeout", "2s"}); });
  std::unique_ptr<RawClient> upstream = receiver.Accept();
  ASSERT_TRUE(upstream);
  EXPECT_EQ(readFrames(*upstream, 1), hl7::Frame(msg("T1")));
  ASSERT_TRUE(upstream->Send(hl7::Frame(ack("AA", "T1"))));
  send.join();
  testkit::ProcessResult r = proxy.Stop(SIGTERM, 5s);
  EXPECT_THAT(r.out, ContainsRegex("AA  T1  ADT\\^A01  [0-9.]+ ms  127\\.0\\.0\\.1:[0-9]+\n"));
}

// A TLS 1.3 receiver that requires a client certificate and gets none ends the session with an
// alert after the handshake: the close, the message's line and the log name the alert. Under
// TLS the accepted line says the sender's session and its certificate, and a line the
// receiver's.
TEST(ProxyEndToEnd, SaysTheTlsSessionsAndTheAlertThatEndedOne) {
  const testkit::TestCerts& c = testkit::Certs();
  const std::string log = c.dir + "/proxy-alert.jsonl";
  std::remove(log.c_str());
  ListenerProcess receiver({"-tls", "-cert", c.ipCert, "-key", c.ipKey, "-client-ca", c.ca});
  ASSERT_NE(receiver.port(), 0) << receiver.error();
  ListenerProcess proxy =
      startProxy(receiver.port(), {"-tls", "-cert", c.ipCert, "-key", c.ipKey, "-client-ca", c.ca,
                                   "-to-tls", "-to-ca", c.ca, "-log", log});
  ASSERT_NE(proxy.port(), 0) << proxy.error();
  const std::string file = testkit::WriteTempFile("proxy-alert.hl7", msg("CR1") + "\n");
  testkit::ProcessResult sent = sendFile(
      proxy.port(), file,
      {"-tls", "-ca", c.ca, "-cert", c.clientCert, "-key", c.clientKeyPkcs8, "-timeout", "2s"});
  EXPECT_NE(sent.status, 0);
  testkit::ProcessResult r = proxy.Stop(SIGTERM, 5s);
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_THAT(r.err, ContainsRegex(": accepted, forwarding to 127\\.0\\.0\\.1:[0-9]+; TLS with "
                                   "the sender: TLSv1\\.3, certificate subject \"[^\"]+\", issuer "
                                   "\"[^\"]+\", expires [0-9]{4}-[0-9]{2}-[0-9]{2}T[0-9:]{8}Z\n"));
  EXPECT_THAT(r.err, ContainsRegex(": TLS with the receiver 127\\.0\\.0\\.1:[0-9]+: TLSv1\\.3, "
                                   "certificate subject \"[^\"]+\", issuer \"[^\"]+\", expires "));
  // The alert may come before trellan's message or after it.
  EXPECT_THAT(r.err, ContainsRegex(": the receiver ended TLS: certificate required(, with 1 "
                                   "message awaiting an ACK: CR1)?\n"));
  const std::string records = testkit::ReadTextFile(log);
  EXPECT_THAT(records, ContainsRegex("\"event\":\"open\".*\"tls\":\"TLSv1\\.3, certificate"));
  EXPECT_THAT(records, ContainsRegex("\"event\":\"tls\",\"dir\":\"to-receiver\""));
  EXPECT_THAT(records, ContainsRegex("\"event\":\"close\".*\"problems\":\\[\"the receiver ended "
                                     "TLS: certificate required"));

  // A message on its way when the alert comes: its line says why it got no ACK.
  ListenerProcess plainIn = startProxy(receiver.port(), {"-to-tls", "-to-ca", c.ca});
  ASSERT_NE(plainIn.port(), 0) << plainIn.error();
  RawClient sender(plainIn.port());
  ASSERT_TRUE(sender.Send(hl7::Frame(msg("CR2"))));
  EXPECT_EQ(sender.Read(1, 5s), "");
  EXPECT_TRUE(sender.ended());
  testkit::ProcessResult r2 = plainIn.Stop(SIGTERM, 5s);
  EXPECT_THAT(r2.out, HasSubstr("--  CR2  ADT^A01  no ACK: the receiver ended TLS: certificate "
                                "required  127.0.0.1:"));
  EXPECT_THAT(r2.err, ContainsRegex(": the receiver ended TLS: certificate required, with 1 "
                                    "message awaiting an ACK: CR2\n"));
}

// ---- With the built trellan and trellan-listener ----

// trellan -> proxy -> trellan-listener, plain and TLS on each side, mutual TLS upstream: what
// the listener kept and what trellan said are those of a direct run, and the proxy's verdicts
// are trellan's.
TEST(ProxyEndToEnd, TrellanThroughTheProxyIsTrellanDirect) {
  const testkit::TestCerts& c = testkit::Certs();
  const std::string file = testkit::WriteTempFile(
      "proxy-three.hl7", msg("T1") + "\n" + msg("T2", "ORU^R01") + "\n" + msg("T3"));
  const std::vector<std::string> serveTLS{"-tls", "-cert", c.ipCert, "-key", c.ipKey};
  const std::vector<std::string> sendTLS{"-tls", "-ca", c.ca};
  struct Case {
    const char* name;
    std::vector<std::string> listener;  // the receiver's TLS flags
    std::vector<std::string> sender;    // trellan's to the proxy
    std::vector<std::string> direct;    // trellan's straight to the receiver
    std::vector<std::string> proxy;     // the proxy's TLS flags
    bool senderTLS, receiverTLS;
  };
  std::vector<std::string> upTLS{"-to-tls", "-to-ca", c.ca};
  std::vector<std::string> mutualUp{"-to-tls", "-to-ca",        c.ca, "-to-cert", c.clientCert,
                                    "-to-key", c.clientKeyPkcs8};
  std::vector<std::string> both = serveTLS;
  both.insert(both.end(), upTLS.begin(), upTLS.end());
  std::vector<std::string> mutualListener = serveTLS;
  mutualListener.insert(mutualListener.end(), {"-client-ca", c.ca});
  std::vector<std::string> mutualSend = sendTLS;
  mutualSend.insert(mutualSend.end(), {"-cert", c.clientCert, "-key", c.clientKeyPkcs8});
  const Case cases[] = {
      {"plain", {}, {}, {}, {}, false, false},
      {"TLS from the sender", {}, sendTLS, {}, serveTLS, true, false},
      {"TLS to the receiver", serveTLS, {}, sendTLS, upTLS, false, true},
      {"TLS on both sides", serveTLS, sendTLS, sendTLS, both, true, true},
      {"mutual TLS to the receiver", mutualListener, {}, mutualSend, mutualUp, false, true},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    std::vector<std::string> listenerArgs{"-rule", "MSH-10=T2:AE"};
    listenerArgs.insert(listenerArgs.end(), tc.listener.begin(), tc.listener.end());
    const std::string directSave = c.dir + "/proxy-direct.hl7", viaSave = c.dir + "/proxy-via.hl7";
    std::remove(directSave.c_str());
    std::remove(viaSave.c_str());

    std::vector<std::string> a = listenerArgs;
    a.insert(a.end(), {"-save", directSave});
    ListenerProcess direct(a);
    ASSERT_NE(direct.port(), 0) << direct.error();
    testkit::ProcessResult d = sendFile(direct.port(), file, tc.direct);

    a = listenerArgs;
    a.insert(a.end(), {"-save", viaSave});
    ListenerProcess receiver(a);
    ASSERT_NE(receiver.port(), 0) << receiver.error();
    ListenerProcess proxy = startProxy(receiver.port(), tc.proxy);
    ASSERT_NE(proxy.port(), 0) << proxy.error();
    testkit::ProcessResult v = sendFile(proxy.port(), file, tc.sender);

    EXPECT_EQ(d.status, 1) << d.err;
    EXPECT_EQ(v.status, d.status) << v.err;
    EXPECT_EQ(v.out, d.out);
    ASSERT_TRUE(
        testkit::WaitUntil([&] { return proxy.Output().find("T3") != std::string::npos; }, 5s));
    testkit::ProcessResult p = proxy.Stop(SIGTERM, 5s);
    EXPECT_EQ(p.status, 0) << p.err;
    EXPECT_THAT(p.err,
                ContainsRegex(tc.senderTLS ? "^listening on 127\\.0\\.0\\.1:[0-9]+ \\(TLS\\)\n"
                                           : "^listening on 127\\.0\\.0\\.1:[0-9]+\n"));
    EXPECT_THAT(p.err,
                ContainsRegex(tc.receiverTLS ? "\nforwarding to 127\\.0\\.0\\.1:[0-9]+ \\(TLS\\)\n"
                                             : "\nforwarding to 127\\.0\\.0\\.1:[0-9]+\n"));
    EXPECT_THAT(p.out, ContainsRegex("^AA  T1  ADT\\^A01  [0-9.]+ ms  127\\.0\\.0\\.1:[0-9]+\n"
                                     "AE  T2  ORU\\^R01  [0-9.]+ ms  127\\.0\\.0\\.1:[0-9]+\n"
                                     "AA  T3  ADT\\^A01  [0-9.]+ ms  127\\.0\\.0\\.1:[0-9]+\n$"));
    (void)direct.Stop(SIGTERM, 5s);
    (void)receiver.Stop(SIGTERM, 5s);
    EXPECT_EQ(testkit::ReadTextFile(viaSave), testkit::ReadTextFile(directSave));
    EXPECT_NE(testkit::ReadTextFile(viaSave), "");
  }
}

// -save holds both directions, frame by frame in the order seen; -log has a record per frame
// whose offset points at it; trellan -file replays the capture (the ACKs skipped).
TEST(ProxyEndToEnd, RecordsACaptureAndALogThatPointsIntoIt) {
  const testkit::TestCerts& c = testkit::Certs();
  const std::string save = c.dir + "/proxy-save.hl7", log = c.dir + "/proxy-log.jsonl";
  std::remove(save.c_str());
  std::remove(log.c_str());
  const std::string file =
      testkit::WriteTempFile("proxy-two.hl7", msg("R1") + "\n" + msg("R2") + "\n");
  ListenerProcess receiver({});
  ASSERT_NE(receiver.port(), 0) << receiver.error();
  ListenerProcess proxy = startProxy(receiver.port(), {"-save", save, "-log", log});
  ASSERT_NE(proxy.port(), 0) << proxy.error();
  testkit::ProcessResult sent = sendFile(proxy.port(), file, {});
  EXPECT_EQ(sent.status, 0) << sent.err;
  testkit::ProcessResult p = proxy.Stop(SIGTERM, 5s);
  EXPECT_EQ(p.status, 0) << p.err;

  const std::string capture = testkit::ReadTextFile(save);
  std::vector<std::string> frames;
  {
    hl7::FrameReader reader(1 << 20);
    std::string_view in = capture, payload;
    while (reader.Read(in, payload) == hl7::FrameReader::Next::kFrame) {
      frames.emplace_back(payload);
    }
  }
  ASSERT_EQ(frames.size(), 4u);
  EXPECT_EQ(frames[0], msg("R1"));
  EXPECT_THAT(frames[1], HasSubstr("MSA|AA|R1"));
  EXPECT_EQ(frames[2], msg("R2"));
  EXPECT_THAT(frames[3], HasSubstr("MSA|AA|R2"));
  std::string records = testkit::ReadTextFile(log);
  size_t offset = 0;
  for (int i = 0; i < 4; i++) {
    SCOPED_TRACE(i);
    std::string want = platform::Sprintf("\"event\":\"frame\",\"dir\":\"%s\"",
                                         i % 2 == 0 ? "to-receiver" : "to-sender");
    size_t at = records.find(want);
    ASSERT_NE(at, std::string::npos) << records;
    size_t line = records.find('\n', at);
    std::string record = records.substr(at, line - at);
    EXPECT_THAT(record, HasSubstr(platform::Sprintf("\"bytes\":%d,", frames[i].size())));
    EXPECT_THAT(record, HasSubstr(platform::Sprintf("\"offset\":%d}", offset)));
    EXPECT_EQ(capture.substr(offset, frames[i].size() + 3), hl7::Frame(frames[i]));
    offset += frames[i].size() + 3;
    records = records.substr(line);
  }

  // One exchange record a message: its outcome, and where the message and its ACK stand.
  const std::string all = testkit::ReadTextFile(log);
  for (int i = 0; i < 2; i++) {
    SCOPED_TRACE(i);
    const uint64_t message = i == 0 ? 0 : frames[0].size() + frames[1].size() + 6;
    const uint64_t answer = message + frames[2 * i].size() + 3;
    EXPECT_THAT(all,
                ContainsRegex(platform::Sprintf(
                    "\"event\":\"exchange\",\"dir\":\"to-receiver\",[^\n]*\"control_id\":"
                    "\"R%d\",\"type\":\"ADT\\^A01\",\"ack_code\":\"AA\",\"latency_ms\":[0-9.]+,"
                    "\"offset\":%d,\"ack_offset\":%d}\n",
                    i + 1, message, answer)));
  }

  ListenerProcess again({});
  ASSERT_NE(again.port(), 0) << again.error();
  testkit::ProcessResult replay = sendFile(again.port(), save, {});
  EXPECT_EQ(replay.status, 0) << replay.err;
  EXPECT_THAT(replay.out, ContainsRegex("^AA  R1  .*\nAA  R2  .*\n$"));
}

// A capture and a log removed while the proxy runs are made again at their paths, and the
// offsets in the new log point into the new capture.
TEST(ProxyEndToEnd, RecordFilesRemovedMidRunAreMadeAgainAtTheirPaths) {
  const testkit::TestCerts& c = testkit::Certs();
  const std::string save = c.dir + "/proxy-gone.hl7", log = c.dir + "/proxy-gone.jsonl";
  std::remove(save.c_str());
  std::remove(log.c_str());
  const std::string first = testkit::WriteTempFile("proxy-gone-1.hl7", msg("G1") + "\n");
  const std::string second = testkit::WriteTempFile("proxy-gone-2.hl7", msg("G2") + "\n");
  ListenerProcess receiver({});
  ASSERT_NE(receiver.port(), 0) << receiver.error();
  ListenerProcess proxy = startProxy(receiver.port(), {"-save", save, "-log", log});
  ASSERT_NE(proxy.port(), 0) << proxy.error();
  EXPECT_EQ(sendFile(proxy.port(), first, {}).status, 0);
  ASSERT_TRUE(testkit::WaitUntil(
      [&] { return testkit::ReadTextFile(log).find("\"ack_for\":\"G1\"") != std::string::npos; },
      5s));
  ASSERT_EQ(std::remove(save.c_str()), 0);
  ASSERT_EQ(std::remove(log.c_str()), 0);
  EXPECT_EQ(sendFile(proxy.port(), second, {}).status, 0);
  testkit::ProcessResult p = proxy.Stop(SIGTERM, 5s);
  EXPECT_EQ(p.status, 0) << p.err;
  EXPECT_THAT(p.err, HasSubstr("the -save file " + save +
                               " was removed or replaced; recording "
                               "goes on in the file now at that path\n"));
  EXPECT_THAT(p.err, HasSubstr("the -log file " + log + " was removed or replaced"));

  const std::string capture = testkit::ReadTextFile(save);
  EXPECT_EQ(capture.find("G1"), std::string::npos);
  const std::string records = testkit::ReadTextFile(log);
  const size_t message = records.find("\"control_id\":\"G2\"");
  ASSERT_NE(message, std::string::npos) << records;
  EXPECT_THAT(records.substr(message, records.find('\n', message) - message),
              HasSubstr("\"offset\":0}"));
  EXPECT_EQ(capture.substr(0, hl7::Frame(msg("G2")).size()), hl7::Frame(msg("G2")));
}

// The frames of a capture, and what follows the last whole one.
struct Frames {
  std::vector<std::string> payloads;
  std::string rest;
};
Frames framesOf(const std::string& capture) {
  Frames f;
  hl7::FrameReader reader(1 << 20);
  std::string_view in = capture, payload;
  size_t whole = 0;
  while (reader.Read(in, payload) == hl7::FrameReader::Next::kFrame) {
    f.payloads.emplace_back(payload);
    whole = capture.size() - in.size();
  }
  f.rest = capture.substr(whole);
  if (!f.rest.empty() && f.rest[0] == '\r') f.rest.erase(0, 1);  // the last frame's CR
  return f;
}

// A FIFO with a reader that holds it open and reads nothing until told, and then everything.
class LateReader {
 public:
  explicit LateReader(const std::string& path) : path_(path) {
    ::unlink(path.c_str());
    if (::mkfifo(path.c_str(), 0600) == 0) fd_ = ::open(path.c_str(), O_RDONLY | O_NONBLOCK);
  }
  ~LateReader() {
    if (fd_ >= 0) ::close(fd_);
    ::unlink(path_.c_str());
  }
  bool ok() const { return fd_ >= 0; }
  // Reads what is there until `done` says it is enough, or `limit` passes.
  std::string ReadUntil(const std::function<bool(const std::string&)>& done,
                        std::chrono::milliseconds limit = 10s) {
    auto until = std::chrono::steady_clock::now() + limit;
    while (!done(got_) && std::chrono::steady_clock::now() < until) {
      char buf[65536];
      ssize_t n = ::read(fd_, buf, sizeof buf);
      if (n > 0) {
        got_.append(buf, static_cast<size_t>(n));
      } else {
        std::this_thread::sleep_for(2ms);
      }
    }
    return got_;
  }

 private:
  std::string path_;
  int fd_ = -1;
  std::string got_;
};

// Messages of 4 KiB: forty of them and their ACKs are more than a pipe holds.
std::string bigFile(const std::string& name, int count) {
  std::string text;
  for (int i = 0; i < count; i++) {
    text += msg("P" + std::to_string(i)) + "OBX|1|TX|||" + std::string(4000, 'x') + "\n";
  }
  return testkit::WriteTempFile(name, text);
}

// -save into a pipe read late: what waited while it was full is written as it drains, every
// frame whole and in order, and nothing is lost.
TEST(ProxyEndToEnd, ASavePipeReadLateGetsEveryFrameWhole) {
  LateReader fifo(testkit::Certs().dir + "/proxy-late.fifo");
  ASSERT_TRUE(fifo.ok());
  ListenerProcess receiver({});
  ASSERT_NE(receiver.port(), 0) << receiver.error();
  ListenerProcess proxy =
      startProxy(receiver.port(), {"-save", testkit::Certs().dir + "/proxy-late.fifo"});
  ASSERT_NE(proxy.port(), 0) << proxy.error();
  testkit::ProcessResult sent = sendFile(proxy.port(), bigFile("proxy-late.hl7", 40), {});
  EXPECT_EQ(sent.status, 0) << sent.err;
  // Only now is the pipe read, while the proxy goes on with nothing to forward.
  const std::string got =
      fifo.ReadUntil([](const std::string& g) { return framesOf(g).payloads.size() >= 80; });
  Frames frames = framesOf(got);
  ASSERT_EQ(frames.payloads.size(), 80u);
  EXPECT_EQ(frames.rest, "");
  for (int i = 0; i < 40; i++) {
    SCOPED_TRACE(i);
    EXPECT_THAT(frames.payloads[2 * i], HasSubstr("|P" + std::to_string(i) + "|P|2.5\r"));
    EXPECT_THAT(frames.payloads[2 * i + 1], HasSubstr("MSA|AA|P" + std::to_string(i) + "\r"));
  }
  testkit::ProcessResult p = proxy.Stop(SIGTERM, 5s);
  EXPECT_EQ(p.status, 0) << p.err;
  EXPECT_THAT(p.err, Not(HasSubstr("not written")));
}

// At the stop a pipe that does not take what waits gets -drain, then what it has not taken is
// said and counted, and the status is 1; what it got is whole frames, or the one cut short that
// the diagnostic names.
TEST(ProxyEndToEnd, ASavePipeNotReadByTheStopIsCountedAndFails) {
  const std::string path = testkit::Certs().dir + "/proxy-unread.fifo";
  LateReader fifo(path);
  ASSERT_TRUE(fifo.ok());
  ListenerProcess receiver({});
  ASSERT_NE(receiver.port(), 0) << receiver.error();
  ListenerProcess proxy = startProxy(receiver.port(), {"-save", path, "-drain", "100ms"});
  ASSERT_NE(proxy.port(), 0) << proxy.error();
  testkit::ProcessResult sent = sendFile(proxy.port(), bigFile("proxy-unread.hl7", 40), {});
  EXPECT_EQ(sent.status, 0) << sent.err;
  testkit::ProcessResult p = proxy.Stop(SIGTERM, 5s);
  EXPECT_EQ(p.status, 1) << p.err;
  EXPECT_THAT(p.err, ContainsRegex("trellan-proxy: cannot write to -save " + path +
                                   ": [0-9]+ records not written(; the first of them is cut "
                                   "short)? at the stop\n"));
  EXPECT_THAT(p.err, ContainsRegex("; [0-9]+ records not written; 1 record write failed\n$"));
  const bool cut = p.err.find("the first of them is cut short") != std::string::npos;
  Frames frames = framesOf(fifo.ReadUntil([](const std::string&) { return false; }, 200ms));
  EXPECT_LT(frames.payloads.size(), 80u);
  for (size_t i = 0; i < frames.payloads.size(); i++) {
    EXPECT_THAT(frames.payloads[i], HasSubstr(i % 2 == 0 ? "OBX|1|TX|||xxx" : "MSA|AA|P"));
  }
  EXPECT_EQ(frames.rest.empty(), !cut) << frames.rest.size();
}

// Under a low limit on open files the proxy takes no more pairs than it has descriptors to dial
// for: the senders past them wait in the backlog, unharmed, and are served as pairs close.
TEST(ProxyEndToEnd, TakesNoMorePairsThanTheLimitOnOpenFilesAllows) {
  ListenerProcess receiver({});
  ASSERT_NE(receiver.port(), 0) << receiver.error();
  // 100 - 64 spare: 17 pairs of two, and two more for the last one's dial.
  ListenerProcess proxy({"-to", "127.0.0.1:" + std::to_string(receiver.port())}, false,
                        "trellan-proxy", 100);
  ASSERT_NE(proxy.port(), 0) << proxy.error();
  EXPECT_THAT(proxy.Errors(), HasSubstr("trellan-proxy: at most 17 pairs at once: the limit on "
                                        "open files is 100, two for each pair\n"));
  auto ackOf = [](RawClient& c, std::chrono::milliseconds limit) {
    std::string got;
    auto until = std::chrono::steady_clock::now() + limit;
    while (got.find("\x1c\r") == std::string::npos && !c.ended() &&
           std::chrono::steady_clock::now() < until) {
      got = c.Read(got.size() + 1, 100ms);
    }
    return got;
  };
  std::vector<std::unique_ptr<RawClient>> senders;
  for (int i = 0; i < 48; i++) {  // more than 100 descriptors would serve
    senders.push_back(std::make_unique<RawClient>(proxy.port()));
    ASSERT_TRUE(senders.back()->ok());
    ASSERT_TRUE(senders.back()->Send(hl7::Frame(msg("F" + std::to_string(i)))));
  }
  for (int i = 0; i < 17; i++) {
    SCOPED_TRACE(i);
    EXPECT_THAT(ackOf(*senders[i], 5s), HasSubstr("MSA|AA|F" + std::to_string(i) + "\r"));
  }
  for (int i = 17; i < 48; i++) {
    EXPECT_EQ(senders[i]->Read(1, 10ms), "");
    EXPECT_FALSE(senders[i]->ended());
  }
  for (int i = 0; i < 17; i++) senders[i].reset();
  for (int i = 17; i < 34; i++) {
    SCOPED_TRACE(i);
    EXPECT_THAT(ackOf(*senders[i], 5s), HasSubstr("MSA|AA|F" + std::to_string(i) + "\r"));
  }
  testkit::ProcessResult p = proxy.Stop(SIGTERM, 5s);
  EXPECT_EQ(p.status, 0) << p.err;
  EXPECT_THAT(p.err, Not(HasSubstr("too many open files")));
}

// The proxy's peak resident memory, from the kernel.
int64_t peakKiB(int pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.starts_with("VmHWM:")) return std::atoll(line.c_str() + 6);
  }
  return -1;
}

// Floods `port` without reading for at most `limit`, until writes have not gone on for 300 ms:

// A receiver that stops reading stops its sender: the proxy does not buffer the flood. The
// same for a sender that never reads the ACKs of its flood.
TEST(ProxyEndToEnd, APeerThatDoesNotReadStopsTheFloodAndMemoryStaysBounded) {
  // Kernel buffers on loopback take some megabytes on each hop; the proxy adds 64 KiB a way.
  constexpr size_t kMostTaken = 48 << 20;
#if defined(__SANITIZE_ADDRESS__)
  // The sanitizer's shadow memory and quarantine are in the figure: only the bytes taken say.
  constexpr int64_t kMostPeakKiB = INT64_MAX;
#else
  constexpr int64_t kMostPeakKiB = 64 << 10;
#endif
  {
    SCOPED_TRACE("a receiver that never reads");
    testkit::HeldPort receiver;
    ASSERT_TRUE(receiver.Listen(4));
    ListenerProcess proxy = startProxy(receiver.port());
    ASSERT_NE(proxy.port(), 0) << proxy.error();
    size_t taken = flood(proxy.port(), 20s);
    EXPECT_GT(taken, 0u);
    EXPECT_LT(taken, kMostTaken);
    int64_t peak = peakKiB(proxy.pid());
    EXPECT_GT(peak, 0);
    EXPECT_LT(peak, kMostPeakKiB);
    // The stop still comes through: the frames under way get -drain, then the pair closes.
    testkit::ProcessResult r = proxy.Stop(SIGTERM, 10s);
    EXPECT_FALSE(r.timedOut);
    EXPECT_EQ(r.status, 0);
    EXPECT_THAT(r.err, HasSubstr("no longer tracked"));
  }
  {
    SCOPED_TRACE("a sender that never reads its ACKs");
    MllpListener receiver({}, {.defaultReply = Reply::Ack("AA")});
    ListenerProcess proxy = startProxy(receiver.port());
    ASSERT_NE(proxy.port(), 0) << proxy.error();
    size_t taken = flood(proxy.port(), 20s);
    EXPECT_GT(taken, 0u);
    EXPECT_LT(taken, kMostTaken);
    int64_t peak = peakKiB(proxy.pid());
    EXPECT_GT(peak, 0);
    EXPECT_LT(peak, kMostPeakKiB);
  }
}

// A sender that resets while megabytes of its wait for a receiver that has stopped reading: the
// pair closes at once, and the receiver is not fed a dead sender's bytes.
TEST(ProxyEndToEnd, ASendersResetIsSeenWhileItsBytesWait) {
  RawReceiver receiver;
  ListenerProcess proxy = startProxy(receiver.port());
  ASSERT_NE(proxy.port(), 0) << proxy.error();
  RawClient sender(proxy.port());
  std::unique_ptr<RawClient> upstream = receiver.Accept();  // never reads
  ASSERT_TRUE(upstream);
  const size_t sent = floodInto(sender, 10s);
  EXPECT_GT(sent, size_t{1} << 20);  // megabytes on the way, most of them in kernel buffers
  sender.Reset();
  EXPECT_TRUE(testkit::WaitUntil(
      [&] { return proxy.Errors().find("reset by the sender") != std::string::npos; }, 3s))
      << proxy.Errors();
  testkit::ProcessResult r = proxy.Stop(SIGTERM, 5s);
  EXPECT_EQ(r.status, 0);
  EXPECT_THAT(r.err, ContainsRegex("#1 127\\.0\\.0\\.1:[0-9]+: reset by the sender first"));
}

// Senders flooding frames without a control ID, each reading its ACKs: every new sender's
// message still gets its ACK back through the proxy within a bound far under what a flood's
// full rounds took (seconds).
TEST(ProxyEndToEnd, ANewSendersRoundTripIsBoundedWhileAFloodRuns) {
#if defined(__SANITIZE_ADDRESS__)
  // The bound is on the loop's rounds; a sanitizer build runs every turn many times slower, so
  // there the bound says nothing (the flood's paths are covered by the tests above).
  GTEST_SKIP() << "a time bound on rounds is not kept in a sanitizer build";
#endif
  constexpr int kFlooders = 20;
  constexpr int kNewcomers = 10;
  ListenerProcess receiver({});
  ASSERT_NE(receiver.port(), 0) << receiver.error();
  ListenerProcess proxy = startProxy(receiver.port());
  ASSERT_NE(proxy.port(), 0) << proxy.error();
  std::vector<std::unique_ptr<RawClient>> flooders;
  for (int i = 0; i < kFlooders; i++) {
    flooders.push_back(std::make_unique<RawClient>(proxy.port()));
    ASSERT_TRUE(flooders.back()->ok());
    ::fcntl(flooders.back()->fd(), F_SETFL, ::fcntl(flooders.back()->fd(), F_GETFL) | O_NONBLOCK);
  }
  std::string block;
  while (block.size() < 64 * 1024) block += hl7::Frame("MSH|");
  std::atomic<bool> done{false};
  std::thread flood([&] {
    std::vector<size_t> at(kFlooders, 0);
    std::vector<pollfd> fds;
    for (const auto& c : flooders) fds.push_back({.fd = c->fd(), .events = POLLIN | POLLOUT});
    char buf[65536];
    // Bounded whatever the proxy does: the test's own waits end well before.
    const auto until = std::chrono::steady_clock::now() + 60s;
    while (!done && std::chrono::steady_clock::now() < until) {
      if (::poll(fds.data(), fds.size(), 20) <= 0) continue;
      for (size_t i = 0; i < fds.size(); i++) {
        if (fds[i].revents & POLLIN) (void)::recv(fds[i].fd, buf, sizeof buf, 0);
        if (fds[i].revents & POLLOUT) {
          ssize_t n = ::send(fds[i].fd, block.data() + at[i], block.size() - at[i], MSG_NOSIGNAL);
          if (n > 0) at[i] = (at[i] + static_cast<size_t>(n)) % block.size();
        }
      }
    }
  });
  std::this_thread::sleep_for(500ms);  // the flood under way
  for (int i = 0; i < kNewcomers; i++) {
    SCOPED_TRACE("new sender " + std::to_string(i));
    RawClient c(proxy.port());
    ASSERT_TRUE(c.ok());
    ASSERT_TRUE(c.Send(hl7::Frame(msg("NEW" + std::to_string(i)))));
    // Generous for a loaded machine; the flood's full rounds made it seconds.
    EXPECT_THAT(readFrames(c, 1, 2s), HasSubstr("MSA|AA|NEW" + std::to_string(i)));
  }
  done = true;
  flood.join();
  flooders.clear();
  testkit::ProcessResult r = proxy.Stop(SIGTERM, 10s);
  EXPECT_FALSE(r.timedOut);
  EXPECT_EQ(r.status, 0);
}

// ---- The loop in this process, on a clock that stands still until the test moves it ----

class Loop {
 public:
  explicit Loop(RelayConfig config) {
    config.host = "127.0.0.1";
    config.port = 0;
    RelayEnv env{.now = [this] { return now; },
                 .wall = [] { return std::chrono::system_clock::time_point(1000000h); }};
    auto r = Relay::Start(std::move(config), env, *outSink, *errSink);
    if (!r) {
      ADD_FAILURE() << r.error().text();
      return;
    }
    relay = std::move(*r);
  }
  // Runs rounds until `done` holds or 3 s have passed; whether it held.
  bool Run(const std::function<bool()>& done) {
    auto until = std::chrono::steady_clock::now() + 3s;
    while (std::chrono::steady_clock::now() < until) {
      relay->RunOnce(1ms);
      if (done()) return true;
    }
    return done();
  }
  // Runs rounds for `d` of real time.
  void Spin(std::chrono::milliseconds d) {
    auto until = std::chrono::steady_clock::now() + d;
    while (std::chrono::steady_clock::now() < until) relay->RunOnce(1ms);
  }
  // Runs rounds until `c` has read `n` bytes, or its stream ended.
  std::string Read(RawClient& c, size_t n) {
    std::string got;
    Run([&] {
      got = c.Read(n, 1ms);
      return got.size() >= n || c.ended();
    });
    return got;
  }

  platform::TimePoint now = platform::TimePoint(100h);
  std::ostringstream out, err;
  std::unique_ptr<platform::Output> outSink = platform::OutputTo(out);
  std::unique_ptr<platform::Output> errSink = platform::OutputTo(err);
  std::unique_ptr<Relay> relay;
};

RelayConfig to(int port) { return RelayConfig{.upstream = {.host = "127.0.0.1", .port = port}}; }

TEST(Relay, ClosesAPairThatPassesNothingForIdle) {
  const std::string a1 = hl7::Frame(ack("AA", "M1"));
  MllpListener receiver({Reply::Raw(a1)});
  RelayConfig config = to(receiver.port());
  config.idle = 5s;
  Loop loop(std::move(config));
  RawClient sender(loop.relay->port());
  ASSERT_TRUE(sender.Send(hl7::Frame(msg("M1"))));
  EXPECT_EQ(loop.Read(sender, a1.size()), a1) << loop.err.str();
  loop.now += 4s;
  loop.Spin(100ms);  // nothing happens before its time
  EXPECT_FALSE(sender.ended());
  loop.now += 1s;
  EXPECT_EQ(loop.Read(sender, a1.size() + 1), a1);
  EXPECT_TRUE(sender.ended());
  EXPECT_THAT(loop.err.str(), HasSubstr("nothing passed for 5s; connection closed"));
  EXPECT_EQ(loop.relay->openPairs(), 0u);
}

// On a stop, a pair with nothing under way closes at once; one whose message awaits its ACK
// gets until the end of -drain, and the message then its line.
TEST(Relay, StopLetsTheExchangesUnderWayFinishWithinTheDrain) {
  MllpListener receiver({Reply::Silent()});
  RelayConfig config = to(receiver.port());
  config.drain = 2s;
  Loop loop(std::move(config));
  RawClient busy(loop.relay->port());  // first: the scripted receiver serves one at a time
  ASSERT_TRUE(busy.Send(hl7::Frame(msg("M1"))));
  ASSERT_TRUE(loop.Run([&] { return receiver.received().size() > 0; }));
  RawClient quiet(loop.relay->port());
  ASSERT_TRUE(loop.Run([&] { return loop.relay->openPairs() == 2; }));
  loop.relay->Stop();
  ASSERT_TRUE(loop.Run([&] { return loop.relay->openPairs() == 1; }));
  EXPECT_EQ(loop.Read(quiet, 1), "");
  EXPECT_TRUE(quiet.ended());
  loop.now += 1s;
  loop.Spin(100ms);
  EXPECT_EQ(loop.relay->openPairs(), 1u);
  loop.now += 1s;
  ASSERT_TRUE(loop.Run([&] { return loop.relay->Finished(); }));
  loop.relay->FinishOutput();
  EXPECT_THAT(loop.out.str(), HasSubstr("--  M1  ADT^A01  no ACK: the proxy stopped"));
}

TEST(Relay, ASendersTlsHandshakeHasADeadline) {
  const testkit::TestCerts& c = testkit::Certs();
  MllpListener receiver;
  RelayConfig config = to(receiver.port());
  auto tls = platform::NewTlsServerConfig({.certPath = c.ipCert, .keyPath = c.ipKey});
  ASSERT_TRUE(tls) << tls.error().reason.text();
  config.tls = *tls;
  Loop loop(std::move(config));
  RawClient sender(loop.relay->port());  // says nothing, so never finishes its handshake
  ASSERT_TRUE(loop.Run([&] { return loop.relay->openPairs() == 1; }));
  loop.now += 10s;
  EXPECT_EQ(loop.Read(sender, 1), "");
  EXPECT_TRUE(sender.ended());
  EXPECT_THAT(loop.err.str(),
              HasSubstr("TLS handshake with the sender failed: not done within 10s; connection "
                        "closed"));
}

// -v shows each frame, each line marked with its direction.
TEST(Relay, VerboseShowsEachFrameMarkedWithItsDirection) {
  const std::string a1 = hl7::Frame(ack("AA", "M1"));
  MllpListener receiver({Reply::Raw(a1)});
  RelayConfig config = to(receiver.port());
  config.verbose = true;
  config.observer.keepFrames = true;
  Loop loop(std::move(config));
  RawClient sender(loop.relay->port());
  ASSERT_TRUE(sender.Send(hl7::Frame(msg("M1"))));
  EXPECT_EQ(loop.Read(sender, a1.size()), a1);
  ASSERT_TRUE(
      loop.Run([&] { return loop.out.str().find("<FS>") != loop.out.str().rfind("<FS>"); }));
  EXPECT_THAT(loop.out.str(),
              HasSubstr("> <VT>MSH|^~\\&|SND|FAC|RCV|FAC|20261216100000||ADT^A01|M1|P|2.5<CR>\n"
                        "> PID|1||42<CR>\n> <FS><CR>\n"));
  EXPECT_THAT(loop.out.str(), HasSubstr("< MSA|AA|M1<CR>\n< <FS><CR>\n"));
}

// -timestamps starts every line on standard output, those of -v too, with the UTC time.
TEST(Relay, TimestampsStartEveryLine) {
  const std::string a1 = hl7::Frame(ack("AA", "M1"));
  MllpListener receiver({Reply::Raw(a1)});
  RelayConfig config = to(receiver.port());
  config.verbose = true;
  config.timestamps = true;
  config.observer.keepFrames = true;
  Loop loop(std::move(config));
  RawClient sender(loop.relay->port());
  ASSERT_TRUE(sender.Send(hl7::Frame(msg("M1"))));
  EXPECT_EQ(loop.Read(sender, a1.size()), a1);
  ASSERT_TRUE(loop.Run([&] { return loop.out.str().find("AA  M1") != std::string::npos; }));
  const std::string out = loop.out.str();
  const std::string stamp = hl7::LineTime(std::chrono::system_clock::time_point(1000000h)) + " ";
  size_t lines = 0;
  for (size_t at = 0; at < out.size(); at = out.find('\n', at) + 1, lines++) {
    EXPECT_EQ(out.substr(at, stamp.size()), stamp) << out;
  }
  EXPECT_GE(lines, 6u);  // the two frames shown, and the message's line
  EXPECT_THAT(out, HasSubstr(stamp + "AA  M1  ADT^A01  "));
  EXPECT_THAT(out, HasSubstr(stamp + "> PID|1||42<CR>\n"));
}

// -v shows a frame's text in UTF-8 as its MSH-18 declares it, or as -charset says.
TEST(Relay, VerboseShowsTheTextInTheDeclaredOrGivenCharset) {
  struct Case {
    const char* name;
    const char* charset;  // null: none given
    std::string shown;
  };
  const Case cases[] = {{"8859/1 declared", nullptr, "> PID|1||M\xc3\xbcller<CR>\n"},
                        {"-charset ASCII", "ASCII", "> PID|1||M<xFC>ller<CR>\n"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string m1 =
        "MSH|^~\\&|SND|FAC|RCV|FAC|20261216100000||ADT^A01|M1|P|2.5||||||8859/1\r"
        "PID|1||M\xfcller\r";
    const std::string a1 = hl7::Frame(ack("AA", "M1"));
    MllpListener receiver({Reply::Raw(a1)});
    RelayConfig config = to(receiver.port());
    config.verbose = true;
    config.observer.keepFrames = true;
    if (c.charset != nullptr) config.charset = *hl7::Charset::Named(c.charset);
    Loop loop(std::move(config));
    RawClient sender(loop.relay->port());
    ASSERT_TRUE(sender.Send(hl7::Frame(m1)));
    EXPECT_EQ(loop.Read(sender, a1.size()), a1);
    ASSERT_TRUE(
        loop.Run([&] { return loop.out.str().find("<FS>") != loop.out.str().rfind("<FS>"); }));
    EXPECT_THAT(loop.out.str(), HasSubstr(c.shown));
  }
}

// Past -max-conns a sender waits in the backlog until a pair closes.
TEST(Relay, PastMaxConnsSendersWaitUntilAPairCloses) {
  const std::string a1 = hl7::Frame(ack("AA", "M1"));
  MllpListener receiver({Reply::Raw(a1), Reply::Raw(a1)});
  RelayConfig config = to(receiver.port());
  config.maxConns = 1;
  Loop loop(std::move(config));
  auto first = std::make_unique<RawClient>(loop.relay->port());
  ASSERT_TRUE(loop.Run([&] { return loop.relay->openPairs() == 1; }));
  RawClient second(loop.relay->port());
  ASSERT_TRUE(second.Send(hl7::Frame(msg("M1"))));
  loop.Spin(100ms);
  EXPECT_EQ(loop.relay->openPairs(), 1u);
  EXPECT_EQ(second.Read(1, 1ms), "");
  first.reset();  // the first sender leaves; its pair closes and the second is accepted
  EXPECT_EQ(loop.Read(second, a1.size()), a1);
}

// A receiver whose backlog is full never answers the connect: -connect-timeout ends it.
TEST(Relay, AConnectThatDoesNotEndWithinTheTimeoutFails) {
  testkit::HeldPort receiver;
  ASSERT_TRUE(receiver.Listen(0));
  const int port = receiver.port();
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // Fill the backlog, never accepted; connects that do not wait, as the later ones never end.
  std::vector<int> filling;
  for (int i = 0; i < 3; i++) {
    int f = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    (void)::connect(f, reinterpret_cast<sockaddr*>(&a), sizeof a);
    filling.push_back(f);
  }
  RelayConfig config = to(port);
  config.connectTimeout = 3s;
  Loop loop(std::move(config));
  RawClient sender(loop.relay->port());
  ASSERT_TRUE(loop.Run([&] { return loop.relay->openPairs() == 1; }));
  loop.Spin(100ms);
  EXPECT_EQ(loop.relay->openPairs(), 1u);
  loop.now += 3s;
  EXPECT_EQ(loop.Read(sender, 1), "");
  EXPECT_TRUE(sender.ended());
  EXPECT_THAT(loop.err.str(), HasSubstr(": cannot connect to 127.0.0.1:" + std::to_string(port) +
                                        ": timed out after 3s; connection closed"));
  for (int f : filling) ::close(f);
}

}  // namespace
}  // namespace proxy
