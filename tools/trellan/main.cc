#include "tools/trellan/main.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdio>
#include <iostream>
#include <system_error>

#if defined(__GLIBCXX__)
#include <ext/stdio_sync_filebuf.h>
#endif

#include "tools/trellan/hl7.h"
#include "tools/trellan/send.h"
#include "tools/trellan/split.h"
#include "platform/build.h"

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
  flags.Bool(&opts.verbose, "v", defaults.verbose,
             "also print each raw ACK, with <VT>, <CR> and <FS> shown");
  flags.Bool(&opts.showVersion, "version", defaults.showVersion, "print the version and exit");
  flags.SetUsage([&flags] {
    Fprintf(flags.output(), "%s", usageText);
    flags.PrintDefaults();
  });
}

ParseResult parseFlags(const std::vector<std::string>& args, options& opts, std::ostream& errOut) {
  platform::FlagSet flags("trellan", errOut);
  defineFlags(flags, opts);
  return flags.Parse(args);
}

// ---- Version ----

std::string versionLine() { return platform::VersionLine("trellan"); }

// ---- Input ----

namespace {

constexpr size_t kChunk = 64 * 1024;

// The operating system's text for an error number, starting in lower case: "is a directory".
std::string osText(int errnum) {
  std::string text = std::generic_category().message(errnum);
  if (!text.empty() && text[0] >= 'A' && text[0] <= 'Z') text[0] = static_cast<char>(text[0] + 32);
  return text;
}

// One read(2) that is not cut short by a signal.
ssize_t readSome(int fd, char* buf, size_t size) {
  for (;;) {
    ssize_t n = ::read(fd, buf, size);
    if (n >= 0 || errno != EINTR) return n;
  }
}

// Reads `fd` from its current offset to its end. A regular file goes into one string sized
// once from its length; anything else (a pipe, a terminal) in growing chunks. The error text is
// the operating system's alone.
ErrorOr<std::string> readAll(int fd) {
  struct stat st;
  if (::fstat(fd, &st) != 0) return Fail(Error::New(osText(errno)));
  // Some systems read a directory as bytes; it is never input.
  if (S_ISDIR(st.st_mode)) return Fail(Error::New(osText(EISDIR)));
  std::string data;
  int readErr = 0;
  if (S_ISREG(st.st_mode)) {
    off_t at = ::lseek(fd, 0, SEEK_CUR);
    size_t expected = 0;
    if (at >= 0 && at < st.st_size) expected = static_cast<size_t>(st.st_size - at);
    data.resize_and_overwrite(expected, [&](char* buf, size_t size) {
      size_t got = 0;
      while (got < size) {
        ssize_t n = readSome(fd, buf + got, size - got);
        if (n < 0) readErr = errno;
        if (n <= 0) break;
        got += static_cast<size_t>(n);
      }
      return got;
    });
    if (readErr != 0) return Fail(Error::New(osText(readErr)));
    if (data.size() < expected) return data;  // the file ended early (it shrank)
    // Usually the end; a file that grew while being read goes on below.
    char probe[4096];
    ssize_t n = readSome(fd, probe, sizeof probe);
    if (n < 0) return Fail(Error::New(osText(errno)));
    if (n == 0) return data;
    data.append(probe, static_cast<size_t>(n));
  }
  // All of a pipe or terminal, or the rest of a file that grew.
  size_t len = data.size();
  for (;;) {
    if (len == data.size()) data.resize(std::max(kChunk, data.size() * 2));
    ssize_t n = readSome(fd, data.data() + len, data.size() - len);
    if (n < 0) return Fail(Error::New(osText(errno)));
    if (n == 0) break;
    len += static_cast<size_t>(n);
  }
  data.resize(len);
  return data;
}

// The descriptor behind a stream that reads the process's standard input through stdio, or -1.
// Reading it directly reports the operating system's error, which the stream would take for
// the end of the input.
int stdinDescriptor(std::istream& in) {
#if defined(__GLIBCXX__)
  auto* buf = dynamic_cast<__gnu_cxx::stdio_sync_filebuf<char>*>(in.rdbuf());
  if (buf != nullptr && buf->file() == stdin) return STDIN_FILENO;
#else
  (void)in;
#endif
  return -1;
}

// Reads a stream to its end; a stream that fails (bad bit) reports an input/output error.
ErrorOr<std::string> readStream(std::istream& in) {
  std::string data;
  size_t len = 0;
  while (in) {
    if (len == data.size()) data.resize(std::max(kChunk, data.size() * 2));
    in.read(data.data() + len, static_cast<std::streamsize>(data.size() - len));
    len += static_cast<size_t>(in.gcount());
  }
  if (in.bad()) return Fail(Error::New(osText(EIO)));
  data.resize(len);
  return data;
}

}  // namespace

InputData readInput(std::string_view path, std::istream& in) {
  if (path == "-") {
    int fd = stdinDescriptor(in);
    ErrorOr<std::string> data = fd >= 0 ? readAll(fd) : readStream(in);
    if (!data) return {.name = "stdin", .err = Errorf("cannot read stdin: %v", data.error())};
    return {.data = std::move(*data), .name = "stdin"};
  }
  std::string name(path);
  // A NUL byte would cut the path short and name another file.
  if (name.find('\0') != std::string::npos) {
    return {.name = name, .err = Errorf("cannot read %s: %v", name, osText(EINVAL))};
  }
  int fd = ::open(name.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return {.name = name, .err = Errorf("cannot read %s: %v", name, osText(errno))};
  ErrorOr<std::string> data = readAll(fd);
  ::close(fd);
  if (!data) return {.name = name, .err = Errorf("cannot read %s: %v", name, data.error())};
  return {.data = std::move(*data), .name = std::move(name)};
}

// ---- TLS settings ----

ErrorOr<TlsConfigPtr> options::tlsConfig() const {
  if (!tlsOn) return TlsConfigPtr();
  return makeTlsConfig(TlsFlags{.host = host, .servername = servername, .ca = ca, .cert = cert,
                                .key = key, .insecure = insecure});
}

// ---- The run ----

namespace {

// Writes "trellan: <text>" and the hint line, and gives the usage-error status.
int usageError(std::ostream& errOut, const Error& err) {
  Fprintf(errOut, "trellan: %v\nRun trellan -h for help.\n", err);
  return 2;
}

// Prints one result line (and the raw ACK with -v) as soon as the message is judged.
void printResult(std::ostream& out, const options& opts, const Result& r) {
  const Outcome& o = r.Outcome;
  std::string line = Sprintf("%-4s%s  %s", o.Code.empty() ? "--" : o.Code, r.ControlID, o.Text);
  if (o.Status == Status::Negative && !o.Err.empty()) line += "  [ERR " + o.Err + "]";
  // Texts from the listener (and the input) must not drive the terminal: a result is one line.
  line = platform::NameControls(line);
  line += '\n';
  if (opts.verbose && !r.Raw.empty()) line += Visible(r.Raw);
  out.write(line.data(), static_cast<std::streamsize>(line.size()));
  out.flush();
}

}  // namespace

std::string summary(const std::vector<Result>& results, size_t rejected) {
  static constexpr std::array<std::string_view, 6> kOrder = {"AA", "CA", "AE", "AR", "CE", "CR"};
  std::array<int64_t, kOrder.size()> counts{};
  int64_t errors = 0;
  for (const Result& r : results) {
    if (static_cast<int>(r.Outcome.Status) > static_cast<int>(Status::Negative) ||
        static_cast<int>(r.Outcome.Status) < 0) {
      errors++;
      continue;
    }
    for (size_t i = 0; i < kOrder.size(); i++) {
      if (r.Outcome.Code == kOrder[i]) counts[i]++;
    }
  }
  std::string codes;
  for (size_t i = 0; i < kOrder.size(); i++) {
    if (counts[i] == 0) continue;
    if (!codes.empty()) codes += ", ";
    codes += Sprintf("%s %d", kOrder[i], counts[i]);
  }
  if (codes.empty()) codes = "no ACKs";
  return Sprintf("%d messages: %s; %d errors; %d rejected", results.size(), codes, errors,
                 rejected);
}

int exitCode(const std::vector<Result>& results, size_t rejected) {
  if (rejected > 0) return 1;
  for (const Result& r : results) {
    if (!r.Outcome.OK()) return 1;
  }
  return 0;
}

int run(const std::vector<std::string>& args, std::istream& in, std::ostream& out,
        std::ostream& errOut) {
  options opts;
  ParseResult parsed = parseFlags(args, opts, errOut);
  if (parsed.outcome == ParseOutcome::kHelp) return 0;
  if (parsed.outcome == ParseOutcome::kError) return 2;
  if (opts.showVersion) {
    Fprintf(out, "%s", versionLine());
    out.flush();
    return 0;
  }
  if (!parsed.positional.empty()) {
    return usageError(errOut, Errorf("unexpected argument %q: pass the file with -file",
                                     parsed.positional.front()));
  }
  if (Error err = opts.validate()) return usageError(errOut, err);
  ErrorOr<TlsConfigPtr> tls = opts.tlsConfig();
  if (!tls) return usageError(errOut, tls.error());

  std::vector<Message> messages;
  size_t rejected = 0;
  if (opts.sample) {
    std::string type = opts.msgType.empty() ? "ADT^A01" : opts.msgType;
    std::string id = NewControlID();
    ErrorOr<std::string> text = BuildSample(type, id, std::chrono::system_clock::now());
    if (!text) return usageError(errOut, text.error());
    messages.push_back(Message{.Index = 1, .ControlID = id, .Message = std::move(*text)});
  } else {
    InputData input = readInput(opts.file, in);
    if (input.err) {
      Fprintf(errOut, "trellan: %v\n", input.err);
      return 2;
    }
    if (platform::IsBlank(input.data)) {
      Fprintf(errOut, "trellan: %s is empty\n", input.name);
      return 2;
    }
    SplitResult split = SplitBatch(input.data);
    // The raw input is no longer needed: give its memory back before sending.
    std::string().swap(input.data);
    for (const Rejected& r : split.rejected) {
      Fprintf(errOut, "#%d rejected: %s\n", r.Index, r.Reason);
    }
    rejected = split.rejected.size();
    if (split.messages.empty()) {
      Fprintf(errOut, "trellan: no HL7 v2 messages to send in %s\n", input.name);
      return 2;
    }
    messages = std::move(split.messages);
    if (opts.newID) {
      for (Message& m : messages) {
        std::string id = NewControlID();
        ErrorOr<std::string> text = RewriteControlID(m.Message, id);
        if (!text) {
          // Nothing has been sent yet, and nothing will be.
          Fprintf(errOut, "trellan: #%d: %v\n", m.Index, text.error());
          return 2;
        }
        if (opts.verbose) Fprintf(out, "#%d MSH-10 %s -> %s\n", m.Index, m.ControlID, id);
        m.Message = std::move(*text);
        m.ControlID = std::move(id);
      }
      out.flush();
    }
  }

  if (opts.insecure) Fprintf(errOut, "warning: -insecure: the listener's certificate is not verified\n");
  Target target{.Host = opts.host, .Port = opts.port, .TLS = *tls, .Timeout = opts.timeout,
                .Rate = opts.rate};
  if (messages.size() > 1) {
    Fprintf(errOut, "sending %d messages to %s at %g/s\n", messages.size(), target.addr(),
            opts.rate);
  }
  std::vector<Result> results =
      SendAll(messages, target, [&](const Result& r) { printResult(out, opts, r); });
  if (messages.size() > 1 || rejected > 0) {
    Fprintf(errOut, "%s\n", summary(results, rejected));
  }
  return exitCode(results, rejected);
}

}  // namespace trellan
