// Runs a fuzz target over every file in the folders (or files) named on the command line, so
// that CTest replays the seed corpus and the kept crash inputs in ordinary builds. A path that
// does not exist fails the run: a renamed or misspelt corpus would otherwise test nothing.
// Files whose names begin with a dot are not inputs (they keep an empty folder in git).
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <system_error>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size);

namespace {

bool IsInput(const std::filesystem::path& path) {
  return !path.filename().string().starts_with('.');
}

bool Replay(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    std::fprintf(stderr, "replay: cannot read %s\n", path.c_str());
    return false;
  }
  std::vector<char> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  LLVMFuzzerTestOneInput(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size());
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: %s PATH...\n", argv[0]);
    return 2;
  }
  std::size_t count = 0;
  bool ok = true;
  for (int i = 1; i < argc; ++i) {
    const std::filesystem::path root(argv[i]);
    std::error_code error;
    if (std::filesystem::is_regular_file(root, error)) {
      ok = Replay(root) && ok;
      ++count;
    } else if (std::filesystem::is_directory(root, error)) {
      for (const auto& entry : std::filesystem::recursive_directory_iterator(root)) {
        if (!entry.is_regular_file() || !IsInput(entry.path())) continue;
        ok = Replay(entry.path()) && ok;
        ++count;
      }
    } else {
      std::fprintf(stderr, "replay: no such file or folder: %s\n", argv[i]);
      ok = false;
    }
  }
  std::printf("replayed %zu inputs\n", count);
  if (count == 0) std::fprintf(stderr, "replay: no inputs found\n");
  return ok && count > 0 ? 0 : 1;
}
