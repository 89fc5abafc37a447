#pragma once

// The flags of trellan: the usage text, the flags bound to the fields of the options record
// (main.h), their parsing, and the version line.

#include <ostream>
#include <string>
#include <string_view>
#include <vector>

#include "platform/flags.h"

namespace trellan {

struct options;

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
platform::ParseResult parseFlags(const std::vector<std::string>& args, options& opts,
                                 std::ostream& errOut);

// "trellan <version> (<os>/<arch>)" and LF, with the operating system and processor of the
// build in lower case (linux/amd64, darwin/arm64, windows/386, ...).
std::string versionLine();

// The command line of trellan: an argument after the flags is "unexpected argument %q: pass
// the file with -file"; usage errors end with "Run trellan -h for help.".
inline constexpr platform::Command command{
    .name = "trellan", .unexpected = "unexpected argument %q: pass the file with -file"};

}  // namespace trellan
