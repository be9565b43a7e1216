// The AVX-512 kernel set (F, BW, DQ, VL), compiled with those flags (codec/CMakeLists.txt);
// nothing here runs unless CodecKernels.cpp has put this set in force. The shared steps come
// from Transforms.h and YuyvSteps.h over Avx512Vector.h. The transforms take the two blocks of
// a pair at once, a row of each in one register; the colour conversions work two rows of the
// MCU per step; the block coder is a design of its own (compress and gather). The single-block
// inverse DCT and the MCU clear are the AVX2 set's (512-bit stores measured no faster).
// As in Avx2Kernels.cpp, nothing shared may be emitted here: builtins instead of <bit>.
#include <immintrin.h>

#include <array>
#include <cstddef>
#include <cstdint>

#include "CodecTables.h"
#include "ColorCoefficients.h"
#include "DisplayBitmap.h"
#include "EncoderInternals.h"
#include "InverseDct1d.h"
#include "JpegBuffers.h"
#include "Kernels.h"
#include "YuyvSplit.h"

// GCC 12's AVX-512 intrinsics pass an uninitialised "undefined" vector as the merge source of
// their unmasked forms, which it then reports when they are inlined.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wuninitialized"

namespace avx512 {

#include "Avx512Vector.h"
#include "Transforms.h"
#include "YuyvSteps.h"

namespace {

// Dword permutes for the YUYV stores: after the in-block shuffles each 128-bit block holds its
// 24 output bytes as 16 in `first` (dwords 0..15) and 8 in `second` (16..31); these put the 96
// bytes of the step in order, dwords 0..15 and 16..23.
constexpr std::array<std::uint32_t, 16> StoreOrder(int firstDword) {
  std::array<std::uint32_t, 16> m{};
  for (int q = 0; q < 16; ++q) {
    const int out = firstDword + q, lane = out / 6, field = out % 6;
    const int index = field < 4 ? 4 * lane + field : 16 + 4 * lane + (field - 4);
    m[static_cast<std::size_t>(q)] = out < 24 ? static_cast<std::uint32_t>(index) : 0;
  }
  return m;
}
constexpr auto StoreOrder0 = StoreOrder(0), StoreOrder1 = StoreOrder(16);

// The AVX2 kernel's arithmetic, lane for lane (so exact for the same sets), on sixteen groups
// (32 pixels) per step; a cross-lane dword permute lets it store whole registers, one 64-byte
// and one 32-byte store per step instead of four partial ones.
void ConvertYuyv(const std::uint8_t* frame, const ColorCoefficients& set, std::uint8_t* bitmap,
                 std::size_t width, std::size_t height) {
  const Vec order0 = LoadU(StoreOrder0.data()), order1 = LoadU(StoreOrder1.data());
  ConvertYuyvRows(frame, set, bitmap, width, height,
                  [order0, order1](std::uint8_t* out, Vec first, Vec second) {
                    _mm512_storeu_si512(out, _mm512_permutex2var_epi32(first, order0, second));
                    _mm256_storeu_si256(
                        reinterpret_cast<__m256i*>(out + 64),
                        _mm512_castsi512_si256(_mm512_permutex2var_epi32(first, order1, second)));
                  });
}

// A block with values in row 0 only, as the AVX2 kernel's short path.
inline void RowZeroBlock(std::int32_t* block) {
  const Eight e = Idct1dOf(block, 1);
  const Vec row = _mm512_broadcast_i64x4(
      _mm256_setr_epi32(e.o[0], e.o[1], e.o[2], e.o[3], e.o[4], e.o[5], e.o[6], e.o[7]));
  for (int i = 0; i < 4; ++i) _mm512_store_si512(block + 16 * i, row);
}

// Row a in the lower half, row b in the upper one.
inline Vec TwoRows(const std::int32_t* a, const std::int32_t* b) {
  return _mm512_inserti64x4(
      _mm512_castsi256_si512(_mm256_load_si256(reinterpret_cast<const __m256i*>(a))),
      _mm256_load_si256(reinterpret_cast<const __m256i*>(b)), 1);
}

void InverseDctPair(std::int32_t* blocks) {
  std::int32_t* const second = blocks + 64;
  Vec r[8];
  for (int i = 0; i < 8; ++i) r[i] = TwoRows(blocks + 8 * i, second + 8 * i);
  const Vec lower = Or(Or(Or(r[1], r[2]), Or(r[3], r[4])), Or(Or(r[5], r[6]), r[7]));
  // one bit per 64-bit lane: the lower four for the first block, the upper four for the second
  if (_mm512_test_epi64_mask(lower, lower) == 0) {
    RowZeroBlock(blocks);
    RowZeroBlock(second);
    return;
  }
  // Otherwise both take the whole transform, which gives a row-0 block the same result.
  InverseDct2d(r);
  for (int i = 0; i < 8; ++i) {
    _mm256_store_si256(reinterpret_cast<__m256i*>(blocks + 8 * i), _mm512_castsi512_si256(r[i]));
    _mm256_store_si256(reinterpret_cast<__m256i*>(second + 8 * i),
                       _mm512_extracti64x4_epi64(r[i], 1));
  }
}
// The AVX-512 colour output: two rows of the MCU per step, one per 256-bit half, each row's
// 128-bit lanes holding pixels 0-7 and 8-15; the same 16-bit arithmetic as the AVX2 kernel.
// Its byte patterns, repeated in every 128-bit lane:
struct OutputPatterns {
  std::array<std::uint8_t, 16> evenTerms, oddTerms;         // chroma term pairs from the products
  std::array<std::uint8_t, 16> lowBg, lowR, highBg, highR;  // pixels 0-3 / 4-7 as B G R bytes
};
constexpr OutputPatterns OutputPattern = [] {
  OutputPatterns p{};
  for (std::size_t w = 0; w < 8; ++w) {  // word w: pixel w, chroma sample w / 2
    const std::size_t sample = w / 2, qword = sample / 2;
    // the term is bits 48 to 63 of the sample's 64-bit product, in the product of the even
    // samples or of the odd ones
    const std::uint8_t from = static_cast<std::uint8_t>(8 * qword + 6);
    p.evenTerms[2 * w] = sample % 2 == 0 ? from : 0x80;
    p.evenTerms[2 * w + 1] = sample % 2 == 0 ? static_cast<std::uint8_t>(from + 1) : 0x80;
    p.oddTerms[2 * w] = sample % 2 == 1 ? from : 0x80;
    p.oddTerms[2 * w + 1] = sample % 2 == 1 ? static_cast<std::uint8_t>(from + 1) : 0x80;
  }
  p.lowBg.fill(0x80), p.lowR.fill(0x80), p.highBg.fill(0x80), p.highR.fill(0x80);
  for (std::size_t i = 0; i < 4; ++i) {  // packed: B of the lane's 8 pixels, then G; R
    p.lowBg[3 * i] = static_cast<std::uint8_t>(i);
    p.lowBg[3 * i + 1] = static_cast<std::uint8_t>(8 + i);
    p.lowR[3 * i + 2] = static_cast<std::uint8_t>(i);
    p.highBg[3 * i] = static_cast<std::uint8_t>(4 + i);
    p.highBg[3 * i + 1] = static_cast<std::uint8_t>(12 + i);
    p.highR[3 * i + 2] = static_cast<std::uint8_t>(4 + i);
  }
  return p;
}();

// The mask of the bytes a pattern selects (not 0x80), in every lane.
constexpr std::uint64_t Selected(const std::array<std::uint8_t, 16>& pattern) {
  std::uint64_t m = 0;
  for (std::size_t lane = 0; lane < 4; ++lane)
    for (std::size_t q = 0; q < 16; ++q)
      if (pattern[q] != 0x80) m |= std::uint64_t{1} << (16 * lane + q);
  return m;
}

inline __m512i Pattern(const std::array<std::uint8_t, 16>& p) {
  return _mm512_broadcast_i32x4(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p.data())));
}

// The chroma terms of c's samples as 16-bit values, each twice (for the sample's two pixels).
inline __m512i TermPairs(__m512i c, __m512i cOdd, __m512i k, __m512i even, __m512i odd) {
  constexpr __mmask64 oddBytes = Selected(OutputPattern.oddTerms);
  return _mm512_mask_shuffle_epi8(_mm512_shuffle_epi8(_mm512_mul_epi32(c, k), even), oddBytes,
                                  _mm512_mul_epi32(cOdd, k), odd);
}

void StoreMcuPixels(const McuCoefficients& mcu, std::uint8_t* topRow, std::size_t rowBytes) {
  const __m512i kb = _mm512_set1_epi32(0x716872B0), kr = _mm512_set1_epi32(0x59BA5E35),
                kg1 = _mm512_set1_epi32(0x160663C7), kg2 = _mm512_set1_epi32(0x2DB47842);
  const __m512i c128 = _mm512_set1_epi16(128);
  const __m512i even = Pattern(OutputPattern.evenTerms), odd = Pattern(OutputPattern.oddTerms);
  const __m512i lowBg = Pattern(OutputPattern.lowBg), lowR = Pattern(OutputPattern.lowR),
                highBg = Pattern(OutputPattern.highBg), highR = Pattern(OutputPattern.highR);
  constexpr __mmask64 lowRBytes = Selected(OutputPattern.lowR),
                      highRBytes = Selected(OutputPattern.highR);
  // the 12 dwords (48 bytes) of each row from the low and high pixel groups
  const __m512i firstRow = _mm512_setr_epi32(0, 1, 2, 16, 17, 18, 4, 5, 6, 20, 21, 22, 0, 0, 0, 0);
  const __m512i secondRow =
      _mm512_setr_epi32(8, 9, 10, 24, 25, 26, 12, 13, 14, 28, 29, 30, 0, 0, 0, 0);
  for (std::size_t r = 0; r < 8; r += 2) {
    std::uint8_t* out = topRow - r * rowBytes;
    const __m512i cb = _mm512_load_si512(mcu.block[2] + 8 * r),  // rows r, r + 1
        cr = _mm512_load_si512(mcu.block[3] + 8 * r);
    const __m512i cbOdd = _mm512_srli_epi64(cb, 32), crOdd = _mm512_srli_epi64(cr, 32);
    const __m512i bt = TermPairs(cb, cbOdd, kb, even, odd),
                  rt = TermPairs(cr, crOdd, kr, even, odd);
    const __m512i gt = _mm512_add_epi16(TermPairs(cb, cbOdd, kg1, even, odd),
                                        TermPairs(cr, crOdd, kg2, even, odd));
    const __m512i left = _mm512_srai_epi32(_mm512_load_si512(mcu.block[0] + 8 * r), 18),
                  right = _mm512_srai_epi32(_mm512_load_si512(mcu.block[1] + 8 * r), 18);
    // packs gives pixels 0-3, 8-11 | 4-7, 12-15 in each row; the permute puts them in order
    const __m512i y =
        _mm512_add_epi16(_mm512_permutex_epi64(_mm512_packs_epi32(left, right), 0xD8), c128);
    const __m512i bg = _mm512_packus_epi16(_mm512_add_epi16(y, bt), _mm512_sub_epi16(y, gt));
    const __m512i red = _mm512_add_epi16(y, rt);
    const __m512i rr = _mm512_packus_epi16(red, red);
    const __m512i low =
        _mm512_mask_shuffle_epi8(_mm512_shuffle_epi8(bg, lowBg), lowRBytes, rr, lowR);
    const __m512i high =
        _mm512_mask_shuffle_epi8(_mm512_shuffle_epi8(bg, highBg), highRBytes, rr, highR);
    _mm512_mask_storeu_epi32(out, 0x0FFF, _mm512_permutex2var_epi32(low, firstRow, high));
    _mm512_mask_storeu_epi32(out - rowBytes, 0x0FFF,
                             _mm512_permutex2var_epi32(low, secondRow, high));
  }
}

// TransformQuantisePair with both blocks in one set of registers: row i of the first block
// in the lower half of r[i], of the second in the upper half.
void TransformQuantisePair(std::int32_t* blocks, const std::uint32_t* multipliers,
                           std::int32_t* quantised, std::uint64_t* nonzero) {
  __m512i r[8];
  for (int i = 0; i < 8; ++i)
    r[i] = _mm512_inserti64x4(
        _mm512_castsi256_si512(
            _mm256_loadu_si256(reinterpret_cast<const __m256i*>(blocks + 8 * i))),
        _mm256_loadu_si256(reinterpret_cast<const __m256i*>(blocks + 64 + 8 * i)), 1);
  ForwardDct2d(r);
  // the upper 32 bits of the even and of the odd products, interleaved again
  const __m512i highHalves =
      _mm512_set_epi32(31, 15, 29, 13, 27, 11, 25, 9, 23, 7, 21, 5, 19, 3, 17, 1);
  const __m512i half = _mm512_set1_epi32(1 << 14);
  std::uint64_t first = 0, second = 0;
  for (int i = 0; i < 8; ++i) {
    const __m512i m = _mm512_broadcast_i64x4(
        _mm256_loadu_si256(reinterpret_cast<const __m256i*>(multipliers + 8 * i)));
    const __m512i even = _mm512_mul_epi32(r[i], m);
    const __m512i odd = _mm512_mul_epi32(_mm512_srli_epi64(r[i], 32), _mm512_srli_epi64(m, 32));
    const __m512i q = _mm512_srai_epi32(
        _mm512_add_epi32(_mm512_permutex2var_epi32(even, highHalves, odd), half), 15);
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(quantised + 8 * i), _mm512_castsi512_si256(q));
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(quantised + 64 + 8 * i),
                        _mm512_extracti64x4_epi64(q, 1));
    const auto bits = static_cast<std::uint64_t>(_mm512_test_epi32_mask(q, q));
    first |= (bits & 0xFF) << (8 * i);
    second |= (bits >> 8) << (8 * i);
  }
  nonzero[0] = first;
  nonzero[1] = second;
}

// The zig-zag positions whose natural index lies in the upper pair of registers (32 to 63),
// 16 positions a mask.
constexpr std::array<std::uint16_t, 4> ZigzagFromUpperPair = [] {
  std::array<std::uint16_t, 4> m{};
  for (std::size_t k = 0; k < 64; ++k)
    if (ZigzagToNatural[k] >= 32)
      m[k / 16] = static_cast<std::uint16_t>(m[k / 16] | 1u << (k % 16));
  return m;
}();

// Dense blocks with at least this many values go the vector way (see CodeBlock).
constexpr int DenseBlockValues = 6;

// CodeBlockMasked with everything but the appending done for all values at once: the values
// in zig-zag order (two-source permutes), their sizes and value bits, then the non-zero ones
// packed together (compress), their run lengths from the positions of their neighbours, and
// the code of each with its value bits in the room behind it (a gather from the
// CodesWithValueRoom table). What remains per value is one append, and the ZRL codes ahead of
// a run of 16 or more.
void CodeBlock(BitWriter& writer, const std::int32_t* quantised, std::uint64_t naturalNonzero,
               const ComponentCoding& coding, std::int32_t& predictor) {
  if (__builtin_popcountll(naturalNonzero) < DenseBlockValues) {
    CodeBlockMasked(writer, quantised, naturalNonzero, coding, predictor);
    return;
  }
  // per value: code and value bits, and length | ZRL count << 8; room for a full last store
  alignas(64) std::uint32_t words[64 + 16];
  alignas(64) std::uint32_t lengths[64 + 16];
  const __m512i q0 = _mm512_loadu_si512(quantised), q1 = _mm512_loadu_si512(quantised + 16),
                q2 = _mm512_loadu_si512(quantised + 32), q3 = _mm512_loadu_si512(quantised + 48);
  const __m512i lane = _mm512_set_epi32(15, 14, 13, 12, 11, 10, 9, 8, 7, 6, 5, 4, 3, 2, 1, 0);
  const __m512i allOnes = _mm512_set1_epi32(-1), one = _mm512_set1_epi32(1),
                bias = _mm512_set1_epi32(126), codeMask = _mm512_set1_epi32((1 << 27) - 1),
                fifteen = _mm512_set1_epi32(15);
  __m512i previous = _mm512_setzero_si512();  // position of the last value so far, in every lane
  std::uint32_t count = 0;
  std::uint64_t nonzeroZigzag = 0;
  bool longRun = false;  // a run of 16 or more zeros: ZRL codes to insert
  for (int i = 0; i < 4; ++i) {
    const __m512i index = _mm512_load_si512(ZigzagGather.data() + 16 * i);
    const __m512i v = _mm512_mask_blend_epi32(ZigzagFromUpperPair[static_cast<std::size_t>(i)],
                                              _mm512_permutex2var_epi32(q0, index, q1),
                                              _mm512_permutex2var_epi32(q2, index, q3));
    __mmask16 nonzero = _mm512_test_epi32_mask(v, v);
    if (i == 0) nonzero = static_cast<__mmask16>(nonzero & ~1u);  // AC only
    nonzeroZigzag |= static_cast<std::uint64_t>(nonzero) << (16 * i);
    const __m512i exponent =
        _mm512_srli_epi32(_mm512_castps_si512(_mm512_cvtepi32_ps(_mm512_abs_epi32(v))), 23);
    const __m512i size = _mm512_sub_epi32(exponent, bias);  // of the non-zero values
    const __m512i bits = _mm512_andnot_si512(_mm512_sllv_epi32(allOnes, size),
                                             _mm512_add_epi32(v, _mm512_srai_epi32(v, 31)));
    // value bits (16), size (5) and position (6) of each non-zero value, packed together
    const __m512i position = _mm512_add_epi32(lane, _mm512_set1_epi32(16 * i));
    const __m512i packed = _mm512_maskz_compress_epi32(
        nonzero, _mm512_or_si512(_mm512_or_si512(bits, _mm512_slli_epi32(size, 16)),
                                 _mm512_slli_epi32(position, 24)));
    const auto n = static_cast<std::uint32_t>(__builtin_popcount(nonzero));
    if (n == 0) continue;
    const __m512i at = _mm512_srli_epi32(packed, 24);
    // the run: zeros between the value before (lane 0: the last of the earlier registers)
    const __m512i run =
        _mm512_sub_epi32(_mm512_sub_epi32(at, _mm512_alignr_epi32(at, previous, 15)), one);
    const __m512i symbol =
        _mm512_add_epi32(_mm512_and_si512(_mm512_srli_epi32(packed, 12), _mm512_set1_epi32(0x1F0)),
                         _mm512_and_si512(run, fifteen));
    const __mmask16 valid = static_cast<__mmask16>((1u << n) - 1);
    longRun |= _mm512_mask_cmpge_epu32_mask(valid, run, _mm512_set1_epi32(16)) != 0;
// GCC's gather macro (unoptimised builds) hands the 16-bit mask to a builtin that takes a
// signed short.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wsign-conversion"
    const __m512i entry = _mm512_mask_i32gather_epi32(_mm512_setzero_si512(), valid, symbol,
                                                      coding.acWithRoom.data(), 4);
#pragma GCC diagnostic pop
    const __m512i word = _mm512_or_si512(_mm512_and_si512(entry, codeMask),
                                         _mm512_and_si512(packed, _mm512_set1_epi32(0xFFFF)));
    const __m512i length = _mm512_or_si512(_mm512_srli_epi32(entry, 27),
                                           _mm512_slli_epi32(_mm512_srli_epi32(run, 4), 8));
    _mm512_storeu_si512(words + count, word);
    _mm512_storeu_si512(lengths + count, length);
    previous = _mm512_permutexvar_epi32(_mm512_set1_epi32(static_cast<int>(n - 1)), at);
    count += n;
  }
  BitWriter w = writer;  // in registers, as in CodeBlockMasked
  const HuffmanCode zrl = coding.ac[0x0F];
  const std::int32_t diff = quantised[0] - predictor;
  predictor = quantised[0];
  const std::uint32_t dcSize = SizeOf(diff);
  PutValue(w, coding.dc[dcSize], diff, dcSize);
  if (!longRun) {
    for (std::uint32_t i = 0; i < count; ++i) w.PutMasked(words[i], lengths[i]);
  } else {
    for (std::uint32_t i = 0; i < count; ++i) {
      std::uint32_t length = lengths[i];
      if (length > 0xFF) {
        for (std::uint32_t z = length >> 8; z != 0; --z) w.Put(zrl.code, zrl.length);
        length &= 0xFF;
      }
      w.PutMasked(words[i], length);
    }
  }
  if ((nonzeroZigzag >> 63) == 0) {
    const HuffmanCode& eob = coding.ac[0x00];
    w.Put(eob.code, eob.length);
  }
  writer = w;
}

// The upper 32 bits of each signed product with a multiplier that is the same in every lane.
inline __m512i MulHighBroadcast(__m512i highHalves, __m512i x, __m512i c) {
  return _mm512_permutex2var_epi32(_mm512_mul_epi32(x, c), highHalves,
                                   _mm512_mul_epi32(_mm512_srli_epi64(x, 32), c));
}

// 16 bytes at `offset` of two rows, one in each half.
inline __m256i TwoPixelRows(const std::uint8_t* row0, const std::uint8_t* row1,
                            std::size_t offset) {
  return _mm256_inserti128_si256(
      _mm256_castsi128_si256(_mm_loadu_si128(reinterpret_cast<const __m128i*>(row0 + offset))),
      _mm_loadu_si128(reinterpret_cast<const __m128i*>(row1 + offset)), 1);
}

// Plane of two rows at once: [even pixels of row r, of row r + 1 | odd pixels of row r, of
// row r + 1].
inline __m256i PlaneOfTwoRows(__m256i a, __m256i b, __m256i c, const __m256i* masks,
                              std::size_t plane) {
  const __m256i bytes =
      _mm256_or_si256(_mm256_or_si256(_mm256_shuffle_epi8(a, masks[3 * plane]),
                                      _mm256_shuffle_epi8(b, masks[3 * plane + 1])),
                      _mm256_shuffle_epi8(c, masks[3 * plane + 2]));
  return _mm256_permute4x64_epi64(bytes, 0xD8);
}

// The AVX2 LoadMcu two rows at a time: lanes 0 to 7 of each register hold row r, lanes 8 to 15 row
// r + 1, so that a register of Cb, Cr or of either luma block is the two rows as they are stored.
void LoadMcu(const std::uint8_t* topRow, std::size_t rowBytes, McuCoefficients& mcu) {
  __m256i masks[9];
  for (std::size_t i = 0; i < 9; ++i)
    masks[i] = _mm256_broadcastsi128_si256(
        _mm_loadu_si128(reinterpret_cast<const __m128i*>(SplitMasks[i].data())));
  const __m512i shift = _mm512_set1_epi32(1 << 24), cbScale = _mm512_set1_epi32(CbScale),
                crScale = _mm512_set1_epi32(CrScale);
  const __m512i highHalves =
      _mm512_set_epi32(31, 15, 29, 13, 27, 11, 25, 9, 23, 7, 21, 5, 19, 3, 17, 1);
  // even and odd pixels interleaved again: pixels 0 to 7 (left block), 8 to 15 (right block)
  const __m512i leftPixels =
      _mm512_set_epi32(27, 11, 26, 10, 25, 9, 24, 8, 19, 3, 18, 2, 17, 1, 16, 0);
  const __m512i rightPixels =
      _mm512_set_epi32(31, 15, 30, 14, 29, 13, 28, 12, 23, 7, 22, 6, 21, 5, 20, 4);
  for (std::size_t r = 0; r < 8; r += 2) {
    const std::uint8_t* row0 = topRow - r * rowBytes;
    const std::uint8_t* row1 = row0 - rowBytes;
    const __m256i a = TwoPixelRows(row0, row1, 0), b = TwoPixelRows(row0, row1, 16),
                  c = TwoPixelRows(row0, row1, 32);
    const __m256i blue = PlaneOfTwoRows(a, b, c, masks, 0),
                  green = PlaneOfTwoRows(a, b, c, masks, 1),
                  red = PlaneOfTwoRows(a, b, c, masks, 2);
    const __m512i be = _mm512_cvtepu8_epi32(_mm256_castsi256_si128(blue)),
                  bo = _mm512_cvtepu8_epi32(_mm256_extracti128_si256(blue, 1));
    const __m512i ge = _mm512_cvtepu8_epi32(_mm256_castsi256_si128(green)),
                  go = _mm512_cvtepu8_epi32(_mm256_extracti128_si256(green, 1));
    const __m512i re = _mm512_cvtepu8_epi32(_mm256_castsi256_si128(red)),
                  ro = _mm512_cvtepu8_epi32(_mm256_extracti128_si256(red, 1));
    const __m512i y1 = _mm512_add_epi32(
        _mm512_add_epi32(LumaTerm(be, YFromB), LumaTerm(ge, YFromG)), LumaTerm(re, YFromR));
    const __m512i y2 = _mm512_add_epi32(
        _mm512_add_epi32(LumaTerm(bo, YFromB), LumaTerm(go, YFromG)), LumaTerm(ro, YFromR));
    const __m512i s = _mm512_add_epi32(y1, y2);
    const __m512i cb = MulHighBroadcast(
        highHalves, _mm512_sub_epi32(_mm512_slli_epi32(_mm512_add_epi32(be, bo), 17), s), cbScale);
    const __m512i cr = MulHighBroadcast(
        highHalves, _mm512_sub_epi32(_mm512_slli_epi32(_mm512_add_epi32(re, ro), 17), s), crScale);
    _mm512_store_si512(mcu.block[2] + 8 * r, cb);
    _mm512_store_si512(mcu.block[3] + 8 * r, cr);
    const __m512i l1 = _mm512_sub_epi32(y1, shift), l2 = _mm512_sub_epi32(y2, shift);
    _mm512_store_si512(mcu.block[0] + 8 * r, _mm512_permutex2var_epi32(l1, leftPixels, l2));
    _mm512_store_si512(mcu.block[1] + 8 * r, _mm512_permutex2var_epi32(l1, rightPixels, l2));
  }
}

}  // namespace

}  // namespace avx512

#pragma GCC diagnostic pop

constexpr CodecKernels Avx512Kernels{
    avx512::ConvertYuyv,    avx2::InverseDctBlock, avx512::InverseDctPair,        avx2::ClearMcu,
    avx512::StoreMcuPixels, avx512::LoadMcu,       avx512::TransformQuantisePair, avx512::CodeBlock,
};
