// The option table reader's parts that do not depend on a program's settings (CommandLine.h).
#include "CommandLine.h"

#include <unistd.h>

#include <cstdlib>

namespace cli {

void StderrLine(const char* program, Priority priority, std::string_view text) {
  std::string line;
  const char* journal = std::getenv("JOURNAL_STREAM");
  if (journal != nullptr && *journal != '\0') {
    line += '<';
    line += static_cast<char>('0' + static_cast<int>(priority));
    line += '>';
  }
  line += program;
  line += ": ";
  line += text;
  line += '\n';
  // One write, so that lines of different threads never mix; a closed standard error loses the
  // line and nothing else.
  (void)!write(STDERR_FILENO, line.data(), line.size());
}

bool ParseNumber(std::string_view text, std::uint32_t lowest, std::uint32_t highest,
                 std::uint32_t& number) {
  if (text.empty()) return false;
  std::uint64_t value = 0;
  for (const char c : text) {
    if (c < '0' || c > '9') return false;
    value = value * 10 + static_cast<std::uint64_t>(c - '0');
    if (value > highest) return false;
  }
  if (value < lowest) return false;
  number = static_cast<std::uint32_t>(value);
  return true;
}

std::string UnknownOptionText(const char* argument) {
  return "unknown option '" + std::string(argument) + "'";
}

namespace detail {

Found FindOption(std::string_view text, const char* const* names, const char* shortNames,
                 int count) {
  Found found;
  if (text.size() > 2 && text.substr(0, 2) == "--") {
    std::string_view name = text.substr(2);
    if (const auto equals = name.find('='); equals != std::string_view::npos) {
      found.hasValue = true;
      found.value = name.substr(equals + 1);
      name = name.substr(0, equals);
    }
    for (int k = 0; k < count; ++k) {
      if (name == names[k]) found.index = k;
    }
  } else if (text.size() == 2) {
    for (int k = 0; k < count; ++k) {
      if (shortNames[k] != 0 && text[1] == shortNames[k]) found.index = k;
    }
  }
  return found;
}

}  // namespace detail

}  // namespace cli
