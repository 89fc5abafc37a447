#pragma once

namespace platform {

// Makes writing to a closed pipe or socket an ordinary write error (EPIPE) for the whole
// process instead of a signal that ends it.
void IgnoreBrokenPipe();

}  // namespace platform
