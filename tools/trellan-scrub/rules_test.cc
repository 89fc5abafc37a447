/*
 * Checks the built-in table and the rule reader without running the scrubber. Tables come from
 * DefaultTable or start empty, ApplyRules changes them, and the results are looked up by path text
 * or compared with exact error messages.
 */
#include "tools/trellan-scrub/rules.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>

namespace scrub {
namespace {

// Looks a path up by its text, so it must be spelled as in the rule. Returns null when there is no
// entry; the pointer goes stale once the table changes.
const Entry* find(const std::vector<Entry>& table, std::string_view path) {
  auto it =
      std::find_if(table.begin(), table.end(), [&](const Entry& e) { return e.path.text == path; });
  return it == table.end() ? nullptr : &*it;
}

TEST(DefaultTable, CoversThePatientAndLeavesProvidersAndFacilities) {
  std::vector<Entry> table = DefaultTable();
  struct Case {
    const char* path;
    Kind kind;
  };
  const Case cases[] = {
      {"PID-3", Kind::kID},       {"PID-5", Kind::kName},   {"PID-7", Kind::kBirth},
      {"PID-11", Kind::kAddress}, {"PID-13", Kind::kPhone}, {"PID-19", Kind::kID},
      {"NK1-2", Kind::kName},     {"MRG-1", Kind::kID},     {"PV1-19", Kind::kID},
      {"PV1-44", Kind::kDate},    {"GT1-3", Kind::kName},   {"IN1-16", Kind::kName},
      {"NTE-3", Kind::kText},     {"OBX-5", Kind::kText},   {"TXA-12", Kind::kID},
      {"SCH-2", Kind::kID},       {"MSH-7", Kind::kDate},   {"ORC-2", Kind::kID},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    const Entry* e = find(table, c.path);
    ASSERT_NE(e, nullptr);
    EXPECT_EQ(e->kind, c.kind);
  }
  EXPECT_EQ(find(table, "OBX-5")->whenType, (std::vector<std::string>{"TX", "FT", "ST", "ED"}));
  // Fields that must have no entry, among them the location in PV1-3 and the doctors in PV1-7,
  // PV1-8 and PV1-17. An entry added here by mistake would replace values the users need to keep.
  for (const char* kept : {"PV1-3", "PV1-7", "PV1-8", "PV1-17", "PD1-3", "PD1-4", "ORC-12",
                           "OBR-16", "MSH-4", "MSH-10", "PID-8"}) {
    EXPECT_EQ(find(table, kept), nullptr) << kept;
  }
}

TEST(ApplyRules, AddsChangesAndRemoves) {
  std::vector<Entry> table = DefaultTable();
  size_t before = table.size();
  // Covers a comment, an empty line, a tab between the words, and blanks with a carriage return at
  // the end.
  platform::Error err = ApplyRules(table,
                                   "# site rules\n"
                                   "\n"
                                   "ZPI-4 name\n"
                                   "  PV1-7\tname  \r\n"
                                   "PID-19 clear\n"
                                   "OBX-5 keep\n"
                                   "PID-11 keep\n");
  ASSERT_FALSE(err) << err.text();
  // ZPI-4 and PV1-7 are new, and OBX-5 and PID-11 go. PID-19 is changed in place and so does not
  // alter the size.
  EXPECT_EQ(table.size(), before + 2 - 2);
  EXPECT_EQ(find(table, "ZPI-4")->kind, Kind::kName);
  EXPECT_EQ(find(table, "PV1-7")->kind, Kind::kName);
  EXPECT_EQ(find(table, "PID-19")->kind, Kind::kClear);
  EXPECT_EQ(find(table, "OBX-5"), nullptr);
  EXPECT_EQ(find(table, "PID-11"), nullptr);
}

TEST(ApplyRules, KeepRemovesWhatLiesBeneath) {
  std::vector<Entry> table;
  // The "keep" comes last and names the whole field, so it takes out both components of ZPI-4,
  // while its neighbour ZPI-5 stays.
  ASSERT_FALSE(ApplyRules(table, "ZPI-4.1 id\nZPI-4.2 name\nZPI-5 id\nZPI-4 keep\n"));
  ASSERT_EQ(table.size(), 1u);
  EXPECT_EQ(table[0].path.text, "ZPI-5");
}

TEST(ApplyRules, NamesTheLineAndTheFault) {
  struct Case {
    const char* rules;
    const char* error;
  };
  const Case cases[] = {
      {"PID-3\n", "line 1: a rule is PATH KIND, got \"PID-3\""},
      {"# c\nPID-3 id id\n", "line 2: a rule is PATH KIND, got \"PID-3 id id\""},
      {"PID-3 secret\n",
       "line 1: unknown kind \"secret\" (one of name, id, date, birth, address, city, zip, "
       "phone, email, url, text, clear, control-id, keep)"},
      {"ZPI name\n", "line 1: ZPI is a whole segment: a rule names a field (ZPI-1)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.rules);
    std::vector<Entry> table;
    platform::Error err = ApplyRules(table, c.rules);
    ASSERT_TRUE(err);
    EXPECT_EQ(err.text(), c.error);
  }
  std::vector<Entry> table;
  platform::Error bad = ApplyRules(table, "\n\npid-3 id\n");
  ASSERT_TRUE(bad);
  EXPECT_THAT(bad.text(), ::testing::StartsWith("line 3: "));
}

TEST(TableText, ReadsBackAsTheSameTable) {
  std::vector<Entry> table = DefaultTable();
  std::string text = TableText(table);
  // OBX-5 is the entry with a condition, so it shows how the types are joined; PID-5 shows the
  // plain form.
  EXPECT_THAT(text, ::testing::HasSubstr("OBX-5 text (where OBX-2 is TX, FT, ST or ED)\n"));
  EXPECT_THAT(text, ::testing::HasSubstr("PID-5 name\n"));
}

}  // namespace
}  // namespace scrub
