// The error-code line: eight upper-case hexadecimal digits, most significant first, in
// brackets, CR LF.
#include <gtest/gtest.h>

#include <string>

#include "Console.h"

namespace {

TEST(ErrorCodeLine, DigitsMostSignificantFirst) {
  const struct {
    ULONG code;
    const char* line;
  } cases[] = {
      {0, "[00000000]\r\n"},          {0x280, "[00000280]\r\n"},
      {0xFFFFFFFF, "[FFFFFFFF]\r\n"}, {0x0E240506, "[0E240506]\r\n"},
      {0xABCDEF12, "[ABCDEF12]\r\n"},
  };
  for (const auto& c : cases) {
    char line[12];
    FormatErrorCodeLine(c.code, line);
    EXPECT_EQ(std::string(line, sizeof line), c.line) << std::hex << c.code;
  }
}

}  // namespace
