// The event daemon thread: registers with SES for the logon, log-off, shutdown and notify events
// and serves one event after another without end. A logon request runs the logon dialog on this
// thread; the logon, log-off and shutdown results show or hide the control window.
#include "Velkora.h"
#include "platform/doscalls.h"
#include "platform/runtime.h"
#include "ses/ses.h"

static void SESServeLogonRequest(SESEVENT* pSESEvent);

void SESEventHandler(PVOID pvParm) {
  HAB hab;
  HMQ hmq;
  ULONG ulDaemonID = 0;
  ULONG ulEventList;
  SESEVENT SESEvent;
  APIRET RetCode;

  (void)pvParm;

  hab = WinInitialize(0);
  hmq = WinCreateMsgQueue(hab, 0);
  WinCancelShutdown(hmq, TRUE);

  ulEventList = SES_DAEMON_EVENTS;
  RetCode = SESRegisterDaemon(&ulDaemonID, ulEventList);
  if (RetCode != 0) {
    DosBeep(ERROR_BEEP_FREQUENCY, ERROR_BEEP_DURATION);
  }

  for (;;) {
    // Every cycle starts from an empty record, which also clears the last logon's texts.
    memset(&SESEvent, 0, sizeof(SESEVENT));
    SESEvent.DaemonID = ulDaemonID;

    RetCode = SESWaitEvent(&SESEvent, SES_WAIT_FOREVER);
    if (RetCode != 0) {
      DosBeep(ERROR_BEEP_FREQUENCY, ERROR_BEEP_DURATION);
    }

    switch (SESEvent.Event) {
      case SES_EVENT_LOGON_REQUEST:
        SESServeLogonRequest(&SESEvent);
        break;

      case SES_EVENT_LOGON_DONE:
        if (SESEvent.EventStatus == SES_STATUS_LOGON_ENTERED) {
          WinShowWindow(hwndMainFrame, TRUE);
          SESEvent.EventStatus = SES_STATUS_SERVED;
        } else {
          SESEvent.EventStatus = SES_STATUS_LOGON_FAILED;
        }
        break;

      case SES_EVENT_LOGOFF_DONE:
      case SES_EVENT_SHUTDOWN_DONE:
        WinShowWindow(hwndMainFrame, FALSE);
        SESEvent.EventStatus = SES_STATUS_SERVED;
        break;

      case SES_EVENT_NOTIFY:
      case SES_EVENT_LOGOFF_STARTING:
      case SES_EVENT_SHUTDOWN_STARTING:
        SESEvent.EventStatus = SES_STATUS_SERVED;
        break;

      default:
        DosBeep(ERROR_BEEP_FREQUENCY, ERROR_BEEP_DURATION);
        break;
    }

    SESEvent.DaemonID = ulDaemonID;
    RetCode = SESReturnEventStatus(&SESEvent);
    if (RetCode != 0 && RetCode != SES_RC_RETURNED_FAILED) {
      DosBeep(ERROR_BEEP_FREQUENCY, ERROR_BEEP_DURATION);
    }
  }
}

// Asks for user name and password and judges what was typed: both are needed.
static void SESServeLogonRequest(SESEVENT* pSESEvent) {
  MYSESLOGON MySESLogon;

  MySESLogon.usStructSize = sizeof(MYSESLOGON);
  MySESLogon.pSESLogon = &pSESEvent->EventData.Logon;

  WinDlgBox(HWND_DESKTOP, hwndMainFrame, LogonDlgProc, NULLHANDLE, IDD_LOGON, &MySESLogon);

  if (pSESEvent->EventData.Logon.UserNameLen == 0) {
    DosBeep(REJECT_BEEP_FREQUENCY, REJECT_BEEP_DURATION);
    pSESEvent->EventStatus = SES_STATUS_LOGON_REJECTED;
  } else if (pSESEvent->EventData.Logon.UserTokenLen == 0) {
    DosBeep(REJECT_BEEP_FREQUENCY, REJECT_BEEP_DURATION);
    pSESEvent->EventStatus = SES_STATUS_LOGON_REJECTED;
  } else {
    pSESEvent->EventStatus = SES_STATUS_LOGON_ENTERED;
  }
}
