/*
 * Checks how findings of a message comparison turn into text lines, a summary, JSON log records
 * and a JUnit file. Most tests build a Report over a string stream, pass it findings through Add,
 * call Finish, and compare the stream, the files or Summary with exact expected text. Lines and
 * LogRecord are also called directly, as they return the text for one finding. Add and Finish give
 * a value that tests false on success, hence the ASSERT_FALSE around them.
 */
#include "tools/trellan-diff/report.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <sstream>
#include <string>

#include "platform/os.h"
#include "testing/scratch_dir.h"

namespace diff {
namespace {

using ::testing::HasSubstr;
using Kind = Difference::Kind;

// The shared sample covers three shapes of difference: both sides filled, the candidate empty, and
// an occurrence that exists only in the candidate. The last leaves baseline unset, and the tests
// below rely on that being reported differently from an empty value.
Finding different() {
  return {
      .verdict = Verdict::kDifferent,
      .keyValues = {"MSG00042"},
      .type = "ADT^A01",
      .baselineOffset = 0,
      .candidateOffset = 120,
      .differences = {{.path = "PID-5.1", .baseline = "MULLER", .candidate = "MÜLLER"},
                      {.path = "PV1-3.1", .baseline = "W1", .candidate = ""},
                      {.path = "OBX[4]", .kind = Kind::kOnlyCandidate, .candidate = "OBX|4|NM|X"}}};
}

// Uses EXPECT rather than ASSERT because a gtest ASSERT can only return from a void function. When
// New fails, the caller gets null. Callers declare the stream before the report, so it is
// destroyed after it.
std::unique_ptr<Report> reportFor(std::ostream& out, ReportConfig config) {
  platform::ErrorOr<std::unique_ptr<Report>> r = Report::New(std::move(config), out);
  EXPECT_TRUE(r.has_value());
  return r ? std::move(*r) : nullptr;
}

TEST(Report, WritesOneLinePerFinding) {
  struct Case {
    const char* name;
    Finding finding;
    bool verbose;
    std::vector<std::string> keyNames;
    std::string want;
  };
  // In the long value, 199 + 2 + 3 makes 204 bytes. The expected text stops after 199, before the
  // two-byte Ü, so no half character is printed, and the full size follows in brackets. The \x9c
  // and the bbb are separate literals because b is a hex digit and would be read as part of the
  // escape. Control bytes show as <ESC> or <CR> in the key and type, but as \x1b or \r inside
  // quoted values. A key named order prints as #7, without a control ID.
  const Case cases[] = {
      {"different",
       different(),
       false,
       {"MSH-10"},
       "DIFF  MSG00042  ADT^A01  3 fields: PID-5.1, PV1-3.1, OBX[4]\n"},
      {"different with -v",
       different(),
       true,
       {"MSH-10"},
       "DIFF  MSG00042  ADT^A01  3 fields: PID-5.1, PV1-3.1, OBX[4]\n"
       "  PID-5.1  \"MULLER\" -> \"MÜLLER\"\n"
       "  PV1-3.1  \"W1\" -> \"\"\n"
       "  OBX[4]  only in candidate: \"OBX|4|NM|X\"\n"},
      {"one field",
       {.verdict = Verdict::kDifferent,
        .keyValues = {"M1"},
        .type = "ORU^R01",
        .differences = {{.path = "OBX[2]-5", .baseline = "1", .candidate = "2"}}},
       false,
       {"MSH-10"},
       "DIFF  M1  ORU^R01  1 field: OBX[2]-5\n"},
      {"missing",
       {.verdict = Verdict::kMissing, .keyValues = {"MSG00043"}, .type = "ADT^A08"},
       false,
       {"MSH-10"},
       "MISSING  MSG00043  ADT^A08  only in baseline\n"},
      {"extra, business key",
       {.verdict = Verdict::kExtra, .keyValues = {"12345", "ADT^A08"}, .type = "ADT^A08"},
       false,
       {"PID-3.1", "MSH-9"},
       "EXTRA  12345,ADT^A08  ADT^A08  only in candidate\n"},
      {"identical, -key order",
       {.verdict = Verdict::kIdentical, .keyValues = {"7"}, .type = "ADT^A01"},
       false,
       {"order"},
       "SAME  #7  ADT^A01  identical\n"},
      {"a long value cut short",
       {.verdict = Verdict::kDifferent,
        .keyValues = {"M1"},
        .type = "ORU^R01",
        .differences = {{.path = "OBX-5",
                         .baseline = std::string(199, 'a') + "\xc3\x9c" + "bbb",
                         .candidate = "x"}}},
       true,
       {"MSH-10"},
       "DIFF  M1  ORU^R01  1 field: OBX-5\n  OBX-5  \"" + std::string(199, 'a') +
           "...\" (204 bytes) -> \"x\"\n"},
      {"control bytes by name",
       {.verdict = Verdict::kDifferent,
        .keyValues = {"M\x1b[2J"},
        .type = "ADT\r",
        .differences = {{.path = "PID-5", .baseline = "a\rb", .candidate = "a\x1b"}}},
       true,
       {"MSH-10"},
       "DIFF  M<ESC>[2J  ADT<CR>  1 field: PID-5\n  PID-5  \"a\\rb\" -> \"a\\x1b\"\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::ostringstream out;
    // With all set, the identical case is written too; otherwise its stream would stay empty and
    // not match.
    std::unique_ptr<Report> r =
        reportFor(out, {.keyNames = c.keyNames, .verbose = c.verbose, .all = true});
    ASSERT_NE(r, nullptr);
    // The same text must come from both routes: returned by Lines, and written to the stream by
    // Add and Finish.
    EXPECT_EQ(r->Lines(c.finding), c.want);
    ASSERT_FALSE(r->Add(c.finding));
    ASSERT_FALSE(r->Finish());
    EXPECT_EQ(out.str(), c.want);
  }
}

TEST(Report, LeavesIdenticalPairsOutUnlessAll) {
  std::ostringstream out;
  std::unique_ptr<Report> r = reportFor(out, {.keyNames = {"MSH-10"}});
  // The identical pair goes in first and leaves no trace in the stream, since all is not set; only
  // the DIFF line of the second finding appears.
  ASSERT_FALSE(r->Add({.verdict = Verdict::kIdentical, .keyValues = {"A"}, .type = "ADT^A01"}));
  ASSERT_FALSE(r->Add(different()));
  ASSERT_FALSE(r->Finish());
  EXPECT_EQ(out.str(), "DIFF  MSG00042  ADT^A01  3 fields: PID-5.1, PV1-3.1, OBX[4]\n");
}

TEST(Report, SummaryCountsDifferencesByPathMostFrequentFirst) {
  std::ostringstream out;
  std::unique_ptr<Report> r = reportFor(out, {.keyNames = {"MSH-10"}});
  for (int i = 0; i < 1204; ++i) {
    Finding f{.verdict = Verdict::kDifferent,
              .keyValues = {"M"},
              .type = "ADT^A08",
              .differences = {{.path = "PID-5.1", .baseline = "a", .candidate = "b"}}};
    // The first 17 findings get two more paths, so both end at 17. PV1-44 is added before EVN-2,
    // yet EVN-2 must be listed first: equal counts are ordered by path, not by first appearance.
    if (i < 17) f.differences.push_back({.path = "PV1-44", .baseline = "1", .candidate = "2"});
    if (i < 17) f.differences.push_back({.path = "EVN-2", .baseline = "1", .candidate = "2"});
    ASSERT_FALSE(r->Add(f));
  }
  ASSERT_FALSE(r->Add({.verdict = Verdict::kIdentical, .keyValues = {"A"}, .type = "ADT^A01"}));
  ASSERT_FALSE(r->Add({.verdict = Verdict::kMissing, .keyValues = {"B"}, .type = "ADT^A01"}));
  ASSERT_FALSE(r->Finish());
  // Pairs are the findings with both sides present: 1,204 different and 1 identical make 1,205.
  // The missing message is counted after the semicolon and is not part of that sum.
  EXPECT_EQ(r->Summary(),
            "1,205 pairs: 1 identical, 1,204 different; 1 missing, 0 extra\n"
            "differences by path: PID-5.1 1,204; EVN-2 17; PV1-44 17");
  // Counts findings, not fields: the 34 extra differences added in the loop do not raise it above
  // 1204.
  EXPECT_EQ(r->totals().different, 1204);
}

TEST(Report, SummaryWithoutDifferences) {
  std::ostringstream out;
  std::unique_ptr<Report> r = reportFor(out, {.keyNames = {"MSH-10"}});
  ASSERT_FALSE(r->Add({.verdict = Verdict::kIdentical, .keyValues = {"A"}, .type = "ADT^A01"}));
  // One pair takes the singular, and the line of differences by path is left out when there are
  // none.
  EXPECT_EQ(r->Summary(), "1 pair: 1 identical, 0 different; 0 missing, 0 extra");
}

// 999 and 1000 stand on either side of the first comma; 1234567 needs two, with a short leading
// group.
TEST(Grouped, SeparatesThousands) {
  EXPECT_EQ(Grouped(0), "0");
  EXPECT_EQ(Grouped(999), "999");
  EXPECT_EQ(Grouped(1000), "1,000");
  EXPECT_EQ(Grouped(1234567), "1,234,567");
}

TEST(Report, LogRecordHoldsKeysOffsetsAndValues) {
  std::ostringstream out;
  std::unique_ptr<Report> r = reportFor(out, {.keyNames = {"PID-3.1", "MSH-9"}});
  Finding f = different();
  f.keyValues = {"12345", "ADT^A01"};
  // Key names and key values are matched by position, so PID-3.1 gets 12345 and MSH-9 gets
  // ADT^A01. An empty candidate is written as "", while the side where OBX[4] does not exist is
  // null; a reader of the log can tell the two apart.
  EXPECT_EQ(r->LogRecord(f),
            "{\"result\":\"different\",\"key\":{\"PID-3.1\":\"12345\",\"MSH-9\":\"ADT^A01\"},"
            "\"type\":\"ADT^A01\",\"baseline_offset\":0,\"candidate_offset\":120,"
            "\"differences\":[{\"path\":\"PID-5.1\",\"baseline\":\"MULLER\",\"candidate\":"
            "\"MÜLLER\"},{\"path\":\"PV1-3.1\",\"baseline\":\"W1\",\"candidate\":\"\"},"
            "{\"path\":\"OBX[4]\",\"baseline\":null,\"candidate\":\"OBX|4|NM|X\"}]}\n");
  // A missing message has no place in the candidate, so that offset is null, and its differences
  // are an empty array rather than left out. The quote in the key checks JSON escaping.
  Finding missing{
      .verdict = Verdict::kMissing, .keyValues = {"1", "A\"B"}, .type = "X", .baselineOffset = 9};
  EXPECT_EQ(r->LogRecord(missing),
            "{\"result\":\"missing\",\"key\":{\"PID-3.1\":\"1\",\"MSH-9\":\"A\\\"B\"},"
            "\"type\":\"X\",\"baseline_offset\":9,\"candidate_offset\":null,"
            "\"differences\":[]}\n");
}

TEST(Report, WritesTheLogAndJunitFiles) {
  testkit::ScratchDir dir("trellan-diff");
  std::ostringstream out;
  std::unique_ptr<Report> r = reportFor(
      out,
      {.keyNames = {"MSH-10"}, .logPath = dir.path("d.jsonl"), .junitPath = dir.path("d.xml")});
  ASSERT_NE(r, nullptr);
  // The findings alternate between types on purpose: ORU, ADT, ORU, ADT. Each must still land in
  // the suite of its own type. The angle brackets in the key check escaping in an XML attribute.
  ASSERT_FALSE(r->Add({.verdict = Verdict::kIdentical, .keyValues = {"A<1>"}, .type = "ORU^R01"}));
  ASSERT_FALSE(r->Add(different()));
  ASSERT_FALSE(r->Add({.verdict = Verdict::kMissing, .keyValues = {"B"}, .type = "ORU^R01"}));
  // Byte 0x01 is not allowed in XML 1.0 and 0xff is not valid UTF-8, so both must reach the file
  // as visible escapes. The ampersand beside them must still become an entity.
  Finding odd{.verdict = Verdict::kDifferent,
              .keyValues = {"C"},
              .type = "ADT^A01",
              .differences = {{.path = "PID-5", .baseline = "a\x01&", .candidate = "\xff"}}};
  ASSERT_FALSE(r->Add(odd));
  ASSERT_FALSE(r->Finish());
  platform::ErrorOr<platform::Contents> log = platform::ReadFile(dir.path("d.jsonl"));
  ASSERT_TRUE(log.has_value());
  // One line per finding, four in all: the identical pair is logged although the text output would
  // leave it out.
  EXPECT_EQ(std::count(log->view().begin(), log->view().end(), '\n'), 4);
  platform::ErrorOr<platform::Contents> xml = platform::ReadFile(dir.path("d.xml"));
  ASSERT_TRUE(xml.has_value());
  // Suites follow the first appearance of their type, so ORU^R01 precedes ADT^A01. Identical pairs
  // are passing test cases; missing and different ones are failures, 1 + 2 = 3 in total. The
  // totals stand in the opening tag, ahead of the cases they count, so the file is read only after
  // Finish.
  EXPECT_EQ(std::string(xml->view()),
            "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
            "<testsuites name=\"trellan-diff\" tests=\"4\" failures=\"3\">\n"
            "  <testsuite name=\"ORU^R01\" tests=\"2\" failures=\"1\">\n"
            "    <testcase classname=\"ORU^R01\" name=\"A&lt;1&gt;\"/>\n"
            "    <testcase classname=\"ORU^R01\" name=\"B\"><failure type=\"missing\" "
            "message=\"only in baseline\"/></testcase>\n"
            "  </testsuite>\n"
            "  <testsuite name=\"ADT^A01\" tests=\"2\" failures=\"2\">\n"
            "    <testcase classname=\"ADT^A01\" name=\"MSG00042\"><failure type=\"different\" "
            "message=\"3 fields: PID-5.1, PV1-3.1, OBX[4]\">PID-5.1  &quot;MULLER&quot; -&gt; "
            "&quot;MÜLLER&quot;\n"
            "PV1-3.1  &quot;W1&quot; -&gt; &quot;&quot;\n"
            "OBX[4]  only in candidate: &quot;OBX|4|NM|X&quot;\n"
            "</failure></testcase>\n"
            "    <testcase classname=\"ADT^A01\" name=\"C\"><failure type=\"different\" "
            "message=\"1 field: PID-5\">PID-5  &quot;a\\x01&amp;&quot; -&gt; &quot;\\xff&quot;\n"
            "</failure></testcase>\n"
            "  </testsuite>\n"
            "</testsuites>\n");
}

TEST(Report, NamesAFileItCannotOpen) {
  std::ostringstream out;
  // Calls New directly because reportFor would record the expected failure as a test failure. The
  // path must fail here, before any finding is added.
  platform::ErrorOr<std::unique_ptr<Report>> r =
      Report::New({.logPath = "/nonexistent-dir/d.jsonl"}, out);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().text(),
            "cannot open -log /nonexistent-dir/d.jsonl: no such file or directory");
}

}  // namespace
}  // namespace diff
