#include "tools/trellan-scrub/main.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "hl7/blocks.h"
#include "hl7/message.h"
#include "testing/input_fd.h"
#include "testing/manual_clock.h"
#include "testing/subprocess.h"

namespace scrub {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;
using testkit::InputFd;
using testkit::RunProcess;

constexpr std::string_view kKey = "0f8c2d1e9b7a6c5d4e3f2a1b0c9d8e7f";

// A directory of the test's own, removed when it goes.
class TempDir {
 public:
  // Must be built inside a running test, because current_test_info() is null elsewhere. The
  // process ID and test name keep parallel runs apart, while a second TempDir in the same test
  // would get the same path and wipe the first. Clearing the path first drops what an earlier
  // process with the same ID may have left.
  TempDir() {
    path_ = std::filesystem::path(::testing::TempDir()) /
            ("scrub_main_test." + std::to_string(::getpid()) + "." +
             ::testing::UnitTest::GetInstance()->current_test_info()->name());
    std::filesystem::remove_all(path_);
    std::filesystem::create_directories(path_);
  }
  ~TempDir() { std::filesystem::remove_all(path_); }
  // The default mode is for the owner alone, so a key file written with it draws no warning about
  // other readers. The mode is set by chmod after writing, so the umask has no say in it.
  std::string file(std::string_view name, std::string_view bytes, mode_t mode = 0600) const {
    std::string p = (path_ / name).string();
    // The stream is a temporary that dies at the end of this statement, which flushes and closes
    // the file before anyone is given its path.
    std::ofstream(p, std::ios::binary) << bytes;
    ::chmod(p.c_str(), mode);
    return p;
  }
  std::string path(std::string_view name) const { return (path_ / name).string(); }

 private:
  std::filesystem::path path_;
};

// A file that cannot be opened reads as an empty string rather than an error; the ACK test relies
// on this to notice a missing corpus.
std::string readAll(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  std::stringstream s;
  s << f.rdbuf();
  return s.str();
}

// The corpus of real-world files, outside the repository; tests that need it are skipped where
// it is missing.
std::string corpusDir() { return std::string(TRELLAN_SOURCE_DIR) + "/../shared/corpus"; }

struct Ran {
  int status;
  std::string out, err;
};

// Runs the scrubber in this process with `input` as its standard input. The clock is left to
// run()'s default, so a test that depends on the day has to call run() itself.
Ran runWith(const std::vector<std::string>& args, std::string input = {}) {
  InputFd in(std::move(input));
  std::ostringstream out, err;
  int status = run(args, in.fd(), out, err);
  return {status, out.str(), err.str()};
}

// Segments end in a carriage return, so another segment can be appended as plain text. The patient
// is in PID (123456 in PID-3.1, SMITH in PID-5.1); WELBY in PV1-7 is a doctor, whom the built-in
// table leaves alone.
const std::string kMessage =
    "MSH|^~\\&|ADT1|GOOD HEALTH HOSPITAL|RCV|FAC|20240115093000||ADT^A01|MSG00001|P|2.5.1\r"
    "PID|1||123456^^^HOSP^MR||SMITH^JOHN^Q||19800214|M|||123 MAIN ST^^SPRINGFIELD^IL^62704||"
    "(217)555-1212\r"
    "PV1|1|I|WARD1^101^A||||1234^WELBY^MARCUS\r";

TEST(ScrubRun, UsageVersionAndFlagErrors) {
  Ran help = runWith({"-h"});
  EXPECT_EQ(help.status, 0);
  // Help goes to the error stream though it ends with 0, while the version goes to standard
  // output.
  EXPECT_THAT(help.err, StartsWith(std::string(usageText)));
  EXPECT_THAT(help.err, HasSubstr("  -key-file string\n"));

  Ran version = runWith({"-version"});
  EXPECT_EQ(version.status, 0);
  EXPECT_THAT(version.out, StartsWith("trellan-scrub "));

  struct Case {
    std::vector<std::string> args;
    const char* err;
  };
  const Case cases[] = {
      {{"-bogus"}, "flag provided but not defined: -bogus\nRun trellan-scrub -h for help.\n"},
      {{"-format", "csv"},
       "trellan-scrub: -format must be export or capture, got \"csv\"\n"
       "Run trellan-scrub -h for help.\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.err);
    // A good message is waiting on the input, so the empty output below shows that a flag error
    // stops the run before anything is scrubbed.
    Ran r = runWith(c.args, kMessage);
    EXPECT_EQ(r.status, 2);
    EXPECT_EQ(r.err, c.err);
    EXPECT_EQ(r.out, "");
  }
}

TEST(ScrubRun, KeyFromAFileNeverShown) {
  TempDir dir;
  std::string key = dir.file("site.key", kKey);
  Ran a = runWith({"-key-file", key}, kMessage);
  Ran b = runWith({"-key-file", key}, kMessage);
  ASSERT_EQ(a.status, 0) << a.err;
  EXPECT_EQ(a.out, b.out);  // one key: the same stand-ins in every run
  // The whole text is compared, so this also shows that a key file with mode 0600 gives no
  // warning.
  EXPECT_EQ(a.err, "1 messages and 0 ACKs scrubbed; 0 values found again after; 0 rejected\n");
  EXPECT_THAT(a.out, Not(HasSubstr("SMITH")));
  EXPECT_THAT(a.out, Not(HasSubstr(std::string(kKey))));

  // Without a key file, a random key, said so; another run, other stand-ins.
  Ran r1 = runWith({}, kMessage), r2 = runWith({}, kMessage);
  EXPECT_THAT(r1.err, StartsWith("trellan-scrub: no -key-file: a random key serves this run"));
  EXPECT_NE(r1.out, r2.out);
  // Differs from the keyed output too, so the random key does not fall back to some fixed value
  // that happens to match.
  EXPECT_NE(r1.out, a.out);

  // A key others can read: a warning, and the key still in no output.
  std::string open = dir.file("open.key", kKey, 0644);
  // The file holds the same key bytes as site.key, so the output must equal the first run's: the
  // file mode adds a warning and changes nothing else.
  Ran w = runWith({"-key-file", open}, kMessage);
  EXPECT_EQ(w.status, 0);
  EXPECT_THAT(w.err, HasSubstr("trellan-scrub: warning: other users can read -key-file " + open +
                               " (chmod 600 " + open + ")"));
  EXPECT_EQ(w.out, a.out);
  EXPECT_THAT(w.err, Not(HasSubstr(std::string(kKey))));

  // Refused keys: the reason, never the bytes.
  std::string shortKey = dir.file("short.key", "SECRETSECRET\n");
  Ran s = runWith({"-key-file", shortKey}, kMessage);
  EXPECT_EQ(s.status, 2);
  // Equality, not a substring match, is what proves that the refused bytes are not echoed.
  EXPECT_EQ(s.err, "trellan-scrub: cannot read -key-file " + shortKey +
                       ": it holds fewer than 16 bytes (too easy to guess)\n");
  EXPECT_EQ(s.out, "");
  Ran m = runWith({"-key-file", dir.path("missing.key")}, kMessage);
  EXPECT_EQ(m.status, 2);
  EXPECT_EQ(m.err, "trellan-scrub: cannot read -key-file " + dir.path("missing.key") +
                       ": no such file or directory\n");
}

TEST(ScrubRun, RulesAndTable) {
  TempDir dir;
  std::string rules = dir.file("site.rules", "# ours\nZPI-2 name\nPV1-7 name\n");
  Ran table = runWith({"-table", "-rules", rules});
  EXPECT_EQ(table.status, 0);
  EXPECT_THAT(table.out, HasSubstr("PID-5 name\n"));
  // Neither path is in the built-in table, so both rules are appended, in the order of the file,
  // and come out as neighbouring lines.
  EXPECT_THAT(table.out, HasSubstr("\nZPI-2 name\nPV1-7 name\n"));

  std::string key = dir.file("site.key", kKey);
  // WELBY survives the built-in table, and ZPI is not in it at all, so both names can vanish only
  // through the site's rules.
  Ran r = runWith({"-key-file", key, "-rules", rules}, kMessage + "ZPI|1|JONES^ANN\r");
  EXPECT_EQ(r.status, 0);
  EXPECT_THAT(r.out, Not(HasSubstr("JONES")));
  EXPECT_THAT(r.out, Not(HasSubstr("WELBY")));

  std::string bad = dir.file("bad.rules", "PID-3 id\nPID-5 nom\n");
  Ran b = runWith({"-rules", bad}, kMessage);
  EXPECT_EQ(b.status, 2);
  // The line number and the list of kinds come from ApplyRules; the run puts the flag and the file
  // name in front. The first rule is good, so the count must reach 2.
  EXPECT_THAT(b.err, StartsWith("trellan-scrub: -rules " + bad +
                                ": line 2: unknown kind \"nom\" (one of name, id,"));
  Ran missing = runWith({"-rules", dir.path("none.rules")}, kMessage);
  EXPECT_EQ(missing.status, 2);
  EXPECT_EQ(missing.err, "trellan-scrub: cannot read -rules " + dir.path("none.rules") +
                             ": no such file or directory\n");
}

TEST(ScrubRun, NeverWritesOverItsInput) {
  TempDir dir;
  std::string in = dir.file("day.hl7", kMessage);
  // The directory has to exist for "sub/../day.hl7" to resolve, as well as for holding the link.
  std::filesystem::create_directories(dir.path("sub"));
  std::string link = dir.path("sub/other-name.hl7");
  std::filesystem::create_hard_link(in, link);
  // Three names of one file: its own, a hard link and a roundabout path. Comparing the names as
  // text would catch only the first.
  for (const std::string& out : {in, link, dir.path("sub/../day.hl7")}) {
    SCOPED_TRACE(out);
    Ran r = runWith({"-o", out, in});
    EXPECT_EQ(r.status, 2);
    EXPECT_THAT(r.err, HasSubstr("is the input " + in + ": it would be written over"));
    // Unchanged bytes show that the refusal comes before the output is opened, since opening it
    // for writing would already have emptied it.
    EXPECT_EQ(readAll(in), kMessage);
  }
  // Nor over the key file or the rules.
  std::string key = dir.file("site.key", kKey);
  std::string rules = dir.file("site.rules", "ZPI-2 name\n");
  for (const std::string& read : {key, rules}) {
    // The message file is a different one here, so the refusal has to come from checking -o
    // against the key and rules files as well.
    Ran r = runWith({"-key-file", key, "-rules", rules, "-o", read, in});
    EXPECT_EQ(r.status, 2);
    EXPECT_EQ(r.err, "trellan-scrub: -o " + read + " is the input " + read +
                         ": it would be written over\n");
  }
  EXPECT_EQ(readAll(key), kKey);
  EXPECT_EQ(readAll(rules), "ZPI-2 name\n");
  // Standard input that is the -o file.
  InputFd stdinFile(kMessage);
  std::ostringstream out, err;
  // On Linux this path leads to the file behind the descriptor. It works because run() is called
  // in this process, where "self" has that descriptor open.
  std::string viaProc = "/proc/self/fd/" + std::to_string(stdinFile.fd());
  EXPECT_EQ(run({"-o", viaProc}, stdinFile.fd(), out, err), 2);
  EXPECT_THAT(err.str(), HasSubstr("is the input stdin: it would be written over"));

  // Elsewhere: written, and an older file there emptied first.
  std::string to = dir.file("safe.hl7", std::string(100000, 'x'));
  Ran ok = runWith({"-o", to, "-key-file", dir.file("k", kKey), in});
  EXPECT_EQ(ok.status, 0) << ok.err;
  EXPECT_EQ(ok.out, "");
  std::string written = readAll(to);
  EXPECT_THAT(written, StartsWith("MSH|"));
  EXPECT_EQ(written.find('x'), std::string::npos);
}

TEST(ScrubRun, CheckReportsAndSetsTheStatus) {
  TempDir dir;
  std::string key = dir.file("site.key", kKey);
  // ZPI is in no built-in rule, so its fields are reached only by searching for values already
  // found in PID. "Smith" differs in case from SMITH, and both values sit inside longer text.
  std::string planted = kMessage + "ZPI|1|Called Smith back|ref 123456\r";
  Ran fixed = runWith({"-key-file", key}, planted);
  // Without -check, values found again are replaced and reported but do not change the status.
  EXPECT_EQ(fixed.status, 0);
  EXPECT_THAT(fixed.err, HasSubstr("#1: a value of PID-3.1 was also in ZPI-3\n"));
  EXPECT_THAT(fixed.err, HasSubstr("#1: a value of PID-5.1 was also in ZPI-2\n"));
  EXPECT_THAT(fixed.out, Not(HasSubstr("Smith")));
  Ran check = runWith({"-check", "-key-file", key}, planted);
  // With -check the same finds give status 1 and the same report, yet the text keeps them, as the
  // output below shows.
  EXPECT_EQ(check.status, 1);
  EXPECT_EQ(check.err, fixed.err);
  EXPECT_THAT(check.out, HasSubstr("Called Smith back"));
  // A message with no such leftovers ends with 0, so the 1 above comes from the finds and not from
  // the flag.
  EXPECT_EQ(runWith({"-check", "-key-file", key}, kMessage).status, 0);
}

TEST(ScrubRun, AcksAnswerTheirScrubbedMessagesUnderIDs) {
  TempDir dir;
  std::string key = dir.file("site.key", kKey);
  std::string capture =
      readAll(corpusDir() + "/synthetic/captures/messages_each_followed_by_ack_vt_fs_cr.hl7");
  if (capture.empty()) GTEST_SKIP() << "no corpus at " << corpusDir();
  // Control IDs are replaced only with -ids. Without it the IDs would still match, but the last
  // check in this test would fail.
  Ran r = runWith({"-key-file", key, "-ids", "-format", "capture"}, capture);
  ASSERT_EQ(r.status, 0) << r.err;
  hl7::BlockReader reader(r.out);
  hl7::Block b;
  std::vector<std::pair<hl7::BlockKind, std::string>> seen;
  while (reader.Next(b)) {
    ASSERT_NE(b.Kind, hl7::BlockKind::kRefused) << b.Reason;
    // The vertical tab is the byte that starts an MLLP block, so the capture format keeps the
    // framing.
    EXPECT_THAT(std::string(b.Frame), StartsWith("\x0b"));
    hl7::Message m = *hl7::Message::Parse(b.Text);
    // An ACK is recorded by the ID it answers (MSA-2) and a message by its own ID, so the two can
    // be compared directly.
    if (b.Kind == hl7::BlockKind::kAck) {
      seen.emplace_back(b.Kind,
                        std::string(platform::Trim(m.Text(m.Field(m.FindSegment("MSA"), 2)))));
    } else {
      seen.emplace_back(b.Kind, std::string(b.ControlID));
    }
  }
  ASSERT_EQ(seen.size(), 4u);
  // The capture alternates message and ACK, so indexes 0 and 2 are messages and 1 and 3 are their
  // ACKs.
  for (size_t i = 0; i < 4; i += 2) {
    EXPECT_EQ(seen[i].first, hl7::BlockKind::kMessage);
    EXPECT_EQ(seen[i + 1].first, hl7::BlockKind::kAck);
    EXPECT_EQ(seen[i + 1].second, seen[i].second);  // MSA-2 is the scrubbed MSH-10
    // The ID is absent from the original capture, so the match above is between replaced IDs, not
    // untouched ones.
    EXPECT_THAT(capture, Not(HasSubstr(seen[i].second)));
  }
}

// The day a YYYYMMDD date names.
std::chrono::sys_days dayOf(const std::string& yyyymmdd) {
  using namespace std::chrono;
  // Reads fixed positions: "20240115" gives 2024, 1 and 15. std::stoi throws on text without
  // digits, so callers first assert a length of 8.
  return sys_days{year{std::stoi(yyyymmdd.substr(0, 4))} / std::stoi(yyyymmdd.substr(4, 2)) /
                  std::stoi(yyyymmdd.substr(6, 2))};
}

// A message whose MSH-7 gives no day has its ages reckoned on the day of the run's clock: a
// person born in 1935 is 84 on one day and 94 on another, and only then folded to 90.
TEST(ScrubRun, AgesAreReckonedOnTheClocksDayWhenMsh7GivesNone) {
  using namespace std::chrono;
  TempDir dir;
  std::string key = dir.file("site.key", kKey);
  // MSH-7 is empty, which leaves the clock as the source of the day. PID-7 holds the birth date
  // 19350615.
  const std::string message =
      "MSH|^~\\&|ADT1|HOSP|RCV|FAC|||ADT^A01|MSG1|P|2.5.1\r"
      "PID|1||123456^^^HOSP^MR||SMITH^JOHN||19350615|M\r";
  // Scrubs the message with the clock set to `today` and returns the PID-7 that comes out, or an
  // empty string if there is none. ASSERT macros cannot be used in a function that returns a
  // value, so callers check the length before reading the date.
  auto birthDate = [&](sys_days today) -> std::string {
    testkit::ManualClock clock;
    // Noon keeps the calendar day the same under any zone offset of less than twelve hours.
    clock.wall = today + 12h;
    InputFd in(message);
    std::ostringstream out, err;
    EXPECT_EQ(run({"-key-file", key}, in.fd(), out, err, -1, clock), 0) << err.str();
    const std::string got = out.str();
    // The leading carriage return ties the match to the start of a segment; the +1 below steps
    // over it.
    const size_t pid = got.find("\rPID|");
    if (pid == std::string::npos) return "";
    std::vector<std::string_view> fields = platform::SplitAll(
        std::string_view(got).substr(pid + 1, got.find('\r', pid + 1) - pid - 1), '|');
    // Index 0 is the segment name, so index 7 is PID-7.
    return fields.size() > 7 ? std::string(fields[7]) : "";
  };
  const sys_days born = sys_days{year{1935} / 6 / 15};
  const std::string young = birthDate(sys_days{year{2020} / 1 / 1});
  ASSERT_EQ(young.size(), 8u);
  const days shift = dayOf(young) - born;  // moved as every date of the patient is
  // One day before the 89th birthday. The same date as in 2020 shows that a later clock alone does
  // not move it.
  EXPECT_EQ(birthDate(sys_days{year{2024} / 6 / 14}), young);  // 88 still

  const sys_days later = sys_days{year{2030} / 1 / 1};
  const std::string old = birthDate(later);
  ASSERT_EQ(old.size(), 8u);
  // Today has to be moved by the patient's shift as well before the scrubbed birth date is
  // subtracted, or the shift would distort the age. Ninety years with leap days are about 32,872
  // days, inside the bounds of 32,850 and 33,215; the unfolded age, about 34,500 days, would fall
  // outside.
  const days age = (later + shift) - dayOf(old);
  EXPECT_GE(age.count(), 90 * 365);
  EXPECT_LT(age.count(), 91 * 365);
}

// The built program over every file of the corpus at once: it ends 0, and what it writes reads
// back as the same number of messages and ACKs, each one parsing, in both output formats, the
// same bytes in a second run with the key.
TEST(ScrubProgram, ScrubsTheCorpusIntoWhatReadsBack) {
  TempDir dir;
  std::string key = dir.file("site.key", kKey);
  std::string corpus = corpusDir();
  if (!std::filesystem::exists(corpus)) GTEST_SKIP() << "no corpus at " << corpus;
  std::vector<std::string> files;
  // The number of messages and ACKs in the inputs, counted with the same reader that later reads
  // the output. Refused blocks are left out, since the scrubber rejects them.
  int64_t want = 0;
  for (const auto& entry : std::filesystem::recursive_directory_iterator(corpus)) {
    if (!entry.is_regular_file() || entry.path().extension() != ".hl7") continue;
    files.push_back(entry.path().string());
    std::string input = readAll(files.back());
    hl7::BlockReader reader(input);
    hl7::Block b;
    while (reader.Next(b)) want += b.Kind == hl7::BlockKind::kRefused ? 0 : 1;
  }
  // Guards against a nearly empty corpus, with which the counts below would agree while proving
  // little.
  ASSERT_GT(files.size(), 50u);
  for (const char* format : {"export", "capture"}) {
    SCOPED_TRACE(format);
    std::vector<std::string> argv = {std::string(TRELLAN_BINARY_DIR) + "/trellan-scrub",
                                     "-key-file",
                                     key,
                                     "-ids",
                                     "-format",
                                     format};
    // The list is built once, so both formats and both runs see the files in one order; directory
    // iteration itself promises none.
    argv.insert(argv.end(), files.begin(), files.end());
    testkit::ProcessResult r = RunProcess(argv, "", std::chrono::seconds(30));
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_THAT(r.err, HasSubstr(" rejected: "));  // the corpus holds blocks that are none
    hl7::BlockReader reader(r.out);
    hl7::Block b;
    int64_t got = 0;
    while (reader.Next(b)) {
      EXPECT_NE(b.Kind, hl7::BlockKind::kRefused) << b.Reason;
      EXPECT_TRUE(hl7::Message::Parse(b.Text).has_value());
      ++got;
    }
    EXPECT_EQ(got, want);
    EXPECT_EQ(RunProcess(argv, "", std::chrono::seconds(30)).out, r.out);
  }
}

std::string program(std::string_view name) {
  return std::string(TRELLAN_BINARY_DIR) + "/" + std::string(name);
}

// An admission of one patient, as an engine would write it.
std::string admissionOf(std::string_view id, std::string_view mrn, std::string_view name,
                        std::string_view patientClass) {
  // The ID goes to MSH-10, the record number to PID-3.1 and, behind "VN", to PV1, and the name to
  // PID-5. The last segment ends in a carriage return, so several admissions can be joined into
  // one file.
  return "MSH|^~\\&|ADT1|GOOD HEALTH HOSPITAL|RCV|FAC|20240115093000||ADT^A01|" + std::string(id) +
         "|P|2.5.1\rEVN|A01|20240115093000\rPID|1||" + std::string(mrn) + "^^^HOSP^MR||" +
         std::string(name) + "||19800214|M|||12 HIGH ST^^SPRINGFIELD^IL^62704\rPV1|1|" +
         std::string(patientClass) + "|WARD1^101^A||||1234^WELBY^MARCUS|||MED||||||||VN" +
         std::string(mrn) + "||||||||||||||||||||||||||20240115090000\r";
}

// What trellan-diff says of two inputs, without the keys (which the scrubbing replaces): the
// kind, type and differing fields of each line, in order.
std::vector<std::string> diffLines(const std::vector<std::string>& args, int* status) {
  std::vector<std::string> argv = {program("trellan-diff")};
  argv.insert(argv.end(), args.begin(), args.end());
  testkit::ProcessResult r = RunProcess(argv, "", std::chrono::seconds(20));
  *status = r.status;
  std::vector<std::string> lines;
  std::istringstream out(r.out);
  for (std::string line; std::getline(out, line);) {
    // "KIND  KEY  MSH-9  ...": the key is the second column.
    size_t a = line.find("  "), b = a == std::string::npos ? a : line.find("  ", a + 2);
    // Cuts the key and one gap: "KIND  KEY  MSH-9" becomes "KIND  MSH-9". A line with fewer than
    // two gaps is kept whole.
    lines.push_back(b == std::string::npos ? line : line.substr(0, a) + line.substr(b));
  }
  return lines;
}

// Two outputs of an interface, scrubbed with one key, pair in trellan-diff as the originals did:
// the same pairs differ in the same fields, the same messages are missing and extra.
TEST(ScrubProgram, ScrubbedOutputsPairInDiffAsTheOriginals) {
  TempDir dir;
  std::string key = dir.file("site.key", kKey);
  // MSG1 is the same in both files and should give no line. MSG2 changes its given name and
  // patient class, MSG3 is only in the old file and MSG4 only in the new one.
  std::string old = dir.file("old.hl7", admissionOf("MSG1", "100001", "SMITH^JOHN", "I") +
                                            admissionOf("MSG2", "100002", "JONES^ANN", "I") +
                                            admissionOf("MSG3", "100003", "BROWN^LEE", "O"));
  std::string now = dir.file("new.hl7", admissionOf("MSG1", "100001", "SMITH^JOHN", "I") +
                                            admissionOf("MSG2", "100002", "JONES^ANNE", "E") +
                                            admissionOf("MSG4", "100004", "GREEN^AL", "O"));
  for (const std::string& in : {old, now}) {
    testkit::ProcessResult r =
        RunProcess({program("trellan-scrub"), "-key-file", key, "-ids", "-o", in + ".safe", in}, "",
                   std::chrono::seconds(20));
    ASSERT_EQ(r.status, 0) << r.err;
  }
  for (std::vector<std::string> flags :
       {std::vector<std::string>{}, std::vector<std::string>{"-key", "PID-3.1"}}) {
    SCOPED_TRACE(flags.empty() ? "by MSH-10" : "by PID-3.1");
    int before = 0, after = 0;
    std::vector<std::string> args = flags;
    args.insert(args.end(), {old, now});
    // The expected lines come from diffing the originals, so the test does not fix trellan-diff's
    // wording.
    std::vector<std::string> want = diffLines(args, &before);
    args = flags;
    args.insert(args.end(), {old + ".safe", now + ".safe"});
    std::vector<std::string> got = diffLines(args, &after);
    EXPECT_EQ(before, 1);
    EXPECT_EQ(after, before);
    EXPECT_EQ(got, want);
    EXPECT_EQ(want.size(), 3u);  // MSG2 differs, MSG3 missing, MSG4 extra
  }
}

// What trellan-query reads of a scrubbed file: every message, of the same types, and the
// patient's values as stand-ins.
TEST(ScrubProgram, ScrubbedOutputReadsInQuery) {
  TempDir dir;
  std::string key = dir.file("site.key", kKey);
  std::string in = dir.file("day.hl7", admissionOf("MSG1", "100001", "SMITH^JOHN", "I") +
                                           admissionOf("MSG2", "100002", "JONES^ANN", "I"));
  testkit::ProcessResult scrubbed =
      RunProcess({program("trellan-scrub"), "-key-file", key, "-o", in + ".safe", in}, "",
                 std::chrono::seconds(20));
  ASSERT_EQ(scrubbed.status, 0) << scrubbed.err;
  auto query = [&](const std::string& file, std::vector<std::string> args) {
    std::vector<std::string> argv = {program("trellan-query")};
    argv.insert(argv.end(), args.begin(), args.end());
    argv.push_back(file);
    return RunProcess(argv, "", std::chrono::seconds(20));
  };
  EXPECT_EQ(query(in + ".safe", {"-count", "MSH-9"}).out, query(in, {"-count", "MSH-9"}).out);
  testkit::ProcessResult names = query(in + ".safe", {"-select", "MSH-10,PID-3.1,PID-5.1"});
  EXPECT_EQ(names.status, 0) << names.err;
  // The scrubbing ran without -ids, so the control ID passes through unchanged while the name and
  // record number do not.
  EXPECT_THAT(names.out, HasSubstr("MSG1\t"));
  EXPECT_THAT(names.out, Not(HasSubstr("SMITH")));
  EXPECT_THAT(names.out, Not(HasSubstr("100001")));
  // One line for each of the two messages, with no heading.
  EXPECT_EQ(std::count(names.out.begin(), names.out.end(), '\n'), 2);
}

TEST(ScrubProgram, WriteErrorsEndTheRun) {
  TempDir dir;
  std::string key = dir.file("site.key", kKey);
  std::string many;
  // Roughly 690 kilobytes, more than a default Linux pipe holds, so the output cannot simply
  // disappear into a buffer.
  for (int i = 0; i < 3000; ++i) many += kMessage;
  testkit::ProcessOptions closed{.closeStdout = true};
  testkit::ProcessResult r =
      RunProcess({std::string(TRELLAN_BINARY_DIR) + "/trellan-scrub", "-key-file", key}, many,
                 std::chrono::seconds(20), closed);
  EXPECT_EQ(r.status, 2);
  // The program has to outlive the failed write to say this: the default action of SIGPIPE would
  // have ended it without a word.
  EXPECT_THAT(r.err, HasSubstr("trellan-scrub: cannot write standard output: broken pipe\n"));
  // Linux fails writes to this device as if the disk were full; systems without it skip this half.
  if (std::filesystem::exists("/dev/full")) {
    testkit::ProcessResult full = RunProcess(
        {std::string(TRELLAN_BINARY_DIR) + "/trellan-scrub", "-key-file", key, "-o", "/dev/full"},
        many, std::chrono::seconds(20));
    EXPECT_EQ(full.status, 2);
    EXPECT_THAT(full.err,
                HasSubstr("trellan-scrub: cannot write /dev/full: no space left on device\n"));
  }
}

}  // namespace
}  // namespace scrub
