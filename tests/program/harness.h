// Shared fixture of the program's tests: a scripted SES service, recorded tones, the headless
// desktop, and a frame owned by a thread of its own that stands in for the control window.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <future>
#include <memory>
#include <string>
#include <string_view>
#include <thread>

#include "Velkora.h"
#include "platform/dos/tone.h"
#include "platform/pm/headless.h"
#include "platform/pm/system.h"
#include "ses/ses.h"
#include "tests/support/eventually.h"
#include "tests/support/scripted_ses_server.h"

namespace progtest {

using namespace std::chrono_literals;
inline constexpr std::chrono::milliseconds kTimeout = 10s;

inline const dos::Tone kErrorBeep{ERROR_BEEP_FREQUENCY, ERROR_BEEP_DURATION};
inline const dos::Tone kRejectBeep{REJECT_BEEP_FREQUENCY, REJECT_BEEP_DURATION};

// An event as SES delivers it, with every field the daemon must hand back set to something.
SESEVENT deliveredEvent(ULONG code, ULONG status = 0, ULONG eventId = 1);

// Types a keystroke script into the desktop: '\t' is Tab, '\n' Enter, '\x1b' Esc, and other text
// (UTF-8) is typed as characters.
void typeScript(std::string_view script);

using testsupport::eventually;

// True once the screen shows `text` (UTF-8).
bool screenShows(std::string_view text, std::chrono::milliseconds timeout = kTimeout);
// True once the screen no longer shows `text`.
bool screenLacks(std::string_view text, std::chrono::milliseconds timeout = kTimeout);

// The window manager's view of a window: its owner, and whether it takes input (an owner does not
// while a dialog or message box it owns runs).
HWND ownerOf(HWND hwnd);
bool takesInput(HWND hwnd);

// A frame created and served by a thread of its own, like the control window on the main thread.
class OwnerFrame {
 public:
  explicit OwnerFrame(bool visible);
  ~OwnerFrame();
  HWND frame() const { return frame_; }

 private:
  std::thread thread_;
  HWND frame_ = NULLHANDLE;
};

class ProgramTest : public ::testing::Test {
 protected:
  ProgramTest();
  ~ProgramTest() override;
  // Starts SESEventHandler the way the control window does.
  void startDaemon();

  sestest::ScriptedSesServer ses;
  std::shared_ptr<dos::RecordingToneSink> tones = std::make_shared<dos::RecordingToneSink>();
};

}  // namespace progtest
