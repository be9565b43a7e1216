// The REXX interpreter as the viewer calls it: one procedure run as a command, its result string
// handed back and later released.
//
// The interpreter never runs inside the calling process. A helper process, forked while the
// program is still single-threaded, forks one process per call, in a process group of its own,
// which runs the procedure and reports its result. So the interpreter's own signal handlers
// never meet the program's threads, every procedure gets a fresh interpreter, and
// RexxAbortCommand can end a procedure that does not return, together with the commands it
// started, at once. The interpreter's header defines ULONG, LONG and APIRET with widths that
// differ from the kernel-service layer's, so it stays inside RexxCall.cpp; this header speaks in
// fixed-width types. Calls from several threads at once are not supported.
#pragma once

#include <cstddef>
#include <cstdint>

// A result longer than this is cut to it (at a character boundary when it is UTF-8).
inline constexpr std::size_t RexxResultLimit = 64 * 1024;

// What RexxRunCommand answers when the procedure could not be run to its end here: the helper
// is gone, or the call was aborted.
inline constexpr std::int32_t RexxNotRun = -1000;

// The interpreter's result record (RXSTRING): a length and a pointer. Empty means length 0 and
// no pointer. `cut` is set when the procedure returned more than RexxResultLimit bytes.
struct RexxResult {
  std::size_t length = 0;
  char* pointer = nullptr;
  bool cut = false;
};

// Starts the helper process. Call it first thing in main, before any thread exists (a fork
// while other threads run is not safe); RexxRunCommand calls it itself when it was not. Answers
// whether the helper runs.
bool RexxStartHelper();

// Runs the procedure file `procedure` as a command (RXCOMMAND) with one argument that has no
// value (the procedure sees it as omitted), in the host environment `environment` (nullptr: the
// interpreter's default), in the current directory. `result` is filled with the procedure's
// result (no pointer when it returned none); `returnCode` receives its 16-bit return code.
// Answers the interpreter's result: 0 when the procedure ran, non-zero (negative for syntax
// errors, -3 for a missing file, RexxNotRun) when not. Blocks until the procedure ends or
// RexxAbortCommand is called.
std::int32_t RexxRunCommand(const char* procedure, const char* environment, RexxResult& result,
                            std::int16_t& returnCode);

// Any thread: kills the running procedure's process group (the interpreter and every command it
// started that stayed in its group), so that a RexxRunCommand in progress answers RexxNotRun at
// once; later calls answer RexxNotRun without running anything.
void RexxAbortCommand();

// Releases a result's memory. Answers 0 when it was released.
std::uint32_t RexxReleaseMemory(char* pointer);
