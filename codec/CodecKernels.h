// The kernel sets of the codec: every step that has a vector kernel (the YUYV conversion, the
// decoder's inverse DCT, MCU clear and colour output, the encoder's colour conversion,
// transform with quantisation and block coder) runs the kernel of one set, chosen for the
// whole codec at once. Every set gives the same bytes; the scalar set is the portable code.
//
// The scalar set is in force until a program calls ChooseCodecKernels once at start-up, on the
// main thread, before any thread that converts, decodes or encodes exists.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

enum class KernelSet : std::uint8_t {
  Scalar,  // plain C++, every processor
  Avx2,    // x86-64 with AVX2
  Avx512,  // x86-64 with AVX-512 F, BW, DQ and VL (and the AVX2 set's instructions)
  Neon,    // aarch64, where every processor has NEON
};

// "scalar", "avx2", "avx512", "neon".
const char* KernelSetName(KernelSet set);

// The set with that name, if there is one.
std::optional<KernelSet> KernelSetNamed(std::string_view name);

// Whether this processor runs the set's instructions.
bool ProcessorRuns(KernelSet set);

// The name of the environment variable that forces a kernel set.
inline constexpr const char* KernelSetVariable = "CAMTOOLS_KERNELS";

// Puts the best set this processor runs in force; when CAMTOOLS_KERNELS names a set, the best
// one up to that set in the order above instead (so "scalar" forces the portable code everywhere,
// and a set the processor lacks falls back to the next lower one). An unknown name is ignored.
// Reports nothing; returns the set in force.
KernelSet ChooseCodecKernels();

// Puts `set` in force, or the best set below it that this processor runs. For tests and
// benchmarks, on one thread, while no codec call runs. Returns the set in force.
KernelSet UseCodecKernels(KernelSet set);

// The set in force.
KernelSet ActiveCodecKernels();
