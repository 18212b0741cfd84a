// What a program writes, handed to a command window's terminal model as one piece. Used by the
// tests of the model, its screen store and the view on it.
#pragma once

#include <span>
#include <string_view>

#include "platform/shell/terminal_model.h"

namespace shelltest {

inline void feed(shell::TerminalModel& model, std::string_view bytes) {
  model.feed(std::span<const char>(bytes.data(), bytes.size()));
}

}  // namespace shelltest
