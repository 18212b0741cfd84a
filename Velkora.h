// Velkora: a logon daemon for the Security Enabling Services (SES).
//
// A guided tour. Three kinds of thread run the program:
//   - the main thread (main in Velkora.cpp) owns the hidden control window "SES-Steuerung" and
//     dispatches its menu commands and shortcuts (ui/MainWindow.cpp) for as long as the process
//     lives;
//   - the event daemon thread (ses/SESDaemon.cpp), started from the control window's WM_CREATE,
//     registers with SES and serves one event after another; a logon request opens the logon dialog
//     (ui/LogonDialog.cpp) on this thread;
//   - one short-lived worker per log-off or shutdown command (ses/SESStart.cpp) asks SES to start
//     that event.
// The only data two threads share is hwndMainFrame. Resources (menu, shortcuts, dialog) are in
// resources/. Everything the program calls on is declared in platform/ and ses/ses.h.
#pragma once

#include <atomic>

#include "platform/pmwin.h"

// The control window's frame: written once by the main thread when WinCreateStdWindow returns,
// read by the event daemon thread.
extern std::atomic<HWND> hwndMainFrame;
// The control window's client.
extern HWND hwndMain;

// Resource ids.
#define ID_MAINWINDOW 1  // menu and accelerator table of the control window
#define IDD_LOGON 200    // logon dialog template

// Menu entries and commands.
#define IDM_SES 100
#define IDM_LOGOFF 101
#define IDM_SHUTDOWN 102
#define IDM_ABOUT 110
#define IDM_HIDE 120

// Items of the logon dialog.
#define IDE_USERID 201
#define IDE_PASSWORD 202
#define IDB_OK 203
#define IDT_USERID 204
#define IDT_PASSWORD 205

// Stack size of every thread the program starts.
#define THREAD_STACK_SIZE 32768

// Tones: a failed SES call or an unknown event code; a logon dialog left with an empty field.
#define ERROR_BEEP_FREQUENCY 200
#define ERROR_BEEP_DURATION 100
#define REJECT_BEEP_FREQUENCY 500
#define REJECT_BEEP_DURATION 500

// Window procedures and thread functions.
MRESULT MainWindowProc(HWND hwnd, USHORT msg, MPARAM mp1, MPARAM mp2);
void MainCommand(HWND hwnd, USHORT msg, MPARAM mp1, MPARAM mp2);
MRESULT LogonDlgProc(HWND hwnd, USHORT msg, MPARAM mp1, MPARAM mp2);
void CenterDialog(HWND hwnd);
void SESEventHandler(PVOID pvParm);
void SESEventStarter(PVOID pvParm);
void SESRequestEvent(ULONG ulEvent);

// Texts shown by the program, in code page 437.
extern const char szAboutText[];
