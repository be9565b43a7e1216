// Inside the codec: the table of kernel functions of one kernel set, one entry per step that
// has a vector kernel. Each instruction set's kernels live in their own file, compiled with
// that set's flags (vector/), and export their table; CodecKernels.cpp is the one place that
// chooses a table and copies it into codecKernels. A table never changes after the start of
// the program, so it may be referred to by address.
#pragma once

#include <cstddef>
#include <cstdint>

#include "CodecKernels.h"

struct ColorCoefficients;
struct ComponentCoding;
struct McuCoefficients;
class BitWriter;

struct CodecKernels {
  // YUYV to the bottom-up BGR bitmap of width (even) x height, for a set
  // IsConvertibleColorSet accepts.
  void (*convertYuyv)(const std::uint8_t* frame, const ColorCoefficients& set, std::uint8_t* bitmap,
                      std::size_t width, std::size_t height);
  // The decoder: inverse DCT of one block and of two adjacent ones (64-byte aligned), the MCU
  // clear, the colour output of one MCU into a bottom-up bitmap (row r of the MCU at
  // topRow - r x rowBytes, 48 bytes each).
  void (*inverseDctBlock)(std::int32_t* block);
  void (*inverseDctPair)(std::int32_t* blocks);
  void (*clearMcu)(McuCoefficients& mcu);
  void (*storeMcuPixels)(const McuCoefficients& mcu, std::uint8_t* topRow, std::size_t rowBytes);
  // The encoder: colour conversion of one MCU of a bottom-up bitmap (row r at
  // topRow - r x rowBytes) into the four blocks; forward DCT
  // and quantisation of two blocks in a row with the masks of their non-zero values by natural
  // index; the entropy coding of one block given that mask.
  void (*loadMcu)(const std::uint8_t* topRow, std::size_t rowBytes, McuCoefficients& mcu);
  void (*transformQuantisePair)(std::int32_t* blocks, const std::uint32_t* multipliers,
                                std::int32_t* quantised, std::uint64_t* nonzero);
  void (*codeBlock)(BitWriter& writer, const std::int32_t* quantised, std::uint64_t naturalNonzero,
                    const ComponentCoding& coding, std::int32_t& predictor);
};

// The scalar set's table: plain C++, every processor.
extern const CodecKernels ScalarKernels;
#if defined(__x86_64__) || defined(__i386__)
extern const CodecKernels Avx2Kernels;
extern const CodecKernels Avx512Kernels;

// The AVX2 kernels that the AVX-512 set runs too, having none of its own for these steps.
namespace avx2 {
void InverseDctBlock(std::int32_t* block);
void ClearMcu(McuCoefficients& mcu);
}  // namespace avx2
#endif
#if defined(__aarch64__)
extern const CodecKernels NeonKernels;
#endif

// The table of `set`, which the processor must run.
const CodecKernels& KernelTable(KernelSet set);

// The table of the set in force, written only by UseCodecKernels (at start-up, before any
// codec call).
extern CodecKernels codecKernels;

// The scalar kernels whose public entry points check or wrap more than the kernel does.
void ConvertYuyvPortable(const std::uint8_t* frame, const ColorCoefficients& set,
                         std::uint8_t* bitmap, std::size_t width, std::size_t height);
// `groups` groups of Y0 Cb Y1 Cr from `in` into 6 x groups bytes at `out`: the portable
// kernel's row, which the vector kernels run for the groups of a row past their last step.
void ConvertYuyvGroupsPortable(const std::uint8_t* in, const ColorCoefficients& set,
                               std::uint8_t* out, std::size_t groups);
void LoadMcuScalar(const std::uint8_t* topRow, std::size_t rowBytes, McuCoefficients& mcu);
void StoreMcuRowsScalar(const McuCoefficients& mcu, std::uint8_t* topRow, std::size_t rowBytes);
void TransformQuantisePairScalar(std::int32_t* blocks, const std::uint32_t* multipliers,
                                 std::int32_t* quantised, std::uint64_t* nonzero);
