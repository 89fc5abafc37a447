/*
 * Drives Output objects over a pipe, a regular file and a string stream, and checks what arrives,
 * what stays pending and how many lines are reported lost. One test thread plays both ends of the
 * pipe, so its reading side must not block. The loss counts rest on lines() ending each generated
 * line with one newline.
 */
#include "platform/output.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <sstream>
#include <string>

namespace platform {
namespace {

using namespace std::chrono_literals;

// The index makes the lines distinct, so a lost, repeated or swapped line shows when texts are
// compared.
std::string lines(int n, const std::string& prefix) {
  std::string all;
  for (int i = 0; i < n; i++)
    all += prefix + std::to_string(i) + " ................................\n";
  return all;
}

// Owns both ends. Tests declare it before the Output, so the Output is destroyed first, while its
// descriptor is still open.
struct Pipe {
  int fds[2] = {-1, -1};
  Pipe() { EXPECT_EQ(pipe2(fds, O_CLOEXEC), 0); }
  ~Pipe() {
    for (int fd : fds) {
      // -1 marks an end that was never opened or that a test closed itself; closing it again could
      // hit a reused number.
      if (fd >= 0) close(fd);
    }
  }
  // What is in the pipe now.
  std::string Take() {
    int n = 0;
    // The pipe is blocking, so an empty one must return here: a read would wait for good.
    if (ioctl(fds[0], FIONREAD, &n) != 0 || n <= 0) return "";
    std::string got(static_cast<size_t>(n), '\0');
    size_t done = 0;
    while (done < got.size()) {
      ssize_t r = read(fds[0], got.data() + done, got.size() - done);
      if (r <= 0) break;
      done += static_cast<size_t>(r);
    }
    // Cuts off the zero bytes that a short read left unfilled.
    got.resize(done);
    return got;
  }
};

TEST(Output, APipeNobodyReadsNeverHoldsUpTheWriterAndTheLinesLostAreCounted) {
  Pipe p;
  std::unique_ptr<Output> out = OutputToDescriptor(p.fds[1]);
  const std::string text = lines(20000, "line ");  // far more than a pipe holds
  auto start = std::chrono::steady_clock::now();
  // Pieces of 4000 bytes mostly end inside a line, so the count must hold for lines split between
  // writes.
  for (size_t at = 0; at < text.size(); at += 4000)
    out->Write(std::string_view(text).substr(at, 4000));
  EXPECT_LT(std::chrono::steady_clock::now() - start, 1s);
  EXPECT_GT(out->Pending(), 0u);
  EXPECT_FALSE(out->Drain(std::chrono::steady_clock::now() + 50ms));
  // Called before the pipe is read, so that room freed by Take cannot let more lines in after the
  // count.
  const int64_t lost = out->GiveUp();
  const std::string written = p.Take();
  EXPECT_EQ(written, text.substr(0, written.size()));
  // A line cut off midway has no newline in the pipe and so belongs to the lost ones: with 1500
  // newlines read, 18500 must be reported.
  EXPECT_EQ(std::count(written.begin(), written.end(), '\n') + lost, 20000);
  EXPECT_EQ(out->Pending(), 0u);
  // The descriptor's open file, shared with whoever else writes to it, stays blocking.
  EXPECT_EQ(fcntl(p.fds[1], F_GETFL) & O_NONBLOCK, 0);
}

TEST(Output, WhatAReaderTakesIsWrittenInOrder) {
  Pipe p;
  std::unique_ptr<Output> out = OutputToDescriptor(p.fds[1]);
  const std::string text = lines(5000, "n");
  std::string got;
  size_t at = 0;
  auto until = std::chrono::steady_clock::now() + 5s;
  // The time limit turns a stalled writer into a failed comparison instead of an endless loop.
  while (got.size() < text.size() && std::chrono::steady_clock::now() < until) {
    if (at < text.size()) {
      out->Write(std::string_view(text).substr(at, 1000));
      at += 1000;
    }
    got += p.Take();
  }
  EXPECT_EQ(got, text);
  EXPECT_TRUE(out->Drain(std::chrono::steady_clock::now() + 1s));
  EXPECT_EQ(out->GiveUp(), 0);
}

TEST(Output, AReaderThatWentAwayLosesTheLinesWithoutASignal) {
  Pipe p;
  close(p.fds[0]);
  p.fds[0] = -1;
  std::unique_ptr<Output> out = OutputToDescriptor(p.fds[1]);
  out->Write(lines(3, "x"));
  EXPECT_FALSE(out->Drain(std::chrono::steady_clock::now() + 2s));
  out->Write(lines(2, "y"));
  // Three lines from before the failure was seen and two written after it.
  EXPECT_EQ(out->GiveUp(), 5);
}

TEST(Output, FilesAndStreamsAreWrittenAtOnce) {
  std::string path = ::testing::TempDir() + "/output-" + std::to_string(getpid()) + ".txt";
  int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  ASSERT_GE(fd, 0);
  {
    std::unique_ptr<Output> out = OutputToDescriptor(fd);
    out->Write("one\n");
    EXPECT_EQ(out->Pending(), 0u);
    EXPECT_EQ(out->GiveUp(), 0);
  }
  close(fd);
  FILE* f = fopen(path.c_str(), "r");
  ASSERT_NE(f, nullptr);
  char buf[16] = {};
  // The buffer is larger than the four bytes expected, so surplus output would show.
  EXPECT_EQ(fread(buf, 1, sizeof buf, f), 4u);
  fclose(f);
  std::remove(path.c_str());
  std::ostringstream s;
  std::unique_ptr<Output> stream = OutputTo(s);
  stream->Write("two\n");
  EXPECT_EQ(s.str(), "two\n");
  EXPECT_TRUE(stream->TryWrite("three\n", 1));
  EXPECT_EQ(s.str(), "two\nthree\n");
}

TEST(Output, TryWriteLeavesOutWhatWouldWaitPastTheLimit) {
  Pipe p;
  std::unique_ptr<Output> out = OutputToDescriptor(p.fds[1]);
  const std::string text = lines(5000, "d");  // more than the pipe takes
  out->Write(text);
  std::chrono::steady_clock::time_point until = std::chrono::steady_clock::now() + 2s;
  // Waits until 64 KB have left the queue for the pipe. With no reader the rest stays pending, far
  // above the 1024 limit below and far under 1 << 20.
  while (out->Pending() > text.size() - 65536 && std::chrono::steady_clock::now() < until) {
  }
  EXPECT_FALSE(out->TryWrite("dropped\n", 1024));
  EXPECT_TRUE(out->TryWrite("taken\n", 1 << 20));
  std::string got;
  until = std::chrono::steady_clock::now() + 5s;
  while (std::chrono::steady_clock::now() < until && got.size() < text.size() + 6) got += p.Take();
  EXPECT_EQ(got, text + "taken\n");
}

}  // namespace
}  // namespace platform
