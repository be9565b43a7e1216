// A case name for a parameterised suite made from free text: GoogleTest accepts only letters,
// digits and '_', so "high-detail" or "length beyond buffer" becomes "HighDetail" or
// "LengthBeyondBuffer" (each word capitalised, everything else dropped).
#pragma once

#include <cctype>
#include <string>
#include <string_view>

namespace testsupport {

inline std::string CaseName(std::string_view text) {
  std::string name;
  bool wordStart = true;
  for (const char c : text) {
    const auto u = static_cast<unsigned char>(c);
    if (!std::isalnum(u)) {
      wordStart = true;
      continue;
    }
    name += wordStart ? static_cast<char>(std::toupper(u)) : c;
    wordStart = false;
  }
  return name.empty() ? "Unnamed" : name;
}

}  // namespace testsupport
