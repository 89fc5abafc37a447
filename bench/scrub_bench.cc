// trellan-scrub over a large export, as a user runs it, beside what people do by hand today: an
// awk one-liner that masks PID-5 alone, and cat of the same file (the floor of reading and
// writing it). Each runs as a child process of this small launcher, which takes its wall time,
// CPU time and peak resident memory from wait4; standard output goes to /dev/null.
//
// The export (SCRUB_BENCH_MIB, default 1024 MiB) is generated into a temporary directory and
// removed at the end: admissions, updates and results (ADT^A01, ADT^A08, ORU^R01 with five OBX)
// for 50,000 patients, each with names, identifiers, dates, an address, telephone numbers, next
// of kin, a visit and free text; LF line ends and a blank line between messages, as engine
// exports have them (awk reads lines). The scrubber runs with a key file and the built-in
// table. The three run in turns (SCRUB_BENCH_TURNS, default 3), so a change in the machine's
// load falls on all; the best and the median turn are printed.
//
// `scrub_bench [SCRUBBER [OTHER]]` runs OTHER, another build of the scrubber (such as the one
// before a change), beside it in the same turns.
// `scrub_bench --generate FILE` only writes the export, for runs by hand.

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "bench/bench_process.h"

namespace {

using Clock = std::chrono::steady_clock;

uint64_t envNumber(const char* name, uint64_t fallback) {
  const char* v = std::getenv(name);
  if (v == nullptr || *v == '\0') return fallback;
  return std::strtoull(v, nullptr, 10);
}

[[noreturn]] void die(const std::string& what) {
  std::fprintf(stderr, "scrub_bench: %s\n", what.c_str());
  std::exit(1);
}

// A small generator of its own, so the export is the same in every run.
struct Rand {
  uint64_t s = 0x9e3779b97f4a7c15u;
  uint64_t next() {
    s ^= s << 13;
    s ^= s >> 7;
    s ^= s << 17;
    return s;
  }
  uint64_t below(uint64_t n) { return next() % n; }
};

const char* const kFamily[] = {"SMITH",     "JOHNSON", "WILLIAMS", "BROWN",     "JONES",
                               "GARCIA",    "MILLER",  "DAVIS",    "RODRIGUEZ", "MARTINEZ",
                               "HERNANDEZ", "LOPEZ",   "GONZALEZ", "WILSON",    "ANDERSON",
                               "THOMAS",    "TAYLOR",  "MOORE"};
const char* const kGiven[] = {"JAMES",   "MARY",  "ROBERT", "PATRICIA",  "JOHN",    "JENNIFER",
                              "MICHAEL", "LINDA", "DAVID",  "ELIZABETH", "WILLIAM", "BARBARA"};
const char* const kCity[] = {"SPRINGFIELD", "RIVERSIDE", "FRANKLIN", "GREENVILLE", "BRISTOL",
                             "CLINTON",     "FAIRVIEW",  "SALEM",    "MADISON",    "GEORGETOWN"};

std::string digits(Rand& r, int n) {
  std::string s;
  for (int i = 0; i < n; ++i) s += static_cast<char>('0' + r.below(10));
  return s;
}

std::string two(uint64_t v) { return (v < 10 ? "0" : "") + std::to_string(v); }

// One message of patient `p`; segments ended by LF.
std::string message(Rand& r, uint64_t n, uint64_t p) {
  Rand pr{.s = 0x51ed270b27bd4a5du ^ (p * 0x2545f4914f6cdd1du)};
  std::string mrn = std::to_string(1000000 + p);
  std::string family = kFamily[pr.below(std::size(kFamily))];
  std::string given = kGiven[pr.below(std::size(kGiven))];
  std::string city = kCity[pr.below(std::size(kCity))];
  std::string born =
      std::to_string(1930 + pr.below(90)) + two(1 + pr.below(12)) + two(1 + pr.below(28));
  std::string street =
      std::to_string(1 + pr.below(9999)) + " " + kFamily[pr.below(std::size(kFamily))] + " ST";
  std::string zip = digits(pr, 5);
  std::string phone = "(" + digits(pr, 3) + ")" + digits(pr, 3) + "-" + digits(pr, 4);
  std::string day = "2024" + two(1 + r.below(12)) + two(1 + r.below(28));
  std::string when = day + two(r.below(24)) + two(r.below(60)) + two(r.below(60));
  std::string id = "MSG" + std::to_string(n);
  int kind = static_cast<int>(n % 3);
  std::string m;
  m += "MSH|^~\\&|EPIC|GOOD HEALTH HOSPITAL|LAB|GOOD HEALTH HOSPITAL|" + when + "||";
  m += kind == 0 ? "ADT^A01^ADT_A01" : kind == 1 ? "ADT^A08^ADT_A01" : "ORU^R01^ORU_R01";
  m += "|" + id + "|P|2.5.1\n";
  if (kind != 2) m += "EVN|" + std::string(kind == 0 ? "A01" : "A08") + "|" + when + "\n";
  m += "PID|1||" + mrn + "^^^GHH^MR~" + digits(pr, 3) + "-" + digits(pr, 2) + "-" + digits(pr, 4) +
       "^^^SSA^SS||" + family + "^" + given + "^Q^^^||" + born + "|" + (pr.below(2) ? "M" : "F") +
       "||2106-3^White^HL70005|" + street + "^^" + city + "^IL^" + zip + "^USA^H||" + phone +
       "^PRN^PH^^1^" + phone.substr(1, 3) + "^" + phone.substr(5, 3) + phone.substr(9, 4) + "|" +
       phone + "^WPN^PH|EN^English^HL70296|M|" + "CHR^Christian^HL70006|ACC" + digits(pr, 8) + "|" +
       digits(pr, 3) + "-" + digits(pr, 2) + "-" + digits(pr, 4) + "|||N^Not Hispanic^HL70189\n";
  if (kind != 2) {
    m += "NK1|1|" + family + "^" + kGiven[pr.below(std::size(kGiven))] + "^A|SPO^Spouse^HL70063|" +
         street + "^^" + city + "^IL^" + zip + "|" + phone + "\n";
  }
  m += "PV1|1|I|4N^401^A^GOOD HEALTH HOSPITAL^^^^4N||||1234^WELBY^MARCUS^^^DR^MD|"
       "5678^KILDARE^JAMES^^^DR^MD||MED||||7|||1234^WELBY^MARCUS^^^DR^MD|IN||SELF|||||||||||||||"
       "|||||GHH|||||" +
       day + "080000\n";
  if (kind == 2) {
    m += "ORC|RE|ORD" + digits(r, 6) + "|LAB" + digits(r, 7) + "||CM\n";
    m += "OBR|1|ORD" + digits(r, 6) + "|LAB" + digits(r, 7) + "|CBC^Complete blood count^L|||" +
         when + "|||||||" + when + "||1234^WELBY^MARCUS^^^DR^MD\n";
    const char* const tests[] = {"WBC^Leukocytes^L||4.5", "RBC^Erythrocytes^L||4.7",
                                 "HGB^Hemoglobin^L||14.1", "HCT^Hematocrit^L||41.0",
                                 "PLT^Platelets^L||250"};
    for (int i = 0; i < 5; ++i) {
      m += "OBX|" + std::to_string(i + 1) + "|NM|" + tests[i] + "|10*3/uL|4.0-11.0|N|||F|||" +
           when + "\n";
    }
    m += "OBX|6|TX|COMMENT^Comment^L||Reviewed with " + given + " " + family + " by phone||||||F\n";
  }
  m += "NTE|1||Patient prefers morning appointments; call before noon\n";
  return m;
}

void generate(const std::string& path, uint64_t bytes) {
  FILE* f = std::fopen(path.c_str(), "wb");
  if (f == nullptr) die("cannot create " + path);
  Rand r;
  uint64_t written = 0, n = 0;
  std::string chunk;
  while (written < bytes) {
    chunk.clear();
    while (chunk.size() < (1u << 20)) {
      ++n;
      chunk += message(r, n, r.below(50000));
      chunk += '\n';  // a blank line between messages
    }
    if (std::fwrite(chunk.data(), 1, chunk.size(), f) != chunk.size()) die("cannot write " + path);
    written += chunk.size();
  }
  if (std::fclose(f) != 0) die("cannot write " + path);
  std::printf("generated %s: %.0f MiB, %llu messages\n", path.c_str(),
              static_cast<double>(written) / (1 << 20), static_cast<unsigned long long>(n));
}

using Run = trellan::bench::Finished;

Run runChild(const std::vector<std::string>& argv) {
  Run r = trellan::bench::RunToEnd(argv);
  if (r.status == -1) die("cannot run " + argv[0]);
  return r;
}

std::string which(const char* name) {
  for (const char* dir : {"/usr/bin/", "/bin/", "/usr/local/bin/"}) {
    std::string p = std::string(dir) + name;
    if (access(p.c_str(), X_OK) == 0) return std::filesystem::canonical(p).string();
  }
  die(std::string(name) + " is not installed");
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 3 && std::string(argv[1]) == "--generate") {
    generate(argv[2], envNumber("SCRUB_BENCH_MIB", 1024) << 20);
    return 0;
  }
  std::string scrub = argc > 1 ? argv[1] : TRELLAN_SCRUB;
  uint64_t mib = envNumber("SCRUB_BENCH_MIB", 1024);
  int turns = static_cast<int>(envNumber("SCRUB_BENCH_TURNS", 3));
  std::filesystem::path dir =
      std::filesystem::temp_directory_path() / ("scrub_bench." + std::to_string(getpid()));
  std::filesystem::create_directories(dir);
  std::string exportPath = (dir / "export.hl7").string();
  std::string keyPath = (dir / "site.key").string();
  {
    FILE* k = std::fopen(keyPath.c_str(), "wb");
    if (k == nullptr) die("cannot create " + keyPath);
    std::fputs("a bench key of the site, 32 bytes\n", k);
    std::fclose(k);
    chmod(keyPath.c_str(), 0600);
  }
  generate(exportPath, mib << 20);
  double size = static_cast<double>(std::filesystem::file_size(exportPath)) / (1 << 20);

  std::string awk = which("awk");
  struct Tool {
    std::string name;
    std::vector<std::string> argv;
    std::vector<Run> runs;
  };
  std::vector<Tool> tools = {
      {"cat (read and write floor)", {which("cat"), exportPath}, {}},
      {"awk one-liner, PID-5 only (" + std::filesystem::path(awk).filename().string() + ")",
       {awk, "-F|", "BEGIN{OFS=\"|\"} /^PID\\|/{$6=\"XXXX^XXXX\"} {print}", exportPath},
       {}},
      {"trellan-scrub, default table, -key-file", {scrub, "-key-file", keyPath, exportPath}, {}},
  };
  if (argc > 2) {
    // Another build of the scrubber beside it, such as the one before a change.
    tools.insert(tools.end() - 1, {"trellan-scrub given second (" + std::string(argv[2]) + ")",
                                   {argv[2], "-key-file", keyPath, exportPath},
                                   {}});
  }
  for (int t = 0; t < turns; ++t) {
    for (Tool& tool : tools) {
      Run r = runChild(tool.argv);
      if (r.status != 0) die(tool.name + " exited with " + std::to_string(r.status));
      tool.runs.push_back(r);
    }
  }
  std::printf("\n%-48s %9s %9s %9s %9s %10s\n", "", "best s", "median s", "CPU s", "MiB/s",
              "peak MiB");
  double awkBest = 0;
  for (Tool& tool : tools) {
    std::sort(tool.runs.begin(), tool.runs.end(),
              [](const Run& a, const Run& b) { return a.wall < b.wall; });
    const Run& best = tool.runs.front();
    const Run& median = tool.runs[tool.runs.size() / 2];
    std::printf("%-48s %9.2f %9.2f %9.2f %9.0f %10.1f\n", tool.name.c_str(), best.wall, median.wall,
                best.cpu, size / best.wall, best.peakMiB);
    if (tool.name.starts_with("awk")) awkBest = best.wall;
  }
  const Run& scrubBest = tools.back().runs.front();
  std::printf("\ntrellan-scrub / awk one-liner: %.2fx (best turns; aim: at most 3x)\n",
              scrubBest.wall / awkBest);
  std::printf("trellan-scrub peak memory: %.1f MiB (aim: under 64 MiB)\n", scrubBest.peakMiB);
  std::filesystem::remove_all(dir);
  return 0;
}
