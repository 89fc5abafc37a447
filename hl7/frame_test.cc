#include "hl7/frame.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace hl7 {
namespace {

// Feeds the pieces one after another and collects the frames and how it ended.
struct ReadAll {
  std::vector<std::string> frames;
  bool tooLong = false;
};
ReadAll feed(FrameReader& r, const std::vector<std::string>& pieces) {
  ReadAll got;
  for (const std::string& p : pieces) {
    std::string_view in = p;
    std::string_view payload;
    for (;;) {
      FrameReader::Next n = r.Read(in, payload);
      if (n == FrameReader::Next::kFrame) {
        got.frames.emplace_back(payload);
        continue;
      }
      if (n == FrameReader::Next::kTooLong) got.tooLong = true;
      break;
    }
  }
  return got;
}

TEST(FrameReader, CutsFramesWhereverThePiecesBreak) {
  const std::string stream =
      "junk\x0b"
      "A\rB\r\x1c\r\r\n\x0b"
      "C\x1c\r\x0b\x1c\r";
  // Every way of cutting the stream in two gives the same frames and the same count.
  for (size_t cut = 0; cut <= stream.size(); cut++) {
    SCOPED_TRACE(cut);
    FrameReader r(1024);
    ReadAll got = feed(r, {stream.substr(0, cut), stream.substr(cut)});
    EXPECT_EQ(got.frames, (std::vector<std::string>{"A\rB\r", "C", ""}));
    EXPECT_FALSE(got.tooLong);
    EXPECT_EQ(r.discarded(), 4u + 2u);  // "junk", then the CR LF after a frame's own CR
  }
}

TEST(FrameReader, AVtInsideAFrameStartsItAgain) {
  FrameReader r(1024);
  ReadAll got = feed(r, {"\x0bhalf", "\x0bwhole\x1c\r"});
  EXPECT_EQ(got.frames, (std::vector<std::string>{"whole"}));
  EXPECT_EQ(r.discarded(), 5u);  // the first VT and "half"
}

TEST(FrameReader, SaysWhichBytesOfItsInputItDropped) {
  struct Case {
    std::string before;  // fed first
    std::string input;
    const char* dropped;  // by the first Read of `input`
  };
  const Case cases[] = {
      {"",
       "GET / HTTP/1.1\r\n\x0b"
       "A\x1c\r",
       "GET / HTTP/1.1\r\n"},
      {"", "no frame at all", "no frame at all"},
      {"",
       "\x0b"
       "A\x1c\r",
       ""},
      {"\x0bhalf", "x\x0bwhole\x1c\r", "x"},  // the rest of a frame started again
      {"\x0b"
       "A\x1c",
       "\r\r\nB", "\r\nB"},  // the frame's own CR is not dropped
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.input);
    FrameReader r(1024);
    feed(r, {c.before});
    std::string_view in = c.input;
    std::string_view payload;
    (void)r.Read(in, payload);
    EXPECT_EQ(r.dropped(), c.dropped);
  }
}

TEST(FrameReader, AFrameOverTheLimitSpendsTheReader) {
  FrameReader r(4);
  ReadAll got = feed(r, {"\x0b"
                         "abcd\x1c\r\x0b"
                         "ab",
                         "cde",
                         "\x1c\r\x0b"
                         "x\x1c\r"});
  EXPECT_EQ(got.frames, (std::vector<std::string>{"abcd"}));
  EXPECT_TRUE(got.tooLong);
  EXPECT_LE(r.buffered(), 4u);
}

// What a fault-reporting reader says, one token per result: "F:payload" for a frame, "O:bytes"
// for bytes outside frames (a run that the pieces cut joined again), "N" for an FS without CR,
// "R:bytes" for a VT inside a frame, "L" for a frame over the limit.
std::vector<std::string> faults(FrameReader& r, const std::vector<std::string>& pieces) {
  std::vector<std::string> got;
  for (const std::string& p : pieces) {
    std::string_view in = p;
    std::string_view payload;
    for (;;) {
      FrameReader::Next n = r.Read(in, payload);
      if (n == FrameReader::Next::kNeedMore) break;
      std::string_view tag = n == FrameReader::Next::kFrame     ? "F:"
                             : n == FrameReader::Next::kOutside ? "O:"
                             : n == FrameReader::Next::kNoEndCR ? "N"
                             : n == FrameReader::Next::kRestart ? "R:"
                                                                : "L";
      if (n == FrameReader::Next::kOutside && !got.empty() && got.back().starts_with("O:")) {
        got.back() += payload;
        continue;
      }
      std::string token(tag);
      if (tag.ends_with(':')) token += payload;
      got.push_back(token);
    }
  }
  return got;
}

TEST(FrameReader, ReportsEachFaultWhereverThePiecesBreak) {
  struct Case {
    const char* name;
    std::string stream;
    std::vector<std::string> want;
  };
  const Case cases[] = {
      {"clean", "\vA\x1c\r\vB\x1c\r", {"F:A", "F:B"}},
      {"outside", "ab\vA\x1c\r\r\n", {"O:ab", "F:A", "O:\r\n"}},
      {"FS without CR", "\vA\x1cx\vB\x1c\r", {"F:A", "N", "O:x", "F:B"}},
      {"VT inside", "\vhalf\vA\x1c\r", {"R:half", "F:A"}},
      {"too long, then read on", "\vtoolong\x1c\r\vok\x1c\r", {"L", "F:ok"}},
      {"too long, ended by a VT", "\vtoolong\vok\x1c\r", {"L", "R:", "F:ok"}},
  };
  for (const Case& c : cases) {
    for (size_t cut = 0; cut <= c.stream.size(); cut++) {
      SCOPED_TRACE(std::string(c.name) + " cut at " + std::to_string(cut));
      FrameReader r(5, FrameReader::Mode::kReportFaults);
      EXPECT_EQ(faults(r, {c.stream.substr(0, cut), c.stream.substr(cut)}), c.want);
      EXPECT_LE(r.buffered(), 5u);
    }
  }
}

}  // namespace
}  // namespace hl7
