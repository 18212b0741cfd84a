// The dialog in which the person answers what a PAM module asks during a logon, on the desktop
// shell's thread: a system-modal frame titled "SES-Anmeldung" whose client is a control of the
// shell's own (content cells, platform/pm/shell_hooks.h): the module's text, wrapped by columns
// (a wide character takes two); one input field of UTF-8 up to 511 bytes, one '*' per character
// for a hidden prompt; OK and Abbrechen. Enter chooses OK (or the button with the focus), Esc and
// Abbrechen cancel, Tab moves among the field and the buttons. The field's bytes live in a wiped
// buffer and are wiped when the dialog goes. Made and ended by the desktop shell
// (desktop_shell.cpp), which takes the result once finished() says so.
#pragma once

#include <string>
#include <string_view>

#include "auth/secret.h"
#include "platform/os2def.h"
#include "platform/shell/char_width.h"

namespace shell {

class PromptDialog {
 public:
  // Opens the dialog, active, over everything, on the thread whose anchor block `hab` is. Throws
  // std::system_error where it cannot be made.
  PromptDialog(HAB hab, bool hidden, std::string_view text);
  ~PromptDialog();
  PromptDialog(const PromptDialog&) = delete;
  PromptDialog& operator=(const PromptDialog&) = delete;

  // The person chose OK or cancelled.
  bool finished() const { return finished_; }
  bool given() const { return given_; }
  const auth::AnswerSecret& answer() const { return field_; }

  // For the client's procedure.
  void onKey(char32_t ch, unsigned flags, unsigned vk);
  void draw();

 private:
  enum class Focus { Field, Ok, Cancel };
  void finish(bool given);

  bool hidden_;
  std::string text_;
  auth::AnswerSecret field_;
  CharWidth widths_;  // columns as the command windows give them, for wide characters
  Focus focus_ = Focus::Field;
  bool finished_ = false;
  bool given_ = false;
  HWND frame_ = NULLHANDLE;
  HWND client_ = NULLHANDLE;
};

}  // namespace shell
