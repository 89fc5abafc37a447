#pragma once

// The command line of trellan-scrub: the options with their validation, the flags that fill
// them, the usage text, and the run from the flags to the exit status.

#include <ostream>
#include <string>
#include <string_view>
#include <vector>

#include "platform/clock.h"
#include "platform/error.h"
#include "platform/flags.h"

namespace scrub {

// The settings of one run, one field per flag; the defaults are those of the flags.
struct options {
  std::string keyFile;            // -key-file
  std::string rules;              // -rules
  std::string output;             // -o
  std::string format = "export";  // -format
  bool ids = false;               // -ids
  bool keepText = false;          // -keep-text
  bool check = false;             // -check
  bool showTable = false;         // -table
  bool showVersion = false;       // -version

  // "-format must be export or capture, got %q".
  platform::Error validate() const;
};

// Printed ahead of the listing of flags on -h.
inline constexpr std::string_view usageText =
    "trellan-scrub replaces the identifying values of HL7 v2 messages with stand-ins, the\n"
    "same value always the same stand-in, so that production messages can be replayed into a\n"
    "test system, compared with trellan-diff or attached to a ticket.\n"
    "\n"
    "Usage:\n"
    "  trellan-scrub [-key-file site.key] [-rules site.rules] [-o FILE] [FILE ...]\n"
    "  trellan-scrub -table [-rules site.rules]\n"
    "\n"
    "Examples:\n"
    "  trellan-scrub -key-file site.key -o day.safe.hl7 day.hl7\n"
    "  trellan-scrub -key-file site.key -ids -format capture capture.hl7 > capture.safe.hl7\n"
    "  trellan-scrub -check -key-file site.key -rules site.rules day.hl7 > /dev/null\n"
    "\n"
    "It reads files, - or standard input as trellan -file does (messages, batches, MLLP\n"
    "captures, ACKs too) and writes the messages to standard output or -o FILE, the values of\n"
    "the table (-table shows it) replaced: names from synthetic lists, identifiers with their\n"
    "length and character classes, a patient's dates moved by whole days, free text cleared.\n"
    "Stand-ins come from HMAC-SHA-256 under the -key-file's key; without one, a random key\n"
    "serves this run alone. Each replaced value is then looked for in the rest of its message\n"
    "and replaced there too, and named on standard error. The output can still hold what the\n"
    "table does not know of: read it before it leaves the site. Exit code 0; 1: -check found\n"
    "values; 2: usage or input error.\n"
    "\n"
    "Flags:\n";

// Registers the flags on `flags`, bound to the fields of `opts`, and makes the usage
// function write usageText and the listing to the set's output; after a parse error only the
// hint "Run trellan-scrub -h for help." follows the error's line.
void defineFlags(platform::FlagSet& flags, options& opts);

// "trellan-scrub <version> (<os>/<arch>)" and LF.
std::string versionLine();

// The whole run: parses `args` (without the program name), reads the inputs (standard input
// from descriptor `in`) and writes the scrubbed messages to -o FILE, else to descriptor
// `outFd` when it is 0 or more, else to `out`; diagnostics go to `errOut`. Returns the exit
// status: 0, 1 when -check found values, 2 for a usage, input or output error. Ages are
// reckoned on the day of `clock`'s wall time (UTC) in a message whose MSH-7 gives none.
int run(const std::vector<std::string>& args, int in, std::ostream& out, std::ostream& errOut,
        int outFd = -1, const platform::Clock& clock = platform::SystemClock());

}  // namespace scrub
