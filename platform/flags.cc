/*
 * Turns command-line arguments into typed values and runs the opening steps of a command around
 * that. Each definition writes its default into the caller's variable and stores a setter that
 * parses text and writes to the same variable, so those variables must outlive the parsing.
 * FlagSet::Parse walks the arguments, calls the setters and returns an outcome with the text to
 * show. Command builds a FlagSet for one call, prints that text, and Check then turns the outcome
 * into either an exit status or leave to go on.
 */
#include "platform/flags.h"

#include <algorithm>
#include <utility>

#include "platform/build.h"
#include "platform/parse.h"

namespace platform {

FlagSet::FlagSet(std::string name) : name_(std::move(name)) {}

// A second definition under the same name replaces the first in place, so names stay unique and
// help lists each once.
void FlagSet::add(Flag flag) {
  for (Flag& f : flags_) {
    if (f.name == flag.name) {
      f = std::move(flag);
      return;
    }
  }
  flags_.push_back(std::move(flag));
}

// Returns null for an unknown name. The pointer goes into `flags_`, so adding a flag may
// invalidate it.
const FlagSet::Flag* FlagSet::find(std::string_view name) const {
  for (const Flag& f : flags_) {
    if (f.name == name) return &f;
  }
  return nullptr;
}

void FlagSet::String(std::string* p, std::string_view name, std::string_view value,
                     std::string_view usage) {
  *p = std::string(value);
  // An empty default counts as zero, and help then leaves out the "(default ...)" part.
  add({std::string(name), std::string(usage), Kind::kString, std::string(value), value.empty(),
       [p](std::string_view v) -> Error {
         *p = std::string(v);
         return {};
       }});
}

// Only values given on the command line are checked; the default may itself be empty, which then
// means the flag was not set.
void FlagSet::NonEmptyString(std::string* p, std::string_view name, std::string_view value,
                             std::string_view usage) {
  *p = std::string(value);
  add({std::string(name), std::string(usage), Kind::kString, std::string(value), value.empty(),
       [p](std::string_view v) -> Error {
         // Returns before the write, so a refused value leaves the variable as it was. The setters
         // below keep to the same order.
         if (v.empty()) return Error::New("must not be empty");
         *p = std::string(v);
         return {};
       }});
}

void FlagSet::Bool(bool* p, std::string_view name, bool value, std::string_view usage) {
  *p = value;
  add({std::string(name), std::string(usage), Kind::kBool, value ? "true" : "false", !value,
       [p](std::string_view v) -> Error {
         ErrorOr<bool> b = ParseBool(v);
         if (!b) return b.error();
         *p = *b;
         return {};
       }});
}

void FlagSet::Int64(int64_t* p, std::string_view name, int64_t value, std::string_view usage) {
  *p = value;
  add({std::string(name), std::string(usage), Kind::kInt64, std::to_string(value), value == 0,
       [p](std::string_view v) -> Error {
         ErrorOr<int64_t> n = ParseInt64(v);
         if (!n) return n.error();
         *p = *n;
         return {};
       }});
}

void FlagSet::Float64(double* p, std::string_view name, double value, std::string_view usage) {
  *p = value;
  std::string text = FormatFloat(value);
  // Compared as text because -0 equals 0 as a number.
  bool zero = text == "0";  // -0 prints as "-0" and so is shown
  add({std::string(name), std::string(usage), Kind::kFloat64, std::move(text), zero,
       [p](std::string_view v) -> Error {
         ErrorOr<double> x = ParseFloat64(v);
         if (!x) return x.error();
         *p = *x;
         return {};
       }});
}

void FlagSet::Duration(Nanos* p, std::string_view name, Nanos value, std::string_view usage) {
  *p = value;
  add({std::string(name), std::string(usage), Kind::kDuration, DurationText(value),
       value.count() == 0, [p](std::string_view v) -> Error {
         ErrorOr<Nanos> d = ParseDuration(v);
         if (!d) return d.error();
         *p = *d;
         return {};
       }});
}

// There is no variable and no default: `set` runs each time the flag appears, so it can gather
// repeated values. Its error is reported like that of any other flag.
void FlagSet::Func(std::string_view name, std::string_view usage,
                   std::function<Error(std::string_view)> set) {
  add({std::string(name), std::string(usage), Kind::kFunc, "", true, std::move(set)});
}

void FlagSet::SetUsage(std::function<std::string()> usage) { usage_ = std::move(usage); }

void FlagSet::SetErrorHint(std::function<std::string()> hint) { errorHint_ = std::move(hint); }

// Writes nothing for a successful parse. Help goes out as it is, while an error puts the prefix,
// the message and a newline before the text. It is built up first and written in one call.
void WriteParseText(std::ostream& out, const ParseResult& parsed, std::string_view errorPrefix) {
  if (parsed.outcome == ParseOutcome::kOk) return;
  std::string text;
  if (parsed.outcome == ParseOutcome::kError) {
    text.append(errorPrefix).append(parsed.err.text()).append(1, '\n');
  }
  text += parsed.text;
  out.write(text.data(), static_cast<std::streamsize>(text.size()));
}

// Returns 2, the status Check also gives for a failed parse, so callers can pass it straight on as
// the exit status.
int CommandError(std::ostream& out, std::string_view program, const Error& err,
                 std::string_view hint) {
  out << program << ": " << err.text() << '\n' << hint;
  return 2;
}

// For a command named "echo" this is "Run echo -h for help." and a newline.
std::string Command::Hint() const { return Sprintf("Run %s -h for help.\n", name); }

std::string Command::Version() const { return VersionLine(name); }

void Command::DefineVersion(FlagSet& flags, bool* showVersion) const {
  flags.Bool(showVersion, "version", false, "print the version and exit");
}

// Passing the hint makes a parse error end in that one line instead of the full list of flags.
void Command::SetHelp(FlagSet& flags, std::string_view usage) const {
  flags.SetHelp(usage, Hint());
}

int Command::UsageError(std::ostream& errOut, const Error& err) const {
  return CommandError(errOut, name, err, Hint());
}

// Unlike UsageError it passes no hint, as the command line is not what went wrong.
int Command::SetupError(std::ostream& errOut, const Error& err) const {
  return CommandError(errOut, name, err);
}

ParseResult Command::Parse(const std::vector<std::string>& args,
                           const std::function<void(FlagSet&)>& define,
                           std::ostream& errOut) const {
  // The set lives only for this call; what remains is the result and the variables `define` bound.
  FlagSet flags{std::string(name)};
  define(flags);
  ParseResult parsed = flags.Parse(args);
  if (flagsAfterArguments) {
    // Each run of arguments is taken, and the flags after it are parsed in turn, until "--"
    // (where a parse or the arguments meet it) makes everything after it an argument.
    bool ended = false;
    std::vector<std::string> taken;
    // With "a -n 5 b", the first parse stops at once and leaves all four. "a" is taken, "-n 5 b"
    // is parsed again and leaves "b", which is taken too, giving "a b". The same FlagSet serves
    // each time, so values set earlier stay set.
    while (parsed.outcome == ParseOutcome::kOk && !parsed.positional.empty()) {
      // Stays true once set: after "--" even words that look like flags are taken as arguments.
      ended = ended || parsed.dashes;
      std::vector<std::string> rest = std::move(parsed.positional);
      parsed.positional.clear();
      size_t i = 0;
      for (; i < rest.size(); i++) {
        if (!ended && rest[i] == "--") {
          // The "--" itself is dropped; later ones are kept as arguments.
          ended = true;
        } else if (ended || rest[i] == "-" || !rest[i].starts_with("-")) {
          taken.push_back(rest[i]);
        } else {
          break;
        }
      }
      if (i == rest.size()) break;
      // The first word here starts with "-" and is neither "-" nor "--", so the parse either
      // consumes it or fails, and the loop cannot stand still.
      parsed = flags.Parse(
          std::vector<std::string>(rest.begin() + static_cast<std::ptrdiff_t>(i), rest.end()));
    }
    if (parsed.outcome == ParseOutcome::kOk) parsed.positional = std::move(taken);
  }
  WriteParseText(errOut, parsed, errorPrefix);
  return parsed;
}

// No value means the command may go on; otherwise the result is its exit status. Help and parse
// errors have already been printed by Parse. The version comes before the checks on arguments, so
// asking for it works however incomplete the rest is.
std::optional<int> Command::Check(ParseResult& parsed, bool showVersion,
                                  std::vector<std::string>* taken, std::ostream& out,
                                  std::ostream& errOut,
                                  const std::function<Error()>& validate) const {
  if (parsed.outcome == ParseOutcome::kHelp) return 0;
  if (parsed.outcome == ParseOutcome::kError) return 2;
  if (showVersion) {
    out << Version();
    // Flushing brings out a write error that would otherwise stay hidden in the buffer.
    out.flush();
    // A version line that did not reach its reader (a full disk, a closed pipe) is not a
    // success.
    if (!out) return SetupError(errOut, Error::New("cannot write standard output"));
    return 0;
  }
  std::vector<std::string>& rest = parsed.positional;
  // Names the first argument too many: with one allowed and three given, that is the second.
  if (rest.size() > arguments) return UsageError(errOut, Errorf(unexpected, rest[arguments]));
  // Handed over before `validate` runs, so that it can look at the arguments. A null `taken`
  // discards them.
  if (taken != nullptr) *taken = std::move(rest);
  rest.clear();
  if (Error err = validate()) return UsageError(errOut, err);
  return std::nullopt;
}

// `showVersion` is a reference because Parse is what sets it; taken by value, it would hold its
// state from before the parse.
std::optional<int> Command::Start(const std::vector<std::string>& args,
                                  const std::function<void(FlagSet&)>& define,
                                  const bool& showVersion, std::vector<std::string>* taken,
                                  std::ostream& out, std::ostream& errOut,
                                  const std::function<Error()>& validate) const {
  ParseResult parsed = Parse(args, define, errOut);
  return Check(parsed, showVersion, taken, out, errOut, validate);
}

void FlagSet::SetHelp(std::string_view text, std::string_view hint) {
  // The flag list is made when help is asked for, so flags defined after this call appear too. The
  // callback keeps `this`, so the set must not be moved afterwards, and it copies the text because
  // the view may not last.
  SetUsage([this, text = std::string(text)] { return text + Defaults(); });
  SetErrorHint([hint = std::string(hint)] { return hint; });
}

// Sorts pointers by name, so help does not depend on the order of definition and `flags_` keeps
// its own.
std::string FlagSet::Defaults() const {
  std::vector<const Flag*> sorted;
  sorted.reserve(flags_.size());
  for (const Flag& f : flags_) sorted.push_back(&f);
  std::sort(sorted.begin(), sorted.end(),
            [](const Flag* a, const Flag* b) { return a->name < b->name; });
  std::string out;
  for (const Flag* f : sorted) {
    std::string entry = "  -" + f->name;
    switch (f->kind) {
      case Kind::kString:
        entry += " string";
        break;
      case Kind::kInt64:
        entry += " int";
        break;
      case Kind::kFloat64:
        entry += " float";
        break;
      case Kind::kDuration:
        entry += " duration";
        break;
      case Kind::kFunc:
        entry += " value";
        break;
      case Kind::kBool:
        break;
    }
    // A short entry (a one-letter boolean such as -v) keeps its help on the same line after a
    // TAB; every other entry puts its help on a line of its own.
    entry += entry.size() <= 4 ? "\t" : "\n    \t";
    for (char c : f->usage) {
      entry += c;
      // Indents further lines of the help to match the first.
      if (c == '\n') entry += "    \t";
    }
    if (!f->zeroDefault) {
      entry += " (default ";
      // Quotes make the bounds of a string default visible; other kinds are shown bare.
      entry += f->kind == Kind::kString ? Quote(f->defValue) : f->defValue;
      entry += ")";
    }
    out += entry;
    out += '\n';
  }
  return out;
}

std::string FlagSet::usage() const {
  if (usage_) return usage_();
  return Sprintf("Usage of %s:\n", name_) + Defaults();
}

// The text is the short hint if one was set, and the full usage otherwise.
ParseResult FlagSet::fail(std::string message) {
  return {.outcome = ParseOutcome::kError,
          .err = Error::New(std::move(message)),
          .text = errorHint_ ? errorHint_() : usage()};
}

// Stops at the first word that is not a flag and returns the rest as positional. An error ends it
// at once, but flags set before that keep their new values.
ParseResult FlagSet::Parse(const std::vector<std::string>& args) {
  size_t next = 0;
  bool dashes = false;
  while (next < args.size()) {
    const std::string& arg = args[next];
    // An empty word, a lone "-" or a word without a dash is the first argument, and `next` still
    // points at it.
    if (arg.size() < 2 || arg[0] != '-') break;
    std::string_view rest(arg);
    rest.remove_prefix(1);
    if (rest[0] == '-') {
      if (rest.size() == 1) {  // "--" ends the flags and is consumed
        next++;
        dashes = true;
        break;
      }
      // From here "--name" and "-name" are treated alike.
      rest.remove_prefix(1);
    }
    // Refuses words such as "---x", "-=x" and "--=x", which have no usable name.
    if (rest.empty() || rest[0] == '-' || rest[0] == '=') {
      return fail(Sprintf("bad flag syntax: %s", arg));
    }
    next++;
    std::string_view name = rest;
    std::string_view value;
    bool hasValue = false;
    // A "=" at the first place would be part of the name; it is refused above.
    if (size_t eq = rest.find('=', 1); eq != std::string_view::npos) {
      name = rest.substr(0, eq);
      value = rest.substr(eq + 1);
      hasValue = true;
    }
    const Flag* flag = find(name);
    if (flag == nullptr) {
      // Looked at only after the defined flags, so a command can define its own -h or -help.
      if (name == "h" || name == "help") {
        return {
            .outcome = ParseOutcome::kHelp, .err = Error::New("help requested"), .text = usage()};
      }
      return fail(Sprintf("flag provided but not defined: -%s", name));
    }
    if (flag->kind == Kind::kBool) {
      // A boolean never takes the next argument as its value.
      if (Error err = flag->set(hasValue ? value : "true")) {
        return fail(Sprintf("invalid boolean value %q for -%s: %v", value, name, err));
      }
      continue;
    }
    if (!hasValue) {
      if (next == args.size()) return fail(Sprintf("flag needs an argument: -%s", name));
      // The next word is taken whatever it looks like, so "-n -5" gives `n` the value "-5".
      value = args[next++];
    }
    if (Error err = flag->set(value)) {
      return fail(Sprintf("invalid value %q for flag -%s: %v", value, name, err));
    }
  }
  ParseResult result;
  result.dashes = dashes;
  // A consumed "--" is already behind `next`; `dashes` is how the caller learns of it.
  result.positional.assign(args.begin() + static_cast<std::ptrdiff_t>(next), args.end());
  return result;
}

}  // namespace platform
