/*
 * Splits the input a second time while sending and hands out one message per call, checking the
 * number against the earlier count. Once Next has returned false it keeps doing so, and err()
 * tells whether the counts agreed.
 */
#include "tools/trellan/feed.h"

#include <algorithm>

#include "platform/text.h"
#include "tools/trellan/hl7.h"

namespace trellan {

using platform::Errorf;

// With IDs, the smaller number is the limit: 5 messages and 3 IDs give 3. An empty list means the
// messages keep their own IDs.
InputFeed::InputFeed(std::string_view input, size_t messages, const std::vector<int64_t>& newIDs,
                     bool raw, const TextList* originals)
    : reader_(input, /*withText=*/true, raw),
      newIDs_(newIDs),
      originals_(originals),
      counted_(newIDs.empty() ? messages : std::min(messages, newIDs.size())) {}

bool InputFeed::Next(MessageRef& m) {
  if (done_) return false;
  const bool newID = !newIDs_.empty() && next_ < newIDs_.size();
  if (newID) {
    id_.clear();
    appendControlIDText(id_, newIDs_[next_]);
    // Without a text to put it in, the ID goes into the MessageRef alone.
    if (textsWanted_) reader_.setNextControlID(id_);
  }
  SplitItem item;
  // Rejected blocks use up no ID and do not advance next_, so the IDs stay in step with the
  // sendable messages.
  do {
    if (!reader_.Next(item)) {
      done_ = true;
      if (next_ != counted_) {
        err_ =
            Errorf("%d messages found while sending, not the %d counted before", next_, counted_);
      }
      return false;
    }
  } while (item.rejected);
  if (next_ == counted_) {
    // Nothing was chosen for it: no ID, no line announced. Never sent.
    done_ = true;
    err_ = Errorf(
        "more messages than the %d counted before sending: #%d and later messages "
        "were not sent",
        counted_, item.Index);
    return false;
  }
  m = MessageRef{.Index = item.Index,
                 .ControlID = item.ControlID,
                 .Message = item.Message,
                 .Frame = item.Frame,
                 .Offset = static_cast<int64_t>(item.Offset)};
  // This view points into id_, which the next call overwrites.
  if (newID && !textsWanted_) m.ControlID = id_;
  if (originals_ != nullptr && next_ < originals_->size()) m.OriginalID = originals_->at(next_);
  next_++;
  return true;
}

}  // namespace trellan
