/*
 * Checks how raw HL7 input is cut into blocks, first by a BlockReader over bytes in memory, then
 * by a BlockStream that reads files and descriptors in pieces. Results are compared as plain
 * strings: describe turns a block into one line, blocksOf gathers those lines for an input held in
 * memory, and readAll gathers a shorter form from a stream together with the error that ended it.
 * A block's views last only until the next block is asked for, so these helpers copy what they
 * compare. The stream tests also change a file in mid-read and measure the memory held for inputs
 * of 24 MiB.
 */
#include "hl7/blocks.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "testing/certs.h"
#include "testing/input_fd.h"

namespace hl7 {
namespace {

using namespace std::string_literals;

// One block as a line: its kind, number, offset, control ID or reason, and raw bytes.
std::string describe(const Block& b) {
  std::string out;
  switch (b.Kind) {
    case BlockKind::kMessage:
      out = "message";
      break;
    case BlockKind::kAck:
      out = "ack";
      break;
    case BlockKind::kRefused:
      out = "refused";
      break;
  }
  out += " #" + std::to_string(b.Index) + " @" + std::to_string(b.Offset) + " ";
  // Reason is filled for refused blocks alone and ControlID for messages and ACKs alone, so the
  // kind decides which one to show.
  out += b.Kind == BlockKind::kRefused ? std::string(b.Reason) : std::string(b.ControlID);
  out += " [" + std::string(b.Raw) + "]";
  return out;
}

// The input must outlive the reader, which keeps a view of it; the returned lines own their bytes
// and may outlive both.
std::vector<std::string> blocksOf(std::string_view input, BlockOptions options = {}) {
  std::vector<std::string> out;
  BlockReader reader(input, options);
  Block b;
  while (reader.Next(b)) {
    // Checked for every block whatever the caller expects: Offset and Size must cut exactly Raw
    // out of the input. This holds only while blocks keep their bytes, as they do when the whole
    // input is given.
    EXPECT_EQ(b.Size, b.Raw.size());
    EXPECT_EQ(input.substr(b.Offset, b.Size), b.Raw);
    out.push_back(describe(b));
  }
  return out;
}

TEST(BlockReader, RawBytesAreTheBlockAsItStandsInTheInput) {
  struct Case {
    const char* name;
    std::string input;
    std::vector<std::string> want;
  };
  // Ends right after the separator before MSH-10, so a case goes on with the control ID: msh +
  // "1|P" has ID 1, and msh alone has an empty MSH-10. Its first 27 bytes stop just before MSH-9,
  // which lets a case put ACK there.
  const std::string msh = "MSH|^~\\&|A|B|C|D|20260101||ADT^A01|";
  // Offsets are counted from the parts of the input. In the export case, message 2 follows 2
  // spaces, msh, "1|P|2.5" CR LF (9 bytes), "PID|1  " CR LF (9) and the blank lines CR LF LF (3),
  // hence 2 + msh.size() + 21.
  const Case cases[] = {
      {"a frame with LF ends: every byte between VT and FS",
       "\x0b" + msh + "1|P|2.5\nPID|1\n\x1c\r",
       {"message #1 @1 1 [" + msh + "1|P|2.5\nPID|1\n]"}},
      {"blank lines and spaces inside a frame belong to it",
       "\x0b\r\n  " + msh + "1|P|2.5\rPID|1\r\r\n \x1c\r",
       {"message #1 @1 1 [\r\n  " + msh + "1|P|2.5\rPID|1\r\r\n ]"}},
      {"an export: from the MSH to the last line end, blank lines between left out",
       "  " + msh + "1|P|2.5\r\nPID|1  \r\n\r\n\n" + msh + "2|P|2.5\nPID|2",
       {"message #1 @2 1 [" + msh + "1|P|2.5\r\nPID|1  \r\n]",
        "message #2 @" + std::to_string(2 + msh.size() + 21) + " 2 [" + msh + "2|P|2.5\nPID|2]"}},
      {"a byte-order mark is not part of the first block",
       "\xEF\xBB\xBF" + msh + "1|P|2.5\n",
       {"message #1 @3 1 [" + msh + "1|P|2.5\n]"}},
      {"NULs stay in the raw bytes",
       "\x0b" + msh + "1\0|P\nPID|\0"s + "1\n\x1c\r",
       {"message #1 @1 1 [" + msh + "1\0|P\nPID|\0"s + "1\n]"}},
      {"a VT in a line ends the block there",
       msh + "1|P\nPID|1\x0b" + msh + "2|P\x1c",
       {"message #1 @0 1 [" + msh + "1|P\nPID|1]",
        "message #2 @" + std::to_string(msh.size() + 10) + " 2 [" + msh + "2|P]"}},
      {"refused blocks and ACKs carry their bytes too",
       "junk\nmore\n" + msh.substr(0, 27) + "ACK|9|P\nMSA|AA|1\n" + msh + "\n",
       {"refused #1 @0 2 segments before the first MSH [junk\nmore\n]",
        "ack #2 @10 9 [" + msh.substr(0, 27) + "ACK|9|P\nMSA|AA|1\n]",
        "refused #3 @" + std::to_string(10 + 27 + 8 + 9) +
            " MSH-10 (message control ID) is empty [" + msh + "\n]"}},
      {"a header ends the block before it",
       msh + "1|P\nPID|1\nBTS|1\nFTS|1\n",
       {"message #1 @0 1 [" + msh + "1|P\nPID|1\n]"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(blocksOf(c.input), c.want);
  }
}

TEST(BlockReader, TextFormsAndAcks) {
  // The spaces around 42 tell the trimmed ControlID from the field as it stands, and the blank
  // line after PID must show up in neither text form. The two messages differ in line ends, which
  // kSplit turns into CR and kRaw keeps.
  const std::string input =
      "MSH|^~\\&|A|B|C|D|20260101||ADT^A01| 42 |P\nPID|1\n\n"
      "MSH|^~\\&|A|B|C|D|20260101||ACK|43|P\r\nMSA|AA|42\r\n";
  struct Case {
    BlockOptions options;
    std::vector<std::string> texts;
  };
  // With kNone the blocks are still handed out, so two empty texts are expected; with acks false
  // the second block does not come at all.
  const Case cases[] = {
      {{.text = TextForm::kSplit},
       {"MSH|^~\\&|A|B|C|D|20260101||ADT^A01| 42 |P\rPID|1\r",
        "MSH|^~\\&|A|B|C|D|20260101||ACK|43|P\rMSA|AA|42\r"}},
      {{.text = TextForm::kRaw},
       {"MSH|^~\\&|A|B|C|D|20260101||ADT^A01| 42 |P\nPID|1\n",
        "MSH|^~\\&|A|B|C|D|20260101||ACK|43|P\r\nMSA|AA|42\r\n"}},
      {{.text = TextForm::kNone}, {"", ""}},
      {{.acks = false, .text = TextForm::kRaw},
       {"MSH|^~\\&|A|B|C|D|20260101||ADT^A01| 42 |P\nPID|1\n"}},
  };
  for (const Case& c : cases) {
    BlockReader reader(input, c.options);
    std::vector<std::string> texts;
    Block b;
    while (reader.Next(b)) {
      texts.emplace_back(b.Text);
      // Under kNone there is no text to frame, so Frame is compared only where a text was built.
      if (!b.Text.empty()) {
        EXPECT_EQ(b.Frame, "\x0b" + std::string(b.Text) + "\x1c\r");
      }
      // RawIDAt counts from the start of Raw, not of Text, so the check holds in each text form,
      // kNone included. The field comes untrimmed, with its spaces.
      EXPECT_EQ(b.Raw.substr(b.RawIDAt, b.RawIDBytes), b.Kind == BlockKind::kAck ? "43" : " 42 ");
    }
    EXPECT_EQ(texts, c.texts);
  }
}

TEST(BlockReader, ANewControlIDChangesOnlyMsh10InEitherForm) {
  // The literal is split after \0 because "\01" would be read as one octal escape, and the s
  // suffix keeps the bytes after the NUL, where a conversion from a C string would stop.
  const std::string input =
      "\x0bMSH|^~\\&|A|B|C|D|2026||ADT^A01|OLD^X|P|2.5\nPID|\0"
      "1\n\x1c\r"s;
  for (TextForm form : {TextForm::kSplit, TextForm::kRaw}) {
    BlockReader reader(input, {.text = form});
    // Has to come before Next, since it applies to the next message handed out. The whole field
    // OLD^X gives way, not its first component alone. The NUL in PID then stays in the kRaw text
    // and is gone from the kSplit one.
    reader.setNextControlID("MSNEW");
    Block b;
    ASSERT_TRUE(reader.Next(b));
    EXPECT_EQ(b.ControlID, "MSNEW");
    EXPECT_EQ(b.Text, form == TextForm::kRaw
                          ? "MSH|^~\\&|A|B|C|D|2026||ADT^A01|MSNEW|P|2.5\nPID|\0"
                            "1\n"s
                          : std::string("MSH|^~\\&|A|B|C|D|2026||ADT^A01|MSNEW|P|2.5\rPID|1\r"));
  }
}

// ---- BlockStream ----

std::string writeFile(const std::string& name, std::string_view bytes) {
  return testkit::WriteTempFile(name, std::string(bytes));
}

// Has no line end, so each caller chooses CR, LF or none at the end of the input.
std::string msh(const std::string& id) {
  return "MSH|^~\\&|A|B|C|D|2026||ADT^A01|" + id + "|P|2.5";
}

// Each block of a stream as "name #index id-or-reason", and the error that ended it, if any.
struct Streamed {
  std::vector<std::string> blocks;
  std::string err;
};

Streamed readAll(BlockStream& stream) {
  Streamed out;
  StreamBlock b;
  for (;;) {
    // Three outcomes: no value is an error, false is the end of the last input, true is a block.
    // Blocks read before an error are kept in the result.
    platform::ErrorOr<bool> more = stream.Next(b);
    if (!more) {
      out.err = more.error().text();
      return out;
    }
    if (!*more) return out;
    out.blocks.push_back(std::string(b.Name) + " #" + std::to_string(b.Index) + " " +
                         std::string(b.Kind == BlockKind::kRefused ? b.Reason : b.ControlID));
    EXPECT_EQ(stream.name(b.File), b.Name);
  }
}

TEST(BlockStream, ReadsFilesAndStandardInputInOrderEachOnItsOwn) {
  // The first file ends inside a message: the next file does not continue it.
  const std::string one =
      writeFile("stream-one.hl7", "\xEF\xBB\xBF" + msh("A1") + "\nPID|1\n" + msh("A2"));
  const std::string two = writeFile("stream-two.hl7", "PID|2\n" + msh("B1") + "\r");
  testkit::InputFd in("\x0b" + msh("S1") + "\rMSA|AA|X\r\x1c\r", testkit::InputFd::Kind::kPipe);
  // Reads of 5 bytes break lines apart: the first one takes the byte-order mark and "MS" from file
  // one, so the segment name itself comes in two pieces.
  BlockStream stream({one, "-", two}, in.fd(), {.readSize = 5});
  Streamed got = readAll(stream);
  EXPECT_EQ(got.err, "");
  EXPECT_EQ(got.blocks,
            (std::vector<std::string>{one + " #1 A1", one + " #2 A2", "stdin #1 S1",
                                      two + " #1 1 segment before the first MSH", two + " #2 B1"}));
}

// A frame opened and not yet given a block (a VT, then blank lines) still owns its bytes: a
// block that begins in it starts at the VT, so the stream keeps them however small its reads.
TEST(BlockStream, KeepsTheBytesOfAFrameNoBlockHasBegunIn) {
  for (const std::string& input :
       {"\x0b\n\xf5"s, "\x0b\r\n\r\nPID|1\r"s, "\x0b\n\n" + msh("F1") + "\r\x1c\r"}) {
    SCOPED_TRACE(input);
    // The reader over the whole input sets the standard; the stream must give the same kinds,
    // numbers, offsets and bytes at every read size.
    const std::vector<std::string> whole = blocksOf(input);
    // Sizes 1 and 2 make the input run out between the VT and the first line that is not blank;
    // the two large sizes exceed the whole input. Reading uses up the descriptor, so each size
    // gets a new one.
    for (size_t readSize : {size_t{1}, size_t{2}, size_t{4096}, size_t{1} << 20}) {
      testkit::InputFd in(input);
      BlockStream stream({"-"}, in.fd(), {.readSize = readSize});
      std::vector<std::string> got;
      StreamBlock b;
      for (;;) {
        platform::ErrorOr<bool> more = stream.Next(b);
        ASSERT_TRUE(more.has_value()) << more.error().text();
        if (!*more) break;
        EXPECT_EQ(input.substr(b.Offset, b.Size), b.Raw);
        got.push_back(describe(b));
      }
      EXPECT_EQ(got, whole) << "read " << readSize << " bytes at a time";
    }
  }
}

TEST(BlockStream, NoPathsMeansStandardInput) {
  testkit::InputFd in(msh("S1") + "\n");
  BlockStream stream({}, in.fd());
  EXPECT_EQ(readAll(stream).blocks, (std::vector<std::string>{"stdin #1 S1"}));
}

TEST(BlockStream, AnInputThatCannotBeReadEndsTheStreamWithItsName) {
  const std::string good = writeFile("stream-good.hl7", msh("G1") + "\n");
  // A path next to a file that was just made, with a suffix added, so that nothing stands there.
  const std::string missing = writeFile("stream-missing", "") + ".missing";
  struct Case {
    std::vector<std::string> paths;
    std::vector<std::string> blocks;
    std::string err;
  };
  // The good file is listed again after the missing one, yet only one block is expected: an error
  // ends the stream instead of moving on to the next input.
  const Case cases[] = {
      {{good, missing, good},
       {good + " #1 G1"},
       "cannot read " + missing + ": no such file or directory"},
      {{::testing::TempDir()}, {}, "cannot read " + ::testing::TempDir() + ": is a directory"},
  };
  for (const Case& c : cases) {
    BlockStream stream(c.paths, -1);
    Streamed got = readAll(stream);
    EXPECT_EQ(got.blocks, c.blocks);
    EXPECT_EQ(got.err, c.err);
    StreamBlock b;
    // No value means an error again; a plain false would pass for a normal end of input.
    EXPECT_FALSE(stream.Next(b).has_value());  // and stays ended
  }
}

TEST(BlockStream, AFileThatChangesWhileItIsReadEndsInAnError) {
  std::string data;
  // Comes to 9490 bytes, more than two reads of 4096, so the file is still being read when it
  // changes.
  for (int i = 0; i < 200; i++) data += msh("M" + std::to_string(i)) + "\nPID|1\n";
  struct Case {
    const char* name;
    std::function<void(const std::string&)> change;
  };
  // The changes differ in what gives them away. Appending makes the file longer, and cutting to
  // 100 bytes ends it before the first 4096. The rewrite puts one byte at 5000, opened with in and
  // out so as not to truncate, and leaves the size as it was.
  const Case cases[] = {
      {"appended to", [](const std::string& p) { std::ofstream(p, std::ios::app) << "PID|2\n"; }},
      {"cut short", [](const std::string& p) { std::filesystem::resize_file(p, 100); }},
      {"rewritten in place",
       [&](const std::string& p) {
         std::ofstream out(p, std::ios::in | std::ios::out | std::ios::binary);
         out.seekp(5000);
         out << "X";
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string path = writeFile("stream-changing.hl7", data);
    BlockStream stream({path}, -1, {.readSize = 4096});
    StreamBlock b;
    ASSERT_TRUE(stream.Next(b).value_or(false));
    // A time stamp of the file system may not move in so short a time: let it.
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    c.change(path);
    // Starts as true to enter the loop. Messages may still come after the change and are not
    // judged; what counts is that the stream ends in an error, not in false.
    platform::ErrorOr<bool> more = true;
    while (more && *more) more = stream.Next(b);
    ASSERT_FALSE(more.has_value());
    EXPECT_EQ(more.error().text(), "cannot read " + path + ": it changed while it was read");
  }
}

TEST(BlockStream, MemoryStaysNearTheLargestBlockWhateverTheInputsSize) {
  std::string many;
  for (int i = 0; many.size() < (size_t{24} << 20); i++) {
    // The blank line between messages belongs to no block, so the stream must let go of those
    // bytes too.
    many += msh("M" + std::to_string(i)) + "\nPID|1||P" + std::to_string(i) + "\nPV1|1|I\n\n";
  }
  std::string junk;  // no MSH anywhere: one refused block as large as the file
  while (junk.size() < (size_t{24} << 20)) junk += "not a segment, just text\n";
  std::string oneLine(size_t{24} << 20, 'x');  // and no line end either
  // A message whose second line is no segment, and runs on without end.
  std::string badLine = msh("B1") + "\n" + std::string(size_t{24} << 20, 'x');
  std::string nuls(size_t{24} << 20, '\0');  // a file of zeros, and a message at its end
  nuls += msh("Z1") + "\nPID|1\n";
  struct Case {
    const char* name;
    std::string data;
    size_t blocks;
    std::string reason;
  };
  // A count of 0 means the number of blocks is not checked, and a reason marks a block too large
  // to be held. The junk line is 25 bytes long, so size / 25 is the number of orphan segments.
  const Case cases[] = {
      {"many messages", many, 0, ""},
      {"one huge refused block", junk, 1,
       std::to_string(junk.size() / 25) + " segments before the first MSH"},
      {"one huge line", oneLine, 1, "1 segment before the first MSH"},
      {"a message refused by a huge line", badLine, 1, "Segment 2 is not an HL7 segment"},
      {"zeros, then a message", nuls, 1, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string path = writeFile("stream-large.hl7", c.data);
    BlockStream stream({path}, -1,
                       {.blocks = {.maxRefusedBytes = size_t{1} << 20}, .readSize = 64 << 10});
    StreamBlock b;
    size_t blocks = 0;
    size_t most = 0;
    platform::ErrorOr<bool> more;
    while ((more = stream.Next(b)) && *more) {
      blocks++;
      // bufferBytes counts the room as well as the bytes in use, and it is sampled at each block.
      // A huge refused block is handed out only once its end is found, so its sample comes after
      // the long read.
      most = std::max(most, stream.bufferBytes());
      if (!c.reason.empty()) {
        // The bytes are gone, but Offset and Size must still describe the block as it stands in
        // the file.
        EXPECT_FALSE(b.RawHeld);
        EXPECT_TRUE(b.Raw.empty());
        EXPECT_EQ(b.Offset, 0u);
        EXPECT_EQ(b.Size, c.data.size());
        EXPECT_EQ(b.Reason, c.reason);
      } else if (c.blocks == 1) {
        // The leading NULs are no part of the block, so it begins after 24 MiB of them and its
        // bytes are still held.
        EXPECT_EQ(b.Kind, BlockKind::kMessage);
        EXPECT_EQ(b.ControlID, "Z1");
        EXPECT_EQ(b.Offset, size_t{24} << 20);
        EXPECT_EQ(b.Raw, msh("Z1") + "\nPID|1\n");
      }
    }
    ASSERT_TRUE(more.has_value()) << more.error().text();
    if (c.blocks != 0) {
      EXPECT_EQ(blocks, c.blocks);
    }
    // The bound leaves room above the 1 MiB allowed for refused bytes and the 64 KiB reads, but is
    // a sixth of the smallest input.
    EXPECT_LE(most, size_t{4} << 20);
  }
}

}  // namespace
}  // namespace hl7
