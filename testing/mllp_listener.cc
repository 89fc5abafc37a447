/*
 * Plays the receiving side of MLLP for tests: one thread accepts a client, optionally completes
 * TLS, cuts the bytes into frames and answers them from a script. The constructor does the whole
 * set-up before it starts the thread, which runs serve and, for one connection at a time, handle.
 * What the thread records is shared with the test through mu_, and cv_ wakes the waiting methods.
 * Sockets are non-blocking and waits are cut into short slices, so that stop_ is noticed soon.
 */
#include "testing/mllp_listener.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>

#include "hl7/frame.h"
#include "hl7/timestamp.h"
#include "platform/text.h"

namespace testkit {

// The factories set the fields their kind uses and leave the rest at their defaults, so Silent()
// still carries the code "AA", which is never sent.
Reply Reply::Ack(std::string code, std::string controlId) {
  return Reply{.kind = Kind::kAck, .code = std::move(code), .controlId = std::move(controlId)};
}
Reply Reply::Raw(std::string bytes) { return Reply{.kind = Kind::kRaw, .bytes = std::move(bytes)}; }
Reply Reply::Silent() { return Reply{.kind = Kind::kSilent}; }
Reply Reply::Hangup() { return Reply{.kind = Kind::kHangup}; }
Reply Reply::Reset() { return Reply{.kind = Kind::kReset}; }
Reply Reply::Trickle(std::string code, std::chrono::milliseconds gap) {
  return Reply{.kind = Kind::kTrickle, .code = std::move(code), .gap = gap};
}
Reply Reply::SplitFsCr(std::string code, std::chrono::milliseconds gap) {
  return Reply{.kind = Kind::kSplitFsCr, .code = std::move(code), .gap = gap};
}
Reply Reply::TwoAcks(std::string code, std::chrono::milliseconds gap) {
  return Reply{.kind = Kind::kTwoAcks, .code = std::move(code), .gap = gap};
}
Reply Reply::CommitThen(std::string code, std::chrono::milliseconds gap) {
  return Reply{.kind = Kind::kCommitThen, .code = std::move(code), .gap = gap};
}

namespace {

// The pieces of the first segment of `message` split on its field separator.
std::vector<std::string_view> mshPieces(std::string_view message) {
  std::string_view msh = message.substr(0, message.find_first_of("\r\n"));
  // The separator is whatever character follows "MSH", so at least four characters are needed. As
  // that separator is itself MSH-1, field MSH-n sits at index n-1: MSH-10 is piece 9.
  if (msh.size() < 4 || msh.substr(0, 3) != "MSH") return {};
  return platform::SplitAll(msh, msh[3]);
}

// A short header gives empty fields instead of an out-of-range read.
std::string piece(const std::vector<std::string_view>& pieces, size_t i) {
  return i < pieces.size() ? std::string(pieces[i]) : std::string();
}

std::string timestamp() { return hl7::Timestamp(std::chrono::system_clock::now()); }

// Runs inside SSL_accept and stores the name through the pointer that handle attached to the
// connection. It accepts a missing or unexpected name too, so the handshake goes on.
int serverNameSeen(SSL* ssl, int*, void*) {
  auto* name = static_cast<std::string*>(SSL_get_app_data(ssl));
  const char* sni = SSL_get_servername(ssl, TLSEXT_NAMETYPE_host_name);
  if (name != nullptr && sni != nullptr) *name = sni;
  return SSL_TLSEXT_ERR_OK;
}

}  // namespace

std::string ControlIdOf(std::string_view message) {
  return std::string(platform::Trim(piece(mshPieces(message), 9)));
}

std::string AckFor(std::string_view message, std::string_view code, std::string_view controlId,
                   std::string_view at) {
  std::vector<std::string_view> p = mshPieces(message);
  // From MSH|^~\&|LAB|H1|EHR|H2 the answer starts MSH|^~\&|EHR|H2|LAB|H1. It is written with the
  // standard separators whatever the message used. For control ID 7, MSH-10 becomes ACK7 while
  // MSA-2 echoes plain 7.
  std::string ack = "MSH|^~\\&|" + piece(p, 4) + "|" + piece(p, 5) + "|" + piece(p, 2) + "|" +
                    piece(p, 3) + "|" + (at.empty() ? timestamp() : std::string(at)) + "||ACK|ACK" +
                    std::string(controlId) + "|P|2.5\rMSA|" + std::string(code) + "|" +
                    std::string(controlId) + "\r";
  return ack;
}

// A null ssl means a plain connection; sendAll and handle choose their calls by it.
struct MllpListener::Peer {
  int fd = -1;
  SSL* ssl = nullptr;
};

MllpListener::MllpListener(std::vector<Reply> script, ListenerOptions options)
    : script_(std::move(script)), options_(std::move(options)) {
  // A stalled handshake never gets as far as a certificate, so no context is made and no files are
  // needed.
  if (options_.tls && !options_.stallHandshake) {
    SSL_CTX* ctx = SSL_CTX_new(TLS_server_method());
    sslCtx_ = ctx;
    // This has to come before the certificate is loaded, because OpenSSL checks the key's strength
    // against the security level at that moment.
    if (ctx != nullptr && options_.weakSecurity) SSL_CTX_set_security_level(ctx, 0);
    if (ctx != nullptr && options_.tls12Only) SSL_CTX_set_max_proto_version(ctx, TLS1_2_VERSION);
    if (ctx == nullptr || SSL_CTX_use_certificate_chain_file(ctx, options_.certFile.c_str()) != 1 ||
        SSL_CTX_use_PrivateKey_file(ctx, options_.keyFile.c_str(), SSL_FILETYPE_PEM) != 1) {
      startError_ = platform::Error::New("cannot load the listener's certificate or key");
      ERR_clear_error();
      return;
    }
    SSL_CTX_set_tlsext_servername_callback(ctx, serverNameSeen);
    if (!options_.clientCaFile.empty()) {
      if (SSL_CTX_load_verify_locations(ctx, options_.clientCaFile.c_str(), nullptr) != 1) {
        startError_ = platform::Error::New("cannot load the client CA");
        ERR_clear_error();
        return;
      }
      // On a server, SSL_VERIFY_PEER alone merely asks for a certificate; the second flag makes
      // the handshake fail when the client sends none.
      SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER | SSL_VERIFY_FAIL_IF_NO_PEER_CERT, nullptr);
    }
  }
  listenFd_ = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  int one = 1;
  setsockopt(listenFd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(options_.port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (listenFd_ < 0 || bind(listenFd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      listen(listenFd_, 16) != 0) {
    startError_ =
        platform::Errorf("cannot listen on 127.0.0.1:%d: %s", options_.port, std::strerror(errno));
    return;
  }
  socklen_t len = sizeof addr;
  // With port 0 the kernel chose the port at bind, and this is how it becomes known.
  getsockname(listenFd_, reinterpret_cast<sockaddr*>(&addr), &len);
  port_ = ntohs(addr.sin_port);
  // Last, because the thread uses listenFd_ and sslCtx_ without a lock.
  thread_ = std::thread([this] { serve(); });
}

// The thread is joined before the socket and the TLS context go, since it may be using both until
// then. Every step copes with a constructor that returned early.
MllpListener::~MllpListener() {
  stop_ = true;
  if (thread_.joinable()) thread_.join();
  if (listenFd_ >= 0) close(listenFd_);
  SSL_CTX_free(static_cast<SSL_CTX*>(sslCtx_));
}

// Returns a copy made under the lock, as the thread may append at any time; the same goes for the
// getters below.
std::vector<ReceivedFrame> MllpListener::frames() const {
  std::lock_guard<std::mutex> lock(mu_);
  return frames_;
}

std::string MllpListener::received() const {
  std::lock_guard<std::mutex> lock(mu_);
  return received_;
}

int MllpListener::connections() const {
  std::lock_guard<std::mutex> lock(mu_);
  return connections_;
}

std::vector<std::string> MllpListener::serverNames() const {
  std::lock_guard<std::mutex> lock(mu_);
  return serverNames_;
}

std::vector<bool> MllpListener::clientCertificates() const {
  std::lock_guard<std::mutex> lock(mu_);
  return clientCerts_;
}

// Frames are counted on arrival, so a true result does not mean that the nth one has been answered
// yet.
bool MllpListener::WaitForFrames(size_t n, std::chrono::milliseconds timeout) const {
  std::unique_lock<std::mutex> lock(mu_);
  return cv_.wait_for(lock, timeout, [&] { return frames_.size() >= n; });
}

// done_ is set just when options_.count is above 0; without a count this waits out the timeout and
// returns false.
bool MllpListener::WaitDone(std::chrono::milliseconds timeout) const {
  std::unique_lock<std::mutex> lock(mu_);
  return cv_.wait_for(lock, timeout, [&] { return done_; });
}

// Sleeps in slices of at most 10 ms so that the destructor need not wait for a long gap. False
// means the listener is stopping and the rest of the reply should be dropped.
bool MllpListener::pause(std::chrono::milliseconds d) const {
  auto until = std::chrono::steady_clock::now() + d;
  while (std::chrono::steady_clock::now() < until) {
    if (stop_) return false;
    auto left = until - std::chrono::steady_clock::now();
    std::this_thread::sleep_for(
        std::min<std::chrono::steady_clock::duration>(left, std::chrono::milliseconds(10)));
  }
  return !stop_;
}

void MllpListener::serve() {
  // A TLS write to a client that has gone away must not end the process: a SIGPIPE blocked
  // in this thread leaves the write to fail with EPIPE.
  sigset_t pipe;
  sigemptyset(&pipe);
  sigaddset(&pipe, SIGPIPE);
  pthread_sigmask(SIG_BLOCK, &pipe, nullptr);
  while (!stop_) {
    pollfd p{.fd = listenFd_, .events = POLLIN, .revents = 0};
    // The 50 ms timeout is what lets the loop look at stop_ while no client comes.
    if (poll(&p, 1, 50) <= 0) continue;
    int fd = accept4(listenFd_, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
    if (fd < 0) continue;
    {
      std::lock_guard<std::mutex> lock(mu_);
      ++connections_;
    }
    // Runs on this same thread, so a second client waits in the backlog until the first connection
    // is over.
    handle(fd);
  }
}

// Waits up to 50 ms for the peer to send something.
static void waitPeer(int fd) {
  pollfd p{.fd = fd, .events = POLLIN, .revents = 0};
  (void)poll(&p, 1, 50);
}

// Sends everything or returns false: on a failed connection, on stop, or after 10 s with a client
// that does not read.
bool MllpListener::sendAll(Peer& peer, std::string_view bytes) {
  auto giveUp = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (!bytes.empty()) {
    if (stop_ || std::chrono::steady_clock::now() > giveUp) return false;
    if (peer.ssl != nullptr) {
      size_t n = 0;
      // After a "want" result OpenSSL expects the same data again; bytes is shortened only on
      // success, so the retry matches.
      if (SSL_write_ex(peer.ssl, bytes.data(), bytes.size(), &n) == 1) {
        bytes.remove_prefix(n);
        continue;
      }
      int e = SSL_get_error(peer.ssl, 0);
      // Clears the thread's error queue after the result has been read, since leftovers would
      // mislead SSL_get_error on a later call.
      ERR_clear_error();
      if (e != SSL_ERROR_WANT_READ && e != SSL_ERROR_WANT_WRITE) return false;
      pollfd p{.fd = peer.fd, .events = POLLOUT, .revents = 0};
      (void)poll(&p, 1, 50);
      continue;
    }
    ssize_t n = send(peer.fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n > 0) {
      bytes.remove_prefix(static_cast<size_t>(n));
      continue;
    }
    if (n < 0 && (errno == EAGAIN || errno == EINTR)) {
      pollfd p{.fd = peer.fd, .events = POLLOUT, .revents = 0};
      (void)poll(&p, 1, 50);
      continue;
    }
    return false;
  }
  return true;
}

void MllpListener::handle(int fd) {
  Peer peer{.fd = fd};
  // Ends the connection. An orderly end sends the TLS close alert before the socket closes; a
  // reset skips it, and a zero linger time makes close send RST instead of FIN.
  auto finish = [&](bool reset) {
    if (peer.ssl != nullptr) {
      if (!reset) (void)SSL_shutdown(peer.ssl);
      ERR_clear_error();
      SSL_free(peer.ssl);
    }
    if (reset) {
      linger l{.l_onoff = 1, .l_linger = 0};
      setsockopt(fd, SOL_SOCKET, SO_LINGER, &l, sizeof l);
    }
    close(fd);
  };

  // Reads and discards what the client sends until it leaves or the listener stops. Nothing read
  // here is recorded.
  if (options_.stallHandshake) {
    char sink[4096];
    while (!stop_) {
      ssize_t n = recv(fd, sink, sizeof sink, 0);
      if (n == 0 || (n < 0 && errno != EAGAIN && errno != EINTR)) break;
      if (n < 0) waitPeer(fd);
    }
    finish(false);
    return;
  }

  std::string sni;
  if (sslCtx_ != nullptr) {
    peer.ssl = SSL_new(static_cast<SSL_CTX*>(sslCtx_));
    SSL_set_fd(peer.ssl, fd);
    // Gives serverNameSeen its target. The pointer is taken back after the handshake, so that
    // later callbacks have nothing to write to.
    SSL_set_app_data(peer.ssl, &sni);
    auto giveUp = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    for (;;) {
      int rc = SSL_accept(peer.ssl);
      if (rc == 1) break;
      int e = SSL_get_error(peer.ssl, rc);
      ERR_clear_error();
      if ((e != SSL_ERROR_WANT_READ && e != SSL_ERROR_WANT_WRITE) || stop_ ||
          std::chrono::steady_clock::now() > giveUp) {
        SSL_free(peer.ssl);
        peer.ssl = nullptr;
        std::lock_guard<std::mutex> lock(mu_);
        // A failed handshake is recorded too, so that entry i of both lists describes the same TLS
        // connection. The name is empty when the client sent none or failed before it was read.
        serverNames_.push_back(sni);
        clientCerts_.push_back(false);
        close(fd);
        return;
      }
      waitPeer(fd);
    }
    SSL_set_app_data(peer.ssl, nullptr);
    std::lock_guard<std::mutex> lock(mu_);
    serverNames_.push_back(sni);
    clientCerts_.push_back(SSL_get0_peer_certificate(peer.ssl) != nullptr);
  }

  // Frames are cut as the listener tool cuts them.
  hl7::FrameReader reader(std::string::npos);
  // A view into buf, so the inner loop takes out every complete frame before the next read
  // overwrites buf.
  std::string_view pending;
  char buf[16384];
  // serve has already counted this connection, so the first one is number 1.
  int connection = connections();
  for (;;) {
    // Serve every complete frame already read.
    for (;;) {
      std::string_view payload;
      if (reader.Read(pending, payload) != hl7::FrameReader::Next::kFrame) break;
      std::string message(payload);
      size_t index;
      {
        std::lock_guard<std::mutex> lock(mu_);
        // The index runs on across connections: if script_[0] hangs up, the first frame after the
        // reconnect gets script_[1].
        index = frames_.size();
        frames_.push_back(ReceivedFrame{message, std::chrono::steady_clock::now(), connection});
      }
      cv_.notify_all();
      Reply reply = index < script_.size() ? script_[index] : options_.defaultReply;
      std::string id = reply.controlId.empty() ? ControlIdOf(message) : reply.controlId;
      std::string ack = hl7::Frame(AckFor(message, reply.code, id));
      if (options_.log) {
        options_.log(platform::Sprintf("#%d control id %q, %d bytes on connection %d", index + 1,
                                       ControlIdOf(message), message.size(), connection));
      }
      bool ok = true;
      switch (reply.kind) {
        case Reply::Kind::kAck:
          ok = sendAll(peer, ack);
          break;
        case Reply::Kind::kRaw:
          ok = sendAll(peer, reply.bytes);
          break;
        case Reply::Kind::kSilent:
          break;
        case Reply::Kind::kHangup:
          finish(false);
          return;
        case Reply::Kind::kReset:
          finish(true);
          return;
        case Reply::Kind::kTrickle:
          for (char c : ack) {
            // Stops at the first failed send or interrupted pause, and ok then carries the failure
            // to the check below the switch.
            if (!(ok = sendAll(peer, std::string_view(&c, 1)) && pause(reply.gap))) break;
          }
          break;
        case Reply::Kind::kSplitFsCr:
          // The frame ends in FS CR, so leaving off its last byte holds back just the CR.
          ok = sendAll(peer, std::string_view(ack).substr(0, ack.size() - 1)) && pause(reply.gap) &&
               sendAll(peer, "\r");
          break;
        case Reply::Kind::kTwoAcks:
          ok = sendAll(peer, ack) && pause(reply.gap) && sendAll(peer, ack);
          break;
        case Reply::Kind::kCommitThen:
          // The commit ACK and the later ACK carry the same control ID, so the client can match
          // both to its message.
          ok = sendAll(peer, hl7::Frame(AckFor(message, "CA", id))) && pause(reply.gap) &&
               sendAll(peer, ack);
          break;
      }
      // index counts from 0: with a count of 3, the frame at index 2 is the last. Setting stop_
      // ends this connection and the accept loop in serve.
      if (options_.count > 0 && static_cast<int64_t>(index) + 1 >= options_.count) {
        {
          std::lock_guard<std::mutex> lock(mu_);
          done_ = true;
        }
        cv_.notify_all();
        stop_ = true;
      }
      if (!ok || stop_) {
        finish(false);
        return;
      }
    }

    if (stop_) break;
    // Above 0 is a byte count, 0 the end of the connection, and -2 means nothing to read yet.
    int n;
    if (peer.ssl != nullptr) {
      size_t got = 0;
      if (SSL_read_ex(peer.ssl, buf, sizeof buf, &got) == 1) {
        n = static_cast<int>(got);
      } else {
        int e = SSL_get_error(peer.ssl, 0);
        ERR_clear_error();
        n = (e == SSL_ERROR_WANT_READ || e == SSL_ERROR_WANT_WRITE) ? -2 : 0;
      }
    } else {
      ssize_t got = recv(fd, buf, sizeof buf, 0);
      n = got >= 0 ? static_cast<int>(got) : (errno == EAGAIN || errno == EINTR) ? -2 : 0;
    }
    if (n == 0) break;  // the client closed, or the connection failed
    if (n == -2) {
      waitPeer(fd);
      continue;
    }
    pending = std::string_view(buf, static_cast<size_t>(n));
    {
      std::lock_guard<std::mutex> lock(mu_);
      // Takes the bytes as read, before framing, so anything outside a frame is kept here as well.
      received_.append(buf, static_cast<size_t>(n));
    }
  }
  finish(false);
}

}  // namespace testkit
