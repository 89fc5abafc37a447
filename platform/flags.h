#pragma once

// A typed command-line flag parser: text, boolean, integer, floating-point and duration flags
// bound to variables, a settable usage function, the help request, and the sorted listing of
// flags. It never ends the process and writes nothing: what the user is to see comes back in
// the result, for the caller to write (WriteParseText). The values are read by the readers of
// parse.h, whose reasons the error messages quote.

#include <cstdint>
#include <functional>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

#include "platform/error.h"
#include "platform/text.h"

namespace platform {

// Writes the line of an error that ends a program before it starts, "<program>: <err>", then
// `hint` when there is one (after a usage error, where help is: "Run <program> -h for
// help.\n"), and returns 2, the status of usage and set-up errors.
int CommandError(std::ostream& out, std::string_view program, const Error& err,
                 std::string_view hint = {});

enum class ParseOutcome { kOk, kHelp, kError };

struct ParseResult {
  ParseOutcome outcome = ParseOutcome::kOk;
  std::vector<std::string> positional;  // what is left after the flags (kOk only)
  Error err;                            // kHelp: "help requested"; kError: the message
  // What the user is to see: kHelp the usage; kError what follows the message's line, the
  // error hint or else the usage.
  std::string text;
};

// Writes what a parse that did not succeed has for the user: on kHelp the usage, on kError the
// message after `errorPrefix` and LF, then the hint or the usage; nothing on kOk.
void WriteParseText(std::ostream& out, const ParseResult& parsed,
                    std::string_view errorPrefix = {});

// What a tool's run does with its parsed flags before anything else. -h and a parse error
// end it, with 0 and 2 (WriteParseText has said what there was to say); -version writes
// `version` to `out` and ends it with 0; an argument left after the flags (`unexpected`, a
// format with %q for it) or an error from `validate` is a usage error: CommandError with
// `hint` on `errOut`. Returns the status when the run ends here, nothing when it goes on.
struct CommandLine {
  std::string_view program;
  std::string_view hint;
  std::string_view unexpected = "unexpected argument %q";
};
std::optional<int> CheckCommandLine(const CommandLine& c, const ParseResult& parsed,
                                    bool showVersion, std::string_view version, std::ostream& out,
                                    std::ostream& errOut, const std::function<Error()>& validate);

// A set of flags and the parser over them. It holds pointers to the variables it fills,
// which must outlive it; the usage function may refer to the set itself, so the set is
// neither copied nor moved.
class FlagSet {
 public:
  // `name` appears in the default usage function.
  explicit FlagSet(std::string name);
  FlagSet(const FlagSet&) = delete;
  FlagSet& operator=(const FlagSet&) = delete;

  // Each registration stores the default in the variable at once. A name is registered once;
  // it must not begin with "-" or hold "=".
  void String(std::string* p, std::string_view name, std::string_view value,
              std::string_view usage);
  // A text flag that, when given, must not be empty, so that `-cert "$CERT"` with the variable
  // unset is an error rather than the flag left out: "invalid value \"\" for flag -%s: must
  // not be empty". Listed as a text flag.
  void NonEmptyString(std::string* p, std::string_view name, std::string_view value,
                      std::string_view usage);
  void Bool(bool* p, std::string_view name, bool value, std::string_view usage);
  void Int64(int64_t* p, std::string_view name, int64_t value, std::string_view usage);
  void Float64(double* p, std::string_view name, double value, std::string_view usage);
  void Duration(Nanos* p, std::string_view name, Nanos value, std::string_view usage);
  // A flag that may be given many times: `set` takes each value in order and returns the
  // reason it refuses one ("parse error" style), or no error. Listed as "-name value".
  void Func(std::string_view name, std::string_view usage,
            std::function<Error(std::string_view)> set);

  // Replaces the usage function, whose text comes back on an error and on -h/-help. The
  // default gives "Usage of <name>:" and the listing.
  void SetUsage(std::function<std::string()> usage);

  // Replaces what follows the message of an error, the usage by default: a short hint keeps
  // the message on a small screen where the whole listing would scroll it away.
  void SetErrorHint(std::function<std::string()> hint);

  // The usage a program writes: `text`, then the listing; and, after the message of an error,
  // `hint` instead ("Run <program> -h for help.\n").
  void SetHelp(std::string_view text, std::string_view hint);

  const std::string& name() const { return name_; }

  // The listing of flags, sorted by name: "  -name kind", then a TAB when that is at most four
  // characters or else LF, four spaces and a TAB, the help text, " (default ...)" when the
  // default is not the zero value, LF.
  std::string Defaults() const;

  // Reads the arguments (without the program name). Stops at the first argument that is not
  // a flag, after "--", or at the first error. On an error the result has the message, and the
  // error hint or else the usage as its text; on -h, -help, --h or --help the usage. A flag
  // given twice keeps its last value.
  ParseResult Parse(const std::vector<std::string>& args);

 private:
  enum class Kind { kString, kBool, kInt64, kFloat64, kDuration, kFunc };
  struct Flag {
    std::string name;
    std::string usage;
    Kind kind;
    std::string defValue;  // the default as the listing shows it, unquoted
    bool zeroDefault;      // the default is the kind's zero value
    std::function<Error(std::string_view)> set;
  };
  void add(Flag flag);
  const Flag* find(std::string_view name) const;
  std::string usage() const;
  // The error with `message`, and the error hint or the usage.
  ParseResult fail(std::string message);

  std::string name_;
  std::function<std::string()> usage_;
  std::function<std::string()> errorHint_;
  std::vector<Flag> flags_;  // in registration order
};

}  // namespace platform
