/*
 * Turns the command line into a running relay and its exit status. run lets defineFlags bind the
 * flags to an options object and validate check it, then builds the TLS configurations, opens the
 * record files, takes the stop signals and fits the number of pairs to the open-file limit. A
 * failure in one of these steps returns through kCommand.SetupError before the relay starts. The
 * relay gets the files and signals as plain pointers, so they must stay alive in run until
 * platform::Serve returns.
 */
#include "tools/trellan-proxy/main.h"

#include <algorithm>
#include <memory>

#include "platform/parse.h"
#include "platform/process.h"
#include "platform/serving.h"
#include "platform/stop_signals.h"
#include "platform/tls.h"
#include "platform/tls_flags.h"
#include "tools/trellan-proxy/records.h"
#include "tools/trellan-proxy/relay.h"

namespace proxy {

using platform::Error;
using platform::Errorf;
using platform::ErrorOr;
using platform::Sprintf;

namespace {

// A parse error's line is the proxy's, as every other line it writes.
constexpr platform::Command kCommand{.name = "trellan-proxy", .errorPrefix = "trellan-proxy: "};

// Descriptors kept for what is not a pair: the standard streams, the listening socket, the
// poller, the stop signals, the record files, the output threads' and name lookups' own.
constexpr int64_t kSpareDescriptors = 64;

}  // namespace

// Separates host and port first and checks the port's number last, so a missing port and a bad one
// give different errors. `port` is a view into `to`, while the host is copied and may outlive it.
ErrorOr<Upstream> ParseUpstream(std::string_view to) {
  Upstream u;
  std::string_view port;
  if (to.starts_with('[')) {
    size_t close = to.find(']');
    // The bracket must be followed by a colon: "[::1]" ends at it and is refused. In "[::1]:2575"
    // `close` is 4, so the host is the 3 characters from index 1 and the port starts at index 6.
    if (close == std::string_view::npos || close + 1 >= to.size() || to[close + 1] != ':') {
      return platform::Fail(Errorf("-to needs a port: HOST:PORT, got %q", to));
    }
    u.host = std::string(to.substr(1, close - 1));
    port = to.substr(close + 2);
  } else {
    size_t colon = to.rfind(':');
    // Exactly one colon passes. In "engine:2575" both searches give 6; in "::1:2575" they give 0
    // and 3.
    if (colon == std::string_view::npos || to.find(':') != colon) {
      // No colon, or an IPv6 address without brackets: no port can be told apart.
      return platform::Fail(Errorf("-to needs a port: HOST:PORT, got %q", to));
    }
    u.host = std::string(to.substr(0, colon));
    port = to.substr(colon + 1);
  }
  // Catches what the splits let through: "engine:" has no port, ":2575" no host, and "[]:2575"
  // nothing between its brackets.
  if (u.host.empty() || port.empty()) {
    return platform::Fail(Errorf("-to needs a port: HOST:PORT, got %q", to));
  }
  ErrorOr<int64_t> n = platform::ParseInt64(port);
  // Port 0 is refused here although -port accepts it: one can listen on a port the system picks,
  // but not connect to port 0.
  if (!n || *n < 1 || *n > 65535) {
    return platform::Fail(Errorf("-to port must be 1-65535, got %q", port));
  }
  u.port = *n;
  return u;
}

// Returns at the first rule that fails, so the order decides which message the user sees when
// several are broken. It works on the values alone and loads no certificate; run does that later,
// as set-up.
Error options::validate() const {
  if (to.empty())
    return Error::New("-to is missing: pass -to HOST:PORT, the receiver to forward to");
  if (ErrorOr<Upstream> u = ParseUpstream(to); !u) return u.error();
  if (Error err = CheckPort()) return err;
  if (timeout <= platform::Nanos(0)) return Error::New("-timeout must be above 0");
  if (connectTimeout <= platform::Nanos(0)) return Error::New("-connect-timeout must be above 0");
  if (drain < platform::Nanos(0)) return Error::New("-drain must not be negative");
  if (Error err = CheckIdle()) return err;
  if (Error err = CheckMaxConns()) return err;
  if (Error err = CheckMaxFrame()) return err;
  if (Error err = serverTLS().Check()) return err;
  // This comes before the pairing rule: a lone -to-cert without -to-tls is told about -to-tls, not
  // about the missing key.
  if (!toTLS && (!toCA.empty() || !toServername.empty() || !toCert.empty() || !toKey.empty())) {
    return Error::New("-to-ca, -to-servername, -to-cert and -to-key need -to-tls");
  }
  // True when just one of the two is given; neither and both pass.
  if (toCert.empty() != toKey.empty()) return Error::New("-to-cert and -to-key go together");
  return {};
}

// The flags write through pointers into `opts`, so it must stay in place until parsing is done.
void defineFlags(platform::FlagSet& flags, options& opts) {
  // A fresh object supplies the defaults, which keeps the member initializers the one place where
  // they are set; the help shows the same values.
  const options defaults;
  // A plain String, unlike the file flags below: an empty -to gets through parsing and validate
  // reports it as missing.
  flags.String(&opts.to, "to", defaults.to,
               "the receiver to forward to, HOST:PORT ([::1]:2575 for an IPv6 address)");
  opts.DefineListenFlags(
      flags,
      {.tls = "serve TLS 1.2 or later to the sender (needs -cert and -key)",
       .cert = "PEM certificate chain shown to the sender",
       .clientCA =
           "PEM CA certificate(s): require a sender certificate issued by them (mutual TLS)",
       .idle = "close a pair that passes nothing either way for this long; 0s: never",
       .maxConns = "pairs forwarded at once; more senders wait in the backlog",
       .maxFrame =
           "longest frame in bytes that is observed; a longer one is forwarded all the same"});
  flags.Duration(&opts.timeout, "timeout", defaults.timeout,
                 "a message without an ACK for this long is reported (it is still forwarded)");
  flags.Duration(&opts.connectTimeout, "connect-timeout", defaults.connectTimeout,
                 "connecting to the receiver, TLS handshake included, must end within this");
  flags.Duration(&opts.drain, "drain", defaults.drain,
                 "on a stop signal, how long the exchanges under way may take to finish");
  // NonEmptyString refuses an explicit empty value. Without that, -save "$FILE" with FILE unset
  // would look the same as no -save, and the run would go on without recording.
  flags.NonEmptyString(
      &opts.save, "save", defaults.save,
      "append every frame of both directions to this MLLP capture (trellan -file reads "
      "it)");
  flags.NonEmptyString(&opts.log, "log", defaults.log,
                       "append one JSON object per event (JSON Lines) to this file");
  flags.Bool(&opts.verbose, "v", defaults.verbose,
             "also print each frame with its direction, with <VT>, <CR> and <FS> shown");
  hl7::DefineCharsetFlag(flags, &opts.charset);
  flags.Bool(&opts.toTLS, "to-tls", defaults.toTLS,
             "connect to the receiver with TLS 1.2 or later");
  flags.NonEmptyString(
      &opts.toCA, "to-ca", defaults.toCA,
      "PEM CA certificate(s) to verify the receiver with, instead of the system store "
      "(needs -to-tls)");
  flags.NonEmptyString(
      &opts.toServername, "to-servername", defaults.toServername,
      "host name to verify in the receiver's certificate; defaults to the host of -to "
      "(needs -to-tls)");
  flags.NonEmptyString(
      &opts.toCert, "to-cert", defaults.toCert,
      "PEM client certificate, for receivers that require mutual TLS (needs -to-tls and "
      "-to-key)");
  flags.NonEmptyString(&opts.toKey, "to-key", defaults.toKey, "PEM private key for -to-cert");
  kCommand.DefineVersion(flags, &opts.showVersion);
  kCommand.SetHelp(flags, usageText);
}

std::string versionLine() { return kCommand.Version(); }

namespace {

// Without -to-tls the result is an empty pointer and not an error, so the caller can tell a plain
// connection from a failed set-up. The flag names are passed along so that errors name -to-ca or
// -to-cert/-to-key.
ErrorOr<platform::TlsConfigPtr> clientTLS(const options& opts, const Upstream& up) {
  if (!opts.toTLS) return platform::TlsConfigPtr();
  return platform::ClientTlsFlags{.host = up.host,
                                  .servername = opts.toServername,
                                  .ca = opts.toCA,
                                  .cert = opts.toCert,
                                  .key = opts.toKey,
                                  .caFlag = "-to-ca",
                                  .certKeyFlags = "-to-cert/-to-key"}
      .Config();
}

}  // namespace

int run(const std::vector<std::string>& args, std::ostream& out, std::ostream& errOut) {
  options opts;
  // Start gives a status when the run ends here, as after -h, -version, a parse error or a refusal
  // by validate. Otherwise `opts` is filled and checked, which the lines below rely on.
  if (std::optional<int> ended = kCommand.Start(
          args, [&](platform::FlagSet& flags) { defineFlags(flags, opts); }, opts.showVersion,
          nullptr, out, errOut, [&] { return opts.validate(); })) {
    return *ended;
  }
  Upstream up = *ParseUpstream(opts.to);  // validate has read it
  // Both TLS configurations are built before -save and -log are opened, so a bad certificate ends
  // the run without touching the record files.
  ErrorOr<platform::TlsServerConfigPtr> tls = opts.serverTLS().Config();
  if (!tls) return kCommand.SetupError(errOut, tls.error());
  ErrorOr<platform::TlsConfigPtr> toTLS = clientTLS(opts, up);
  if (!toTLS) return kCommand.SetupError(errOut, toTLS.error());

  // Declared ahead of the relay's configuration, which borrows them; they stay null when their
  // flag is not given.
  std::unique_ptr<RecordFile> save, log;
  if (!opts.save.empty()) {
    ErrorOr<std::unique_ptr<RecordFile>> opened = RecordFile::Open("-save", opts.save);
    if (!opened) return kCommand.SetupError(errOut, opened.error());
    save = std::move(*opened);
  }
  if (!opts.log.empty()) {
    ErrorOr<std::unique_ptr<RecordFile>> opened = RecordFile::Open("-log", opts.log);
    if (!opened) return kCommand.SetupError(errOut, opened.error());
    log = std::move(*opened);
  }
  // Taken before anything else could start a thread, so every thread leaves them blocked.
  ErrorOr<std::unique_ptr<platform::StopSignals>> signals =
      platform::StopSignals::New(platform::StopSignals::Second::kIsTaken);
  if (!signals) return kCommand.SetupError(errOut, signals.error());
  (*signals)->Hold();

  // Two descriptors a pair, two more while it dials: past what the limit on open files
  // allows, senders wait in the backlog rather than being accepted and then closed for want of
  // one to dial with.
  std::string lowered;
  const int64_t fileLimit = platform::RaiseOpenFileLimit();
  // 0 stands for a limit that could not be told, and leaves -max-conns as it was. The floor of 4
  // leaves room for one pair while it dials, even when the limit is below the spare count.
  const int64_t descriptors =
      fileLimit > 0 ? std::max<int64_t>(fileLimit - kSpareDescriptors, 4) : 0;
  // With a limit of 1024, 960 descriptors are left; 2 are set aside for dialing and the rest make
  // 479 pairs. A -max-conns of 479 or less is kept as given.
  if (const int64_t fit = (descriptors - 2) / 2; descriptors > 0 && opts.maxConns > fit) {
    // Changed in `opts` itself, before the configuration below copies it.
    opts.maxConns = std::max<int64_t>(fit, 1);
    lowered = Sprintf(
        "trellan-proxy: at most %d %s at once: the limit on open files is %d, two for each "
        "pair\n",
        opts.maxConns, opts.maxConns == 1 ? "pair" : "pairs", fileLimit);
  }

  // The cast of maxFrame to size_t relies on validate having refused values below 1, as a negative
  // one would turn into a huge limit. Frames are kept only if something uses their bytes: the
  // capture or the -v output.
  RelayConfig config{.host = opts.host,
                     .port = opts.port,
                     .upstream = up,
                     .tls = *tls,
                     .toTLS = *toTLS,
                     .connectTimeout = opts.connectTimeout,
                     .drain = opts.drain,
                     .idle = opts.idle,
                     .maxConns = opts.maxConns,
                     .descriptors = descriptors,
                     .verbose = opts.verbose,
                     .timestamps = opts.timestamps,
                     .charset = opts.charset,
                     .observer = {.maxFrame = static_cast<size_t>(opts.maxFrame),
                                  .timeout = opts.timeout,
                                  .keepFrames = save != nullptr || opts.verbose},
                     .save = save.get(),
                     .log = log.get()};
  return platform::Serve(
      "trellan-proxy", out, errOut,
      [&](platform::Output& outSink, platform::Output& errSink) {
        // Moves the configuration out, so this function can be called only once.
        return Relay::Start(std::move(config), RelayEnv::Real(), outSink, errSink, signals->get());
      },
      [&](const Relay& r) {
        // `lowered` is empty unless the number of pairs was cut, so the notice follows the two
        // fixed lines only when there is one.
        return r.ListeningLine() + "\n" + r.ForwardingLine() + "\n" + lowered;
      },
      [](const Relay& r) { return r.recordFailures() > 0 ? 1 : 0; });
}

}  // namespace proxy
