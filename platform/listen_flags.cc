/*
 * Binds the listening flags to the fields of a ListenFlags and checks the ranges of four of them.
 * The checks read the fields as they stand, so they belong after parsing; each returns an empty
 * Error when its value is in range.
 */
#include "platform/listen_flags.h"

namespace platform {

void ListenFlags::DefineListenFlags(FlagSet& flags, const Help& help) {
  // The defaults come from a fresh object, so values already set in this one do not change them.
  const ListenFlags defaults;
  flags.String(&host, "host", defaults.host,
               "address to listen on: 0.0.0.0 or :: for every interface");
  flags.Int64(&port, "port", defaults.port, "port to listen on; 0 picks a free one");
  flags.Bool(&tlsOn, "tls", defaults.tlsOn, help.tls);
  flags.NonEmptyString(&cert, "cert", defaults.cert, help.cert);
  flags.NonEmptyString(&key, "key", defaults.key, "PEM private key for -cert");
  flags.NonEmptyString(&clientCA, "client-ca", defaults.clientCA, help.clientCA);
  flags.Duration(&idle, "idle", defaults.idle, help.idle);
  flags.Int64(&maxConns, "max-conns", defaults.maxConns, help.maxConns);
  flags.Int64(&maxFrame, "max-frame", defaults.maxFrame, help.maxFrame);
  flags.Bool(&timestamps, "timestamps", defaults.timestamps,
             "start each line on standard output with the UTC time, to the millisecond");
}

Error ListenFlags::CheckPort() const {
  // 0 passes, as it asks for a free port. The field is 64 bits wide, so 65536 is refused here
  // rather than wrapped to 0.
  if (port < 0 || port > 65535) return Errorf("-port must be 0-65535, got %d", port);
  return {};
}

Error ListenFlags::CheckIdle() const {
  if (idle < Nanos(0)) return Error::New("-idle must not be negative");
  return {};
}

Error ListenFlags::CheckMaxConns() const {
  if (maxConns < 1) return Error::New("-max-conns must be 1 or more");
  return {};
}

Error ListenFlags::CheckMaxFrame() const {
  if (maxFrame < 1) return Error::New("-max-frame must be 1 or more");
  return {};
}

}  // namespace platform
