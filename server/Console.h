// Console output of lensbox: every message is one line ending in CR LF on standard output,
// written with a single DosWrite so that lines from different threads never mix.
//
// Called from every thread of the program; the functions keep no shared state.
#pragma once

#include <string_view>

#include "Dos.h"

// Longest message text; longer texts are cut so that the line still ends in CR LF.
inline constexpr std::size_t MaxConsoleText = 254;

// Writes `text` and CR LF.
void ConsoleLine(std::string_view text);

// Writes "[", `code` as eight upper-case hexadecimal digits, "]" and CR LF (12 bytes).
void ErrorCodeLine(ULONG code);

// Fills `line` with the 12 bytes of the error-code line of `code`.
void FormatErrorCodeLine(ULONG code, char (&line)[12]);

// Writes "call: error text" for the socket error `error` (an errno value) and CR LF.
void SocketErrorReport(const char* call, int error);
