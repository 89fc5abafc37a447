#include "hl7/blocks.h"

#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <vector>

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
  out += b.Kind == BlockKind::kRefused ? std::string(b.Reason) : std::string(b.ControlID);
  out += " [" + std::string(b.Raw) + "]";
  return out;
}

std::vector<std::string> blocksOf(std::string_view input, BlockOptions options = {}) {
  std::vector<std::string> out;
  BlockReader reader(input, options);
  Block b;
  while (reader.Next(b)) {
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
  const std::string msh = "MSH|^~\\&|A|B|C|D|20260101||ADT^A01|";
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
  const std::string input =
      "MSH|^~\\&|A|B|C|D|20260101||ADT^A01| 42 |P\nPID|1\n\n"
      "MSH|^~\\&|A|B|C|D|20260101||ACK|43|P\r\nMSA|AA|42\r\n";
  struct Case {
    BlockOptions options;
    std::vector<std::string> texts;
  };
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
      if (!b.Text.empty()) {
        EXPECT_EQ(b.Frame, "\x0b" + std::string(b.Text) + "\x1c\r");
      }
      EXPECT_EQ(b.Raw.substr(b.RawIDAt, b.RawIDBytes), b.Kind == BlockKind::kAck ? "43" : " 42 ");
    }
    EXPECT_EQ(texts, c.texts);
  }
}

TEST(BlockReader, ANewControlIDChangesOnlyMsh10InEitherForm) {
  const std::string input =
      "\x0bMSH|^~\\&|A|B|C|D|2026||ADT^A01|OLD^X|P|2.5\nPID|\0"
      "1\n\x1c\r"s;
  for (TextForm form : {TextForm::kSplit, TextForm::kRaw}) {
    BlockReader reader(input, {.text = form});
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

}  // namespace
}  // namespace hl7
