/*
 * Builds the version line from the compiler's predefined macros and the version macro. The names
 * are fixed while compiling, so they tell the target of the build, not the machine that compiled
 * it, and a target that matches no test still builds, as "unknown".
 */
#include "platform/build.h"

#include "platform/text.h"
#include "version.h"

namespace platform {

namespace {

// The operating system and processor the program is built for, named in lower case.
#if defined(__ANDROID__)
constexpr std::string_view kOS = "android";
#elif defined(__linux__)
// Compilers for Android define __linux__ as well, so the Android test has to come first; swapped,
// an Android build would call itself linux.
constexpr std::string_view kOS = "linux";
#elif defined(__APPLE__) && defined(__MACH__)
constexpr std::string_view kOS = "darwin";
#elif defined(_WIN32)
constexpr std::string_view kOS = "windows";
#elif defined(__FreeBSD__)
constexpr std::string_view kOS = "freebsd";
#elif defined(__OpenBSD__)
constexpr std::string_view kOS = "openbsd";
#elif defined(__NetBSD__)
constexpr std::string_view kOS = "netbsd";
#else
constexpr std::string_view kOS = "unknown";
#endif

#if defined(__x86_64__) || defined(_M_X64)
constexpr std::string_view kArch = "amd64";
#elif defined(__i386__) || defined(_M_IX86)
constexpr std::string_view kArch = "386";
#elif defined(__aarch64__) || defined(_M_ARM64)
constexpr std::string_view kArch = "arm64";
#elif defined(__arm__) || defined(_M_ARM)
constexpr std::string_view kArch = "arm";
#elif defined(__riscv) && __riscv_xlen == 64
constexpr std::string_view kArch = "riscv64";
#elif defined(__powerpc64__) && defined(__LITTLE_ENDIAN__)
constexpr std::string_view kArch = "ppc64le";
#elif defined(__powerpc64__)
// Little-endian builds define __powerpc64__ too and are taken by the narrower test above, which
// must stay ahead of this one.
constexpr std::string_view kArch = "ppc64";
#elif defined(__s390x__)
constexpr std::string_view kArch = "s390x";
#elif defined(__loongarch64)
constexpr std::string_view kArch = "loong64";
#else
constexpr std::string_view kArch = "unknown";
#endif

}  // namespace

std::string VersionLine(std::string_view program) {
  return Sprintf("%s %s (%s/%s)\n", program, TRELLAN_VERSION, kOS, kArch);
}

}  // namespace platform
