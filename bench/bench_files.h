#pragma once

// What the benchmarks that generate large inputs share: a size from the environment and a
// buffered writer of generated text.

#include <charconv>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>

namespace trellan::bench {

// The number in the environment variable `name` (a size in MiB, a count), or `fallback` when it
// is unset, empty or not a number.
inline uint64_t EnvNumber(const char* name, uint64_t fallback) {
  const char* v = std::getenv(name);
  if (v == nullptr || *v == '\0') return fallback;
  uint64_t n = fallback;
  std::from_chars(v, v + std::strlen(v), n);
  return n;
}

// Writes generated text to a file through stdio's buffer, counting the bytes.
class FileWriter {
 public:
  explicit FileWriter(const std::string& path) : f_(std::fopen(path.c_str(), "wb")) {}
  ~FileWriter() {
    if (f_ != nullptr) std::fclose(f_);
  }
  FileWriter(const FileWriter&) = delete;
  FileWriter& operator=(const FileWriter&) = delete;
  bool ok() const { return f_ != nullptr; }
  void put(std::string_view s) {
    std::fwrite(s.data(), 1, s.size(), f_);
    size_ += s.size();
  }
  // `n` in decimal, padded with zeros to `width` digits.
  void number(uint64_t n, int width = 0) {
    char buf[24];
    auto [p, ec] = std::to_chars(buf, buf + sizeof buf, n);
    for (int pad = width - static_cast<int>(p - buf); pad > 0; pad--) put("0");
    put(std::string_view(buf, static_cast<size_t>(p - buf)));
  }
  uint64_t size() const { return size_; }

 private:
  FILE* f_;
  uint64_t size_ = 0;
};

}  // namespace trellan::bench
