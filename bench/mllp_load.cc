/*
 * Drives a set of non-blocking MLLP connections from one thread and measures how fast the far end
 * answers. Each peer moves from connecting, through a TLS handshake when a CA file is given, to
 * ready; from then on its events pass through reading, matching answers, queueing new frames and
 * writing. Connect has to come before Run, because a run counts a peer that is not ready as
 * already finished. Both loops share one epoll set, whose events carry pointers to the peers. The
 * first connection or setup failure is kept in one string, which ends Connect and is copied into a
 * run's result unless a wrong answer was reported first.
 */
#include "bench/mllp_load.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <string_view>

namespace trellan::bench {
namespace {

using Clock = std::chrono::steady_clock;

// The message every connection sends, its control ID (kIdWidth characters) between the two
// halves: "C" + five digits of connection + "-" + nine digits of sequence.
constexpr std::string_view kHead =
    "\x0bMSH|^~\\&|LOADGEN|BENCH|TRELLAN|LISTENER|20260101120000||ADT^A01^ADT_A01|";
constexpr std::string_view kTail =
    "|P|2.5\rEVN|A01|20260101120000\rPID|1||123456^^^HOSP^MR||Doe^Jane||19800101|F\r"
    "PV1|1|I|WARD^101^1\r\x1c\r";
// 1 for the "C", 5 digits, 1 for the "-" and 9 digits; controlId writes exactly this many
// characters and no terminator.
constexpr size_t kIdWidth = 16;
constexpr int kMaxConnecting = 256;
constexpr size_t kReadSize = 64 * 1024;

// Fills from the right, so short values get leading zeros and long ones lose their high digits:
// width 5 turns 42 into 00042 and 123456 into 23456. The value must not be negative.
void writeDigits(char* at, int width, int64_t value) {
  for (int i = width - 1; i >= 0; --i) {
    at[i] = static_cast<char>('0' + value % 10);
    value /= 10;
  }
}

// Connection 3 and sequence 42 give C00003-000000042. The caller provides kIdWidth writable
// characters at `at`.
void controlId(char* at, int conn, int64_t seq) {
  at[0] = 'C';
  writeDigits(at + 1, 5, conn);
  at[6] = '-';
  writeDigits(at + 7, 9, seq);
}

// The field of `segment` (the text after the segment name) that ends at the next field
// separator or CR, and what follows it.
std::string_view nextField(std::string_view& rest, char fs) {
  size_t end = 0;
  while (end < rest.size() && rest[end] != fs && rest[end] != '\r') ++end;
  // The separator or CR stays at the front of `rest`, so the caller can tell which one ended the
  // field and must remove it before asking for the next.
  std::string_view field = rest.substr(0, end);
  rest.remove_prefix(end);
  return field;
}

// An answer counts when it is an HL7 message whose MSA says AA for `id`.
bool acceptsId(std::string_view frame, std::string_view id) {
  // Four characters are the least that hold the name and the field separator, which is taken from
  // the message itself rather than assumed to be a bar.
  if (frame.size() < 4 || frame.substr(0, 3) != "MSH") return false;
  const char fs = frame[3];
  // The leading CR makes this match only at the start of a segment, not on the same letters inside
  // a field.
  size_t msa = frame.find("\rMSA");
  if (msa == std::string_view::npos) return false;
  std::string_view rest = frame.substr(msa + 4);
  if (rest.empty() || rest[0] != fs) return false;
  rest.remove_prefix(1);
  if (nextField(rest, fs) != "AA" || rest.empty() || rest[0] != fs) return false;
  rest.remove_prefix(1);
  // Compares the whole field, so an ID that merely begins with the expected one is refused.
  return nextField(rest, fs) == id;
}

// `bytes` with control characters written as <0D>, for a one-line report.
std::string printable(std::string_view bytes) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (char c : bytes) {
    // Where char is signed, bytes from 0x80 up would be negative and pass the test below as
    // control characters.
    auto u = static_cast<unsigned char>(c);
    if (u < 0x20 || u == 0x7f) {
      out += '<';
      out += kHex[u >> 4];
      out += kHex[u & 15];
      out += '>';
    } else {
      out += c;
    }
  }
  return out;
}

// Takes the earliest error in OpenSSL's queue and drops the rest, since SSL_get_error looks at
// that queue and a leftover entry could spoil the verdict on a later call.
std::string sslError() {
  unsigned long e = ERR_get_error();
  if (e == 0) return "unknown TLS error";
  char buf[256];
  ERR_error_string_n(e, buf, sizeof buf);
  ERR_clear_error();
  return buf;
}

enum class Phase { kIdle, kConnecting, kHandshake, kReady, kFailed };

// `sent` is also the sequence number of the next message and `answered` that of the next answer
// expected, so their difference is the number of frames in flight.
struct Peer {
  int index = 0;
  int fd = -1;
  SSL* ssl = nullptr;
  Phase phase = Phase::kIdle;
  // Mirrors the EPOLLOUT bit registered for fd, which lets watch skip needless system calls; the
  // two must change together.
  bool wantOut = false;
  bool done = false;  // has had every answer of this run, or failed
  int64_t quota = 0;
  int64_t sent = 0;
  int64_t answered = 0;
  std::string out;  // frames not yet written, from outPos
  size_t outPos = 0;
  std::string in;  // bytes read and not yet cut into answers, from inPos
  size_t inPos = 0;
  std::vector<Clock::time_point> sentAt;  // a ring of Window entries, when latencies are kept
};

}  // namespace

std::string LoadFrame(int connection, int64_t seq) {
  std::string frame(kHead);
  frame.append(kIdWidth, ' ');
  frame.append(kTail);
  controlId(frame.data() + kHead.size(), connection, seq);
  return frame;
}

double LoadResult::LatencyPercentile(double fraction) const {
  if (LatencyUs.empty()) return 0;
  std::vector<float> sorted = LatencyUs;
  // With 200 samples, 0.5 picks index 100; 1.0 would give 200 and is held to 199, the largest
  // sample.
  size_t k = std::min(sorted.size() - 1, static_cast<size_t>(fraction * sorted.size()));
  // Works on a copy because nth_element reorders its input, and only position k has to be right.
  std::nth_element(sorted.begin(), sorted.begin() + static_cast<ptrdiff_t>(k), sorted.end());
  return sorted[k];
}

struct LoadGenerator::Impl {
  LoadOptions opt;
  int ep = -1;
  SSL_CTX* ctx = nullptr;
  std::vector<Peer> peers;
  std::string setupError;
  // Points to run's local result and is null outside a run; fill and takeAnswers write through it
  // unchecked, so they may be called only from within run.
  LoadResult* result = nullptr;  // the run in progress
  std::vector<char> readBuf = std::vector<char>(kReadSize);
  int64_t finished = 0;  // connections done with their share (or failed)

  explicit Impl(LoadOptions o) : opt(std::move(o)) {
    ep = epoll_create1(EPOLL_CLOEXEC);
    // Sized once, here: the epoll events hold pointers to the elements, which a later reallocation
    // would leave dangling.
    peers.resize(static_cast<size_t>(std::max(opt.Connections, 1)));
    for (size_t i = 0; i < peers.size(); ++i) {
      peers[i].index = static_cast<int>(i);
      // The remainder goes one each to the first peers: 10 messages over 4 connections give 3, 3,
      // 2 and 2.
      peers[i].quota =
          opt.Messages / static_cast<int64_t>(peers.size()) +
          (static_cast<int64_t>(i) < opt.Messages % static_cast<int64_t>(peers.size()));
    }
    // A null ctx is what marks plain TCP for the rest of the code.
    if (opt.CaFile.empty()) return;
    ctx = SSL_CTX_new(TLS_client_method());
    if (ctx == nullptr || SSL_CTX_set_min_proto_version(ctx, TLS1_2_VERSION) != 1 ||
        SSL_CTX_load_verify_locations(ctx, opt.CaFile.c_str(), nullptr) != 1) {
      setupError = "cannot set up TLS: " + sslError();
      return;
    }
    SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER, nullptr);
    // A write that would block is retried from p.out, which fill may have grown and moved in the
    // meantime; without the moving-buffer mode OpenSSL would reject the retry.
    SSL_CTX_set_mode(ctx, SSL_MODE_ENABLE_PARTIAL_WRITE | SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER);
  }

  ~Impl() {
    for (Peer& p : peers) closePeer(p);
    if (ctx != nullptr) SSL_CTX_free(ctx);
    if (ep >= 0) close(ep);
  }

  // SSL_set_fd does not hand over ownership of the descriptor, so SSL_free leaves it open and it
  // is closed separately.
  void closePeer(Peer& p) {
    if (p.ssl != nullptr) SSL_free(p.ssl);
    p.ssl = nullptr;
    if (p.fd >= 0) close(p.fd);
    p.fd = -1;
  }

  // Acts once per peer. The socket stays open until the destructor, but leaves the epoll set,
  // since a level-triggered hang-up would otherwise wake every wait. `finished` goes up only if
  // the peer was not yet counted.
  void fail(Peer& p, std::string why) {
    if (p.phase == Phase::kFailed) return;
    if (setupError.empty()) setupError = "connection " + std::to_string(p.index) + ": " + why;
    p.phase = Phase::kFailed;
    if (!p.done) ++finished;
    p.done = true;
    if (p.fd >= 0) epoll_ctl(ep, EPOLL_CTL_DEL, p.fd, nullptr);
  }

  void watch(Peer& p, bool out) {
    if (p.wantOut == out) return;
    p.wantOut = out;
    epoll_event ev{.events = EPOLLIN | (out ? EPOLLOUT : 0u), .data = {.ptr = &p}};
    epoll_ctl(ep, EPOLL_CTL_MOD, p.fd, &ev);
  }

  void startConnect(Peer& p) {
    p.fd = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (p.fd < 0) return fail(p, std::string("socket: ") + std::strerror(errno));
    int one = 1;
    setsockopt(p.fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<uint16_t>(opt.Port));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    p.phase = Phase::kConnecting;
    // Set by hand to match the EPOLLOUT registered below, because watch only handles changes.
    p.wantOut = true;
    epoll_event ev{.events = EPOLLIN | EPOLLOUT, .data = {.ptr = &p}};
    epoll_ctl(ep, EPOLL_CTL_ADD, p.fd, &ev);
    if (connect(p.fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 &&
        errno != EINPROGRESS) {
      fail(p, std::string("connect: ") + std::strerror(errno));
    }
  }

  // Moves a connecting peer on; returns true when it has just become ready.
  bool advanceSetup(Peer& p) {
    if (p.phase == Phase::kConnecting) {
      int err = 0;
      socklen_t len = sizeof err;
      // Writability only says that the connect attempt has ended; SO_ERROR tells how, with 0 for
      // success.
      getsockopt(p.fd, SOL_SOCKET, SO_ERROR, &err, &len);
      if (err != 0) {
        fail(p, std::string("connect: ") + std::strerror(err));
        return false;
      }
      if (ctx == nullptr) {
        p.phase = Phase::kReady;
        watch(p, false);
        return true;
      }
      p.ssl = SSL_new(ctx);
      SSL_set_fd(p.ssl, p.fd);
      SSL_set_tlsext_host_name(p.ssl, "localhost");
      // The line above only tells the server which name is wanted; this one makes verification
      // check the certificate against it.
      SSL_set1_host(p.ssl, "localhost");
      SSL_set_connect_state(p.ssl);
      // Falls through to the handshake in the same call, since the client speaks first and has
      // nothing to wait for.
      p.phase = Phase::kHandshake;
    }
    if (p.phase != Phase::kHandshake) return false;
    int rc = SSL_do_handshake(p.ssl);
    if (rc == 1) {
      p.phase = Phase::kReady;
      watch(p, false);
      return true;
    }
    int e = SSL_get_error(p.ssl, rc);
    // Dropping EPOLLOUT here matters: an idle socket is nearly always writable and would keep the
    // loop spinning.
    if (e == SSL_ERROR_WANT_READ) {
      watch(p, false);
    } else if (e == SSL_ERROR_WANT_WRITE) {
      watch(p, true);
    } else {
      fail(p, "TLS handshake: " + sslError());
    }
    return false;
  }

  std::string connectAll(std::chrono::milliseconds limit) {
    if (!setupError.empty()) return setupError;
    const Clock::time_point deadline = Clock::now() + limit;
    size_t next = 0;
    int pending = 0;  // started and not yet ready or failed
    size_t ready = 0;
    epoll_event events[512];
    while (ready < peers.size()) {
      // Tops up as peers become ready: of 1000, 256 start at once and each one that completes
      // frees a place.
      while (next < peers.size() && pending < kMaxConnecting) {
        startConnect(peers[next++]);
        ++pending;
      }
      if (!setupError.empty()) return setupError;
      if (Clock::now() >= deadline) {
        return std::to_string(ready) + " of " + std::to_string(peers.size()) +
               " connections open in time";
      }
      // The 100 ms cap brings the loop back to the deadline check even when no event arrives.
      int n = epoll_wait(ep, events, 512, 100);
      for (int i = 0; i < n; ++i) {
        Peer& p = *static_cast<Peer*>(events[i].data.ptr);
        if (advanceSetup(p)) {
          ++ready;
          --pending;
        }
      }
      if (!setupError.empty()) return setupError;
    }
    return "";
  }

  void fill(Peer& p) {
    const int64_t window = std::max(opt.Window, 1);
    while (p.sent < p.quota && p.sent - p.answered < window) {
      // An offset rather than a pointer, because the appends may move the buffer.
      size_t at = p.out.size();
      p.out.append(kHead);
      p.out.append(kIdWidth, ' ');
      p.out.append(kTail);
      controlId(p.out.data() + at + kHead.size(), p.index, p.sent);
      result->BytesSent += kHead.size() + kIdWidth + kTail.size();
      // The slot is free again by now: with a window of 4, message 5 reuses slot 1 only once
      // message 1 is answered. The stamp is taken on queueing, so time spent waiting in p.out
      // counts as latency.
      if (opt.Latencies) p.sentAt[static_cast<size_t>(p.sent % window)] = Clock::now();
      ++p.sent;
      ++result->Sent;
    }
  }

  void flush(Peer& p) {
    while (p.outPos < p.out.size()) {
      const char* data = p.out.data() + p.outPos;
      size_t size = p.out.size() - p.outPos;
      if (p.ssl != nullptr) {
        // The cap of 1 MiB keeps the size within int; the loop sends the rest.
        int n = SSL_write(p.ssl, data, static_cast<int>(std::min<size_t>(size, 1 << 20)));
        if (n > 0) {
          p.outPos += static_cast<size_t>(n);
          continue;
        }
        int e = SSL_get_error(p.ssl, n);
        if (e == SSL_ERROR_WANT_WRITE) {
          watch(p, true);
          return;
        }
        if (e == SSL_ERROR_WANT_READ) return;  // reads are always watched
        return fail(p, "TLS write: " + sslError());
      }
      ssize_t n = send(p.fd, data, size, MSG_NOSIGNAL);
      if (n > 0) {
        p.outPos += static_cast<size_t>(n);
      } else if (n < 0 && errno == EINTR) {
        continue;
      } else if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
        watch(p, true);
        return;
      } else {
        return fail(p, std::string("write: ") + std::strerror(errno));
      }
    }
    // Reached only when everything is written; the early returns above keep outPos, so the next
    // call resumes at the first unsent byte.
    p.out.clear();
    p.outPos = 0;
    watch(p, false);
  }

  // Takes every whole frame out of p.in; the bytes of a frame still arriving stay.
  void takeAnswers(Peer& p, Clock::time_point now) {
    const int64_t window = std::max(opt.Window, 1);
    char id[kIdWidth];
    for (;;) {
      size_t vt = p.in.find('\x0b', p.inPos);
      if (vt == std::string::npos) {
        // Bytes outside a frame, such as the CR that follows each FS, are skipped.
        p.inPos = p.in.size();
        break;
      }
      size_t fs = p.in.find('\x1c', vt + 1);
      if (fs == std::string::npos) {
        // Keeps the start of the unfinished frame, so the next read completes it and the search
        // begins again from its VT.
        p.inPos = vt;
        break;
      }
      std::string_view frame(p.in.data() + vt + 1, fs - vt - 1);
      p.inPos = fs + 1;
      if (p.answered >= p.sent) {
        return fail(p, "an answer to no message");
      }
      if (opt.Verify) {
        // Answers are matched by position, so a correct answer that arrives out of order counts as
        // wrong. A wrong one still counts as answered and lets the window move on.
        controlId(id, p.index, p.answered);
        if (!acceptsId(frame, std::string_view(id, kIdWidth))) {
          ++result->Wrong;
          if (result->Wrong == 1) {
            result->Error = "first wrong answer: " + printable(frame.substr(0, 300));
          }
        }
      }
      if (opt.Latencies) {
        Clock::time_point at = p.sentAt[static_cast<size_t>(p.answered % window)];
        // `now` is read once per wake-up, so answers cut from the same batch share one arrival
        // time.
        result->LatencyUs.push_back(std::chrono::duration<float, std::micro>(now - at).count());
      }
      ++p.answered;
      ++result->Answered;
    }
    if (p.inPos == p.in.size()) {
      p.in.clear();
      p.inPos = 0;
    } else if (p.inPos > kReadSize) {
      p.in.erase(0, p.inPos);
      p.inPos = 0;
    }
  }

  // Reads what has arrived into p.in; false when the connection ended or failed.
  bool readSome(Peer& p) {
    for (;;) {
      ssize_t n;
      if (p.ssl != nullptr) {
        int rc = SSL_read(p.ssl, readBuf.data(), static_cast<int>(readBuf.size()));
        if (rc <= 0) {
          int e = SSL_get_error(p.ssl, rc);
          if (e == SSL_ERROR_WANT_READ || e == SSL_ERROR_WANT_WRITE) return true;
          fail(p,
               e == SSL_ERROR_ZERO_RETURN ? "closed by the listener" : "TLS read: " + sslError());
          return false;
        }
        n = rc;
      } else {
        n = recv(p.fd, readBuf.data(), readBuf.size(), 0);
        if (n <= 0) {
          if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) return true;
          fail(p, n == 0 ? "closed by the listener after " + std::to_string(p.answered) + " answers"
                         : std::string("read: ") + std::strerror(errno));
          return false;
        }
      }
      p.in.append(readBuf.data(), static_cast<size_t>(n));
      // A plain socket is level-triggered: one read per wake-up is enough. TLS may hold
      // decrypted bytes that epoll cannot see, so it reads until it would block.
      if (p.ssl == nullptr) return true;
    }
  }

  void onEvent(Peer& p, uint32_t events) {
    // A peer that is not ready, such as one that has failed, is left alone.
    if (p.phase != Phase::kReady) return;
    if (events & (EPOLLIN | EPOLLHUP | EPOLLERR)) {
      if (!readSome(p)) return;
      takeAnswers(p, opt.Latencies ? Clock::now() : Clock::time_point{});
      if (p.phase != Phase::kReady) return;
      // The `done` test keeps a later event on the same peer from counting it twice.
      if (p.answered == p.quota && !p.done) {
        p.done = true;
        ++finished;
      }
    }
    // Runs for write-only events too: answers may have opened the window, and an earlier flush may
    // have left bytes behind.
    fill(p);
    flush(p);
  }

  LoadResult run(std::chrono::milliseconds limit) {
    LoadResult r;
    result = &r;
    finished = 0;
    if (opt.Latencies) r.LatencyUs.reserve(static_cast<size_t>(opt.Messages));
    const Clock::time_point start = Clock::now();
    const Clock::time_point deadline = start + limit;
    // Moves forward only when answers arrive, so Seconds leaves out the idle wait before a
    // timeout.
    Clock::time_point last = start;
    for (Peer& p : peers) {
      if (opt.Latencies) p.sentAt.assign(static_cast<size_t>(std::max(opt.Window, 1)), start);
      // Each run numbers its messages from 0 again, so control IDs repeat from run to run.
      p.sent = p.answered = 0;
      // Peers with nothing to do are counted at once, or the loop below would wait for them until
      // the deadline: 2 messages over 4 connections leave two such peers.
      p.done = p.phase != Phase::kReady || p.quota == 0;
      if (p.done) {
        ++finished;
        continue;
      }
      fill(p);
      flush(p);
    }
    epoll_event events[512];
    while (finished < static_cast<int64_t>(peers.size())) {
      Clock::time_point now = Clock::now();
      if (now >= deadline) break;
      int n = epoll_wait(ep, events, 512, 100);
      for (int i = 0; i < n; ++i) {
        Peer& p = *static_cast<Peer*>(events[i].data.ptr);
        int64_t before = p.answered;
        onEvent(p, events[i].events);
        if (p.answered != before) last = Clock::now();
      }
    }
    r.Seconds = std::chrono::duration<double>(last - start).count();
    // A wrong answer already in r.Error takes precedence, then a connection failure, then the
    // shortfall below.
    if (r.Error.empty() && !setupError.empty()) r.Error = setupError;
    if (r.Error.empty() && r.Answered < opt.Messages) {
      r.Error = std::to_string(r.Answered) + " of " + std::to_string(opt.Messages) +
                " messages answered in time";
    }
    // `r` is a local variable, so the pointer must not outlive this call.
    result = nullptr;
    return r;
  }
};

LoadGenerator::LoadGenerator(LoadOptions options)
    : impl_(std::make_unique<Impl>(std::move(options))) {}
// Defined here because destroying the unique_ptr needs Impl to be a complete type, which the
// header only declares.
LoadGenerator::~LoadGenerator() = default;

std::string LoadGenerator::Connect(std::chrono::milliseconds limit) {
  return impl_->connectAll(limit);
}

LoadResult LoadGenerator::Run(std::chrono::milliseconds limit) { return impl_->run(limit); }

}  // namespace trellan::bench
