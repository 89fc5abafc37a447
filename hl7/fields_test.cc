/*
 * Checks field lookup, reference parsing and payload inspection against small hand-written
 * messages. Each lookup goes through ParseFieldRef first, so a parser failure shows up there as
 * well.
 */
#include "hl7/fields.h"

#include <gtest/gtest.h>

#include <string>

namespace hl7 {
namespace {

// Two PID segments and a repeated PID-3 make the first-match rules visible. The header ends at
// MSH-12, which makes MSH-13 the missing field.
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
    // ASSERT and not EXPECT, because *ref must not be reached after a failed parse.
    ASSERT_TRUE(ref) << ref.error().text();
    EXPECT_EQ(FieldValue(kMessage, *ref), c.want);
  }
}

TEST(FieldValue, TakesTheMessagesOwnSeparatorsAndLineEnds) {
  // The field, component and repetition separators are #, $ and %, and the lines end in LF, so
  // code that assumed the default separators or CR would fail here.
  std::string msg = "MSH#$%\\&#A#B#C#D#T##ORM$O01#ID1#P#2.3\nORC#NW#123$X\n";
  EXPECT_EQ(FieldValue(msg, *ParseFieldRef("MSH-9.2")), "O01");
  EXPECT_EQ(FieldValue(msg, *ParseFieldRef("ORC-2.2")), "X");
  // There is a PID segment, but without an MSH no separator is known, so the answer is empty.
  EXPECT_EQ(FieldValue("no header\rPID|1\r", *ParseFieldRef("PID-1")), "");
}

TEST(ParseFieldRef, RefusesWhatIsNotSegNOrSegNC) {
  // Covers signs, spaces, zero, leading zeros, a dot with nothing after it, a second dot, and
  // segment names of the wrong length or case.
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

// A message as a sender writes it, its control ID with spaces around.
const std::string kListenerMessage =
    "MSH|^~\\&|SND|SFAC|RCV|RFAC|20260101120000||ADT^A08^ADT_A01| MSG42 |T|2.5.1\r"
    "PID|1||P1\r";

TEST(Inspect, TellsMessagesAcksAndEverythingElseApart) {
  struct Case {
    const char* name;
    std::string payload;
    bool isMessage;
    bool isAck;
  };
  const Case cases[] = {
      {"message", kListenerMessage, true, false},
      {"leading line ends", "\r\n" + kListenerMessage, true, false},
      {"ack", "MSH|^~\\&|A|B|C|D|T||ACK^A01^ACK|1|P|2.5\rMSA|AA|9\r", true, true},
      {"bare ack type", "MSH|^~\\&|A|B|C|D|T|| ACK |1|P|2.5\rMSA|AA|9\r", true, true},
      {"acknowledgment-like type", "MSH|^~\\&|A|B|C|D|T||ACKX|1|P|2.5\r", true, false},
      {"ack in the first repetition", "MSH|^~\\&|A|B|C|D|T||ACK^A01~ADT^A01|1|P|2.5\r", true, true},
      {"ack in a later repetition only", "MSH|^~\\&|A|B|C|D|T||ADT^A01~ACK|1|P|2.5\r", true, false},
      {"no separator", "MSH ^~\\&\r", false, false},
      {"not hl7", "hello", false, false},
      {"empty", "", false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FrameInfo info = Inspect(c.payload);
    EXPECT_EQ(info.isMessage, c.isMessage);
    EXPECT_EQ(info.isAck, c.isAck);
    EXPECT_FALSE(info.unusable);
  }
  // One letter or digit anywhere in MSH-2 is enough, even in fifth place. The payload is a
  // temporary, so only the bool is read, within the same expression.
  for (const char* enc : {"ABCD", "^~\\1", "a", "^~\\&Z", "SND"}) {
    SCOPED_TRACE(enc);
    EXPECT_TRUE(Inspect(std::string("MSH|") + enc + "|A|B|C|D|T||ADT^A01|1|P|2.5\r").unusable);
  }
  // An empty or short MSH-2 is usable, since defaults fill the gaps, and so is a fifth character
  // that is neither letter nor digit.
  for (const char* enc : {"^~\\&", "^~\\&#", "", "$%\\&", "^"}) {
    SCOPED_TRACE(enc);
    EXPECT_FALSE(Inspect(std::string("MSH|") + enc + "|A|B|C|D|T||ADT^A01|1|P|2.5\r").unusable);
  }
}

}  // namespace
}  // namespace hl7
