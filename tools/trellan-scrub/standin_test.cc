#include "tools/trellan-scrub/standin.h"

#include <gtest/gtest.h>

#include <set>

namespace scrub {
namespace {

// The caller owns the HMAC and must keep it alive while a StandIns points to it; the tests declare
// it first, so it is destroyed last.
std::unique_ptr<platform::Hmac> key(std::string_view k) { return *platform::Hmac::New(k); }

enum class Class { kDigit, kUpper, kLower, kOther };
// Plain ASCII ranges, so the locale plays no part and a byte of a UTF-8 sequence counts as kOther.
Class classOf(char c) {
  if (c >= '0' && c <= '9') return Class::kDigit;
  if (c >= 'A' && c <= 'Z') return Class::kUpper;
  if (c >= 'a' && c <= 'z') return Class::kLower;
  return Class::kOther;
}

TEST(StandIns, IdentifiersKeepLengthAndClasses) {
  auto h = key("a key for the identifier tests");
  StandIns s(*h);
  for (std::string_view v : {"123456", "MRN-00042/b", "AB12 cd34", "9", "000-12-3456", " 77 "}) {
    SCOPED_TRACE(v);
    std::string got = s.Identifier(v);
    ASSERT_EQ(got.size(), v.size());
    for (size_t i = 0; i < v.size(); ++i) {
      EXPECT_EQ(classOf(got[i]), classOf(v[i])) << i;
      // Being of class kOther is not enough here: the "-" at index 3 of "MRN-00042/b" must come
      // back as "-", not as some other punctuation.
      if (classOf(v[i]) == Class::kOther) {
        EXPECT_EQ(got[i], v[i]);
      }
    }
    EXPECT_EQ(s.Identifier(v), got);  // the same value, the same stand-in
  }
  EXPECT_NE(s.Identifier("123456"), "123456");
  // Blanks around a value are not part of it.
  EXPECT_EQ(s.Identifier(" 123456 "), " " + s.Identifier("123456") + " ");
  // A character beyond ASCII is one letter.
  EXPECT_EQ(s.Identifier("A\xc3\xbc"
                         "1")
                .size(),
            3u);
}

TEST(StandIns, DependOnTheKey) {
  auto a = key("the first key of a site");
  auto b = key("the other key of a site");
  StandIns sa(*a), sb(*b);
  EXPECT_NE(sa.Identifier("1234567890"), sb.Identifier("1234567890"));
  // The two names are joined so that the same pick from one list under both keys does not fail the
  // test; both would have to agree.
  EXPECT_NE(sa.Family("SMITH") + sa.Given("JOHN"), sb.Family("SMITH") + sb.Given("JOHN"));
  // Identifiers, phone numbers and control IDs are apart, so one can not be read off another.
  EXPECT_NE(sa.Identifier("5551234567"), sa.Phone("5551234567"));
  EXPECT_NE(sa.Identifier("MSG00001"), sa.ControlID("MSG00001"));
}

TEST(StandIns, NamesFromTheListsInTheCaseOfTheOriginal) {
  auto h = key("a key for the name tests");
  StandIns s(*h);
  std::string upper = s.Family("SMITH");
  std::string mixed = s.Family("Smith");
  // The trailing blank is dropped for a name, whereas Identifier keeps blanks in place.
  std::string lower = s.Family("smith ");
  EXPECT_EQ(InCaseOf(upper, "Xx"), mixed);  // one name, three ways of writing it
  EXPECT_EQ(InCaseOf(upper, "x"), lower);
  for (char c : upper) EXPECT_FALSE(c >= 'a' && c <= 'z');
  EXPECT_NE(upper, "SMITH");
  EXPECT_EQ(s.Middle("Q").size(), 1u);
  EXPECT_EQ(s.Middle("q.").size(), 2u);
  EXPECT_EQ(s.Middle("q.")[1], '.');
  EXPECT_TRUE(s.Family("").empty());
  // Many names give many stand-ins.
  std::set<std::string> families;
  for (int i = 0; i < 200; ++i) families.insert(s.Family("NAME" + std::to_string(i)));
  EXPECT_GT(families.size(), 150u);
}

TEST(StandIns, AddressesAndContacts) {
  auto h = key("a key for the address tests");
  StandIns s(*h);
  std::string street = s.Street("123 Main St");
  // The house number keeps its three digits, which puts the blank at index 3, and may not start
  // with 0.
  EXPECT_TRUE(street.size() > 4 && street[0] >= '1' && street[0] <= '9' && street[3] == ' ')
      << street;
  EXPECT_EQ(street.find("Main"), std::string::npos);
  EXPECT_FALSE(s.Street("Main Street")[0] >= '0' && s.Street("Main Street")[0] <= '9');
  EXPECT_NE(s.City("Springfield"), "Springfield");
  EXPECT_EQ(StandIns::Zip("02134-1234"), "021");
  EXPECT_EQ(StandIns::Zip("SW1A 1AA"), "SW1");
  EXPECT_EQ(StandIns::Zip("12"), "12");

  std::string mail = s.Email("john.smith@hospital.example.org");
  ASSERT_EQ(mail.size(), std::string("john.smith@hospital.example.org").size());
  // "john" fills indexes 0 to 3 and "smith" 5 to 9, so the punctuation between them must stay at 4
  // and 10.
  EXPECT_EQ(mail[4], '.');
  EXPECT_EQ(mail[10], '@');
  EXPECT_TRUE(mail.ends_with(".org"));
  EXPECT_EQ(mail.find("john"), std::string::npos);

  std::string url = s.Url("https://portal.example.org/patient/12345");
  EXPECT_TRUE(url.starts_with("https://"));
  EXPECT_EQ(url.size(), std::string("https://portal.example.org/patient/12345").size());
  EXPECT_EQ(url.find("12345"), std::string::npos);

  std::string phone = s.Phone("(555)555-1212");
  EXPECT_EQ(phone.size(), 13u);
  EXPECT_EQ(phone[0], '(');
  EXPECT_EQ(phone[4], ')');
  EXPECT_EQ(phone[8], '-');
}

TEST(StandIns, ShiftsAreWholeDaysWithinAYearNeverZero) {
  auto h = key("a key for the shift tests");
  StandIns s(*h);
  std::set<int> seen;
  for (int i = 0; i < 2000; ++i) {
    int d = s.ShiftDays("MRN" + std::to_string(i));
    EXPECT_GE(d, -365);
    EXPECT_LE(d, 365);
    EXPECT_NE(d, 0);
    seen.insert(d);
  }
  // There are 730 possible shifts, 365 each way without 0; a derivation that reached only a narrow
  // part of them would fail here.
  EXPECT_GT(seen.size(), 500u);
  EXPECT_EQ(s.ShiftDays("MRN1"), s.ShiftDays("MRN1"));
}

}  // namespace
}  // namespace scrub
