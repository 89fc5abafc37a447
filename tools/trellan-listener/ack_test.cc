/*
 * Checks the acknowledgements byte for byte. Most tests run a raw message through Inspect, pass
 * the header it finds to a builder with a fixed control ID and timestamp, and compare the whole
 * result. Some feed the answer to hl7::ParseAck as well, to show that a sender would match it to
 * its message. The last test covers the control IDs themselves.
 */
#include "tools/trellan-listener/ack.h"

#include <gtest/gtest.h>

#include <set>
#include <string>

#include "hl7/ack.h"
#include "hl7/fields.h"

namespace listener {
namespace {

// The spaces around MSG42 are deliberate: MSA-2 has to repeat MSH-10 exactly as received. Four
// different sender and receiver names make a wrong swap visible.
const std::string kMessage =
    "MSH|^~\\&|SND|SFAC|RCV|RFAC|20260101120000||ADT^A08^ADT_A01| MSG42 |T|2.5.1\r"
    "PID|1||P1\r";

TEST(BuildAck, AnswersFromTheMessagesOwnHeader) {
  FrameInfo info = Inspect(kMessage);
  ASSERT_TRUE(info.isMessage);
  EXPECT_FALSE(info.isAck);
  EXPECT_EQ(info.controlID, " MSG42 ");
  EXPECT_EQ(info.type, "ADT^A08^ADT_A01");
  // An empty text leaves MSA-3 out together with its separator, and AA adds no ERR. The trigger
  // A08 is the part of MSH-9 between its first two component separators.
  EXPECT_EQ(BuildAck(info.msh, "AA", "", "AK1", "20260102030405"),
            "MSH|^~\\&|RCV|RFAC|SND|SFAC|20260102030405||ACK^A08^ACK|AK1|T|2.5.1\r"
            "MSA|AA| MSG42 \r");
}

TEST(BuildAck, NegativeCodesCarryTheReasonInMsaAndErr) {
  FrameInfo info = Inspect(kMessage);
  std::string ack = BuildAck(info.msh, "AR", "rule PID-3.1=X~Y:AR", "AK2", "20260102030405");
  EXPECT_EQ(ack,
            "MSH|^~\\&|RCV|RFAC|SND|SFAC|20260102030405||ACK^A08^ACK|AK2|T|2.5.1\r"
            "MSA|AR| MSG42 |rule PID-3.1=X\\R\\Y:AR\r"
            "ERR|||207^Application internal error^HL70357|E||||rule PID-3.1=X\\R\\Y:AR\r");
  // The kit's reading of it: refused, for the message that was sent.
  hl7::Ack read = hl7::ParseAck(ack);
  EXPECT_TRUE(read.HasMSA);
  EXPECT_EQ(read.Code, "AR");
  // ParseAck gives the ID without the spaces that MSA-2 still holds.
  EXPECT_EQ(read.ControlID, "MSG42");
  EXPECT_EQ(read.Err, "207 Application internal error: rule PID-3.1=X\\R\\Y:AR");
  // The leading CR in the search shows that ERR starts a segment of its own.
  for (const char* code : {"AE", "CE", "CR"}) {
    EXPECT_NE(BuildAck(info.msh, code, "why", "AK", "T").find("\rERR|"), std::string::npos) << code;
  }
  for (const char* code : {"AA", "CA"}) {
    EXPECT_EQ(BuildAck(info.msh, code, "fine", "AK", "T").find("ERR"), std::string::npos) << code;
  }
}

TEST(BuildAck, KeepsOddSeparatorsAndEscapesThemInText) {
  std::string msg = "MSH#$%\\&#A#B#C#D#T##ORM$O01#ID1#P#2.3\r";
  FrameInfo info = Inspect(msg);
  ASSERT_TRUE(info.isMessage);
  EXPECT_EQ(BuildAck(info.msh, "AE", "a#b$c\rd", "AK3", "TS"),
            "MSH#$%\\&#C#D#A#B#TS##ACK$O01$ACK#AK3#P#2.3\r"
            "MSA#AE#ID1#a\\F\\b\\S\\c d\r"
            "ERR###207$Application internal error$HL70357#E####a\\F\\b\\S\\c d\r");
}

TEST(BuildAck, AShortHeaderGivesEmptyFields) {
  FrameInfo info = Inspect("MSH|^~\\&\r");
  ASSERT_TRUE(info.isMessage);
  // Fields the header does not have come out empty, and without a trigger MSH-9 is a bare ACK.
  EXPECT_EQ(BuildAck(info.msh, "AA", "", "AK4", "TS"), "MSH|^~\\&|||||TS||ACK|AK4||\rMSA|AA|\r");
}

TEST(BuildAck, TakesTheTriggerFromTheFirstRepetitionOfMsh9) {
  struct Case {
    const char* type;
    const char* want;  // MSH-9 of the ACK
  };
  // The type is cut at the first ~ before a component is looked for. With ADT~ADT^A04 the cut
  // leaves ADT, which has no ^; searching the whole field would wrongly find A04.
  const Case cases[] = {
      {"ADT^A01~ADT^A04", "ACK^A01^ACK"},
      {"ADT^A01^ADT_A01~ADT^A04^ADT_A01", "ACK^A01^ACK"},
      {"ADT~ADT^A04", "ACK"},  // the first repetition has no trigger
      {"~ADT^A04", "ACK"},
      {"ADT^A01", "ACK^A01^ACK"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.type);
    std::string msg = std::string("MSH|^~\\&|A|B|C|D|T||") + c.type + "|ID1|P|2.5\r";
    FrameInfo info = Inspect(msg);
    ASSERT_TRUE(info.isMessage);
    EXPECT_FALSE(info.isAck);
    std::string ack = BuildAck(info.msh, "AA", "", "AK", "TS");
    EXPECT_EQ(hl7::FieldValue(ack, *hl7::ParseFieldRef("MSH-9")), c.want);
  }
}

TEST(BuildUnusableRefusal, AnswersInTheStandardCharactersWithMsh10AsReceived) {
  struct Case {
    const char* name;
    std::string msg;
    const char* want;
  };
  // MSH-9 is a bare ACK in all three, since no trigger can be split off with unusable separators.
  // In the last case ID|2 becomes ID\F\2 before it reaches MSA-2, which is added without further
  // escaping.
  const Case cases[] = {
      {"letters", "MSH|ABCD|SND|SFAC|RCV|RFAC|20260101||ADTAA01| M^1 |P|2.5\rPID|1\r",
       "MSH|^~\\&|RCV|RFAC|SND|SFAC|TS||ACK|AK1|P|2.5\r"
       "MSA|AR| M^1 |not usable\r"
       "ERR|||207^Application internal error^HL70357|E||||not usable\r"},
      {"a digit among them, another field separator", "MSH#^~1&#S#F#R#G#T##ADT^A01#ID9#T#2.3\r",
       "MSH#^~\\&#R#G#S#F#TS##ACK#AK1#T#2.3\r"
       "MSA#AR#ID9#not usable\r"
       "ERR###207^Application internal error^HL70357#E####not usable\r"},
      // The message's field separator is a standard encoding character: '|' instead, escaped
      // where a copied field holds it.
      {"field separator ^", "MSH^AB1C^S|1^F^R^G^T^^X^ID|2^P^2.5\r",
       "MSH|^~\\&|R|G|S\\F\\1|F|TS||ACK|AK1|P|2.5\r"
       "MSA|AR|ID\\F\\2|not usable\r"
       "ERR|||207^Application internal error^HL70357|E||||not usable\r"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FrameInfo info = Inspect(c.msg);
    ASSERT_TRUE(info.isMessage);
    // A header can be a message and unusable at once; the two flags are separate.
    EXPECT_TRUE(info.unusable);
    std::string ack = BuildUnusableRefusal(info.msh, "not usable", "AK1", "TS");
    EXPECT_EQ(ack, c.want);
  }
  // The kit reads it as a refusal of the message that was sent.
  FrameInfo info = Inspect("MSH|ABCD|S|F|R|G|T||ADT|MS7|P|2.5\r");
  hl7::Ack read = hl7::ParseAck(BuildUnusableRefusal(info.msh, "why", "AK", "TS"));
  EXPECT_TRUE(read.HasMSA);
  EXPECT_EQ(read.Code, "AR");
  EXPECT_EQ(read.ControlID, "MS7");
}

TEST(BuildRefusal, IsAnArWithTheReason) {
  std::string ack = BuildRefusal("not an HL7 message", "AK5", "TS");
  // With no message to answer, MSH-3 to MSH-6 and MSA-2 stay empty.
  EXPECT_EQ(ack,
            "MSH|^~\\&|||||TS||ACK|AK5|P|2.5\rMSA|AR||not an HL7 message\r"
            "ERR|||207^Application internal error^HL70357|E||||not an HL7 message\r");
}

TEST(AckIDs, AreUniqueAndShortEnoughForMsh10) {
  // 500000 hours are 1.8e15 microseconds, ten digits in base 36, so with the AK prefix the IDs
  // stay well under 20 characters.
  AckIDs ids(std::chrono::system_clock::time_point(std::chrono::hours(500000)));
  std::set<std::string> seen;
  for (int i = 0; i < 10000; i++) {
    std::string id = ids.Next();
    EXPECT_LE(id.size(), 20u);
    // insert reports false in second for an ID already seen.
    EXPECT_TRUE(seen.insert(id).second) << id;
  }
}

}  // namespace
}  // namespace listener
