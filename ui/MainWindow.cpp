// The control window "SES-Steuerung": its window procedure and menu commands. Only the event
// daemon shows it; the commands hide it, show the about box and ask SES to log off or shut down.
#include "Velkora.h"
#include "platform/doscalls.h"
#include "platform/runtime.h"
#include "ses/ses.h"

std::atomic<HWND> hwndMainFrame{NULLHANDLE};
HWND hwndMain = NULLHANDLE;

// "Velkora", then two paragraphs; code page 437 (0x84 ä, 0x81 ü, 0x94 ö, 0xE1 ß).
const char szAboutText[] =
    "Velkora\n\n"
    "Anmeldeprogramm f\x81r die Sicherheitsdienste (SES): fragt bei jeder Anmeldung "
    "Benutzername und Pa\xE1wort ab und reicht beide an SES weiter.\n\n"
    "Ctrl+A meldet den Benutzer ab, Ctrl+Y f\x84hrt das System herunter. "
    "Das Fenster erscheint nach jeder erfolgreichen Anmeldung.";

MRESULT MainWindowProc(HWND hwnd, USHORT msg, MPARAM mp1, MPARAM mp2) {
  switch (msg) {
    case WM_CREATE:
      // Without its daemon the program is no logon daemon at all: say so by ending.
      if (_beginthread(SESEventHandler, NULL, THREAD_STACK_SIZE, NULL) == -1) {
        DosBeep(ERROR_BEEP_FREQUENCY, ERROR_BEEP_DURATION);
        exit(EXIT_FAILURE);
      }
      return (MRESULT)0;

    case WM_COMMAND:
      MainCommand(hwnd, msg, mp1, mp2);
      return (MRESULT)0;

    default:
      return WinDefWindowProc(hwnd, msg, mp1, mp2);
  }
}

void MainCommand(HWND hwnd, USHORT msg, MPARAM mp1, MPARAM mp2) {
  USHORT usCommand = SHORT1FROMMP(mp1);

  if (usCommand == IDM_ABOUT) {
    WinMessageBox(HWND_DESKTOP, hwndMainFrame, szAboutText, "", 0, MB_OK | MB_MOVEABLE);
  } else if (usCommand == IDM_HIDE) {
    WinShowWindow(hwndMainFrame, FALSE);
  } else if (usCommand == IDM_LOGOFF) {
    SESRequestEvent(SES_EVENTNUM_LOGOFF);
  } else if (usCommand == IDM_SHUTDOWN) {
    SESRequestEvent(SES_EVENTNUM_SHUTDOWN);
  } else {
    WinDefWindowProc(hwnd, msg, mp1, mp2);
  }
}
