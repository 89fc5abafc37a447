/*
 * Checks splitting, base 36 and line prefixing against fixed texts, and base 36 also against a
 * slower reference written inside its test.
 */
#include "platform/text.h"

#include <gtest/gtest.h>

namespace platform {
namespace {

TEST(SplitAll, KeepsEmptyPieces) {
  // A separator at the end leaves an empty piece after it, and an empty input gives one empty
  // piece, not an empty list.
  EXPECT_EQ(SplitAll("MSA|AA||", '|'), (std::vector<std::string_view>{"MSA", "AA", "", ""}));
  EXPECT_EQ(SplitAll("", '|'), (std::vector<std::string_view>{""}));
}

TEST(Base36, WritesEveryNumberAsTheDigitByDigitRuleDoes) {
  // The digits one division at a time, the plain rule that the faster form must match.
  auto byDigits = [](uint64_t v) {
    std::string out;
    do {
      out.insert(out.begin(), "0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZ"[v % 36]);
      v /= 36;
    } while (v != 0);
    return out;
  };
  std::vector<uint64_t> values = {UINT64_MAX, UINT64_MAX - 1, 1ull << 63};
  // The bound keeps 36 * power within 64 bits: the last power taken is 36^11, and 36^12 - 1 still
  // fits.
  for (uint64_t power = 1; power <= UINT64_MAX / 36; power *= 36) {
    for (uint64_t v : {power - 1, power, power + 1, 36 * power - 1}) values.push_back(v);
  }
  for (uint64_t v = 0; v < 50000; v++) values.push_back(v);
  for (uint64_t v : values) {
    ASSERT_EQ(Base36(v), byDigits(v)) << v;
  }
  std::string out = "MS";
  // 46656 is 36^3: one division by 1296 leaves 36, so the low pair is 00 and the rest 10.
  AppendBase36(out, 46656);
  EXPECT_EQ(out, "MS1000");
}

TEST(AppendPrefixedLines, PutsThePrefixBeforeEveryLine) {
  struct Case {
    const char* text;
    const char* want;
  };
  const Case cases[] = {{"", ""},
                        {"one\n", "> one\n"},
                        {"one\ntwo\n", "> one\n> two\n"},
                        {"one\nlast", "> one\n> last"},
                        {"\n\n", "> \n> \n"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    std::string out = "kept ";
    AppendPrefixedLines(out, c.text, "> ");
    EXPECT_EQ(out, std::string("kept ") + c.want);
  }
}

}  // namespace
}  // namespace platform
