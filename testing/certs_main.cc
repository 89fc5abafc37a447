// Makes the test certificates once for a whole test run: `trellan_test_certs LINK`.
#include <cstdio>

#include "testing/certs.h"

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: trellan_test_certs LINK\n");
    return 2;
  }
  return testkit::MakeRunCerts(argv[1]);
}
