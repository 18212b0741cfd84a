// Log-off and shutdown requests: each command gets a request on the heap and a worker thread of
// its own that asks SES to start the event and then frees the request.
#include "Velkora.h"
#include "platform/doscalls.h"
#include "platform/runtime.h"
#include "ses/ses.h"

void SESRequestEvent(ULONG ulEvent) {
  PSESSTARTEVENT pSES_StartEvent;

  pSES_StartEvent = (PSESSTARTEVENT)calloc(1, sizeof(SESSTARTEVENT));
  if (pSES_StartEvent == NULL) {
    DosBeep(ERROR_BEEP_FREQUENCY, ERROR_BEEP_DURATION);
    return;
  }
  pSES_StartEvent->Event = ulEvent;
  pSES_StartEvent->EventStatus = 0;

  // The worker owns the request once it runs; if it never runs, nobody else would free it.
  if (_beginthread(SESEventStarter, NULL, THREAD_STACK_SIZE, pSES_StartEvent) == -1) {
    free(pSES_StartEvent);
    DosBeep(ERROR_BEEP_FREQUENCY, ERROR_BEEP_DURATION);
  }
}

void SESEventStarter(PVOID pvParm) {
  PSESSTARTEVENT pSES_StartEvent;
  APIRET RetCode;

  pSES_StartEvent = (PSESSTARTEVENT)pvParm;

  RetCode = SESStartEvent(pSES_StartEvent);
  if (RetCode != 0 && RetCode != SES_RC_NOTHING_TO_START) {
    DosBeep(ERROR_BEEP_FREQUENCY, ERROR_BEEP_DURATION);
  }

  free(pSES_StartEvent);
}
