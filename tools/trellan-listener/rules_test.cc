#include "tools/trellan-listener/rules.h"

#include <gtest/gtest.h>
#include <gmock/gmock.h>

namespace listener {
namespace {

using ::testing::HasSubstr;

const std::string kMessage =
    "MSH|^~\\&|SND|SFAC|RCV|RFAC|20260101120000||ADT^A08^ADT_A01|MSG42|P|2.5.1\r"
    "PID|1||  REJECT  ^^^HOSP^MR||DOE^JANE\r";

TEST(ParseRule, ReadsBothFormsAndEveryAction) {
  struct Case {
    const char* text;
    const char* segment;
    int64_t field, component;
    bool contains;
    const char* value;
    Action::Kind kind;
    const char* code;
  };
  const Case cases[] = {
      {"PID-3.1=REJECT:AR", "PID", 3, 1, false, "REJECT", Action::Kind::kAck, "AR"},
      {"MSH-9.2~A08:none", "MSH", 9, 2, true, "A08", Action::Kind::kNone, ""},
      {"MSH-9=ADT^A01^ADT_A01:close", "MSH", 9, 0, false, "ADT^A01^ADT_A01", Action::Kind::kClose, ""},
      {"PV1-2= I :ce", "PV1", 2, 0, false, "I", Action::Kind::kAck, "CE"},
      {"OBX-5~a:b:CA", "OBX", 5, 0, true, "a:b", Action::Kind::kAck, "CA"},  // the last colon
      {"PID-8=:AE", "PID", 8, 0, false, "", Action::Kind::kAck, "AE"},       // an empty field
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    platform::ErrorOr<Rule> r = ParseRule(c.text);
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

TEST(ParseRule, NamesTheRuleAndWhatIsWrong) {
  struct Case {
    const char* text;
    const char* says;
  };
  const Case cases[] = {
      {"PID-3.1=REJECT", "\"PID-3.1=REJECT\" is not FIELD=VALUE:ACTION or FIELD~TEXT:ACTION"},
      {"PID-3.1:AR", "is not FIELD=VALUE:ACTION"},
      {"PID-3.1=X:OK", "in \"PID-3.1=X:OK\": the action \"OK\" is not AA, AE, AR, CA, CE, CR, none or close"},
      {"pid-3=X:AR", "in \"pid-3=X:AR\": the segment name \"pid\""},
      {"PID-0=X:AR", "the field number \"0\""},
      {"PID-3.x=X:AR", "the component number \"x\""},
      {"PID-3~:AR", "the text after ~ is empty"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    platform::ErrorOr<Rule> r = ParseRule(c.text);
    ASSERT_FALSE(r);
    EXPECT_THAT(r.error().text(), HasSubstr(c.says));
  }
}

TEST(Decide, TheFirstMatchingRuleDecides) {
  auto rule = [](const char* t) { return *ParseRule(t); };
  const Action fallback{.kind = Action::Kind::kAck, .code = "AA"};
  struct Case {
    const char* name;
    std::vector<Rule> rules;
    Action::Kind kind;
    const char* code;
    const char* text;
  };
  const Case cases[] = {
      {"no rules", {}, Action::Kind::kAck, "AA", "default"},
      {"equals after trimming", {rule("PID-3.1=REJECT:AR")}, Action::Kind::kAck, "AR",
       "rule PID-3.1=REJECT:AR"},
      {"equals is not contains", {rule("PID-3.1=REJ:AR")}, Action::Kind::kAck, "AA", "default"},
      {"contains", {rule("MSH-9~A08:none")}, Action::Kind::kNone, "", "rule MSH-9~A08:none"},
      {"first wins",
       {rule("MSH-9.1=ADT:close"), rule("PID-3.1=REJECT:AR")},
       Action::Kind::kClose,
       "",
       "rule MSH-9.1=ADT:close"},
      {"missing segment never equals a value", {rule("ZZZ-1=X:AR")}, Action::Kind::kAck, "AA",
       "default"},
      {"missing field equals empty", {rule("PID-30=:AE")}, Action::Kind::kAck, "AE",
       "rule PID-30=:AE"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Decision d = Decide(c.rules, kMessage, fallback, "default");
    EXPECT_EQ(d.action.kind, c.kind);
    EXPECT_EQ(d.action.code, c.code);
    EXPECT_EQ(d.text, c.text);
  }
}

}  // namespace
}  // namespace listener
