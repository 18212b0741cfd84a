// The runtime's thread start and memory calls. Thread start is implemented by platform/dos; a
// thread that cannot start is -1, never an exception.
#pragma once

#include <stdlib.h>
#include <string.h>

#include "platform/os2def.h"

// Starts a detached thread running `start_address(arglist)` on a stack of exactly `stack_size`
// bytes. `stack_bottom` must be NULL (the runtime allocates the stack). Returns the thread's id,
// or -1 where no thread could be started.
extern "C" int _beginthread(void (*start_address)(void*), void* stack_bottom, unsigned stack_size,
                            void* arglist);
