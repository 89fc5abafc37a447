/*
 * Runs rule texts through ParseRule, Decide and Matches and compares the outcome with tables of
 * expected values. The parser tests check the parts of a Rule and the wording of errors; the
 * others parse a rule and apply it to a short HL7 message. The tests share nothing but the
 * constant kMessage, so their order does not matter.
 */
#include "tools/trellan-listener/rules.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace listener {
namespace {

using ::testing::HasSubstr;

// The spaces around REJECT let the Decide cases show that = compares trimmed values.
const std::string kMessage =
    "MSH|^~\\&|SND|SFAC|RCV|RFAC|20260101120000||ADT^A08^ADT_A01|MSG42|P|2.5.1\r"
    "PID|1||  REJECT  ^^^HOSP^MR||DOE^JANE\r";

TEST(ParseRule, ReadsBothFormsAndEveryAction) {
  struct Case {
    const char* text;
    const char* segment;
    // The component is 0 when the path names none, as in PV1-2; the rule then looks at the whole
    // field.
    int64_t field, component;
    bool contains;
    const char* value;
    Action::Kind kind;
    const char* code;
  };
  // In "PV1-2= I :ce" the value loses its spaces and the code becomes CE. For none and close the
  // code is empty, as there is no ACK to carry one.
  const Case cases[] = {
      {"PID-3.1=REJECT:AR", "PID", 3, 1, false, "REJECT", Action::Kind::kAck, "AR"},
      {"MSH-9.2~A08:none", "MSH", 9, 2, true, "A08", Action::Kind::kNone, ""},
      {"MSH-9=ADT^A01^ADT_A01:close", "MSH", 9, 0, false, "ADT^A01^ADT_A01", Action::Kind::kClose,
       ""},
      {"PV1-2= I :ce", "PV1", 2, 0, false, "I", Action::Kind::kAck, "CE"},
      {"OBX-5~a:b:CA", "OBX", 5, 0, true, "a:b", Action::Kind::kAck, "CA"},  // the last colon
      {"PID-8=:AE", "PID", 8, 0, false, "", Action::Kind::kAck, "AE"},       // an empty field
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    platform::ErrorOr<Rule> r = ParseRule(c.text);
    // ASSERT and not EXPECT, because the checks below read a rule that does not exist after an
    // error.
    ASSERT_TRUE(r) << r.error().text();
    EXPECT_EQ(r->field.segment, c.segment);
    EXPECT_EQ(r->field.field, c.field);
    EXPECT_EQ(r->field.component, c.component);
    EXPECT_EQ(r->contains, c.contains);
    EXPECT_EQ(r->value, c.value);
    EXPECT_EQ(r->action.kind, c.kind);
    EXPECT_EQ(r->action.code, c.code);
  }
}

TEST(ParseRule, TakesATextAfterAnAckCode) {
  struct Case {
    const char* text;
    const char* value;
    const char* code;
    const char* answerText;
  };
  // A text is read from the right. If the last part is an action, everything before it is the
  // value, so X:AR:AE has the value X:AR. If not, the part before it must be the action:
  // "PID-3=X:AA:" is AA with an empty text.
  const Case cases[] = {
      {"PID-3.1=BADPAT9:AR:unknown patient", "BADPAT9", "AR", "unknown patient"},
      {"PID-3.1=BADPAT9:ae: spaces around ", "BADPAT9", "AE", "spaces around"},
      {"OBX-5~http://x:AE:down", "http://x", "AE", "down"},  // the value keeps its colons
      {"OBX-5=a:b:AR", "a:b", "AR", ""},    // an action after the last colon: no text
      {"OBX-5=X:AR:AE", "X:AR", "AE", ""},  // ... even when an action stands before it
      {"PID-3=X:AA:", "X", "AA", ""},       // an empty text is none
      {"PID-3=X:AA:fine|^~\\&", "X", "AA", "fine|^~\\&"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    platform::ErrorOr<Rule> r = ParseRule(c.text);
    ASSERT_TRUE(r) << r.error().text();
    EXPECT_EQ(r->value, c.value);
    EXPECT_EQ(r->action.kind, Action::Kind::kAck);
    EXPECT_EQ(r->action.code, c.code);
    EXPECT_EQ(r->answerText, c.answerText);
    // The rule's source is kept as given, even where the value, code or answer text was trimmed or
    // changed to upper case.
    EXPECT_EQ(r->text, c.text);
  }
}

TEST(ParseRule, NamesTheRuleAndWhatIsWrong) {
  struct Case {
    const char* text;
    const char* says;
  };
  // With one colon the error names the single candidate, OK. With two it names both, AX and
  // "unknown patient", since an action may stand in either place.
  const Case cases[] = {
      {"PID-3.1=REJECT", "\"PID-3.1=REJECT\" is not FIELD=VALUE:ACTION or FIELD~TEXT:ACTION"},
      {"PID-3.1:AR", "is not FIELD=VALUE:ACTION"},
      {"PID-3.1=X:OK",
       "in \"PID-3.1=X:OK\": the action \"OK\" is not AA, AE, AR, CA, CE, CR, none or close"},
      {"pid-3=X:AR", "in \"pid-3=X:AR\": the segment name \"pid\""},
      {"PID-0=X:AR", "the field number \"0\""},
      {"PID-3.x=X:AR", "the component number \"x\""},
      {"PID-3~:AR", "the text after ~ is empty"},
      // Field and component numbers are 1 or more: no sign, so no rule matches every message.
      {"PID--1=:AR", "in \"PID--1=:AR\": the field number \"-1\" is not a number from 1"},
      {"PID-3.-2=X:AR", "in \"PID-3.-2=X:AR\": the component number \"-2\" is not a number from 1"},
      {"MSH--9=X:AR", "in \"MSH--9=X:AR\": the field number \"-9\" is not a number from 1"},
      {"PID-+3=X:AR", "the field number \"+3\""},
      // A text after the action, and neither of the last two parts an action.
      {"PID-3.1=X:AX:unknown patient",
       "in \"PID-3.1=X:AX:unknown patient\": neither \"AX\" nor \"unknown patient\" is an "
       "action (AA, AE, AR, CA, CE, CR, none or close)"},
      {"PID-3.1=X:none:why",
       "in \"PID-3.1=X:none:why\": a text goes with an ACK code, not with none"},
      {"PID-3.1=X:close:why", "a text goes with an ACK code, not with close"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    platform::ErrorOr<Rule> r = ParseRule(c.text);
    ASSERT_FALSE(r);
    // A substring is enough, so a row can give just the telling part of the message.
    EXPECT_THAT(r.error().text(), HasSubstr(c.says));
  }
}

TEST(Decide, TheFirstMatchingRuleDecides) {
  // The result is used without a test, so each rule text in this table has to parse.
  auto rule = [](const char* t) { return *ParseRule(t); };
  const Action fallback{.kind = Action::Kind::kAck, .code = "AA"};
  struct Case {
    const char* name;
    std::vector<Rule> rules;
    Action::Kind kind;
    const char* code;
    const char* text;
  };
  // In "first wins" both rules match kMessage, and their order alone makes the outcome close and
  // not AR. A rule without its own text is named in the result, so the expected text also tells
  // which rule decided.
  const Case cases[] = {
      {"no rules", {}, Action::Kind::kAck, "AA", "default"},
      {"equals after trimming",
       {rule("PID-3.1=REJECT:AR")},
       Action::Kind::kAck,
       "AR",
       "rule PID-3.1=REJECT:AR"},
      {"equals is not contains", {rule("PID-3.1=REJ:AR")}, Action::Kind::kAck, "AA", "default"},
      {"contains", {rule("MSH-9~A08:none")}, Action::Kind::kNone, "", "rule MSH-9~A08:none"},
      {"first wins",
       {rule("MSH-9.1=ADT:close"), rule("PID-3.1=REJECT:AR")},
       Action::Kind::kClose,
       "",
       "rule MSH-9.1=ADT:close"},
      {"missing segment never equals a value",
       {rule("ZZZ-1=X:AR")},
       Action::Kind::kAck,
       "AA",
       "default"},
      {"missing field equals empty",
       {rule("PID-30=:AE")},
       Action::Kind::kAck,
       "AE",
       "rule PID-30=:AE"},
      {"the rule's own text",
       {rule("PID-3.1=REJECT:AR:unknown patient")},
       Action::Kind::kAck,
       "AR",
       "unknown patient"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Finding "default" in the result means that no rule matched.
    Decision d = Decide(c.rules, kMessage, fallback, "default");
    EXPECT_EQ(d.action.kind, c.kind);
    EXPECT_EQ(d.action.code, c.code);
    EXPECT_EQ(d.text, c.text);
  }
}

TEST(Matches, ReadsPathsAndComparesTheDecodedText) {
  const std::string latin1 =
      "MSH|^~\\&|S|F|R|G|20260101||ADT^A01|L1|P|2.5||||||8859/1\r"
      "PID|1||A1^^^H~B2^^^H||M\xfcller^Hans||19700101|M|||Stra\xdf"
      "e 1\\S\\2\r"
      "OBX|1|TX|||first\rOBX|2|TX|||second\r";
  // MSH-18 is absent here, yet C3 BC must read as the same letter that FC gives in the Latin-1
  // message.
  const std::string utf8 =
      "MSH|^~\\&|S|F|R|G|20260101||ADT^A01|U1|P|2.5\rPID|1||A1||M\xc3\xbcller^Hans\r";
  struct Case {
    const char* rule;
    const std::string* message;
    bool want;
  };
  // Without an index the first repetition or segment is read: PID-3.1 is A1 and OBX-5 is "first",
  // so B2 and "second" need [2] or [*]. Without a component the value is the whole field, with its
  // repetitions and separators.
  const Case cases[] = {
      {"PID-5.1=M\xc3\xbcller:AR", &latin1, true},
      {"PID-5.1=M\xc3\xbcller:AR", &utf8, true},
      {"PID-5.1=M\xfcller:AR", &latin1, false},  // bytes as such are not the text
      {"PID-5~\xc3\xbcller^H:AR", &latin1, true},
      {"PID-3=A1^^^H~B2^^^H:AR", &latin1, true},  // the whole field
      {"PID-3.1=B2:AR", &latin1, false},          // the first repetition
      {"PID-3[2].1=B2:AR", &latin1, true},
      {"PID-3[*].1=B2:AR", &latin1, true},
      {"OBX[2]-5=second:AR", &latin1, true},
      {"OBX-5=second:AR", &latin1, false},
      {"OBX[*]-5=second:AR", &latin1, true},
      {"PID-11.1~e 1^2:AR", &latin1, true},  // \S\ decoded
      {"PID-30=:AR", &latin1, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.rule);
    platform::ErrorOr<Rule> r = ParseRule(c.rule);
    ASSERT_TRUE(r) << r.error().text();
    EXPECT_EQ(Matches(*r, *c.message), c.want);
  }
  // -charset reads the bytes in another set.
  hl7::Charset greek = *hl7::Charset::Named("8859/7");
  // The given set wins over the declared 8859/1: in 8859/7 the byte FC is a Greek letter, so the
  // name no longer equals the rule's value.
  EXPECT_FALSE(Matches(*ParseRule("PID-5.1=M\xc3\xbcller:AR"), latin1, &greek));
}

TEST(ParseRule, NamesWhatIsWrongWithAnIndex) {
  platform::ErrorOr<Rule> r = ParseRule("PID-3[0].1=X:AR");
  ASSERT_FALSE(r);
  // Compared in full to cover both halves: ParseRule adds the "in ..." prefix to the error of the
  // path parser. Indexes count from 1, so 0 is refused and not taken for the first repetition.
  EXPECT_EQ(r.error().text(),
            "in \"PID-3[0].1=X:AR\": the index \"0\" after PID-3 is not a number from 1 or *");
}

}  // namespace
}  // namespace listener
