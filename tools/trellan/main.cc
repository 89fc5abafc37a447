#include "tools/trellan/main.h"

#include <algorithm>
#include <array>
#include <expected>
#include <new>
#include <stdexcept>

#include "hl7/visible.h"
#include "platform/build.h"
#include "platform/record_file.h"
#include "tools/trellan/hl7.h"
#include "tools/trellan/progress.h"
#include "tools/trellan/send.h"
#include "tools/trellan/split.h"

namespace trellan {

using platform::Errorf;
using platform::ErrorOr;
using platform::Fail;
using platform::Fprintf;
using platform::Sprintf;

// ---- Options ----

Error options::validate() const {
  if (sample && !file.empty()) return Error::New("use -file or -sample, not both");
  if (!sample && file.empty()) {
    return Error::New("nothing to send: pass -file <path>, -file - for stdin, or -sample");
  }
  if (!msgType.empty() && !sample) return Error::New("-type only applies to -sample");
  if (newID && sample) {
    return Error::New("-new-id only applies to -file: -sample always uses a fresh control ID");
  }
  if (raw && sample) return Error::New("-raw only applies to -file");
  if (port < 1 || port > 65535) return Errorf("-port must be 1-65535, got %d", port);
  // Written so that not-a-number fails too.
  if (!(rate > 0 && rate <= static_cast<double>(maxRate))) {
    return Errorf("-rate must be above 0 and at most %d per second", maxRate);
  }
  if (timeout <= platform::Nanos(0)) return Error::New("-timeout must be above 0, for example 35s");
  if (!tlsOn && (!ca.empty() || insecure || !cert.empty() || !key.empty() || !servername.empty())) {
    return Error::New("-ca, -insecure, -cert, -key and -servername need -tls");
  }
  if (insecure && !ca.empty()) return Error::New("use -ca or -insecure, not both");
  if (cert.empty() != key.empty()) return Error::New("-cert and -key go together");
  return {};
}

// ---- Flags ----

void defineFlags(platform::FlagSet& flags, options& opts) {
  const options defaults;
  std::string types;
  for (std::string_view t : sampleTypes) {
    if (!types.empty()) types += ", ";
    types += t;
  }
  flags.String(&opts.file, "file", defaults.file,
               "HL7 v2 file to send: one message, a batch (FHS/BHS), an MLLP capture or a "
               "Mirth/Rhapsody export; - reads stdin");
  flags.Bool(&opts.sample, "sample", defaults.sample,
             "send a built-in synthetic message (TESTPATIENT, MSH-11=T) with a fresh control ID");
  flags.String(&opts.msgType, "type", defaults.msgType,
               "message type for -sample: " + types + " (default ADT^A01)");
  flags.String(&opts.host, "host", defaults.host, "listener host");
  flags.Int64(&opts.port, "port", defaults.port, "listener port");
  flags.Duration(&opts.timeout, "timeout", defaults.timeout,
                 "how long to wait to connect, and for each ACK; longer than the listener's 30s "
                 "MLLP_TIMEOUT");
  flags.Float64(&opts.rate, "rate", defaults.rate,
                Sprintf("messages per second for multi-message files (at most %d)", maxRate));
  flags.Bool(&opts.tlsOn, "tls", defaults.tlsOn, "connect with TLS 1.2 or later");
  flags.String(&opts.ca, "ca", defaults.ca,
               "PEM CA certificate(s) to verify the listener with, instead of the system store "
               "(needs -tls)");
  flags.Bool(&opts.insecure, "insecure", defaults.insecure,
             "do not verify the listener's certificate; for testing only (needs -tls)");
  flags.String(&opts.cert, "cert", defaults.cert,
               "PEM client certificate, for listeners that require mutual TLS (needs -tls and "
               "-key)");
  flags.String(&opts.key, "key", defaults.key, "PEM private key for -cert");
  flags.String(&opts.servername, "servername", defaults.servername,
               "host name to verify in the listener's certificate; defaults to -host (needs "
               "-tls)");
  flags.Bool(&opts.newID, "new-id", defaults.newID,
             "give each message from -file a fresh MSH-10, so a resent file is not dropped as a "
             "duplicate (-v shows old -> new)");
  flags.Bool(&opts.raw, "raw", defaults.raw,
             "send each message from -file byte for byte as it stands there, segment ends "
             "included (default: each segment ended by CR)");
  flags.Bool(&opts.enhanced, "enhanced", defaults.enhanced,
             "for enhanced-mode receivers: after a commit ACK (CA), wait for the application "
             "ACK and report that");
  flags.String(&opts.log, "log", defaults.log,
               "also write each result, then the summary, to this file as JSON lines (one "
               "object a line), as they come");
  flags.Bool(&opts.verbose, "v", defaults.verbose,
             "also print each raw ACK, with <VT>, <CR> and <FS> shown");
  flags.Bool(&opts.showVersion, "version", defaults.showVersion, "print the version and exit");
  flags.SetUsage([&flags] { return std::string(usageText) + flags.Defaults(); });
}

ParseResult parseFlags(const std::vector<std::string>& args, options& opts, std::ostream& errOut) {
  platform::FlagSet flags("trellan");
  defineFlags(flags, opts);
  ParseResult parsed = flags.Parse(args);
  platform::WriteParseText(errOut, parsed);
  return parsed;
}

// ---- Version ----

std::string versionLine() { return platform::VersionLine("trellan"); }

// ---- Input ----

InputData readInput(std::string_view path, int in) {
  if (path == "-") {
    ErrorOr<platform::Contents> data = platform::ReadDescriptor(in);
    if (!data) return {.name = "stdin", .err = Errorf("cannot read stdin: %v", data.error())};
    return {.data = std::move(*data), .name = "stdin"};
  }
  std::string name(path);
  ErrorOr<platform::Contents> data = platform::ReadFile(name);
  if (!data) return {.name = name, .err = Errorf("cannot read %s: %v", name, data.error())};
  return {.data = std::move(*data), .name = std::move(name)};
}

// ---- TLS settings ----

ErrorOr<TlsConfigPtr> options::tlsConfig() const {
  if (!tlsOn) return TlsConfigPtr();
  return makeTlsConfig(TlsFlags{.host = host,
                                .servername = servername,
                                .ca = ca,
                                .cert = cert,
                                .key = key,
                                .insecure = insecure});
}

// ---- The run ----

namespace {

// Output is gathered up to this size while no wait comes between lines.
constexpr size_t kOutputChunk = 64 * 1024;

// Writes "trellan: <text>" and the hint line, and gives the usage-error status.
constexpr std::string_view kHelpHint = "Run trellan -h for help.\n";

int usageError(std::ostream& errOut, const Error& err) {
  return platform::CommandError(errOut, "trellan", err, kHelpHint);
}

// Lines for one stream, gathered and written together. Whoever is about to wait, or to hand
// the stream to someone else, flushes first.
class LineBuffer {
 public:
  // `shared`: a status line on the same terminal, hidden while the lines are written.
  explicit LineBuffer(std::ostream& out, Progress* shared = nullptr) : out_(out), shared_(shared) {}
  ~LineBuffer() { flush(); }
  LineBuffer(const LineBuffer&) = delete;
  LineBuffer& operator=(const LineBuffer&) = delete;

  std::string& text() { return buf_; }
  // Writes out when enough has gathered; call after each complete line.
  void lineDone() {
    if (buf_.size() >= kOutputChunk) flush();
  }
  void flush() {
    if (buf_.empty()) return;
    if (shared_ != nullptr) shared_->Hide();
    out_.write(buf_.data(), static_cast<std::streamsize>(buf_.size()));
    out_.flush();
    if (shared_ != nullptr) shared_->Show(buf_.back() == '\n');
    buf_.clear();
  }

 private:
  std::ostream& out_;
  Progress* shared_;
  std::string buf_;
};

// The -log file of a run: the record of each result as it comes, then the summary's. Its
// failures are diagnostics, sending goes on, and the run ends with status 1.
class RunLog {
 public:
  // Bytes of records gathered before they are written without waiting for a wait.
  static constexpr size_t kChunk = 64 * 1024;
  // How long the end of the run waits for a pipe to take the records still waiting.
  static constexpr auto kDrainLimit = std::chrono::seconds(10);

  static ErrorOr<std::unique_ptr<RunLog>> Open(const std::string& path) {
    ErrorOr<std::unique_ptr<platform::RecordFile>> file =
        platform::RecordFile::Open(path, {.keepAtPath = true});
    if (!file) return Fail(Errorf("cannot open -log %s: %v", path, file.error()));
    return std::unique_ptr<RunLog>(new RunLog(std::move(*file)));
  }

  void add(const Result& r) {
    record_.clear();
    appendResultRecord(record_, r, std::chrono::system_clock::now());
    (void)file_->Add(record_);  // one dropped is counted, and the next Flush says so
  }

  // Whether a chunk has gathered.
  bool full() const { return file_->pending() >= kChunk; }

  // Writes what has gathered; `diag` gets a line when the path was opened again and for the
  // first failure.
  void flush(LineBuffer& diag) {
    platform::RecordFile::Flushed f = file_->Flush();
    if (f.reopened) {
      diag.text() += Sprintf(
          "trellan: the -log file %s was removed or replaced; the records go on in the file "
          "now at that path\n",
          file_->path());
    }
    if (f.err) fail(diag, f.err);
    if (f.dropped > 0) {
      fail(diag, Errorf("the reader is not keeping up: %d records dropped",
                        static_cast<int64_t>(f.dropped)));
    }
    diag.flush();
  }

  // The summary's record, then everything written, a pipe given kDrainLimit to take it.
  void finish(const Tally& tally, size_t rejected, LineBuffer& diag,
              const platform::StopSignals* stop) {
    record_.clear();
    appendSummaryRecord(record_, tally, rejected, std::chrono::system_clock::now());
    (void)file_->Add(record_);
    flush(diag);
    if (Error err = file_->Drain(
            platform::AddSaturating(std::chrono::steady_clock::now(), kDrainLimit), stop)) {
      fail(diag, err);
    }
    if (failed_ && file_->lost() > 0) {
      diag.text() += Sprintf("trellan: %d records were not written to -log %s\n",
                             static_cast<int64_t>(file_->lost()), file_->path());
    }
    diag.flush();
  }

  bool failed() const { return failed_; }

 private:
  explicit RunLog(std::unique_ptr<platform::RecordFile> file) : file_(std::move(file)) {}

  void fail(LineBuffer& diag, const Error& err) {
    if (!failed_) {
      diag.text() +=
          Sprintf("trellan: cannot write to -log %s: %v; sending goes on\n", file_->path(), err);
    }
    failed_ = true;
  }

  std::unique_ptr<platform::RecordFile> file_;
  std::string record_;
  bool failed_ = false;
};

// Adds one result line (and the raw ACK with -v) to `out`: "%-4s%s  %s", the code or "--",
// the control ID and the text, and the ERR summary of a negative answer.
void appendResult(std::string& out, bool verbose, const Result& r) {
  const Outcome& o = r.Outcome;
  if (verbose) {
    for (const std::string& skipped : r.Skipped) {
      out += '#';
      out += itoa(r.Index);
      out += " passed over a late application ACK: ";
      hl7::AppendNameControls(out, skipped);
      out += '\n';
    }
  }
  std::string_view code = o.Code.empty() ? std::string_view("--") : std::string_view(o.Code);
  hl7::AppendNameControls(out, code);
  if (code.size() < 4) out.append(4 - code.size(), ' ');
  hl7::AppendNameControls(out, r.ControlID);
  out += "  ";
  hl7::AppendNameControls(out, o.Text);
  if (o.Status == Status::Negative && !o.Err.empty()) {
    out += "  [ERR ";
    hl7::AppendNameControls(out, o.Err);
    out += ']';
  }
  out += '\n';
  if (verbose && !r.Raw.empty()) hl7::AppendVisible(out, r.Raw);
}

}  // namespace

InputFeed::InputFeed(std::string_view input, size_t messages, const std::vector<int64_t>& newIDs,
                     bool raw, const TextList* originals)
    : reader_(input, /*withText=*/true, raw),
      newIDs_(newIDs),
      originals_(originals),
      counted_(newIDs.empty() ? messages : std::min(messages, newIDs.size())) {}

bool InputFeed::Next(MessageRef& m) {
  if (done_) return false;
  const bool newID = !newIDs_.empty() && next_ < newIDs_.size();
  if (newID) {
    id_.clear();
    appendControlIDText(id_, newIDs_[next_]);
    // Without a text to put it in, the ID goes into the MessageRef alone.
    if (textsWanted_) reader_.setNextControlID(id_);
  }
  SplitItem item;
  do {
    if (!reader_.Next(item)) {
      done_ = true;
      if (next_ != counted_) {
        err_ =
            Errorf("%d messages found while sending, not the %d counted before", next_, counted_);
      }
      return false;
    }
  } while (item.rejected);
  if (next_ == counted_) {
    // Nothing was chosen for it: no ID, no line announced. Never sent.
    done_ = true;
    err_ = Errorf(
        "more messages than the %d counted before sending: #%d and later messages "
        "were not sent",
        counted_, item.Index);
    return false;
  }
  m = MessageRef{.Index = item.Index,
                 .ControlID = item.ControlID,
                 .Message = item.Message,
                 .Frame = item.Frame,
                 .Offset = static_cast<int64_t>(item.Offset)};
  if (newID && !textsWanted_) m.ControlID = id_;
  if (originals_ != nullptr && next_ < originals_->size()) m.OriginalID = originals_->at(next_);
  next_++;
  return true;
}

void Tally::add(const Result& r) {
  messages++;
  if (!r.Outcome.OK()) allOK = false;
  if (static_cast<int>(r.Outcome.Status) > static_cast<int>(Status::Negative) ||
      static_cast<int>(r.Outcome.Status) < 0) {
    errors++;
    return;
  }
  for (size_t i = 0; i < hl7::kAckCodes.size(); i++) {
    if (r.Outcome.Code == hl7::kAckCodes[i]) codes[i]++;
  }
}

std::string Tally::Summary(size_t rejected) const {
  std::string text;
  for (size_t i = 0; i < hl7::kAckCodes.size(); i++) {
    if (codes[i] == 0) continue;
    if (!text.empty()) text += ", ";
    text += Sprintf("%s %d", hl7::kAckCodes[i], codes[i]);
  }
  if (text.empty()) text = "no ACKs";
  return Sprintf("%d messages: %s; %d errors; %d rejected", messages, text, errors, rejected);
}

int Tally::ExitCode(size_t rejected) const { return rejected > 0 || !allOK ? 1 : 0; }

namespace {

std::string_view verdictWord(Status s) {
  switch (s) {
    case Status::Accepted:
      return "accepted";
    case Status::CommitAccepted:
      return "commit-accepted";
    case Status::Negative:
      return "negative";
    case Status::Uncertain:
      return "uncertain";
    case Status::NotSent:
      return "not-sent";
  }
  return "uncertain";
}

void appendKey(std::string& out, std::string_view key) {
  out += ",\"";
  out += key;
  out += "\":";
}

void appendTextKey(std::string& out, std::string_view key, std::string_view value) {
  appendKey(out, key);
  platform::AppendJSONString(out, value);
}

void appendTime(std::string& out, std::chrono::system_clock::time_point at,
                std::string_view event) {
  out += "{\"time\":\"";
  out += platform::UtcTime(at, 6);
  out += "\",\"event\":\"";
  out += event;
  out += '"';
}

}  // namespace

void appendResultRecord(std::string& out, const Result& r,
                        std::chrono::system_clock::time_point at) {
  const Outcome& o = r.Outcome;
  appendTime(out, at, "result");
  appendKey(out, "index");
  out += itoa(r.Index);
  if (r.Conn > 0) {
    appendKey(out, "conn");
    out += itoa(r.Conn);
  }
  appendTextKey(out, "control_id", r.ControlID);
  if (!r.OriginalID.empty()) appendTextKey(out, "original_id", r.OriginalID);
  appendTextKey(out, "verdict", verdictWord(o.Status));
  if (!o.Code.empty()) appendTextKey(out, "ack_code", o.Code);
  appendTextKey(out, "text", o.Text);
  if (!o.Err.empty()) appendTextKey(out, "err", o.Err);
  if (r.Latency.count() >= 0) {
    // Milliseconds to the microsecond, as the proxy writes them: 3.200, 0.047.
    const int64_t us = std::chrono::duration_cast<std::chrono::microseconds>(r.Latency).count();
    appendKey(out, "latency_ms");
    out += itoa(us / 1000) + "." + itoa(1000 + us % 1000).substr(1);
  }
  if (r.Bytes > 0) {
    appendKey(out, "bytes");
    out += itoa(r.Bytes);
  }
  if (r.Offset >= 0) {
    appendKey(out, "offset");
    out += itoa(r.Offset);
  }
  out += "}\n";
}

void appendSummaryRecord(std::string& out, const Tally& tally, size_t rejected,
                         std::chrono::system_clock::time_point at) {
  appendTime(out, at, "summary");
  appendKey(out, "messages");
  out += itoa(tally.messages);
  appendKey(out, "codes");
  out += '{';
  bool first = true;
  for (size_t i = 0; i < hl7::kAckCodes.size(); i++) {
    if (tally.codes[i] == 0) continue;
    if (!first) out += ',';
    first = false;
    platform::AppendJSONString(out, hl7::kAckCodes[i]);
    out += ':';
    out += itoa(tally.codes[i]);
  }
  out += '}';
  appendKey(out, "errors");
  out += itoa(tally.errors);
  appendKey(out, "rejected");
  out += itoa(static_cast<int64_t>(rejected));
  out += "}\n";
}

std::string summary(const std::vector<Result>& results, size_t rejected) {
  Tally tally;
  for (const Result& r : results) tally.add(r);
  return tally.Summary(rejected);
}

int exitCode(const std::vector<Result>& results, size_t rejected) {
  Tally tally;
  for (const Result& r : results) tally.add(r);
  return tally.ExitCode(rejected);
}

int unexpectedFailure(std::exception_ptr failure, bool sendingBegun,
                      std::ostream& errOut) noexcept {
  const int status = sendingBegun ? 1 : 2;
  // No allocation here: memory may be what ran out. The text goes out in pieces.
  const char* what = nullptr;
  try {
    std::rethrow_exception(failure);
  } catch (const std::bad_alloc&) {
  } catch (const std::length_error&) {
  } catch (const std::exception& e) {
    what = e.what();
  } catch (...) {
    what = "";
  }
  try {
    if (what == nullptr) {
      errOut << "trellan: out of memory\n";
    } else {
      errOut << "trellan: unexpected failure";
      if (*what != '\0') {
        errOut << ": ";
        for (const char* p = what; *p != '\0'; ++p) {
          unsigned char c = static_cast<unsigned char>(*p);
          errOut.put(c < 0x20 || c == 0x7f ? '?' : *p);  // one line, no control bytes
        }
      }
      errOut << '\n';
    }
    errOut.flush();
  } catch (...) {
    // Standard error itself failed: the status still tells.
  }
  return status;
}

int run(const std::vector<std::string>& args, int in, std::ostream& out, std::ostream& errOut) {
  return run(args, in, out, errOut, ProgressTerminal{});
}

int run(const std::vector<std::string>& args, int in, std::ostream& out, std::ostream& errOut,
        const ProgressTerminal& terminal, platform::StopSignals* stop) {
  options opts;
  ParseResult parsed = parseFlags(args, opts, errOut);
  if (std::optional<int> ended = platform::CheckCommandLine(
          {.program = "trellan",
           .hint = kHelpHint,
           .unexpected = "unexpected argument %q: pass the file with -file"},
          parsed, opts.showVersion, versionLine(), out, errOut, [&] { return opts.validate(); })) {
    return *ended;
  }
  ErrorOr<TlsConfigPtr> tls = opts.tlsConfig();
  if (!tls) return usageError(errOut, tls.error());
  std::unique_ptr<RunLog> log;
  if (!opts.log.empty()) {
    ErrorOr<std::unique_ptr<RunLog>> opened = RunLog::Open(opts.log);
    if (!opened) {
      Fprintf(errOut, "trellan: %v\n", opened.error());
      return 2;
    }
    log = std::move(*opened);
  }

  // A sample run sends this list. A file run reads its input once, whole, and splits those
  // bytes twice: once now, to report the refused blocks, count the messages and choose their
  // new IDs, and once while sending, one message at a time, so that no list of the messages
  // is ever held. The file itself is not looked at again.
  std::vector<Message> sample;
  InputData input;
  std::vector<int64_t> newIDs;  // -new-id: the control ID numbers, in message order
  TextList originals;           // -new-id with -log: the control IDs they replace
  size_t messages = 0;
  size_t rejected = 0;
  if (opts.sample) {
    std::string type = opts.msgType.empty() ? "ADT^A01" : opts.msgType;
    std::string id = NewControlID();
    ErrorOr<std::string> text = BuildSample(type, id, std::chrono::system_clock::now());
    if (!text) return usageError(errOut, text.error());
    sample.push_back(Message{.Index = 1, .ControlID = id, .Message = std::move(*text)});
    messages = 1;
  } else {
    input = readInput(opts.file, in);
    if (input.err) {
      Fprintf(errOut, "trellan: %v\n", input.err);
      return 2;
    }
    if (platform::IsBlank(input.data)) {
      Fprintf(errOut, "trellan: %s is empty\n", input.name);
      return 2;
    }
    LineBuffer errLines(errOut);
    LineBuffer idLines(out);
    BatchReader reader(input.data, /*withText=*/false);
    for (SplitItem item; reader.Next(item);) {
      if (item.rejected) {
        // One line each, and nothing kept: a damaged file can hold millions.
        std::string& text = errLines.text();
        text += '#';
        text += itoa(item.Index);
        text += " rejected: ";
        text += item.Reason;
        text += '\n';
        errLines.lineDone();
        rejected++;
        continue;
      }
      messages++;
      if (!opts.newID) continue;
      // Every message the splitter hands out has an MSH-10 to put the new ID in.
      int64_t number = NewControlNumber();
      newIDs.push_back(number);
      if (log) originals.add(item.ControlID);
      if (opts.verbose) {
        idLines.text() +=
            Sprintf("#%d MSH-10 %s -> %s\n", item.Index, item.ControlID, controlIDText(number));
        idLines.lineDone();
      }
    }
    errLines.flush();
    if (messages == 0) {
      Fprintf(errOut, "trellan: no HL7 v2 messages to send in %s\n", input.name);
      return 2;
    }
  }

  if (opts.insecure)
    Fprintf(errOut, "warning: -insecure: the listener's certificate is not verified\n");
  Target target{.Host = opts.host,
                .Port = opts.port,
                .TLS = *tls,
                .Timeout = opts.timeout,
                .Rate = opts.rate,
                .Enhanced = opts.enhanced};
  if (messages > 1) {
    Fprintf(errOut, "sending %d messages to %s at %g/s\n", messages, target.addr(), opts.rate);
  }

  // Result lines gather while no wait comes between them (the messages that are not sent
  // after three failed connects), and are out before every wait and at the end.
  Tally tally;
  SendEnv env = realSendEnv(target, stop);
  Progress progress(errOut, messages > 1 ? terminal : ProgressTerminal{}, tally,
                    static_cast<int64_t>(messages), intervalFor(target.Rate), env.now);
  LineBuffer resultLines(out, terminal.sharesOutput ? &progress : nullptr);
  LineBuffer diagLines(errOut, &progress);
  // The records go out before the lines they stand beside: a line seen has its record.
  env.beforeWait = [&] {
    if (log) log->flush(diagLines);
    resultLines.flush();
  };
  bool certificateAskedFor = false;  // a receiver refused the session for want of one
  env.refused = [&](const platform::TlsAlert& alert) {
    if (alert.asksForCertificate()) certificateAskedFor = true;
  };
  env.sleepUntil = [&progress, sleep = env.sleepUntil, stopped = env.stopped](TimePoint t) {
    progress.SleepUntil(t, sleep, stopped);
  };
  auto onResult = [&](const Result& r) {
    if (log) log->add(r);
    appendResult(resultLines.text(), opts.verbose, r);
    if (resultLines.text().size() >= kOutputChunk || (log && log->full())) env.beforeWait();
    tally.add(r);
    progress.Update();
  };
  progress.Update();
  // Messages may reach the listener from here on: a stop signal must leave their report.
  if (stop != nullptr) stop->Hold();
  Error feedErr;
  if (opts.sample) {
    (void)sendAllWith(sample, target, onResult, env);
  } else {
    InputFeed feed(input.data, messages, newIDs, opts.raw, log ? &originals : nullptr);
    sendEach(feed, target, onResult, env);
    feedErr = feed.err();
  }
  progress.Finish();
  if (log) log->flush(diagLines);
  resultLines.flush();
  if (feedErr) Fprintf(errOut, "trellan: %s: %v\n", input.name, feedErr);
  if (certificateAskedFor && opts.cert.empty()) {
    Fprintf(errOut,
            "hint: the receiver requires a client certificate: pass one with -cert and -key\n");
  }
  if (log) log->finish(tally, rejected, diagLines, stop);
  if (messages > 1 || rejected > 0) Fprintf(errOut, "%s\n", tally.Summary(rejected));
  return feedErr || (log && log->failed()) ? 1 : tally.ExitCode(rejected);
}

}  // namespace trellan
