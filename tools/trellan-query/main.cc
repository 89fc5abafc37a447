/*
 * Turns a command line into one Query and streams the blocks of the input files through it. Flags
 * fill an options value, validate refuses bad combinations, and run maps the rest to a Config.
 * Each block is then either reported as rejected or handed to Query::Take along with a shared
 * output buffer, which one flush step empties together with the gathered error text. Start comes
 * before the first message and Finish after the last.
 */
#include "tools/trellan-query/main.h"

#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <string>
#include <utility>

#include "hl7/blocks.h"
#include "platform/text.h"
#include "tools/trellan-query/query.h"

namespace query {

using platform::Error;
using platform::Errorf;
using platform::ErrorOr;

namespace {

// Any number of files, with flags before and after them.
constexpr platform::Command kCommand{
    .name = "trellan-query", .arguments = SIZE_MAX, .flagsAfterArguments = true};

// Output is handed to the stream in pieces of about this size.
constexpr size_t kFlushAt = 256 << 10;

}  // namespace

// Checks by parsing and throws the results away; run parses the same strings again and
// dereferences without a test, so a string it parses must have passed here first. Modes are named
// in the fixed order below: -json with -show gives "-show and -json".
Error options::validate() const {
  if (limit < 0) return Error::New("-limit must not be negative");
  std::vector<std::string_view> modes;
  if (!select.empty()) modes.push_back("-select");
  if (show) modes.push_back("-show");
  if (!count.empty()) modes.push_back("-count");
  if (json) modes.push_back("-json");
  if (modes.size() > 1) return Errorf("%s and %s cannot be used together", modes[0], modes[1]);
  if (!format.empty() && select.empty()) return Error::New("-format needs -select");
  if (!format.empty()) {
    if (ErrorOr<Format> f = ParseFormat(format); !f) return f.error();
  }
  if (!select.empty()) {
    if (ErrorOr<std::vector<hl7::Path>> s = ParseSelect(select); !s) return s.error();
  }
  if (!count.empty()) {
    if (ErrorOr<hl7::Path> p = hl7::ParsePath(count); !p) return p.error().Prefixed("in -count: ");
  }
  return {};
}

// The flags write straight into opts, so it must outlive the parse. Defaults are read from a fresh
// options, which keeps them the same as the struct's own.
void defineFlags(platform::FlagSet& flags, options& opts) {
  const options defaults;
  flags.Repeated<hl7::Condition>(
      &opts.where, "where",
      "a condition every message written must meet, repeatable (all must hold): PATH\n"
      "(present and not blank), PATH=VALUE, PATH!=VALUE, PATH~TEXT (contains) or\n"
      "PATH!~TEXT; with [*] it holds when it holds for any value (!= and !~: for none)",
      hl7::ParseCondition);
  flags.String(&opts.select, "select", defaults.select,
               "write these values of each message, one row per message: PATH[,PATH...]");
  flags.String(&opts.format, "format", defaults.format,
               "the rows of -select: tsv (the default), csv, jsonl or table");
  flags.Bool(&opts.show, "show", defaults.show,
             "write each message as one line per field, with its path, name and value");
  flags.String(&opts.count, "count", defaults.count,
               "count the messages by each value of this PATH, most frequent first");
  flags.Bool(&opts.json, "json", defaults.json, "write each message whole as one line of JSON");
  flags.Int64(&opts.limit, "limit", defaults.limit,
              "stop after this many matching messages; 0: never");
  hl7::DefineCharsetFlag(flags, &opts.charset);
  kCommand.DefineVersion(flags, &opts.showVersion);
  kCommand.SetHelp(flags, usageText);
}

std::string versionLine() { return kCommand.Version(); }

int run(const std::vector<std::string>& args, int in, std::ostream& out, std::ostream& errOut,
        bool terminal) {
  options opts;
  std::vector<std::string> files;
  // A value here is the exit status of a run that is already over; otherwise opts and files are
  // filled and validate has passed.
  if (std::optional<int> ended = kCommand.Start(
          args, [&](platform::FlagSet& flags) { defineFlags(flags, opts); }, opts.showVersion,
          &files, out, errOut, [&] { return opts.validate(); })) {
    return *ended;
  }
  if (files.empty()) files.push_back("-");

  Config config{
      .where = opts.where, .limit = opts.limit, .charset = opts.charset, .terminal = terminal};
  if (!opts.select.empty()) {
    config.mode = Mode::kSelect;
    config.select = *ParseSelect(opts.select);  // validate has read them
    if (!opts.format.empty()) config.format = *ParseFormat(opts.format);
  } else if (opts.show) {
    config.mode = Mode::kShow;
  } else if (!opts.count.empty()) {
    config.mode = Mode::kCount;
    config.count = *hl7::ParsePath(opts.count);
  } else if (opts.json) {
    config.mode = Mode::kJSON;
  }
  Query q(std::move(config));

  std::string buf;
  std::string errs;
  bool several = files.size() > 1;
  bool quiet = false;  // the reader of standard output went away
  // Error text goes out at every call, ahead of the messages; buf waits until it holds 262144
  // bytes (256 << 10) unless always is set. Once a write to out has failed, quiet keeps later
  // calls from writing there and ends the reading loop.
  auto flush = [&](bool always) {
    if (!errs.empty()) {
      errOut << errs;
      errOut.flush();
      errs.clear();
    }
    if (quiet || (!always && buf.size() < kFlushAt)) return;
    out.write(buf.data(), static_cast<std::streamsize>(buf.size()));
    if (always) out.flush();
    buf.clear();
    if (!out) quiet = true;
  };
  q.Start(buf);
  hl7::StreamOptions streamOptions;
  streamOptions.blocks.text = hl7::TextForm::kNone;
  hl7::BlockStream stream(files, in, streamOptions);
  hl7::StreamBlock b;
  std::string withoutNul;
  Error failed;
  // Tested before Next, so a query that is full reads no further block.
  while (!q.full() && !quiet) {
    ErrorOr<bool> next = stream.Next(b);
    if (!next) {
      failed = next.error();
      break;
    }
    if (!*next) break;
    if (b.Kind == hl7::BlockKind::kRefused) {
      // With several files a line reads like "day.hl7: #3 rejected: reason"; with one the name is
      // left out.
      if (several) errs.append(std::string(b.Name) + ": ");
      errs.append("#" + std::to_string(b.Index) + " rejected: ");
      errs.append(b.Reason);
      errs.push_back('\n');
      // A run of rejected blocks skips the flush after Take, so errs is emptied here once it is
      // large.
      if (errs.size() >= kFlushAt) flush(false);
      continue;
    }
    // The block as it stands in the input, without a copy; the splitter drops NUL bytes from a
    // message, and so does this reading of it.
    std::string_view message = b.Raw;
    if (message.find('\0') != std::string_view::npos) {
      withoutNul.clear();
      for (char c : message) {
        if (c != '\0') withoutNul.push_back(c);
      }
      message = withoutNul;
    }
    q.Take(message, Source{.name = b.Name, .index = b.Index}, buf);
    flush(false);
  }
  // After a read error Finish is skipped, but what buf already holds is still written.
  if (!failed) q.Finish(buf);
  flush(true);
  if (quiet) {
    // A reader that left early (head, less quit) is no error; any other failed write is.
    if (errno == EPIPE) return q.matched() > 0 ? 0 : 1;
    return kCommand.SetupError(errOut, Error::New("cannot write standard output"));
  }
  if (q.invalidBytes() > 0) {
    errOut << "trellan-query: " << q.invalidBytes()
           << (q.invalidBytes() == 1 ? " byte was" : " bytes were")
           << " not valid in the message's character set and shown by name (<xFC>)\n";
  }
  // Checked after the output is written, so a read error decides the status even when messages
  // matched.
  if (failed) return kCommand.SetupError(errOut, failed);
  return q.matched() > 0 ? 0 : 1;
}

}  // namespace query
