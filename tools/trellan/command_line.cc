/*
 * Binds the command-line flags to the options record and hands parsing and the version line to the
 * shared command object. parseFlags passes defineFlags as a callback, so the flags are registered
 * on the set that the parser supplies, and parsed values land in the caller's options. Conditions
 * named in the help texts, such as -cert needing -key, are only described at this point, not
 * checked.
 */
#include "tools/trellan/command_line.h"

#include "platform/text.h"
#include "tools/trellan/hl7.h"
#include "tools/trellan/main.h"

namespace trellan {

using platform::Sprintf;

// The usage function holds a reference to the flag set and builds the listing when it is called,
// so the set must still exist then. It does not refer to the options.
void defineFlags(platform::FlagSet& flags, options& opts) {
  // A fresh record supplies the default of each flag bound below, so a default is changed in the
  // options type and the help follows.
  const options defaults;
  // Gives "ADT^A01, ADT^A04, ADT^A08, ORU^R01", from the same array that BuildSample checks
  // against, so a type added there shows up in the help too.
  std::string types;
  for (std::string_view t : sampleTypes) {
    if (!types.empty()) types += ", ";
    types += t;
  }
  flags.String(&opts.file, "file", defaults.file,
               "HL7 v2 file to send: one message, a batch (FHS/BHS), an MLLP capture or a "
               "Mirth/Rhapsody export; - reads stdin");
  flags.Bool(&opts.sample, "sample", defaults.sample,
             "send a built-in synthetic message (TESTPATIENT, MSH-11=T) with a fresh control ID");
  flags.String(&opts.msgType, "type", defaults.msgType,
               "message type for -sample: " + types + " (default ADT^A01)");
  flags.String(&opts.host, "host", defaults.host, "listener host");
  flags.Int64(&opts.port, "port", defaults.port, "listener port");
  flags.Duration(&opts.timeout, "timeout", defaults.timeout,
                 "how long to wait to connect, and for each ACK; longer than the listener's 30s "
                 "MLLP_TIMEOUT");
  // The limit is printed from maxRate, so the help can't drift from the constant; a higher value
  // is not refused here.
  flags.Float64(&opts.rate, "rate", defaults.rate,
                Sprintf("messages per second for multi-message files (at most %d)", maxRate));
  flags.Bool(&opts.tlsOn, "tls", defaults.tlsOn, "connect with TLS 1.2 or later");
  flags.String(&opts.ca, "ca", defaults.ca,
               "PEM CA certificate(s) to verify the listener with, instead of the system store "
               "(needs -tls)");
  flags.Bool(&opts.insecure, "insecure", defaults.insecure,
             "do not verify the listener's certificate; for testing only (needs -tls)");
  flags.String(&opts.cert, "cert", defaults.cert,
               "PEM client certificate, for listeners that require mutual TLS (needs -tls and "
               "-key)");
  flags.String(&opts.key, "key", defaults.key, "PEM private key for -cert");
  flags.String(&opts.servername, "servername", defaults.servername,
               "host name to verify in the listener's certificate; defaults to -host (needs "
               "-tls)");
  flags.Bool(&opts.newID, "new-id", defaults.newID,
             "give each message from -file a fresh MSH-10, so a resent file is not dropped as a "
             "duplicate (-v shows old -> new)");
  flags.Bool(&opts.raw, "raw", defaults.raw,
             "send each message from -file byte for byte as it stands there, segment ends "
             "included (default: each segment ended by CR)");
  flags.Bool(&opts.enhanced, "enhanced", defaults.enhanced,
             "for enhanced-mode receivers: after a commit ACK (CA), wait for the application "
             "ACK and report that");
  flags.String(&opts.log, "log", defaults.log,
               "also write each result, then the summary, to this file as JSON lines (one "
               "object a line), as they come");
  flags.Bool(&opts.verbose, "v", defaults.verbose,
             "also print each raw ACK, with <VT>, <CR> and <FS> shown");
  command.DefineVersion(flags, &opts.showVersion);
  // After a parse error too the whole usage follows.
  flags.SetUsage([&flags] { return std::string(usageText) + flags.Defaults(); });
}

// The callback borrows the options by reference, so it must not be kept beyond this call.
ParseResult parseFlags(const std::vector<std::string>& args, options& opts, std::ostream& errOut) {
  return command.Parse(args, [&](platform::FlagSet& flags) { defineFlags(flags, opts); }, errOut);
}

std::string versionLine() { return command.Version(); }

}  // namespace trellan
