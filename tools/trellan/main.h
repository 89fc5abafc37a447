#pragma once

// The command line of trellan: the options record with its validation, the flags that fill
// it, the usage text, the version line, and the reading of the input named by -file.
//
// Which path a run takes: `run` reads the input once, whole, and goes over it twice with a
// BatchReader (split.h), first to report refused blocks and count the messages, then, as an
// InputFeed, to hand sendEach (send.h) one message at a time; each result is written and
// counted in a Tally as it comes, so no list of messages or results is held however large the
// input. `summary` and `exitCode` give the Tally's summary and status for a list of results
// already gathered (SendAll's), by the same rules as a run.

#include <array>
#include <chrono>
#include <cstdint>
#include <exception>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

#include "hl7/ack_codes.h"
#include "platform/error.h"
#include "platform/flags.h"
#include "platform/os.h"
#include "platform/stop_signals.h"
#include "platform/text.h"
#include "tools/trellan/hl7.h"
#include "tools/trellan/progress.h"
#include "tools/trellan/send.h"
#include "tools/trellan/split.h"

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

// Printed ahead of the listing of flags on -h and on a parse error.
inline constexpr std::string_view usageText =
    "trellan sends HL7 v2 messages to an MLLP listener and prints each ACK.\n"
    "\n"
    "Usage:\n"
    "  trellan -sample [-type ADT^A01] [-host localhost] [-port 2575]\n"
    "  trellan -file message.hl7 [-host localhost] [-port 2575] [-rate 5]\n"
    "  trellan -file - < message.hl7\n"
    "\n"
    "Examples:\n"
    "  trellan -sample -host localhost -port 2575\n"
    "  trellan -file export.hl7 -host mllp.example.org -port 2575 -rate 2\n"
    "  trellan -sample -host mllp.example.org -port 2576 -tls -ca ca.pem\n"
    "\n"
    "Each message gets one line: ACK code, control ID (MSH-10), and MSA-3 or what\n"
    "the code means. Exit code 0: every message got AA (CA counts, and is shown);\n"
    "1: AE, AR, CE, CR, no ACK, an ACK for another message, or a timeout;\n"
    "2: usage or file error.\n"
    "\n"
    "Flags:\n";

// Registers the flags of trellan on `flags`, bound to the fields of `opts` (which take their
// defaults), and makes the usage function give usageText and the listing. Both must outlive
// the set's use.
void defineFlags(platform::FlagSet& flags, options& opts);

// Parses the arguments (without the program name) into `opts` with the parser named
// "trellan". On kHelp and kError the usage (and the error line) are already written to
// `errOut`; on kOk nothing is written and the positional arguments are returned.
ParseResult parseFlags(const std::vector<std::string>& args, options& opts, std::ostream& errOut);

// "trellan <version> (<os>/<arch>)" and LF, with the operating system and processor of the
// build in lower case (linux/amd64, darwin/arm64, windows/386, ...).
std::string versionLine();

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

// Many short texts one after the other in one string.
struct TextList {
  std::string text;
  std::vector<size_t> ends;  // where each ends in `text`
  void add(std::string_view t) {
    text.append(t);
    ends.push_back(text.size());
  }
  size_t size() const { return ends.size(); }
  std::string_view at(size_t i) const {
    size_t from = i == 0 ? 0 : ends[i - 1];
    return std::string_view(text).substr(from, ends[i] - from);
  }
};

// The messages of a file run as the send loop takes them: the input split again, one message
// at a time, each built framed (with `raw`, from its bytes as they stand in the input), with
// the control IDs chosen before sending put in when there are any (`newIDs`, in message
// order). The splitting before sending counted `messages`; never
// hands out more than were counted (or than IDs were chosen for), and says so in err() when
// the count does not come out the same. With `originals` (may be null), each message handed
// out carries the control ID it had in the input, in message order, as its OriginalID.
// `input`, `newIDs` and `originals` must outlive it.
class InputFeed : public MessageFeed {
 public:
  InputFeed(std::string_view input, size_t messages, const std::vector<int64_t>& newIDs,
            bool raw = false, const TextList* originals = nullptr);

  bool Next(MessageRef& m) override;
  void TextsNoLongerNeeded() override {
    reader_.setWithText(false);
    textsWanted_ = false;
  }

  // Once Next has said false: none when exactly the messages counted were handed out, else
  // "more messages than the %d counted before sending: #%d and later messages were not sent"
  // (with the block number of the first message not handed out) or "%d messages found while
  // sending, not the %d counted before".
  const Error& err() const { return err_; }

 private:
  BatchReader reader_;
  const std::vector<int64_t>& newIDs_;
  const TextList* originals_;
  size_t counted_;
  size_t next_ = 0;
  bool done_ = false;
  bool textsWanted_ = true;
  std::string id_;
  Error err_;
};

// The whole run: parses `args` (without the program name), reads the input from the
// descriptor `in` for "-file -", sends, writes results to `out` and diagnostics to `errOut`,
// and returns the exit status: 0 all accepted, 1 any not accepted or any block refused, 2
// usage or input error.
int run(const std::vector<std::string>& args, int in, std::ostream& out, std::ostream& errOut);

// The same, keeping the status line of a run of more than one message on `terminal` while
// sending (with the terminal off, exactly the run above), and holding the stop signals `stop`
// (may be null: none) once messages may reach the listener.
int run(const std::vector<std::string>& args, int in, std::ostream& out, std::ostream& errOut,
        const ProgressTerminal& terminal, platform::StopSignals* stop = nullptr);

// What the entry point does with anything that escaped `run`: writes one line,
// "trellan: out of memory" (std::bad_alloc, std::length_error), "trellan: unexpected
// failure: <what()>" (any other std::exception, its text kept to one printable line) or
// "trellan: unexpected failure", to `errOut`, and returns the status: 1 when `sendingBegun`
// (messages may have reached the listener), else 2. Never throws.
int unexpectedFailure(std::exception_ptr failure, bool sendingBegun, std::ostream& errOut) noexcept;

// What the summary and the exit status need of the results, counted as they come, so that
// the results themselves need not be kept.
struct Tally {
  int64_t messages = 0;
  std::array<int64_t, hl7::kAckCodes.size()> codes{};  // answered messages by code, in that order
  int64_t errors = 0;                                  // every other result
  bool allOK = true;

  void add(const Result& r);
  // "%d messages: %s; %d errors; %d rejected": the codes counted in the order AA, CA, AE, AR,
  // CE, CR ("no ACKs" when none).
  std::string Summary(size_t rejected) const;
  // 1 when any block was refused or any result is not OK, else 0.
  int ExitCode(size_t rejected) const;
};

// The record of one result in the -log file, a JSON object on one line (LF included), taken
// at `at`: "time" (UTC, RFC 3339 with microseconds), "event" ("result"), "index", "conn",
// "control_id", "original_id", "verdict" (accepted, commit-accepted, negative, uncertain,
// not-sent), "ack_code", "text", "err", "latency_ms" (to the microsecond), "bytes", "offset";
// a key without a value for this result is left out.
void appendResultRecord(std::string& out, const Result& r,
                        std::chrono::system_clock::time_point at);

// The record of the summary: "time", "event" ("summary"), "messages", "codes" (each code
// counted, in the summary's order), "errors", "rejected".
void appendSummaryRecord(std::string& out, const Tally& tally, size_t rejected,
                         std::chrono::system_clock::time_point at);

// The Tally's summary of these results.
std::string summary(const std::vector<Result>& results, size_t rejected);

// The Tally's exit status for these results.
int exitCode(const std::vector<Result>& results, size_t rejected);

}  // namespace trellan
