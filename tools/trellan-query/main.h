#pragma once

// The command line of trellan-query: the options with their validation, the flags that fill
// them, the usage text, and the run from the flags to the exit status.

#include <cstdint>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

#include "hl7/charset.h"
#include "hl7/path.h"
#include "platform/error.h"
#include "platform/flags.h"

namespace query {

// The settings of one run, one field per flag; the defaults are those of the flags.
struct options {
  std::vector<hl7::Condition> where;    // -where, in order
  std::string select;                   // -select
  std::string format;                   // -format; empty: tsv
  bool show = false;                    // -show
  std::string count;                    // -count
  bool json = false;                    // -json
  int64_t limit = 0;                    // -limit
  std::optional<hl7::Charset> charset;  // -charset
  bool showVersion = false;             // -version

  // Refuses values and combinations that make no sense: "-limit must not be negative",
  // "-format needs -select", "%s and %s cannot be used together" (two of -select, -show,
  // -count and -json), the paths' own errors.
  platform::Error validate() const;
};

// Printed ahead of the listing of flags on -h and on a parse error.
inline constexpr std::string_view usageText =
    "trellan-query reads HL7 v2 messages from files and writes those that match, or values\n"
    "from them.\n"
    "\n"
    "Usage:\n"
    "  trellan-query [-where COND]... [-select PATH,... [-format tsv|csv|jsonl|table]]\n"
    "                [-show | -count PATH | -json] [-limit N] [-charset NAME] [FILE ...]\n"
    "\n"
    "Examples:\n"
    "  trellan-query -where PID-3.1=12345 day.hl7 > pick.hl7\n"
    "  trellan-query -select MSH-10,PID-3.1,PID-5 -format csv day.hl7\n"
    "  trellan-query -count MSH-9 -where 'MSH-9.1!=ACK' day.hl7\n"
    "  trellan-query -show -where MSH-10=MSG00042 day.hl7\n"
    "  trellan-query -where 'OBX[*]-3.1=GLU' -select 'OBX[*]-5' -format jsonl day.hl7\n"
    "\n"
    "It reads what trellan -file reads (messages, FHS/BHS batches, MLLP captures, engine\n"
    "exports, any line ends), each FILE in order; none or - is standard input. A PATH is\n"
    "SEG[-F[.C[.S]]] with [n] or [*] after SEG and F (PID-3[2].1, OBX[*]-5). COND is PATH,\n"
    "PATH=VALUE, PATH!=VALUE, PATH~TEXT or PATH!~TEXT, on the decoded text. Without -select,\n"
    "-show, -count or -json the matching messages are written as an export trellan -file\n"
    "reads. Blocks that are not messages are reported on standard error (#N rejected:\n"
    "reason). Exit code 0: a message matched; 1: none did; 2: usage or input error.\n"
    "\n"
    "Flags:\n";

// Registers the flags on `flags`, bound to the fields of `opts`; the usage function writes
// usageText and the listing to the set's output.
void defineFlags(platform::FlagSet& flags, options& opts);

// "trellan-query <version> (<os>/<arch>)" and LF.
std::string versionLine();

// The whole run: parses `args` (without the program name), reads the files it names (or `in`,
// the descriptor of standard input, for none or "-"), writes to `out` and, for what goes
// wrong, to `errOut`; `terminal` when standard output is a terminal. Returns the exit status:
// 0 when a message matched, 1 when none did, 2 for a usage or input error.
int run(const std::vector<std::string>& args, int in, std::ostream& out, std::ostream& errOut,
        bool terminal = false);

}  // namespace query
