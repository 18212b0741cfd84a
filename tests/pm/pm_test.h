// Helpers of the window manager's tests: threads with queues of their own, a frame served by a
// thread, and where the cursor stands; waiting and golden screens come from tests/support.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "platform/pm/headless.h"
#include "platform/pm/system.h"
#include "platform/pmres.h"
#include "platform/pmwin.h"
#include "tests/support/eventually.h"
#include "tests/support/golden.h"

namespace pmtest {

using namespace std::chrono_literals;
inline constexpr std::chrono::milliseconds kTimeout = 10s;

inline pm::HeadlessDisplay& screen() { return pm::headless(); }

// A thread with an anchor block and a queue, running `body`; joined on destruction.
class QueueThread {
 public:
  explicit QueueThread(std::function<void(HAB, HMQ)> body)
      : thread_([this, body = std::move(body)] {
          const HAB hab = WinInitialize(0);
          const HMQ hmq = WinCreateMsgQueue(hab, 0);
          {
            std::lock_guard lock(mutex_);
            hmq_ = hmq;
          }
          body(hab, hmq);
          {
            std::lock_guard lock(mutex_);
            hmq_ = NULLHANDLE;
            done_ = true;
          }
          WinDestroyMsgQueue(hmq);
          WinTerminate(hab);
        }) {}
  // A failed assertion may have left the body in a dialog or a message loop that nothing will
  // end any more: WM_QUIT ends both, so the test fails at once instead of at its time limit.
  ~QueueThread() {
    if (::testing::Test::HasFailure()) quitUntilDone();
    join();
  }
  void join() {
    if (thread_.joinable()) thread_.join();
  }

 private:
  void quitUntilDone() {
    for (;;) {
      {
        std::lock_guard lock(mutex_);
        if (done_) return;
        if (hmq_) WinPostQueueMsg(hmq_, WM_QUIT, nullptr, nullptr);
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
  }

  std::mutex mutex_;
  HMQ hmq_ = NULLHANDLE;
  bool done_ = false;
  std::thread thread_;
};

// Runs a message loop until WM_QUIT.
inline void messageLoop(HAB hab) {
  QMSG qmsg{};
  while (WinGetMsg(hab, &qmsg, NULLHANDLE, 0, 0)) WinDispatchMsg(hab, &qmsg);
}

// A frame created and served by a thread of its own, ended by a WM_QUIT to that thread.
class FrameThread {
 public:
  // `create` runs on the thread and returns the frame.
  explicit FrameThread(std::function<HWND()> create)
      : thread_([this, create = std::move(create)](HAB hab, HMQ hmq) {
          {
            std::lock_guard lock(mutex_);
            hmq_ = hmq;
            frame_ = create();
            ready_ = true;
          }
          ready_cv_.notify_all();
          messageLoop(hab);
          WinDestroyWindow(frame_);
        }) {
    std::unique_lock lock(mutex_);
    ready_cv_.wait(lock, [this] { return ready_; });
  }
  ~FrameThread() {
    WinPostQueueMsg(hmq_, WM_QUIT, nullptr, nullptr);
    thread_.join();
  }
  HWND frame() const { return frame_; }
  HMQ queue() const { return hmq_; }

 private:
  std::mutex mutex_;
  std::condition_variable ready_cv_;
  bool ready_ = false;
  HMQ hmq_ = NULLHANDLE;
  HWND frame_ = NULLHANDLE;
  QueueThread thread_;
};

using testsupport::eventually;
using testsupport::expectGolden;

// The cell where `label` (code page 437) starts, first match from the top, as the cursor that
// stands on it; a hidden cursor where the screen does not show it.
inline pm::Cursor cursorOn(std::string_view label) {
  const pm::CellGrid g = screen().grid();
  for (int row = 0; row < g.rows(); ++row) {
    for (int col = 0; col + static_cast<int>(label.size()) <= g.cols(); ++col) {
      bool match = true;
      for (std::size_t i = 0; i < label.size() && match; ++i) {
        match = g.at(col + static_cast<int>(i), row).ch == static_cast<unsigned char>(label[i]);
      }
      if (match) return pm::Cursor{true, col, row};
    }
  }
  return pm::Cursor{};
}

// Waits until the terminal's cursor is shown where `expected` says, once the screen shows that.
inline bool cursorArrives(const std::function<pm::Cursor()>& expected) {
  return eventually([&] {
    const pm::Cursor where = expected();
    return where.visible && screen().cursor() == where;
  });
}

// Keeps a window procedure's messages for a test to look at.
struct Recorded {
  HWND hwnd;
  ULONG msg;
  ULONG mp1;
  ULONG mp2;
};

// The messages the window procedures of a test's frames were sent, in order: added from the
// frames' threads, read by the test.
class RecordedLog {
 public:
  void add(HWND hwnd, USHORT msg, MPARAM mp1, MPARAM mp2) {
    std::lock_guard lock(mutex_);
    list_.push_back(Recorded{hwnd, msg, LONGFROMMP(mp1), LONGFROMMP(mp2)});
  }
  std::vector<Recorded> taken() const {
    std::lock_guard lock(mutex_);
    return list_;
  }
  void clear() {
    std::lock_guard lock(mutex_);
    list_.clear();
  }

 private:
  mutable std::mutex mutex_;
  std::vector<Recorded> list_;
};

}  // namespace pmtest
