// Baseline decoding of the camera's MJPEG frames: header scan, bit reader, Huffman lookup,
// DC prediction, prescaled dequantisation and the MCU loop (T.81 F.2, with the restart
// handling of F.2.2.1 folded into the bit reader's view of the last two bytes fetched).
//
// Every byte read is bounded by the frame (header scan) or by the bytes copied for this frame
// (bit reader: zero bits from there on). Every loop ends: the segment walk advances by at
// least two bytes, the AC loop by at least one position per symbol, the fill-byte loop stops
// as soon as the copied data end, and there are always exactly the frame's MCUs.
#include <array>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <type_traits>

#include "JpegDecoder.h"
#include "Kernels.h"

namespace {

// The bit reader exactly as the decoding rules state it: a 32-bit buffer topped up one
// fetched byte at a time (16 bits before a code, 11 before a value), where a fetch skips a
// 0x00 behind 0xFF; past the copied bytes it supplies zero bytes. The reference.
struct ByteReader {
  const std::uint8_t* data;
  std::uint32_t size;       // bytes copied for this frame
  std::uint32_t readIndex;  // next byte to fetch
  std::uint32_t buffer;     // valid bits in the low bitCount bits
  std::uint32_t bitCount;   // never more than 23
  std::uint32_t lastTwo;    // the last two bytes fetched, older one in bits 8 to 15

  std::uint32_t Fetch() {
    std::uint32_t byte = 0;
    if (readIndex < size) {
      byte = data[readIndex++];
      if (byte == 0xFF && readIndex < size && data[readIndex] == 0x00) ++readIndex;
    }
    lastTwo = ((lastTwo << 8) | byte) & 0xFFFF;
    return byte;
  }
  void TopUp(std::uint32_t n) {
    while (bitCount < n) {
      buffer = (buffer << 8) | Fetch();
      bitCount += 8;
    }
  }
  std::uint32_t Peek16() {
    TopUp(16);
    return (buffer >> (bitCount - 16)) & 0xFFFF;
  }
  void Consume(std::uint32_t m) { bitCount -= m; }
  std::uint32_t Receive(std::uint32_t s) {
    TopUp(11);
    bitCount -= s;
    return (buffer >> bitCount) & ((1u << s) - 1);
  }
  // The end of a restart interval: skips 0xFF fill bytes and, behind an RSTn marker (number
  // unchecked), discards the buffered bits. True when a marker was found.
  bool Restart() {
    TopUp(16);
    while (lastTwo == 0xFFFF) {  // supplied zeros past the data end the loop
      bitCount -= 8;
      TopUp(16);
    }
    if ((lastTwo & 0xFFF8) != 0xFFD0) return false;
    bitCount = 0;
    return true;
  }
};

// The same reader over the fetched-byte sequence, prepared once per frame: the scan with
// every 0x00 behind a 0xFF removed, followed by zero bytes. Since the fetches never depend on
// when they happen, the reference reader's state is a function of the number of bits
// consumed, P: it has fetched the fewest bytes F with 8F - P >= 16 at every restart check
// (no earlier top-up asked for more), so its last two bytes are bytes F - 2 and F - 1 of the
// sequence and emptying its buffer moves P to 8F. Peeking is one unaligned load.
struct SequenceReader {
  const std::uint8_t* data;  // the sequence; JpegWorkBufferSlack zero bytes follow it
  std::uint32_t length;
  std::uint32_t position = 0;  // bits consumed
  std::uint64_t window = 0;    // the sequence's bits from position on, left-aligned
  // The window holds the bits up to 8 * (position / 8 at the last refill) + 64. A peek of n
  // bits refills when fewer are left, that is from position = that end - n + 1 on; the two
  // limits keep those positions, so that consuming bits only moves the window and position.
  // Zero limits: refill at the next peek.
  std::uint32_t limit32 = 0, limit10 = 0;

  void Refill() {
    const std::uint32_t byte = position >> 3;
    if (byte > length) {  // only supplied zeros from here on
      window = 0;
    } else {
      std::uint64_t word;
      static_assert(sizeof word <= JpegWorkBufferSlack);
      std::memcpy(&word, data + byte, sizeof word);
      window = __builtin_bswap64(word) << (position & 7);
    }
    const std::uint32_t end = 8 * byte + 64;
    limit32 = end - 31;
    limit10 = end - 9;
  }
  std::uint32_t Peek32() {
    if (position >= limit32) Refill();
    return static_cast<std::uint32_t>(window >> 32);
  }
  std::uint32_t Peek16() { return Peek32() >> 16; }
  std::uint32_t Peek10() {
    if (position >= limit10) Refill();
    return static_cast<std::uint32_t>(window >> 54);
  }
  void Consume(std::uint32_t m) {  // m never exceeds the bits last peeked (10, 16 or 32)
    window <<= m;
    position += m;
  }
  std::uint32_t Receive(std::uint32_t s) {
    const std::uint32_t v = Peek32() >> (32 - s);
    Consume(s);
    return v;
  }
  std::uint32_t LastTwo(std::uint32_t fetched) const {
    const std::uint32_t older = fetched >= 2 && fetched - 2 < length ? data[fetched - 2] : 0;
    const std::uint32_t newer = fetched >= 1 && fetched - 1 < length ? data[fetched - 1] : 0;
    return older << 8 | newer;
  }
  bool Restart() {
    std::uint32_t fetched = (position + 16 + 7) / 8;
    std::uint32_t lastTwo = LastTwo(fetched);
    while (lastTwo == 0xFFFF) {
      position += 8;
      fetched = (position + 16 + 7) / 8;
      lastTwo = LastTwo(fetched);
    }
    limit32 = limit10 = 0;  // the window no longer starts at position
    if ((lastTwo & 0xFFF8) != 0xFFD0) return false;
    position = 8 * fetched;
    return true;
  }
};

// Removes each 0x00 behind a 0xFF in place (as a fetch skips it) and returns the new length.
std::uint32_t Unstuff(std::uint8_t* d, std::uint32_t n) {
  std::uint32_t in = 0, out = 0;
  while (in < n) {
    const void* ff = std::memchr(d + in, 0xFF, n - in);
    const std::uint32_t stop =
        ff == nullptr ? n
                      : static_cast<std::uint32_t>(static_cast<const std::uint8_t*>(ff) - d) + 1;
    if (out != in) std::memmove(d + out, d + in, stop - in);
    out += stop - in;
    in = stop;
    if (ff != nullptr && in < n && d[in] == 0x00) ++in;
  }
  return out;
}

template <typename Reader>
struct DecoderState {
  Reader bits;
  std::uint32_t restartInterval;
  std::uint32_t restartCountdown;
  std::int32_t predictor[3];
  bool good;
};

// 16-bit lookahead -> symbol, or InvalidSymbol; the caller consumes the code's length.
inline std::uint32_t LookupDc(const DcDecodeTable& t, std::uint32_t look) {
  const unsigned k = static_cast<unsigned>(std::countl_one(static_cast<std::uint16_t>(look)));
  if (k <= 1) return t.partA[4 * k + ((look >> (13 - k)) & 3)];
  if (k <= 15) return t.partB[k - 2];
  return InvalidSymbol;
}
inline std::uint32_t LookupAc(const AcDecodeTable& t, std::uint32_t look) {
  const unsigned k = static_cast<unsigned>(std::countl_one(static_cast<std::uint16_t>(look)));
  if (k <= 8) return t.partA[8 * k + ((look >> (12 - k)) & 7)];
  if (k <= 15) return t.partB[look & 0x7F];
  return InvalidSymbol;
}

// The value of the s value bits v (1 <= s <= 16): those whose first bit is 0 stand for the
// negative values, v - 2^s + 1 (T.81 F.2.2.1, EXTEND).
constexpr std::int32_t Extend(std::uint32_t v, std::uint32_t s) {
  const auto value = static_cast<std::int32_t>(v);
  return (v >> (s - 1)) != 0 ? value : value - (1 << s) + 1;
}

// AC codes whose value bits end within the first 10 bits of the lookahead, decoded in one
// step: value << 16 | (run + 1) << 8 | code and value length; 0 elsewhere (EOB, ZRL and longer
// codes go the two-step way).
constexpr std::array<std::int32_t, 1024> ShortValues(const std::array<HuffmanCode, 176>& codes) {
  std::array<std::int32_t, 1024> t{};
  for (std::uint32_t symbol = 0; symbol < 176; ++symbol) {
    const HuffmanCode c = codes[symbol];
    const std::uint32_t size = symbol >> 4, run = symbol & 15, total = c.length + size;
    if (c.length == 0 || size == 0 || total > 10) continue;
    for (std::uint32_t v = 0; v < (1u << size); ++v) {
      const std::uint32_t first = ((static_cast<std::uint32_t>(c.code) << size) | v)
                                  << (10 - total);
      for (std::uint32_t i = 0; i < (1u << (10 - total)); ++i)
        t[first + i] = static_cast<std::int32_t>(static_cast<std::uint32_t>(Extend(v, size)) << 16 |
                                                 (run + 1) << 8 | total);
    }
  }
  return t;
}
constexpr auto LumaAcValues = ShortValues(LumaAcCodes);
constexpr auto ChromaAcValues = ShortValues(ChromaAcCodes);

inline std::int32_t Dequantise(std::uint32_t entry, std::int32_t value) {
  return static_cast<std::int32_t>((static_cast<std::int64_t>(entry) * value) >> 7);
}

// One block with the reference reader: code and value bits in two steps, as stated.
[[gnu::always_inline]] inline bool DecodeBlockReference(ByteReader& b, std::int32_t* block,
                                                        const DcDecodeTable& dc,
                                                        const AcDecodeTable& ac,
                                                        const DequantTable& q,
                                                        std::int32_t& predictor) {
  const std::uint32_t category = LookupDc(dc, b.Peek16());
  if (category == InvalidSymbol) return false;
  b.Consume(dc.length[category]);
  if (category != 0) {
    const std::int32_t diff = Extend(b.Receive(category), category);
    predictor = static_cast<std::int32_t>(static_cast<std::uint32_t>(predictor) +
                                          static_cast<std::uint32_t>(diff));
  }
  block[0] = Dequantise(q[0], predictor);
  std::uint32_t p = 1;
  while (p < 64) {
    const std::uint32_t symbol = LookupAc(ac, b.Peek16());
    if (symbol == InvalidSymbol) return false;
    b.Consume(ac.length[symbol]);
    if (symbol == 0x00) break;  // end of block
    if (symbol == 0x0F) {       // sixteen zeros
      p += 16;
      if (p > 64) return false;
      continue;
    }
    p += symbol & 0x0F;
    if (p > 63) return false;
    const std::uint32_t size = symbol >> 4;
    const std::int32_t value = Extend(b.Receive(size), size);
    const std::uint8_t n = ZigzagToNatural[p];
    block[n] = Dequantise(q[n], value);
    ++p;
  }
  return true;
}

// One block; false on an invalid code (including a run past position 63). A code and the
// value bits behind it are read from one 32-bit lookahead.
[[gnu::always_inline]] inline bool DecodeBlock(SequenceReader& b, std::int32_t* block,
                                               const DcDecodeTable& dc, const AcDecodeTable& ac,
                                               const std::array<std::uint16_t, 1024>& dcShort,
                                               const std::array<std::uint16_t, 1024>& acShort,
                                               const std::array<std::int32_t, 1024>& acValues,
                                               const DequantTable& q, std::int32_t& predictor) {
  std::uint32_t look = b.Peek32();
  std::uint32_t category, dcLength;
  if (const std::uint32_t e = dcShort[look >> 22]; e != 0) {
    category = e & 0xFF;
    dcLength = e >> 8;
  } else {
    category = LookupDc(dc, look >> 16);
    if (category == InvalidSymbol) return false;
    dcLength = dc.length[category];
  }
  if (category != 0) {
    // the value's bits follow the code within the same 32-bit lookahead (at most 9 + 11)
    const std::int32_t diff = Extend((look << dcLength) >> (32 - category), category);
    b.Consume(dcLength + category);
    predictor = static_cast<std::int32_t>(static_cast<std::uint32_t>(predictor) +
                                          static_cast<std::uint32_t>(diff));
  } else {
    b.Consume(dcLength);
  }
  block[0] = Dequantise(q[0], predictor);
  std::uint32_t p = 1;
  while (p < 64) {
    // The short codes need only the next 10 bits: refilling for them only below that halves
    // the refills (and their mispredicted branches) on dense blocks.
    if (const std::int32_t f = acValues[b.Peek10()]; f != 0) {
      p += (static_cast<std::uint32_t>(f) >> 8) & 31;  // past the value's position
      if (p > 64) {
        b.Consume(ac.length[LookupAc(ac, b.Peek16())]);  // the code alone, as the reference
        return false;
      }
      b.Consume(static_cast<std::uint32_t>(f) & 0xFF);
      const std::uint8_t n = ZigzagToNatural[p - 1];
      block[n] = Dequantise(q[n], f >> 16);
      continue;
    }
    look = b.Peek32();
    std::uint32_t symbol, length;
    if (const std::uint32_t e = acShort[look >> 22]; e != 0) {
      symbol = e & 0xFF;
      length = e >> 8;
    } else {
      symbol = LookupAc(ac, look >> 16);
      if (symbol == InvalidSymbol) return false;
      length = ac.length[symbol];
    }
    if ((symbol & 0xF0) == 0) {  // end of block or sixteen zeros
      b.Consume(length);
      if (symbol == 0x00) break;
      p += 16;
      if (p > 64) return false;
      continue;
    }
    p += symbol & 0x0F;
    if (p > 63) {
      b.Consume(length);  // as the reference does, so that the next MCU starts alike
      return false;
    }
    const std::uint32_t size = symbol >> 4;  // code and value bits: at most 16 + 10
    const std::int32_t value = Extend((look << length) >> (32 - size), size);
    b.Consume(length + size);
    const std::uint8_t n = ZigzagToNatural[p];
    block[n] = Dequantise(q[n], value);
    ++p;
  }
  return true;
}

// The reference decode runs the scalar kernels, the decoder those of the set in force.
template <typename Reader>
constexpr bool IsReference = std::is_same_v<Reader, ByteReader>;

// One block of component C (0 luma, 1 Cb, 2 Cr) into `block`, its tables known at compile time.
template <int C, typename Reader>
[[gnu::always_inline]] inline bool DecodeComponentBlock(CodecContext& context,
                                                        DecoderState<Reader>& state,
                                                        std::int32_t* block) {
  constexpr bool luma = C == 0;
  const DcDecodeTable& dc = luma ? LumaDcDecode : ChromaDcDecode;
  const AcDecodeTable& ac = luma ? LumaAcDecode : ChromaAcDecode;
  const DequantTable& q = context.dequantTables[luma ? 0 : 1];
  std::int32_t& predictor = state.predictor[C];
  if constexpr (IsReference<Reader>) {
    return DecodeBlockReference(state.bits, block, dc, ac, q, predictor);
  } else {
    return DecodeBlock(state.bits, block, dc, ac, luma ? LumaDcShort : ChromaDcShort,
                       luma ? LumaAcShort : ChromaAcShort, luma ? LumaAcValues : ChromaAcValues, q,
                       predictor);
  }
}

// Block i of the 4:2:2 MCU (luma left, luma right, Cb, Cr).
template <int I, typename Reader>
[[gnu::always_inline]] inline bool DecodeMcuBlock(CodecContext& context,
                                                  DecoderState<Reader>& state) {
  return DecodeComponentBlock < I < 2 ? 0
                                      : I - 1 > (context, state, context.mcuCoefficients.block[I]);
}

// Blocks I and I + 1.
template <int I, typename Reader>
[[gnu::always_inline]] inline void TransformPair(const CodecKernels& kernels,
                                                 McuCoefficients& mcu) {
  if constexpr (IsReference<Reader>) {
    InverseDctPairScalar(mcu.block[I]);
  } else {
    kernels.inverseDctPair(mcu.block[I]);
  }
}

template <typename Reader>
[[gnu::always_inline]] inline void ClearMcu(const CodecKernels& kernels, McuCoefficients& mcu) {
  if constexpr (IsReference<Reader>) {
    ClearMcuCoefficientsScalar(mcu);
  } else {
    kernels.clearMcu(mcu);
  }
}

template <typename Reader>
[[gnu::always_inline]] inline void EndMcu(DecoderState<Reader>& state, bool ok) {
  if (!ok) state.good = false;
  if (state.restartInterval != 0 && --state.restartCountdown == 0) {
    state.restartCountdown = state.restartInterval;
    if (state.bits.Restart()) state.predictor[0] = state.predictor[1] = state.predictor[2] = 0;
  }
}

template <typename Reader>
[[gnu::always_inline]] inline void DecodeMcu(CodecContext& context, const CodecKernels& kernels,
                                             DecoderState<Reader>& state) {
  McuCoefficients& mcu = context.mcuCoefficients;
  ClearMcu<Reader>(kernels, mcu);
  // After an invalid code the rest of the MCU stays as it is (zeros); every block is still
  // transformed. Transforming the luma pair only after the next block is decoded gives the
  // coefficient stores time to land before the transform loads them as whole rows.
  bool ok = DecodeMcuBlock<0>(context, state);
  ok = ok && DecodeMcuBlock<1>(context, state);
  ok = ok && DecodeMcuBlock<2>(context, state);
  TransformPair<0, Reader>(kernels, mcu);
  ok = ok && DecodeMcuBlock<3>(context, state);
  TransformPair<2, Reader>(kernels, mcu);
  EndMcu(state, ok);
}

// A 4:2:0 MCU: four luma blocks (upper left, upper right, lower left, lower right), Cb, Cr.
// The upper luma pair goes to mcuCoefficients, the lower pair and the chroma blocks to
// mcuLowerHalf; after the transforms each chroma row is repeated for the two pixel rows it
// covers, rows 0 to 3 into mcuCoefficients' chroma blocks, rows 4 to 7 in place, so that
// each half is a 4:2:2 MCU for the colour output.
template <typename Reader>
[[gnu::always_inline]] inline void DecodeMcu420(CodecContext& context, const CodecKernels& kernels,
                                                DecoderState<Reader>& state) {
  McuCoefficients& upper = context.mcuCoefficients;
  McuCoefficients& lower = context.mcuLowerHalf;
  ClearMcu<Reader>(kernels, upper);
  ClearMcu<Reader>(kernels, lower);
  bool ok = DecodeComponentBlock<0>(context, state, upper.block[0]);
  ok = ok && DecodeComponentBlock<0>(context, state, upper.block[1]);
  ok = ok && DecodeComponentBlock<0>(context, state, lower.block[0]);
  ok = ok && DecodeComponentBlock<0>(context, state, lower.block[1]);
  TransformPair<0, Reader>(kernels, upper);
  ok = ok && DecodeComponentBlock<1>(context, state, lower.block[2]);
  ok = ok && DecodeComponentBlock<2>(context, state, lower.block[3]);
  TransformPair<0, Reader>(kernels, lower);
  TransformPair<2, Reader>(kernels, lower);
  for (int b = 2; b < 4; ++b) {
    std::int32_t* rows = lower.block[b];
    for (int r = 0; r < 8; ++r) std::memcpy(upper.block[b] + 8 * r, rows + 8 * (r / 2), 32);
    // row r takes row 4 + r / 2, which is not written before step 4 + r / 2 >= r
    for (int r = 0; r < 8; ++r) std::memmove(rows + 8 * r, rows + 8 * (4 + r / 2), 32);
  }
  EndMcu(state, ok);
}

// The colour output of the 16 x 8 pixels from (x, y) on, cropped to the picture.
template <typename Reader>
[[gnu::always_inline]] inline void StoreMcu(const CodecKernels& kernels, const McuCoefficients& mcu,
                                            std::uint8_t* bitmap, std::size_t width,
                                            std::size_t height, std::size_t x, std::size_t y) {
  auto store = [&](std::uint8_t* topRow, std::size_t rowBytes) {
    if constexpr (IsReference<Reader>) {
      StoreMcuRowsScalar(mcu, topRow, rowBytes);
    } else {
      kernels.storeMcuPixels(mcu, topRow, rowBytes);
    }
  };
  if (x + 16 <= width && y + 8 <= height) {
    store(bitmap + PixelOffset(width, height, x, y), 3 * width);
    return;
  }
  if (y >= height) return;  // the lower half of a 4:2:0 MCU below the picture
  constexpr std::size_t padRowBytes = 48;
  std::uint8_t pad[8 * padRowBytes];
  store(pad + 7 * padRowBytes, padRowBytes);
  const std::size_t rows = height - y < 8 ? height - y : 8;
  const std::size_t columns = width - x < 16 ? width - x : 16;
  for (std::size_t r = 0; r < rows; ++r)
    std::memcpy(bitmap + PixelOffset(width, height, x, y + r), pad + (7 - r) * padRowBytes,
                3 * columns);
}

// The MCU loop: always all MCUs of the frame (600 at 320 x 240 in 4:2:2), whatever happened
// before. The state is a local of the caller, so that the reader lives in registers (stores
// into the context's MCU store could otherwise alias it).
template <typename Reader>
DecodeOutcome DecodeScan(CodecContext& context, Reader reader, const HeaderScan& scan) {
  DecoderState<Reader> state{reader, scan.restartInterval, scan.restartInterval, {0, 0, 0}, true};
  const std::size_t width = context.frameWidth, height = context.frameHeight;
  const std::size_t mcuHeight = 8 * scan.verticalSampling;
  const std::size_t mcuRows = (height + mcuHeight - 1) / mcuHeight, mcuColumns = (width + 15) / 16;
  const CodecKernels& kernels = *context.kernels;
  std::uint8_t* bitmap = context.displayBitmap.bytes;
  for (std::size_t row = 0; row < mcuRows; ++row) {
    const std::size_t y = mcuHeight * row;
    for (std::size_t column = 0; column < mcuColumns; ++column) {
      const std::size_t x = 16 * column;
      if (scan.verticalSampling == 1) {
        DecodeMcu(context, kernels, state);  // decodes and transforms the four blocks
        StoreMcu<Reader>(kernels, context.mcuCoefficients, bitmap, width, height, x, y);
      } else {
        DecodeMcu420(context, kernels, state);
        StoreMcu<Reader>(kernels, context.mcuCoefficients, bitmap, width, height, x, y);
        StoreMcu<Reader>(kernels, context.mcuLowerHalf, bitmap, width, height, x, y + 8);
      }
    }
  }
  return state.good ? DecodeOutcome::Shown : DecodeOutcome::InvalidCode;
}

inline std::uint32_t BigEndian16(const std::uint8_t* p) {
  return static_cast<std::uint32_t>(p[0] << 8 | p[1]);
}

}  // namespace

HeaderScan ParseJpegHeaders(CodecContext& context, const std::uint8_t* start,
                            const std::uint8_t* end) {
  HeaderScan scan{DecodeOutcome::NoScan, 0, 0, context.frameWidth, context.frameHeight, 1};
  const std::size_t size = static_cast<std::size_t>(end - start);
  // The APP0 behind the SOI is stepped over unread; each segment then by its length field.
  std::size_t segment = 2;
  while (true) {
    if (segment + 4 > size) return scan;  // no marker and length left: no scan
    const std::size_t next = segment + 2 + BigEndian16(start + segment + 2);
    if (next >= size) return scan;
    segment = next;
    if (segment + 4 > size) return scan;
    const std::uint8_t* s = start + segment;
    const std::uint32_t head =
        static_cast<std::uint32_t>(s[0] << 24 | s[1] << 16 | s[2] << 8 | s[3]);
    if (head == 0xFFDD0004u) {
      if (segment + 6 <= size) scan.restartInterval = BigEndian16(s + 4);
    } else if (head == 0xFFDB0043u) {
      // One table of 8-bit values; a segment cut short by the frame's end is not used.
      if (segment + 69 <= size && s[4] <= 1) {
        DequantTable& table = context.dequantTables[s[4]];
        for (std::size_t k = 0; k < 64; ++k) {
          const std::uint8_t n = ZigzagToNatural[k];
          table[n] = s[5 + k] * PrescaleFactors[n];
        }
      }
    } else if (head == 0xFFC00011u) {
      // A three-component baseline frame header: its size and luma sampling (2 x 1 or
      // 2 x 2, the chroma components 1 x 1) decide the MCU loop; any other layout is dropped.
      if (segment + 19 > size) return scan;
      const std::uint32_t height = BigEndian16(s + 5), width = BigEndian16(s + 7);
      const std::uint8_t luma = s[11];
      if (s[4] != 8 || s[9] != 3 || (luma != 0x21 && luma != 0x22) || s[14] != 0x11 ||
          s[17] != 0x11 || width == 0 || height == 0) {
        scan.outcome = DecodeOutcome::UnsupportedLayout;
        return scan;
      }
      if (width > MaxFrameWidth || height > MaxFrameHeight) {
        scan.outcome = DecodeOutcome::FrameTooLarge;
        return scan;
      }
      scan.width = width;
      scan.height = height;
      scan.verticalSampling = luma & 0x0F;
    } else if (head == 0xFFDA000Cu) {
      if (segment + 14 > size) return scan;  // the scan header runs past the frame
      const std::size_t bytes = size - (segment + 14);
      if (bytes > JpegWorkBufferCapacity(scan.width, scan.height)) {
        scan.outcome = DecodeOutcome::ScanTooLong;
        return scan;
      }
      std::memcpy(context.jpegWorkBuffer.data, s + 14, bytes);
      scan.outcome = DecodeOutcome::Shown;
      scan.scanBytes = static_cast<std::uint32_t>(bytes);
      return scan;
    }
  }
}

DecodeOutcome DecodeMjpegFrame(CodecContext& context, const std::uint8_t* start,
                               const std::uint8_t* end) {
  const HeaderScan scan = ParseJpegHeaders(context, start, end);
  // Without a copied scan there is nothing of this frame to decode: the bitmap keeps the
  // last picture instead of being overwritten from stale bytes.
  if (scan.outcome != DecodeOutcome::Shown) return scan.outcome;
  context.frameWidth = scan.width;
  context.frameHeight = scan.height;
  std::uint8_t* data = context.jpegWorkBuffer.data;
  const std::uint32_t length = Unstuff(data, scan.scanBytes);
  std::memset(data + length, 0, JpegWorkBufferSlack);
  return DecodeScan(context, SequenceReader{data, length}, scan);
}

DecodeOutcome DecodeMjpegFrameReference(CodecContext& context, const std::uint8_t* start,
                                        const std::uint8_t* end) {
  const HeaderScan scan = ParseJpegHeaders(context, start, end);
  if (scan.outcome != DecodeOutcome::Shown) return scan.outcome;
  context.frameWidth = scan.width;
  context.frameHeight = scan.height;
  return DecodeScan(context, ByteReader{context.jpegWorkBuffer.data, scan.scanBytes, 0, 0, 0, 0},
                    scan);
}
