// trellan-query over large inputs, beside the read floor and python-hl7: each command runs as a
// child process of this small launcher, which takes its wall time, CPU time and peak resident
// memory from wait4.
//
// Inputs, generated into a temporary directory and removed at the end:
// - an engine export of ADT^A08 and ORU^R01 messages with LF line ends and a blank line between
//   them (QUERY_BENCH_EXPORT_MIB, default 1024 MiB);
// - an MLLP capture as trellan-listener -save writes it: each message framed (VT, segments
//   ended by CR, FS, CR), and each followed by its ACK (QUERY_BENCH_CAPTURE_MIB, default 100).
// On each, side by side:
// - grep -c '^MSH' (the floor: reading the bytes and finding lines);
// - trellan-query -select MSH-10,PID-3.1,PID-5 -format csv;
// - trellan-query -where PID-3.1=<one patient> -count MSH-9;
// - the same two with another trellan-query (an older build, QUERY_BENCH_BEFORE=PATH), when
//   it is named, so that two builds are compared in one run;
// - a python3-hl7 script doing the same selection (hl7.parse per message, the csv module),
//   over the first QUERY_BENCH_PYTHON_MIB of the input (default 100 MiB) and its rate set
//   beside trellan-query's: it is skipped when python3-hl7 is missing.
// Printed for each: MiB, wall seconds, CPU seconds, MiB/s, peak RSS in MiB; then the ratios the
// tool aims at (trellan-query's time over grep's, python-hl7's time per MiB over trellan-query's).
//
// `query_bench --generate DIR` only writes the two inputs into DIR, for runs by hand.

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <charconv>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "bench/bench_files.h"
#include "bench/bench_process.h"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

using Writer = trellan::bench::FileWriter;
using trellan::bench::EnvNumber;

// One message: an ADT^A08 or, every third, an ORU^R01 with five OBX; segments ended by `end`.
void putMessage(Writer& w, uint64_t n, std::string_view end) {
  bool oru = n % 3 == 0;
  w.put("MSH|^~\\&|EPICADT|GOOD HEALTH HOSPITAL|LABSYS|GHH LAB|20260311083000||");
  w.put(oru ? "ORU^R01^ORU_R01" : "ADT^A08^ADT_A01");
  w.put("|MSG");
  w.number(n, 9);
  w.put("|P|2.5.1||||||8859/1");
  w.put(end);
  if (!oru) {
    w.put("EVN|A08|20260311083000|||OP1234^OPERATOR^OLIVIA");
    w.put(end);
  }
  w.put("PID|1||PAT");
  w.number(n % 500000, 8);
  w.put("^^^GHH^MR~");
  w.number(n * 7 % 1000000000, 9);
  w.put(
      "^^^USA^SS||M\xfcller^Hans^Q^^Dr.||19700415|M|||123 MAIN ST^^GREENSBORO^NC^27401||"
      "(336)555-0100|||S||ACC");
  w.number(n, 9);
  w.put(end);
  w.put("PV1|1|I|2000^2012^01||||004777^ATTEND^AARON^A|||SUR||||ADM|A0|");
  w.put(end);
  if (oru) {
    w.put("OBR|1|ORD");
    w.number(n, 9);
    w.put("|FIL");
    w.number(n, 9);
    w.put("|CBC^Complete Blood Count^LN|||20260311080000");
    w.put(end);
    static constexpr const char* kObx[] = {
        "WBC^Leukocytes^LN||6.1|10*3/uL|4.0-10.5", "RBC^Erythrocytes^LN||4.8|10*6/uL|4.2-5.9",
        "HGB^Hemoglobin^LN||14.2|g/dL|13.0-17.0", "HCT^Hematocrit^LN||42.0|%|39-51",
        "PLT^Platelets^LN||250|10*3/uL|150-400"};
    for (int i = 0; i < 5; i++) {
      w.put("OBX|");
      w.number(static_cast<uint64_t>(i + 1), 0);
      w.put("|NM|");
      w.put(kObx[i]);
      w.put("|N|||F");
      w.put(end);
    }
  }
}

uint64_t writeExport(const std::string& path, uint64_t bytes) {
  Writer w(path);
  uint64_t n = 0;
  while (w.ok() && w.size() < bytes) {
    putMessage(w, ++n, "\n");
    w.put("\n");
  }
  return n;
}

uint64_t writeCapture(const std::string& path, uint64_t bytes) {
  Writer w(path);
  uint64_t n = 0;
  while (w.ok() && w.size() < bytes) {
    w.put("\x0b");
    putMessage(w, ++n, "\r");
    w.put("\x1c\r\x0bMSH|^~\\&|LABSYS|GHH LAB|EPICADT|GOOD HEALTH HOSPITAL|20260311083001||ACK|A");
    w.number(n, 9);
    w.put("|P|2.5.1\rMSA|AA|MSG");
    w.number(n, 9);
    w.put("\r\x1c\r");
  }
  return n;
}

// The first `bytes` of a file, cut before the last message that begins in them (at an MSH
// after LF, CR or VT), for the python run: whole messages only.
void writePrefix(const std::string& from, const std::string& to, uint64_t bytes) {
  std::string data(bytes, '\0');
  FILE* in = std::fopen(from.c_str(), "rb");
  if (in == nullptr) return;
  data.resize(std::fread(data.data(), 1, data.size(), in));
  std::fclose(in);
  for (size_t at = data.rfind("MSH|"); at != std::string::npos && at > 0;
       at = data.rfind("MSH|", at - 1)) {
    char before = data[at - 1];
    if (before == '\n' || before == '\r' || before == '\x0b') {
      data.resize(before == '\x0b' ? at - 1 : at);
      break;
    }
  }
  Writer w(to);
  if (w.ok()) w.put(data);
}

struct Run : trellan::bench::Finished {
  std::string out;  // the first line it wrote
};

// Runs argv with standard output to `outPath` and standard error to /dev/null.
Run runChild(const std::vector<std::string>& argv, const std::string& outPath) {
  Run r{trellan::bench::RunToEnd(argv, outPath)};
  if (FILE* f = std::fopen(outPath.c_str(), "rb")) {
    char line[256] = {};
    if (std::fgets(line, sizeof line, f) != nullptr) r.out = line;
    std::fclose(f);
    while (!r.out.empty() && (r.out.back() == '\n' || r.out.back() == '\r')) r.out.pop_back();
  }
  return r;
}

void report(const char* what, double mib, const Run& r) {
  std::printf(
      "  %-44s %6.0f MiB  wall %7.2f s  CPU %7.2f s  %8.1f MiB/s  peak RSS %6.1f MiB  "
      "(status %d) %s\n",
      what, mib, r.wall, r.cpu, mib / r.wall, r.peakMiB, r.status, r.out.c_str());
}

// The python3-hl7 script: the same selection as trellan-query's, hl7.parse per message.
constexpr const char* kPython =
    "import csv, sys, hl7\n"
    "data = open(sys.argv[1], encoding='latin-1', newline='').read()\n"
    "data = data.replace('\\x0b', '').replace('\\x1c', '').replace('\\r\\n', '\\r')\n"
    "data = data.replace('\\n', '\\r')\n"
    "out = csv.writer(sys.stdout)\n"
    "out.writerow(['MSH-10', 'PID-3.1', 'PID-5'])\n"
    "for text in data.split('\\rMSH|'):\n"
    "    text = text.strip('\\r')\n"
    "    if not text:\n"
    "        continue\n"
    "    if not text.startswith('MSH|'):\n"
    "        text = 'MSH|' + text\n"
    "    m = hl7.parse(text)\n"
    "    try:\n"
    "        pid = m.segment('PID')\n"
    "        out.writerow([str(m.segment('MSH')[10]), str(pid[3][0][0]), str(pid[5])])\n"
    "    except KeyError:\n"
    "        out.writerow([str(m.segment('MSH')[10]), '', ''])\n";

bool havePythonHl7() {
  return std::system("/usr/bin/python3 -c 'import hl7' >/dev/null 2>&1") == 0;
}

void compare(const std::string& name, const std::string& path, const std::string& query,
             const std::string& before, const std::string& dir, uint64_t pythonMiB) {
  double mib = static_cast<double>(fs::file_size(path)) / (1 << 20);
  std::printf("%s (%s):\n", name.c_str(), path.c_str());
  std::string out = dir + "/out.txt";
  Run grep = runChild({"grep", "-c", "^MSH", path}, out);
  report("grep -c '^MSH'", mib, grep);
  Run select = runChild({query, "-select", "MSH-10,PID-3.1,PID-5", "-format", "csv", path}, out);
  report("trellan-query -select ... -format csv", mib, select);
  Run count = runChild({query, "-where", "PID-3.1=PAT00001234", "-count", "MSH-9", path}, out);
  report("trellan-query -where PID-3.1=X -count MSH-9", mib, count);
  std::printf("  trellan-query / grep: select %.2fx, count %.2fx\n", select.wall / grep.wall,
              count.wall / grep.wall);
  if (!before.empty()) {
    // Another build beside this one, on the same file in the same run.
    Run oldSelect =
        runChild({before, "-select", "MSH-10,PID-3.1,PID-5", "-format", "csv", path}, out);
    report("before: trellan-query -select ... -format csv", mib, oldSelect);
    Run oldCount =
        runChild({before, "-where", "PID-3.1=PAT00001234", "-count", "MSH-9", path}, out);
    report("before: trellan-query -where PID-3.1=X -count MSH-9", mib, oldCount);
    std::printf("  before / grep: select %.2fx, count %.2fx\n", oldSelect.wall / grep.wall,
                oldCount.wall / grep.wall);
  }
  if (pythonMiB == 0 || !havePythonHl7()) {
    std::printf("  python3-hl7: skipped (missing, or QUERY_BENCH_PYTHON_MIB=0)\n");
    return;
  }
  std::string prefix = dir + "/python_input.hl7";
  writePrefix(path, prefix, pythonMiB << 20);
  double pmib = static_cast<double>(fs::file_size(prefix)) / (1 << 20);
  Run py = runChild({"/usr/bin/python3", "-c", kPython, prefix}, out);
  report("python3-hl7 (hl7.parse per message, csv)", pmib, py);
  double pyRate = pmib / py.wall;
  std::printf("  python3-hl7 / trellan-query -select, per MiB: %.0fx\n",
              (mib / select.wall) / pyRate);
  fs::remove(prefix);
}

std::string exeDir() {
  std::error_code ec;
  fs::path self = fs::read_symlink("/proc/self/exe", ec);
  return self.parent_path().string();
}

}  // namespace

int main(int argc, char** argv) {
  uint64_t exportMiB = EnvNumber("QUERY_BENCH_EXPORT_MIB", 1024);
  uint64_t captureMiB = EnvNumber("QUERY_BENCH_CAPTURE_MIB", 100);
  uint64_t pythonMiB = EnvNumber("QUERY_BENCH_PYTHON_MIB", 100);
  if (argc == 3 && std::string_view(argv[1]) == "--generate") {
    fs::create_directories(argv[2]);
    writeExport(std::string(argv[2]) + "/export.hl7", exportMiB << 20);
    writeCapture(std::string(argv[2]) + "/capture.hl7", captureMiB << 20);
    return 0;
  }
  std::string query = exeDir() + "/../trellan-query";
  if (!fs::exists(query)) {
    std::printf("skipped: %s is not built\n", query.c_str());
    return 0;
  }
  std::string pattern = (fs::temp_directory_path() / "trellan-query-XXXXXX").string();
  if (mkdtemp(pattern.data()) == nullptr) {
    std::perror("mkdtemp");
    return 1;
  }
  std::string dir = pattern;
  Clock::time_point t = Clock::now();
  uint64_t exported = writeExport(dir + "/export.hl7", exportMiB << 20);
  uint64_t captured = writeCapture(dir + "/capture.hl7", captureMiB << 20);
  std::printf(
      "inputs generated in %.1f s: %llu messages in the export, %llu and their ACKs in "
      "the capture\n",
      std::chrono::duration<double>(Clock::now() - t).count(),
      static_cast<unsigned long long>(exported), static_cast<unsigned long long>(captured));
  // QUERY_BENCH_BEFORE names another trellan-query (an older build) to run beside this one.
  const char* beforeEnv = std::getenv("QUERY_BENCH_BEFORE");
  std::string before = beforeEnv != nullptr ? beforeEnv : "";
  compare("engine export", dir + "/export.hl7", query, before, dir, pythonMiB);
  compare("MLLP capture", dir + "/capture.hl7", query, before, dir, pythonMiB);
  fs::remove_all(dir);
  return 0;
}
