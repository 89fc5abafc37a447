#pragma once

// The messages of a file run as the send loop takes them: the input read once, whole, split
// again one message at a time while sending, so that no list of the messages is ever held.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "platform/error.h"
#include "tools/trellan/send.h"
#include "tools/trellan/split.h"

namespace trellan {

// Many short texts one after the other in one string.
struct TextList {
  std::string text;
  std::vector<size_t> ends;  // where each ends in `text`
  void add(std::string_view t) {
    text.append(t);
    ends.push_back(text.size());
  }
  size_t size() const { return ends.size(); }
  std::string_view at(size_t i) const {
    size_t from = i == 0 ? 0 : ends[i - 1];
    return std::string_view(text).substr(from, ends[i] - from);
  }
};

// The input split again, one message at a time, each built framed (with `raw`, from its bytes
// as they stand in the input), with the control IDs chosen before sending put in when there
// are any (`newIDs`, in message order). The splitting before sending counted `messages`;
// never hands out more than were counted (or than IDs were chosen for), and says so in err()
// when the count does not come out the same. With `originals` (may be null), each message
// handed out carries the control ID it had in the input, in message order, as its OriginalID.
// `input`, `newIDs` and `originals` must outlive it.
class InputFeed : public MessageFeed {
 public:
  InputFeed(std::string_view input, size_t messages, const std::vector<int64_t>& newIDs,
            bool raw = false, const TextList* originals = nullptr);

  bool Next(MessageRef& m) override;
  void TextsNoLongerNeeded() override {
    reader_.setWithText(false);
    textsWanted_ = false;
  }

  // Once Next has said false: none when exactly the messages counted were handed out, else
  // "more messages than the %d counted before sending: #%d and later messages were not sent"
  // (with the block number of the first message not handed out) or "%d messages found while
  // sending, not the %d counted before".
  const Error& err() const { return err_; }

 private:
  BatchReader reader_;
  const std::vector<int64_t>& newIDs_;
  const TextList* originals_;
  size_t counted_;
  size_t next_ = 0;
  bool done_ = false;
  bool textsWanted_ = true;
  std::string id_;
  Error err_;
};

}  // namespace trellan
