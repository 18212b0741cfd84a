// Shared fixture of the program's tests.
#include "tests/program/harness.h"

#include <future>
#include <mutex>

#include "platform/pm/desktop.h"
#include "platform/pm/headless.h"
#include "platform/runtime.h"

namespace progtest {

// Gives the tests their means to drive the daemon and see the outcome: ready events, typed keys,
// polls of the screen text, looks into the window tree and a frame on its own thread. The
// ProgramTest constructor first installs the tone sink and sets the screen size; startDaemon then
// runs SESEventHandler on a new thread. Screen checks poll until a timeout because the daemon
// works concurrently, while ownerOf and takesInput read the window tree once, under its mutex.
SESEVENT deliveredEvent(ULONG code, ULONG status, ULONG eventId) {
  SESEVENT event{};
  event.ReqPID = 1000 + eventId;
  event.ReqTID = 3;
  event.SCH.CUH = 11;
  event.SCH.AUH = 12;
  event.SCH.CGH = 13;
  event.SCH.AGH = 14;
  event.SCH.CPH = 15;
  event.SCH.APH = 16;
  event.SCH.SCS.SCStat = 0x01020304;
  event.EventID = eventId;
  event.Event = code;
  event.EventStatus = status;
  if (code == SES_EVENT_LOGON_REQUEST) {
    event.EventData.Logon.CUHandle = 0x51;
    event.EventData.Logon.AuthoritySource = 0x52;
  } else {
    // Bytes the daemon must neither read nor change.
    for (std::size_t i = 0; i < sizeof(event.EventData.ProcessCreation.ProgramName); ++i) {
      event.EventData.ProcessCreation.ProgramName[i] = static_cast<CHAR>('A' + i % 26);
    }
  }
  return event;
}

// Consumes the script from the front: a name from kKeys becomes one key press, other text goes in
// as one run up to the next brace. "anna{Tab}pw" gives type("anna"), key(VK_TAB), type("pw").
void typeScript(std::string_view script) {
  struct Named {
    std::string_view name;
    USHORT vk;
  };
  static constexpr Named kKeys[] = {
      {"{Tab}", VK_TAB},
      {"{Enter}", VK_NEWLINE},
      {"{Esc}", VK_ESC},
      {"{Down}", VK_DOWN},
      {"{Backspace}", VK_BACKSPACE},
      {"{Up}", VK_UP},
      {"{Home}", VK_HOME},
      {"{End}", VK_END},
      {"{Left}", VK_LEFT},
      {"{Right}", VK_RIGHT},
      {"{Delete}", VK_DELETE},
  };
  while (!script.empty()) {
    bool named = false;
    for (const Named& key : kKeys) {
      if (script.starts_with(key.name)) {
        pm::headless().key(key.vk, 0);
        script.remove_prefix(key.name.size());
        named = true;
        break;
      }
    }
    if (named) continue;
    const std::size_t next = script.find('{');
    const std::size_t length = next == std::string_view::npos ? script.size() : next;
    pm::headless().type(script.substr(0, length));
    script.remove_prefix(length);
  }
}

HWND ownerOf(HWND hwnd) {
  pm::Desktop& d = pm::desktop();
  // The lock covers the read through w as well as the search, since other threads may change the
  // desktop meanwhile.
  std::lock_guard lock(d.mutex);
  const pm::Window* w = d.find(hwnd);
  return w ? w->owner : NULLHANDLE;
}

bool takesInput(HWND hwnd) {
  pm::Desktop& d = pm::desktop();
  std::lock_guard lock(d.mutex);
  const pm::Window* w = d.find(hwnd);
  return w && w->enabled;
}

bool screenShows(std::string_view text, std::chrono::milliseconds timeout) {
  return pm::headless().waitUntil(
      [text] { return pm::headless().text().find(text) != std::string::npos; }, timeout);
}

bool screenLacks(std::string_view text, std::chrono::milliseconds timeout) {
  return pm::headless().waitUntil(
      [text] { return pm::headless().text().find(text) == std::string::npos; }, timeout);
}

namespace {
MRESULT OwnerFrameProc(HWND hwnd, USHORT msg, MPARAM mp1, MPARAM mp2) {
  return WinDefWindowProc(hwnd, msg, mp1, mp2);
}
}  // namespace

OwnerFrame::OwnerFrame(bool visible) {
  std::promise<HWND> created;
  auto frame = created.get_future();
  thread_ = std::thread([&created, visible] {
    const HAB hab = WinInitialize(0);
    // PM ties a window to the message queue of the thread that creates it, so queue, window and
    // message loop stay together on this thread.
    const HMQ hmq = WinCreateMsgQueue(hab, 0);
    WinRegisterClass(hab, "OwnerFrame", OwnerFrameProc, 0, 0);
    ULONG flags = FCF_SIZEBORDER | FCF_TASKLIST;
    HWND client = NULLHANDLE;
    const HWND hwnd = WinCreateStdWindow(HWND_DESKTOP, visible ? WS_VISIBLE : 0, &flags,
                                         "OwnerFrame", "Owner", 0, NULLHANDLE, 0, &client);
    WinSetWindowPos(hwnd, NULLHANDLE, 0, 0, 160, 80, SWP_SIZE);
    created.set_value(hwnd);
    QMSG qmsg;
    while (WinGetMsg(hab, &qmsg, NULLHANDLE, 0, 0)) WinDispatchMsg(hab, &qmsg);
    WinDestroyWindow(hwnd);
    WinDestroyMsgQueue(hmq);
  });
  // Blocks until the thread has stored its handle, so frame() is usable as soon as the constructor
  // returns.
  frame_ = frame.get();
}

OwnerFrame::~OwnerFrame() {
  // WM_QUIT makes WinGetMsg return false, which ends the loop and lets the thread destroy its own
  // window and queue. The join must follow, as destroying a joinable std::thread terminates the
  // process.
  WinPostMsg(frame_, WM_QUIT, MPVOID, MPVOID);
  thread_.join();
}

ProgramTest::ProgramTest() {
  dos::setToneSink(tones);
  pm::headless().resize(80, 24);
}

ProgramTest::~ProgramTest() = default;

void ProgramTest::startDaemon() {
  // A failed ASSERT leaves only this function; the calling test goes on.
  ASSERT_NE(_beginthread(SESEventHandler, NULL, THREAD_STACK_SIZE, NULL), -1);
}

}  // namespace progtest
