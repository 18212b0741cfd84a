// The system-modal logon dialog "SES-Anmeldedialog": asks for user name and password and writes
// both, with their lengths, into the SESLOGON of the event being served. Runs on the event
// daemon's thread inside WinDlgBox.
#include "Velkora.h"
#include "ses/ses.h"

// Only the daemon's thread opens the dialog, and never two at once, so one slot suffices.
static PSESLOGON pSESLogon = NULL;

MRESULT LogonDlgProc(HWND hwnd, USHORT msg, MPARAM mp1, MPARAM mp2) {
  HWND hwndUserID;
  HWND hwndPassword;

  switch (msg) {
    case WM_INITDLG:
      CenterDialog(hwnd);
      pSESLogon = ((PMYSESLOGON)PVOIDFROMMP(mp2))->pSESLogon;
      return (MRESULT)FALSE;  // the window manager picks the first focus

    case WM_COMMAND:
      // Only OK ends the dialog; Esc and other cancel commands are ignored.
      if (SHORT1FROMMP(mp1) == IDB_OK) {
        hwndUserID = WinWindowFromID(hwnd, IDE_USERID);
        hwndPassword = WinWindowFromID(hwnd, IDE_PASSWORD);
        pSESLogon->UserNameLen = WinQueryWindowText(hwndUserID, 32, pSESLogon->UserName);
        pSESLogon->UserTokenLen = WinQueryWindowText(hwndPassword, 32, pSESLogon->UserToken);
        WinDismissDlg(hwnd, TRUE);
      }
      return (MRESULT)0;

    case WM_CONTROL:
      return (MRESULT)0;

    default:
      return WinDefDlgProc(hwnd, msg, mp1, mp2);
  }
}

void CenterDialog(HWND hwnd) {
  RECTL rclScreen;
  RECTL rclDialog;
  LONG sWidth;
  LONG sHeight;
  LONG sBLCx;
  LONG sBLCy;

  WinQueryWindowRect(HWND_DESKTOP, &rclScreen);
  WinQueryWindowRect(hwnd, &rclDialog);

  sWidth = rclDialog.xRight - rclDialog.xLeft;
  sHeight = rclDialog.yTop - rclDialog.yBottom;

  // Signed, truncating toward zero: a dialog wider than the screen gets a negative x.
  sBLCx = (rclScreen.xRight - sWidth) / 2;
  sBLCy = (rclScreen.yTop - sHeight) / 2;

  WinSetWindowPos(hwnd, HWND_TOP, sBLCx, sBLCy, 0, 0, SWP_MOVE);
}
