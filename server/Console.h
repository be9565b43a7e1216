// Console output of lensbox: every message is one line ending in CR LF on standard output,
// written with a single DosWrite so that lines from different threads never mix.
//
// Called from every thread of the program; the functions keep no shared state.
#pragma once

#include <sys/socket.h>

#include <string>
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

// Lines for a service log, on standard error (where the journal reads a priority in front of
// each), so that the console on standard output stays as it is.

// "0.0.0.0:14225", "[::1]:8080": the address and port of an IPv4 or IPv6 socket address.
std::string SocketAddressText(const sockaddr* address, socklen_t length);

// "serving pictures on ADDRESS" (raw) or "serving HTTP on http://ADDRESS/": where the socket
// `listener` listens, once it does (a socket passed by the service manager included).
void ServingLine(int listener, bool http);

// "cannot bind ADDRESS: error text", beside the console's "bind: error text".
void BindFailureLine(const sockaddr* address, socklen_t length, int error);

// Once in a camera search that has found nothing for NoCameraNoticeMs: that lensbox waits,
// and what decides which cameras it can see.
void WaitingForCameraLine();
