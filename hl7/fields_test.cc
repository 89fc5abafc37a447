#include "hl7/fields.h"

#include <gtest/gtest.h>

#include <string>

namespace hl7 {
namespace {

const std::string kMessage =
    "MSH|^~\\&|SND|SFAC|RCV|RFAC|20260101120000||ADT^A08^ADT_A01|MSG42|P|2.5.1\r"
    "PID|1||REJECT^^^HOSP^MR~OTHER^^^X||DOE^JANE\r"
    "PV1|1|I\r"
    "PID|2||SECOND\r";

TEST(FieldValue, ReadsFieldsAndComponentsAsHl7CountsThem) {
  struct Case {
    const char* ref;
    const char* want;
  };
  const Case cases[] = {
      {"MSH-1", "|"},        {"MSH-2", "^~\\&"},
      {"MSH-3", "SND"},      {"MSH-9", "ADT^A08^ADT_A01"},
      {"MSH-9.1", "ADT"},    {"MSH-9.2", "A08"},
      {"MSH-10", "MSG42"},   {"MSH-12", "2.5.1"},
      {"MSH-13", ""},        {"PID-3", "REJECT^^^HOSP^MR~OTHER^^^X"},
      {"PID-3.1", "REJECT"},  // the first repetition
      {"PID-3.4", "HOSP"},   {"PID-5.2", "JANE"},
      {"PID-1", "1"},  // the first PID
      {"PV1-2", "I"},        {"PV1-2.2", ""},
      {"OBX-1", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.ref);
    ErrorOr<FieldRef> ref = ParseFieldRef(c.ref);
    ASSERT_TRUE(ref) << ref.error().text();
    EXPECT_EQ(FieldValue(kMessage, *ref), c.want);
  }
}

TEST(FieldValue, TakesTheMessagesOwnSeparatorsAndLineEnds) {
  std::string msg = "MSH#$%\\&#A#B#C#D#T##ORM$O01#ID1#P#2.3\nORC#NW#123$X\n";
  EXPECT_EQ(FieldValue(msg, *ParseFieldRef("MSH-9.2")), "O01");
  EXPECT_EQ(FieldValue(msg, *ParseFieldRef("ORC-2.2")), "X");
  EXPECT_EQ(FieldValue("no header\rPID|1\r", *ParseFieldRef("PID-1")), "");
}

TEST(ParseFieldRef, RefusesWhatIsNotSegNOrSegNC) {
  const char* bad[] = {"MSH",      "msh-9",  "MSH-0",    "MSH-x",     "MSH-9.",   "MSH-9.0",
                       "MSHX-1",   "-9",     "MSH-09",   "PID-3.1.2", "MSH--9",   "PID--1",
                       "PID-3.-2", "PID-+3", "PID-3.+1", "PID- 3",    "PID-3.1 ", "PID-3.-0"};
  for (const char* b : bad) {
    SCOPED_TRACE(b);
    EXPECT_FALSE(ParseFieldRef(b));
  }
  ErrorOr<FieldRef> ok = ParseFieldRef("ZP1-12.3");
  ASSERT_TRUE(ok);
  EXPECT_EQ(ok->segment, "ZP1");
  EXPECT_EQ(ok->field, 12);
  EXPECT_EQ(ok->component, 3);
}

}  // namespace
}  // namespace hl7
