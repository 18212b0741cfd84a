// Allocation failures inside the Win* calls. This binary replaces operator new with one that can
// fail the Nth allocation of the calling thread; each call is run with N = 0, 1, 2, ... until a
// run in which nothing failed. The program cannot catch, so every run must return the call's
// failure value or its success (never throw), and a failed call leaves no window behind.
#include <cstdlib>
#include <new>

#include "platform/pm/desktop.h"
#include "tests/pm/pm_test.h"

namespace {
// Allocations the calling thread may still make before one fails; negative: none fails.
thread_local long allocationsBeforeFailure = -1;
}  // namespace

// The replacements pair malloc with free; GCC cannot tell once they are inlined.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

void* operator new(std::size_t size) {
  if (allocationsBeforeFailure >= 0 && allocationsBeforeFailure-- == 0) throw std::bad_alloc();
  if (void* p = std::malloc(size ? size : 1)) return p;
  throw std::bad_alloc();
}
void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }

namespace pmtest {
namespace {

constexpr ULONG kDialog = 410, kField = 411, kButton = 412;
constexpr ULONG kDismissed = 7;

const DLGTITEM kItems[] = {
    {WC_ENTRYFIELD, kField, "Text", 10, 30, 80, 11, WS_VISIBLE | WS_TABSTOP | ES_MARGIN, 0},
    {WC_BUTTON, kButton, "~OK", 10, 8, 40, 14, WS_VISIBLE | WS_TABSTOP | BS_DEFAULT, 0},
    {WC_STATIC, 413, "Beschriftung", 10, 50, 80, 8, WS_VISIBLE | SS_TEXT, 0},
};
const DLGTEMPLATE kDialogs[] = {
    {kDialog,
     {WC_FRAME, kDialog, "Knapp", 10, 10, 120, 70, FS_DLGBORDER | FS_SCREENALIGN, FCF_TITLEBAR},
     kItems,
     3}};
const MENUITEMDEF kBar[] = {{1, MIS_TEXT, 0, "~Datei", nullptr, 0}};
const MENUTEMPLATE kMenus[] = {{1, kBar, 1}};
const RESOURCETABLE kResources = {kDialogs, 1, kMenus, 1, nullptr, 0};

std::size_t windowCount() {
  pm::Desktop& d = pm::desktop();
  std::lock_guard lock(d.mutex);
  return d.windows.size();
}

// Runs `call` once with the Nth allocation failing, for N = 0, 1, ... until a run reaches no
// failure; `call` returns whether it succeeded. A run where an allocation failed may succeed (the
// failure was handled) or fail; a run where none failed must succeed. Returns the runs in which
// an allocation failed.
template <typename Call>
int sweep(Call call) {
  for (long n = 0; n < 10000; ++n) {
    const std::size_t before = windowCount();
    allocationsBeforeFailure = n;
    const bool succeeded = call();
    const bool failed = allocationsBeforeFailure < 0;
    allocationsBeforeFailure = -1;
    if (!succeeded) {
      EXPECT_EQ(windowCount(), before) << "a failed call left a window, at " << n;
    }
    if (!failed) {
      EXPECT_TRUE(succeeded) << "no allocation failed, yet the call did";
      return static_cast<int>(n);
    }
  }
  ADD_FAILURE() << "the call never got through";
  return -1;
}

MRESULT PlainProc(HWND hwnd, USHORT msg, MPARAM mp1, MPARAM mp2) {
  return WinDefWindowProc(hwnd, msg, mp1, mp2);
}

MRESULT DismissingProc(HWND hwnd, USHORT msg, MPARAM mp1, MPARAM mp2) {
  if (msg == WM_INITDLG) {
    WinDismissDlg(hwnd, kDismissed);
    return MRFROMLONG(FALSE);
  }
  return WinDefDlgProc(hwnd, msg, mp1, mp2);
}

TEST(AllocationFailure, CreateStdWindowReturnsNullHandle) {
  ASSERT_TRUE(WinAddProgramResources(&kResources));
  int failures = 0;
  QueueThread([&](HAB hab, HMQ) {
    ASSERT_TRUE(WinRegisterClass(hab, "Plain", PlainProc, 0, 0));
    failures = sweep([] {
      ULONG flags = FCF_TITLEBAR | FCF_SIZEBORDER | FCF_MENU | FCF_TASKLIST;
      HWND client = NULLHANDLE;
      const HWND frame = WinCreateStdWindow(HWND_DESKTOP, WS_VISIBLE, &flags, "Plain", "Fenster", 0,
                                            NULLHANDLE, 1, &client);
      if (!frame) return false;
      EXPECT_NE(client, NULLHANDLE);
      EXPECT_TRUE(WinDestroyWindow(frame));
      return true;
    });
  }).join();
  EXPECT_GT(failures, 0) << "the call allocates, so some runs must have failed";
}

TEST(AllocationFailure, DlgBoxReturnsDidError) {
  ASSERT_TRUE(WinAddProgramResources(&kResources));
  int failures = 0;
  QueueThread([&](HAB, HMQ) {
    failures = sweep([] {
      const ULONG result =
          WinDlgBox(HWND_DESKTOP, NULLHANDLE, DismissingProc, NULLHANDLE, kDialog, nullptr);
      EXPECT_TRUE(result == DID_ERROR || result == kDismissed) << result;
      return result == kDismissed;
    });
  }).join();
  EXPECT_GT(failures, 0);
}

TEST(AllocationFailure, QueueAndMessageCallsReturnTheirFailureValue) {
  QueueThread([&](HAB hab, HMQ hmq) {
    WinDestroyMsgQueue(hmq);
    EXPECT_GT(sweep([hab] { return WinCreateMsgQueue(hab, 0) != NULLHANDLE; }), 0);
    // Enough posts that the queue needs storage beyond what it started with.
    EXPECT_GT(sweep([] {
                bool all = true;
                for (int i = 0; i < 64; ++i)
                  all = WinPostMsg(NULLHANDLE, 0x1000, nullptr, nullptr) && all;
                return all;
              }),
              0);
    EXPECT_GT(sweep([hab] { return WinRegisterClass(hab, "Zweite", PlainProc, 0, 0) == TRUE; }), 0);
  }).join();
}

}  // namespace
}  // namespace pmtest
