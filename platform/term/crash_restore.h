// Puts the terminal back when the process dies of a crash signal (SIGSEGV, SIGBUS, SIGFPE,
// SIGILL, SIGABRT), where no ordinary clean-up runs.
//
// The reset bytes and the terminal modes to restore are prepared while the display starts, so the
// handler only calls write(2), tcsetattr(3) and sigaction(2), all async-signal-safe, and uses a
// few bytes of stack: it may run on one of the program's 32 KiB threads. Then the signal is
// raised again with the action it had before, so the process still dies of it.
//
// Process-wide, since signal handlers are; TermScreen arms it on start and disarms it on stop.
#pragma once

#include <termios.h>

#include <string_view>

namespace term::crash {

// Installs the handlers (once per process) and remembers what to restore: `reset` written to
// `fd`, `modes` set on `terminal` (the same descriptor unless the bytes travel over a link).
// Returns false if `reset` is too long to keep.
bool arm(int fd, int terminal, const struct termios& modes, std::string_view reset) noexcept;

// The terminal is back to normal by other means; a later crash writes nothing.
void disarm() noexcept;

}  // namespace term::crash
