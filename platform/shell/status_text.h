// The desktop shell's texts: what the status line says in each state of the logon, the key hint
// at its right end, the command windows' titles and the window list's entry for another one. All
// code page 437, as every text inside the window manager; a user name arrives in UTF-8 and keeps
// only what the code page can show. Used by the desktop shell's thread (status line, command window
// titles).
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace shell {

enum class Status {
  None,           // nothing said yet
  LoggedOff,      // a logon is asked for
  Checking,       // the logon is being checked
  Refused,        // refused: the next attempt comes after a delay
  SessionFailed,  // the session could not start
  LoggedOn,       // a session runs
  WindowFailed,   // a command window was closed on a failure of its own
};

// The left end of the status line. `secondsLeft` counts for Refused, `user` (UTF-8) names the
// person for LoggedOn.
std::string statusText(Status status, std::uint32_t secondsLeft = 0, std::string_view user = {});

// The left end after a refusal whose reason may be shown, `reason` (UTF-8) being that reason:
// "Anmeldung abgelehnt: REASON - nächster Versuch in N s"; without one, statusText's Refused.
std::string refusedText(std::uint32_t secondsLeft, std::string_view reason);

// The right end: the keys that always reach the desktop.
std::string windowListHint();

// The title of the session's command window number `number` (from 1) for `user` (UTF-8): the
// first has no number.
std::string commandWindowTitle(std::string_view user, int number = 1);

// The window list's entry that asks for another command window while a session runs.
std::string newWindowEntry();

// Beside the logged-on state when another command window could not be had: `mostWindows` when
// the session has as many as it may, else 0.
std::string windowRefusedText(std::uint32_t mostWindows);

// `user` (UTF-8) in code page 437: a character the code page lacks, a control character or an
// invalid byte becomes '?'.
std::string codePageName(std::string_view user);

}  // namespace shell
