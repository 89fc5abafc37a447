/*
 * Checks that messages from two inputs pair up by key, whether they stay in memory, are read back
 * or are spilled, and that a temporary file returns the bytes put into it. The pairing tests build
 * two inputs in memory with inputOf, run them through a Pairer with feed, and compare the Outcome
 * with a table or a simple model. The two failure tests call Add directly because they need its
 * error. A Pairer's readers point into the inputs, so the inputs are declared first and outlive
 * it. Message indexes count from 1, vector positions from 0.
 */
#include "tools/trellan-diff/pair.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <random>
#include <string>
#include <vector>

namespace diff {
namespace {

using platform::ErrorOr;

// An input as a string: messages "<key>:<text>" laid end to end, each arriving with its span.
struct FakeInput {
  std::string bytes;
  struct At {
    std::string key;
    Span span;
  };
  std::vector<At> messages;

  void add(const std::string& key, const std::string& text) {
    // The span must be taken before the text is appended: the size of `bytes` at this moment is
    // the offset where the text will start.
    messages.push_back({key, {static_cast<int64_t>(bytes.size()), text.size()}});
    bytes += text;
  }
  ReadBack reader(int* reads) const {
    // The closure keeps `this` and the counter's address, not copies, so the input must stay alive
    // and in place for as long as a Pairer may read from it.
    return [this, reads](Span s) -> ErrorOr<std::string> {
      if (reads != nullptr) ++*reads;
      return bytes.substr(static_cast<size_t>(s.offset), s.length);
    };
  }
  // The message is a view into `bytes`. A later add() may reallocate that string, so all messages
  // are added before the first arrival is made.
  Arrival arrival(size_t i) const {
    const At& a = messages[i];
    return {.index = static_cast<int64_t>(i) + 1,
            .key = a.key,
            .type = "ADT^A01",
            .message =
                std::string_view(bytes).substr(static_cast<size_t>(a.span.offset), a.span.length),
            .messageAt = a.span};
  }
};

// Feeds both inputs alternately and gathers what paired: baseline index -> candidate index,
// with the bytes each came back with checked against the input.
struct Outcome {
  std::map<int64_t, int64_t> pairs;
  std::vector<int64_t> missing, extra;
  size_t mostHeld = 0;
};

// Runs both inputs to their end through `p`, which should be empty at the start. Whatever still
// waits afterwards has no counterpart: on the baseline side it is missing, on the candidate side
// extra.
Outcome feed(Pairer& p, const FakeInput& b, const FakeInput& c) {
  Outcome out;
  size_t i = 0, j = 0;
  auto take = [&](Side side, const FakeInput& in, size_t k) {
    ErrorOr<std::optional<Pairer::Matched>> m = p.Add(side, in.arrival(k));
    EXPECT_TRUE(m.has_value()) << m.error().text();
    // Sampled after each Add returns, so this is the peak between calls, not within one.
    out.mostHeld = std::max(out.mostHeld, p.heldBytes());
    // No value inside a successful result means the message found no partner yet and now waits.
    if (!m || !m->has_value()) return;
    const Pairer::Matched& got = **m;
    out.pairs[got.baseline.index] = got.candidate.index;
    // The indexes in a match count from 1, hence the -1 to reach the message it was made from.
    const FakeInput::At& atB = b.messages[static_cast<size_t>(got.baseline.index) - 1];
    const FakeInput::At& atC = c.messages[static_cast<size_t>(got.candidate.index) - 1];
    EXPECT_EQ(got.baseline.message(),
              b.bytes.substr(static_cast<size_t>(atB.span.offset), atB.span.length));
    EXPECT_EQ(got.candidate.message(),
              c.bytes.substr(static_cast<size_t>(atC.span.offset), atC.span.length));
    EXPECT_EQ(got.key, atB.key);
    EXPECT_EQ(got.baseline.offset, atB.span.offset);
  };
  // One message from each side in turn; when one input runs out, the rest of the other follows
  // alone.
  while (i < b.messages.size() || j < c.messages.size()) {
    if (i < b.messages.size()) take(Side::kBaseline, b, i++);
    if (j < c.messages.size()) take(Side::kCandidate, c, j++);
  }
  for (const Unmatched& u : p.Waiting(Side::kBaseline)) out.missing.push_back(u.index);
  for (const Unmatched& u : p.Waiting(Side::kCandidate)) out.extra.push_back(u.index);
  return out;
}

FakeInput inputOf(const std::vector<std::string>& keys) {
  FakeInput in;
  for (size_t i = 0; i < keys.size(); ++i) {
    // The position is part of the text and the filler length varies with it, so two messages with
    // one key still differ and a mix-up of duplicates shows in the bytes. For keys A, A the first
    // message is 49 bytes at offset 0, the second 50 bytes at offset 49.
    in.add(keys[i],
           "MSH|" + keys[i] + "|" + std::to_string(i) + "|" + std::string(40 + i % 7, 'x') + "\r");
  }
  return in;
}

TEST(Pairer, PairsByKeyWhateverTheOrder) {
  struct Case {
    const char* name;
    std::vector<std::string> baseline, candidate;
    std::map<int64_t, int64_t> pairs;
    std::vector<int64_t> missing, extra;
  };
  // Pairs map baseline position to candidate position. In the duplicates case the baseline has A
  // at 1, 2 and 4 and the candidate at 2, 3 and 4, so they pair as 1-2, 2-3 and 4-4, while B pairs
  // 3-1.
  const Case cases[] = {
      {"same order", {"A", "B", "C"}, {"A", "B", "C"}, {{1, 1}, {2, 2}, {3, 3}}, {}, {}},
      {"reversed", {"A", "B", "C"}, {"C", "B", "A"}, {{1, 3}, {2, 2}, {3, 1}}, {}, {}},
      {"missing and extra", {"A", "B", "C"}, {"A", "D", "C"}, {{1, 1}, {3, 3}}, {2}, {2}},
      {"duplicates pair in order",
       {"A", "A", "B", "A"},
       {"B", "A", "A", "A"},
       {{1, 2}, {2, 3}, {3, 1}, {4, 4}},
       {},
       {}},
      {"one more duplicate in the baseline",
       {"A", "A", "A"},
       {"A", "A"},
       {{1, 1}, {2, 2}},
       {3},
       {}},
      {"one side empty", {"A", "B"}, {}, {}, {1, 2}, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    for (size_t limit : {size_t{1} << 20, size_t{0}}) {  // all held; none held
      SCOPED_TRACE(limit);
      FakeInput b = inputOf(c.baseline), cand = inputOf(c.candidate);
      for (bool readBack : {true, false}) {  // read back from the file; spilled
        // A new Pairer for each combination of limit and reader, so that no waiting message
        // carries over. The expected result is the same for all four.
        Pairer p({.heldLimit = limit,
                  .readBack = {readBack ? b.reader(nullptr) : nullptr,
                               readBack ? cand.reader(nullptr) : nullptr}});
        Outcome got = feed(p, b, cand);
        EXPECT_EQ(got.pairs, c.pairs);
        EXPECT_EQ(got.missing, c.missing);
        EXPECT_EQ(got.extra, c.extra);
        // waiting() covers both sides, so it must equal the missing and the extra together.
        EXPECT_EQ(p.waiting(), c.missing.size() + c.extra.size());
      }
    }
  }
}

// Shuffled inputs past the window: every message pairs with its own, the bytes held never pass
// the limit by more than one message, and only what left memory is read back.
TEST(Pairer, KeepsTheWindowAndReadsTheRestBack) {
  std::vector<std::string> keys;
  for (int i = 0; i < 2000; ++i) keys.push_back("K" + std::to_string(i));
  std::vector<std::string> shuffled = keys;
  // A fixed seed, so that a failure repeats on the next run.
  std::mt19937 rng(7);
  std::shuffle(shuffled.begin(), shuffled.end(), rng);
  FakeInput b = inputOf(keys), c = inputOf(shuffled);
  int reads = 0;
  // Messages here are 50 to 62 bytes long, so 4096 bytes hold at most 81 of them, against 2000 on
  // each side.
  const size_t limit = 4096;
  Pairer p({.heldLimit = limit, .readBack = {b.reader(&reads), c.reader(&reads)}});
  Outcome got = feed(p, b, c);
  // Checked before the loop, which would pass without comparing anything if no pair had been made.
  ASSERT_EQ(got.pairs.size(), keys.size());
  for (auto [bi, ci] : got.pairs) {
    EXPECT_EQ(shuffled[static_cast<size_t>(ci) - 1], keys[static_cast<size_t>(bi) - 1]);
  }
  EXPECT_LE(got.mostHeld, limit);
  // Shows that the limit was really reached; without a read the test would prove nothing about
  // messages that left memory.
  EXPECT_GT(reads, 0);
  EXPECT_EQ(p.waiting(), 0u);
  EXPECT_EQ(p.indexed(), 0u);
  EXPECT_EQ(p.heldBytes(), 0u);
}

// The same order pairs at once: nothing waits long enough to leave memory.
TEST(Pairer, SameOrderReadsNothingBack) {
  std::vector<std::string> keys;
  for (int i = 0; i < 500; ++i) keys.push_back("K" + std::to_string(i));
  FakeInput b = inputOf(keys), c = inputOf(keys);
  int reads = 0;
  Pairer p({.heldLimit = 4096, .readBack = {b.reader(&reads), c.reader(&reads)}});
  Outcome got = feed(p, b, c);
  EXPECT_EQ(got.pairs.size(), keys.size());
  EXPECT_EQ(reads, 0);
}

// Many keys coming and going, duplicates among them, against a plain model of the rule: the
// n-th message of a key in one input pairs with the n-th of that key in the other.
TEST(Pairer, AgreesWithThePlainRuleOverManyKeys) {
  std::mt19937 rng(3);
  // From crowded to sparse: with 5 keys each comes about 1200 times per input, with 300 about 20
  // times, and with 20000 most keys that occur come once and many find no partner.
  for (int keySpace : {5, 300, 20000}) {
    SCOPED_TRACE(keySpace);
    std::vector<std::string> b, c;
    for (int i = 0; i < 6000; ++i) {
      b.push_back("K" + std::to_string(rng() % keySpace));
      c.push_back("K" + std::to_string(rng() % keySpace));
    }
    FakeInput fb = inputOf(b), fc = inputOf(c);
    Pairer p({.heldLimit = 1 << 16, .readBack = {fb.reader(nullptr), fc.reader(nullptr)}});
    Outcome got = feed(p, fb, fc);
    // The plain rule: occurrence numbers per key in each input.
    std::map<std::pair<std::string, int>, int64_t> inCandidate;
    std::map<std::string, int> seen;
    // Numbers the occurrences of each key from 0. Candidate keys A, B, A give (A,0) at 1, (B,0) at
    // 2 and (A,1) at 3.
    for (size_t j = 0; j < c.size(); ++j) inCandidate[{c[j], seen[c[j]]++}] = int64_t(j) + 1;
    // The baseline's occurrences must count from 0 again, or none would line up with the
    // candidate's.
    seen.clear();
    std::map<int64_t, int64_t> want;
    std::vector<int64_t> missing;
    for (size_t i = 0; i < b.size(); ++i) {
      auto it = inCandidate.find({b[i], seen[b[i]]++});
      if (it == inCandidate.end()) {
        missing.push_back(int64_t(i) + 1);
      } else {
        want[int64_t(i) + 1] = it->second;
      }
    }
    EXPECT_EQ(got.pairs, want);
    EXPECT_EQ(got.missing, missing);
    // Each pair uses up exactly one candidate message, so the rest must be the extras; only their
    // number is compared.
    EXPECT_EQ(got.extra.size(), c.size() - want.size());
  }
}

TEST(Pairer, ReportsAFailedReadBack) {
  FakeInput b = inputOf({"A"}), c = inputOf({"A"});
  // With a limit of 0 the waiting baseline message is not kept in memory, so pairing it calls its
  // reader, which fails here.
  Pairer p({.heldLimit = 0,
            .readBack = {[](Span) -> ErrorOr<std::string> {
                           return platform::Fail(platform::Error::New("cannot read old.hl7: gone"));
                         },
                         c.reader(nullptr)}});
  // Storing the message succeeds; the failure can only appear when its partner arrives and the
  // bytes are needed.
  ASSERT_TRUE(p.Add(Side::kBaseline, b.arrival(0)).has_value());
  ErrorOr<std::optional<Pairer::Matched>> m = p.Add(Side::kCandidate, c.arrival(0));
  ASSERT_FALSE(m.has_value());
  EXPECT_EQ(m.error().text(), "cannot read old.hl7: gone");
}

TEST(Pairer, ReportsAnInputThatChangedUnderIt) {
  FakeInput b = inputOf({"A"}), c = inputOf({"A"});
  FakeInput changed = b;
  // Replaces the separator after the key in "MSH|A|0|" and keeps the length, so the read itself
  // succeeds and only a look at the content can tell the difference.
  changed.bytes[5] = '#';
  Pairer p({.heldLimit = 0,
            .readBack = {changed.reader(nullptr), c.reader(nullptr)},
            .names = {"old.hl7", "new.hl7"}});
  ASSERT_TRUE(p.Add(Side::kBaseline, b.arrival(0)).has_value());
  ErrorOr<std::optional<Pairer::Matched>> m = p.Add(Side::kCandidate, c.arrival(0));
  ASSERT_FALSE(m.has_value());
  EXPECT_EQ(m.error().text(), "cannot read old.hl7: it changed while it was read");
}

TEST(SpillFile, GivesBackWhatWasPut) {
  ErrorOr<std::unique_ptr<SpillFile>> spill = SpillFile::New();
  ASSERT_TRUE(spill.has_value());
  std::string big(100000, 'b');
  // A zero byte inside the data shows that lengths, not terminators, decide where it ends.
  big[5] = '\0';
  ErrorOr<Span> a = (*spill)->Put("first");
  ErrorOr<Span> b = (*spill)->Put(big);
  ErrorOr<Span> e = (*spill)->Put("");
  ASSERT_TRUE(a && b && e);
  // Read in another order than written, and across sizes, so each span has to locate its own
  // bytes.
  EXPECT_EQ(*(*spill)->Get(*b), big);
  EXPECT_EQ(*(*spill)->Get(*a), "first");
  EXPECT_EQ(*(*spill)->Get(*e), "");
}

}  // namespace
}  // namespace diff
