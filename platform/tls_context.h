#pragma once

// For the TLS pieces only (tls_config.cc, which makes the settings, and tls.cc, whose sessions
// use them): what the settings hold. No tool includes it.

#include <string>
#include <string_view>

#include "platform/tls.h"

struct ssl_ctx_st;

namespace platform {

class TlsConfig {
 public:
  // Owns `ctx` from now on. An address literal is verified as an address; one final dot of a
  // host name is neither verified nor sent.
  TlsConfig(ssl_ctx_st* ctx, std::string serverName, bool insecure);
  ~TlsConfig();
  TlsConfig(const TlsConfig&) = delete;
  TlsConfig& operator=(const TlsConfig&) = delete;

  ssl_ctx_st* ctx() const { return ctx_; }
  const std::string& serverName() const { return serverName_; }
  bool insecure() const { return insecure_; }
  bool isAddress() const { return isAddress_; }

 private:
  ssl_ctx_st* ctx_;
  std::string serverName_;
  bool insecure_;
  bool isAddress_ = false;
};

class TlsServerConfig {
 public:
  explicit TlsServerConfig(ssl_ctx_st* ctx) : ctx_(ctx) {}  // owns `ctx` from now on
  ~TlsServerConfig();
  TlsServerConfig(const TlsServerConfig&) = delete;
  TlsServerConfig& operator=(const TlsServerConfig&) = delete;
  ssl_ctx_st* ctx() const { return ctx_; }

 private:
  ssl_ctx_st* ctx_;
};

// The reason of the oldest queued OpenSSL error, or `fallback`; empties the queue.
std::string OpensslText(std::string_view fallback);

}  // namespace platform
