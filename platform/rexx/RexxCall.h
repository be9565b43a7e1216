// The REXX interpreter as the viewer calls it: one procedure run as a command, its result string
// handed back and later released with the interpreter's own release call.
//
// The interpreter's header defines ULONG, LONG and APIRET with widths that differ from the
// kernel-service layer's, so it stays inside RexxCall.cpp; this header speaks in fixed-width
// types. Each call runs the interpreter on a short-lived thread of its own and waits for it (see
// RexxCall.cpp); calls from several threads at once are not supported.
#pragma once

#include <cstddef>
#include <cstdint>

// The interpreter's result record (RXSTRING): a length and a pointer to memory the interpreter
// allocated. Empty means length 0 and no pointer.
struct RexxResult {
  std::size_t length = 0;
  char* pointer = nullptr;
};

// Runs the procedure file `procedure` as a command (RXCOMMAND) with one argument that has no
// value (the procedure sees it as omitted), in the host environment `environment` (nullptr: the
// interpreter's default). `result` is handed to the interpreter as it stands and filled by it;
// `returnCode` receives the procedure's 16-bit return code. Answers the interpreter's result: 0
// when the procedure ran, non-zero (negative for syntax errors, -3 for a missing file) when not.
//
// The interpreter installs its own SIGINT, SIGTERM and SIGHUP handlers on its first use; they
// are saved before the call and put back after it, so the process keeps its own.
std::int32_t RexxRunCommand(const char* procedure, const char* environment, RexxResult& result,
                            std::int16_t& returnCode);

// Releases memory the interpreter allocated for a result. Answers 0 when it was released.
std::uint32_t RexxReleaseMemory(char* pointer);
