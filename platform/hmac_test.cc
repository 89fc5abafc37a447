/*
 * Checks Hmac against known sums, and its key sources against each other. Since a key cannot be
 * read back, two keys are compared through the sums they give for one label and value. The file
 * tests write their own key files under the temporary directory and remove them after use.
 */
#include "platform/hmac.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <string>

namespace platform {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

// Two digits a byte, high half first: 0x31 gives 3 (0x31 >> 4), then 1 (0x31 & 15).
std::string hex(const Hmac::Sum& s) {
  static const char* digits = "0123456789abcdef";
  std::string out;
  for (unsigned char c : s) {
    out += digits[c >> 4];
    out += digits[c & 15];
  }
  return out;
}

// The process id keeps test runs going on at the same time from writing each other's files.
std::string tempPath(const char* name) {
  return std::string(::testing::TempDir()) + "/hmac_test_" + std::to_string(::getpid()) + "_" +
         name;
}

void writeFile(const std::string& path, std::string_view bytes, mode_t mode) {
  // The temporary stream closes at the end of this statement, so the bytes have left its buffer
  // before chmod runs and before FromFile reads the file.
  std::ofstream(path, std::ios::binary) << bytes;
  ASSERT_EQ(::chmod(path.c_str(), mode), 0);
}

// The label, a zero byte and the value, under the key: as Python's hmac module computes it.
TEST(Hmac, MatchesAnIndependentReading) {
  ErrorOr<std::unique_ptr<Hmac>> h = Hmac::New("0123456789abcdef");
  ASSERT_TRUE(h.has_value());
  EXPECT_EQ(hex((*h)->Of("name", "SMITH")),
            "31bb4b378af5a283ed418ec6d6ecc0253d62dbcbea003c56e858d432c32c4bac");
  // The same again: the key is reused, not consumed.
  EXPECT_EQ(hex((*h)->Of("name", "SMITH")),
            "31bb4b378af5a283ed418ec6d6ecc0253d62dbcbea003c56e858d432c32c4bac");
}

TEST(Hmac, LabelsAndKeysSeparateValues) {
  ErrorOr<std::unique_ptr<Hmac>> a = Hmac::New("first key of the site");
  ErrorOr<std::unique_ptr<Hmac>> b = Hmac::New("other key of the site");
  ASSERT_TRUE(a.has_value() && b.has_value());
  EXPECT_NE((*a)->Of("id", "123"), (*a)->Of("phone", "123"));
  EXPECT_NE((*a)->Of("id", "123"), (*b)->Of("id", "123"));
  EXPECT_NE((*a)->Of("ab", "c"), (*a)->Of("a", "bc"));  // the zero byte between them
}

TEST(Hmac, RandomKeysDiffer) {
  ErrorOr<std::unique_ptr<Hmac>> a = Hmac::Random();
  ErrorOr<std::unique_ptr<Hmac>> b = Hmac::Random();
  ASSERT_TRUE(a.has_value() && b.has_value());
  EXPECT_NE((*a)->Of("id", "123"), (*b)->Of("id", "123"));
}

TEST(Hmac, KeyFileWithOrWithoutLineEndIsOneKey) {
  std::string raw = tempPath("raw"), line = tempPath("line"), crlf = tempPath("crlf");
  // The three files hold 32, 33 and 34 bytes, and each must come down to the same 32.
  writeFile(raw, "5f2b9c0e8d7a6b4c3e2f1a0b9c8d7e6f", 0600);
  writeFile(line, "5f2b9c0e8d7a6b4c3e2f1a0b9c8d7e6f\n", 0600);
  writeFile(crlf, "5f2b9c0e8d7a6b4c3e2f1a0b9c8d7e6f\r\n", 0600);
  ErrorOr<std::unique_ptr<Hmac>> direct = Hmac::New("5f2b9c0e8d7a6b4c3e2f1a0b9c8d7e6f");
  ASSERT_TRUE(direct.has_value());
  for (const std::string& path : {raw, line, crlf}) {
    SCOPED_TRACE(path);
    ErrorOr<Hmac::FromFileResult> r = Hmac::FromFile(path);
    ASSERT_TRUE(r.has_value()) << r.error().text();
    EXPECT_FALSE(r->othersCanRead);
    EXPECT_EQ(r->hmac->Of("id", "42"), (*direct)->Of("id", "42"));
    std::remove(path.c_str());
  }
}

TEST(Hmac, KeyFileRefusals) {
  const std::string secret = "a-secret-that-must-not-show";
  struct Case {
    const char* name;
    std::string bytes;
    const char* error;
  };
  // The line end is taken off before the length is judged: a lone LF counts as empty, and
  // short-secret as 12 bytes. The 70000 bytes exceed 65536 and are refused on the file's size,
  // before it is read.
  const Case cases[] = {
      {"empty", "", "it is empty"},
      {"only a line end", "\n", "it is empty"},
      {"short", "short-secret\n", "it holds fewer than 16 bytes (too easy to guess)"},
      {"too large", std::string(70000, 'k'), "it is larger than 64 KiB"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string path = tempPath("refused");
    writeFile(path, c.bytes, 0600);
    ErrorOr<Hmac::FromFileResult> r = Hmac::FromFile(path);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().text(), c.error);
    std::remove(path.c_str());
  }
  ErrorOr<Hmac::FromFileResult> missing = Hmac::FromFile(tempPath("missing"));
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().text(), "no such file or directory");
  // A directory can be opened for reading, so it is the file type check that refuses it.
  ErrorOr<Hmac::FromFileResult> dir = Hmac::FromFile(::testing::TempDir());
  ASSERT_FALSE(dir.has_value());
  EXPECT_EQ(dir.error().text(), "it is not a regular file");
}

TEST(Hmac, SaysWhenOthersCanReadTheKeyFile) {
  std::string path = tempPath("open");
  writeFile(path, "0123456789abcdef0123456789abcdef", 0644);
  // 0644 has both read bits of the mask 044 set. The key is still accepted; only the flag tells
  // the caller.
  ErrorOr<Hmac::FromFileResult> r = Hmac::FromFile(path);
  ASSERT_TRUE(r.has_value());
  EXPECT_TRUE(r->othersCanRead);
  std::remove(path.c_str());
}

}  // namespace
}  // namespace platform
