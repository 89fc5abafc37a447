/*
 * Carries a run from the command line to the exit status. It parses the flags, applies the rules
 * to the table, opens the output once it is known to be none of the files read, and gets the key.
 * It then takes the input block by block: each accepted block is scrubbed and written as one
 * frame, while a rejected one is reported, counted and left out. Diagnostics go to the error
 * stream, apart from the messages. The closing summary and the exit status come from the counters
 * kept in the loop.
 */
#include "tools/trellan-scrub/main.h"

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>

#include "hl7/blocks.h"
#include "platform/hmac.h"
#include "platform/os.h"
#include "platform/outfile.h"
#include "platform/text.h"
#include "tools/trellan-scrub/scrub.h"

namespace scrub {

using platform::Error;
using platform::Errorf;
using platform::ErrorOr;
using platform::Fprintf;

namespace {

// Any number of inputs.
constexpr platform::Command kCommand{.name = "trellan-scrub", .arguments = SIZE_MAX};

// The day of the clock's wall time, in UTC.
Day todayUTC(const platform::Clock& clock) {
  using namespace std::chrono;
  // floor rounds down to the start of the day, also for times before 1970, where a plain cast
  // would round up towards zero.
  year_month_day ymd{floor<days>(clock.Wall())};
  return Day{static_cast<int>(ymd.year()), static_cast<int>(static_cast<unsigned>(ymd.month())),
             static_cast<int>(static_cast<unsigned>(ymd.day()))};
}

// Where the scrubbed messages go: a file or descriptor, or a stream (the tests').
class Sink {
 public:
  // Each constructor sets one of the two targets, and Write and Close choose by whether file_ is
  // set. The file is owned; the stream is only borrowed and must outlive the Sink.
  explicit Sink(std::unique_ptr<platform::OutputFile> file) : file_(std::move(file)) {}
  explicit Sink(std::ostream& out) : out_(&out) {}
  Error Write(std::string_view bytes) {
    if (file_) return file_->Write(bytes);
    out_->write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    // A stream reports failure through its state, so it is tested after each write and turned into
    // an Error.
    if (!*out_) return Error::New("the stream failed");
    return {};
  }
  Error Close() {
    if (file_) return file_->Close();
    // Bytes may still sit in the stream's buffer, and a failure to pass them on shows only after
    // the flush.
    out_->flush();
    if (!*out_) return Error::New("the stream failed");
    return {};
  }

 private:
  std::unique_ptr<platform::OutputFile> file_;
  std::ostream* out_ = nullptr;
};

// The display name of an input: "stdin" for "-".
std::string inputName(const std::string& path) { return path == "-" ? "stdin" : path; }

// An input that is the output too: its name, or nothing.
std::optional<std::string> sameAsInput(const platform::FileIdentity& out,
                                       const std::vector<std::string>& inputs, int in) {
  // Compares the identity of files rather than their names, so another spelling of a path or a
  // link to the same file is found too.
  for (const std::string& path : inputs) {
    std::optional<platform::FileIdentity> id =
        path == "-" ? platform::IdentityOfDescriptor(in) : platform::IdentityOf(path);
    // Only regular files count: a terminal or /dev/null may well be both input and output. An
    // input whose identity cannot be had is passed over.
    if (id && id->regular && *id == out) return inputName(path);
  }
  return std::nullopt;
}

// Opens where the output goes, never over an input: -o FILE (emptied only once it is known to
// be none of them) or the descriptor or stream. Errors name the file.
ErrorOr<std::unique_ptr<Sink>> openSink(const options& opts, const std::vector<std::string>& inputs,
                                        int in, std::ostream& out, int outFd) {
  if (opts.output.empty()) {
    // A negative descriptor selects the stream, which has no file identity to compare with the
    // inputs.
    if (outFd < 0) return std::make_unique<Sink>(out);
    std::optional<platform::FileIdentity> id = platform::IdentityOfDescriptor(outFd);
    if (id && id->regular) {
      if (std::optional<std::string> same = sameAsInput(*id, inputs, in)) {
        return platform::Fail(
            Errorf("standard output is the input %s: it would be written over", *same));
      }
    }
    // The descriptor is used as the caller opened it; nothing is truncated here.
    return std::make_unique<Sink>(platform::OutputFile::OnDescriptor(outFd));
  }
  // Checked by name before Open, so that an input is refused before it is opened for writing. With
  // no identity to be had, there is nothing to compare yet and Open decides.
  if (std::optional<platform::FileIdentity> id = platform::IdentityOf(opts.output)) {
    if (std::optional<std::string> same = sameAsInput(*id, inputs, in)) {
      return platform::Fail(
          Errorf("-o %s is the input %s: it would be written over", opts.output, *same));
    }
  }
  ErrorOr<std::unique_ptr<platform::OutputFile>> file = platform::OutputFile::Open(opts.output);
  if (!file) return platform::Fail(Errorf("cannot open -o %s: %v", opts.output, file.error()));
  // Once more on what was opened, in case the name was moved meanwhile.
  std::optional<platform::FileIdentity> id = (*file)->identity();
  if (id) {
    if (std::optional<std::string> same = sameAsInput(*id, inputs, in)) {
      return platform::Fail(
          Errorf("-o %s is the input %s: it would be written over", opts.output, *same));
    }
  }
  // Truncation waits until both checks have passed. Without it, a shorter result would leave the
  // end of the old contents behind it. Pipes and devices have no length to cut, so they are
  // skipped.
  if (id && id->regular) {
    if (Error err = (*file)->Truncate()) {
      return platform::Fail(Errorf("cannot write -o %s: %v", opts.output, err));
    }
  }
  return std::make_unique<Sink>(std::move(*file));
}

// The key of the run: the -key-file's, or a random one, said so on `errOut`.
ErrorOr<std::unique_ptr<platform::Hmac>> runKey(const options& opts, std::ostream& errOut) {
  if (opts.keyFile.empty()) {
    ErrorOr<std::unique_ptr<platform::Hmac>> random = platform::Hmac::Random();
    if (!random) return platform::Fail(random.error().Prefixed("cannot make a random key: "));
    Fprintf(errOut,
            "trellan-scrub: no -key-file: a random key serves this run, so its stand-ins match "
            "those of no other run\n");
    return random;
  }
  ErrorOr<platform::Hmac::FromFileResult> read = platform::Hmac::FromFile(opts.keyFile);
  if (!read)
    return platform::Fail(Errorf("cannot read -key-file %s: %v", opts.keyFile, read.error()));
  // Only a warning: the key is still used.
  if (read->othersCanRead) {
    Fprintf(errOut,
            "trellan-scrub: warning: other users can read -key-file %s (chmod 600 %s): with it, "
            "stand-ins can be matched to the values they replace\n",
            opts.keyFile, opts.keyFile);
  }
  // The pointer is a member of the result, which a return does not move by itself, and a
  // unique_ptr cannot be copied, hence the explicit move.
  return std::move(read->hmac);
}

}  // namespace

Error options::validate() const {
  // run treats every format other than "capture" as export, so this check is what stops a misspelt
  // name from silently choosing export.
  if (format != "export" && format != "capture") {
    return Errorf("-format must be export or capture, got %q", format);
  }
  return {};
}

void defineFlags(platform::FlagSet& flags, options& opts) {
  // Defaults are read from a fresh options, so the initialisers in the struct are the one place to
  // change them.
  const options defaults;
  flags.String(&opts.keyFile, "key-file", defaults.keyFile,
               "the site's secret key (16 bytes or more), from which every stand-in is derived;\n"
               "the same key gives the same stand-ins in every run (keep it unreadable to others)");
  flags.String(&opts.rules, "rules", defaults.rules,
               "a file of rules, one \"PATH KIND\" a line (ZPI-4 name, OBX-5 keep), that change\n"
               "the table");
  flags.String(&opts.output, "o", defaults.output,
               "write to this file instead of standard output (never one of the inputs)");
  flags.String(&opts.format, "format", defaults.format,
               "export (segments ended by CR, an LF after each message) or capture (MLLP\n"
               "frames, as -save writes them)");
  flags.Bool(&opts.ids, "ids", defaults.ids,
             "replace control IDs too (MSH-10, and MSA-2 of the ACK that answers one)");
  flags.Bool(&opts.keepText, "keep-text", defaults.keepText,
             "keep free text (NTE-3, OBX-5 of text), replacing in it the values the message's\n"
             "fields held");
  flags.Bool(&opts.check, "check", defaults.check,
             "report the values the check after finds, leave them, and exit 1 if there are any");
  flags.Bool(&opts.showTable, "table", defaults.showTable,
             "print the table in force (after -rules) as rules and exit");
  kCommand.DefineVersion(flags, &opts.showVersion);
  kCommand.SetHelp(flags, usageText);
}

std::string versionLine() { return kCommand.Version(); }

int run(const std::vector<std::string>& args, int in, std::ostream& out, std::ostream& errOut,
        int outFd, const platform::Clock& clock) {
  options opts;
  std::vector<std::string> inputs;
  // Start gives a status when the run is already over and nothing when it should go on. Validation
  // is passed as a callable because opts holds its values only once the flags are parsed; both
  // lambdas refer to the same opts.
  if (std::optional<int> ended = kCommand.Start(
          args, [&](platform::FlagSet& flags) { defineFlags(flags, opts); }, opts.showVersion,
          &inputs, out, errOut, [&] { return opts.validate(); })) {
    return *ended;
  }
  // Standard input gets its name before the list of files to protect is copied, so it is compared
  // with the output too.
  if (inputs.empty()) inputs.push_back("-");

  Settings settings{.ids = opts.ids,
                    .keepText = opts.keepText,
                    .checkOnly = opts.check,
                    .today = todayUTC(clock)};
  if (!opts.rules.empty()) {
    ErrorOr<platform::Contents> rules = platform::ReadFile(opts.rules);
    if (!rules)
      return kCommand.SetupError(errOut,
                                 Errorf("cannot read -rules %s: %v", opts.rules, rules.error()));
    // Rules change the table already in settings. This has to come before the table is printed and
    // before settings is moved into the Scrubber.
    if (Error err = ApplyRules(settings.table, *rules)) {
      return kCommand.SetupError(errOut,
                                 err.Prefixed(platform::Sprintf("-rules %s: ", opts.rules)));
    }
  }
  // Returns before the output is opened and the key is read, so -table needs no key and leaves an
  // -o file untouched.
  if (opts.showTable) {
    out << TableText(settings.table);
    out.flush();
    return 0;
  }

  // The key file and the rules are read too: an output over one of them would lose it.
  std::vector<std::string> read = inputs;
  if (!opts.keyFile.empty()) read.push_back(opts.keyFile);
  if (!opts.rules.empty()) read.push_back(opts.rules);
  ErrorOr<std::unique_ptr<Sink>> sink = openSink(opts, read, in, out, outFd);
  if (!sink) return kCommand.SetupError(errOut, sink.error());
  ErrorOr<std::unique_ptr<platform::Hmac>> hmac = runKey(opts, errOut);
  if (!hmac) return kCommand.SetupError(errOut, hmac.error());
  StandIns standIns(**hmac);
  Scrubber scrubber(std::move(settings), standIns);

  const bool capture = opts.format == "capture";
  // With several inputs a block is reported as "day.hl7 #3", with a single one as "#3".
  const bool named = inputs.size() > 1;
  hl7::BlockStream stream(inputs, in, {.blocks = {.acks = true, .text = hl7::TextForm::kSplit}});
  int64_t messages = 0, acks = 0, rejected = 0, found = 0;
  std::string frame;
  int status = 0;
  auto where = [&](const hl7::StreamBlock& b) {
    return named ? platform::Sprintf("%s #%d", b.Name, b.Index) : platform::Sprintf("#%d", b.Index);
  };
  for (;;) {
    hl7::StreamBlock b;
    ErrorOr<bool> more = stream.Next(b);
    if (!more) {
      Fprintf(errOut, "trellan-scrub: %v\n", more.error());
      // A read error ends the loop but not the run: the output is still closed and the summary
      // printed before status 2 is returned.
      status = 2;
      break;
    }
    if (!*more) break;
    // A block refused by the reader never reaches the scrubber. It is counted together with those
    // the scrubber itself turns down below.
    if (b.Kind == hl7::BlockKind::kRefused) {
      Fprintf(errOut, "%s rejected: %s\n", where(b), b.Reason);
      ++rejected;
      continue;
    }
    ErrorOr<Scrubbed> scrubbed = scrubber.Scrub(b.Text);
    if (!scrubbed) {
      Fprintf(errOut, "%s rejected: %v\n", where(b), scrubbed.error());
      ++rejected;
      continue;
    }
    // Prints where a value was found again, not the value, which would put identifying data on the
    // error stream.
    for (const Leftover& l : scrubbed->leftovers) {
      Fprintf(errOut, "%s: a value of %s was also in %s\n", where(b), l.field, l.where);
    }
    found += static_cast<int64_t>(scrubbed->leftovers.size());
    // Both counters have the same type, so the conditional yields the variable itself and ++
    // raises the chosen one.
    ++(b.Kind == hl7::BlockKind::kAck ? acks : messages);
    frame.clear();
    // In capture form a message is framed as MLLP: byte 0B before it, 1C and CR after. The whole
    // frame is built first and handed over in a single Write.
    if (capture) frame += '\x0b';
    frame += scrubbed->message;
    frame += capture ? "\x1c\r" : "\n";
    // A failed write ends the run at once, without a summary.
    if (Error err = (*sink)->Write(frame)) {
      Fprintf(errOut, "trellan-scrub: cannot write %s: %v\n",
              opts.output.empty() ? std::string("standard output") : opts.output, err);
      return 2;
    }
  }
  // Closing can bring up an error that no write reported, so it is checked before the summary.
  if (Error err = (*sink)->Close()) {
    Fprintf(errOut, "trellan-scrub: cannot write %s: %v\n",
            opts.output.empty() ? std::string("standard output") : opts.output, err);
    return 2;
  }
  Fprintf(errOut, "%d messages and %d ACKs scrubbed; %d values found again after; %d rejected\n",
          messages, acks, found, rejected);
  // A read error outranks the result of -check: with values found and a failed input the status is
  // 2, not 1.
  if (status != 0) return status;
  // Without -check the values found were replaced, so they do not change the status; with it, a
  // single one gives 1.
  return opts.check && found > 0 ? 1 : 0;
}

}  // namespace scrub
