/*
 * Turns a command line into a running MLLP listener and its exit status. The flags write straight
 * into one options object, which is checked as a whole and then copied into the ServerConfig that
 * the server is started with. Set-up has a fixed order: TLS configuration, capture file, stop
 * signals, then the server, and a failure at one step ends the run before the next begins. The
 * capture and the signals belong to run and are lent to the server as plain pointers, so both have
 * to outlive the call of platform::Serve.
 */
#include "tools/trellan-listener/main.h"

#include <memory>

#include "platform/serving.h"
#include "platform/stop_signals.h"
#include "platform/tls.h"
#include "tools/trellan-listener/ack.h"
#include "tools/trellan-listener/capture.h"
#include "tools/trellan-listener/server.h"

namespace listener {

using platform::Error;
using platform::Errorf;
using platform::ErrorOr;

namespace {

// Flag parsing, the version line and the set-up errors all go through this one object, so they
// share one program name.
constexpr platform::Command kCommand{.name = "trellan-listener"};

}  // namespace

// An empty Error means that all checks passed. With -port 70000 -ack OK only the port is reported,
// since the first return ends the checks.
Error options::validate() const {
  if (Error err = CheckPort()) return err;
  // run parses ack again and dereferences the result without a test, which is valid only because
  // this check came first.
  if (!ParseAction(ack)) {
    return Errorf("-ack must be one of AA, AE, AR, CA, CE, CR, none or close, got %q", ack);
  }
  if (delay < platform::Nanos(0)) return Error::New("-delay must not be negative");
  if (Error err = CheckIdle()) return err;
  if (count < 0) return Error::New("-count must not be negative");
  if (Error err = CheckMaxFrame()) return err;
  if (Error err = CheckMaxConns()) return err;
  if (fsync && save.empty()) return Error::New("-fsync needs -save");
  // Looks at how the TLS flags go together; the configuration itself is built later, by Config()
  // in run.
  if (Error err = serverTLS().Check()) return err;
  return {};
}

void defineFlags(platform::FlagSet& flags, options& opts) {
  // The defaults are read from a fresh object, so the member initialisers in the header are their
  // one source, for the help text too.
  const options defaults;
  opts.DefineListenFlags(
      flags, {.tls = "serve TLS 1.2 or later (needs -cert and -key)",
              .cert = "PEM certificate chain of the listener",
              .clientCA =
                  "PEM CA certificate(s): require a client certificate issued by them (mutual TLS)",
              .idle = "close a connection that sends nothing for this long; 0s: never",
              .maxConns = "connections served at once; more wait in the backlog",
              .maxFrame = "longest frame in bytes; a longer one closes its connection"});
  flags.String(&opts.ack, "ack", defaults.ack,
               "the answer to every message no -rule decides: an ACK code (AA, AE, AR, CA, CE, "
               "CR), none (no ACK) or close (hang up)");
  flags.String(&opts.text, "text", defaults.text, "MSA-3 (and ERR text) of the -ack answer");
  // ParseRule runs while the flags are being parsed, so a malformed rule is a parse error and
  // validate is not reached.
  flags.Repeated<Rule>(
      &opts.rules, "rule",
      "PATH=VALUE:ACTION or PATH~TEXT:ACTION, repeatable, the first match deciding;\n"
      "PATH is SEG-F[.C[.S]], [n] or [*] after SEG and F (e.g. 'PID-3[*].1=X:AR');\n"
      "ACTION is an ACK code, none or close (e.g. 'PID-3.1=REJECT:AR'); an ACK code\n"
      "may be followed by :TEXT, its MSA-3 (e.g. 'PID-3.1=BADPAT9:AR:unknown patient')",
      ParseRule);
  flags.Duration(&opts.delay, "delay", defaults.delay,
                 "wait this long before each ACK (other connections go on)");
  flags.Bool(&opts.enhanced, "enhanced", defaults.enhanced,
             "enhanced mode: a commit ACK (CA) first, then the application ACK");
  // An empty value is refused at parsing. An empty opts.save therefore means that the flag was not
  // given, which validate and run both rely on.
  flags.NonEmptyString(&opts.save, "save", defaults.save,
                       "append every frame received to this MLLP capture (trellan -file reads it)");
  flags.Bool(&opts.fsync, "fsync", defaults.fsync,
             "make each saved message durable (fsync) before its ACK (needs -save)");
  flags.Bool(&opts.verbose, "v", defaults.verbose,
             "also print each message, with <VT>, <CR> and <FS> shown");
  hl7::DefineCharsetFlag(flags, &opts.charset);
  flags.Int64(&opts.count, "count", defaults.count, "stop after this many messages; 0: never");
  kCommand.DefineVersion(flags, &opts.showVersion);
  kCommand.SetHelp(flags, usageText);
}

std::string versionLine() { return kCommand.Version(); }

int run(const std::vector<std::string>& args, std::ostream& out, std::ostream& errOut) {
  options opts;
  // A value here means the run is already over: help and version end with 0, a usage error with 2.
  // The version is answered before validate is asked, so -version succeeds even beside a bad
  // -port.
  if (std::optional<int> ended = kCommand.Start(
          args, [&](platform::FlagSet& flags) { defineFlags(flags, opts); }, opts.showVersion,
          nullptr, out, errOut, [&] { return opts.validate(); })) {
    return *ended;
  }
  ErrorOr<platform::TlsServerConfigPtr> tls = opts.serverTLS().Config();
  if (!tls) return kCommand.SetupError(errOut, tls.error());

  // Stays null without -save, and the config then carries a null capture pointer.
  std::unique_ptr<Capture> capture;
  if (!opts.save.empty()) {
    ErrorOr<std::unique_ptr<Capture>> opened = Capture::Open(opts.save, opts.fsync);
    if (!opened) return kCommand.SetupError(errOut, opened.error());
    capture = std::move(*opened);
  }
  // From here on a stop signal stops the loop (each one is taken and named), not the process.
  ErrorOr<std::unique_ptr<platform::StopSignals>> signals =
      platform::StopSignals::New(platform::StopSignals::Second::kIsTaken);
  if (!signals) return kCommand.SetupError(errOut, signals.error());
  (*signals)->Hold();
  // A write to a -save pipe that nobody reads can block; tied to the signals, that wait ends at a
  // stop and the frame is answered AE.
  if (capture) capture->WaitOnlyUntil(signals->get());

  // validate has made sure that maxFrame is 1 or more, so its cast to size_t cannot wrap a
  // negative number into a huge limit.
  ServerConfig config{.host = opts.host,
                      .port = opts.port,
                      .ack = *ParseAction(opts.ack),  // validate has read it
                      .text = opts.text,
                      .rules = opts.rules,
                      .delay = opts.delay,
                      .enhanced = opts.enhanced,
                      .count = opts.count,
                      .verbose = opts.verbose,
                      .charset = opts.charset,
                      .timestamps = opts.timestamps,
                      .maxFrame = static_cast<size_t>(opts.maxFrame),
                      .idle = opts.idle,
                      .maxConns = opts.maxConns,
                      .tls = *tls,
                      .capture = capture.get()};
  // The start callback moves config away, so it can do its work once only. The last callback makes
  // the exit status from failed saves alone: an AE chosen by -ack or a rule still ends with 0.
  return platform::Serve(
      "trellan-listener", out, errOut,
      [&](platform::Output& outSink, platform::Output& errSink) {
        return Server::Start(std::move(config), ServerEnv::Real(), outSink, errSink,
                             signals->get());
      },
      [](const Server& s) { return s.ListeningLine() + "\n"; },
      [](const Server& s) { return s.counts().saveFailures > 0 ? 1 : 0; });
}

}  // namespace listener
