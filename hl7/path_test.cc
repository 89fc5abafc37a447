/*
 * Checks paths and conditions against one sample message, kORU, whose repeated field, repeated
 * segments, blank field and Latin-1 byte give the cases their answers. The tables run under
 * SCOPED_TRACE, so a failure names the path or condition it came from. Paths are compared as raw
 * bytes, conditions through decoded text, and errors by their full wording, so a reworded message
 * in the parser fails here.
 */
#include "hl7/path.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace hl7 {
namespace {

// Expectations depend on exact places here: PID-3 has two repetitions, PID-5 holds the single byte
// FC, PID-7 is two blanks, and the second OBX-5 carries an escape. An edit has to be matched in
// the tables below.
const std::string kORU =
    "MSH|^~\\&|SND|SFAC|RCV|RFAC|20260101120000||ORU^R01|MSG7|P|2.5.1||||||8859/1\r"
    "PID|1||111^^^A~222^^^B&x&y||M\xfcller^Hans||  \r"
    "OBX|1|NM|GLU||5.5\r"
    "OBX|2|TX|NOTE||a\\S\\b\r"
    "OBX|3|NM|K||4.1\r";

// The message holds views into `bytes`, which must outlive it: no temporaries.
Message parse(std::string&& bytes) = delete;

Message parse(const std::string& bytes) {
  platform::ErrorOr<Message> m = Message::Parse(bytes);
  EXPECT_TRUE(m) << m.error().text();
  return *m;
}

// Returns the undecoded bytes of each part, copied into strings. A path that does not parse is
// recorded as a failure and gives an empty list.
std::vector<std::string> raws(const Message& m, const char* path) {
  platform::ErrorOr<Path> p = ParsePath(path);
  EXPECT_TRUE(p) << p.error().text();
  std::vector<std::string> out;
  if (!p) return out;
  for (const Part& part : Evaluate(m, *p)) out.emplace_back(part.raw);
  return out;
}

TEST(Evaluate, NamesWhatEachPathSays) {
  Message m = parse(kORU);
  using V = std::vector<std::string>;
  struct Case {
    const char* path;
    V want;
  };
  // An empty list means the path names nothing. MSH-2.1 gives all of ^~\& because that field is
  // not split at the separators it defines, and PID-3.4.1 gives A because a component without & is
  // its own first subcomponent.
  const Case cases[] = {
      {"PID-3", {"111^^^A~222^^^B&x&y"}},  // the whole field
      {"PID-3.1", {"111"}},                // the first repetition
      {"PID-3[2].1", {"222"}},
      {"PID-3[2]", {"222^^^B&x&y"}},
      {"PID-3[*].1", {"111", "222"}},
      {"PID-3[*].4.2", {"x"}},  // only where there is one
      {"PID-3.4.1", {"A"}},
      {"PID-3[3]", {}},
      {"OBX-5", {"5.5"}},
      {"OBX[2]-5", {"a\\S\\b"}},
      {"OBX[*]-5", {"5.5", "a\\S\\b", "4.1"}},
      {"OBX[*]-3.1", {"GLU", "NOTE", "K"}},
      {"OBX[4]-5", {}},
      {"MSH-1", {"|"}},
      {"MSH-2", {"^~\\&"}},
      {"MSH-2.1", {"^~\\&"}},
      {"MSH-9.2", {"R01"}},
      {"MSH-10", {"MSG7"}},
      {"PID", {"PID|1||111^^^A~222^^^B&x&y||M\xfcller^Hans||  "}},
      {"PV1-2", {}},
      {"PID-40", {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    EXPECT_EQ(raws(m, c.path), c.want);
    // The first of them, found without the rest.
    Part first = EvaluateFirst(m, *ParsePath(c.path));
    // Both ways of evaluating must agree: a part is present exactly when the list has an entry,
    // and it is the list's first.
    EXPECT_EQ(first.present, !c.want.empty());
    if (first.present) {
      EXPECT_EQ(first.raw, c.want.front());
    }
  }
}

TEST(ParsePath, ReadsIndexesAndNamesWhatIsWrong) {
  platform::ErrorOr<Path> p = ParsePath("OBX[*]-5[2].3.4");
  ASSERT_TRUE(p);
  EXPECT_EQ(p->segment, "OBX");
  EXPECT_EQ(p->segmentIndex, kEvery);
  EXPECT_EQ(p->field, 5);
  EXPECT_EQ(p->repetition, 2);
  EXPECT_EQ(p->component, 3);
  EXPECT_EQ(p->subcomponent, 4);
  EXPECT_TRUE(p->every());
  EXPECT_TRUE(p->textual());
  struct Case {
    const char* path;
    const char* error;
  };
  const Case cases[] = {
      {"", "the path is empty"},
      {"pid-3", "the segment name \"pid\" is not three upper-case letters or digits"},
      {"PIDX-3", "the segment name \"PIDX\" is not three upper-case letters or digits"},
      {"PID-0", "the field number \"0\" is not a number from 1"},
      {"PID-", "the field number \"\" is not a number from 1"},
      {"PID-x", "the field number \"x\" is not a number from 1"},
      {"PID-3.0", "the component number \"0\" is not a number from 1"},
      {"PID-3.1.", "the subcomponent number \"\" is not a number from 1"},
      {"PID-3.1.2.3", "the subcomponent number \"2.3\" is not a number from 1"},
      {"PID[0]-3", "the index \"0\" after PID is not a number from 1 or *"},
      {"PID-3[x].1", "the index \"x\" after PID-3 is not a number from 1 or *"},
      {"PID-3[2", "the index after PID-3 has no closing ]"},
      {"PID[2]x", "\"PID[2]x\" is not a path: \"x\" after the segment, where -FIELD was expected"},
      {"PID-3[2]x",
       "\"PID-3[2]x\" is not a path: \"x\" after the field, where .COMPONENT was "
       "expected"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    platform::ErrorOr<Path> got = ParsePath(c.path);
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().text(), c.error);
  }
}

TEST(Holds, ComparesDecodedTextForEveryOperator) {
  Message m = parse(kORU);
  // The charset is named here, not taken from the message's header; it turns byte FC into the
  // UTF-8 bytes C3 BC that the conditions are typed with.
  platform::ErrorOr<Charset> latin1 = Charset::Named("8859/1");
  ASSERT_TRUE(latin1);
  struct Case {
    const char* condition;
    bool want;
  };
  // The PID-3= row shows that a ~ after the first operator is part of the value. OBX[*]-5~^ can
  // only hold after decoding, as no raw OBX-5 contains ^.
  const Case cases[] = {
      {"PID-5.1=M\xc3\xbcller", true},  // Latin-1 in the message, UTF-8 as typed
      {"PID-5.1= M\xc3\xbcller ", true},
      {"PID-5.1=Muller", false},
      {"PID-5.1!=Muller", true},
      {"PID-5~\xc3\xbcll", true},
      {"PID-5!~xyz", true},
      {"PID-3=111^^^A~222^^^B&x&y", true},  // the whole field as written
      {"PID-3.1=222", false},
      {"PID-3[*].1=222", true},
      {"PID-3[*].1!=222", false},
      {"PID-3[*].1!=333", true},
      {"OBX[2]-5=a^b", true},  // escapes decoded
      {"OBX[*]-5~^", true},
      {"OBX[*]-5!~^", false},
      {"OBX[*]-3.1=K", true},
      {"PID-7", false},  // blank
      {"PID-5", true},
      {"PV1-3", false},
      {"PV1-3=", true},  // missing reads as empty
      {"PV1-3!=", false},
      {"OBX[*]-9!=x", true},
      {"OBX[*]-9=", false},  // no value at all under [*]
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.condition);
    platform::ErrorOr<Condition> cond = ParseCondition(c.condition);
    ASSERT_TRUE(cond) << cond.error().text();
    EXPECT_EQ(Holds(*cond, m, *latin1), c.want);
  }
}

TEST(ParseCondition, NamesWhatIsWrong) {
  struct Case {
    const char* condition;
    const char* error;
  };
  // PID-3!x has a lone !, which is no operator, and the last two rows show the path's own errors
  // passed on unchanged.
  const Case cases[] = {
      {"PID-3~", "the text after ~ is empty (it would match every message)"},
      {"PID-3!x", "\"PID-3!x\" is not PATH, PATH=VALUE, PATH!=VALUE, PATH~TEXT or PATH!~TEXT"},
      {"pid-3=x", "the segment name \"pid\" is not three upper-case letters or digits"},
      {"=x", "the path is empty"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.condition);
    platform::ErrorOr<Condition> got = ParseCondition(c.condition);
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().text(), c.error);
  }
}

}  // namespace
}  // namespace hl7
