#pragma once

// The flags every listening tool of the kit shares: where to listen, TLS towards its peers, and
// the limits on what it takes. Each tool keeps its own wording of what they mean to it.

#include <cstdint>
#include <string>
#include <string_view>

#include "platform/error.h"
#include "platform/flags.h"
#include "platform/text.h"
#include "platform/tls_flags.h"

namespace platform {

struct ListenFlags {
  std::string host = "127.0.0.1";  // -host
  int64_t port = 2575;             // -port
  bool tlsOn = false;              // -tls
  std::string cert;                // -cert
  std::string key;                 // -key
  std::string clientCA;            // -client-ca
  Nanos idle{0};                   // -idle
  int64_t maxConns = 1024;         // -max-conns
  int64_t maxFrame = 16 << 20;     // -max-frame
  bool timestamps = false;         // -timestamps: the UTC time in front of each output line

  // The help texts that differ from tool to tool (-host, -port and -key read alike in all).
  struct Help {
    std::string_view tls, cert, clientCA, idle, maxConns, maxFrame;
  };
  // Registers the ten flags on `flags`, bound to these fields, which take their defaults.
  // -cert, -key and -client-ca refuse an empty value: a certificate named by a variable that
  // is unset must not turn TLS, or the check of the peers' certificates, off.
  void DefineListenFlags(FlagSet& flags, const Help& help);

  // One check each, so that a tool keeps its order among its own: "-port must be 0-65535, got
  // %d", "-idle must not be negative", "-max-conns must be 1 or more", "-max-frame must be 1
  // or more".
  Error CheckPort() const;
  Error CheckIdle() const;
  Error CheckMaxConns() const;
  Error CheckMaxFrame() const;

  // -tls, -cert, -key and -client-ca.
  ServerTlsFlags serverTLS() const {
    return {.on = tlsOn, .cert = cert, .key = key, .clientCA = clientCA};
  }
};

}  // namespace platform
