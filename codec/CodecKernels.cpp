// The one place that chooses the codec's kernels: from the processor and CAMTOOLS_KERNELS,
// once, when a program calls it at start-up (never from a static initialiser, whose order
// against the runtime's processor check is not fixed). Each kernel set's table comes from the
// files of its instruction set; this file copies the chosen one into codecKernels.
#include "CodecKernels.h"

#include <cstdlib>

#include "EncoderInternals.h"
#include "JpegDecoder.h"
#include "Kernels.h"

constexpr CodecKernels ScalarKernels{
    ConvertYuyvPortable,         InverseDctBlockScalar, InverseDctPairScalar,
    ClearMcuCoefficientsScalar,  StoreMcuRowsScalar,    LoadMcuScalar,
    TransformQuantisePairScalar, CodeBlockMasked,
};

constinit CodecKernels codecKernels = ScalarKernels;

namespace {

KernelSet activeSet = KernelSet::Scalar;  // as codecKernels

// The next set down; the scalar set, which every processor runs, ends the search.
constexpr KernelSet Lower(KernelSet set) {
  return set == KernelSet::Scalar ? set
                                  : static_cast<KernelSet>(static_cast<std::uint8_t>(set) - 1);
}

}  // namespace

const char* KernelSetName(KernelSet set) {
  switch (set) {
    case KernelSet::Neon:
      return "neon";
    case KernelSet::Avx512:
      return "avx512";
    case KernelSet::Avx2:
      return "avx2";
    case KernelSet::Scalar:
      break;
  }
  return "scalar";
}

std::optional<KernelSet> KernelSetNamed(std::string_view name) {
  for (KernelSet set : {KernelSet::Scalar, KernelSet::Avx2, KernelSet::Avx512, KernelSet::Neon})
    if (name == KernelSetName(set)) return set;
  return std::nullopt;
}

bool ProcessorRuns(KernelSet set) {
  switch (set) {
    case KernelSet::Neon:
#if defined(__aarch64__)
      return true;  // part of the architecture
#else
      return false;
#endif
    case KernelSet::Avx512:
#if defined(__x86_64__) || defined(__i386__)
      // libgcc also checks that the system saves the 512-bit registers (XCR0)
      __builtin_cpu_init();
      return __builtin_cpu_supports("avx512f") != 0 && __builtin_cpu_supports("avx512bw") != 0 &&
             __builtin_cpu_supports("avx512dq") != 0 && __builtin_cpu_supports("avx512vl") != 0 &&
             __builtin_cpu_supports("avx2") != 0;
#else
      return false;
#endif
    case KernelSet::Avx2:
#if defined(__x86_64__) || defined(__i386__)
      __builtin_cpu_init();
      return __builtin_cpu_supports("avx2") != 0;
#else
      return false;
#endif
    case KernelSet::Scalar:
      break;
  }
  return true;
}

const CodecKernels& KernelTable(KernelSet set) {
  switch (set) {
#if defined(__x86_64__) || defined(__i386__)
    case KernelSet::Avx512:
      return Avx512Kernels;
    case KernelSet::Avx2:
      return Avx2Kernels;
#else
    case KernelSet::Avx512:
    case KernelSet::Avx2:
#endif
#if defined(__aarch64__)
    case KernelSet::Neon:
      return NeonKernels;
#else
    case KernelSet::Neon:
#endif
    case KernelSet::Scalar:
      break;
  }
  return ScalarKernels;
}

KernelSet UseCodecKernels(KernelSet set) {
  while (!ProcessorRuns(set)) set = Lower(set);
  codecKernels = KernelTable(set);
  activeSet = set;
  return set;
}

KernelSet ChooseCodecKernels() {
  KernelSet ceiling = KernelSet::Neon;  // the last set there is
  if (const char* name = std::getenv(KernelSetVariable); name != nullptr)
    if (const std::optional<KernelSet> named = KernelSetNamed(name)) ceiling = *named;
  return UseCodecKernels(ceiling);
}

KernelSet ActiveCodecKernels() { return activeSet; }
