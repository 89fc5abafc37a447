#pragma once

// A scripted MLLP listener on 127.0.0.1 for tests, the demo and the benchmarks: plain or TLS,
// serving one connection at a time, recording every frame with its arrival time, and
// answering each frame with the next reply of its script. Every wait is bounded; the
// destructor stops and joins its thread.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "platform/error.h"

namespace testkit {

// What the listener does with one frame.
struct Reply {
  enum class Kind {
    kAck,         // the ACK with `code`, echoing the frame's MSH-10 (or `controlId`)
    kRaw,         // `bytes` exactly as given
    kSilent,      // nothing
    kHangup,      // close the connection (an orderly end)
    kReset,       // reset the connection (SO_LINGER 0)
    kTrickle,     // the framed ACK one byte at a time, `gap` apart
    kSplitFsCr,   // the framed ACK up to FS, then the CR `gap` later
    kTwoAcks,     // the framed ACK, then the same ACK again `gap` later
    kCommitThen,  // a commit ACK (CA) at once, then the ACK with `code` `gap` later
  };
  Kind kind = Kind::kAck;
  std::string code = "AA";
  std::string controlId;  // empty: the frame's own MSH-10
  std::string bytes;
  std::chrono::milliseconds gap{50};

  static Reply Ack(std::string code = "AA", std::string controlId = "");
  static Reply Raw(std::string bytes);
  static Reply Silent();
  static Reply Hangup();
  static Reply Reset();
  static Reply Trickle(std::string code, std::chrono::milliseconds gap);
  static Reply SplitFsCr(std::string code, std::chrono::milliseconds gap);
  static Reply TwoAcks(std::string code, std::chrono::milliseconds gap);
  static Reply CommitThen(std::string code, std::chrono::milliseconds gap);
};

struct ListenerOptions {
  int port = 0;  // 0: a free port
  bool tls = false;
  std::string certFile, keyFile;  // the server certificate (chain) and key, with tls
  std::string clientCaFile;       // with tls: require a client certificate signed by it
  bool stallHandshake = false;    // accept TCP but never answer (a handshake never completes)
  bool weakSecurity = false;      // with tls: security level 0, so weak certificates load
  bool tls12Only = false;         // with tls: TLS 1.2 at most, so a refusal comes in the handshake
  Reply defaultReply;             // for frames past the script
  int64_t count = 0;              // stop serving after this many frames; 0: never
  // Called from the listener's thread with one line per received frame.
  std::function<void(const std::string&)> log;
};

struct ReceivedFrame {
  std::string message;  // the bytes between VT and FS
  std::chrono::steady_clock::time_point at;
  int connection = 0;  // counted from 1
};

// The ACK the listener sends for `message` (without the MLLP frame): MSH with the sending
// and receiving application and facility swapped, MSH-7 `at` (the current time when empty),
// and MSA with `code` and the control ID.
std::string AckFor(std::string_view message, std::string_view code, std::string_view controlId,
                   std::string_view at = {});

// MSH-10 of a message, or empty.
std::string ControlIdOf(std::string_view message);

class MllpListener {
 public:
  explicit MllpListener(std::vector<Reply> script = {}, ListenerOptions options = {});
  ~MllpListener();
  MllpListener(const MllpListener&) = delete;
  MllpListener& operator=(const MllpListener&) = delete;

  // Set when the listener could not start; then port() is 0.
  const platform::Error& startError() const { return startError_; }
  int port() const { return port_; }

  std::vector<ReceivedFrame> frames() const;
  // Every byte received, on every connection in turn (with TLS, the decrypted stream).
  std::string received() const;
  int connections() const;
  std::vector<std::string> serverNames() const;  // the SNI of each TLS connection ("" if none)
  std::vector<bool> clientCertificates() const;  // whether each TLS client showed one

  // Waits, at most `timeout`, until `n` frames have arrived. True when they have.
  bool WaitForFrames(size_t n, std::chrono::milliseconds timeout) const;
  // Waits, at most `timeout`, until `count` frames have been served. True when they have.
  bool WaitDone(std::chrono::milliseconds timeout) const;

 private:
  struct Peer;
  void serve();
  void handle(int fd);
  bool sendAll(Peer& peer, std::string_view bytes);
  bool pause(std::chrono::milliseconds d) const;

  std::vector<Reply> script_;
  ListenerOptions options_;
  platform::Error startError_;
  int listenFd_ = -1;
  int port_ = 0;
  void* sslCtx_ = nullptr;  // SSL_CTX*, kept out of the header
  std::atomic<bool> stop_{false};
  std::thread thread_;

  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  std::vector<ReceivedFrame> frames_;
  std::string received_;
  int connections_ = 0;
  std::vector<std::string> serverNames_;
  std::vector<bool> clientCerts_;
  bool done_ = false;
};

}  // namespace testkit
