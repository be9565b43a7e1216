// The REXX interpreter as the viewer calls it: one procedure run as a command, its result string
// handed back and later released.
//
// The interpreter never runs inside the calling process. A launcher process, forked while the
// program is still single-threaded, starts a helper process, and a new one whenever the helper
// has ended; the helper forks one process per call, which runs the procedure and reports its
// result. So the interpreter's own signal handlers never meet the program's threads, every
// procedure gets a fresh interpreter, no process of the interpreter's side is forked from a
// multi-threaded one or inherits the program's descriptors, and RexxAbortCommand can end a
// procedure that does not return, and every command any procedure started, at once: they all
// live in the launcher's process group. The interpreter's header defines ULONG, LONG and APIRET
// with widths that differ from the kernel-service layer's, so it stays inside RexxCall.cpp; this
// header speaks in fixed-width types. Calls from several threads are taken one at a time (one
// lock guards the helper for a whole call); RexxAbortCommand does not wait for that lock.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

// A result longer than this is cut to it (at a character boundary when it is UTF-8).
inline constexpr std::size_t RexxResultLimit = 64 * 1024;

// What RexxRunCommand answers when the procedure could not be run to its end here: the helper
// ended during the call, no helper could be started, or the call was aborted.
inline constexpr std::int32_t RexxNotRun = -1000;

// The interpreter's result record (RXSTRING): a length and a pointer. Empty means length 0 and
// no pointer. `cut` is set when the procedure returned more than RexxResultLimit bytes.
struct RexxResult {
  std::size_t length = 0;
  char* pointer = nullptr;
  bool cut = false;
};

// Starts the launcher process. Call it first thing in main, before any thread exists (a fork
// while other threads run is not safe); RexxRunCommand calls it itself when it was not. Answers
// whether the launcher runs.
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

// What became of a helper that ended since the last time this was asked (it ended, how, and
// whether a new one was started), one line each; empty when nothing happened. The helper is
// replaced at the next call, or at once when it ended during one.
std::string RexxTakeNotice();

// Any thread: kills the launcher's process group (the running procedure and every command any
// procedure started that stayed in it, also one left running in the background), so that a
// RexxRunCommand in progress answers RexxNotRun at once; later calls answer RexxNotRun without
// running anything.
void RexxAbortCommand();

// Releases a result's memory. Answers 0 when it was released.
std::uint32_t RexxReleaseMemory(char* pointer);
