#include "tools/trellan/main.h"

#include <expected>
#include <memory>
#include <new>
#include <stdexcept>

#include "tools/trellan/command_line.h"
#include "tools/trellan/feed.h"
#include "tools/trellan/hl7.h"
#include "tools/trellan/log.h"
#include "tools/trellan/progress.h"
#include "tools/trellan/report.h"
#include "tools/trellan/send.h"
#include "tools/trellan/split.h"
#include "tools/trellan/tally.h"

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
        const ProgressTerminal& terminal, platform::StopSignals* stop,
        const platform::Clock& clock) {
  options opts;
  ParseResult parsed = parseFlags(args, opts, errOut);
  if (std::optional<int> ended = command.Check(parsed, opts.showVersion, nullptr, out, errOut,
                                               [&] { return opts.validate(); })) {
    return *ended;
  }
  ErrorOr<TlsConfigPtr> tls = opts.tlsConfig();
  if (!tls) return command.UsageError(errOut, tls.error());
  std::unique_ptr<RunLog> log;
  if (!opts.log.empty()) {
    ErrorOr<std::unique_ptr<RunLog>> opened = RunLog::Open(opts.log, clock);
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
    std::string id = NewControlID(clock);
    ErrorOr<std::string> text = BuildSample(type, id, clock.Wall());
    if (!text) return command.UsageError(errOut, text.error());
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
      int64_t number = NewControlNumber(clock);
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
  SendEnv env = realSendEnv(target, stop, clock);
  Progress progress(errOut, messages > 1 ? terminal : ProgressTerminal{}, tally,
                    static_cast<int64_t>(messages), intervalFor(target.Rate),
                    [clock = env.clock] { return clock->Now(); });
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
