// Feeds argument lists (the input split on NUL bytes) to the trellan command line and checks
// what the parser writes and returns, what validation says, and the value readers on every
// argument: their reasons, and that each value reads back from its own text.

#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include "platform/flags.h"
#include "platform/parse.h"
#include "platform/text.h"
#include "tools/trellan/main.h"

namespace {

// Turns the input into an argument list, parses it into fresh options, and compares the returned
// outcome with the text written to the error stream. The same options then go through validate,
// and each argument goes through the integer, float, duration and boolean readers, whether or not
// the parser took it as a value. Expected usage text comes from the parser itself, so it is
// checked for consistency, not wording. A broken rule prints its text and aborts, which the fuzzer
// reports as a crash.
void check(bool ok, const char* what) {
  if (!ok) {
    std::fprintf(stderr, "invariant broken: %s\n", what);
    std::abort();
  }
}

bool startsWith(std::string_view s, std::string_view prefix) {
  return s.substr(0, prefix.size()) == prefix;
}
// The size test has to come first: with a suffix longer than s the subtraction would wrap around
// and substr would throw.
bool endsWith(std::string_view s, std::string_view suffix) {
  return s.size() >= suffix.size() && s.substr(s.size() - suffix.size()) == suffix;
}

// Built once, on the first call, by asking the parser for help; later calls return the same
// string.
const std::string& usage() {
  static const std::string text = [] {
    trellan::options opts;
    std::ostringstream out;
    (void)trellan::parseFlags({"-h"}, opts, out);
    return out.str();
  }();
  return text;
}

// The flag name or value inside a message is arbitrary input, so only the fixed start and end are
// compared. Booleans may fail only with a parse error; other values may also be out of range.
bool isParserMessage(std::string_view m) {
  if (startsWith(m, "bad flag syntax: -")) return true;
  if (startsWith(m, "flag provided but not defined: -")) return true;
  if (startsWith(m, "flag needs an argument: -")) return true;
  if (startsWith(m, "invalid boolean value \"")) return endsWith(m, ": parse error");
  if (startsWith(m, "invalid value \"")) {
    return endsWith(m, ": parse error") || endsWith(m, ": value out of range");
  }
  return false;
}

// Needs the options that were validated, because the port message quotes the rejected number; the
// other nine texts are fixed.
bool isValidationMessage(std::string_view m, const trellan::options& opts) {
  static const char* const kFixed[] = {
      "use -file or -sample, not both",
      "nothing to send: pass -file <path>, -file - for stdin, or -sample",
      "-type only applies to -sample",
      "-new-id only applies to -file: -sample always uses a fresh control ID",
      "-rate must be above 0 and at most 100 per second",
      "-timeout must be above 0, for example 35s",
      "-ca, -insecure, -cert, -key and -servername need -tls",
      "use -ca or -insecure, not both",
      "-cert and -key go together",
  };
  for (const char* f : kFixed) {
    if (m == f) return true;
  }
  return m == "-port must be 1-65535, got " + std::to_string(opts.port);
}

bool isReason(const platform::Error& err) {
  return err && (err.text() == "parse error" || err.text() == "value out of range");
}

void checkReaders(const std::string& arg) {
  platform::ErrorOr<int64_t> n = platform::ParseInt64(arg);
  if (n) {
    platform::ErrorOr<int64_t> back = platform::ParseInt64(std::to_string(*n));
    check(back && *back == *n, "integer reads back");
  } else {
    check(isReason(n.error()), "integer reason");
  }
  // Plain decimal integers agree with the standard library, range included.
  std::string_view digits(arg);
  // Strips one minus sign for the test below, which lets through 0, -0 and -42 but skips 007, +5,
  // a lone minus and the empty string.
  if (!digits.empty() && digits[0] == '-') digits.remove_prefix(1);
  if (!digits.empty() && (digits.size() == 1 || digits[0] != '0') &&
      digits.find_first_not_of("0123456789") == std::string_view::npos) {
    int64_t want = 0;
    // With nothing but digits after the sign, from_chars cannot stop early, so its only possible
    // error is overflow: 9223372036854775808 must be refused as out of range.
    std::from_chars_result r = std::from_chars(arg.data(), arg.data() + arg.size(), want);
    check(
        r.ec == std::errc() ? (n && *n == want) : (!n && n.error().text() == "value out of range"),
        "decimal integer agrees with from_chars");
  }

  platform::ErrorOr<double> x = platform::ParseFloat64(arg);
  if (x) {
    platform::ErrorOr<double> back = platform::ParseFloat64(platform::FormatFloat(*x));
    // NaN never equals itself, so it needs its own branch here and in the strtod comparison.
    check(back && (std::isnan(*x) ? std::isnan(*back) : *back == *x), "float reads back");
    // Without underscores, the C library reads the same number.
    if (arg.find('_') == std::string::npos) {
      // strtod would stop at an underscore and read 1_000 as 1, hence the guard. The argument
      // holds no NUL, having been split on it, so c_str() shows strtod the whole text.
      double want = std::strtod(arg.c_str(), nullptr);
      check(std::isnan(*x) ? std::isnan(want) : want == *x, "float agrees with strtod");
    }
  } else {
    check(isReason(x.error()), "float reason");
  }

  platform::ErrorOr<platform::Nanos> d = platform::ParseDuration(arg);
  if (d) {
    platform::ErrorOr<platform::Nanos> back = platform::ParseDuration(platform::DurationText(*d));
    check(back && *back == *d, "duration reads back");
  } else {
    // Durations have a single failure reason, so an out-of-range text would break this check,
    // unlike for integers and floats.
    check(d.error().text() == "parse error", "duration reason");
  }

  platform::ErrorOr<bool> b = platform::ParseBool(arg);
  check(b || b.error().text() == "parse error", "boolean reason");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view input(reinterpret_cast<const char*>(data), size);
  std::vector<std::string> args;
  for (std::string_view piece : platform::SplitAll(input, '\0')) args.emplace_back(piece);

  trellan::options opts;
  std::ostringstream errOut;
  platform::ParseResult got = trellan::parseFlags(args, opts, errOut);
  const std::string written = errOut.str();
  switch (got.outcome) {
    case platform::ParseOutcome::kOk:
      check(written.empty(), "nothing written on success");
      check(got.positional.size() <= args.size(), "positional arguments come from the input");
      break;
    case platform::ParseOutcome::kHelp:
      check(written == usage(), "help writes the usage text and listing");
      check(got.err && got.err.text() == "help requested", "help reported");
      break;
    case platform::ParseOutcome::kError:
      check(got.err && isParserMessage(got.err.text()), "one of the five messages");
      // The comparison is exact: one message line, a newline, then the same text that -h writes,
      // with nothing before or after.
      check(written == got.err.text() + "\n" + usage(), "message line, then usage");
      break;
    default:
      check(false, "known outcome");
  }
  // Runs after help and errors too, so validate must give a known message, or none, even for
  // options left by a parse that did not succeed.
  if (platform::Error err = opts.validate()) {
    check(isValidationMessage(err.text(), opts), "one of the ten validation messages");
  }

  for (const std::string& arg : args) checkReaders(arg);
  return 0;
}
