#include "tools/trellan-listener/server.h"

#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "hl7/ack.h"
#include "hl7/frame.h"
#include "platform/conn.h"
#include "platform/output.h"
#include "platform/tls.h"
#include "testing/certs.h"
#include "testing/limited_writes.h"
#include "testing/manual_clock.h"
#include "testing/raw_client.h"

namespace listener {
namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;
using ::testing::StartsWith;

std::string msg(const std::string& id, const std::string& type = "ADT^A01^ADT_A01",
                const std::string& pid = "P1") {
  return "MSH|^~\\&|SND|SFAC|RCV|RFAC|20260101120000||" + type + "|" + id + "|P|2.5.1\rPID|1||" +
         pid + "\r";
}

// The ACK payloads in what a client received, in order.
std::vector<std::string> acks(const std::string& received) {
  std::vector<std::string> out;
  std::string_view in = received;
  std::string_view payload;
  hl7::FrameReader r(1 << 20);
  while (r.Read(in, payload) == hl7::FrameReader::Next::kFrame) out.emplace_back(payload);
  return out;
}

std::string msaOf(const std::string& ack) {
  size_t at = ack.find("\rMSA|");
  if (at == std::string::npos) return "";
  return ack.substr(at + 1, ack.find('\r', at + 1) - at - 1);
}

// A server on a free loopback port with a clock that stands still until the test moves it.
class Harness {
 public:
  // `outFd`/`errFd`, when given, take the result lines or the diagnostics instead of the
  // string streams.
  explicit Harness(ServerConfig config, int outFd = -1, int errFd = -1) {
    if (outFd >= 0) outSink = platform::OutputToDescriptor(outFd);
    if (errFd >= 0) errSink = platform::OutputToDescriptor(errFd);
    config.host = "127.0.0.1";
    config.port = 0;
    auto s = Server::Start(std::move(config), clock, *outSink, *errSink);
    if (!s) {
      ADD_FAILURE() << s.error().text();
      return;
    }
    server = std::move(*s);
  }

  // A client connection, accepted by the server before it returns.
  std::unique_ptr<platform::Conn> Dial() {
    auto c = platform::DialTcp("127.0.0.1", server->port(), std::chrono::steady_clock::now() + 2s);
    if (!c) {
      ADD_FAILURE() << c.error().text();
      return nullptr;
    }
    int64_t before = server->counts().connections;
    Pump([&] { return server->counts().connections > before; });
    return std::move(*c);
  }

  // Runs the server and reads what `conn` receives until `done` holds or 3 s have passed.
  // Returns whether it held.
  template <typename Done>
  bool Pump(Done done, platform::Conn* conn = nullptr, std::string* got = nullptr,
            bool* eof = nullptr) {
    auto until = std::chrono::steady_clock::now() + 3s;
    while (std::chrono::steady_clock::now() < until) {
      server->RunOnce(1ms);
      if (conn != nullptr) {
        (void)conn->SetDeadline(std::chrono::steady_clock::now() + 1ms);
        char buf[65536];
        platform::ErrorOr<size_t> r = conn->Read(buf, sizeof buf);
        (void)conn->SetDeadline(platform::TimePoint::max());  // the test's next write waits
        if (r) got->append(buf, *r);
        if (!r && !r.error().Is(platform::ErrorKind::kTimeout)) {
          if (eof != nullptr) *eof = true;
        }
      }
      if (done()) return true;
    }
    return done();
  }

  // Reads until `n` ACK frames have arrived (or the connection ended).
  std::vector<std::string> ReadAcks(platform::Conn& conn, size_t n, bool* eof = nullptr) {
    std::string got;
    bool ended = false;
    Pump([&] { return ended || acks(got).size() >= n; }, &conn, &got, &ended);
    if (eof != nullptr) *eof = ended;
    return acks(got);
  }

  // Runs the server for a few rounds and returns what `conn` received meanwhile.
  std::string Drain(platform::Conn& conn, bool* eof = nullptr, int rounds = 20) {
    std::string got;
    bool ended = false;
    int left = rounds;
    Pump([&] { return ended || --left <= 0; }, &conn, &got, &ended);
    if (eof != nullptr) *eof = ended;
    return got;
  }

  // The clock stands where the real one was when the harness was made, so that the last
  // lines' real wait is as long as the stop's time on it says.
  testkit::ManualClock clock;
  platform::TimePoint& now = clock.mono;
  std::ostringstream out, err;
  std::unique_ptr<platform::Output> outSink = platform::OutputTo(out);
  std::unique_ptr<platform::Output> errSink = platform::OutputTo(err);
  std::unique_ptr<Server> server;
};

ServerConfig defaults() {
  return ServerConfig{.ack = Action{.kind = Action::Kind::kAck, .code = "AA"}};
}

TEST(Server, AnswersPipelinedFramesInTheirOrder) {
  Harness h(defaults());
  ASSERT_TRUE(h.server);
  auto conn = h.Dial();
  ASSERT_TRUE(conn);
  std::string all;
  for (int i = 0; i < 200; i++) all += hl7::Frame(msg("M" + std::to_string(i)));
  ASSERT_FALSE(conn->Write(all));
  std::vector<std::string> got = h.ReadAcks(*conn, 200);
  ASSERT_EQ(got.size(), 200u);
  for (int i = 0; i < 200; i++) {
    SCOPED_TRACE(i);
    hl7::Ack read = hl7::ParseAck(got[i]);
    EXPECT_TRUE(read.HasMSA);
    EXPECT_EQ(read.Code, "AA");
    EXPECT_EQ(read.ControlID, "M" + std::to_string(i));
  }
  EXPECT_EQ(h.server->counts().messages, 200);
  EXPECT_THAT(h.out.str(), StartsWith("AA  M0  ADT^A01^ADT_A01  127.0.0.1:"));
}

TEST(Server, EachActionAnswersAsItSays) {
  struct Case {
    const char* name;
    std::vector<std::string> rules;
    bool enhanced;
    std::string payload;
    std::vector<std::string> msas;  // MSA segments received, in order
    bool closes;
    const char* line;  // how the line starts
  };
  const Case cases[] = {
      {"default", {}, false, msg("A1"), {"MSA|AA|A1"}, false, "AA  A1  ADT^A01^ADT_A01  "},
      {"rule with a code",
       {"PID-3.1=BAD:AR"},
       false,
       msg("A2", "ADT^A01", "BAD"),
       {"MSA|AR|A2|rule PID-3.1=BAD:AR"},
       false,
       "AR  A2  ADT^A01  "},
      {"none", {"MSH-9.2~A0:none"}, false, msg("A3"), {}, false, "--  A3  "},
      {"close", {"MSH-9.2=A01:close"}, false, msg("A4"), {}, true, "--  A4  "},
      {"enhanced", {}, true, msg("A5"), {"MSA|CA|A5", "MSA|AA|A5"}, false, "AA  A5  "},
      {"an ACK is not answered",
       {},
       false,
       "MSH|^~\\&|A|B|C|D|T||ACK^A01^ACK|K1|P|2.5\rMSA|AA|X\r",
       {},
       false,
       "--  K1  ACK^A01^ACK  "},
      {"not HL7",
       {},
       false,
       "hello",
       {"MSA|AR||not an HL7 message: no MSH segment with a field separator"},
       false,
       "AR    not HL7  "},
      {"a rule's own text",
       {"PID-3.1=BADPAT9:AR:unknown patient"},
       false,
       msg("A6", "ADT^A01", "BADPAT9"),
       {"MSA|AR|A6|unknown patient"},
       false,
       "AR  A6  ADT^A01  "},
      // Neither a rule nor enhanced mode applies to a message whose fields cannot be read.
      {"letters as encoding characters",
       {"MSH-10=U1:close"},
       true,
       "MSH|ABCD|S|F|R|G|T||ADTAA01|U1|P|2.5\rPID|1\r",
       {"MSA|AR|U1|not a usable HL7 message: the encoding characters (MSH-2) include a letter or "
        "digit"},
       false,
       "AR  U1  ADTAA01  "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ServerConfig config = defaults();
    config.enhanced = c.enhanced;
    for (const std::string& r : c.rules) config.rules.push_back(*ParseRule(r));
    Harness h(config);
    auto conn = h.Dial();
    ASSERT_TRUE(conn);
    ASSERT_FALSE(conn->Write(hl7::Frame(c.payload)));
    bool eof = false;
    std::string got = h.Drain(*conn, &eof);
    std::vector<std::string> msas;
    for (const std::string& a : acks(got)) msas.push_back(msaOf(a));
    EXPECT_EQ(msas, c.msas);
    EXPECT_EQ(eof, c.closes);
    EXPECT_THAT(h.out.str(), StartsWith(c.line));
  }
}

TEST(Server, DelayWaitsOnTheClockWithoutHoldingOthers) {
  ServerConfig config = defaults();
  config.delay = 5s;
  Harness h(config);
  auto a = h.Dial();
  auto b = h.Dial();
  ASSERT_TRUE(a && b);
  ASSERT_FALSE(a->Write(hl7::Frame(msg("D1"))));
  EXPECT_EQ(h.Drain(*a), "");  // the clock has not moved
  h.now += 4s;
  ASSERT_FALSE(b->Write(hl7::Frame(msg("D2"))));
  EXPECT_EQ(h.Drain(*a), "");
  h.now += 1s;
  std::vector<std::string> gotA = h.ReadAcks(*a, 1);
  ASSERT_EQ(gotA.size(), 1u);
  EXPECT_EQ(msaOf(gotA[0]), "MSA|AA|D1");
  EXPECT_EQ(h.Drain(*b), "");  // its five seconds are not over
  h.now += 4s;
  std::vector<std::string> gotB = h.ReadAcks(*b, 1);
  ASSERT_EQ(gotB.size(), 1u);
  EXPECT_EQ(msaOf(gotB[0]), "MSA|AA|D2");
}

TEST(Server, AStalledClientDoesNotDelayALiveOne) {
  Harness h(defaults());
  auto stalled = h.Dial();
  auto live = h.Dial();
  ASSERT_TRUE(stalled && live);
  // Half a frame, and a pile of ACKs it never reads.
  std::string many;
  for (int i = 0; i < 2000; i++) many += hl7::Frame(msg("S" + std::to_string(i)));
  ASSERT_FALSE(stalled->Write(many + "\x0bMSH|^~\\&|half"));
  for (int i = 0; i < 20; i++) {
    ASSERT_FALSE(live->Write(hl7::Frame(msg("L" + std::to_string(i)))));
    std::vector<std::string> got = h.ReadAcks(*live, 1);
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(msaOf(got[0]), "MSA|AA|L" + std::to_string(i));
  }
}

TEST(Server, IdleConnectionsAreClosedAtTheLimit) {
  ServerConfig config = defaults();
  config.idle = 30s;
  Harness h(config);
  auto conn = h.Dial();
  ASSERT_TRUE(conn);
  h.now += 20s;
  ASSERT_FALSE(conn->Write(hl7::Frame(msg("I1"))));
  ASSERT_EQ(h.ReadAcks(*conn, 1).size(), 1u);
  h.now += 29s;  // 49 s after the connect, 29 s after the last input
  bool eof = false;
  h.Drain(*conn, &eof);
  EXPECT_FALSE(eof);
  h.now += 2s;
  h.Drain(*conn, &eof, 200);
  EXPECT_TRUE(eof);
  EXPECT_THAT(h.err.str(), HasSubstr(": nothing received for 30s; connection closed\n"));
  EXPECT_EQ(h.server->counts().limitCloses, 1);
}

TEST(Server, AFrameOverTheLimitClosesItsConnectionOnly) {
  ServerConfig config = defaults();
  config.maxFrame = 1000;
  Harness h(config);
  auto big = h.Dial();
  auto other = h.Dial();
  ASSERT_TRUE(big && other);
  ASSERT_FALSE(
      big->Write(hl7::Frame(msg("B1")) + hl7::Frame(msg("B2", "ADT^A01", std::string(2000, 'x')))));
  bool eof = false;
  std::vector<std::string> got = h.ReadAcks(*big, 2, &eof);
  ASSERT_EQ(got.size(), 1u);  // the frame before it is answered; the long one is not
  EXPECT_EQ(msaOf(got[0]), "MSA|AA|B1");
  h.Drain(*big, &eof, 200);
  EXPECT_TRUE(eof);
  EXPECT_THAT(h.err.str(),
              HasSubstr("a frame longer than -max-frame (1000 bytes); connection closed"));
  EXPECT_EQ(h.server->counts().messages, 1);
  ASSERT_FALSE(other->Write(hl7::Frame(msg("O1"))));
  EXPECT_EQ(h.ReadAcks(*other, 1).size(), 1u);
}

TEST(Server, MaxConnsLeavesTheNextOneWaitingUntilOneCloses) {
  ServerConfig config = defaults();
  config.maxConns = 1;
  Harness h(config);
  auto first = h.Dial();
  ASSERT_TRUE(first);
  auto second =
      platform::DialTcp("127.0.0.1", h.server->port(), std::chrono::steady_clock::now() + 2s);
  ASSERT_TRUE(second);  // it waits in the backlog
  ASSERT_FALSE((*second)->Write(hl7::Frame(msg("W1"))));
  EXPECT_EQ(h.Drain(**second), "");
  EXPECT_EQ(h.server->openConnections(), 1);
  first->Close();
  std::vector<std::string> got = h.ReadAcks(**second, 1);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(msaOf(got[0]), "MSA|AA|W1");
}

TEST(Server, StopSendsWhatIsOwedAtOnceAndCloses) {
  ServerConfig config = defaults();
  config.delay = 1h;
  Harness h(config);
  auto conn = h.Dial();
  ASSERT_TRUE(conn);
  ASSERT_FALSE(conn->Write(hl7::Frame(msg("T1")) + hl7::Frame(msg("T2"))));
  h.Pump([&] { return h.server->counts().messages == 2; });
  h.server->Stop();
  bool eof = false;
  std::vector<std::string> got = h.ReadAcks(*conn, 3, &eof);
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(msaOf(got[1]), "MSA|AA|T2");
  EXPECT_TRUE(eof);
  EXPECT_TRUE(h.server->Finished());
  EXPECT_EQ(h.server->Summary(),
            "2 messages on 1 connection: AA 2; 0 not HL7; 0 bytes outside frames; 0 closed for "
            "a limit");
}

TEST(Server, StopClosesWithinASecondWhenAPeerReadsNothing) {
  Harness h(defaults());
  auto conn = h.Dial();
  ASSERT_TRUE(conn);
  std::string chunk;
  for (int i = 0; i < 1000; i++) chunk += hl7::Frame(msg("N" + std::to_string(i)));
  // Sends until the server stops reading: its ACKs fill every buffer on the way back.
  int64_t last = -1;
  int still = 0;
  for (int i = 0; i < 2000 && still < 20; i++) {
    (void)conn->SetDeadline(std::chrono::steady_clock::now() + 2ms);
    (void)conn->Write(chunk);  // cut short by the deadline once the buffers are full
    for (int j = 0; j < 3; j++) h.server->RunOnce(1ms);
    still = h.server->counts().messages == last ? still + 1 : 0;
    last = h.server->counts().messages;
  }
  ASSERT_EQ(still, 20) << "the server never stopped reading";
  h.server->Stop();
  h.server->RunOnce(1ms);
  EXPECT_FALSE(h.server->Finished());
  h.now += 1s;
  h.server->RunOnce(1ms);
  EXPECT_TRUE(h.server->Finished());
}

TEST(Server, CountStopsAfterThatManyMessages) {
  ServerConfig config = defaults();
  config.count = 2;
  Harness h(config);
  auto conn = h.Dial();
  ASSERT_TRUE(conn);
  ASSERT_FALSE(conn->Write(hl7::Frame(msg("C1")) + hl7::Frame(msg("C2")) + hl7::Frame(msg("C3"))));
  bool eof = false;
  std::vector<std::string> got = h.ReadAcks(*conn, 3, &eof);
  EXPECT_EQ(got.size(), 2u);
  h.Pump([&] { return h.server->Finished(); });
  EXPECT_TRUE(h.server->Finished());
  EXPECT_EQ(h.server->counts().messages, 2);
}

TEST(Server, AMessageThatCannotBeSavedIsAnsweredAe) {
  // A full disk.
  auto full = Capture::Open(testkit::WriteTempFile("server-full.hl7", ""), false,
                            testkit::LimitedWrites(std::make_shared<int64_t>(0), ENOSPC));
  ASSERT_TRUE(full) << full.error().text();
  ServerConfig config = defaults();
  config.capture = full->get();
  config.enhanced = true;  // not even a commit ACK for what was not kept
  Harness h(config);
  auto conn = h.Dial();
  ASSERT_TRUE(conn);
  ASSERT_FALSE(conn->Write(hl7::Frame(msg("F1"))));
  std::vector<std::string> got = h.ReadAcks(*conn, 1);
  h.Drain(*conn);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(msaOf(got[0]), "MSA|AE|F1|the message could not be stored");
  EXPECT_EQ(h.server->counts().saveFailures, 1);
  EXPECT_THAT(h.err.str(), HasSubstr("cannot save to the -save file: no space left on device"));
}

// A duration near the largest a flag takes, added to a clock that has run for a while, must
// not wrap around into the past: the ACK waits, and the connection is not closed as idle.
TEST(Server, HugeDelayAndIdleLimitsHoldAtTheEndOfTime) {
  ServerConfig config = defaults();
  config.delay = Nanos::max();
  config.idle = Nanos::max() - 1h;
  Harness h(config);
  auto conn = h.Dial();
  ASSERT_TRUE(conn);
  ASSERT_FALSE(conn->Write(hl7::Frame(msg("H1"))));
  bool eof = false;
  EXPECT_EQ(h.Drain(*conn, &eof), "");
  EXPECT_FALSE(eof);
  h.now += 100000h;
  EXPECT_EQ(h.Drain(*conn, &eof), "");
  EXPECT_FALSE(eof);
  EXPECT_EQ(h.server->counts().limitCloses, 0);
  h.server->Stop();  // what is owed goes out now
  std::vector<std::string> got = h.ReadAcks(*conn, 1);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(msaOf(got[0]), "MSA|AA|H1");
}

// The capture is checked against its path before each ACK: a file removed mid-run is created
// again and the message saved there; a path that cannot be opened again gets AE until it can.
TEST(Server, ACaptureRemovedMidRunIsOpenedAgainBeforeTheAck) {
  std::string path = ::testing::TempDir() + "/capture-moved-" + std::to_string(::getpid()) + ".hl7";
  std::filesystem::remove_all(path);
  auto capture = Capture::Open(path, false);
  ASSERT_TRUE(capture);
  ServerConfig config = defaults();
  config.capture = capture->get();
  Harness h(config);
  auto conn = h.Dial();
  ASSERT_TRUE(conn);
  auto answer = [&](const std::string& id) {
    EXPECT_FALSE(conn->Write(hl7::Frame(msg(id))));
    std::vector<std::string> got = h.ReadAcks(*conn, 1);
    return got.size() == 1 ? msaOf(got[0]) : "no ACK";
  };
  EXPECT_EQ(answer("M1"), "MSA|AA|M1");
  std::filesystem::remove(path);
  EXPECT_EQ(answer("M2"), "MSA|AA|M2");
  std::ifstream in(path, std::ios::binary);
  std::string saved((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  EXPECT_EQ(saved, hl7::Frame(msg("M2")));
  EXPECT_THAT(h.err.str(), HasSubstr("trellan-listener: the -save file " + path +
                                     " was removed or replaced; saving goes on in the file now at "
                                     "that path\n"));
  std::filesystem::remove(path);
  std::filesystem::create_directory(path);
  EXPECT_EQ(answer("M3"), "MSA|AE|M3|the message could not be stored");
  EXPECT_THAT(h.err.str(), HasSubstr("cannot save to the -save file: " + path +
                                     " was removed or replaced and cannot be opened again: is a "
                                     "directory; answering AE\n"));
  EXPECT_EQ(h.server->counts().saveFailures, 1);
  std::filesystem::remove(path);
  EXPECT_EQ(answer("M4"), "MSA|AA|M4");
  std::filesystem::remove(path);
}

TEST(Server, SavesEveryFrameBeforeItsAck) {
  std::string path = ::testing::TempDir() + "/capture-" + std::to_string(::getpid()) + ".hl7";
  std::remove(path.c_str());
  auto capture = Capture::Open(path, true);
  ASSERT_TRUE(capture);
  ServerConfig config = defaults();
  config.capture = capture->get();
  Harness h(config);
  auto conn = h.Dial();
  ASSERT_TRUE(conn);
  std::string frames = hl7::Frame(msg("S1")) + hl7::Frame("junk") +
                       hl7::Frame("MSH|^~\\&|A|B|C|D|T||ACK|K|P|2.5\rMSA|AA|S1\r");
  ASSERT_FALSE(conn->Write("noise" + frames));
  std::vector<std::string> got = h.ReadAcks(*conn, 2);
  EXPECT_EQ(got.size(), 2u);  // the message and the frame that is not HL7; not the ACK
  std::ifstream in(path, std::ios::binary);
  std::string saved((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  EXPECT_EQ(saved, frames);
  std::remove(path.c_str());
}

// A connection closed with a reset (SO_LINGER 0) rather than a FIN.
void resetClose(int port) {
  testkit::RawClient c(port);
  ASSERT_TRUE(c.ok());
  c.Reset();
}

// A pipe that the test holds both ends of; its reading end is read only when the test says.
struct Pipe {
  int read = -1, write = -1;
  Pipe() {
    int fds[2];
    if (pipe2(fds, O_CLOEXEC) == 0) {
      read = fds[0];
      write = fds[1];
    }
  }
  ~Pipe() {
    ::close(read);
    ::close(write);
  }
  // What is in the pipe now, and not what a writer waiting for room puts in meanwhile.
  std::string Take() const {
    int n = 0;
    if (ioctl(read, FIONREAD, &n) != 0 || n <= 0) return "";
    std::string got(static_cast<size_t>(n), '\0');
    size_t done = 0;
    while (done < got.size()) {
      ssize_t r = ::read(read, got.data() + done, got.size() - done);
      if (r <= 0) break;
      done += static_cast<size_t>(r);
    }
    got.resize(done);
    return got;
  }
};

// `n` messages framed one after another, with control IDs `prefix`0, `prefix`1, ...
std::string manyFrames(const std::string& prefix, int n) {
  std::string all;
  for (int i = 0; i < n; i++) all += hl7::Frame(msg(prefix + std::to_string(i)));
  return all;
}

// A server whose result lines go to a pipe the test reads when it chooses, and a client.
struct OutputToAPipe {
  Pipe out;
  Harness h{defaults(), out.write};
  std::unique_ptr<platform::Conn> conn = h.Dial();
};

// Sends `chunk` again and again while running the server, until the server has taken no new
// message for 20 rounds in a row; false when it never stopped.
bool floodUntilTheServerHoldsBack(Harness& h, platform::Conn& conn, const std::string& chunk) {
  int64_t last = -1;
  int still = 0;
  for (int i = 0; i < 3000 && still < 20; i++) {
    (void)conn.SetDeadline(std::chrono::steady_clock::now() + 2ms);
    (void)conn.Write(chunk);  // cut short by the deadline once the buffers are full
    for (int j = 0; j < 3; j++) h.server->RunOnce(1ms);
    still = h.server->counts().messages == last ? still + 1 : 0;
    last = h.server->counts().messages;
  }
  return still >= 20;
}

TEST(Server, StandardOutputNotReadHoldsBackReadingWhileAcksTimersAndTheStopGoOn) {
  OutputToAPipe t;
  ASSERT_TRUE(t.conn);
  Harness& h = t.h;
  auto& conn = t.conn;
  const std::string chunk = manyFrames("O", 1000);
  // The client reads its ACKs all the while: only standard output holds the server back.
  std::string acked;
  int64_t last = -1;
  int still = 0;
  for (int i = 0; i < 3000 && still < 20; i++) {
    (void)conn->SetDeadline(std::chrono::steady_clock::now() + 2ms);
    (void)conn->Write(chunk);
    for (int j = 0; j < 3; j++) {
      h.server->RunOnce(1ms);
      char buf[65536];
      platform::ErrorOr<size_t> r = conn->Read(buf, sizeof buf);
      if (r) acked.append(buf, *r);
    }
    still = h.server->counts().messages == last ? still + 1 : 0;
    last = h.server->counts().messages;
  }
  ASSERT_EQ(still, 20) << "the server never held back";
  const int64_t taken = h.server->counts().messages;
  // Every message taken is acknowledged although its line is not written.
  int64_t ends = std::count(acked.begin(), acked.end(), '\x1c');
  std::string more;
  h.Pump(
      [&] {
        ends += std::count(more.begin(), more.end(), '\x1c');
        acked += more;
        more.clear();
        return ends >= taken;
      },
      conn.get(), &more);
  EXPECT_EQ(static_cast<int64_t>(acks(acked).size()), taken);
  // A second connection is accepted and its message waits; the idle timer and the stop work.
  auto other = h.Dial();
  ASSERT_TRUE(other);
  ASSERT_FALSE(other->Write(hl7::Frame(msg("W1"))));
  EXPECT_EQ(h.Drain(*other), "");
  EXPECT_EQ(h.server->counts().messages, taken);
  h.server->Stop();
  bool eof = false;
  h.Drain(*other, &eof);
  EXPECT_TRUE(eof);
  h.now += 1s;
  h.Pump([&] { return h.server->Finished(); });
  ASSERT_TRUE(h.server->Finished());
  h.server->FinishOutput();
  // What could not be written is counted, line for line; the pipe was left blocking.
  std::string written = t.out.Take();
  const int64_t lines = std::count(written.begin(), written.end(), '\n');
  EXPECT_GT(h.server->counts().linesLost, 0);
  EXPECT_EQ(lines + h.server->counts().linesLost, taken);
  const int64_t lost = h.server->counts().linesLost;
  EXPECT_THAT(h.server->Summary(),
              HasSubstr("; " + std::to_string(lost) +
                        (lost == 1 ? " result line lost" : " result lines lost")));
  EXPECT_EQ(fcntl(t.out.write, F_GETFL) & O_NONBLOCK, 0);
}

TEST(Server, StandardOutputTakenLaterLetsReadingGoOn) {
  OutputToAPipe t;
  ASSERT_TRUE(t.conn);
  Harness& h = t.h;
  auto& conn = t.conn;
  const std::string chunk = manyFrames("R", 1000);
  ASSERT_TRUE(floodUntilTheServerHoldsBack(h, *conn, chunk));
  int64_t held = h.server->counts().messages;
  // Someone starts reading: the lines go out and the server reads on.
  std::string written;
  h.Pump([&] {
    written += t.out.Take();
    (void)conn->SetDeadline(std::chrono::steady_clock::now() + 1ms);
    char buf[65536];
    (void)conn->Read(buf, sizeof buf);
    return h.server->counts().messages > held + 1000;
  });
  EXPECT_GT(h.server->counts().messages, held + 1000);
  EXPECT_THAT(written, StartsWith("AA  R0  ADT^A01^ADT_A01  127.0.0.1:"));
}

TEST(Server, DiagnosticsStandardErrorCannotTakeAreDroppedAndCounted) {
  Pipe err;
  ASSERT_GE(err.write, 0);
  ASSERT_GE(fcntl(err.write, F_SETPIPE_SZ, 4096), 0);
  Harness h(defaults(), -1, err.write);
  auto live = h.Dial();
  ASSERT_TRUE(live);
  // Each reset is a diagnostic; far more than the pipe and the queue take.
  for (int i = 0; i < 2500 && h.server->counts().diagnosticsDropped == 0; i++) {
    resetClose(static_cast<int>(h.server->port()));
    if (i % 50 == 49) h.Pump([&] { return h.server->openConnections() == 1; });
  }
  h.Pump([&] { return h.server->openConnections() == 1; });
  EXPECT_GT(h.server->counts().diagnosticsDropped, 0);
  ASSERT_FALSE(live->Write(hl7::Frame(msg("L1"))));
  std::vector<std::string> got = h.ReadAcks(*live, 1);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(msaOf(got[0]), "MSA|AA|L1");
  const int64_t dropped = h.server->counts().diagnosticsDropped;
  EXPECT_THAT(h.server->Summary(),
              HasSubstr("; " + std::to_string(dropped) +
                        (dropped == 1 ? " diagnostic dropped" : " diagnostics dropped")));
  EXPECT_THAT(err.Take(), StartsWith("trellan-listener: 127.0.0.1:"));
}

TEST(Server, ClientsThatNeverReadArePausedBeforeTheirOutputPassesTheLimit) {
  // Empty frames, each answered by a refusal many times its size.
  Harness h(defaults());
  auto probe = h.Dial();
  ASSERT_TRUE(probe);
  ASSERT_FALSE(probe->Write(hl7::Frame("")));
  std::vector<std::string> one = h.ReadAcks(*probe, 1);
  ASSERT_EQ(one.size(), 1u);
  const size_t answer = hl7::Frame(one[0]).size();
  std::string chunk;
  for (int i = 0; i < 20000; i++) chunk += hl7::Frame("");
  std::vector<std::unique_ptr<platform::Conn>> clients;
  for (int i = 0; i < 4; i++) {
    clients.push_back(h.Dial());
    ASSERT_TRUE(clients.back());
  }
  for (auto& c : clients) ASSERT_TRUE(floodUntilTheServerHoldsBack(h, *c, chunk));
  EXPECT_GE(h.server->mostUnwritten(), kMaxUnwritten);
  EXPECT_LE(h.server->mostUnwritten(), kMaxUnwritten + kFramesPerTurn * answer);
}

TEST(Server, ANewcomerIsAnsweredWithinAFewTurnsWhileOthersFlood) {
  Harness h(defaults());
  std::string chunk;
  for (int i = 0; i < 5000; i++) chunk += hl7::Frame("MSH|^~\\&|A|B|C|D|||ADT^A01|F|P|2.5");
  constexpr int kFlooders = 20;
  std::vector<std::unique_ptr<platform::Conn>> flooders;
  for (int i = 0; i < kFlooders; i++) {
    flooders.push_back(h.Dial());
    ASSERT_TRUE(flooders.back());
    (void)flooders.back()->SetDeadline(std::chrono::steady_clock::now() + 20ms);
    (void)flooders.back()->Write(chunk);  // as much as the buffers take
  }
  h.server->RunOnce(1ms);
  auto newcomer =
      platform::DialTcp("127.0.0.1", h.server->port(), std::chrono::steady_clock::now() + 2s);
  ASSERT_TRUE(newcomer);
  ASSERT_FALSE((*newcomer)->Write(hl7::Frame(msg("NEW"))));
  const int64_t before = h.server->counts().messages;
  std::string got;
  int rounds = 0;
  for (; rounds < 50 && acks(got).empty(); rounds++) {
    h.server->RunOnce(1ms);
    (void)(*newcomer)->SetDeadline(std::chrono::steady_clock::now() + 1ms);
    char buf[4096];
    platform::ErrorOr<size_t> r = (*newcomer)->Read(buf, sizeof buf);
    if (r) got.append(buf, *r);
  }
  ASSERT_EQ(acks(got).size(), 1u);
  EXPECT_EQ(msaOf(acks(got)[0]), "MSA|AA|NEW");
  // Meanwhile each flooder had a few turns at most, not its whole backlog.
  EXPECT_LE(h.server->counts().messages - before,
            4 * std::max(kFramesPerRound, kFlooders * kFramesPerTurn) + 1);
  EXPECT_GT(h.server->openConnections(), kFlooders);
}

TEST(Server, ATlsHandshakeHasADeadlineWhateverIdleSays) {
  const testkit::TestCerts& certs = testkit::Certs();
  auto tls = platform::NewTlsServerConfig(
      {.certPath = certs.localhostCert, .keyPath = certs.localhostKey});
  ASSERT_TRUE(tls);
  ServerConfig config = defaults();
  config.tls = *tls;  // -idle 0s: never
  Harness h(config);
  auto silent = h.Dial();  // never says a word
  auto half = h.Dial();    // starts a handshake and stalls
  ASSERT_TRUE(silent && half);
  ASSERT_FALSE(half->Write(std::string("\x16\x03\x01\x02\x00\x01\x00\x01\xfc\x03\x03", 11)));
  // One that finishes its handshake in time stays.
  auto clientTls = platform::NewTlsConfig({.serverName = "localhost", .caPath = certs.ca});
  ASSERT_TRUE(clientTls);
  std::unique_ptr<platform::Conn> done;
  {
    auto tcp =
        platform::DialTcp("127.0.0.1", h.server->port(), std::chrono::steady_clock::now() + 2s);
    ASSERT_TRUE(tcp);
    std::thread client([&] {
      auto c =
          platform::StartTls(std::move(*tcp), *clientTls, std::chrono::steady_clock::now() + 3s);
      if (c) done = std::move(*c);
    });
    auto until = std::chrono::steady_clock::now() + 3s;
    while (std::chrono::steady_clock::now() < until && h.server->openConnections() < 3) {
      h.server->RunOnce(1ms);
    }
    for (int i = 0; i < 200; i++) h.server->RunOnce(1ms);  // the rest of the handshake
    client.join();
  }
  ASSERT_TRUE(done);
  h.now += 9s;
  bool eof = false;
  h.Drain(*silent, &eof);
  EXPECT_FALSE(eof);
  EXPECT_EQ(h.server->openConnections(), 3);
  h.now += 1s;
  h.Drain(*silent, &eof, 200);
  EXPECT_TRUE(eof);
  h.Pump([&] { return h.server->openConnections() == 1; });
  EXPECT_EQ(h.server->openConnections(), 1);
  EXPECT_EQ(h.server->counts().limitCloses, 2);
  EXPECT_THAT(h.err.str(), HasSubstr(": no TLS handshake within 10s; connection closed\n"));
  ASSERT_FALSE(done->Write(hl7::Frame(msg("T1"))));
  std::string got;
  h.Pump([&] { return !acks(got).empty(); }, done.get(), &got);
  ASSERT_EQ(acks(got).size(), 1u);
  EXPECT_EQ(msaOf(acks(got)[0]), "MSA|AA|T1");
}

TEST(Server, TimersOfClosedConnectionsDoNotStay) {
  ServerConfig config = defaults();
  config.idle = 1h;
  Harness h(config);
  for (int i = 0; i < 3000; i++) {
    resetClose(static_cast<int>(h.server->port()));
    if (i % 100 == 99) h.Pump([&] { return h.server->openConnections() == 0; });
  }
  h.Pump(
      [&] { return h.server->counts().connections == 3000 && h.server->openConnections() == 0; });
  EXPECT_EQ(h.server->counts().connections, 3000);
  EXPECT_EQ(h.server->openConnections(), 0);
  EXPECT_LT(h.server->timersHeld(), 1000u);
}

TEST(Server, BytesOutsideFramesAreReportedAsTheyArriveOnceASecond) {
  Harness h(defaults());
  auto conn = h.Dial();
  ASSERT_TRUE(conn);
  struct Step {
    std::string bytes;
    std::chrono::seconds later;
    const char* line;  // what is reported, after the peer; empty: nothing
  };
  const std::string http = "GET / HTTP/1.1\r\nHost: example\r\n\r\n";
  const Step steps[] = {
      {http, 0s, ": 33 bytes outside frames: GET / HTTP/1.1<CR><LF>\u2026\n"},
      {http, 0s, ""},  // within the second: counted only
      {"junk" + hl7::Frame(msg("J1")), 1s, ": 4 bytes outside frames: junk\n"},
      {std::string("\x16\x03\x01\x02\x00", 5), 2s,
       ": 5 bytes outside frames: <SYN><ETX><SOH><STX><NUL>\n"},
  };
  uint64_t sent = 0;
  for (const Step& st : steps) {
    SCOPED_TRACE(st.bytes);
    h.now += st.later;
    h.err.str("");
    ASSERT_FALSE(conn->Write(st.bytes));
    sent += st.bytes.find('\x0b') == std::string::npos ? st.bytes.size() : st.bytes.find('\x0b');
    h.Drain(*conn);
    if (*st.line == '\0') {
      EXPECT_EQ(h.err.str(), "");
    } else {
      EXPECT_THAT(h.err.str(), StartsWith("trellan-listener: 127.0.0.1:"));
      EXPECT_THAT(h.err.str(), testing::EndsWith(st.line));
    }
  }
  conn->Close();
  h.Pump([&] { return h.server->openConnections() == 0; });
  EXPECT_EQ(h.server->counts().discarded, sent);
}

}  // namespace
}  // namespace listener
