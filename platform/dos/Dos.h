// Kernel services in the shape the programs were written against: threads, event semaphores
// that count their posts, sleeping, files, console output and the exit list, on POSIX.
//
// Every call returns 0 or one of the error codes below. Semaphore handles index a fixed table
// and carry a generation, so a closed or made-up handle answers ERROR_INVALID_HANDLE instead
// of touching freed memory. All calls are safe from any thread.
#pragma once

#include <cstdint>

using ULONG = std::uint32_t;
using LONG = std::int32_t;
using APIRET = ULONG;
using BOOL32 = ULONG;
using PULONG = ULONG*;
using PSZ = const char*;
using HEV = ULONG;
using PHEV = HEV*;
using TID = ULONG;
using PTID = TID*;
using HFILE = ULONG;
using PHFILE = HFILE*;
using PFNTHREAD = void (*)(ULONG param);
using PFNEXITLIST = void (*)(ULONG reason);

inline constexpr APIRET NO_ERROR = 0;
inline constexpr APIRET ERROR_FILE_NOT_FOUND = 2;
inline constexpr APIRET ERROR_PATH_NOT_FOUND = 3;
inline constexpr APIRET ERROR_ACCESS_DENIED = 5;
inline constexpr APIRET ERROR_INVALID_HANDLE = 6;
inline constexpr APIRET ERROR_NOT_ENOUGH_MEMORY = 8;
inline constexpr APIRET ERROR_WRITE_FAULT = 29;
inline constexpr APIRET ERROR_SHARING_VIOLATION = 32;
inline constexpr APIRET ERROR_OPEN_FAILED = 110;
inline constexpr APIRET ERROR_INVALID_PARAMETER = 87;
inline constexpr APIRET ERROR_TOO_MANY_SEMAPHORES = 100;
inline constexpr APIRET ERROR_INVALID_THREADID = 309;
inline constexpr APIRET ERROR_TOO_MANY_POSTS = 298;
inline constexpr APIRET ERROR_ALREADY_POSTED = 299;
inline constexpr APIRET ERROR_ALREADY_RESET = 300;
inline constexpr APIRET ERROR_TIMEOUT = 640;

// Semaphores.
inline constexpr ULONG DC_SEM_SHARED = 0x01;
inline constexpr ULONG SEM_INDEFINITE_WAIT = 0xFFFFFFFF;
inline constexpr ULONG SEM_IMMEDIATE_RETURN = 0;

APIRET DosCreateEventSem(PSZ name, PHEV phev, ULONG attributes, BOOL32 initiallyPosted);
APIRET DosPostEventSem(HEV hev);
APIRET DosResetEventSem(HEV hev, PULONG postCount);
APIRET DosWaitEventSem(HEV hev, ULONG timeoutMs);
APIRET DosCloseEventSem(HEV hev);

// Threads. The stack size is a wish: it is rounded up to what the platform and the libraries
// the threads call into need.
inline constexpr ULONG CREATE_READY = 0;
inline constexpr ULONG CREATE_SUSPENDED = 1;
inline constexpr ULONG STACK_COMMITTED = 2;
inline constexpr ULONG EXIT_THREAD = 0;
inline constexpr ULONG EXIT_PROCESS = 1;
inline constexpr ULONG PRTYS_PROCESS = 0;
inline constexpr ULONG PRTYS_PROCESSTREE = 1;
inline constexpr ULONG PRTYS_THREAD = 2;
inline constexpr ULONG PRTYC_NOCHANGE = 0;
inline constexpr ULONG PRTYC_IDLETIME = 1;
inline constexpr ULONG PRTYC_REGULAR = 2;
inline constexpr ULONG PRTYC_TIMECRITICAL = 3;
inline constexpr ULONG PRTYC_FOREGROUNDSERVER = 4;
inline constexpr ULONG DCWW_WAIT = 0;

APIRET DosCreateThread(PTID ptid, PFNTHREAD function, ULONG param, ULONG flags, ULONG stackSize);
// Waits until the thread has ended. Each thread can be waited for once.
APIRET DosWaitThread(PTID ptid, ULONG option);
// Time-critical priority asks for real-time scheduling where the process may have it and
// otherwise leaves the priority as it is; either way the call succeeds.
APIRET DosSetPriority(ULONG scope, ULONG priorityClass, LONG delta, ULONG id);
// SEM_INDEFINITE_WAIT (-1) sleeps for ever.
APIRET DosSleep(ULONG ms);
// EXIT_THREAD ends the calling thread. EXIT_PROCESS ends the program with status `result`: the
// exit list's routines run on the calling thread first (or the run that another thread began
// is waited for), then the process ends without destroying static objects. Call it from a
// thread that the routines do not wait for, and never from a routine.
[[noreturn]] void DosExit(ULONG action, ULONG result);

// Files. Handle 1 is standard output.
inline constexpr ULONG FILE_EXISTED = 1;
inline constexpr ULONG FILE_CREATED = 2;
inline constexpr ULONG FILE_TRUNCATED = 3;
inline constexpr ULONG OPEN_ACTION_FAIL_IF_NEW = 0x0000;
inline constexpr ULONG OPEN_ACTION_CREATE_IF_NEW = 0x0010;
inline constexpr ULONG OPEN_ACTION_FAIL_IF_EXISTS = 0x0000;
inline constexpr ULONG OPEN_ACTION_OPEN_IF_EXISTS = 0x0001;
inline constexpr ULONG OPEN_ACTION_REPLACE_IF_EXISTS = 0x0002;
inline constexpr ULONG OPEN_ACCESS_READONLY = 0x0000;
inline constexpr ULONG OPEN_ACCESS_WRITEONLY = 0x0001;
inline constexpr ULONG OPEN_ACCESS_READWRITE = 0x0002;
inline constexpr ULONG OPEN_SHARE_DENYREADWRITE = 0x0010;
inline constexpr ULONG OPEN_SHARE_DENYWRITE = 0x0020;
inline constexpr ULONG OPEN_SHARE_DENYREAD = 0x0030;
inline constexpr ULONG OPEN_SHARE_DENYNONE = 0x0040;
inline constexpr ULONG OPEN_FLAGS_NOINHERIT = 0x0080;
inline constexpr ULONG OPEN_FLAGS_SEQUENTIAL = 0x0100;
inline constexpr HFILE HFILE_STDOUT = 1;

// Extended attributes are not supported; pass nullptr.
APIRET DosOpen(PSZ fileName, PHFILE phf, PULONG action, ULONG initialSize, ULONG attribute,
               ULONG openFlags, ULONG openMode, void* extendedAttributes);
// Writes all bytes (retrying partial writes); *written says how many went out.
APIRET DosWrite(HFILE hf, const void* buffer, ULONG length, PULONG written);
APIRET DosClose(HFILE hf);

// Exit list. The routines run once, in the order they were added, on an ordinary thread: when
// the process exits normally, and when it gets SIGINT, SIGTERM or SIGHUP (after which the
// process ends with status 0). Adding the first routine blocks those signals in the calling
// thread, so add it before starting other threads; they inherit the mask.
inline constexpr ULONG EXLST_ADD = 1;
inline constexpr ULONG EXLST_REMOVE = 2;
inline constexpr ULONG EXLST_EXIT = 3;
inline constexpr ULONG TC_EXIT = 0;
inline constexpr ULONG TC_KILLPROCESS = 3;

// For EXLST_ADD the order sits in the high byte of ordercode, as on the old system; routines
// run in ascending order. EXLST_EXIT is what a routine calls when it is done.
APIRET DosExitList(ULONG ordercode, PFNEXITLIST routine);
