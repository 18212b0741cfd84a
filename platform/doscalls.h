// Base services of the platform: tones. Implemented by platform/dos. A failure is the call's
// APIRET, never an exception.
#pragma once

#include "platform/os2def.h"

// Plays a tone of `frequency` hertz for `duration` milliseconds and returns when it is over.
// Frequencies outside 37..32767 Hz return ERROR_INVALID_FREQUENCY and sound nothing.
#define ERROR_INVALID_FREQUENCY 395
APIRET DosBeep(ULONG frequency, ULONG duration);
