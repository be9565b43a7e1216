// lensbox's console lines (Console.h): each text cut to fit, ended with CR LF and written with a
// single DosWrite from a buffer of the calling thread's own.
#include "Console.h"

#include <cstring>

void ConsoleLine(std::string_view text) {
  char line[MaxConsoleText + 2];
  const std::size_t length = text.size() < MaxConsoleText ? text.size() : MaxConsoleText;
  std::memcpy(line, text.data(), length);
  line[length] = '\r';
  line[length + 1] = '\n';
  ULONG written;
  DosWrite(HFILE_STDOUT, line, static_cast<ULONG>(length + 2), &written);
}

void FormatErrorCodeLine(ULONG code, char (&line)[12]) {
  static constexpr char Digits[] = "0123456789ABCDEF";
  line[0] = '[';
  for (int i = 0; i < 8; ++i) line[1 + i] = Digits[(code >> (28 - 4 * i)) & 0xF];
  line[9] = ']';
  line[10] = '\r';
  line[11] = '\n';
}

void ErrorCodeLine(ULONG code) {
  char line[12];  // one per call: several threads write these lines
  FormatErrorCodeLine(code, line);
  ULONG written;
  DosWrite(HFILE_STDOUT, line, sizeof line, &written);
}

void SocketErrorReport(const char* call, int error) {
  char text[MaxConsoleText];
  // The GNU strerror_r returns the text, in `text` or in a static string; either is safe to
  // read from several threads, unlike strerror().
  const char* reason = strerror_r(error, text, sizeof text);
  char line[MaxConsoleText];
  std::size_t length = 0;
  for (const char* part : {call, ": ", reason}) {
    const std::size_t n = std::strlen(part);
    const std::size_t take = n < sizeof line - length ? n : sizeof line - length;
    std::memcpy(line + length, part, take);
    length += take;
  }
  ConsoleLine(std::string_view(line, length));
}
