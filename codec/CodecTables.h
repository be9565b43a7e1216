// Constant tables of the JPEG codecs, kept once and derived at compile time: the zig-zag
// order (T.81 Figure A.6), the two quantisation tables of the JFIF header, the four standard
// Huffman tables (T.81 Annex K.3: BITS and HUFFVAL), and from them the decoder's prescaled
// quantisers and Huffman lookup tables, the encoder's quantisation multipliers and code
// tables, and the chroma-to-luma pairing of a 16 x 8 MCU.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>

// ---------------------------------------------------------------------------------------------
// Compile-time cosine (the library's is not constexpr), accurate to a few units in the last
// place for the small arguments used here.
namespace codec_detail {
inline constexpr double Pi = 3.14159265358979323846264338327950288;
inline constexpr double Sqrt2 = 1.41421356237309504880168872420969808;

constexpr double Cos(double x) {
  double term = 1.0, sum = 1.0;
  for (int n = 1; n < 30; ++n) {
    term *= -x * x / ((2.0 * n - 1.0) * (2.0 * n));
    sum += term;
  }
  return sum;
}

// The AAN scale of frequency k: 1 for k = 0, sqrt(2) cos(k pi / 16) otherwise.
constexpr double AanScale(int k) { return k == 0 ? 1.0 : Sqrt2 * Cos(k * Pi / 16.0); }

// Rounds a non-negative value half up. Compares the fraction rather than adding 0.5 first,
// which would round the largest double below 0.5 up to 1.
constexpr std::uint32_t RoundToUnsigned(double v) {
  const auto whole = static_cast<std::uint32_t>(v);
  return v - static_cast<double>(whole) >= 0.5 ? whole + 1 : whole;
}
}  // namespace codec_detail

// ---------------------------------------------------------------------------------------------
// Zig-zag position k -> natural (row-major) index, built by walking the anti-diagonals.
inline constexpr std::array<std::uint8_t, 64> ZigzagToNatural = [] {
  std::array<std::uint8_t, 64> z{};
  int k = 0;
  for (int diagonal = 0; diagonal < 15; ++diagonal) {
    for (int i = 0; i <= diagonal; ++i) {
      // Odd diagonals run from top-right to bottom-left, even ones the other way.
      int row = diagonal % 2 == 1 ? i : diagonal - i;
      int col = diagonal - row;
      if (row < 8 && col < 8)
        z[static_cast<std::size_t>(k++)] = static_cast<std::uint8_t>(8 * row + col);
    }
  }
  return z;
}();
static_assert(ZigzagToNatural[0] == 0 && ZigzagToNatural[1] == 1 && ZigzagToNatural[2] == 8 &&
              ZigzagToNatural[3] == 16 && ZigzagToNatural[4] == 9 && ZigzagToNatural[5] == 2 &&
              ZigzagToNatural[6] == 3 && ZigzagToNatural[7] == 10 && ZigzagToNatural[61] == 55 &&
              ZigzagToNatural[62] == 62 && ZigzagToNatural[63] == 63);

// ---------------------------------------------------------------------------------------------
// Quantisation tables of the JFIF header, as they stand in the DQT segments (zig-zag order).
inline constexpr std::array<std::uint8_t, 64> LumaQuantZigzag{
    8,  10, 10, 10, 14, 10, 10, 14, 14, 10, 11, 14, 14, 14, 11, 13, 14, 15, 15, 14, 13, 15,
    14, 17, 16, 17, 14, 15, 18, 14, 19, 18, 18, 19, 14, 18, 15, 22, 21, 20, 21, 22, 15, 26,
    24, 22, 22, 24, 26, 28, 26, 26, 26, 28, 30, 29, 29, 30, 34, 33, 34, 38, 38, 42};
inline constexpr std::array<std::uint8_t, 64> ChromaQuantZigzag = [] {
  std::array<std::uint8_t, 64> q{12, 20, 20, 30, 32, 30, 40, 42, 42, 40,
                                 84, 54, 56, 54, 84, 84, 84, 66, 66};
  for (std::size_t k = 19; k < 64; ++k) q[k] = 84;
  return q;
}();

constexpr std::array<std::uint8_t, 64> ToNatural(const std::array<std::uint8_t, 64>& zigzag) {
  std::array<std::uint8_t, 64> natural{};
  for (std::size_t k = 0; k < 64; ++k) natural[ZigzagToNatural[k]] = zigzag[k];
  return natural;
}
inline constexpr std::array<std::uint8_t, 64> LumaQuantNatural = ToNatural(LumaQuantZigzag);
inline constexpr std::array<std::uint8_t, 64> ChromaQuantNatural = ToNatural(ChromaQuantZigzag);

// ---------------------------------------------------------------------------------------------
// Decoder prescale factors: T[8 row + col] = round(2^22 s(row) s(col)). Folding them into the
// quantisers leaves the inverse DCT without any per-coefficient multiplication.
inline constexpr std::array<std::uint32_t, 64> PrescaleFactors = [] {
  std::array<std::uint32_t, 64> t{};
  for (int n = 0; n < 64; ++n)
    t[static_cast<std::size_t>(n)] = codec_detail::RoundToUnsigned(
        4194304.0 * codec_detail::AanScale(n / 8) * codec_detail::AanScale(n % 8));
  return t;
}();
static_assert(PrescaleFactors[0] == 0x00400000 && PrescaleFactors[1] == 0x0058C543 &&
              PrescaleFactors[8] == 0x0058C543 && PrescaleFactors[9] == 0x007B20D8 &&
              PrescaleFactors[63] == 0x0004DF28);

using DequantTable = std::array<std::uint32_t, 64>;  // natural order, q[n] x T[n]

constexpr DequantTable Prescale(const std::array<std::uint8_t, 64>& natural) {
  DequantTable d{};
  for (std::size_t n = 0; n < 64; ++n) d[n] = natural[n] * PrescaleFactors[n];
  return d;
}

// ---------------------------------------------------------------------------------------------
// The multipliers of the two AAN transforms, the stored integers being the binding values.
// The inverse transform reads them as 2.29 fixed point (value / 2^29), the forward transform
// as 2.30, where the same integer stands for half the value: three of the four integers are
// shared. Each is checked against the cosine it stands for (within 3 units of the last place:
// they were rounded from nine-digit decimals).
namespace codec_detail {
constexpr bool Near(std::int32_t stored, double real, int fractionBits) {
  const double exact = real * static_cast<double>(std::uint64_t{1} << fractionBits);
  const double d = static_cast<double>(stored) - exact;
  return d > -3.0 && d < 3.0;
}
inline constexpr double CosPi8 = Cos(Pi / 8), Cos3Pi8 = Cos(3 * Pi / 8);
}  // namespace codec_detail

// Inverse DCT, 2.29.
inline constexpr std::int32_t IdctC1 = 0x2D413CCC;  // sqrt(2)
inline constexpr std::int32_t IdctC2 = 0x3B20D79D;  // 2 cos(pi/8)
inline constexpr std::int32_t IdctC3 = 0x22A2F4F7;  // 2 (cos(pi/8) - cos(3pi/8))
inline constexpr std::int32_t IdctC4 = 0x539EBA43;  // 2 (cos(pi/8) + cos(3pi/8))
// Forward DCT, 2.30.
inline constexpr std::int32_t FdctF1 = 0x187DE2A6;  // cos(3pi/8)
inline constexpr std::int32_t FdctF2 = IdctC3;      // cos(pi/8) - cos(3pi/8)
inline constexpr std::int32_t FdctF3 = IdctC4;      // cos(pi/8) + cos(3pi/8)
inline constexpr std::int32_t FdctF4 = IdctC1;      // 1 / sqrt(2)

static_assert(codec_detail::Near(IdctC1, codec_detail::Sqrt2, 29) &&
              codec_detail::Near(IdctC2, 2 * codec_detail::CosPi8, 29) &&
              codec_detail::Near(IdctC3, 2 * (codec_detail::CosPi8 - codec_detail::Cos3Pi8), 29) &&
              codec_detail::Near(IdctC4, 2 * (codec_detail::CosPi8 + codec_detail::Cos3Pi8), 29));
static_assert(codec_detail::Near(FdctF1, codec_detail::Cos3Pi8, 30) &&
              codec_detail::Near(FdctF2, codec_detail::CosPi8 - codec_detail::Cos3Pi8, 30) &&
              codec_detail::Near(FdctF3, codec_detail::CosPi8 + codec_detail::Cos3Pi8, 30) &&
              codec_detail::Near(FdctF4, codec_detail::Sqrt2 / 2, 30));

// ---------------------------------------------------------------------------------------------
// Encoder quantisation multipliers: m(n) = floor(2^27 / (Q(n) a(u) a(v))), with the two
// luminance entries at natural 10 and 17 one higher (5,290,084), as the stored data have it.
constexpr std::array<std::uint32_t, 64> QuantMultipliers(
    const std::array<std::uint8_t, 64>& natural) {
  std::array<std::uint32_t, 64> m{};
  for (int n = 0; n < 64; ++n) {
    double divisor = natural[static_cast<std::size_t>(n)] * codec_detail::AanScale(n / 8) *
                     codec_detail::AanScale(n % 8);
    m[static_cast<std::size_t>(n)] = static_cast<std::uint32_t>(134217728.0 / divisor);
  }
  return m;
}
inline constexpr std::array<std::uint32_t, 64> LumaQuantMultipliers = [] {
  auto m = QuantMultipliers(LumaQuantNatural);
  m[10] += 1;
  m[17] += 1;
  return m;
}();
inline constexpr std::array<std::uint32_t, 64> ChromaQuantMultipliers =
    QuantMultipliers(ChromaQuantNatural);
static_assert(LumaQuantMultipliers[0] == 1u << 24);
// The quantiser multiplies them as signed 32-bit numbers.
static_assert([] {
  for (std::size_t n = 0; n < 64; ++n)
    if (LumaQuantMultipliers[n] >= 1u << 31 || ChromaQuantMultipliers[n] >= 1u << 31) return false;
  return true;
}());
static_assert(LumaQuantMultipliers[10] == 5290084 && LumaQuantMultipliers[17] == 5290084);

// ---------------------------------------------------------------------------------------------
// Huffman tables of T.81 Annex K.3 as they stand in the DHT segments.
struct HuffmanTable {
  std::array<std::uint8_t, 16> bits;  // number of codes of length 1 to 16
  std::array<std::uint8_t, 162> values;
  constexpr std::size_t valueCount() const {
    std::size_t n = 0;
    for (std::uint8_t b : bits) n += b;
    return n;
  }
};

inline constexpr HuffmanTable LumaDcHuffman{{0, 1, 5, 1, 1, 1, 1, 1, 1, 0, 0, 0, 0, 0, 0, 0},
                                            {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11}};
inline constexpr HuffmanTable ChromaDcHuffman{{0, 3, 1, 1, 1, 1, 1, 1, 1, 1, 1, 0, 0, 0, 0, 0},
                                              {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11}};
inline constexpr HuffmanTable LumaAcHuffman{
    {0, 2, 1, 3, 3, 2, 4, 3, 5, 5, 4, 4, 0, 0, 1, 125},
    {0x01, 0x02, 0x03, 0x00, 0x04, 0x11, 0x05, 0x12, 0x21, 0x31, 0x41, 0x06, 0x13, 0x51, 0x61,
     0x07, 0x22, 0x71, 0x14, 0x32, 0x81, 0x91, 0xa1, 0x08, 0x23, 0x42, 0xb1, 0xc1, 0x15, 0x52,
     0xd1, 0xf0, 0x24, 0x33, 0x62, 0x72, 0x82, 0x09, 0x0a, 0x16, 0x17, 0x18, 0x19, 0x1a, 0x25,
     0x26, 0x27, 0x28, 0x29, 0x2a, 0x34, 0x35, 0x36, 0x37, 0x38, 0x39, 0x3a, 0x43, 0x44, 0x45,
     0x46, 0x47, 0x48, 0x49, 0x4a, 0x53, 0x54, 0x55, 0x56, 0x57, 0x58, 0x59, 0x5a, 0x63, 0x64,
     0x65, 0x66, 0x67, 0x68, 0x69, 0x6a, 0x73, 0x74, 0x75, 0x76, 0x77, 0x78, 0x79, 0x7a, 0x83,
     0x84, 0x85, 0x86, 0x87, 0x88, 0x89, 0x8a, 0x92, 0x93, 0x94, 0x95, 0x96, 0x97, 0x98, 0x99,
     0x9a, 0xa2, 0xa3, 0xa4, 0xa5, 0xa6, 0xa7, 0xa8, 0xa9, 0xaa, 0xb2, 0xb3, 0xb4, 0xb5, 0xb6,
     0xb7, 0xb8, 0xb9, 0xba, 0xc2, 0xc3, 0xc4, 0xc5, 0xc6, 0xc7, 0xc8, 0xc9, 0xca, 0xd2, 0xd3,
     0xd4, 0xd5, 0xd6, 0xd7, 0xd8, 0xd9, 0xda, 0xe1, 0xe2, 0xe3, 0xe4, 0xe5, 0xe6, 0xe7, 0xe8,
     0xe9, 0xea, 0xf1, 0xf2, 0xf3, 0xf4, 0xf5, 0xf6, 0xf7, 0xf8, 0xf9, 0xfa}};
inline constexpr HuffmanTable ChromaAcHuffman{
    {0, 2, 1, 2, 4, 4, 3, 4, 7, 5, 4, 4, 0, 1, 2, 119},
    {0x00, 0x01, 0x02, 0x03, 0x11, 0x04, 0x05, 0x21, 0x31, 0x06, 0x12, 0x41, 0x51, 0x07, 0x61,
     0x71, 0x13, 0x22, 0x32, 0x81, 0x08, 0x14, 0x42, 0x91, 0xa1, 0xb1, 0xc1, 0x09, 0x23, 0x33,
     0x52, 0xf0, 0x15, 0x62, 0x72, 0xd1, 0x0a, 0x16, 0x24, 0x34, 0xe1, 0x25, 0xf1, 0x17, 0x18,
     0x19, 0x1a, 0x26, 0x27, 0x28, 0x29, 0x2a, 0x35, 0x36, 0x37, 0x38, 0x39, 0x3a, 0x43, 0x44,
     0x45, 0x46, 0x47, 0x48, 0x49, 0x4a, 0x53, 0x54, 0x55, 0x56, 0x57, 0x58, 0x59, 0x5a, 0x63,
     0x64, 0x65, 0x66, 0x67, 0x68, 0x69, 0x6a, 0x73, 0x74, 0x75, 0x76, 0x77, 0x78, 0x79, 0x7a,
     0x82, 0x83, 0x84, 0x85, 0x86, 0x87, 0x88, 0x89, 0x8a, 0x92, 0x93, 0x94, 0x95, 0x96, 0x97,
     0x98, 0x99, 0x9a, 0xa2, 0xa3, 0xa4, 0xa5, 0xa6, 0xa7, 0xa8, 0xa9, 0xaa, 0xb2, 0xb3, 0xb4,
     0xb5, 0xb6, 0xb7, 0xb8, 0xb9, 0xba, 0xc2, 0xc3, 0xc4, 0xc5, 0xc6, 0xc7, 0xc8, 0xc9, 0xca,
     0xd2, 0xd3, 0xd4, 0xd5, 0xd6, 0xd7, 0xd8, 0xd9, 0xda, 0xe2, 0xe3, 0xe4, 0xe5, 0xe6, 0xe7,
     0xe8, 0xe9, 0xea, 0xf2, 0xf3, 0xf4, 0xf5, 0xf6, 0xf7, 0xf8, 0xf9, 0xfa}};
static_assert(LumaDcHuffman.valueCount() == 12 && ChromaDcHuffman.valueCount() == 12);
static_assert(LumaAcHuffman.valueCount() == 162 && ChromaAcHuffman.valueCount() == 162);

// A symbol as the codecs hold it: the DC category, or for AC the run/size byte of T.81 with
// its halves swapped (size x 16 + run), so EOB is 0x00 and ZRL 0x0F.
constexpr std::uint8_t HeldSymbol(std::uint8_t value, bool ac) {
  return ac ? static_cast<std::uint8_t>(((value & 0x0F) << 4) | (value >> 4)) : value;
}

struct HuffmanCode {
  std::uint16_t code;   // right-aligned
  std::uint8_t length;  // 0: the table has no such symbol
};

// Canonical codes (T.81 Annex C) by held symbol: 12 entries for DC, 176 for AC.
template <std::size_t N>
constexpr std::array<HuffmanCode, N> CanonicalCodes(const HuffmanTable& huffman, bool ac) {
  std::array<HuffmanCode, N> table{};
  unsigned code = 0;
  std::size_t next = 0;
  for (unsigned length = 1; length <= 16; ++length) {
    for (unsigned i = 0; i < huffman.bits[length - 1]; ++i) {
      table[HeldSymbol(huffman.values[next++], ac)] = {static_cast<std::uint16_t>(code),
                                                       static_cast<std::uint8_t>(length)};
      ++code;
    }
    code <<= 1;
  }
  return table;
}

inline constexpr auto LumaDcCodes = CanonicalCodes<12>(LumaDcHuffman, false);
inline constexpr auto ChromaDcCodes = CanonicalCodes<12>(ChromaDcHuffman, false);
inline constexpr auto LumaAcCodes = CanonicalCodes<176>(LumaAcHuffman, true);
inline constexpr auto ChromaAcCodes = CanonicalCodes<176>(ChromaAcHuffman, true);

// The AC codes as the vector block coder appends them, each with the room for its value bits:
// entry (length + size) << 27 | code << size by held symbol (size x 16 + run), 0 where the
// table has no such symbol. The value bits then go into the low `size` bits.
constexpr std::array<std::uint32_t, 176> CodesWithValueRoom(
    const std::array<HuffmanCode, 176>& codes) {
  std::array<std::uint32_t, 176> t{};
  for (std::size_t symbol = 0; symbol < 176; ++symbol) {
    const HuffmanCode c = codes[symbol];
    const std::uint32_t size = static_cast<std::uint32_t>(symbol >> 4);
    if (c.length == 0) continue;
    t[symbol] = (c.length + size) << 27 | static_cast<std::uint32_t>(c.code) << size;
  }
  return t;
}
inline constexpr auto LumaAcWithRoom = CodesWithValueRoom(LumaAcCodes);
inline constexpr auto ChromaAcWithRoom = CodesWithValueRoom(ChromaAcCodes);
// (length + size) fits the 5 bits above the 27 of code and value bits.
static_assert([] {
  for (std::size_t s = 0; s < 176; ++s)
    if ((LumaAcCodes[s].length != 0 && LumaAcCodes[s].length + (s >> 4) > 27) ||
        (ChromaAcCodes[s].length != 0 && ChromaAcCodes[s].length + (s >> 4) > 27))
      return false;
  return true;
}());

// ---------------------------------------------------------------------------------------------
// Decoder lookup: k = the number of leading 1 bits of the 16-bit lookahead picks the part and
// index (DC: k <= 1 part A at 4k + next two bits, else part B at k - 2; AC: k <= 8 part A at
// 8k + next three bits, else part B at the last seven bits). 0x0E marks an invalid code.
inline constexpr std::uint8_t InvalidSymbol = 0x0E;

struct DcDecodeTable {
  std::array<std::uint8_t, 8> partA;
  std::array<std::uint8_t, 14> partB;
  std::array<std::uint8_t, 12> length;
};
struct AcDecodeTable {
  std::array<std::uint8_t, 72> partA;
  std::array<std::uint8_t, 128> partB;
  std::array<std::uint8_t, 176> length;
};

namespace codec_detail {
// Leading ones of a code of `length` bits (the code has a 0 bit in canonical tables).
constexpr unsigned LeadingOnes(unsigned code, unsigned length) {
  unsigned k = 0;
  while (k < length && ((code >> (length - 1 - k)) & 1) != 0) ++k;
  return k;
}
// Stores `symbol` at every index whose bits [first, first + width) of the lookahead agree
// with the code where the code has bits there; the rest of those bits run free.
template <std::size_t N>
constexpr void FillIndexBits(std::array<std::uint8_t, N>& part, std::size_t base, unsigned code,
                             unsigned length, unsigned first, unsigned width, std::uint8_t symbol) {
  const unsigned fixed = length <= first ? 0 : length - first < width ? length - first : width;
  const unsigned free = width - fixed;
  // the code's bits at positions first .. first + fixed - 1
  const unsigned prefix = (code >> (length - first - fixed)) & ((1u << fixed) - 1);
  for (unsigned tail = 0; tail < (1u << free); ++tail) {
    const std::size_t index = base + ((prefix << free) | tail);
    if (part[index] != InvalidSymbol) throw "two codes share one lookup entry";
    part[index] = symbol;
  }
}
}  // namespace codec_detail

namespace codec_detail {
// Part A takes the codes with at most `maxA` leading ones, at (1 << width) k + the `width`
// bits behind their first 0 bit; part B the others: DC by k - 2 (one code per k), AC by the
// last seven of the 16 bits.
template <typename Table, std::size_t N>
constexpr Table MakeDecodeTable(const HuffmanTable& table, bool ac, unsigned maxA, unsigned width) {
  Table t{};
  for (auto& e : t.partA) e = InvalidSymbol;
  for (auto& e : t.partB) e = InvalidSymbol;
  auto codes = CanonicalCodes<N>(table, ac);
  for (std::size_t s = 0; s < N; ++s) {
    unsigned length = codes[s].length, code = codes[s].code;
    if (length == 0) continue;
    t.length[s] = static_cast<std::uint8_t>(length);
    const auto symbol = static_cast<std::uint8_t>(s);
    unsigned k = LeadingOnes(code, length);
    if (k == length) throw "an all-ones code cannot be looked up";
    if (k <= maxA) {
      if (length > k + 1 + width) throw "a part A code must end within its index bits";
      FillIndexBits(t.partA, (std::size_t{1} << width) * k, code, length, k + 1, width, symbol);
    } else if (!ac) {
      if (t.partB[k - 2] != InvalidSymbol) throw "two DC codes with the same k >= 2";
      t.partB[k - 2] = symbol;
    } else {
      FillIndexBits(t.partB, 0, code, length, 9, 7, symbol);
    }
  }
  return t;
}
}  // namespace codec_detail

constexpr DcDecodeTable MakeDcDecodeTable(const HuffmanTable& table) {
  return codec_detail::MakeDecodeTable<DcDecodeTable, 12>(table, false, 1, 2);
}

constexpr AcDecodeTable MakeAcDecodeTable(const HuffmanTable& table) {
  return codec_detail::MakeDecodeTable<AcDecodeTable, 176>(table, true, 8, 3);
}

inline constexpr DcDecodeTable LumaDcDecode = MakeDcDecodeTable(LumaDcHuffman);
inline constexpr DcDecodeTable ChromaDcDecode = MakeDcDecodeTable(ChromaDcHuffman);
inline constexpr AcDecodeTable LumaAcDecode = MakeAcDecodeTable(LumaAcHuffman);
inline constexpr AcDecodeTable ChromaAcDecode = MakeAcDecodeTable(ChromaAcHuffman);

// ---------------------------------------------------------------------------------------------
// A first-level lookup for codes of up to 10 bits, which are nearly all the codes met: entry
// (length << 8 | symbol) for each 10-bit lookahead that begins with such a code, 0 where the
// code is longer (then the leading-ones lookup above decides). Built from the same
// BITS/HUFFVAL data, so it decodes exactly as those tables do.
template <std::size_t N>
constexpr std::array<std::uint16_t, 1024> ShortCodes(const std::array<HuffmanCode, N>& codes) {
  std::array<std::uint16_t, 1024> t{};
  for (std::size_t symbol = 0; symbol < N; ++symbol) {
    const HuffmanCode c = codes[symbol];
    if (c.length == 0 || c.length > 10) continue;
    const unsigned first = static_cast<unsigned>(c.code) << (10 - c.length);
    for (unsigned i = 0; i < (1u << (10 - c.length)); ++i)
      t[first + i] = static_cast<std::uint16_t>(static_cast<std::size_t>(c.length) << 8 | symbol);
  }
  return t;
}
inline constexpr auto LumaDcShort = ShortCodes(LumaDcCodes);
inline constexpr auto ChromaDcShort = ShortCodes(ChromaDcCodes);
inline constexpr auto LumaAcShort = ShortCodes(LumaAcCodes);
inline constexpr auto ChromaAcShort = ShortCodes(ChromaAcCodes);

// ---------------------------------------------------------------------------------------------
// Pairing of an MCU's chroma sample 8r + c with its two luma samples: the luma pair p covers
// luma values 2p and 2p + 1 of the 128 luma values of blocks 0 and 1.
inline constexpr std::array<std::uint8_t, 64> ChromaToLumaPair = [] {
  std::array<std::uint8_t, 64> p{};
  for (int r = 0; r < 8; ++r)
    for (int c = 0; c < 8; ++c)
      p[static_cast<std::size_t>(8 * r + c)] =
          static_cast<std::uint8_t>(c < 4 ? 4 * r + c : 32 + 4 * r + (c - 4));
  return p;
}();
