#pragma once

// The command line of trellan-diff: the options with their validation, the flags that fill
// them, the usage text, and the run from the flags to the exit status.

#include <cstddef>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "hl7/charset.h"
#include "platform/error.h"
#include "platform/flags.h"
#include "tools/trellan-diff/compare.h"

namespace diff {

// The settings of one run, one field per flag; the defaults are those of the flags.
struct options {
  std::string key = "MSH-10";            // -key
  std::vector<std::string> ignoreTexts;  // -ignore, as written
  bool strict = false;                   // -strict
  bool acks = false;                     // -acks
  bool verbose = false;                  // -v
  bool all = false;                      // -all
  std::string log;                       // -log
  std::string junit;                     // -junit
  std::optional<hl7::Charset> charset;   // -charset
  bool showVersion = false;              // -version
  std::string baseline, candidate;       // the two inputs; "-" is standard input

  // Refuses values and combinations that make no sense, the first failing rule winning:
  // "BASELINE and CANDIDATE are both needed", "-key ...: <what is wrong with the path>",
  // "-ignore ...: <what is wrong>", "BASELINE and CANDIDATE cannot both be standard input",
  // "-log and -junit cannot be the same file".
  platform::Error validate() const;
};

// Printed ahead of the listing of flags on -h and on a parse error.
inline constexpr std::string_view usageText =
    "trellan-diff compares two sets of HL7 v2 messages, message by message and field by\n"
    "field: the output of an old and of a new interface, fed the same messages.\n"
    "\n"
    "Usage:\n"
    "  trellan-diff [-key MSH-10] [-ignore [TYPE:]PATH]... [-strict] [-acks] [-v] [-all]\n"
    "               [-log FILE] [-junit FILE] BASELINE CANDIDATE\n"
    "\n"
    "Examples:\n"
    "  trellan-diff old-out.hl7 new-out.hl7\n"
    "  trellan-diff -key PID-3.1,MSH-9 -ignore MSH-10 old-out.hl7 new-out.hl7\n"
    "  trellan-diff -v -ignore 'ADT^A08:PV1-44' -log diff.jsonl -junit diff.xml old.hl7 new.hl7\n"
    "\n"
    "BASELINE and CANDIDATE are files of any input trellan -file reads (one message, batches,\n"
    "MLLP captures, exports, -save files of the listener and the proxy); - is standard input.\n"
    "Messages pair by -key; each pair that differs gets a line on standard output,\n"
    "\"DIFF  KEY  MSH-9  N fields: PATH, ...\", and so does each message without a\n"
    "counterpart (MISSING: only in BASELINE, EXTRA: only in CANDIDATE). Trailing empty\n"
    "parts, segment ends, the separators MSH-1 and MSH-2 and the time MSH-7 do not count\n"
    "unless -strict. A summary goes to standard error. Exit code 0: nothing differs; 1:\n"
    "something differs, is missing or extra; 2: usage or input error.\n"
    "\n"
    "Flags:\n";

// Registers the flags on `flags`, bound to the fields of `opts`, and makes the usage function
// write usageText and the listing to the set's output; after a parse error only the hint "Run
// trellan-diff -h for help." follows the error's line.
void defineFlags(platform::FlagSet& flags, options& opts);

// "trellan-diff <version> (<os>/<arch>)" and LF.
std::string versionLine();

// What a run may be told beyond its flags (the tests make the window small).
struct RunLimits {
  size_t heldLimit = size_t{64} << 20;  // bytes of waiting messages kept in memory
};

// The whole run: parses `args` (without the program name), compares, writes the lines to
// `out` and the summary and errors to `errOut`, and returns the exit status: 0 when nothing
// differs, 1 when something differs or is missing or extra, 2 for a usage or input error.
// `in` is the descriptor "-" reads.
int run(const std::vector<std::string>& args, int in, std::ostream& out, std::ostream& errOut,
        const RunLimits& limits = {});

}  // namespace diff
