// The terminal display: shows the window manager's desktop on a terminal and feeds its keys,
// mouse clicks and size changes back.
//
// It owns the terminal on a thread of its own (ordinary stack) that blocks in one epoll loop over
// the terminal's input, an eventfd (invalidate, bell, stop), a signalfd (size changes, end of
// session, job control) and a one-shot timerfd armed only while a partial key sequence waits for
// the escape timeout. Nothing ticks: while nothing changes it uses no CPU and writes no byte.
// Sizes are in character cells. Created by the display factory (auto_display.cpp) or by tests.
//
// Errors: a terminal that cannot be driven makes create() return nothing. On the display thread
// only an allocation can fail (bad_alloc while composing); the loop catches it in one place and
// draws that picture at the next change. Nothing is written to standard error: the terminal is
// the display's.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "platform/pm/display.h"
#include "platform/term/key_decoder.h"
#include "platform/term/term_screen.h"
#include "platform/util/unique_fd.h"

namespace term {

class TermDisplay final : public pm::Display {
 public:
  struct Options {
    int inFd = 0;
    int outFd = 1;
    std::string termType;  // empty: $TERM
    // The process is this display's: its asynchronous signals are blocked on the calling thread
    // (dos/async_signals.h) and taken by the display, which ends the process on SIGTERM, SIGHUP,
    // SIGINT, SIGQUIT and every other signal whose default is to end it (terminal restored
    // first), suspends it on SIGTSTP, and restores the terminal at exit. Tests that run a
    // display inside a test process leave this off; the display then takes only SIGWINCH and
    // SIGCONT, which the test blocks itself.
    bool ownsProcess = true;
    // The terminal whose modes and size count, where inFd and outFd carry its bytes over a link
    // (platform/util/terminal_link.h); -1: inFd is the terminal itself.
    int terminalFd = -1;
  };

  // How long a partial ESC sequence waits for the rest of its bytes.
  static constexpr int kEscapeTimeoutMs = 25;

  // Opens the terminal and starts the display thread; nothing if the terminal cannot be driven.
  // The display calls `view` only from its thread, and not before the first invalidate(): the
  // window manager may not hold its pointer to the display until the factory has returned. At
  // that first invalidate() it reports its size through view.resized(), then draws.
  static std::unique_ptr<TermDisplay> create(pm::DesktopView& view, const Options& options);
  ~TermDisplay() override;

  void invalidate() noexcept override;
  void bell() noexcept override;
  std::pair<int, int> sizeAtStart() const noexcept override { return sizeAtStart_; }
  // Where the process is the display's: the terminal restored, the process ends with the status
  // that tells the session command the person ended it (util/personal_session.h). Else nothing.
  void endSession() noexcept override;
  void reportAllMotion(bool on) noexcept override;

  // Ends the display thread and restores the terminal. Safe from any thread, also twice.
  void shutdown() noexcept;

  // How many pictures the display has composed and finished writing to the terminal (a picture
  // with nothing changed writes no byte and counts too); waits until there are `count` of them,
  // false if the time ran out first. For tests, which then find every byte of those pictures
  // on the terminal. Any thread.
  std::uint64_t picturesWritten() const;
  bool waitForPictures(std::uint64_t count, std::chrono::milliseconds timeout) const;

 private:
  TermDisplay(pm::DesktopView& view, const Options& options);
  bool setUp();
  void run();
  void redraw();
  void readInput();
  void readSignals();
  void onEscapeTimeout();
  void deliver();
  void armEscapeTimer(bool on);
  [[noreturn]] void endProcess(int sig);
  [[noreturn]] void exitProcess(int status);

  pm::DesktopView& view_;
  Options options_;
  std::unique_ptr<TermScreen> screen_;
  util::UniqueFd epoll_;
  util::UniqueFd wake_;
  util::UniqueFd signals_;
  util::UniqueFd timer_;
  bool timerArmed_ = false;
  bool inputOpen_ = true;
  bool sizeReported_ = false;
  std::pair<int, int> sizeAtStart_{0, 0};  // set before the display thread starts
  std::atomic<bool> stopping_{false};
  std::atomic<bool> bellPending_{false};
  std::atomic<bool> sessionEnded_{false};
  std::atomic<bool> allMotion_{false};   // as last asked; the screen follows on the display thread
  std::optional<InputDecoder> decoder_;  // made once the screen knows the terminal's locale
  std::vector<InputEvent> events_;
  pm::DesktopPicture picture_;
  mutable std::mutex picturesLock_;
  mutable std::condition_variable pictureWritten_;
  std::uint64_t pictures_ = 0;
  std::mutex shutdownLock_;
  std::thread thread_;
};

}  // namespace term
