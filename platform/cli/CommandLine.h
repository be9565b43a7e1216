// The Linux side of both programs' command lines: GNU long options (--port 8080, --port=8080,
// --http) and the short -h and -V, read from one table per program, beside the programs' own
// slash options. An argument that begins with "-" is read against the table and must be in it;
// every other argument goes to the program's slash scanner, unchanged.
//
// Also the lines the programs write on standard error (never on standard output, whose
// console stays as it is): with the priority prefix of sd-daemon(3) when standard error is
// the journal.
//
// Runs on the main thread before any other thread exists; StderrLine from any thread.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace cli {

// sd-daemon(3) priorities, as the journal reads them from a "<N>" in front of a line.
enum class Priority : int { Error = 3, Warning = 4, Notice = 6 };

struct Note {
  Priority priority;
  std::string text;  // without the program name and the newline
};

// Writes "program: text" and a newline to standard error in one write; "<N>" in front when
// JOURNAL_STREAM is set (the service manager has connected standard error to the journal).
void StderrLine(const char* program, Priority priority, std::string_view text);

// What the command line asks for.
enum class Outcome { Run, Help, Version, UsageError };

// One entry of a program's table. `apply` stores the option in the program's settings; for an
// option with a value it answers false when the value is malformed. Help and version entries
// have no `apply`: they end the reading with their outcome.
template <class Settings>
struct LongOption {
  const char* name;   // after "--"
  char shortName;     // after "-", or 0 for none
  const char* value;  // what the value must be, for the usage error; nullptr: no value
  bool (*apply)(Settings&, std::string_view value);
  Outcome outcome = Outcome::Run;  // Help or Version for those two entries
};

// A decimal number from lowest to highest, digits only, without wrapping; false otherwise.
bool ParseNumber(std::string_view text, std::uint32_t lowest, std::uint32_t highest,
                 std::uint32_t& number);

struct ReadResult {
  Outcome outcome = Outcome::Run;
  std::vector<Note> notes;  // for standard error, in order; with UsageError the last is the error
};

// "unknown option '-x'", the usage error of an argument that is no option of the program's.
std::string UnknownOptionText(const char* argument);

namespace detail {

// Finds `text` ("--name", "--name=value" or "-x") among `names` and `shortNames`, whole names
// only: answers the index (-1 when there is none) and, for "--name=value", the value.
struct Found {
  int index = -1;
  bool hasValue = false;
  std::string_view value;
};
Found FindOption(std::string_view text, const char* const* names, const char* shortNames,
                 int count);

}  // namespace detail

// Takes an argument that begins with "-" and is not in the table, or refuses it (false).
inline bool RefuseUnknown(const char*) { return false; }

// Reads argv[1] to argv[argc - 1] in order. Arguments that begin with "-" are options of
// `table`; the value of one that takes a value is behind "=" or the next argument. One that is
// not in the table is a usage error unless `unknown(text)` takes it (camshow leaves such
// arguments to Qt). Every other argument is handed to `slashScan(text, settings, notes)`. The
// first help or version request, or the first usage error, ends the reading.
template <class Settings, std::size_t N, class SlashScan, class Unknown = bool (*)(const char*)>
ReadResult ReadCommandLine(const LongOption<Settings> (&table)[N], int argc,
                           const char* const* argv, Settings& settings, SlashScan slashScan,
                           Unknown unknown = RefuseUnknown) {
  const char* names[N];
  char shortNames[N];
  for (std::size_t k = 0; k < N; ++k) {
    names[k] = table[k].name;
    shortNames[k] = table[k].shortName;
  }
  ReadResult result;
  auto fail = [&](std::string text) {
    result.notes.push_back({Priority::Error, std::move(text)});
    result.outcome = Outcome::UsageError;
    return result;
  };
  for (int i = 1; i < argc; ++i) {
    const std::string_view argument = argv[i];
    if (argument.empty() || argument[0] != '-') {
      slashScan(argv[i], settings, result.notes);
      continue;
    }
    const detail::Found found =
        detail::FindOption(argument, names, shortNames, static_cast<int>(N));
    if (found.index < 0) {
      if (unknown(argv[i])) continue;
      return fail(UnknownOptionText(argv[i]));
    }
    const LongOption<Settings>& option = table[found.index];
    const std::string shown =
        argument.substr(0, 2) == "--" ? "--" + std::string(option.name) : std::string(argument);
    if (option.value == nullptr) {
      if (found.hasValue) return fail("option '" + shown + "' takes no value");
      if (option.outcome != Outcome::Run) {
        result.outcome = option.outcome;
        return result;
      }
      option.apply(settings, {});
      continue;
    }
    std::string_view value = found.value;
    if (!found.hasValue) {
      if (i + 1 >= argc) return fail("option '" + shown + "' needs a value: " + option.value);
      value = argv[++i];
    }
    if (!option.apply(settings, value))
      return fail("option '" + shown + "' takes " + option.value + ", not '" + std::string(value) +
                  "'");
  }
  return result;
}

}  // namespace cli
