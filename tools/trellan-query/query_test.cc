/*
 * Feeds three fixed HL7 messages to Query and compares the bytes it writes, and its count of
 * matches, with literals for the modes and formats. Most tests go through runAll, which keeps the
 * order Start, one Take per message, Finish. The long CSV, charset and limit tests call Take
 * directly, so their output has neither a header nor closing text. Output gathers in one string
 * across calls, so an expected text covers all messages of a run. The last test checks the parsers
 * of the select list and the format name.
 */
#include "tools/trellan-query/query.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace query {
namespace {

// Declares 8859/1 in MSH-18, so the single byte FC in the name is a u-umlaut and comes out as the
// two UTF-8 bytes C3 BC. It also holds two PID-3 repetitions, an escaped component separator (\S\)
// and a raw tab, each of which some format has to treat specially.
const std::string kADT =
    "MSH|^~\\&|SND|SFAC|RCV|RFAC|20260101120000||ADT^A08^ADT_A01|MSG1|P|2.5.1||||||8859/1\r"
    "PID|1||111^^^A~222^^^B||M\xfcller^Hans||19700101|M\r"
    "OBX|1|TX|NOTE||a\\S\\b|\r"
    "OBX|2|TX|NOTE||tab\there\r";
// The comma and the quotes in the name force quoting in CSV and escaping in JSON. PID ends at
// field 5, so PID-8 is empty here.
const std::string kORU =
    "MSH|^~\\&|LAB|LFAC|RCV|RFAC|20260101120500||ORU^R01|MSG2|P|2.5.1\r"
    "PID|1||333^^^A||Doe,Jane \"J\"^X\r"
    "OBX|1|NM|GLU||5.5\r";
// Has neither PID nor OBX, so it gives the empty case of each output format.
const std::string kACK =
    "MSH|^~\\&|RCV|RFAC|SND|SFAC|20260101120001||ACK^A08|A1|P|2.5.1\rMSA|AA|MSG1\r";

// Each condition is dereferenced unchecked, so the texts passed here must parse. Everything else
// in the Config keeps its default, which the export test relies on for its mode.
Config where(std::vector<const char*> conds) {
  Config c;
  for (const char* t : conds) c.where.push_back(*hl7::ParseCondition(t));
  return c;
}

// Runs the messages through a query; what it wrote.
std::string runAll(Config config, int64_t* matched = nullptr) {
  // The Config is the function's own copy, so a caller can change one setting and run the same
  // Config again.
  Query q(std::move(config));
  std::string out;
  q.Start(out);
  int64_t index = 0;
  // The index goes up before it is used, so messages count from 1, as the "#1 day.hl7" line of the
  // show test needs. What Take returns is ignored, and all three messages are offered.
  for (const std::string* m : {&kADT, &kORU, &kACK}) q.Take(*m, Source{"day.hl7", ++index}, out);
  q.Finish(out);
  if (matched != nullptr) *matched = q.matched();
  return out;
}

TEST(Query, PicksMessagesByEveryCondition) {
  struct Case {
    std::vector<const char*> where;
    int64_t matched;
  };
  // Conditions are joined by "and": NOTE with sex M matches one message, NOTE with F none. With
  // [*], = needs one repetition to be equal and != needs none to be, so kADT fails !=222 although
  // its first ID is 111. The ~ condition looks in decoded text: a\S\b has no ^ until it is
  // decoded. A bare MSA asks only for the segment, while MSA-3 asks for a value in the field.
  const Case cases[] = {
      {{}, 3},
      {{"MSH-9.1!=ACK"}, 2},
      {{"PID-3.1=111"}, 1},
      {{"PID-3[*].1=222"}, 1},
      {{"PID-3[*].1!=222"}, 2},  // the ACK has no PID: no value is 222
      {{"PID-5.1=M\xc3\xbcller"}, 1},
      {{"OBX[*]-5~^"}, 1},
      {{"OBX[2]-5~tab"}, 1},
      {{"OBX-3.1=NOTE", "PID-8=M"}, 1},
      {{"OBX-3.1=NOTE", "PID-8=F"}, 0},
      {{"MSA"}, 1},
      {{"MSA-3"}, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.where));
    int64_t matched = 0;
    runAll(where(c.where), &matched);
    EXPECT_EQ(matched, c.matched);
  }
}

TEST(Query, WritesRowsInEachFormat) {
  struct Case {
    Format format;
    const char* select;
    std::string want;
  };
  // Repetitions are joined by ~ except in JSONL, where a [*] path gives an array, [] when nothing
  // is there, and a plain path gives null. TSV writes a tab inside a value as <HT>, so a real tab
  // only ever separates columns. In the table, columns are padded to the widest cell plus two
  // spaces: MSH-10 is six wide, so MSG1 gets four spaces after it.
  const Case cases[] = {
      {Format::kTSV, "MSH-10,PID-3.1,PID-5.1,OBX[*]-5",
       "MSG1\t111\tM\xc3\xbcller\ta\\S\\b~tab<HT>here\n"
       "MSG2\t333\tDoe,Jane \"J\"\t5.5\n"
       "A1\t\t\t\n"},
      {Format::kCSV, "MSH-10,PID-5.1,PID-3[*].1",
       "MSH-10,PID-5.1,PID-3[*].1\n"
       "MSG1,M\xc3\xbcller,111~222\n"
       "MSG2,\"Doe,Jane \"\"J\"\"\",333\n"
       "A1,,\n"},
      {Format::kJSONL, "MSH-10,PID-5.1,OBX[*]-5",
       "{\"MSH-10\":\"MSG1\",\"PID-5.1\":\"M\xc3\xbcller\",\"OBX[*]-5\":[\"a\\\\S\\\\b\","
       "\"tab\\there\"]}\n"
       "{\"MSH-10\":\"MSG2\",\"PID-5.1\":\"Doe,Jane \\\"J\\\"\",\"OBX[*]-5\":[\"5.5\"]}\n"
       "{\"MSH-10\":\"A1\",\"PID-5.1\":null,\"OBX[*]-5\":[]}\n"},
      {Format::kTable, "MSH-10,OBX[*]-3.1,MSH-9",
       "MSH-10  OBX[*]-3.1  MSH-9\n"
       "MSG1    NOTE~NOTE   ADT^A08^ADT_A01\n"
       "MSG2    GLU         ORU^R01\n"
       "A1                  ACK^A08\n"},
      // A component is its text: \S\ decoded.
      {Format::kTSV, "OBX-5.1,OBX-5", "a^b\ta\\S\\b\n5.5\t5.5\n\t\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.select);
    Config config;
    config.mode = Mode::kSelect;
    config.format = c.format;
    config.select = *ParseSelect(c.select);
    EXPECT_EQ(runAll(config), c.want);
  }
}

TEST(Query, QuotesLongCSVValuesWhereverTheByteStands) {
  // Values past sixteen bytes, with the byte that asks for quotes early, late or nowhere.
  const std::string msh = "MSH|^~\\&|S|F|R|F|20260101120000||ORU^R01|M1|P|2.5.1\r";
  // Each value is 36 or 37 bytes. The special byte stands at offset 1, 21, 35 or 34, counted from
  // 0, and the first value has none, so a search that skips the start, the middle or the tail of a
  // long value fails one case.
  const std::string values[] = {
      "abcdefghijklmnopqrstuvwxyz0123456789", "a,bcdefghijklmnopqrstuvwxyz0123456789",
      "abcdefghijklmnopqrstu,vwxyz0123456789", "abcdefghijklmnopqrstuvwxyz012345678\"",
      "abcdefghijklmnopqrstuvwxyz01234567\r89"};
  // Paired with values by index. A comma or a CR only puts quotes around the value; a quote inside
  // is doubled as well, so the fourth ends in three quotes.
  const std::string want[] = {
      "abcdefghijklmnopqrstuvwxyz0123456789", "\"a,bcdefghijklmnopqrstuvwxyz0123456789\"",
      "\"abcdefghijklmnopqrstu,vwxyz0123456789\"", "\"abcdefghijklmnopqrstuvwxyz012345678\"\"\"",
      "\"abcdefghijklmnopqrstuvwxyz01234567\r89\""};
  for (size_t i = 0; i < std::size(values); i++) {
    SCOPED_TRACE(i);
    Config config;
    config.mode = Mode::kSelect;
    config.format = Format::kCSV;
    config.select = *ParseSelect("OBX-5.1");
    Query q(std::move(config));
    std::string out;
    // A CR inside a value would end its segment: it is written escaped, and a component is
    // decoded.
    std::string v = values[i];
    if (size_t cr = v.find('\r'); cr != std::string::npos) v.replace(cr, 1, "\\X0D\\");
    // A new Query for each value and no Start, so no header row precedes the one expected line.
    q.Take(msh + "OBX|1|TX|N||" + v + "\r", Source{"x.hl7", 1}, out);
    EXPECT_EQ(out, want[i] + "\n");
  }
}

TEST(Query, ExportsTheMessagesForTrellanFile) {
  Config config = where({"MSH-9.1!=ACK"});
  // The export keeps the messages byte for byte, the FC byte included, and adds one LF after each.
  EXPECT_EQ(runAll(config), kADT + "\n" + kORU + "\n");
  // For a terminal, segments end in LF instead of CR and text is turned into UTF-8. The LF after
  // the message then follows the LF of its last segment, which makes the blank line.
  config.terminal = true;
  std::string shown = runAll(config);
  EXPECT_EQ(shown.substr(0, shown.find('\n') + 1),
            "MSH|^~\\&|SND|SFAC|RCV|RFAC|20260101120000||ADT^A08^ADT_A01|MSG1|P|2.5.1||||||"
            "8859/1\n");
  EXPECT_NE(shown.find("PID|1||111^^^A~222^^^B||M\xc3\xbcller^Hans||19700101|M\n"),
            std::string::npos);
  EXPECT_NE(shown.find("\n\nMSH|^~\\&|LAB"), std::string::npos);  // a blank line between
  EXPECT_NE(shown.find("OBX|2|TX|NOTE||tab\there\n"), std::string::npos);
}

TEST(Query, CountsValuesMostFrequentFirst) {
  Config config;
  config.mode = Mode::kCount;
  config.count = *hl7::ParsePath("OBX[*]-3.1");
  // What is counted is a message's whole value, so the two NOTE repetitions are one entry,
  // NOTE~NOTE. All three counts are 1 here, so the test also fixes the order of ties.
  EXPECT_EQ(runAll(config), "1  (empty)\n1  GLU\n1  NOTE~NOTE\n");
  config.count = *hl7::ParsePath("PID-8");
  // The two empty ones are kORU, whose PID stops before field 8, and kACK, which has no PID.
  EXPECT_EQ(runAll(config), "2  (empty)\n1  M\n");
}

TEST(Query, ShowsEachFieldWithItsNameAndParts) {
  Config config = where({"MSH-10=MSG1"});
  config.mode = Mode::kShow;
  std::string got = runAll(config);
  // The lines are searched for one by one, so their order is not checked. A first repetition or
  // segment is written without an index, later ones with [2], and OBX-5 shows its escape decoded.
  for (const char* line : {
           "#1 day.hl7\n",
           "MSH-9       Message Type                      ADT^A08^ADT_A01\n",
           "  MSH-9.2   A08\n",
           "MSH-18      Character Set                     8859/1\n",
           "PID-3       Patient Identifier List           111^^^A~222^^^B\n",
           "  PID-3[2]  222^^^B\n",
           "    PID-3[2].4  B\n",
           "PID-5       Patient Name                      M\xc3\xbcller^Hans\n",
           "OBX-5       Observation Value                 a^b\n",
           "OBX[2]-5    Observation Value                 tab\there\n",
       }) {
    EXPECT_NE(got.find(line), std::string::npos) << line << "\nin:\n" << got;
  }
  EXPECT_EQ(got.find("PID-2"), std::string::npos);  // empty fields are left out
}

TEST(Query, WritesMessagesAsJSON) {
  Config config = where({"MSH-10=MSG2"});
  config.mode = Mode::kJSON;
  // The arrays nest as fields, repetitions, components, subcomponents, so ORU^R01 is
  // [[["ORU"],["R01"]]]. MSH-1 and MSH-2 are the separators themselves and are not split, which
  // puts field n at index n-1 in every segment. An empty field stays as [[[""]]] to hold its
  // place.
  EXPECT_EQ(runAll(config),
            "{\"segments\":["
            "{\"name\":\"MSH\",\"fields\":[[[[\"|\"]]],[[[\"^~\\\\&\"]]],[[[\"LAB\"]]],"
            "[[[\"LFAC\"]]],[[[\"RCV\"]]],[[[\"RFAC\"]]],[[[\"20260101120500\"]]],[[[\"\"]]],"
            "[[[\"ORU\"],[\"R01\"]]],[[[\"MSG2\"]]],[[[\"P\"]]],[[[\"2.5.1\"]]]]},"
            "{\"name\":\"PID\",\"fields\":[[[[\"1\"]]],[[[\"\"]]],[[[\"333\"],[\"\"],[\"\"],"
            "[\"A\"]]],[[[\"\"]]],[[[\"Doe,Jane \\\"J\\\"\"],[\"X\"]]]]},"
            "{\"name\":\"OBX\",\"fields\":[[[[\"1\"]]],[[[\"NM\"]]],[[[\"GLU\"]]],[[[\"\"]]],"
            "[[[\"5.5\"]]]]}]}\n");
}

TEST(Query, ReadsTextInTheDeclaredOrGivenCharset) {
  Config config;
  config.mode = Mode::kSelect;
  config.select = *ParseSelect("PID-5.1");
  // The given charset wins over the 8859/1 in MSH-18: FC is not ASCII, so it is written as <xFC>
  // and counted once as invalid.
  config.charset = *hl7::Charset::Named("ASCII");
  Query q(config);
  std::string out;
  q.Take(kADT, Source{}, out);
  EXPECT_EQ(out, "M<xFC>ller\n");
  EXPECT_EQ(q.invalidBytes(), 1u);
}

TEST(Query, StopsAtTheLimit) {
  Config config;
  config.limit = 2;
  Query q(config);
  std::string out;
  EXPECT_TRUE(q.Take(kADT, Source{}, out));
  // full() turns true with the second match, before a third message is offered. A Take after that
  // returns false and leaves the count at 2.
  EXPECT_FALSE(q.full());
  EXPECT_TRUE(q.Take(kORU, Source{}, out));
  EXPECT_TRUE(q.full());
  EXPECT_FALSE(q.Take(kACK, Source{}, out));
  EXPECT_EQ(q.matched(), 2);
}

TEST(ParseSelect, NamesTheBadPath) {
  // The first path is good, so the error must come from the second and quote its segment name.
  platform::ErrorOr<std::vector<hl7::Path>> s = ParseSelect("MSH-10,pid-3");
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().text(),
            "in -select: the segment name \"pid\" is not three upper-case letters or digits");
  // A space after the comma is accepted.
  ASSERT_TRUE(ParseSelect("MSH-10, PID-3.1"));
  EXPECT_EQ(ParseFormat("xml").error().text(),
            "-format must be tsv, csv, jsonl or table, got \"xml\"");
}

}  // namespace
}  // namespace query
