/*
 * Checks the command line front of trellan: turning arguments into options, judging them, naming
 * the build and loading the message bytes. The help and error tests compare what parseFlags writes
 * to a string stream, byte for byte, with the usage text held here. Validation runs on options
 * that parseFlags has filled, through a helper that returns the first complaint. The input tests
 * hand readInput a path and a descriptor, then look at the error, the bytes and the source's name.
 */
#include "tools/trellan/main.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <sstream>
#include <stdexcept>
#include <streambuf>
#include <thread>

#include "testing/input_fd.h"
#include "testing/scratch_dir.h"
#include "version.h"

namespace trellan {
namespace {

using namespace std::chrono_literals;
using namespace std::string_literals;

// What -h prints: the usage text and the listing of flags, written out in full.
const char kUsage[] =
    "trellan sends HL7 v2 messages to an MLLP listener and prints each ACK.\n"
    "\n"
    "Usage:\n"
    "  trellan -sample [-type ADT^A01] [-host localhost] [-port 2575]\n"
    "  trellan -file message.hl7 [-host localhost] [-port 2575] [-rate 5]\n"
    "  trellan -file - < message.hl7\n"
    "\n"
    "Examples:\n"
    "  trellan -sample -host localhost -port 2575\n"
    "  trellan -file export.hl7 -host mllp.example.org -port 2575 -rate 2\n"
    "  trellan -sample -host mllp.example.org -port 2576 -tls -ca ca.pem\n"
    "\n"
    "Each message gets one line: ACK code, control ID (MSH-10), and MSA-3 or what\n"
    "the code means. Exit code 0: every message got AA (CA counts, and is shown);\n"
    "1: AE, AR, CE, CR, no ACK, an ACK for another message, or a timeout;\n"
    "2: usage or file error.\n"
    "\n"
    "Flags:\n"
    "  -ca string\n"
    "    \tPEM CA certificate(s) to verify the listener with, instead of the system store "
    "(needs -tls)\n"
    "  -cert string\n"
    "    \tPEM client certificate, for listeners that require mutual TLS (needs -tls and -key)\n"
    "  -enhanced\n"
    "    \tfor enhanced-mode receivers: after a commit ACK (CA), wait for the application ACK "
    "and report that\n"
    "  -file string\n"
    "    \tHL7 v2 file to send: one message, a batch (FHS/BHS), an MLLP capture or a "
    "Mirth/Rhapsody export; - reads stdin\n"
    "  -host string\n"
    "    \tlistener host (default \"localhost\")\n"
    "  -insecure\n"
    "    \tdo not verify the listener's certificate; for testing only (needs -tls)\n"
    "  -key string\n"
    "    \tPEM private key for -cert\n"
    "  -log string\n"
    "    \talso write each result, then the summary, to this file as JSON lines (one object a "
    "line), as they come\n"
    "  -new-id\n"
    "    \tgive each message from -file a fresh MSH-10, so a resent file is not dropped as a "
    "duplicate (-v shows old -> new)\n"
    "  -port int\n"
    "    \tlistener port (default 2575)\n"
    "  -rate float\n"
    "    \tmessages per second for multi-message files (at most 100) (default 5)\n"
    "  -raw\n"
    "    \tsend each message from -file byte for byte as it stands there, segment ends "
    "included (default: each segment ended by CR)\n"
    "  -sample\n"
    "    \tsend a built-in synthetic message (TESTPATIENT, MSH-11=T) with a fresh control ID\n"
    "  -servername string\n"
    "    \thost name to verify in the listener's certificate; defaults to -host (needs -tls)\n"
    "  -timeout duration\n"
    "    \thow long to wait to connect, and for each ACK; longer than the listener's 30s "
    "MLLP_TIMEOUT (default 35s)\n"
    "  -tls\n"
    "    \tconnect with TLS 1.2 or later\n"
    "  -type string\n"
    "    \tmessage type for -sample: ADT^A01, ADT^A04, ADT^A08, ORU^R01 (default ADT^A01)\n"
    "  -v\talso print each raw ACK, with <VT>, <CR> and <FS> shown\n"
    "  -version\n"
    "    \tprint the version and exit\n";

// Help wins as soon as it is met: the unknown -x behind it would be an error by itself, yet the
// outcome is kHelp and no error line stands before the usage text.
TEST(ParseFlags, HelpWritesUsageAndListing) {
  for (const char* arg : {"-h", "-help", "--h", "--help", "-help=1"}) {
    SCOPED_TRACE(arg);
    options opts;
    std::ostringstream errOut;
    ParseResult got = parseFlags({"-sample", arg, "-x"}, opts, errOut);
    EXPECT_EQ(got.outcome, ParseOutcome::kHelp);
    EXPECT_EQ(errOut.str(), kUsage);
  }
}

TEST(ParseFlags, ErrorWritesOneLineThenUsage) {
  struct Case {
    std::vector<std::string> args;
    const char* line;
  };
  // The twenty-digit port is well formed but above the 64-bit maximum of 9223372036854775807, so
  // it counts as out of range and not as a parse error. A timeout of 35 fails because a duration
  // other than 0 needs a unit, as in 35s. Names are case-sensitive: -v exists, -V does not.
  const Case cases[] = {
      {{"-port", "abc"}, "invalid value \"abc\" for flag -port: parse error"},
      {{"-port", "99999999999999999999"},
       "invalid value \"99999999999999999999\" for flag -port: value out of range"},
      {{"-timeout", "35"}, "invalid value \"35\" for flag -timeout: parse error"},
      {{"-rate", "fast"}, "invalid value \"fast\" for flag -rate: parse error"},
      {{"-sample", "-x"}, "flag provided but not defined: -x"},
      {{"-V"}, "flag provided but not defined: -V"},
      {{"-sample", "-file"}, "flag needs an argument: -file"},
      {{"-tls=maybe"}, "invalid boolean value \"maybe\" for -tls: parse error"},
      {{"---tls"}, "bad flag syntax: ---tls"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line);
    options opts;
    std::ostringstream errOut;
    ParseResult got = parseFlags(c.args, opts, errOut);
    EXPECT_EQ(got.outcome, ParseOutcome::kError);
    EXPECT_EQ(errOut.str(), std::string(c.line) + "\n" + kUsage);
  }
}

TEST(ParseFlags, FillsOptions) {
  options opts;
  std::ostringstream errOut;
  // A flag that needs a value takes the next argument whatever it looks like, so -h after --host
  // is the host and no call for help.
  ParseResult got =
      parseFlags({"-file",         "in.hl7", "--host",    "-h",    "-port",       "0x9ff",
                  "-timeout",      "1m30s",  "-rate=0.5", "-tls",  "-insecure",   "-ca=ca.pem",
                  "-cert",         "c.pem",  "-key",      "k.pem", "-servername", "sn",
                  "-new-id",       "-v",     "-version",  "-raw",  "-type",       "ORU^R01",
                  "-sample=false", "-tls",   "false",     "x"},
                 opts, errOut);
  EXPECT_EQ(got.outcome, ParseOutcome::kOk);
  // A boolean flag takes a value only after an equals sign. The false behind the last -tls is
  // therefore left over as a positional argument, and tlsOn stays true.
  EXPECT_EQ(got.positional, (std::vector<std::string>{"false", "x"}));
  EXPECT_EQ(errOut.str(), "");
  EXPECT_EQ(opts.file, "in.hl7");
  EXPECT_EQ(opts.host, "-h");
  EXPECT_EQ(opts.msgType, "ORU^R01");
  // Hexadecimal is accepted: 0x9ff is 9 * 256 + 15 * 16 + 15 = 2559.
  EXPECT_EQ(opts.port, 2559);
  EXPECT_FALSE(opts.sample);
  EXPECT_TRUE(opts.verbose);
  EXPECT_TRUE(opts.showVersion);
  EXPECT_EQ(opts.timeout, 90s);
  EXPECT_EQ(opts.rate, 0.5);
  EXPECT_TRUE(opts.tlsOn);
  EXPECT_TRUE(opts.insecure);
  EXPECT_TRUE(opts.newID);
  EXPECT_TRUE(opts.raw);
  EXPECT_EQ(opts.ca, "ca.pem");
  EXPECT_EQ(opts.cert, "c.pem");
  EXPECT_EQ(opts.key, "k.pem");
  EXPECT_EQ(opts.servername, "sn");
}

TEST(ParseFlags, DefaultsMatchTheRecord) {
  options opts;
  // These three values must not survive: with no arguments parseFlags still has to overwrite them
  // with the defaults, so a record can be used again.
  opts.host = "elsewhere";
  opts.port = 1;
  opts.sample = true;
  std::ostringstream errOut;
  ParseResult got = parseFlags({}, opts, errOut);
  EXPECT_EQ(got.outcome, ParseOutcome::kOk);
  EXPECT_TRUE(got.positional.empty());
  EXPECT_EQ(opts.host, "localhost");
  EXPECT_EQ(opts.port, 2575);
  EXPECT_FALSE(opts.sample);
  EXPECT_EQ(opts.timeout, 35s);
  EXPECT_EQ(opts.rate, 5);
  EXPECT_EQ(opts.file, "");
  // The listing gives ADT^A01 as the default type, but the field stays empty when the flag is
  // absent. Validation depends on that: a type that is set is refused together with -file, so a
  // filled-in default would make plain -file runs fail.
  EXPECT_EQ(opts.msgType, "");
}

TEST(ParseFlags, OctalPortAndLastValueWins) {
  options opts;
  std::ostringstream errOut;
  EXPECT_EQ(parseFlags({"-port", "02575"}, opts, errOut).outcome, ParseOutcome::kOk);
  // A leading zero means octal: 2 * 512 + 5 * 64 + 7 * 8 + 5 = 1405. That is also why 08 is
  // refused below, as 8 is no octal digit.
  EXPECT_EQ(opts.port, 1405);
  EXPECT_EQ(parseFlags({"-port", "1", "-port", "2", "-tls", "-tls=false"}, opts, errOut).outcome,
            ParseOutcome::kOk);
  EXPECT_EQ(opts.port, 2);
  EXPECT_FALSE(opts.tlsOn);
  EXPECT_EQ(parseFlags({"-port", "08"}, opts, errOut).outcome, ParseOutcome::kError);
}

// The first validation message for the arguments, or "" when they pass.
std::string validated(const std::vector<std::string>& args) {
  options opts;
  std::ostringstream errOut;
  ParseResult parsed = parseFlags(args, opts, errOut);
  // An ASSERT macro returns without a value, which a function returning a string cannot do, so a
  // failed parse is recorded here and the helper goes on.
  EXPECT_EQ(parsed.outcome, ParseOutcome::kOk) << errOut.str();
  Error err = opts.validate();
  return err ? err.text() : "";
}

// The order of the checks in validate is part of what the user sees. Cases that break two rules at
// once pin it: -new-id with -sample and port 0 gives the -new-id text, and rate 0 with timeout 0
// gives the rate text.
TEST(Validate, FirstFailingRuleWins) {
  struct Case {
    std::vector<std::string> args;
    const char* want;
  };
  const char* kBoth = "use -file or -sample, not both";
  const char* kNothing = "nothing to send: pass -file <path>, -file - for stdin, or -sample";
  const char* kType = "-type only applies to -sample";
  const char* kNewID = "-new-id only applies to -file: -sample always uses a fresh control ID";
  const char* kRate = "-rate must be above 0 and at most 100 per second";
  const char* kTimeout = "-timeout must be above 0, for example 35s";
  const char* kNeedTLS = "-ca, -insecure, -cert, -key and -servername need -tls";
  const char* kCaInsecure = "use -ca or -insecure, not both";
  const char* kPair = "-cert and -key go together";
  // An empty value counts as a flag not given: -file "" leaves nothing to send, while -type "" and
  // -ca "" pass. The lowest 64-bit port gets through the parser and is refused only here, printed
  // whole. Rates may go up to and including 100. NaN compares false with both limits, so checking
  // just for too low or too high would let it through; it has to be refused too.
  const Case cases[] = {
      {{}, kNothing},
      {{"-sample"}, ""},
      {{"-file", "x"}, ""},
      {{"-file", "-"}, ""},
      {{"-sample", "-file", "x", "-port", "0", "-rate", "0"}, kBoth},
      {{"-file", ""}, kNothing},
      {{"-file", "x", "-type", "ORU^R01"}, kType},
      {{"-file", "x", "-type", ""}, ""},
      {{"-sample", "-type", "ORU^R01"}, ""},
      {{"-sample", "-new-id", "-port", "0"}, kNewID},
      {{"-file", "x", "-new-id"}, ""},
      {{"-sample", "-raw", "-port", "0"}, "-raw only applies to -file"},
      {{"-file", "x", "-raw", "-new-id"}, ""},
      {{"-sample", "-port", "0"}, "-port must be 1-65535, got 0"},
      {{"-sample", "-port", "-1"}, "-port must be 1-65535, got -1"},
      {{"-sample", "-port", "65536"}, "-port must be 1-65535, got 65536"},
      {{"-sample", "-port", "-9223372036854775808"},
       "-port must be 1-65535, got -9223372036854775808"},
      {{"-sample", "-port", "1"}, ""},
      {{"-sample", "-port", "65535"}, ""},
      {{"-sample", "-rate", "100"}, ""},
      {{"-sample", "-rate", "1e-300"}, ""},
      {{"-sample", "-rate", "100.5"}, kRate},
      {{"-sample", "-rate", "0"}, kRate},
      {{"-sample", "-rate", "-1"}, kRate},
      {{"-sample", "-rate", "NaN"}, kRate},
      {{"-sample", "-rate", "Inf"}, kRate},
      {{"-sample", "-rate", "-inf"}, kRate},
      {{"-sample", "-rate", "0", "-timeout", "0"}, kRate},
      {{"-sample", "-timeout", "0"}, kTimeout},
      {{"-sample", "-timeout", "-1s"}, kTimeout},
      {{"-sample", "-timeout", "1ns"}, ""},
      {{"-file", "x", "-insecure"}, kNeedTLS},
      {{"-file", "x", "-ca", "ca.pem"}, kNeedTLS},
      {{"-file", "x", "-cert", "c.pem", "-key", "k.pem"}, kNeedTLS},
      {{"-file", "x", "-key", "k.pem"}, kNeedTLS},
      {{"-file", "x", "-servername", "sn"}, kNeedTLS},
      {{"-file", "x", "-ca", "", "-servername", ""}, ""},
      {{"-file", "x", "-tls", "-insecure", "-ca", "ca.pem"}, kCaInsecure},
      {{"-file", "x", "-tls", "-insecure", "-cert", "c.pem"}, kPair},
      {{"-file", "x", "-tls", "-cert", "c.pem"}, kPair},
      {{"-file", "x", "-tls", "-key", "k.pem"}, kPair},
      {{"-file", "x", "-tls", "-cert", "c.pem", "-key", "k.pem", "-ca", "ca.pem"}, ""},
      {{"-file", "x", "-tls", "-insecure", "-servername", "sn"}, ""},
  };
  for (const Case& c : cases) {
    std::string trace;
    for (const std::string& a : c.args) trace += a + " ";
    SCOPED_TRACE(trace);
    EXPECT_EQ(validated(c.args), c.want);
  }
}

TEST(VersionLine, NamesVersionSystemAndProcessor) {
  std::string line = versionLine();
  std::string head = std::string("trellan ") + TRELLAN_VERSION + " (";
  ASSERT_EQ(line.substr(0, head.size()), head);
  // At least the two closing characters must follow the head. With a shorter line the length
  // computed for platform below would wrap round, since size_t has no negative values.
  ASSERT_GE(line.size(), head.size() + 2);
  EXPECT_EQ(line.substr(line.size() - 2), ")\n");
  std::string platform = line.substr(head.size(), line.size() - head.size() - 2);
  size_t slash = platform.find('/');
  ASSERT_NE(slash, std::string::npos);
  EXPECT_GT(slash, 0u);
  EXPECT_LT(slash + 1, platform.size());
  // Lowercase letters, digits and slashes are all that may appear, which rules out a spelling such
  // as x86_64 with its underscore.
  for (char c : platform) {
    EXPECT_TRUE((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '/') << platform;
  }
#if defined(__linux__) && !defined(__ANDROID__)
  EXPECT_EQ(platform.substr(0, slash), "linux");
#endif
#if defined(__x86_64__)
  EXPECT_EQ(platform.substr(slash + 1), "amd64");
#elif defined(__aarch64__)
  EXPECT_EQ(platform.substr(slash + 1), "arm64");
#endif
}

// A file in `dir` made to hold `data`: its path.
std::string writeFile(const testkit::ScratchDir& dir, const std::string& name,
                      const std::string& data) {
  std::string file = dir.path(name);
  testkit::ScratchDir::Write(file, data);
  return file;
}

TEST(ReadInput, ReadsStdinToItsEnd) {
  // The s suffix keeps the whole literal, where a plain C string would end at the NUL. NUL, 0xff
  // and both line end characters have to arrive unchanged.
  std::string small = "MSH|^~\\&|A\r\0\xff\nPID|1\r"s;
  std::string large;
  // Stops just above 3,000,000 bytes, far more than a Linux pipe holds by default (64 KiB), so the
  // reader has to go on after short reads. The running number makes a lost or repeated piece show.
  for (int i = 0; large.size() < 3'000'000; i++) large += "MSH|^~\\&|" + std::to_string(i) + "\r";
  for (testkit::InputFd::Kind kind :
       {testkit::InputFd::Kind::kFile, testkit::InputFd::Kind::kPipe}) {
    for (const std::string& data : {small, large, ""s}) {
      SCOPED_TRACE(::testing::Message() << (kind == testkit::InputFd::Kind::kFile ? "file" : "pipe")
                                        << ", " << data.size() << " bytes");
      testkit::InputFd in(data, kind);
      InputData got = readInput("-", in.fd());
      EXPECT_FALSE(got.err);
      EXPECT_EQ(got.data.view(), data);
      EXPECT_EQ(got.name, "stdin");
    }
  }
}

TEST(ReadInput, ReadsStdinFromWhereItStands) {
  // A script that read the first line itself hands on the rest.
  testkit::InputFd in("skipped\nMSH|^~\\&|A\r");
  // The first line is 7 letters and a newline, 8 bytes, so the offset stands at MSH. A reader that
  // went back to 0 would bring that line in again.
  ASSERT_EQ(::lseek(in.fd(), 8, SEEK_SET), 8);
  InputData got = readInput("-", in.fd());
  EXPECT_FALSE(got.err);
  EXPECT_EQ(got.data.view(), "MSH|^~\\&|A\r");
}

TEST(ReadInput, FailingStdinIsAnError) {
  testkit::ScratchDir dir("trellan-main");
  // The descriptor is open but write-only, so it is the read itself that fails, with EBADF.
  int fd = ::open(writeFile(dir, "out", "").c_str(), O_WRONLY | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  InputData got = readInput("-", fd);
  ::close(fd);
  ASSERT_TRUE(got.err);
  EXPECT_EQ(got.err.text(), "cannot read stdin: bad file descriptor");
  EXPECT_EQ(got.name, "stdin");
  EXPECT_EQ(got.data.view(), "");
}

TEST(ReadInput, ReadsFileByPath) {
  testkit::ScratchDir dir("trellan-main");
  // Holds a NUL and the two UTF-8 bytes of a no-break space, so cutting at the NUL or converting
  // the text would fail the test.
  std::string data = "MSH|^~\\&|A\r\0\xc2\xa0\r\n"s;
  std::string file = writeFile(dir, "one.hl7", data);
  testkit::InputFd in("not this");
  InputData got = readInput(file, in.fd());
  EXPECT_FALSE(got.err);
  EXPECT_EQ(got.data.view(), data);
  EXPECT_EQ(got.name, file);

  std::string emptyFile = writeFile(dir, "empty.hl7", "");
  got = readInput(emptyFile, in.fd());
  EXPECT_FALSE(got.err);
  EXPECT_EQ(got.data.view(), "");
  EXPECT_EQ(got.name, emptyFile);

  std::string big(3 << 20, 'x');
  // Plants a varying byte at every 4099th position: 0 at 0, 83 at 4099 (4099 - 16 * 251), 166 at
  // 8198. As 4099 is no multiple of 4096, the marks shift from one page-sized block to the next,
  // which helps to expose misplaced blocks.
  for (size_t i = 0; i < big.size(); i += 4099) big[i] = static_cast<char>(i % 251);
  got = readInput(writeFile(dir, "big.hl7", big), in.fd());
  EXPECT_FALSE(got.err);
  EXPECT_EQ(got.data.view(), big);
}

TEST(ReadInput, ReportsTheSystemsTextWithoutOperation) {
  testkit::ScratchDir dir("trellan-main");
  testkit::InputFd in("stdin data");
  struct Case {
    std::string path;
    std::string cause;
  };
  // An empty name gives the scratch directory itself, and the path below plain uses a regular file
  // as a directory. The last path is a dash and a NUL: as a C string it would shrink to "-", so it
  // has to be refused, and the message still carries it in full. Names such as -x are looked up in
  // the working directory, which must not contain them.
  const Case cases[] = {
      {dir.path("missing.hl7"), "no such file or directory"},
      {dir.path(""), "is a directory"},
      {writeFile(dir, "plain", "x") + "/below", "not a directory"},
      // Only "-" itself is standard input; anything else names a file.
      {"-x", "no such file or directory"},
      {" -", "no such file or directory"},
      {"- ", "no such file or directory"},
      {"--", "no such file or directory"},
      {"", "no such file or directory"},
      {"-\0"s, "invalid argument"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    InputData got = readInput(c.path, in.fd());
    ASSERT_TRUE(got.err);
    EXPECT_EQ(got.err.text(), "cannot read " + c.path + ": " + c.cause);
    EXPECT_EQ(got.name, c.path);
    EXPECT_EQ(got.data.view(), "");
  }
}

TEST(ReadInput, UnreadableFileIsAnError) {
  testkit::ScratchDir dir("trellan-main");
  std::string file = writeFile(dir, "secret.hl7", "MSH|");
  ASSERT_EQ(::chmod(file.c_str(), 0), 0);
  std::string want = "cannot read " + file + ": permission denied";
  // An actual open decides which way the test goes: where mode 0 denies this user, readInput can
  // be checked in this process.
  int probe = ::open(file.c_str(), O_RDONLY);
  if (probe < 0) {
    InputData got = readInput(file, -1);
    ASSERT_TRUE(got.err);
    EXPECT_EQ(got.err.text(), want);
    return;
  }
  // This user reads files whatever their mode (root): read as an unprivileged user instead,
  // in a child process, so the test process keeps its rights.
  ::close(probe);
  // Lets other users pass through the scratch directory. If the directory refused the child, the
  // same "permission denied" would come back and the file's own mode would go untested.
  ASSERT_EQ(::chmod(file.substr(0, file.rfind('/')).c_str(), 0755), 0);
  // The group is given up before the user, because after setuid the process may no longer change
  // its group. Exit code 3 means the rights could not be dropped, 1 that the error is missing or
  // reads differently, and 0 that it matches.
  EXPECT_EXIT(
      {
        if (::setgid(65534) != 0 || ::setuid(65534) != 0) std::_Exit(3);
        InputData got = readInput(file, -1);
        std::_Exit(got.err && got.err.text() == want ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "");
}

TEST(ReadInput, ProcessStdinFromDirectoryIsAnError) {
  testkit::ScratchDir dir("trellan-main");
  // Opening a directory for reading succeeds, so the error comes up later, when readInput reads
  // from the descriptor (EISDIR).
  int fd = ::open(dir.path("").c_str(), O_RDONLY | O_DIRECTORY);
  ASSERT_GE(fd, 0);
  InputData got = readInput("-", fd);
  ::close(fd);
  ASSERT_TRUE(got.err);
  EXPECT_EQ(got.err.text(), "cannot read stdin: is a directory");
  EXPECT_EQ(got.name, "stdin");
}

}  // namespace
}  // namespace trellan
