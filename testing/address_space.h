#pragma once

// The address space of the test process, for tests of what code does when memory runs out:
// how much is in use now, and a limit a little above it.

#include <sys/resource.h>

#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <string>

namespace testkit {

// Address space now in use, from /proc/self/status (VmSize), in bytes; 0 when unknown.
inline uint64_t AddressSpaceInUse() {
  std::ifstream status("/proc/self/status");
  for (std::string line; std::getline(status, line);) {
    if (line.starts_with("VmSize:")) return std::strtoull(line.c_str() + 7, nullptr, 10) * 1024;
  }
  return 0;
}

// Lets this process's address space grow by `room` bytes more than it uses now (RLIMIT_AS,
// soft and hard, so for good: call it in a child of its own); false when the limit cannot be
// set.
inline bool LimitAddressSpace(uint64_t room) {
  rlimit rl{};
  rl.rlim_cur = rl.rlim_max = AddressSpaceInUse() + room;
  return ::setrlimit(RLIMIT_AS, &rl) == 0;
}

}  // namespace testkit
