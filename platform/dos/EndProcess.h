// The end of the process by DosExit(EXIT_PROCESS), inside this room: the exit list's routines
// run on the calling thread (or the run another thread began is waited for), standard I/O is
// flushed, and the process ends with `status` without running atexit handlers or the
// destructors of static objects, which threads of the process may still be using.
#pragma once

#include "Dos.h"

[[noreturn]] void EndProcess(ULONG status);
