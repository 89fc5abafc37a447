#include "tools/trellan-scrub/scrub.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "hl7/blocks.h"
#include "hl7/message.h"
#include "platform/text.h"

namespace scrub {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

// The caller keeps the returned pointer alive as long as the StandIns made from it, because
// StandIns holds a pointer to the Hmac and no copy.
std::unique_ptr<platform::Hmac> key(std::string_view k) { return *platform::Hmac::New(k); }

constexpr std::string_view kSiteKey = "the site key of the scrub tests";

// An admission with a value in every kind of field, a provider, a facility and free text.
std::string admission(std::string_view controlID = "MSG00001", std::string_view mrn = "123456",
                      std::string_view admitted = "20240115090000",
                      std::string_view discharged = "20240120110000") {
  std::string m;
  m += "MSH|^~\\&|ADT1|GOOD HEALTH HOSPITAL|RCV|FAC|20240115093000||ADT^A01^ADT_A01|";
  m += controlID;
  m += "|P|2.5.1\r";
  m += "EVN|A01|20240115093000\r";
  m += "PID|1||";
  m += mrn;
  m += "^^^HOSP^MR~987-65-4320^^^SSA^SS||SMITH^JOHN^Q^JR^^MD||19800214|M||2106-3|"
       "123 MAIN ST^APT 4B^SPRINGFIELD^IL^62704^USA||(217)555-1212^PRN^PH^^1^217^5551212~"
       "^NET^Internet^john.smith@mail.example.org|||||ACC778899|123-45-6789\r";
  m += "NK1|1|SMITH^MARY^A|SPO|123 MAIN ST^^SPRINGFIELD^IL^62704|(217)555-3434\r";
  m += "PV1|1|I|WARD1^101^A^GOOD HEALTH HOSPITAL||||1234^WELBY^MARCUS^^^DR|||MED|||||||||"
       "VN445566|||||||||||||||||||||||||";
  m += admitted;
  m += "|";
  m += discharged;
  m += "\r";
  m += "OBX|1|TX|NOTE^Note||Patient called about the appointment||||||F\r";
  m += "OBX|2|NM|WT^Weight||80|kg|||||F\r";
  m += "NTE|1||Spoke with the patient\r";
  return m;
}

// The day is fixed so that no result depends on the clock. It only counts for a message whose
// MSH-7 gives no date.
Settings settings() {
  Settings s;
  s.today = Day{2025, 1, 1};
  return s;
}

// Each call builds its own StandIns, so two calls that agree do so through the key and not through
// anything remembered. A failed scrub is recorded by EXPECT_TRUE, which does not stop the test,
// hence the empty Scrubbed in place of reading a missing value.
Scrubbed scrub(std::string_view message, Settings s = settings(), std::string_view k = kSiteKey) {
  auto h = key(k);
  StandIns standIns(*h);
  Scrubber scrubber(std::move(s), standIns);
  platform::ErrorOr<Scrubbed> got = scrubber.Scrub(message);
  EXPECT_TRUE(got.has_value()) << got.error().text();
  return got.has_value() ? std::move(*got) : Scrubbed{};
}

// Whether the table has an entry for field `n` of `segment` that holds here.
bool covered(const std::vector<Entry>& table, const hl7::Message& m, const hl7::Part& segment,
             size_t n) {
  std::string_view name = m.SegmentName(segment);
  for (const Entry& e : table) {
    // The first entry that matches segment, field and type decides. An entry with types holds only
    // where field 2 of the segment is one of them: OBX-5 of the TX segment in admission() is
    // covered, OBX-5 of the NM segment is not.
    if (e.path.segment != name || static_cast<size_t>(e.path.field) != n) continue;
    if (!e.whenType.empty()) {
      std::string type(platform::Trim(m.Text(m.Field(segment, 2))));
      if (std::find(e.whenType.begin(), e.whenType.end(), type) == e.whenType.end()) continue;
    }
    return true;
  }
  return false;
}

// Gives the raw bytes, escapes undecoded and all repetitions included. Fields and occurrences
// count from 1, and the result is copied because the parsed message ends with the call.
std::string field(std::string_view message, std::string_view seg, size_t n, size_t occurrence = 1) {
  hl7::Message m = *hl7::Message::Parse(message);
  return std::string(m.Field(m.FindSegment(seg, occurrence), n).raw);
}

// Unlike field(), this decodes escapes, so a component written A%F%7 in a message with # as
// separator reads A#7.
std::string text(std::string_view message, std::string_view seg, size_t f, size_t rep,
                 size_t comp) {
  hl7::Message m = *hl7::Message::Parse(message);
  return m.Text(m.Component(m.Repetition(m.Field(m.FindSegment(seg), f), rep), comp));
}

// Compares a message and its scrubbed form field by field: the fields of the table changed
// (unless empty), every other field byte for byte the same, the structure the same.
void expectOnlyTableFieldsChanged(std::string_view original, std::string_view scrubbed,
                                  const std::vector<Entry>& table) {
  hl7::Message a = *hl7::Message::Parse(original);
  platform::ErrorOr<hl7::Message> parsedB = hl7::Message::Parse(scrubbed);
  ASSERT_TRUE(parsedB.has_value());
  hl7::Message& b = *parsedB;
  std::vector<hl7::Part> sa = a.Segments(), sb = b.Segments();
  ASSERT_EQ(sa.size(), sb.size());
  for (size_t i = 0; i < sa.size(); ++i) {
    // The ASSERT macros return from this helper only; the calling test goes on. They guard the
    // indexing below, which needs both messages to have the same segments and field counts.
    ASSERT_EQ(a.SegmentName(sa[i]), b.SegmentName(sb[i]));
    ASSERT_EQ(a.FieldCount(sa[i]), b.FieldCount(sb[i])) << a.SegmentName(sa[i]);
    for (size_t f = 1; f <= a.FieldCount(sa[i]); ++f) {
      std::string_view before = a.Field(sa[i], f).raw, after = b.Field(sb[i], f).raw;
      SCOPED_TRACE(std::string(a.SegmentName(sa[i])) + "-" + std::to_string(f) + " " +
                   std::string(before) + " -> " + std::string(after));
      if (covered(table, a, sa[i], f)) {
        // An empty field has nothing to replace, and a field of two double quotes is the HL7
        // explicit null, which tells the receiver to delete the value. Both must survive, so
        // neither is required to change.
        if (!before.empty() && before != "\"\"") {
          EXPECT_NE(before, after);
        }
      } else {
        EXPECT_EQ(before, after);
      }
    }
  }
}

TEST(Scrubber, ChangesEveryFieldOfTheTableAndNothingElse) {
  std::string original = admission();
  Scrubbed got = scrub(original);
  // SMITH also stands in NK1-2, but that is a field of the table and gets replaced itself, so it
  // is no leftover.
  EXPECT_TRUE(got.leftovers.empty());
  expectOnlyTableFieldsChanged(original, got.message, DefaultTable());
  // The provider, the facility and the location stay; the free text goes.
  EXPECT_EQ(field(got.message, "PV1", 7), "1234^WELBY^MARCUS^^^DR");
  EXPECT_EQ(field(got.message, "MSH", 4), "GOOD HEALTH HOSPITAL");
  EXPECT_EQ(field(got.message, "OBX", 5, 1), "");
  EXPECT_EQ(field(got.message, "OBX", 5, 2), "80");
  EXPECT_EQ(field(got.message, "NTE", 3), "");
  // These are fragments, so they also catch a value replaced in part: 5551212 is the local number
  // in PID-13.7, and 20240115 begins each of the message's timestamps but the discharge.
  for (std::string_view v :
       {"SMITH", "JOHN", "MARY", "123456", "MAIN", "SPRINGFIELD", "62704", "555-1212", "5551212",
        "ACC778899", "123-45-6789", "19800214", "20240115", "john.smith"}) {
    EXPECT_THAT(got.message, Not(HasSubstr(v)));
  }
}

// The stand-ins of a fixed key are pinned: the same key and input give the same bytes in
// every version, so captures scrubbed before and after a change still pair.
TEST(Scrubber, PinnedStandInsForAFixedKey) {
  Settings s = settings();
  s.keepText = true;
  std::string original = admission();
  original += "NTE|2||SMITH and John Smith called\r";
  Scrubbed got = scrub(original, s);
  // The shift for this patient is 78 days: 20240115 becomes 20240402, the birth date 19800214
  // becomes 19800502, and the discharge moves from 20240120 to 20240407, still five days after
  // admission. Smith in the last note comes out as Yarlhurst, the same name as in PID-5 but in the
  // case of the note.
  EXPECT_EQ(got.message,
            "MSH|^~\\&|ADT1|GOOD HEALTH HOSPITAL|RCV|FAC|20240402093000||ADT^A01^ADT_A01|MSG00001|"
            "P|2.5.1\r"
            "EVN|A01|20240402093000\r"
            "PID|1||282222^^^HOSP^MR~442-78-4314^^^SSA^SS||YARLHURST^HALLA^Y^JR^^MD||19800502|M||"
            "2106-3|475 EMBERLANE LANE^JGL 1T^UPWORTH^IL^627^USA||"
            "(559)876-9254^PRN^PH^^1^046^3483649~^NET^Internet^ndis.nsqvu@ypws.smezptf.org|||||"
            "CML412706|936-99-0666\r"
            "NK1|1|YARLHURST^LORIN^T|SPO|475 EMBERLANE LANE^^UPWORTH^IL^627|(601)252-6320\r"
            "PV1|1|I|WARD1^101^A^GOOD HEALTH HOSPITAL||||1234^WELBY^MARCUS^^^DR|||MED|||||||||"
            "HW990904|||||||||||||||||||||||||20240402090000|20240407110000\r"
            "OBX|1|TX|NOTE^Note||Patient called about the appointment||||||F\r"
            "OBX|2|NM|WT^Weight||80|kg|||||F\r"
            "NTE|1||Spoke with the patient\r"
            "NTE|2||YARLHURST and Halla Yarlhurst called\r");
}

TEST(Scrubber, KeepsShapes) {
  Scrubbed got = scrub(admission());
  struct Case {
    const char* name;
    std::string before, after;
  };
  std::string o = admission();
  const Case cases[] = {
      {"MRN", text(o, "PID", 3, 1, 1), text(got.message, "PID", 3, 1, 1)},
      {"SSN in PID-3", text(o, "PID", 3, 2, 1), text(got.message, "PID", 3, 2, 1)},
      {"account", field(o, "PID", 18), field(got.message, "PID", 18)},
      {"SSN", field(o, "PID", 19), field(got.message, "PID", 19)},
      {"phone", text(o, "PID", 13, 1, 1), text(got.message, "PID", 13, 1, 1)},
      {"local number", text(o, "PID", 13, 1, 7), text(got.message, "PID", 13, 1, 7)},
      {"admitted", field(o, "PV1", 44), field(got.message, "PV1", 44)},
      {"born", field(o, "PID", 7), field(got.message, "PID", 7)},
      {"sent", field(o, "MSH", 7), field(got.message, "MSH", 7)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_EQ(c.before.size(), c.after.size());
    EXPECT_NE(c.before, c.after);
    // Position by position, a digit must stay a digit, a capital a capital, and punctuation the
    // very same byte, so (217)555-1212 can only become another number in the same layout.
    for (size_t i = 0; i < c.before.size(); ++i) {
      EXPECT_EQ(std::isdigit(static_cast<unsigned char>(c.before[i])) != 0,
                std::isdigit(static_cast<unsigned char>(c.after[i])) != 0);
      EXPECT_EQ(std::isupper(static_cast<unsigned char>(c.before[i])) != 0,
                std::isupper(static_cast<unsigned char>(c.after[i])) != 0);
      if (!std::isalnum(static_cast<unsigned char>(c.before[i]))) {
        EXPECT_EQ(c.before[i], c.after[i]);
      }
    }
  }
  // The name keeps its components; suffix and degree stay. The state and country stay, the ZIP
  // is cut to three characters.
  hl7::Message m = *hl7::Message::Parse(got.message);
  hl7::Part name = m.Repetition(m.Field(m.FindSegment("PID"), 5), 1);
  // Six with the empty fifth one counted: SMITH^JOHN^Q^JR^^MD. Dropping the empty component would
  // move the degree into the wrong place.
  EXPECT_EQ(m.Components(name).size(), 6u);
  EXPECT_EQ(m.Text(m.Component(name, 3)).size(), 1u);
  EXPECT_EQ(m.Text(m.Component(name, 4)), "JR");
  EXPECT_EQ(m.Text(m.Component(name, 6)), "MD");
  EXPECT_EQ(text(got.message, "PID", 11, 1, 4), "IL");
  EXPECT_EQ(text(got.message, "PID", 11, 1, 5), "627");
  EXPECT_EQ(text(got.message, "PID", 11, 1, 6), "USA");
  EXPECT_EQ(text(got.message, "PID", 3, 1, 4), "HOSP");
  EXPECT_EQ(text(got.message, "PID", 3, 1, 5), "MR");
  // The address is the fourth component of the second repetition of PID-13. Its length holds
  // because one character is drawn for each letter, and the last label of the domain is copied.
  std::string mail = text(got.message, "PID", 13, 2, 4);
  EXPECT_EQ(mail.size(), std::string("john.smith@mail.example.org").size());
  EXPECT_TRUE(mail.ends_with(".org")) << mail;
}

int64_t dayNumber(std::string_view dtm) {
  std::optional<Day> d = DayOf(dtm);
  EXPECT_TRUE(d.has_value()) << dtm;
  if (!d) return 0;
  using namespace std::chrono;
  // Days since 1970-01-01, so 19700102 gives 1. Differences of two such numbers are exact across
  // month ends and leap days, which subtracting the digits of the dates would not be.
  return sys_days{year_month_day{year{d->year}, month{static_cast<unsigned>(d->month)},
                                 day{static_cast<unsigned>(d->day)}}}
      .time_since_epoch()
      .count();
}

TEST(Scrubber, OnePatientStaysOnePatient) {
  // An admission and a later discharge of one patient, and a merge that names the MRN in MRG-1.
  std::string admit = admission("MSG00001", "123456", "20240115090000", "");
  std::string discharge = admission("MSG00002", "123456", "20240115090000", "20240301120000");
  std::string merge =
      "MSH|^~\\&|ADT1|FAC|RCV|FAC|20240302100000||ADT^A40|MSG00003|P|2.5.1\r"
      "PID|1||654321^^^HOSP^MR||SMITH^JOHN\r"
      "MRG|123456^^^HOSP^MR\r";
  auto h = key(kSiteKey);
  StandIns standIns(*h);
  Scrubber one(settings(), standIns);
  Scrubbed a = *one.Scrub(admit);
  Scrubbed b = *one.Scrub(discharge);
  Scrubbed c = *one.Scrub(merge);
  // Another run with the same key: the same stand-ins.
  Scrubbed again = scrub(discharge);
  EXPECT_EQ(again.message, b.message);

  std::string mrn = text(a.message, "PID", 3, 1, 1);
  EXPECT_EQ(text(b.message, "PID", 3, 1, 1), mrn);
  EXPECT_EQ(text(c.message, "MRG", 1, 1, 1), mrn);
  EXPECT_EQ(field(a.message, "PID", 5), field(b.message, "PID", 5));
  EXPECT_EQ(field(a.message, "PV1", 44), field(b.message, "PV1", 44));

  // The dates of one patient move together: the stay is as long as it was.
  int64_t stay = dayNumber("20240301") - dayNumber("20240115");
  EXPECT_EQ(dayNumber(field(b.message, "PV1", 45)) - dayNumber(field(b.message, "PV1", 44)), stay);
  EXPECT_NE(field(b.message, "PV1", 44), "20240115090000");
  EXPECT_EQ(field(b.message, "PV1", 44).substr(8), "090000");  // the time of day stays

  // Another key: other stand-ins.
  Scrubbed other = scrub(discharge, settings(), "another key of another site");
  EXPECT_NE(text(other.message, "PID", 3, 1, 1), mrn);
  EXPECT_NE(field(other.message, "PID", 5), field(b.message, "PID", 5));
}

TEST(Scrubber, FoldsAgesOver89) {
  std::string old = admission();
  size_t at = old.find("19800214");
  // Eight digits replace eight, so the rest of the message keeps its place. Born in 1920 and sent
  // in January 2024, the patient is 103.
  old.replace(at, 8, "19200214");
  Scrubbed got = scrub(old);
  int64_t age = (dayNumber(field(got.message, "MSH", 7)) - dayNumber(field(got.message, "PID", 7)));
  // Both dates are read after the shift, so the age is what a reader of the output would reckon.
  // Ninety years hold 22 or 23 leap days, which makes 32872 or 32873 days, between the bounds of
  // 32850 and 33215.
  EXPECT_GE(age, 90 * 365);
  EXPECT_LT(age, 91 * 365);
}

TEST(Scrubber, CheckFindsValuesPlantedElsewhere) {
  std::string m = admission();
  // ZPI is not in the default table, and an OBX of type CE is not treated as free text, so only
  // the check after can find the values in these two segments.
  m += "ZPI|1|Call Smith at home|ref 123456\r";
  m += "OBX|3|CE|DX^Dx||J45^Asthma, seen by SMITH^I10||||||F\r";
  Scrubbed got = scrub(m);
  ASSERT_EQ(got.leftovers.size(), 3u);
  std::vector<std::string> lines;
  for (const Leftover& l : got.leftovers) lines.push_back(l.field + " in " + l.where);
  // Sorted so that this test does not depend on the order in which the check reports.
  std::sort(lines.begin(), lines.end());
  // PID-3 carries its repetition number because admission() gives it two repetitions; PID-5 has
  // one and goes without. In the same way OBX is numbered, there being three, and ZPI is not.
  // SMITH stands in NK1-2 too, yet the report names PID-5.1.
  EXPECT_EQ(lines, (std::vector<std::string>{"PID-3[1].1 in ZPI-3", "PID-5.1 in OBX[3]-5",
                                             "PID-5.1 in ZPI-2"}));
  EXPECT_THAT(got.message, Not(HasSubstr("Smith")));
  EXPECT_THAT(got.message, Not(HasSubstr("SMITH")));
  EXPECT_THAT(got.message, Not(HasSubstr("123456")));
  // The stand-in is the one the field got, in the case it was found in.
  std::string family = text(got.message, "PID", 5, 1, 1);
  std::string capitalised = InCaseOf(family, "Xx");
  EXPECT_EQ(field(got.message, "ZPI", 2), "Call " + capitalised + " at home");
  EXPECT_EQ(field(got.message, "ZPI", 3), "ref " + text(got.message, "PID", 3, 1, 1));

  // -check reports the same and leaves them.
  Settings check = settings();
  // Only the treatment of leftovers changes: the fields of the table are still replaced, as the
  // last expectation on PID-5 shows.
  check.checkOnly = true;
  Scrubbed reported = scrub(m, check);
  EXPECT_EQ(reported.leftovers.size(), 3u);
  EXPECT_THAT(reported.message, HasSubstr("Call Smith at home"));
  EXPECT_THAT(field(reported.message, "PID", 5), Not(HasSubstr("SMITH")));
}

TEST(Scrubber, CheckNamesAValueOnceForEachFieldItIsIn) {
  std::string m = admission();
  m += "ZPI|1|SMITH, Smith and smith|SMITH\r";
  Scrubbed got = scrub(m);
  std::vector<std::string> lines;
  for (const Leftover& l : got.leftovers) lines.push_back(l.field + " in " + l.where);
  // Three spellings in ZPI-2 make one entry, and ZPI-3 makes a second. The list is compared
  // unsorted, so the order of the fields in the message is part of what is expected.
  EXPECT_EQ(lines, (std::vector<std::string>{"PID-5.1 in ZPI-2", "PID-5.1 in ZPI-3"}));
  std::string family = text(got.message, "PID", 5, 1, 1);
  EXPECT_EQ(field(got.message, "ZPI", 2),
            family + ", " + InCaseOf(family, "Xx") + " and " + InCaseOf(family, "x"));
}

TEST(Scrubber, CheckLeavesSegmentNames) {
  // A line without a field separator is a segment all name: what stands there is not a value.
  std::string m =
      "MSH|^~\\&|A|B|C|D|20240115093000||ADT^A01|M1|P|2.5\r"
      "PID|1||123456||SMITH^JOHN\r"
      "JOHN SMITH 123456\r";
  Scrubbed got = scrub(m);
  EXPECT_TRUE(got.leftovers.empty());
  hl7::Message a = *hl7::Message::Parse(m), b = *hl7::Message::Parse(got.message);
  ASSERT_EQ(a.SegmentCount(), b.SegmentCount());
  EXPECT_EQ(a.SegmentName(a.Segment(2)), b.SegmentName(b.Segment(2)));

  // A control ID that is a segment's name: the header stays a header.
  Settings ids = settings();
  ids.ids = true;
  Scrubbed header = scrub("MSH|^~\\&|A|B|C|D|20240115||ACK|MSH|P|2.5\rMSA|AA|MSH\r", ids);
  // Asserted before field() is called, because field() dereferences the result of the parse
  // without looking at it.
  ASSERT_TRUE(hl7::Message::Parse(header.message).has_value());
  EXPECT_TRUE(header.message.starts_with("MSH|^~\\&|A|"));
  EXPECT_EQ(field(header.message, "MSH", 10), field(header.message, "MSA", 2));
}

TEST(Scrubber, KeepTextReplacesTheValuesInsideIt) {
  std::string m = admission();
  // The values come from several fields: Mary from NK1-2, Smith from PID-5, the number from PID-3
  // and the phone from PID-13. The last is punctuated as in its field.
  m += "NTE|2||Mrs Mary Smith phoned, MRN 123456; call (217)555-1212\r";
  Settings keep = settings();
  keep.keepText = true;
  Scrubbed got = scrub(m, keep);
  // The second NTE, since admission() already ends with one.
  std::string note = field(got.message, "NTE", 3, 2);
  EXPECT_THAT(note, HasSubstr("Mrs "));
  EXPECT_THAT(note, HasSubstr(" phoned, MRN "));
  for (std::string_view v : {"Mary", "Smith", "123456", "(217)555-1212"}) {
    EXPECT_THAT(note, Not(HasSubstr(v)));
  }
  EXPECT_EQ(field(got.message, "OBX", 5), "Patient called about the appointment");
  // Values replaced inside kept text are reported as well, so whoever reads the report knows which
  // notes held them.
  EXPECT_FALSE(got.leftovers.empty());
  // A word that only contains a name is not it.
  std::string w = admission();
  // SMITHSONIAN begins with SMITH and JOHNSON with JOHN. Matching without regard to word ends
  // would damage ordinary words.
  w += "NTE|2||the SMITHSONIAN and JOHNSON\r";
  EXPECT_EQ(field(scrub(w, keep).message, "NTE", 3, 2), "the SMITHSONIAN and JOHNSON");
}

TEST(Scrubber, ControlIDsUnderIDs) {
  std::string msg = admission("MSG00042");
  std::string ack =
      "MSH|^~\\&|RCV|FAC|ADT1|GOOD HEALTH HOSPITAL|20240115093001||ACK^A01|ACK00042|P|2.5.1\r"
      "MSA|AA| MSG00042 \r";
  Settings ids = settings();
  ids.ids = true;
  // Message and ACK are scrubbed in separate runs with nothing shared but the key, as when they
  // come from different captures.
  Scrubbed m = scrub(msg, ids), a = scrub(ack, ids);
  std::string id = field(m.message, "MSH", 10);
  EXPECT_NE(id, "MSG00042");
  EXPECT_EQ(id.size(), 8u);
  EXPECT_EQ(field(a.message, "MSA", 2), " " + id + " ");
  EXPECT_NE(field(a.message, "MSH", 10), "ACK00042");
  // Without -ids they stay.
  EXPECT_EQ(field(scrub(msg).message, "MSH", 10), "MSG00042");
  EXPECT_EQ(field(scrub(ack).message, "MSA", 2), " MSG00042 ");
}

TEST(Scrubber, WritesValuesBackWithTheMessagesEscapes) {
  // Separators of its own, an escaped separator in a name, an explicit null, LF line ends.
  std::string m =
      "MSH#!@%*#APP#FAC#RCV#FAC#20240115093000##ADT!A01#MSG1#P#2.5\n"
      "PID#1##A%F%7!!!HOSP#\"\"#O%T%BRIEN!ANNE######12 HIGH ST!!LEEDS!!LS1 4AB\n";
  Scrubbed got = scrub(m);
  hl7::Message b = *hl7::Message::Parse(got.message);
  hl7::Part pid = b.FindSegment("PID");
  EXPECT_EQ(b.Text(b.Field(pid, 4)), "\"\"");
  std::string id = b.Text(b.Component(b.Repetition(b.Field(pid, 3), 1), 1));
  EXPECT_EQ(id.size(), 3u);
  EXPECT_EQ(id[1], '#');
  EXPECT_EQ(b.Text(b.Component(b.Repetition(b.Field(pid, 11), 1), 5)), "LS1");
  EXPECT_EQ(got.message.back(), '\n');
  // Two line ends in, two out: LF is neither turned into CR nor doubled.
  EXPECT_EQ(std::count(got.message.begin(), got.message.end(), '\n'), 2);
  EXPECT_THAT(got.message, Not(HasSubstr("BRIEN")));
  expectOnlyTableFieldsChanged(m, got.message, DefaultTable());
}

TEST(Scrubber, RulesChangeTheTable) {
  std::string m = admission();
  m += "ZPI|1|JONES^ANN|X99887\r";
  Settings s = settings();
  // ApplyRules edits the table in place, and a result that tests false means the rules were taken.
  // The same table then serves both the scrub and the comparison at the end.
  ASSERT_FALSE(ApplyRules(s.table, "ZPI-2 name\nZPI-3 id\nPV1-7 name\nPID-19 keep\n"));
  Scrubbed got = scrub(m, s);
  EXPECT_THAT(got.message, Not(HasSubstr("JONES")));
  EXPECT_THAT(got.message, Not(HasSubstr("X99887")));
  EXPECT_EQ(field(got.message, "PID", 19), "123-45-6789");
  std::string doctor = field(got.message, "PV1", 7);
  EXPECT_THAT(doctor, Not(HasSubstr("WELBY")));
  // PV1-7 opens with an ID number before the name; the `name` rule has to replace that too.
  EXPECT_THAT(doctor, Not(HasSubstr("1234")));
  EXPECT_TRUE(doctor.ends_with("^^^DR")) << doctor;
  // With the changed table PID-19 counts as not covered, so here it must be identical, while PV1-7
  // and both ZPI fields must differ.
  expectOnlyTableFieldsChanged(m, got.message, s.table);
}

int alnumCount(std::string_view s) {
  // The cast matters because isalnum is undefined for negative values, and bytes from 0x80 up are
  // negative where char is signed.
  return static_cast<int>(std::count_if(
      s.begin(), s.end(), [](char c) { return std::isalnum(static_cast<unsigned char>(c)) != 0; }));
}

// Every message and ACK of the corpus, scrubbed: the structure stays, every field the table does
// not name stays byte for byte unless the check after named it, and every field it names with a
// value to replace changed.
TEST(Scrubber, CorpusChangesTheTableAndWhatTheCheckNames) {
  std::filesystem::path corpus = std::filesystem::path(TRELLAN_SOURCE_DIR) / "../shared/corpus";
  if (!std::filesystem::is_directory(corpus)) GTEST_SKIP() << "no corpus at " << corpus;
  auto h = key(kSiteKey);
  StandIns standIns(*h);
  // One scrubber for the whole corpus, so anything carried over from one message to the next would
  // show up as a wrong change.
  Scrubber scrubber(settings(), standIns);
  const std::vector<Entry> table = DefaultTable();
  int messages = 0;
  for (const auto& entry : std::filesystem::recursive_directory_iterator(corpus)) {
    if (!entry.is_regular_file() || entry.path().extension() != ".hl7") continue;
    std::ifstream f(entry.path(), std::ios::binary);
    std::stringstream bytes;
    bytes << f.rdbuf();
    std::string input = bytes.str();
    hl7::BlockReader reader(input);
    hl7::Block b;
    while (reader.Next(b)) {
      // A refused block holds no message to scrub and is not counted either.
      if (b.Kind == hl7::BlockKind::kRefused) continue;
      ++messages;
      SCOPED_TRACE(entry.path().filename().string() + " #" + std::to_string(b.Index));
      platform::ErrorOr<Scrubbed> got = scrubber.Scrub(b.Text);
      ASSERT_TRUE(got.has_value()) << got.error().text();
      hl7::Message a = *hl7::Message::Parse(b.Text);
      platform::ErrorOr<hl7::Message> after = hl7::Message::Parse(got->message);
      ASSERT_TRUE(after.has_value());
      std::vector<hl7::Part> sa = a.Segments(), sb = after->Segments();
      ASSERT_EQ(sa.size(), sb.size());
      // `counts` holds how often each segment name occurs in the message, `seen` how often it has
      // come up so far. The total must be known first, because it decides whether the first
      // occurrence is numbered.
      std::vector<std::pair<std::string_view, int>> counts, seen;
      for (const hl7::Part& seg : sa) {
        auto it = std::find_if(counts.begin(), counts.end(),
                               [&](const auto& c) { return c.first == a.SegmentName(seg); });
        if (it == counts.end()) {
          counts.emplace_back(a.SegmentName(seg), 1);
        } else {
          ++it->second;
        }
      }
      for (size_t i = 0; i < sa.size(); ++i) {
        std::string_view name = a.SegmentName(sa[i]);
        ASSERT_EQ(name, after->SegmentName(sb[i]));
        ASSERT_EQ(a.FieldCount(sa[i]), after->FieldCount(sb[i]));
        auto it =
            std::find_if(seen.begin(), seen.end(), [&](const auto& c) { return c.first == name; });
        if (it == seen.end()) {
          seen.emplace_back(name, 1);
          // Looked up again because emplace_back may move the elements and leave the old iterator
          // dangling.
          it = seen.end() - 1;
        } else {
          ++it->second;
        }
        int total = std::find_if(counts.begin(), counts.end(), [&](const auto& c) {
                      // Always found: `counts` was filled from the same segments.
                      return c.first == name;
                    })->second;
        std::string label(name);
        // Builds the place in the form of Leftover::where: the second of two NTE segments gives
        // NTE[2]-3, a single ZPI gives ZPI-4. A different form would match nothing, and replaced
        // leftovers would count as unwanted changes.
        if (total > 1) label += "[" + std::to_string(it->second) + "]";
        for (size_t n = 1; n <= a.FieldCount(sa[i]); ++n) {
          hl7::Part fa = a.Field(sa[i], n), fb = after->Field(sb[i], n);
          std::string place = label + "-" + std::to_string(n);
          SCOPED_TRACE(place + " " + std::string(fa.raw) + " -> " + std::string(fb.raw));
          if (covered(table, a, sa[i], n)) {
            std::string first = a.Text(a.Subcomponent(a.Component(a.Repetition(fa, 1), 1), 1));
            // A change is demanded only from two letters or digits up. A single digit is redrawn
            // from ten, so it comes out as itself about one time in ten.
            if (fa.raw != "\"\"" && alnumCount(first) >= 2) {
              EXPECT_NE(fa.raw, fb.raw);
            }
            continue;
          }
          // Outside the table a field may differ only if the check reported it.
          bool named = std::any_of(got->leftovers.begin(), got->leftovers.end(),
                                   [&](const Leftover& l) { return l.where == place; });
          if (!named) {
            EXPECT_EQ(fa.raw, fb.raw);
          }
        }
      }
    }
  }
  // Keeps the test from passing on a directory that exists but holds next to nothing.
  EXPECT_GT(messages, 100);
}

TEST(Scrubber, RefusesWhatIsNoMessage) {
  auto h = key(kSiteKey);
  StandIns standIns(*h);
  Scrubber scrubber(settings(), standIns);
  // Without MSH there is nothing to read the separators from, so the result is an error and not a
  // message passed through unscrubbed.
  EXPECT_FALSE(scrubber.Scrub("PID|1||123\r").has_value());
}

}  // namespace
}  // namespace scrub
