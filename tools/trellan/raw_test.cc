// -raw end to end: the built program replays a capture byte for byte to a loopback receiver,
// LF segment ends and all, with and without -new-id, and through trellan-proxy -save and back.

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <fstream>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "testing/certs.h"
#include "testing/listener_process.h"
#include "testing/mllp_listener.h"
#include "testing/subprocess.h"

namespace trellan {
namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;
using testkit::MllpListener;

std::string trellanBinary() { return std::string(TRELLAN_BINARY_DIR) + "/trellan"; }

std::string framed(const std::string& message) { return "\x0b" + message + "\x1c\r"; }

std::string header(const std::string& id, const std::string& type = "ADT^A01") {
  return "MSH|^~\\&|APP|FAC|RCV|RFAC|20260101120000||" + type + "|" + id + "|T|2.5.1";
}

// What a proxy records of a sender whose segments end in LF: frames of LF-ended messages,
// one with CR LF ends and trailing spaces, one with an ACK behind it, and a stray block.
struct Capture {
  std::vector<std::string> messages;  // the bytes between VT and FS of each message sent
  std::string bytes;
};

Capture lfCapture() {
  Capture c;
  c.messages = {
      header("LF1") + "\nEVN|A01|20260101120000\nPID|1||P1^^^FAC^MR||DOE^JANE\n",
      header("LF2") + "\r\nPID|1||P2^^^FAC^MR||ROE^RICHARD   \r\nPV1|1|I\r\n",
      header(" LF3 ") + "\nPID|1||P3\n\nNTE|1||after a blank line\n",
      header("LF4") + "\rPID|1||P4\nPV1|1|O",  // mixed ends, none after the last segment
  };
  c.bytes = framed(c.messages[0]) + framed(c.messages[1]) +
            framed("MSH|^~\\&|RCV|RFAC|APP|FAC|20260101||ACK^A01|A2|P|2.5\nMSA|AA|LF2\n") +
            framed("PID|1||stray\n") + framed(c.messages[2]) + framed(c.messages[3]);
  return c;
}

std::vector<std::string> receivedMessages(const MllpListener& l) {
  std::vector<std::string> out;
  for (const testkit::ReceivedFrame& f : l.frames()) out.push_back(f.message);
  return out;
}

testkit::ProcessResult sendFile(const MllpListener& l, const std::string& file,
                                std::vector<std::string> flags) {
  std::vector<std::string> args = {trellanBinary(), "-file", file,        "-rate",
                                   "100",           "-host", "127.0.0.1", "-port"};
  args.push_back(std::to_string(l.port()));
  args.insert(args.end(), flags.begin(), flags.end());
  testkit::ProcessResult got = testkit::RunProcess(args, "", 30s);
  EXPECT_FALSE(got.timedOut);
  return got;
}

// The new control IDs of a -new-id -v run, from its "#N MSH-10 old -> new" lines.
std::vector<std::string> newIDs(const std::string& out) {
  std::vector<std::string> ids;
  std::regex line("#[0-9]+ MSH-10 .* -> (MS[0-9A-Z]+)");
  std::istringstream in(out);
  for (std::string l; std::getline(in, l);) {
    std::smatch m;
    if (std::regex_match(l, m, line)) ids.push_back(m[1]);
  }
  return ids;
}

// `message` with its MSH-10 (the tenth piece of its first segment) replaced by `id`.
std::string withID(const std::string& message, const std::string& id) {
  size_t at = 0;
  for (int seps = 0; seps < 9; at++) {
    if (message[at] == '|') seps++;
  }
  size_t end = message.find('|', at);
  return message.substr(0, at) + id + message.substr(end);
}

TEST(RawReplay, SendsEachMessageByteForByteAndOnlyMsh10ChangesWithNewID) {
  const Capture c = lfCapture();
  const std::string file = testkit::WriteTempFile("raw-capture.hl7", c.bytes);
  struct Case {
    const char* name;
    std::vector<std::string> flags;
  };
  const Case cases[] = {{"raw", {"-raw"}}, {"raw with new IDs", {"-raw", "-new-id", "-v"}}};
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    MllpListener listener;
    ASSERT_FALSE(listener.startError());
    testkit::ProcessResult got = sendFile(listener, file, k.flags);
    EXPECT_EQ(got.status, 1) << got.err;  // the stray block is refused
    EXPECT_THAT(got.err, HasSubstr("#4 rejected: 1 segment with no MSH header\n"));
    EXPECT_THAT(got.err, HasSubstr("4 messages: AA 4; 0 errors; 1 rejected\n"));
    std::vector<std::string> want = c.messages;
    std::vector<std::string> ids = newIDs(got.out);
    if (ids.empty()) {
      EXPECT_THAT(got.out, HasSubstr("AA  LF3  Message accepted\n"));
    } else {
      ASSERT_EQ(ids.size(), want.size());
      for (size_t i = 0; i < want.size(); i++) want[i] = withID(want[i], ids[i]);
    }
    EXPECT_EQ(receivedMessages(listener), want);
    std::string all;
    for (const std::string& m : want) all += framed(m);
    EXPECT_EQ(listener.received(), all);  // not one byte more or less on the wire
  }
}

TEST(RawReplay, WithoutRawSegmentsEndInCrAsBefore) {
  const Capture c = lfCapture();
  const std::string file = testkit::WriteTempFile("raw-capture-default.hl7", c.bytes);
  MllpListener listener;
  ASSERT_FALSE(listener.startError());
  testkit::ProcessResult got = sendFile(listener, file, {});
  EXPECT_EQ(got.status, 1) << got.err;
  std::vector<std::string> received = receivedMessages(listener);
  ASSERT_EQ(received.size(), 4u);
  EXPECT_EQ(received[0],
            header("LF1") + "\rEVN|A01|20260101120000\rPID|1||P1^^^FAC^MR||DOE^JANE\r");
  EXPECT_EQ(received[2], header(" LF3 ") + "\rPID|1||P3\rNTE|1||after a blank line\r");
  EXPECT_EQ(received[3], header("LF4") + "\rPID|1||P4\rPV1|1|O\r");
}

TEST(RawReplay, AnUnframedExportKeepsItsLineEndsButNotTheBlankLinesBetween) {
  const std::string one = header("E1") + "\nPID|1||P1\n";
  const std::string two = header("E2") + "\r\nPID|1||P2\r\n";
  const std::string file =
      testkit::WriteTempFile("raw-export.hl7", "\xEF\xBB\xBF" + one + "\n\n" + "  " + two + "\r\n");
  MllpListener listener;
  ASSERT_FALSE(listener.startError());
  testkit::ProcessResult got = sendFile(listener, file, {"-raw"});
  EXPECT_EQ(got.status, 0) << got.err;
  EXPECT_EQ(receivedMessages(listener), (std::vector<std::string>{one, two}));
}

TEST(RawReplay, ACaptureRecordedByTheProxyIsReplayedAsItWasSeen) {
  const Capture c = lfCapture();
  const std::string input = testkit::WriteTempFile("raw-proxy-input.hl7", c.bytes);
  const std::string seen = testkit::WriteTempFile("raw-proxy-seen.hl7", "");
  MllpListener receiver;
  ASSERT_FALSE(receiver.startError());
  {
    testkit::ListenerProcess proxy(
        {"-to", "127.0.0.1:" + std::to_string(receiver.port()), "-save", seen}, false,
        "trellan-proxy");
    ASSERT_NE(proxy.port(), 0) << proxy.error();
    std::vector<std::string> args = {trellanBinary(), "-file", input,       "-raw", "-rate",
                                     "100",           "-host", "127.0.0.1", "-port"};
    args.push_back(std::to_string(proxy.port()));
    testkit::ProcessResult sent = testkit::RunProcess(args, "", 30s);
    EXPECT_EQ(sent.status, 1) << sent.err;
    EXPECT_THAT(sent.err, HasSubstr("4 messages: AA 4; 0 errors; 1 rejected\n"));
    testkit::ProcessResult stopped = proxy.Stop(SIGTERM, 5s);
    EXPECT_EQ(stopped.status, 0) << stopped.err;
    EXPECT_THAT(stopped.out, HasSubstr("[segments ended by LF]"));
  }
  EXPECT_EQ(receivedMessages(receiver), c.messages);

  std::ifstream in(seen, std::ios::binary);
  std::string recorded((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  ASSERT_FALSE(recorded.empty());
  MllpListener replay;
  ASSERT_FALSE(replay.startError());
  testkit::ProcessResult got = sendFile(replay, seen, {"-raw"});
  // The record holds the receiver's ACKs too: they are skipped, and so is nothing else.
  EXPECT_EQ(got.status, 0) << got.err;
  EXPECT_EQ(receivedMessages(replay), c.messages);
}

}  // namespace
}  // namespace trellan
