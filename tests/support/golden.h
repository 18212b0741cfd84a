// Golden screens: a screen as text (rows joined by newlines, trailing blanks cut) compared with
// the file tests/golden/<name>.txt (the same rows, each ending with a newline), or written to it
// when VELKORA_UPDATE_GOLDEN=1 (review the diff afterwards). Used by the window manager's, the
// program's and the end-to-end tests, which share the same files.
#pragma once

#include <string>

namespace testsupport {

// The stored screen as the file holds it, empty if there is none.
std::string goldenScreen(const std::string& name);

// Expects `screen`, rows joined by newlines, to be the stored screen `name`.
void expectGolden(const std::string& name, std::string screen);

}  // namespace testsupport
