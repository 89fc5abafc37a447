#pragma once

// A typed command-line flag parser: text, boolean, integer, floating-point and duration flags
// bound to variables, a settable usage function, the help request, and the sorted listing of
// flags. It never ends the process and writes nothing: what the user is to see comes back in
// the result, for the caller to write (WriteParseText). The values are read by the readers of
// parse.h, whose reasons the error messages quote.

#include <cstddef>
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
  bool dashes = false;                  // "--" ended the flags (kOk only)
  Error err;                            // kHelp: "help requested"; kError: the message
  // What the user is to see: kHelp the usage; kError what follows the message's line, the
  // error hint or else the usage.
  std::string text;
};

// Writes what a parse that did not succeed has for the user: on kHelp the usage, on kError the
// message after `errorPrefix` and LF, then the hint or the usage; nothing on kOk.
void WriteParseText(std::ostream& out, const ParseResult& parsed,
                    std::string_view errorPrefix = {});

class FlagSet;

// A tool's command line as every tool of the kit has it: its name, which the parser, the
// version line and every line of an error that ends a run before it starts carry; the hint
// after a usage error, "Run <name> -h for help.\n"; the -version flag; the help, the tool's
// text and then the listing of flags; and the checks that start every run.
struct Command {
  std::string_view name;
  // The usage error for an argument left after the flags: a format with %q for it.
  std::string_view unexpected = "unexpected argument %q";
  // How many arguments may follow the flags (SIZE_MAX: any); the first one past them is
  // unexpected.
  size_t arguments = 0;
  // Flags may follow the arguments too, as grep takes them (trellan-query day.hl7 -count
  // MSH-9), unless "--" ends the flags.
  bool flagsAfterArguments = false;
  // Put in front of a parse error's line.
  std::string_view errorPrefix = {};

  // "Run <name> -h for help.\n".
  std::string Hint() const;
  // "<name> <version> (<os>/<arch>)" and LF (VersionLine).
  std::string Version() const;
  // Registers -version ("print the version and exit") bound to `showVersion`.
  void DefineVersion(FlagSet& flags, bool* showVersion) const;
  // Makes the help `usage` and the listing, and the hint what follows a parse error's line.
  void SetHelp(FlagSet& flags, std::string_view usage) const;
  // A usage error: "<name>: <err>" and the hint (CommandError); returns 2.
  int UsageError(std::ostream& errOut, const Error& err) const;
  // An error that ends the run before it starts and is not of usage: "<name>: <err>"; 2.
  int SetupError(std::ostream& errOut, const Error& err) const;

  // Parses `args` (without the program name) on a parser named for the tool with the flags
  // `define` registers, and writes what a help request or a parse error has for the user to
  // `errOut` (WriteParseText). The arguments after the flags (with flagsAfterArguments, of
  // every run of them) come back as the positional ones, in order.
  ParseResult Parse(const std::vector<std::string>& args,
                    const std::function<void(FlagSet&)>& define, std::ostream& errOut) const;
  // What a run does with its parsed flags before anything else: it ends here, with its status,
  // on -h (0), a parse error (2), -version when `showVersion` (the version line on `out`, 0;
  // "<name>: cannot write standard output" on `errOut` and 2 when `out` does not take it),
  // an argument too many or an error of `validate` (usage errors, 2). Otherwise nothing comes
  // back, and `*taken` (may be null where no argument is taken) holds the arguments before
  // `validate` is called.
  std::optional<int> Check(ParseResult& parsed, bool showVersion, std::vector<std::string>* taken,
                           std::ostream& out, std::ostream& errOut,
                           const std::function<Error()>& validate) const;
  // Parse, then Check with `showVersion` as the flags left it.
  std::optional<int> Start(const std::vector<std::string>& args,
                           const std::function<void(FlagSet&)>& define, const bool& showVersion,
                           std::vector<std::string>* taken, std::ostream& out, std::ostream& errOut,
                           const std::function<Error()>& validate) const;
};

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
  // A flag that may be given many times, each value read by `parse` and added to `*p` in
  // order; an error of `parse` is the reason the value is refused. Listed as "-name value".
  template <typename T>
  void Repeated(std::vector<T>* p, std::string_view name, std::string_view usage,
                std::function<ErrorOr<T>(std::string_view)> parse) {
    Func(name, usage, [p, parse = std::move(parse)](std::string_view v) -> Error {
      ErrorOr<T> value = parse(v);
      if (!value) return value.error();
      p->push_back(std::move(*value));
      return {};
    });
  }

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
