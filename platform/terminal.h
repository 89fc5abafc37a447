#pragma once

// What a program may know of the terminal behind a descriptor: whether there is one, whether
// two descriptors lead to the same one, and how wide it is.

namespace platform {

// True when `fd` is open on a terminal.
bool IsTerminal(int fd);

// True when `a` and `b` are both open on the same terminal device.
bool SameTerminal(int a, int b);

// The width of the terminal behind `fd` in columns; 0 when it is not a terminal or does not
// say.
int TerminalWidth(int fd);

}  // namespace platform
