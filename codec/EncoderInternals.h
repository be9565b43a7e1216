// Pieces of the JPEG encoder that tests drive directly: the bit writer with its 0xFF
// stuffing and 1-bit padding, and the entropy coding of one quantised block.
#pragma once

#include <array>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "CodecTables.h"
#include "JpegBuffers.h"

// Appends codes MSB first; 0xFF bytes get a 0x00 behind them; never writes at or past
// out + capacity (it marks itself overflowed instead).
class BitWriter {
 public:
  BitWriter(std::uint8_t* out, std::size_t capacity) : out_(out), capacity_(capacity) {}

  // Appends the low `count` bits of `bits` (count <= 27), most significant first.
  void Put(std::uint32_t bits, std::uint32_t count) {
    pending_ = (pending_ << count) | (bits & ((1u << count) - 1));
    pendingCount_ += count;
    if (pendingCount_ >= 32) Flush32();
  }

  // The same for bits that hold nothing above the low `count` bits.
  void PutMasked(std::uint32_t bits, std::uint32_t count) {
    pending_ = (pending_ << count) | bits;
    pendingCount_ += count;
    if (pendingCount_ >= 32) Flush32();
  }

  // Pads the last byte with 1-bits, writes it and FF D9.
  void Finish() {
    while (pendingCount_ >= 8) EmitOldestByte();
    if (pendingCount_ > 0) {
      const std::uint32_t pad = 8 - pendingCount_;
      pending_ = (pending_ << pad) | ((1u << pad) - 1);
      pendingCount_ = 8;
      EmitOldestByte();
    }
    Emit(0xFF);
    Emit(0xD9);
  }

  bool overflowed() const { return overflowed_; }
  std::size_t size() const { return size_; }

 private:
  void Flush32() {
    if (size_ + 8 <= capacity_) {  // four bytes, each possibly stuffed
      const auto word = static_cast<std::uint32_t>(pending_ >> (pendingCount_ - 32));
      const std::uint32_t inverted = ~word;  // a 0xFF byte of word is a zero byte here
      if (((inverted - 0x01010101u) & ~inverted & 0x80808080u) == 0) {
        const std::uint32_t bigEndian = __builtin_bswap32(word);
        std::memcpy(out_ + size_, &bigEndian, 4);
        size_ += 4;
        pendingCount_ -= 32;
        return;
      }
      for (int i = 0; i < 4; ++i) {
        pendingCount_ -= 8;
        const auto byte = static_cast<std::uint8_t>(pending_ >> pendingCount_);
        out_[size_++] = byte;
        if (byte == 0xFF) out_[size_++] = 0x00;
      }
    } else {
      while (pendingCount_ >= 8) EmitOldestByte();
    }
  }
  void EmitOldestByte() {
    pendingCount_ -= 8;
    const auto byte = static_cast<std::uint8_t>(pending_ >> pendingCount_);
    Emit(byte);
    if (byte == 0xFF) Emit(0x00);
  }
  void Emit(std::uint8_t byte) {
    if (size_ < capacity_) {
      out_[size_++] = byte;
    } else {
      overflowed_ = true;
    }
  }

  std::uint8_t* out_;
  std::size_t capacity_;
  std::size_t size_ = 0;
  std::uint64_t pending_ = 0;
  std::uint32_t pendingCount_ = 0;
  bool overflowed_ = false;
};

struct ComponentCoding {
  const std::array<std::uint32_t, 64>& multipliers;
  const std::array<HuffmanCode, 12>& dc;
  const std::array<HuffmanCode, 176>& ac;
  const std::array<std::uint32_t, 176>& acWithRoom;  // the same codes, CodesWithValueRoom
};
inline constexpr ComponentCoding LumaCoding{LumaQuantMultipliers, LumaDcCodes, LumaAcCodes,
                                            LumaAcWithRoom};
inline constexpr ComponentCoding ChromaCoding{ChromaQuantMultipliers, ChromaDcCodes, ChromaAcCodes,
                                              ChromaAcWithRoom};

// The encoder's colour conversion: the luma weights in 2^31 and the chroma scales in 2^32.
inline constexpr std::uint32_t YFromB = 0x0EA747D8;  // 0.11448 x 2^31
inline constexpr std::uint32_t YFromG = 0x4B160957;  // 0.58661 x 2^31
inline constexpr std::uint32_t YFromR = 0x2642AED1;  // 0.29891 x 2^31
inline constexpr std::int32_t CbScale = 0x48461F81;  // 2^32 / (2 x 1.77104)
inline constexpr std::int32_t CrScale = 0x5B49532E;  // 2^32 / (2 x 1.40218)

// The vector kernels' tables. Zig-zag order of the natural indices as 32-bit gather indices
// (AVX2) and permute indices (AVX-512, which take bits 0 to 4 for one of the 32 values of a
// register pair).
alignas(64) inline constexpr std::array<std::int32_t, 64> ZigzagGather = [] {
  std::array<std::int32_t, 64> z{};
  for (std::size_t k = 0; k < 64; ++k) z[k] = ZigzagToNatural[k];
  return z;
}();

// pshufb masks that split 48 bytes of BGR into [B of even pixels, B of odd pixels], the same
// for G and R: mask 3 x plane + source vector.
inline constexpr std::array<std::array<std::uint8_t, 16>, 9> SplitMasks = [] {
  std::array<std::array<std::uint8_t, 16>, 9> m{};
  for (int plane = 0; plane < 3; ++plane)
    for (int q = 0; q < 16; ++q) {
      const int pixel = q < 8 ? 2 * q : 2 * (q - 8) + 1;
      const int byte = 3 * pixel + plane;
      for (int source = 0; source < 3; ++source)
        m[static_cast<std::size_t>(3 * plane + source)][static_cast<std::size_t>(q)] =
            byte / 16 == source ? static_cast<std::uint8_t>(byte % 16) : 0x80;
    }
  return m;
}();

// Number of significant bits of |v|.
inline std::uint32_t SizeOf(std::int32_t v) {
  const std::uint32_t a = static_cast<std::uint32_t>(v < 0 ? -v : v);
  return static_cast<std::uint32_t>(std::bit_width(a));
}

// Bit n set where quantised[n] (natural order, 64 values) is not 0: what the block coders
// take besides the values.
inline std::uint64_t NonzeroMask(const std::int32_t* quantised) {
  std::uint64_t nonzero = 0;
  for (std::size_t n = 0; n < 64; ++n)
    nonzero |= static_cast<std::uint64_t>(quantised[n] != 0) << n;
  return nonzero;
}

// A code followed by the low `size` bits of v (of v - 1 when v is negative).
inline void PutValue(BitWriter& w, const HuffmanCode& code, std::int32_t v, std::uint32_t size) {
  const std::uint32_t bits = static_cast<std::uint32_t>(v < 0 ? v - 1 : v);
  w.Put((static_cast<std::uint32_t>(code.code) << size) | (bits & ((1u << size) - 1)),
        code.length + size);
}

// DC difference against the predictor (which takes the block's value), then the AC run
// lengths in zig-zag order. `quantised` is in natural order.
void CodeBlock(BitWriter& w, const std::int32_t* quantised, const ComponentCoding& coding,
               std::int32_t& predictor);

// The same, given the mask of its non-zero values (bit n for natural index n).
void CodeBlockMasked(BitWriter& w, const std::int32_t* quantised, std::uint64_t naturalNonzero,
                     const ComponentCoding& coding, std::int32_t& predictor);

// CodeBlock with the block coder of the kernel set in force: the same bits.
void CodeBlockChosen(BitWriter& w, const std::int32_t* quantised, const ComponentCoding& coding,
                     std::int32_t& predictor);

// Forward DCT and quantisation of two blocks in a row (128 values in natural order, used as
// scratch) with the same multipliers: both quantised blocks in a row and, for each, the mask
// of its non-zero values by natural index. With the kernel of the set in force, and with the
// scalar one that it must match.
void TransformQuantisePairChosen(std::int32_t* blocks, const std::uint32_t* multipliers,
                                 std::int32_t* quantised, std::uint64_t* nonzero);
void TransformQuantisePairReference(std::int32_t* blocks, const std::uint32_t* multipliers,
                                    std::int32_t* quantised, std::uint64_t* nonzero);

// Colour conversion of the MCU at (mcuRow < 30, mcuColumn < 20) of a display bitmap into the
// four blocks, with the kernel of the set in force and with the scalar one.
void LoadMcuChosen(const std::uint8_t* bitmap, std::size_t mcuRow, std::size_t mcuColumn,
                   McuCoefficients& mcu);
void LoadMcuReference(const std::uint8_t* bitmap, std::size_t mcuRow, std::size_t mcuColumn,
                      McuCoefficients& mcu);
