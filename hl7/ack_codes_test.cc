/*
 * Checks the code predicates and the texts against tables of the six codes and near misses,
 * tracing each code so that a failure names it.
 */
#include "hl7/ack_codes.h"

#include <gtest/gtest.h>

namespace hl7 {
namespace {

TEST(AckCodes, SayWhichAreCodesWhichNegativeAndWhichCommit) {
  struct Case {
    const char* code;
    bool ack;
    bool negative;
    bool commit;
  };
  // All six codes, then what must match none: the wrong case, nothing at all, an unknown second
  // letter, and a known code with a letter added.
  const Case cases[] = {
      {"AA", true, false, false},   {"AE", true, true, false}, {"AR", true, true, false},
      {"CA", true, false, true},    {"CE", true, true, true},  {"CR", true, true, true},
      {"aa", false, false, false},  {"", false, false, false}, {"AX", false, false, false},
      {"AAA", false, false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.code);
    EXPECT_EQ(IsAckCode(c.code), c.ack);
    EXPECT_EQ(IsNegative(c.code), c.negative);
    EXPECT_EQ(IsCommitCode(c.code), c.commit);
  }
}

TEST(AckCodeText, HasFiveRowsAndNoneForCa) {
  EXPECT_EQ(ackCodeText("AA"), "Message accepted");
  EXPECT_EQ(ackCodeText("AE"),
            "Application error: the receiver could not process it; send it again later");
  EXPECT_EQ(ackCodeText("AR"),
            "Application reject: the receiver rejected it for good; resending gets the same "
            "answer");
  EXPECT_EQ(ackCodeText("CE"),
            "Commit error: the receiver could not store it; send it again later");
  EXPECT_EQ(ackCodeText("CR"), "Commit reject: the receiver refused it for good");
  // CA is a valid code and still has no text; the others are not codes at all.
  for (std::string_view code : {"CA", "aa", "", "AX", "AAA"}) {
    SCOPED_TRACE(code);
    EXPECT_EQ(ackCodeText(code), "");
  }
}

}  // namespace
}  // namespace hl7
