#pragma once

// The command line of trellan-listener: the options with their validation, the flags that fill
// them, the usage text, and the run from the flags to the exit status.

#include <chrono>
#include <cstdint>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "hl7/charset.h"
#include "platform/error.h"
#include "platform/flags.h"
#include "platform/listen_flags.h"
#include "platform/text.h"
#include "platform/tls.h"
#include "tools/trellan-listener/rules.h"

namespace listener {

// The settings of one run, one field per flag; the defaults are those of the flags. -host,
// -port, -tls, -cert, -key, -client-ca, -idle, -max-conns, -max-frame and -timestamps are
// the fields of ListenFlags.
struct options : platform::ListenFlags {
  std::string ack = "AA";               // -ack
  std::string text;                     // -text
  std::vector<Rule> rules;              // -rule, in order
  platform::Nanos delay{0};             // -delay
  bool enhanced = false;                // -enhanced
  std::string save;                     // -save
  bool fsync = false;                   // -fsync
  bool verbose = false;                 // -v
  std::optional<hl7::Charset> charset;  // -charset
  int64_t count = 0;                    // -count
  bool showVersion = false;             // -version

  // Refuses values and combinations that make no sense, the first failing rule winning:
  // "-port must be 0-65535, got %d", "-ack must be one of AA, AE, AR, CA, CE, CR, none or
  // close, got %q",
  // "-delay must not be negative", "-idle must not be negative", "-count must not be
  // negative", "-max-frame must be 1 or more", "-max-conns must be 1 or more", "-fsync needs
  // -save", "-cert, -key and -client-ca need -tls", "-tls needs -cert and -key".
  platform::Error validate() const;
};

// Printed ahead of the listing of flags on -h and on a parse error.
inline constexpr std::string_view usageText =
    "trellan-listener receives HL7 v2 messages over MLLP and answers each with an ACK.\n"
    "\n"
    "Usage:\n"
    "  trellan-listener [-host 127.0.0.1] [-port 2575] [-ack AA] [-rule PATH=VALUE:ACTION]...\n"
    "  trellan-listener -tls -cert server.pem -key server.key [-client-ca ca.pem]\n"
    "\n"
    "Examples:\n"
    "  trellan-listener -port 2575 -save received.hl7\n"
    "  trellan-listener -rule 'PID-3.1=REJECT:AR' -rule 'MSH-9.2~A08:none'\n"
    "  trellan-listener -host 0.0.0.0 -ack AE -text 'test system down' -delay 500ms\n"
    "\n"
    "The first line on standard error is \"listening on HOST:PORT\". Each frame gets one\n"
    "line on standard output: the code sent (-- for none), MSH-10, MSH-9 and the peer.\n"
    "A rule's PATH is SEG-F[.C[.S]], [n] or [*] after SEG and F (MSH-9.2, PID-3[2].1);\n"
    "= compares the decoded text, trimmed, ~ looks for the text in it; ACTION is an ACK\n"
    "code, none (no ACK) or close. SIGINT, SIGTERM or SIGHUP stop it: the ACKs owed go\n"
    "out, then a summary. Exit code 0; 1: a message could not be saved (it was answered\n"
    "AE); 2: usage or set-up error.\n"
    "\n"
    "Flags:\n";

// Registers the flags on `flags`, bound to the fields of `opts`, and makes the usage
// function give usageText and the listing; after a parse error only the
// hint "Run trellan-listener -h for help." follows the error's line.
void defineFlags(platform::FlagSet& flags, options& opts);

// "trellan-listener <version> (<os>/<arch>)" and LF.
std::string versionLine();

// The whole run: parses `args` (without the program name), listens, serves until -count or
// a stop signal, writes the message lines to `out` and the rest to `errOut`, and returns the
// exit status: 0, 1 when a message could not be saved, 2 for a usage or set-up error.
int run(const std::vector<std::string>& args, std::ostream& out, std::ostream& errOut);

}  // namespace listener
