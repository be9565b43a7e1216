// Puts the kernel set in force for the whole test program as the programs do at start-up, so
// that CTest runs each codec suite once per set (CAMTOOLS_KERNELS, see CMakeLists.txt). A set
// this processor cannot run skips the program rather than testing a lower set under its name.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <optional>

#include "CodecKernels.h"

namespace {

class KernelSetEnvironment : public ::testing::Environment {
 public:
  void SetUp() override {
    const char* name = std::getenv(KernelSetVariable);
    const std::optional<KernelSet> wanted = name != nullptr ? KernelSetNamed(name) : std::nullopt;
    if (wanted && !ProcessorRuns(*wanted)) {
      GTEST_SKIP() << "this processor does not run the " << name << " kernels";
    }
    const KernelSet set = ChooseCodecKernels();
    if (wanted) {
      ASSERT_EQ(set, *wanted);
    }
    std::printf("codec kernel set: %s\n", KernelSetName(set));
  }
};

[[maybe_unused]] ::testing::Environment* const environment =
    ::testing::AddGlobalTestEnvironment(new KernelSetEnvironment);

}  // namespace
