// trellan-diff on large inputs, as a user runs it: the built trellan-diff runs as a child process
// of this small launcher, which takes the child's wall time and peak resident memory from wait4.
//
// Inputs are generated into a temporary directory and removed at the end: a baseline export of
// ADT^A01 messages of about 1 KiB (CR segment ends, LF between messages; DIFF_BENCH_MIB, default
// 1024 MiB), and two candidates holding the same messages with one in a hundred changed in one
// field (PID-5.1, same length): one in the same order, one shuffled. Printed, side by side:
// - `cmp -l` on the baseline and the same-order candidate (it reads both to the end): the floor
//   of reading the two files;
// - trellan-diff on the same order and on the shuffled candidate: wall and CPU time, peak RSS,
//   and the DIFF lines it wrote (one per changed message);
// - on the first DIFF_BENCH_PY_MIB (default 16) of the same inputs, a python3-hl7 script that
//   pairs by MSH-10 and compares every field (hl7.parse per message, /usr/bin/python3), beside
//   trellan-diff on the same files (skipped when python3-hl7 is missing).
// Every run's input is read once before it, so each starts with the files in the page cache.
//
// `diff_bench --generate DIR` only writes the inputs into DIR, for runs by hand.

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <numeric>
#include <random>
#include <string>
#include <string_view>
#include <vector>

#include "bench/bench_process.h"

namespace {

using Clock = std::chrono::steady_clock;

uint64_t envNumber(const char* name, uint64_t fallback) {
  const char* v = std::getenv(name);
  if (v == nullptr) return fallback;
  uint64_t n = fallback;
  std::from_chars(v, v + std::strlen(v), n);
  return n;
}

// Message `i` of the inputs; `changed` writes the candidate's form of it.
std::string message(uint64_t i, bool changed) {
  char id[32];
  std::snprintf(id, sizeof id, "MSG%010llu", static_cast<unsigned long long>(i));
  const std::string n = std::to_string(i);
  std::string family = "FAMILY" + std::string(1, static_cast<char>('A' + i % 26)) + n;
  if (changed) family[0] = 'f';
  std::string m;
  m.reserve(1100);
  m += "MSH|^~\\&|ADT|HOSPITAL|LAB|HOSPITAL|20260101120000||ADT^A01^ADT_A01|";
  m += id;
  m += "|P|2.5.1|||AL|NE|||||\r";
  m += "EVN|A01|20260101120000|||OPERATOR^SMITH^JANE|20260101115500\r";
  m += "PID|1||MRN" + n + "^^^HOSPITAL^MR~" + n + "77^^^STATE^SS||" + family +
       "^GIVEN^MIDDLE^^MR||19700101|" + (i % 2 ? "M" : "F") +
       "|||123 MAIN STREET^^SPRINGFIELD^IL^62701^USA^H||^PRN^PH^^^217^5550100~^NET^Internet^"
       "patient" +
       n + "@example.org|||S||ACC" + n + "\r";
  m += "PD1|||HOSPITAL CLINIC^^123|1234567890^PHYSICIAN^PRIMARY\r";
  m += "NK1|1|RELATIVE^NEXT^OF^KIN|SPO^Spouse^HL70063|456 OAK AVENUE^^SPRINGFIELD^IL^62702|"
       "^PRN^PH^^^217^5550199\r";
  m += "PV1|1|I|WARD" + std::to_string(i % 9) + "^ROOM" + std::to_string(i % 40) +
       "^BED1^HOSPITAL||||1234567890^ATTENDING^DOCTOR^^^DR|||MED||||ADM|||||VN" + n +
       "|||||||||||||||||||||||||20260101113000\r";
  m += "PV2|||CHEST PAIN^Chest pain\r";
  m += "OBX|1|NM|8867-4^Heart rate^LN||" + std::to_string(60 + i % 40) +
       "|/min^per minute^UCUM|60-100|N|||F\r";
  m += "OBX|2|NM|8480-6^Systolic blood pressure^LN||" + std::to_string(100 + i % 50) +
       "|mm[Hg]^millimeter of mercury^UCUM|90-140|N|||F\r";
  m += "AL1|1|DA|70618^Penicillin^RXNORM|MO|Hives\r";
  m += "DG1|1||R07.9^Chest pain, unspecified^I10||20260101|A\r";
  m += '\n';
  return m;
}

constexpr uint64_t kChangeEvery = 100;
bool isChanged(uint64_t i) { return i % kChangeEvery == 37; }

struct Inputs {
  uint64_t messages = 0, changed = 0, bytes = 0;
};

// Writes the baseline and both candidates of about `bytes` each.
Inputs generate(const std::string& dir, uint64_t bytes, const std::string& suffix = "") {
  Inputs in;
  FILE* base = std::fopen((dir + "/baseline" + suffix + ".hl7").c_str(), "wb");
  FILE* same = std::fopen((dir + "/same" + suffix + ".hl7").c_str(), "wb");
  if (base == nullptr || same == nullptr) return in;
  while (in.bytes < bytes) {
    std::string b = message(in.messages, false);
    std::fwrite(b.data(), 1, b.size(), base);
    std::string c = isChanged(in.messages) ? message(in.messages, true) : b;
    std::fwrite(c.data(), 1, c.size(), same);
    in.bytes += b.size();
    in.changed += isChanged(in.messages) ? 1 : 0;
    ++in.messages;
  }
  std::fclose(base);
  std::fclose(same);
  std::vector<uint64_t> order(in.messages);
  std::iota(order.begin(), order.end(), 0);
  std::mt19937_64 rng(20260104);
  std::shuffle(order.begin(), order.end(), rng);
  FILE* shuffled = std::fopen((dir + "/shuffled" + suffix + ".hl7").c_str(), "wb");
  if (shuffled == nullptr) return {};
  for (uint64_t i : order) {
    std::string c = message(i, isChanged(i));
    std::fwrite(c.data(), 1, c.size(), shuffled);
  }
  std::fclose(shuffled);
  return in;
}

using ChildRun = trellan::bench::Finished;

// Runs argv with standard output to `outPath` (or /dev/null) and standard error to `errPath`.
ChildRun runChild(const std::vector<std::string>& argv, const std::string& outPath,
                  const std::string& errPath) {
  return trellan::bench::RunToEnd(argv, outPath, errPath);
}

// Reads the files once, so the run after finds them in the page cache.
void warm(const std::vector<std::string>& paths) {
  std::vector<char> buf(1 << 20);
  for (const std::string& p : paths) {
    int fd = open(p.c_str(), O_RDONLY);
    if (fd < 0) continue;
    while (read(fd, buf.data(), buf.size()) > 0) {
    }
    close(fd);
  }
}

uint64_t countLines(const std::string& path, std::string_view prefix) {
  FILE* f = std::fopen(path.c_str(), "rb");
  if (f == nullptr) return 0;
  uint64_t n = 0;
  char line[4096];
  while (std::fgets(line, sizeof line, f) != nullptr) {
    if (std::string_view(line).starts_with(prefix)) ++n;
  }
  std::fclose(f);
  return n;
}

std::string firstLine(const std::string& path) {
  FILE* f = std::fopen(path.c_str(), "rb");
  if (f == nullptr) return "";
  char line[4096] = "";
  if (std::fgets(line, sizeof line, f) == nullptr) line[0] = '\0';
  std::fclose(f);
  std::string s = line;
  if (!s.empty() && s.back() == '\n') s.pop_back();
  return s;
}

// The trellan-diff next to this program, or one directory up.
std::string diffPath(const char* self) {
  std::filesystem::path dir = std::filesystem::absolute(self).parent_path();
  for (const std::filesystem::path& p :
       {dir / "trellan-diff", dir.parent_path() / "trellan-diff"}) {
    if (std::filesystem::exists(p)) return p.string();
  }
  return "trellan-diff";
}

const char* kPythonScript = R"(
import sys, hl7
def messages(path):
    with open(path, 'rb') as f:
        for line in f.read().split(b'\n'):
            if line.startswith(b'MSH'):
                yield hl7.parse(line.decode('latin-1'))
def fields(m):
    return [[str(f) for f in seg] for seg in m]
base = {}
for m in messages(sys.argv[1]):
    base.setdefault(str(m.segment('MSH')[10]), []).append(m)
different = missing = extra = pairs = 0
for m in messages(sys.argv[2]):
    key = str(m.segment('MSH')[10])
    waiting = base.get(key)
    if not waiting:
        extra += 1
        continue
    b = waiting.pop(0)
    pairs += 1
    fb, fc = fields(b), fields(m)
    # MSH-7 does not count, as in trellan-diff.
    fb[0][7:8] = fc[0][7:8] = []
    if fb != fc:
        different += 1
missing = sum(len(v) for v in base.values())
print('%d pairs, %d different, %d missing, %d extra' % (pairs, different, missing, extra))
)";

void report(const char* what, const ChildRun& r, double floor, uint64_t inputBytes) {
  std::printf(
      "%-34s %7.2f s wall  %7.2f s CPU  %7.1f MiB peak RSS  (%.2fx cmp, %.0f MiB/s)  "
      "exit %d\n",
      what, r.wall, r.cpu, r.peakMiB, floor > 0 ? r.wall / floor : 0,
      static_cast<double>(inputBytes) * 2 / (1 << 20) / r.wall, r.status);
}

}  // namespace

int main(int argc, char** argv) {
  const uint64_t mib = envNumber("DIFF_BENCH_MIB", 1024);
  const uint64_t pyMib = envNumber("DIFF_BENCH_PY_MIB", 16);
  if (argc == 3 && std::string_view(argv[1]) == "--generate") {
    Inputs in = generate(argv[2], mib << 20);
    std::printf(
        "%llu messages, %llu changed, %llu bytes\n", static_cast<unsigned long long>(in.messages),
        static_cast<unsigned long long>(in.changed), static_cast<unsigned long long>(in.bytes));
    return 0;
  }
  const std::string diff = diffPath(argv[0]);
  char tmpl[] = "/tmp/diff_bench.XXXXXX";
  if (mkdtemp(tmpl) == nullptr) return 1;
  const std::string dir = tmpl;
  Inputs in = generate(dir, mib << 20);
  std::printf(
      "inputs: %llu MiB each, %llu messages, %llu changed in PID-5.1 (1 in %llu)\n",
      static_cast<unsigned long long>(in.bytes >> 20), static_cast<unsigned long long>(in.messages),
      static_cast<unsigned long long>(in.changed), static_cast<unsigned long long>(kChangeEvery));
  const std::string base = dir + "/baseline.hl7", same = dir + "/same.hl7",
                    shuffled = dir + "/shuffled.hl7", out = dir + "/out.txt",
                    err = dir + "/err.txt";

  warm({base, same});
  // Standard output to a file: GNU cmp stops at the first difference when it is /dev/null.
  ChildRun cmp = runChild({"/usr/bin/cmp", "-l", base, same}, out, err);
  report("cmp -l, same order (the floor)", cmp, cmp.wall, in.bytes);

  warm({base, same});
  ChildRun sameRun = runChild({diff, base, same}, out, err);
  report("trellan-diff, same order", sameRun, cmp.wall, in.bytes);
  std::printf("  %llu DIFF lines; %s\n", static_cast<unsigned long long>(countLines(out, "DIFF")),
              firstLine(err).c_str());

  warm({base, shuffled});
  ChildRun shuffledRun = runChild({diff, base, shuffled}, out, err);
  report("trellan-diff, shuffled", shuffledRun, cmp.wall, in.bytes);
  std::printf("  %llu DIFF lines; %s\n", static_cast<unsigned long long>(countLines(out, "DIFF")),
              firstLine(err).c_str());

  // python3-hl7 on a smaller part of the same inputs.
  if (std::system("/usr/bin/python3 -c 'import hl7' 2>/dev/null") == 0) {
    Inputs small = generate(dir, pyMib << 20, "-small");
    const std::string script = dir + "/pair.py";
    FILE* f = std::fopen(script.c_str(), "wb");
    if (f != nullptr) {
      std::fputs(kPythonScript, f);
      std::fclose(f);
    }
    const std::string sb = dir + "/baseline-small.hl7", ss = dir + "/same-small.hl7";
    std::printf("\nsmaller inputs for python3-hl7: %llu MiB each, %llu messages, %llu changed\n",
                static_cast<unsigned long long>(small.bytes >> 20),
                static_cast<unsigned long long>(small.messages),
                static_cast<unsigned long long>(small.changed));
    warm({sb, ss});
    ChildRun d = runChild({diff, sb, ss}, out, err);
    report("trellan-diff, same order", d, 0, small.bytes);
    warm({sb, ss});
    ChildRun py = runChild({"/usr/bin/python3", script, sb, ss}, out, err);
    report("python3-hl7 script, same order", py, 0, small.bytes);
    std::printf("  python3-hl7: %s\n", firstLine(out).c_str());
    if (d.wall > 0) std::printf("  python3-hl7 / trellan-diff = %.0fx\n", py.wall / d.wall);
  } else {
    std::printf("\npython3-hl7 skipped (not installed for /usr/bin/python3)\n");
  }
  std::filesystem::remove_all(dir);
  return 0;
}
