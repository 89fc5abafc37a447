/*
 * Turns the blocks that hl7::BlockReader cuts from the input into the sender's messages and
 * refusals, with acknowledgements left out by the options. BatchReader passes on views of the
 * reader's current block, while SplitBatch runs a reader of its own to the end and copies what it
 * keeps. The functions at the end forward to their hl7 counterparts.
 */
#include "tools/trellan/split.h"

#include "hl7/fields.h"

namespace trellan {

namespace {

hl7::BlockOptions senderOptions(hl7::TextForm form) { return {.acks = false, .text = form}; }

}  // namespace

// form_ is declared before reader_ and so is set first, which the options for reader_ rely on. It
// also keeps the form that setWithText(true) goes back to.
BatchReader::BatchReader(std::string_view data, bool withText, bool raw)
    : form_(raw ? hl7::TextForm::kRaw : hl7::TextForm::kSplit),
      reader_(data, senderOptions(withText ? form_ : hl7::TextForm::kNone)) {}

bool BatchReader::Next(SplitItem& item) {
  hl7::Block b;
  // After the last block the item keeps its previous contents.
  if (!reader_.Next(b)) return false;
  item = SplitItem{.rejected = b.Kind == hl7::BlockKind::kRefused,
                   .Index = b.Index,
                   .ControlID = b.ControlID,
                   .Message = b.Text,
                   .Frame = b.Frame,
                   .Reason = b.Reason,
                   .Offset = b.Offset};
  return true;
}

SplitResult SplitBatch(std::string_view data) {
  SplitResult out;
  // Room for messages of half a kilobyte on average; the pages that stay unused are never
  // touched, and longer inputs of smaller messages grow the list as usual.
  out.messages.reserve(data.size() / 512 + 1);
  hl7::BlockReader reader(data, senderOptions(hl7::TextForm::kSplit));
  hl7::Block b;
  while (reader.Next(b)) {
    if (b.Kind == hl7::BlockKind::kRefused) {
      // The views in b last only until the next block is read, hence the copies.
      out.rejected.push_back({.Index = b.Index, .Reason = std::string(b.Reason)});
    } else {
      out.messages.push_back({.Index = b.Index,
                              .ControlID = std::string(b.ControlID),
                              .Message = std::string(b.Text)});
    }
  }
  return out;
}

std::string checkMessage(const std::vector<std::string_view>& segments) {
  return hl7::CheckMessage(segments);
}

bool isAlnum(unsigned char c) { return hl7::IsAlnum(c); }

bool isWordByte(unsigned char c) { return hl7::IsWordByte(c); }

std::optional<char> separatorOf(std::string_view segment) { return hl7::SeparatorOf(segment); }

bool isSegmentName(std::string_view segment, char fieldSeparator) {
  return hl7::IsSegmentName(segment, fieldSeparator);
}

}  // namespace trellan
