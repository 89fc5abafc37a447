#pragma once

// The command line of trellan-proxy: the options with their validation, the flags that fill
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

namespace proxy {

// Where the receiver is: -to HOST:PORT taken apart. `host` is without brackets.
struct Upstream {
  std::string host;
  int64_t port = 0;
};

// Takes -to apart: "host:port", "192.0.2.7:2575", "[::1]:2575". Errors: "-to needs a port:
// HOST:PORT, got %q", "-to port must be 1-65535, got %q".
platform::ErrorOr<Upstream> ParseUpstream(std::string_view to);

// The settings of one run, one field per flag; the defaults are those of the flags. -host,
// -port, -tls, -cert, -key, -client-ca, -idle, -max-conns, -max-frame and -timestamps are
// the fields of ListenFlags.
struct options : platform::ListenFlags {
  std::string to;                                             // -to
  platform::Nanos timeout = std::chrono::seconds(30);         // -timeout
  platform::Nanos connectTimeout = std::chrono::seconds(10);  // -connect-timeout
  platform::Nanos drain = std::chrono::seconds(1);            // -drain
  std::string save;                                           // -save
  std::string log;                                            // -log
  bool verbose = false;                                       // -v
  std::optional<hl7::Charset> charset;                        // -charset
  bool toTLS = false;                                         // -to-tls
  std::string toCA;                                           // -to-ca
  std::string toServername;                                   // -to-servername
  std::string toCert;                                         // -to-cert
  std::string toKey;                                          // -to-key
  bool showVersion = false;                                   // -version

  // Refuses values and combinations that make no sense, the first failing rule winning:
  // "-to is missing: pass -to HOST:PORT, the receiver to forward to", ParseUpstream's errors,
  // "-port must be 0-65535, got %d", "-timeout must be above 0", "-connect-timeout must be
  // above 0", "-drain must not be negative", "-idle must not be negative", "-max-conns must be
  // 1 or more", "-max-frame must be 1 or more", "-cert, -key and -client-ca need -tls", "-tls
  // needs -cert and -key", "-to-ca, -to-servername, -to-cert and -to-key need -to-tls",
  // "-to-cert and -to-key go together".
  platform::Error validate() const;
};

// Printed ahead of the listing of flags on -h and on a parse error.
inline constexpr std::string_view usageText =
    "trellan-proxy forwards MLLP traffic between a sender and its receiver, unchanged,\n"
    "and shows each message with its ACK, its latency and every framing fault.\n"
    "\n"
    "Usage:\n"
    "  trellan-proxy -to HOST:PORT [-host 127.0.0.1] [-port 2575] [-save FILE] [-log FILE]\n"
    "  trellan-proxy -to HOST:PORT -tls -cert server.pem -key server.key [-client-ca ca.pem]\n"
    "  trellan-proxy -to HOST:PORT -to-tls [-to-ca ca.pem] [-to-cert c.pem -to-key c.key]\n"
    "\n"
    "Examples:\n"
    "  trellan-proxy -port 2575 -to engine.example.org:2575\n"
    "  trellan-proxy -port 2575 -to engine.example.org:6661 -save seen.hl7 -log seen.jsonl\n"
    "  trellan-proxy -tls -cert proxy.pem -key proxy.key -to engine.example.org:6661 -to-tls\n"
    "\n"
    "The first lines on standard error are \"listening on HOST:PORT\" and \"forwarding to\n"
    "HOST:PORT\". Each message gets one line on standard output: the ACK code (-- for\n"
    "none), MSH-10, MSH-9, the time from the message to its ACK and the sender, with any\n"
    "problem in brackets. Every byte is forwarded as it came, both ways. SIGINT, SIGTERM\n"
    "or SIGHUP stop it: the exchanges under way finish (at most -drain), then a summary.\n"
    "Exit code 0; 1: a record could not be written; 2: usage or set-up error.\n"
    "\n"
    "Flags:\n";

// Registers the flags on `flags`, bound to the fields of `opts`, and makes the usage
// function give usageText and the listing; after a parse error only the
// hint "Run trellan-proxy -h for help." follows the error's line.
void defineFlags(platform::FlagSet& flags, options& opts);

// "trellan-proxy <version> (<os>/<arch>)" and LF.
std::string versionLine();

// The whole run: parses `args` (without the program name), listens, forwards until a stop
// signal, writes the message lines to `out` and the rest to `errOut`, and returns the exit
// status: 0, 1 when a record could not be written, 2 for a usage or set-up error.
int run(const std::vector<std::string>& args, std::ostream& out, std::ostream& errOut);

}  // namespace proxy
