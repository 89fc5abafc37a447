// trellan-query end to end: the built program over files, standard input, the corpus and the
// captures that trellan-listener and trellan-proxy save.

#include "tools/trellan-query/main.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "testing/listener_process.h"
#include "testing/subprocess.h"

namespace query {
namespace {

using ::testing::HasSubstr;
using testkit::ProcessResult;
using testkit::RunProcess;

// TRELLAN_BINARY_DIR is a macro the build has to define, and the tests run the program found
// there, not code linked into this one.
const std::string kQuery = std::string(TRELLAN_BINARY_DIR) + "/trellan-query";
const std::filesystem::path kCorpus =
    std::filesystem::path(TRELLAN_SOURCE_DIR) / "../shared/corpus";

// One orphan PID, three messages parted by an LF, and an ACK that follows MSG3 with no LF between
// them, so an MSH alone has to start a new message. Patient 12345 is in MSG1 and MSG3, 67890 in
// MSG2; PV1-3 is empty in MSG1 and W1^101 in MSG2. The outputs expected below are worked out from
// these values, so a change here changes them too.
const std::string kDay =
    "PID|1||ORPHAN\r"
    "MSH|^~\\&|SND|SFAC|RCV|RFAC|20260101120000||ADT^A08^ADT_A01|MSG1|P|2.5.1\r"
    "PID|1||12345^^^HOSP^MR||DOE^JANE\r"
    "PV1|1|I|\r"
    "\n"
    "MSH|^~\\&|SND|SFAC|RCV|RFAC|20260101120100||ADT^A08^ADT_A01|MSG2|P|2.5.1\r"
    "PID|1||67890^^^HOSP^MR||ROE^RICHARD\r"
    "PV1|1|I|W1^101\r"
    "\n"
    "MSH|^~\\&|LAB|LFAC|RCV|RFAC|20260101120200||ORU^R01|MSG3|P|2.5.1\r"
    "PID|1||12345^^^HOSP^MR||DOE^JANE\r"
    "OBX|1|NM|GLU||5.5\r"
    "MSH|^~\\&|RCV|RFAC|SND|SFAC|20260101120001||ACK^A08|ACK1|P|2.5.1\rMSA|AA|MSG1\r";

// The process id in the name keeps test programs that run at the same time out of each other's
// files. Within one process a name used twice overwrites the first file, so each caller picks its
// own.
std::string writeTemp(const std::string& name, const std::string& data) {
  std::string path = ::testing::TempDir() + "query_" + std::to_string(getpid()) + "_" + name;
  // Binary mode keeps CR and LF as given. The unnamed stream is closed at the end of this
  // statement, so the data is in the file before a program is started on it.
  std::ofstream(path, std::ios::binary) << data;
  return path;
}

// `args` is taken by value, so the program's path can go in front without changing the caller's
// list.
ProcessResult query(std::vector<std::string> args, const std::string& input = "") {
  args.insert(args.begin(), kQuery);
  return RunProcess(args, input, std::chrono::seconds(30));
}

TEST(QueryEndToEnd, AnswersTheEverydayQueries) {
  std::string day = writeTemp("day.hl7", kDay);
  struct Case {
    std::vector<std::string> args;
    int status;
    std::string out;
  };
  // A search that matches nothing ends with status 1. Of the messages with A08 in MSH-9.2, MSG1
  // has an empty PV1-3 and ACK1 has no PV1, so a bare PV1-3 condition leaves MSG2. Equal counts
  // come in the order of their values, ACK^A08 before ORU^R01. The last case is the export: each
  // segment ends in CR, and an LF closes the message.
  const Case cases[] = {
      {{"-where", "PID-3.1=12345", "-select", "MSH-10"}, 0, "MSG1\nMSG3\n"},
      {{"-where", "PID-3.1=99999", "-select", "MSH-10"}, 1, ""},
      {{"-where", "MSH-9.2=A08", "-where", "PV1-3", "-select", "MSH-10,PV1-3.2"}, 0, "MSG2\t101\n"},
      {{"-count", "MSH-9"}, 0, "2  ADT^A08^ADT_A01\n1  ACK^A08\n1  ORU^R01\n"},
      {{"-where", "MSH-9.1!=ACK", "-count", "MSH-9.1"}, 0, "2  ADT\n1  ORU\n"},
      {{"-select", "MSH-10,PID-5", "-format", "csv", "-limit", "2"},
       0,
       "MSH-10,PID-5\nMSG1,DOE^JANE\nMSG2,ROE^RICHARD\n"},
      {{"-where", "MSH-10=MSG2"},
       0,
       "MSH|^~\\&|SND|SFAC|RCV|RFAC|20260101120100||ADT^A08^ADT_A01|MSG2|P|2.5.1\r"
       "PID|1||67890^^^HOSP^MR||ROE^RICHARD\rPV1|1|I|W1^101\r\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.args));
    // The table is const, so the file's path is added to a copy, after the flags.
    std::vector<std::string> args = c.args;
    args.push_back(day);
    ProcessResult r = query(args);
    EXPECT_EQ(r.status, c.status) << r.err;
    EXPECT_EQ(r.out, c.out);
    // The orphan PID before the first MSH is refused, as trellan -file refuses it.
    EXPECT_EQ(r.err, "#1 rejected: 1 segment before the first MSH\n");
  }
}

// The export leaves out the orphan PID, so reading it back must refuse nothing and write nothing
// to standard error.
TEST(QueryEndToEnd, AnExportIsReadBackByTheQueryAndBySplitting) {
  std::string day = writeTemp("export_src.hl7", kDay);
  ProcessResult pick = query({"-where", "PID-3.1=12345", day});
  ASSERT_EQ(pick.status, 0) << pick.err;
  std::string picked = writeTemp("pick.hl7", pick.out);
  ProcessResult again = query({"-select", "MSH-10", picked});
  EXPECT_EQ(again.status, 0) << again.err;
  EXPECT_EQ(again.out, "MSG1\nMSG3\n");
  EXPECT_EQ(again.err, "");
  // Standard input too, and - among files.
  ProcessResult piped = query({"-select", "MSH-10", "-", picked}, pick.out);
  // The inputs are read in the order given: the two messages from standard input, then the same
  // two from the file.
  EXPECT_EQ(piped.out, "MSG1\nMSG3\nMSG1\nMSG3\n");
}

TEST(QueryEndToEnd, ReadsMessagesAsTheSplitterDoes) {
  // NUL bytes dropped, line ends of every kind, frames, a blank line inside a message.
  const std::string input = std::string("\x0bMSH|^~\\&|A|B|C|D|1||ADT^A01|F1|P|2.5\rPID|1||1") +
                            '\0' + "2\r\x1c\r" +
                            "MSH|^~\\&|A|B|C|D|1||ADT^A01|L1|P|2.5\r\n\r\nPID|1||34\n";
  // F1's PID-3 is written as 1, NUL, 2 and must read as 12. L1's PID comes after an empty line and
  // must still belong to L1, or its PID-3 would be missing from the row.
  ProcessResult r = query({"-select", "MSH-10,PID-3", "-"}, input);
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "F1\t12\nL1\t34\n");
}

TEST(QueryEndToEnd, UsageAndInputErrorsAreStatusTwoWithOneLine) {
  std::string day = writeTemp("usage.hl7", kDay);
  struct Case {
    std::vector<std::string> args;
    std::string err;
  };
  // Every case but the last names a readable file, so it is the flags that fail. The last has
  // nothing wrong with its flags, and its message does not point to -h.
  const Case cases[] = {
      {{"-where", "pid-3=1", day},
       "invalid value \"pid-3=1\" for flag -where: the segment name \"pid\" is not "
       "three upper-case letters or digits\nRun trellan-query -h for help.\n"},
      {{"-select", "MSH-10", "-show", day},
       "trellan-query: -select and -show cannot be used together\nRun trellan-query -h for "
       "help.\n"},
      {{"-format", "csv", day},
       "trellan-query: -format needs -select\nRun trellan-query -h for help.\n"},
      {{"-select", "MSH-10", "-format", "xml", day},
       "trellan-query: -format must be tsv, csv, jsonl or table, got \"xml\"\nRun trellan-query -h "
       "for help.\n"},
      {{"-limit", "-1", day},
       "trellan-query: -limit must not be negative\nRun trellan-query -h for help.\n"},
      {{"-charset", "klingon", day},
       "invalid value \"klingon\" for flag -charset: the character set \"klingon\" "
       "is not ASCII, 8859/1 to 8859/15, UNICODE UTF-8 or Windows-1252\nRun trellan-query -h for "
       "help.\n"},
      {{"/nonexistent/day.hl7"},
       "trellan-query: cannot read /nonexistent/day.hl7: no such file or directory\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.args));
    ProcessResult r = query(c.args);
    EXPECT_EQ(r.status, 2);
    // Nothing may reach standard output before the error is found.
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, c.err);
  }
  // Flags after the files, as grep takes them; after "--" everything is a file.
  ProcessResult after = query({day, "-where", "MSH-10=MSG2", "-select", "PID-3.1"});
  EXPECT_EQ(after.status, 0) << after.err;
  EXPECT_EQ(after.out, "67890\n");
  // Here -count is a file name, and no such file exists. The day file is read first and its
  // refused block reported; the missing file then makes the status 2.
  ProcessResult dashes = query({"-select", "MSH-10", "--", day, "-count"});
  EXPECT_EQ(dashes.status, 2);
  // With two inputs the line about a refused block starts with the file's name; with one input, as
  // in AnswersTheEverydayQueries, it does not.
  EXPECT_EQ(dashes.err, day + ": #1 rejected: 1 segment before the first MSH\n" +
                            "trellan-query: cannot read -count: no such file or directory\n");
  ProcessResult v = query({"-version"});
  EXPECT_EQ(v.status, 0);
  EXPECT_THAT(v.out, ::testing::StartsWith("trellan-query "));
  ProcessResult h = query({"-h"});
  EXPECT_EQ(h.status, 0);
  // The two streams are joined, so the check holds whichever of them the help goes to.
  EXPECT_THAT(h.err + h.out, HasSubstr("Usage:\n  trellan-query [-where COND]..."));
}

TEST(QueryEndToEnd, ReadsEveryCorpusFile) {
  if (!std::filesystem::is_directory(kCorpus)) GTEST_SKIP() << "no corpus at " << kCorpus;
  std::vector<std::string> args = {"-select", "MSH-10", "-format", "jsonl"};
  for (const auto& entry : std::filesystem::recursive_directory_iterator(kCorpus)) {
    if (entry.is_regular_file() && entry.path().extension() == ".hl7") {
      // The iterator gives the files in no fixed order, so the checks below count lines and look
      // for pieces instead of comparing the whole output.
      args.push_back(entry.path().string());
    }
  }
  ProcessResult r = query(args);
  // A refused block does not change the status: one of these files has no MSH at all, and the run
  // still ends with 0.
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_GT(std::count(r.out.begin(), r.out.end(), '\n'), 100);
  EXPECT_THAT(r.err, HasSubstr("invalid_no_msh_segment_lf.hl7: #1 rejected: 2 segments before "
                               "the first MSH\n"));
  // Latin-1 and UTF-8 names compare alike.
  ProcessResult names =
      query({"-where", "PID-5.1=M\xc3\x9cLLER", "-select", "MSH-10,PID-5.2",
             (kCorpus / "synthetic/messages/adt_a01_v2.5_lf_latin1_names.hl7").string(),
             (kCorpus / "messages/adt_a01_v2.5_lf_utf8_names.hl7").string()});
  EXPECT_EQ(names.status, 0) << names.err;
  // Status 0 would be met by a match in one file, so the two lines are what shows that both names
  // matched. C3 9C in the condition is the UTF-8 form of U with diaeresis.
  EXPECT_EQ(std::count(names.out.begin(), names.out.end(), '\n'), 2);
  EXPECT_THAT(names.out, HasSubstr("\tJOS\xc3\x89\n"));
  // -json writes valid lines for every message, one per message.
  ProcessResult json =
      query({"-json", (kCorpus / "batches").string() + "/fhs_bhs_batch_20_oru_v2.5.1_lf_utf8.hl7"});
  EXPECT_EQ(json.status, 0) << json.err;
  EXPECT_EQ(std::count(json.out.begin(), json.out.end(), '\n'), 20);
}

TEST(QueryEndToEnd, ReadsWhatTheListenerAndTheProxySave) {
  std::string dir = ::testing::TempDir() + "query_saved_" + std::to_string(getpid());
  std::filesystem::create_directories(dir);
  std::string listenerSave = dir + "/listener.hl7";
  std::string proxySave = dir + "/proxy.hl7";
  // Port 0 lets the system choose a free port, which port() then gives. The listener starts first
  // because the proxy needs its port for -to.
  testkit::ListenerProcess listener({"-port", "0", "-save", listenerSave});
  ASSERT_NE(listener.port(), 0) << listener.error();
  testkit::ListenerProcess proxy(
      {"-port", "0", "-to", "127.0.0.1:" + std::to_string(listener.port()), "-save", proxySave},
      false, "trellan-proxy");
  ASSERT_NE(proxy.port(), 0) << proxy.error();
  // Cutting at the first MSH drops the orphan PID. The ACK1 at the end of kDay stays in the file,
  // yet the checks below expect it in neither save.
  std::string day = writeTemp("send.hl7", kDay.substr(kDay.find("MSH")));
  ProcessResult sent = RunProcess({std::string(TRELLAN_BINARY_DIR) + "/trellan", "-file", day,
                                   "-host", "127.0.0.1", "-port", std::to_string(proxy.port())},
                                  "", std::chrono::seconds(30));
  ASSERT_EQ(sent.status, 0) << sent.err;
  // Both programs are stopped before their saves are read, the proxy first, while the listener it
  // forwards to is still running.
  proxy.Stop(SIGTERM, std::chrono::seconds(10));
  listener.Stop(SIGTERM, std::chrono::seconds(10));
  // The listener keeps the three messages; the proxy the messages and the listener's ACKs.
  ProcessResult l = query({"-select", "MSH-10", listenerSave});
  EXPECT_EQ(l.status, 0) << l.err;
  EXPECT_EQ(l.out, "MSG1\nMSG2\nMSG3\n");
  ProcessResult p = query({"-where", "MSH-9.1=ACK", "-select", "MSA-1,MSA-2", proxySave});
  EXPECT_EQ(p.status, 0) << p.err;
  EXPECT_EQ(p.out, "AA\tMSG1\nAA\tMSG2\nAA\tMSG3\n");
  ProcessResult c = query({"-count", "MSH-9.1", proxySave});
  // Six messages in all: the three that were sent and one answer to each.
  EXPECT_EQ(c.out, "3  ACK\n2  ADT\n1  ORU\n");
  std::filesystem::remove_all(dir);
}

#if !defined(__SANITIZE_ADDRESS__)
// The sanitizer's shadow memory does not fit an address-space limit.
TEST(QueryEndToEnd, StreamsALargeInputInBoundedMemory) {
  // 64 MiB of messages on standard input, under a limit on the address space that could not
  // hold them.
  std::string one =
      "MSH|^~\\&|SND|SFAC|RCV|RFAC|20260101120000||ADT^A08|MSGX|P|2.5.1\rPID|1||42||DOE^J\r\n";
  std::string input;
  input.reserve(64 << 20);
  while (input.size() < (64u << 20)) input += one;
  testkit::ProcessOptions opts;
  opts.addressSpace = uint64_t{48} << 20;  // less than the input
  // With no file named, the program reads standard input. A count keeps one entry per distinct
  // value, here one, so its memory need not grow with the number of messages.
  ProcessResult r = RunProcess({kQuery, "-count", "PID-3"}, input, std::chrono::seconds(60), opts);
  EXPECT_EQ(r.status, 0) << r.err;
  // The input is made of whole copies of `one`, so the division is exact, and each copy has 42 in
  // PID-3.
  EXPECT_EQ(r.out, std::to_string(input.size() / one.size()) + "  42\n");
}
#endif

TEST(QueryEndToEnd, AReaderThatLeavesIsNoError) {
  std::string input;
  // This comes to about a megabyte, far more than a pipe usually holds, so the writer here is
  // likely still writing when the program stops reading.
  for (int i = 0; i < 20000; i++) {
    input += "MSH|^~\\&|A|B|C|D|20260101||ADT^A01|M" + std::to_string(i) + "|P|2.5\rPID|1\r";
  }
  testkit::ProcessOptions opts;
  opts.closeStdout = true;
  // The program may stop reading once it stops writing: a write to its standard input must
  // not end this process.
  struct sigaction ignore{}, before{};
  ignore.sa_handler = SIG_IGN;
  sigaction(SIGPIPE, &ignore, &before);
  ProcessResult r = RunProcess({kQuery}, input, std::chrono::seconds(30), opts);
  // The earlier handling of SIGPIPE is put back, since the signal's setting belongs to the whole
  // process and other tests share it.
  sigaction(SIGPIPE, &before, nullptr);
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.err, "");
}

}  // namespace
}  // namespace query
