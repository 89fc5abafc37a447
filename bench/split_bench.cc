// Splitting a large engine export: throughput and peak resident memory.
//
// The export is generated in memory (ADT and ORU messages, LF or CR LF line ends, blank lines
// between some messages). Its size in MiB comes from SPLIT_BENCH_MIB (default 1024).
//
// BM_SplitExportCold splits it once on a fresh heap, as a run of the tool does: every page of
// the result is touched for the first time, so the kernel's page-fault cost is part of the
// figure. BM_SplitExportWarm then splits it again while the heap keeps the pages freed by the
// previous split (freed memory is not given back to the system), which shows the splitter's
// own cost. Freeing the result is not timed. Printed: GB/s (10^9 input bytes per second of wall
// time) and the peak resident memory so far (VmHWM, which counts the input itself) as a multiple of
// the input size. The first lines give, for scale, the rate at which this machine hands out fresh
// pages. BM_StreamExportFile reads the same export from a file with the streaming reader.

#include <benchmark/benchmark.h>
#include <malloc.h>
#include <sys/mman.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <limits>
#include <string>
#include <string_view>

#include "hl7/blocks.h"
#include "tools/trellan/split.h"

namespace {

// Peak resident set of this process in bytes, from /proc/self/status (0 when unknown).
uint64_t peakResidentBytes() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.starts_with("VmHWM:")) {
      std::string_view v = std::string_view(line).substr(6);
      while (!v.empty() && (v.front() == ' ' || v.front() == '\t')) v.remove_prefix(1);
      uint64_t kib = 0;
      std::from_chars(v.data(), v.data() + v.size(), kib);
      return kib * 1024;
    }
  }
  return 0;
}

// A small deterministic generator, so every run splits the same bytes.
class Rng {
 public:
  uint32_t next() {
    state_ = state_ * 6364136223846793005ull + 1442695040888963407ull;
    return static_cast<uint32_t>(state_ >> 33);
  }
  uint32_t below(uint32_t n) { return next() % n; }

 private:
  uint64_t state_ = 0x5eed;
};

class ExportWriter {
 public:
  ExportWriter(std::string& out, Rng& rng) : out_(out), rng_(rng) {}

  void message(uint64_t seq) {
    end_ = rng_.below(2) == 0 ? "\n" : "\r\n";
    if (rng_.below(5) < 2) {
      adt(seq);
    } else {
      oru(seq);
    }
    if (rng_.below(3) == 0) out_ += end_;  // a blank line between some messages
  }

 private:
  void text(std::string_view s) { out_ += s; }
  void number(uint64_t n) {
    char buf[24];
    auto [p, ec] = std::to_chars(buf, buf + sizeof buf, n);
    out_.append(buf, p);
  }
  void end() { out_ += end_; }

  void msh(std::string_view type, uint64_t seq) {
    text("MSH|^~\\&|EPICADT|GOOD HEALTH HOSPITAL|LABSYS|GHH LAB|2026031108");
    number(10 + rng_.below(50));
    text("00||");
    text(type);
    text("|MSG");
    number(seq);
    text("|P|2.5.1");
    end();
  }

  void pid() {
    text("PID|1||PAT");
    number(100000 + rng_.below(900000));
    text("^^^GOOD HEALTH HOSPITAL^MR~");
    number(100000000 + rng_.below(800000000));
    text(
        "^^^USSSA^SS||EVERYMAN^ADAM^A^III||19610615|M||2106-3|2222 HOME STREET^^GREENSBORO^NC^"
        "27401-1020|GL|(555) 555-2004|(555)555-2004||S||ACC");
    number(rng_.below(10000000));
    text("^2^M10^ADT1^AN^A|444333333|987654^NC");
    end();
  }

  void adt(uint64_t seq) {
    msh("ADT^A01^ADT_A01", seq);
    text("EVN|A01|20260311083000|||OP1234^OPERATOR^OLIVIA");
    end();
    pid();
    text("NK1|1|EVERYMAN^EVE^E|SPO^SPOUSE||(555) 555-2005||NK^NEXT OF KIN");
    end();
    text(
        "PV1|1|I|2000^2012^01||||004777^ATTEND^AARON^A|||SUR||||ADM|A0|||||||||||||||||||||||||"
        "20260311083000");
    end();
    text("AL1|1|DA|^ASPIRIN|MO|RASH");
    end();
    text("DG1|1||786.50^CHEST PAIN, UNSPECIFIED^I9|||A");
    end();
  }

  void oru(uint64_t seq) {
    msh("ORU^R01^ORU_R01", seq);
    pid();
    text("PV1|1|O|LAB^^^GHH||||1234^WELBY^MARCUS^J^^DR");
    end();
    text("ORC|RE|ORD");
    number(seq);
    text("|FIL");
    number(seq);
    text("||CM||||20260311080000|||1234^WELBY^MARCUS^J^^DR");
    end();
    text("OBR|1|ORD");
    number(seq);
    text("|FIL");
    number(seq);
    text(
        "|58410-2^CBC panel - Blood by Automated count^LN|||20260311080000|||||||||1234^WELBY^"
        "MARCUS^J^^DR||||||20260311090000|||F");
    end();
    static constexpr std::string_view kTests[] = {"718-7^Hemoglobin^LN||",
                                                  "4544-3^Hematocrit^LN||",
                                                  "6690-2^Leukocytes^LN||",
                                                  "789-8^Erythrocytes^LN||",
                                                  "777-3^Platelets^LN||",
                                                  "787-2^MCV^LN||",
                                                  "785-6^MCH^LN||",
                                                  "786-4^MCHC^LN||",
                                                  "788-0^Erythrocyte distribution width^LN||",
                                                  "770-8^Neutrophils/100 leukocytes^LN||"};
    uint32_t results = 4 + rng_.below(7);
    for (uint32_t i = 0; i < results; i++) {
      text("OBX|");
      number(i + 1);
      text("|NM|");
      text(kTests[i]);
      number(rng_.below(400));
      text(".");
      number(rng_.below(10));
      text("|g/dL|12.0-16.0|N|||F|||20260311085500");
      end();
    }
    if (rng_.below(2) == 0) {
      text("NTE|1|L|Specimen received in good condition; results reviewed by the laboratory.");
      end();
    }
  }

  std::string& out_;
  Rng& rng_;
  std::string_view end_ = "\n";
};

// The export, generated straight into one string reserved at its final size, so generating
// it adds nothing to the peak beyond the input itself.
const std::string& exportData() {
  static const std::string data = [] {
    uint64_t mib = 1024;
    if (const char* env = std::getenv("SPLIT_BENCH_MIB")) {
      std::string_view v(env);
      std::from_chars(v.data(), v.data() + v.size(), mib);
    }
    const size_t target = static_cast<size_t>(mib) << 20;
    std::string out;
    out.reserve(target + 8192);  // room for the message that crosses the target
    Rng rng;
    ExportWriter writer(out, rng);
    for (uint64_t seq = 1; out.size() < target; seq++) writer.message(seq);
    return out;
  }();
  return data;
}

void splitExport(benchmark::State& state) {
  const std::string& data = exportData();
  size_t messages = 0;
  for (auto _ : state) {
    trellan::SplitResult result = trellan::SplitBatch(data);
    benchmark::DoNotOptimize(result);
    // Freeing a million messages is not splitting: keep it out of the time.
    state.PauseTiming();
    messages = result.messages.size();
    result = {};
    state.ResumeTiming();
  }
  state.counters["GB/s"] = benchmark::Counter(
      static_cast<double>(data.size()) * static_cast<double>(state.iterations()) / 1e9,
      benchmark::Counter::kIsRate);
  state.counters["messages"] = static_cast<double>(messages);
  state.counters["input_MiB"] = static_cast<double>(data.size()) / (1 << 20);
  state.counters["peak_x_input"] =
      static_cast<double>(peakResidentBytes()) / static_cast<double>(data.size());
}

void BM_SplitExportCold(benchmark::State& state) { splitExport(state); }
BENCHMARK(BM_SplitExportCold)->Iterations(1)->UseRealTime()->Unit(benchmark::kMillisecond);

void BM_SplitExportWarm(benchmark::State& state) { splitExport(state); }
BENCHMARK(BM_SplitExportWarm)
    ->Iterations(1)
    ->Repetitions(3)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);

// Where exportFile wrote the export, once it has.
std::string writtenExport;

// The export written to a file once, for the streaming reader.
const std::string& exportFile() {
  static const std::string path = [] {
    const char* dir = std::getenv("TMPDIR");
    std::string p = std::string(dir != nullptr && *dir != '\0' ? dir : "/tmp") +
                    "/split_bench_export_" + std::to_string(getpid()) + ".hl7";
    std::ofstream out(p, std::ios::binary | std::ios::trunc);
    const std::string& data = exportData();
    out.write(data.data(), static_cast<std::streamsize>(data.size()));
    writtenExport = p;
    return p;
  }();
  return path;
}

// The same export read from its file by hl7::BlockStream, as the tools that read files of
// any size do: every block with its text as split and its bytes where they stand. Printed:
// GB/s, the blocks, and the most memory the stream held the bytes read in (held_MiB).
void BM_StreamExportFile(benchmark::State& state) {
  const std::string& path = exportFile();
  size_t blocks = 0;
  size_t held = 0;
  for (auto _ : state) {
    hl7::BlockStream stream({path}, -1);
    hl7::StreamBlock b;
    blocks = 0;
    platform::ErrorOr<bool> more;
    while ((more = stream.Next(b)) && *more) {
      benchmark::DoNotOptimize(b.Text.data());
      blocks++;
      held = std::max(held, stream.bufferBytes());
    }
    if (!more) state.SkipWithError(more.error().text().c_str());
  }
  state.counters["GB/s"] = benchmark::Counter(
      static_cast<double>(exportData().size()) * static_cast<double>(state.iterations()) / 1e9,
      benchmark::Counter::kIsRate);
  state.counters["blocks"] = static_cast<double>(blocks);
  state.counters["held_MiB"] = static_cast<double>(held) / (1 << 20);
}
BENCHMARK(BM_StreamExportFile)
    ->Iterations(1)
    ->Repetitions(3)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);

// GB/s at which fresh anonymous pages are touched for the first time (one write per page).
// Measured in a child process, so that its pages do not count in this process's peak.
double freshPageRate() {
  int fds[2];
  if (pipe(fds) != 0) return 0;
  pid_t child = fork();
  if (child == 0) {
    const size_t n = size_t{256} << 20;
    auto start = std::chrono::steady_clock::now();
    void* m = mmap(nullptr, n, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    double rate = 0;
    if (m != MAP_FAILED) {
      volatile char* p = static_cast<char*>(m);
      for (size_t i = 0; i < n; i += 4096) p[i] = 1;
      auto seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start);
      rate = static_cast<double>(n) / 1e9 / seconds.count();
    }
    ssize_t written = write(fds[1], &rate, sizeof rate);
    _exit(written == sizeof rate ? 0 : 1);
  }
  double rate = 0;
  close(fds[1]);
  if (child > 0) {
    if (read(fds[0], &rate, sizeof rate) != sizeof rate) rate = 0;
    waitpid(child, nullptr, 0);
  }
  close(fds[0]);
  return rate;
}

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  // Serve every allocation from the heap and never give freed memory back, so the warm
  // splits reuse the pages of the cold one (the message list included).
  mallopt(M_MMAP_MAX, 0);
  mallopt(M_TRIM_THRESHOLD, std::numeric_limits<int>::max());
  std::printf("fresh pages are touched at %.2f GB/s on this machine\n", freshPageRate());
  const std::string& data = exportData();
  std::printf("export: %zu bytes generated; peak resident before splitting: %.2fx the input\n",
              data.size(),
              static_cast<double>(peakResidentBytes()) / static_cast<double>(data.size()));
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  if (!writtenExport.empty()) std::remove(writtenExport.c_str());
  return 0;
}
