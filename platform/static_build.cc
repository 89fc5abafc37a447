// Linked only into the fully static programs of the release tarball.
//
// A static C library cannot load the machine's name-service modules (they belong to whatever
// C library the machine has, often another version), so host names are looked up in
// /etc/hosts and then in DNS (/etc/resolv.conf), the two services built into the C library
// itself, whatever /etc/nsswitch.conf lists. Set before main(), so that no lookup ever reads
// the machine's list of modules.

#include <nss.h>

namespace {

[[gnu::constructor]] void lookUpHostsInFilesAndDns() {
  (void)__nss_configure_lookup("hosts", "files dns");  // fails only for an unknown database
}

}  // namespace
