#pragma once

// A load generator for MLLP listeners on 127.0.0.1: many connections in one thread, non-blocking
// sockets under epoll, plain TCP or TLS. Every connection sends its share of small ADT^A01
// messages, each with its own control ID, keeping up to a window of frames in flight, and
// checks each answer in order.

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace trellan::bench {

struct LoadOptions {
  int Port = 0;            // the listener, on 127.0.0.1
  int Connections = 1;     // opened at once
  int Window = 1;          // frames in flight per connection; 1 is lock-step
  int64_t Messages = 0;    // sent in all, shared evenly between the connections
  bool Verify = true;      // each answer must be an MSH … MSA with AA and its message's MSH-10;
                           // false: any frame counts (for a server that answers by rote)
  bool Latencies = false;  // keep the time from each write to its answer
  std::string CaFile;      // non-empty: TLS, the server certified for "localhost" by this CA
};

struct LoadResult {
  int64_t Sent = 0;
  int64_t Answered = 0;          // answers received, verified or not
  int64_t Wrong = 0;             // answers that failed the check
  uint64_t BytesSent = 0;        // of the frames, as framed on the wire
  double Seconds = 0;            // from the first write to the last answer
  std::vector<float> LatencyUs;  // write-to-answer time per answer, when asked for
  std::string Error;             // empty: every message was sent and answered in time

  double PerSecond() const { return Seconds > 0 ? static_cast<double>(Answered) / Seconds : 0; }
  // The latency below which `fraction` of the answers came, in microseconds (0 when none).
  double LatencyPercentile(double fraction) const;
};

// Message `seq` of connection `connection` as the generator sends it, framed (186 bytes).
std::string LoadFrame(int connection, int64_t seq);

class LoadGenerator {
 public:
  explicit LoadGenerator(LoadOptions options);
  ~LoadGenerator();  // closes every connection
  LoadGenerator(const LoadGenerator&) = delete;
  LoadGenerator& operator=(const LoadGenerator&) = delete;

  // Opens all the connections (at most 256 in progress at a time), TLS handshakes included,
  // within `limit`. Returns what went wrong, empty when every connection is open.
  std::string Connect(std::chrono::milliseconds limit);

  // Sends every connection's share and waits for the answers, for at most `limit`. The
  // connections stay open afterwards.
  LoadResult Run(std::chrono::milliseconds limit);

  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
};

}  // namespace trellan::bench
