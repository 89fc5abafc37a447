// The model over the real-world corpus (outside the repository; skipped where it is missing),
// and against python-hl7's reading of the same messages where python-hl7 is installed.

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "hl7/charset.h"
#include "hl7/message.h"
#include "platform/text.h"
#include "testing/subprocess.h"
#include "tools/trellan/split.h"

namespace hl7 {
namespace {

const std::filesystem::path kCorpus =
    std::filesystem::path(TRELLAN_SOURCE_DIR) / "../shared/corpus";

std::string readFile(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

// Every message of every corpus file, as the splitter gives it.
std::vector<std::string> corpusMessages() {
  std::vector<std::string> out;
  for (const auto& entry : std::filesystem::recursive_directory_iterator(kCorpus)) {
    if (!entry.is_regular_file() || entry.path().extension() == ".md") continue;
    std::string data = readFile(entry.path());
    for (const trellan::Message& m : trellan::SplitBatch(data).messages) out.push_back(m.Message);
  }
  return out;
}

std::string hex(std::string_view s) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  for (char c : s) {
    out.push_back(kHex[static_cast<unsigned char>(c) >> 4]);
    out.push_back(kHex[static_cast<unsigned char>(c) & 0xF]);
  }
  return out;
}

// Every leaf of a message that is not empty, as hl7_tree.py writes them: "M S F R C K HEX".
void leaves(std::vector<std::string>& out, size_t index, const Message& m) {
  std::vector<Part> segments = m.Segments();
  for (size_t si = 0; si < segments.size(); si++) {
    std::vector<Part> fields = m.Fields(segments[si]);
    for (size_t fi = 0; fi < fields.size(); fi++) {
      std::vector<Part> reps = m.Repetitions(fields[fi]);
      for (size_t ri = 0; ri < reps.size(); ri++) {
        std::vector<Part> comps = m.Components(reps[ri]);
        for (size_t ci = 0; ci < comps.size(); ci++) {
          std::vector<Part> subs = m.Subcomponents(comps[ci]);
          for (size_t ki = 0; ki < subs.size(); ki++) {
            if (subs[ki].raw.empty()) continue;
            out.push_back(platform::Sprintf("%d %d %d %d %d %d %s", index, si, fi + 1, ri + 1,
                                            ci + 1, ki + 1, hex(subs[ki].raw)));
          }
        }
      }
    }
  }
}

TEST(MessageCorpus, EveryMessageParsesAndEveryPartIsInPlace) {
  if (!std::filesystem::is_directory(kCorpus)) GTEST_SKIP() << "no corpus at " << kCorpus;
  std::vector<std::string> messages = corpusMessages();
  ASSERT_FALSE(messages.empty());
  for (const std::string& bytes : messages) {
    platform::ErrorOr<Message> m = Message::Parse(bytes);
    ASSERT_TRUE(m) << bytes;
    // Every segment is a line of the message, and the pieces of each level cover their parent
    // with one separator between neighbours.
    std::string rebuilt;
    for (const Part& seg : m->Segments()) {
      ASSERT_EQ(bytes.substr(seg.offset, seg.raw.size()), seg.raw);
      std::string fields = std::string(m->SegmentName(seg));
      std::vector<Part> fs = m->Fields(seg);
      bool header = seg.raw.starts_with("MSH");
      for (size_t i = header ? 1 : 0; i < fs.size(); i++) {
        ASSERT_EQ(bytes.substr(fs[i].offset, fs[i].raw.size()), fs[i].raw);
        std::string reps;
        for (const Part& r : m->Repetitions(fs[i])) {
          if (!reps.empty() || r.offset != fs[i].offset) reps.push_back(m->encoding().repetition);
          reps.append(r.raw);
        }
        EXPECT_EQ(reps, fs[i].raw);
        fields.push_back(m->encoding().field);
        fields.append(fs[i].raw);
      }
      EXPECT_EQ(fields, seg.raw);
      rebuilt.append(seg.raw).push_back('\r');
    }
    EXPECT_EQ(rebuilt, bytes);
    std::string shown;
    Charset::Declared(*m).AppendUTF8(shown, bytes);
    EXPECT_TRUE(IsValidUTF8(shown));
  }
}

TEST(MessageCorpus, AgreesWithPythonHl7) {
  if (!std::filesystem::is_directory(kCorpus)) GTEST_SKIP() << "no corpus at " << kCorpus;
  const char* python = "/usr/bin/python3";
  testkit::ProcessResult probe =
      testkit::RunProcess({python, "-c", "import hl7"}, "", std::chrono::seconds(20));
  if (probe.status != 0)
    GTEST_SKIP() << "python-hl7 is not installed (apt-get install python3-hl7)";
  // python-hl7 puts defaults in for separators that MSH-2 leaves out, where this model has
  // none, and cannot read a message that uses one character for two separators: those
  // messages are left out of the comparison.
  std::vector<std::string> compared;
  for (const std::string& bytes : corpusMessages()) {
    platform::ErrorOr<Message> m = Message::Parse(bytes);
    ASSERT_TRUE(m);
    std::string_view enc = m->Field(m->Segment(0), 2).raw;
    std::set<char> distinct(enc.begin(), enc.end());
    distinct.insert(m->encoding().field);
    if (enc.size() != 4 || distinct.size() != 5) continue;
    compared.push_back(bytes);
  }
  ASSERT_GT(compared.size(), 50u);
  std::filesystem::path file =
      std::filesystem::temp_directory_path() / ("model_corpus_" + std::to_string(getpid()));
  {
    std::ofstream out(file, std::ios::binary);
    for (const std::string& bytes : compared) out << bytes << '\x1c';
  }
  testkit::ProcessResult got = testkit::RunProcess(
      {python, std::string(TRELLAN_SOURCE_DIR) + "/testing/interop/hl7_tree.py", file.string()}, "",
      std::chrono::seconds(50));
  std::filesystem::remove(file);
  ASSERT_EQ(got.status, 0) << got.err;
  std::vector<std::string> want;
  for (size_t i = 0; i < compared.size(); i++) {
    platform::ErrorOr<Message> m = Message::Parse(compared[i]);
    leaves(want, i, *m);
  }
  std::vector<std::string> theirs;
  for (std::string_view line : platform::SplitAll(got.out, '\n')) {
    if (!line.empty()) theirs.emplace_back(line);
  }
  ASSERT_EQ(theirs.size(), want.size());
  int differ = 0;
  for (size_t i = 0; i < want.size() && differ < 10; i++) {
    if (theirs[i] != want[i]) {
      ADD_FAILURE() << "python-hl7: " << theirs[i] << "\nthe model: " << want[i];
      differ++;
    }
  }
}

}  // namespace
}  // namespace hl7
