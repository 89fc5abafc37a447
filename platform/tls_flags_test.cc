/*
 * Feeds TlsFlagsError hand-made failures and compares the whole message, so no certificate file is
 * read and the paths need not exist.
 */
#include "platform/tls_flags.h"

#include <gtest/gtest.h>

#include <string>

namespace platform {
namespace {

// Each failure of the settings in the words of the flags that named the files; only a prefix
// comes before the loader's reason.
TEST(TlsFlagsError, NamesTheFileByItsFlag) {
  using What = TlsSettingsError::What;
  struct Case {
    What what;
    const char* reason;
    const char* caFlag;
    const char* certKeyFlags;
    const char* want;
  };
  // The first four rows take each kind of failure once with the same flag names. The last four
  // change the names, which shows that they come from the arguments: kLoadCertKey says
  // "-cert/-key" in one row and "-to-cert/-to-key" in another, while kSetUp reads the same in
  // both.
  const Case cases[] = {
      {What::kReadCa, "open /x/ca.pem: permission denied", "-ca", "-cert/-key",
       "cannot read -ca: open /x/ca.pem: permission denied"},
      {What::kNoCaCertificate, "/x/ca.pem holds no PEM certificate", "-ca", "-cert/-key",
       "-ca /x/ca.pem holds no PEM certificate"},
      {What::kLoadCertKey, "/x/key.pem holds no private key", "-ca", "-cert/-key",
       "cannot load -cert/-key: /x/key.pem holds no private key"},
      {What::kSetUp, "no TLS", "-ca", "-cert/-key", "cannot set up TLS: no TLS"},
      {What::kReadCa, "read /x/ca.pem: is a directory", "-client-ca", "-cert/-key",
       "cannot read -client-ca: read /x/ca.pem: is a directory"},
      {What::kNoCaCertificate, "/x/ca.pem holds no PEM certificate", "-to-ca", "-to-cert/-to-key",
       "-to-ca /x/ca.pem holds no PEM certificate"},
      {What::kLoadCertKey, "open /x/c.pem: no such file or directory", "-to-ca", "-to-cert/-to-key",
       "cannot load -to-cert/-to-key: open /x/c.pem: no such file or directory"},
      {What::kSetUp, "no TLS", "-to-ca", "-to-cert/-to-key", "cannot set up TLS: no TLS"},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.want);
    Error err = TlsFlagsError({.what = tc.what, .reason = Error::New(tc.reason)}, tc.caFlag,
                              tc.certKeyFlags);
    // A missing error ends the whole test here, so later rows do not run.
    ASSERT_TRUE(err);
    EXPECT_EQ(err.text(), tc.want);
    // Adding the prefix must still leave an error of the general kind.
    EXPECT_EQ(err.kind(), ErrorKind::kFailed);
  }
}

}  // namespace
}  // namespace platform
