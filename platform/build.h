#pragma once

// What the build knows of itself: the version line both tools print for -version.

#include <string>
#include <string_view>

namespace platform {

// "<program> <version> (<os>/<arch>)" and LF, with the operating system and processor of the
// build in lower case (linux/amd64, darwin/arm64, windows/386, ...).
std::string VersionLine(std::string_view program);

}  // namespace platform
