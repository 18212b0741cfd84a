// The program's entry: sets up the window manager on the main thread, creates the hidden control
// window (whose WM_CREATE starts the event daemon) and dispatches its messages until the system
// ends the process.
#include "Velkora.h"

int main() {
  HAB hab;
  HMQ hmq;
  ULONG ulCtlData;
  QMSG qmsg;

  hab = WinInitialize(0);
  hmq = WinCreateMsgQueue(hab, 0);
  WinCancelShutdown(hmq, TRUE);

  ulCtlData = FCF_MENU | FCF_SIZEBORDER | FCF_TASKLIST | FCF_ACCELTABLE;

  WinRegisterClass(hab, "Velkora", MainWindowProc, CS_CLIPCHILDREN | CS_SIZEREDRAW, 0);

  hwndMainFrame = WinCreateStdWindow(HWND_DESKTOP, 0, &ulCtlData, "Velkora", "SES-Steuerung", 0,
                                     NULLHANDLE, ID_MAINWINDOW, &hwndMain);

  // Width 0, height 10; without SWP_MOVE the frame stays where it was created.
  WinSetWindowPos(hwndMainFrame, NULLHANDLE, 0, 10, 0, 10, SWP_SIZE | SWP_ACTIVATE);

  // Nothing in the program ends it: a WM_QUIT is dispatched like any other message.
  for (;;) {
    WinGetMsg(hab, &qmsg, NULLHANDLE, 0, 0);
    WinDispatchMsg(hab, &qmsg);
  }
}
