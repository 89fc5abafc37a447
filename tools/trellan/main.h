#pragma once

// The run of trellan: the options record with its validation and TLS settings, the reading
// of the input named by -file, and `run` itself. The flags that fill the record, the usage
// text and the version line are in command_line.h; the messages fed to the send loop in
// feed.h; the counting of results in tally.h; the result lines in report.h and the -log
// records in log.h.
//
// Which path a run takes: `run` reads the input once, whole, and goes over it twice with a
// BatchReader (split.h), first to report refused blocks and count the messages, then, as an
// InputFeed, to hand sendEach (send.h) one message at a time; each result is written and
// counted in a Tally as it comes, so no list of messages or results is held however large the
// input. `summary` and `exitCode` give the Tally's summary and status for a list of results
// already gathered (SendAll's), by the same rules as a run.

#include <chrono>
#include <cstdint>
#include <exception>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

#include "platform/clock.h"
#include "platform/error.h"
#include "platform/flags.h"
#include "platform/os.h"
#include "platform/stop_signals.h"
#include "platform/text.h"
#include "tools/trellan/command_line.h"
#include "tools/trellan/feed.h"
#include "tools/trellan/hl7.h"
#include "tools/trellan/progress.h"
#include "tools/trellan/send.h"
#include "tools/trellan/split.h"
#include "tools/trellan/tally.h"

namespace trellan {

using platform::Error;
using platform::ParseOutcome;
using platform::ParseResult;

// The largest allowed -rate, in messages per second.
inline constexpr int64_t maxRate = 100;

// The settings of one run, one field per flag; the defaults are those of the flags.
struct options {
  std::string file;                                    // -file
  std::string host = "localhost";                      // -host
  std::string msgType;                                 // -type
  int64_t port = 2575;                                 // -port
  bool sample = false;                                 // -sample
  bool verbose = false;                                // -v
  bool showVersion = false;                            // -version
  platform::Nanos timeout = std::chrono::seconds(35);  // -timeout
  double rate = 5;                                     // -rate
  bool tlsOn = false;                                  // -tls
  bool insecure = false;                               // -insecure
  bool newID = false;                                  // -new-id
  bool raw = false;                                    // -raw
  bool enhanced = false;                               // -enhanced
  std::string log;                                     // -log
  std::string ca;                                      // -ca
  std::string cert;                                    // -cert
  std::string key;                                     // -key
  std::string servername;                              // -servername

  // Refuses combinations and values that make no sense, the first failing rule winning:
  // "use -file or -sample, not both", "nothing to send: pass -file <path>, -file - for stdin,
  // or -sample", "-type only applies to -sample", "-new-id only applies to -file: -sample
  // always uses a fresh control ID", "-raw only applies to -file", "-port must be 1-65535, got %d",
  // "-rate must be above 0 and at most 100 per second", "-timeout must be above 0, for example
  // 35s", "-ca, -insecure, -cert, -key and -servername need -tls", "use -ca or -insecure, not
  // both", "-cert and -key go together". Reads only the record.
  Error validate() const;

  // The TLS client settings of the run: none (a null pointer) without -tls. Errors:
  // "cannot read -ca: %v", "-ca %s holds no PEM certificate", "cannot load -cert/-key: %v".
  ErrorOr<TlsConfigPtr> tlsConfig() const;
};

// The input of a file run. `name` is "stdin" or the path as given, on failure too; on failure
// `data` is empty.
struct InputData {
  platform::Contents data;
  std::string name;
  Error err;
};

// Reads the descriptor `in` (standard input) from its offset to its end when `path` is exactly
// "-", else the whole file at `path`, into memory of the process's own: what is split and sent
// is what was read, whatever happens to the file afterwards. Errors: "cannot read stdin: %v",
// "cannot read %s: %v", with the operating system's text for the failure ("no such file or
// directory", "is a directory", "permission denied", "cannot allocate memory"), or "it changed
// while it was read" for a regular file that moved meanwhile.
InputData readInput(std::string_view path, int in);

// The whole run: parses `args` (without the program name), reads the input from the
// descriptor `in` for "-file -", sends, writes results to `out` and diagnostics to `errOut`,
// and returns the exit status: 0 all accepted, 1 any not accepted or any block refused, 2
// usage or input error.
int run(const std::vector<std::string>& args, int in, std::ostream& out, std::ostream& errOut);

// The same, keeping the status line of a run of more than one message on `terminal` while
// sending (with the terminal off, exactly the run above), holding the stop signals `stop`
// (may be null: none) once messages may reach the listener, and reading every time from
// `clock`: the schedule, the deadlines, the new control IDs, the sample's MSH-7 and the -log
// records' times.
int run(const std::vector<std::string>& args, int in, std::ostream& out, std::ostream& errOut,
        const ProgressTerminal& terminal, platform::StopSignals* stop = nullptr,
        const platform::Clock& clock = platform::SystemClock());

// What the entry point does with anything that escaped `run`: writes one line,
// "trellan: out of memory" (std::bad_alloc, std::length_error), "trellan: unexpected
// failure: <what()>" (any other std::exception, its text kept to one printable line) or
// "trellan: unexpected failure", to `errOut`, and returns the status: 1 when `sendingBegun`
// (messages may have reached the listener), else 2. Never throws.
int unexpectedFailure(std::exception_ptr failure, bool sendingBegun, std::ostream& errOut) noexcept;

// The Tally's summary of these results.
std::string summary(const std::vector<Result>& results, size_t rejected);

// The Tally's exit status for these results.
int exitCode(const std::vector<Result>& results, size_t rejected);

}  // namespace trellan
