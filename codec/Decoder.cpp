// Baseline decoding of the camera's MJPEG frames: header scan, bit reader, Huffman lookup,
// DC prediction, prescaled dequantisation and the MCU loop (T.81 F.2, with the restart
// handling of F.2.2.1 folded into the bit reader's view of the last two bytes fetched).
//
// Every byte read is bounded by the frame (header scan) or by the bytes copied for this frame
// (bit reader: zero bits from there on). Every loop ends: the segment walk advances by at
// least two bytes, the AC loop by at least one position per symbol, the fill-byte loop stops
// as soon as the copied data end, and there are always exactly 600 MCUs.
#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "JpegDecoder.h"

namespace {

DequantTable dequantTables[2] = {Prescale(LumaQuantNatural), Prescale(ChromaQuantNatural)};

struct BitReader {
  const std::uint8_t* data;
  std::uint32_t size;       // bytes copied for this frame
  std::uint32_t readIndex;  // next byte to fetch
  std::uint32_t buffer;     // valid bits in the low bitCount bits
  std::uint32_t bitCount;   // never more than 23
  std::uint32_t lastTwo;    // the last two bytes fetched, older one in bits 8 to 15

  std::uint32_t Fetch() {
    std::uint32_t byte = 0;  // past the copied data: zero bits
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
  std::uint32_t Peek16() const { return (buffer >> (bitCount - 16)) & 0xFFFF; }
  // Top up to 11 first. A value of s bits whose first bit is 0 is negative.
  std::int32_t ReceiveExtend(std::uint32_t s) {
    TopUp(11);
    bitCount -= s;
    const std::int32_t v = static_cast<std::int32_t>((buffer >> bitCount) & ((1u << s) - 1));
    return (v >> (s - 1)) != 0 ? v : v - (1 << s) + 1;
  }
};

// Per frame; kept in DecodeMjpegFrame's locals so that the bit reader lives in registers
// (stores of coefficients into the global MCU store could otherwise alias it).
struct DecoderState {
  BitReader bits;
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

inline std::int32_t Dequantise(std::uint32_t entry, std::int32_t value) {
  return static_cast<std::int32_t>((static_cast<std::int64_t>(entry) * value) >> 7);
}

// One block; false on an invalid code (including a run past position 63).
[[gnu::always_inline]] inline bool DecodeBlock(BitReader& b, std::int32_t* block,
                                               const DcDecodeTable& dc, const AcDecodeTable& ac,
                                               const DequantTable& q, std::int32_t& predictor) {
  b.TopUp(16);
  const std::uint32_t category = LookupDc(dc, b.Peek16());
  if (category == InvalidSymbol) return false;
  b.bitCount -= dc.length[category];
  if (category != 0) {
    const std::int32_t diff = b.ReceiveExtend(category);
    predictor = static_cast<std::int32_t>(static_cast<std::uint32_t>(predictor) +
                                          static_cast<std::uint32_t>(diff));
  }
  block[0] = Dequantise(q[0], predictor);
  std::uint32_t p = 1;
  while (p < 64) {
    b.TopUp(16);
    const std::uint32_t symbol = LookupAc(ac, b.Peek16());
    if (symbol == InvalidSymbol) return false;
    b.bitCount -= ac.length[symbol];
    if (symbol == 0x00) break;  // end of block
    if (symbol == 0x0F) {       // sixteen zeros
      p += 16;
      if (p > 64) return false;
      continue;
    }
    p += symbol & 0x0F;
    if (p > 63) return false;
    const std::int32_t value = b.ReceiveExtend(symbol >> 4);
    const std::uint8_t n = ZigzagToNatural[p];
    block[n] = Dequantise(q[n], value);
    ++p;
  }
  return true;
}

[[gnu::always_inline]] inline void HandleRestart(DecoderState& state) {
  BitReader& b = state.bits;
  state.restartCountdown = state.restartInterval;
  b.TopUp(16);
  while (b.lastTwo == 0xFFFF) {  // fill bytes; supplied zeros past the data end the loop
    b.bitCount -= 8;
    b.TopUp(16);
  }
  if ((b.lastTwo & 0xFFF8) == 0xFFD0) {  // any RSTn, its number unchecked
    b.bitCount = 0;
    state.predictor[0] = state.predictor[1] = state.predictor[2] = 0;
  }
}

[[gnu::always_inline]] inline void DecodeMcu(DecoderState& state) {
  std::memset(mcuCoefficients.block, 0, sizeof mcuCoefficients.block);
  static constexpr int component[4] = {0, 0, 1, 2};
  for (int i = 0; i < 4; ++i) {
    const bool luma = i < 2;
    if (!DecodeBlock(state.bits, mcuCoefficients.block[i], luma ? LumaDcDecode : ChromaDcDecode,
                     luma ? LumaAcDecode : ChromaAcDecode, dequantTables[luma ? 0 : 1],
                     state.predictor[component[i]])) {
      state.good = false;
      break;
    }
  }
  if (state.restartInterval != 0 && --state.restartCountdown == 0) HandleRestart(state);
}

inline std::uint32_t BigEndian16(const std::uint8_t* p) {
  return static_cast<std::uint32_t>(p[0] << 8 | p[1]);
}

}  // namespace

HeaderScan ParseJpegHeaders(const std::uint8_t* start, const std::uint8_t* end) {
  HeaderScan scan{DecodeOutcome::NoScan, 0, 0};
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
        DequantTable& table = dequantTables[s[4]];
        for (std::size_t k = 0; k < 64; ++k) {
          const std::uint8_t n = ZigzagToNatural[k];
          table[n] = s[5 + k] * PrescaleFactors[n];
        }
      }
    } else if (head == 0xFFDA000Cu) {
      if (segment + 14 > size) return scan;  // the scan header runs past the frame
      const std::size_t bytes = size - (segment + 14);
      if (bytes > JpegWorkBufferSize) {
        scan.outcome = DecodeOutcome::ScanTooLong;
        return scan;
      }
      std::memcpy(jpegWorkBuffer.data, s + 14, bytes);
      scan.outcome = DecodeOutcome::Shown;
      scan.scanBytes = static_cast<std::uint32_t>(bytes);
      return scan;
    }
  }
}

DecodeOutcome DecodeMjpegFrame(const std::uint8_t* start, const std::uint8_t* end) {
  const HeaderScan scan = ParseJpegHeaders(start, end);
  // Without a copied scan there is nothing of this frame to decode: the bitmap keeps the
  // last picture instead of being overwritten from stale bytes.
  if (scan.outcome != DecodeOutcome::Shown) return scan.outcome;
  DecoderState state;
  state.bits = {jpegWorkBuffer.data, scan.scanBytes, 0, 0, 0, 0};
  state.restartInterval = state.restartCountdown = scan.restartInterval;
  state.predictor[0] = state.predictor[1] = state.predictor[2] = 0;
  state.good = true;
  for (int row = 0; row < 30; ++row) {
    for (int column = 0; column < 20; ++column) {
      DecodeMcu(state);
      InverseDct();
      StoreMcuPixels(row, column);
    }
  }
  return state.good ? DecodeOutcome::Shown : DecodeOutcome::InvalidCode;
}

const DequantTable& CurrentDequantTable(int table) { return dequantTables[table != 0 ? 1 : 0]; }

void ResetDequantTablesForTest() {
  dequantTables[0] = Prescale(LumaQuantNatural);
  dequantTables[1] = Prescale(ChromaQuantNatural);
}
