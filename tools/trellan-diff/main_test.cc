/*
 * Runs the program from its arguments to its exit status without starting a process: a test builds
 * HL7 messages as strings, writes them to files in its own directory or feeds them through
 * standard input, calls run by way of runArgs, and checks the status and the text on both streams.
 * The builders adt, ack and framed vary only what a test asks for, so the expected paths and
 * counts can be worked out by hand. Whole texts pin line order and spacing; matchers stand where a
 * part is left open.
 */
#include "tools/trellan-diff/main.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "platform/os.h"
#include "testing/input_fd.h"
#include "testing/scratch_dir.h"

namespace diff {
namespace {

using ::testing::EndsWith;
using ::testing::HasSubstr;
using ::testing::StartsWith;

// A test's own directory, with a file of `bytes` written into it.
class TempDir : public testkit::ScratchDir {
 public:
  TempDir() : ScratchDir("trellan-diff") {}
  // The stream is a temporary, closed before the path is returned, so run finds the complete file.
  // Binary mode keeps CR, LF and framing bytes as given.
  std::string write(const std::string& name, const std::string& bytes) const {
    std::string p = path(name);
    std::ofstream(p, std::ios::binary) << bytes;
    return p;
  }
};

struct Ran {
  int status;
  std::string out, err;
};

// Standard input is a pipe, which cannot be read twice, so messages from "-" that leave memory
// need the spill file. Without `stdinBytes` the pipe is empty.
Ran runArgs(const std::vector<std::string>& args, const std::string& stdinBytes = "",
            const RunLimits& limits = {}) {
  testkit::InputFd in(stdinBytes, testkit::InputFd::Kind::kPipe);
  std::ostringstream out, err;
  int status = run(args, in.fd(), out, err, limits);
  return {status, out.str(), err.str()};
}

// `type` is MSH-9, `id` MSH-10, `mrn` PID-3.1 and `pid5` PID-5, put in unescaped, so a "^" splits
// the name into components. EVN-1 is fixed: an ADT^A08 still carries EVN|A01, and the segment adds
// no difference between two types.
std::string adt(const std::string& id, const std::string& pid5, const std::string& type = "ADT^A01",
                const std::string& mrn = "123") {
  return "MSH|^~\\&|APP|FAC|RCV|RF|20260101120000||" + type + "|" + id + "|P|2.5\r" +
         "EVN|A01|20260101120000\rPID|1||" + mrn + "^^^HOSP||" + pid5 + "\rPV1|1|I|W1^R2\r";
}

// MSA-2 names the message that is answered. With no text the segment still ends in a separator,
// "MSA|AA|M3|", and that is how an ACK on one side only is quoted.
std::string ack(const std::string& id, const std::string& code, const std::string& text = "") {
  return "MSH|^~\\&|RCV|RF|APP|FAC|20260101120001||ACK|A" + id + "|P|2.5\rMSA|" + code + "|" + id +
         "|" + text + "\r";
}

std::string framed(const std::string& m) { return "\x0b" + m + "\x1c\r"; }

TEST(DiffFlags, UsageErrorsSayWhatIsWrongAndEndWithTheHint) {
  struct Case {
    std::vector<std::string> args;
    const char* line;
  };
  // The test does not create a and b: these refusals are due before an input is opened. In
  // "MSH-10," the comma leaves an empty second path, and the refusal names that part alone, hence
  // "-key : ".
  const Case cases[] = {
      {{}, "trellan-diff: BASELINE and CANDIDATE are both needed"},
      {{"a.hl7"}, "trellan-diff: BASELINE and CANDIDATE are both needed"},
      {{"a.hl7", "b.hl7", "c.hl7"}, "trellan-diff: unexpected argument \"c.hl7\""},
      {{"-", "-"}, "trellan-diff: BASELINE and CANDIDATE cannot both be standard input"},
      {{"-key", "PID-x", "a", "b"}, "trellan-diff: -key PID-x: "},
      {{"-key", "MSH-10,", "a", "b"}, "trellan-diff: -key : "},
      {{"-log", "x", "-junit", "x", "a", "b"},
       "trellan-diff: -log and -junit cannot be the same file"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line);
    Ran r = runArgs(c.args);
    EXPECT_EQ(r.status, 2);
    EXPECT_EQ(r.out, "");
    EXPECT_THAT(r.err, StartsWith(c.line));
    EXPECT_THAT(r.err, EndsWith("\nRun trellan-diff -h for help.\n"));
  }
  // A flag's own refusal comes from the parser, with the same hint.
  for (std::vector<std::string> args :
       std::vector<std::vector<std::string>>{{"-ignore", "ADT^A08:", "a", "b"},
                                             {"-charset", "EBCDIC", "a", "b"},
                                             {"-log", "", "a", "b"}}) {
    // An empty -log is refused although an unset options::log is empty too, so this has to happen
    // while flags are parsed, where the two can still be told apart.
    SCOPED_TRACE(args[0]);
    Ran r = runArgs(args);
    EXPECT_EQ(r.status, 2);
    EXPECT_THAT(r.err, HasSubstr(args[0]));
    EXPECT_THAT(r.err, EndsWith("Run trellan-diff -h for help.\n"));
  }
}

TEST(DiffFlags, HelpAndVersion) {
  Ran help = runArgs({"-h"});
  EXPECT_EQ(help.status, 0);
  EXPECT_THAT(help.err, StartsWith(std::string(usageText)));
  EXPECT_THAT(help.err, HasSubstr("  -ignore value\n"));
  Ran version = runArgs({"-version"});
  EXPECT_EQ(version.status, 0);
  EXPECT_EQ(version.out, versionLine());
  EXPECT_THAT(version.out, StartsWith("trellan-diff "));
}

TEST(Diff, PairsComparesAndSetsTheStatus) {
  TempDir dir;
  const std::string b = dir.write(
      "old.hl7", adt("MSG1", "MULLER^HANS") + adt("MSG2", "DOE^J") + adt("MSG3", "ROE^R"));
  // Another order, LF line ends, one changed component, one missing, one extra.
  std::string shuffled = adt("MSG4", "NEW^N") + adt("MSG2", "DOE^J") + adt("MSG1", "MÜLLER^HANS");
  std::replace(shuffled.begin(), shuffled.end(), '\r', '\n');
  const std::string c = dir.write("new.hl7", shuffled);
  // MSG1 and MSG2 pair; MSG3 and MSG4 stay alone. DIFF comes first because a message is known to
  // lack a counterpart only once both inputs have ended.
  Ran r = runArgs({"-v", b, c});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out,
            "DIFF  MSG1  ADT^A01  1 field: PID-5.1\n"
            "  PID-5.1  \"MULLER\" -> \"MÜLLER\"\n"
            "MISSING  MSG3  ADT^A01  only in baseline\n"
            "EXTRA  MSG4  ADT^A01  only in candidate\n");
  EXPECT_EQ(r.err,
            "2 pairs: 1 identical, 1 different; 1 missing, 1 extra\n"
            "differences by path: PID-5.1 1\n");

  Ran same = runArgs({"-all", b, b});
  EXPECT_EQ(same.status, 0);
  EXPECT_EQ(same.out,
            "SAME  MSG1  ADT^A01  identical\nSAME  MSG2  ADT^A01  identical\n"
            "SAME  MSG3  ADT^A01  identical\n");
  EXPECT_EQ(same.err, "3 pairs: 3 identical, 0 different; 0 missing, 0 extra\n");

  // Ignoring PID-5 covers its component PID-5.1, so the MSG1 pair now counts as identical.
  Ran ignored = runArgs({"-ignore", "PID-5", b, c});
  EXPECT_EQ(ignored.status, 1);  // still a missing and an extra message
  EXPECT_THAT(ignored.out, StartsWith("MISSING  MSG3"));
}

TEST(Diff, PairsByBusinessKeyOrByPosition) {
  TempDir dir;
  // The candidate's engine makes its own control IDs.
  const std::string b =
      dir.write("old.hl7", adt("OLD1", "A^A", "ADT^A01", "1") + adt("OLD2", "B^B", "ADT^A08", "2"));
  const std::string c =
      dir.write("new.hl7", adt("NEW2", "B^X", "ADT^A08", "2") + adt("NEW1", "A^A", "ADT^A01", "1"));
  Ran byKey = runArgs({"-key", "PID-3.1,MSH-9", "-ignore", "MSH-10", b, c});
  EXPECT_EQ(byKey.status, 1);
  EXPECT_EQ(byKey.out, "DIFF  2,ADT^A08  ADT^A08  1 field: PID-5.2\n");
  // By position OLD1 meets NEW2 and OLD2 meets NEW1, so both pairs differ in type, control ID,
  // patient number and both name parts. The type shown is the baseline's: ADT^A01 for #1, though
  // NEW2 is an ADT^A08.
  Ran byOrder = runArgs({"-key", "order", b, c});
  EXPECT_EQ(byOrder.status, 1);
  EXPECT_EQ(byOrder.out,
            "DIFF  #1  ADT^A01  5 fields: MSH-9.2, MSH-10, PID-3.1, PID-5.1, PID-5.2\n"
            "DIFF  #2  ADT^A08  5 fields: MSH-9.2, MSH-10, PID-3.1, PID-5.1, PID-5.2\n");
  Ran byID = runArgs({b, c});
  EXPECT_EQ(byID.out,
            "MISSING  OLD1  ADT^A01  only in baseline\nMISSING  OLD2  ADT^A08  only in baseline\n"
            "EXTRA  NEW2  ADT^A08  only in candidate\nEXTRA  NEW1  ADT^A01  only in candidate\n");
}

TEST(Diff, DuplicatedKeysPairInOrder) {
  TempDir dir;
  // The names tell the duplicates apart: if FIRST were paired with SECOND, PID-5 would differ.
  // THIRD has no partner left.
  const std::string b =
      dir.write("old.hl7", adt("M1", "FIRST") + adt("M1", "SECOND") + adt("M1", "THIRD"));
  const std::string c = dir.write("new.hl7", adt("M1", "FIRST") + adt("M1", "SECOND"));
  Ran r = runArgs({b, c});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "MISSING  M1  ADT^A01  only in baseline\n");
  EXPECT_EQ(r.err, "2 pairs: 2 identical, 0 different; 1 missing, 0 extra\n");
}

// Shuffled inputs larger than the window pair all the same, read back from the files or, for
// standard input, from a spill file.
TEST(Diff, ShuffledInputsBeyondTheWindow) {
  TempDir dir;
  std::vector<std::string> messages;
  // A message with a three-digit number is 125 bytes, so the 2000-byte window set below holds
  // about sixteen of the 600, far fewer than a shuffle can put between counterparts.
  for (int i = 0; i < 600; ++i) {
    messages.push_back(adt("M" + std::to_string(i), "NAME" + std::to_string(i) + "^X"));
  }
  std::string base;
  for (const std::string& m : messages) base += m;
  std::vector<std::string> shuffled = messages;
  std::mt19937 rng(1);
  std::shuffle(shuffled.begin(), shuffled.end(), rng);
  // Rebuilds one message with its own control ID and another name. The ID begins after
  // "||ADT^A01|", which is 10 characters long, and ends at "|P|2.5". PID-5.2 stays X, so PID-5.1
  // is the one difference.
  shuffled[100] = adt(
      shuffled[100].substr(shuffled[100].find("||ADT^A01|") + 10,
                           shuffled[100].find("|P|2.5") - shuffled[100].find("||ADT^A01|") - 10),
      "CHANGED^X");
  std::string cand;
  for (const std::string& m : shuffled) cand += framed(m);  // an MLLP capture
  const std::string b = dir.write("old.hl7", base), c = dir.write("new.hl7", cand);
  for (bool viaStdin : {false, true}) {
    SCOPED_TRACE(viaStdin);
    Ran r = runArgs({b, viaStdin ? "-" : c}, viaStdin ? cand : "", {.heldLimit = 2000});
    EXPECT_EQ(r.status, 1);
    // Even with a fixed seed, which message lands at position 100 depends on the library's
    // std::shuffle, so the key is left open and the count of line ends proves a single line.
    EXPECT_THAT(r.out, StartsWith("DIFF  M"));
    EXPECT_THAT(r.out, EndsWith("  ADT^A01  1 field: PID-5.1\n"));
    EXPECT_EQ(std::count(r.out.begin(), r.out.end(), '\n'), 1);
    EXPECT_EQ(r.err,
              "600 pairs: 599 identical, 1 different; 0 missing, 0 extra\n"
              "differences by path: PID-5.1 1\n");
  }
}

TEST(Diff, ComparesTheAcksOfCaptures) {
  TempDir dir;
  // Captures of both directions: each message, then its ACK.
  const std::string b = dir.write("old.hl7", framed(adt("M1", "A")) + framed(ack("M1", "AA")) +
                                                 framed(adt("M2", "B")) + framed(ack("M2", "AA")) +
                                                 framed(adt("M3", "C")) + framed(ack("M3", "AA")));
  const std::string c = dir.write(
      "new.hl7", framed(adt("M1", "A")) + framed(adt("M2", "B")) + framed(ack("M1", "AA")) +
                     framed(ack("M2", "AR", "unknown patient")) + framed(adt("M3", "C")));
  Ran without = runArgs({b, c});
  EXPECT_EQ(without.status, 0);
  EXPECT_EQ(without.out, "");
  // ACKs are matched by the ID they name, not by place: in the candidate the one for M1 comes
  // after M2, yet M1 shows no difference. An ACK on one side only counts as one field.
  Ran with = runArgs({"-acks", "-v", b, c});
  EXPECT_EQ(with.status, 1);
  EXPECT_EQ(with.out,
            "DIFF  M2  ADT^A01  2 fields: ACK:MSA-1, ACK:MSA-3\n"
            "  ACK:MSA-1  \"AA\" -> \"AR\"\n"
            "  ACK:MSA-3  \"\" -> \"unknown patient\"\n"
            "DIFF  M3  ADT^A01  1 field: ACK\n"
            "  ACK  only in baseline: \"MSA|AA|M3|\"\n");
  Ran ignoring = runArgs({"-acks", "-ignore", "ACK:MSA-3", b, c});
  EXPECT_THAT(ignoring.out, StartsWith("DIFF  M2  ADT^A01  1 field: ACK:MSA-1\n"));
}

// A message sent twice gets the first ACK that names it after it, the second message the next
// one; an ACK that names no message waiting is passed over.
TEST(Diff, EachMessageTakesTheFirstAckThatNamesIt) {
  TempDir dir;
  const std::string b = dir.write("old.hl7", framed(adt("M1", "A")) + framed(adt("M1", "A")) +
                                                 framed(ack("NOPE", "AA")) +
                                                 framed(ack("M1", "AA")) + framed(ack("M1", "AE")) +
                                                 framed(adt("M2", "B")) + framed(ack("M2", "AA")));
  const std::string c = dir.write("new.hl7", framed(adt("M1", "A")) + framed(ack("M1", "AA")) +
                                                 framed(adt("M1", "A")) + framed(ack("M1", "AR")) +
                                                 framed(adt("M2", "B")) + framed(ack("M2", "AA")));
  // In the baseline the first M1 takes AA and the second AE; in the candidate they take AA and AR.
  // So the first pair is identical and the second differs. Handed to the first M1, the NOPE ACK
  // would show as a difference in MSA-2.
  Ran r = runArgs({"-acks", "-v", b, c});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "DIFF  M1  ADT^A01  1 field: ACK:MSA-1\n  ACK:MSA-1  \"AE\" -> \"AR\"\n");
  EXPECT_EQ(r.err,
            "3 pairs: 2 identical, 1 different; 0 missing, 0 extra\n"
            "differences by path: ACK:MSA-1 1\n");
}

TEST(Diff, WritesTheLogAndTheJunitReport) {
  TempDir dir;
  const std::string b = dir.write("old.hl7", adt("M1", "A") + adt("M2", "B"));
  const std::string c = dir.write("new.hl7", adt("M1", "A") + adt("M2", "C"));
  Ran r = runArgs({"-log", dir.path("d.jsonl"), "-junit", dir.path("d.xml"), b, c});
  EXPECT_EQ(r.status, 1);
  platform::ErrorOr<platform::Contents> log = platform::ReadFile(dir.path("d.jsonl"));
  ASSERT_TRUE(log.has_value());
  // The identical pair is logged too, without -all. M2 starts right after M1, so its offset is the
  // size of the first message. "B" and "C" have no components, and the path stops at PID-5.
  EXPECT_EQ(std::string(log->view()),
            "{\"result\":\"identical\",\"key\":{\"MSH-10\":\"M1\"},\"type\":\"ADT^A01\","
            "\"baseline_offset\":0,\"candidate_offset\":0,\"differences\":[]}\n"
            "{\"result\":\"different\",\"key\":{\"MSH-10\":\"M2\"},\"type\":\"ADT^A01\","
            "\"baseline_offset\":" +
                std::to_string(adt("M1", "A").size()) +
                ",\"candidate_offset\":" + std::to_string(adt("M1", "A").size()) +
                ",\"differences\":[{\"path\":"
                "\"PID-5\",\"baseline\":\"B\",\"candidate\":\"C\"}]}\n");
  platform::ErrorOr<platform::Contents> xml = platform::ReadFile(dir.path("d.xml"));
  ASSERT_TRUE(xml.has_value());
  EXPECT_THAT(std::string(xml->view()),
              HasSubstr("<testsuite name=\"ADT^A01\" tests=\"2\" failures=\"1\">"));
}

TEST(Diff, InputErrorsEndWithStatusTwo) {
  TempDir dir;
  const std::string b = dir.write("old.hl7", adt("M1", "A"));
  Ran missing = runArgs({b, dir.path("nope.hl7")});
  EXPECT_EQ(missing.status, 2);
  EXPECT_EQ(missing.err,
            "trellan-diff: cannot read " + dir.path("nope.hl7") + ": no such file or directory\n");
  // The baseline against itself would end with 0, so the 2 comes from the log alone.
  Ran log = runArgs({"-log", dir.path("no/such/dir.jsonl"), b, b});
  EXPECT_EQ(log.status, 2);
  EXPECT_THAT(log.err, StartsWith("trellan-diff: cannot open -log "));
}

TEST(Diff, NamesRefusedBlocksAndGoesOn) {
  TempDir dir;
  const std::string b = dir.write("old.hl7", "garbage line\r" + adt("M1", "A") + adt("M2", "B"));
  const std::string c = dir.write("new.hl7", adt("M1", "A") + adt("M2", "B"));
  // The refused block is named on the error stream and leaves the status alone; the two messages
  // after it still pair.
  Ran r = runArgs({b, c});
  EXPECT_EQ(r.status, 0);
  EXPECT_THAT(r.err, HasSubstr("old.hl7: #"));
  EXPECT_THAT(r.err, HasSubstr(" rejected: "));
}

}  // namespace
}  // namespace diff
