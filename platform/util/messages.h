// The tools' own messages (velkora-session, sesd, ses-account, velkora's start-up) in the
// person's language: gettext catalogues, chosen by LC_ALL, LC_MESSAGES, LANG and LANGUAGE. The
// English text is the message's id, so a language without a catalogue reads English. The
// program's own texts and the desktop never go through here.
#pragma once

#include <string>

namespace util {

// Chooses the language from the environment and finds the catalogues: the folder handed over as
// the descriptor that VELKORA_LOCALE_FD names (a program started under another identity may not
// reach its own folder), else share/locale beside the executable's folder (a build tree or an
// install), else the install prefix's. Call once, first.
void initMessages();

// Where this process finds the catalogues when nothing is handed over.
std::string catalogueFolder();

// The environment variable that names a handed-over catalogue folder.
inline constexpr const char* kLocaleFdVariable = "VELKORA_LOCALE_FD";

// The text in the person's language. `english` is a message id (and a printf format where it
// takes arguments, which the compiler still checks against them).
__attribute__((format_arg(1))) const char* tr(const char* english);

// printf into a string: a translated sentence with its arguments, whole, never glued from pieces.
__attribute__((format(printf, 1, 2))) std::string format(const char* text, ...);

// Marks a text for the catalogues where it is defined; tr() translates it where it is shown.
constexpr const char* marked(const char* english) { return english; }

}  // namespace util
