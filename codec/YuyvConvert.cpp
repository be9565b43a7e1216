// YUYV to BGR with the active ColorCoefficients. Every sum is an exact integer, so only the
// three rounding points matter: the chroma and luma terms are floor(K x d / 2^16) (24.8 fixed
// point), the output byte floor((sum + 128) / 256) clamped to 0..255.
//
// The fast kernels split each coefficient K into K = Kh 2^16 + Kl with 0 <= Kl < 2^16:
// floor(K d / 2^16) = Kh d + floor(Kl d / 2^16) exactly, because Kh d 2^16 is a multiple of
// 2^16, and both products fit in 32 bits (|d| <= 255 within the bounds of
// IsConvertibleColorSet), so the work runs in 32-bit lanes. CodecKernels.cpp installs the
// kernel of the set in force (the portable one, AVX2 or AVX-512); every kernel gives the bytes
// of ConvertYuyvScalar.
#include "YuyvConvert.h"

#include <array>
#include <cstdint>

#include "DisplayBitmap.h"
#include "KernelInstall.h"

#if defined(__x86_64__) || defined(__i386__)
#include <immintrin.h>
#define CODEC_HAVE_AVX2_KERNEL 1
#endif

namespace {

inline std::int32_t Term(std::int32_t coefficient, std::int32_t difference) {
  return static_cast<std::int32_t>((static_cast<std::int64_t>(coefficient) * difference) >> 16);
}

inline std::uint8_t ToByte(std::int32_t sum) {
  std::int32_t v = (sum + 128) >> 8;
  return static_cast<std::uint8_t>(v < 0 ? 0 : v > 255 ? 255 : v);
}

struct SplitCoefficient {
  std::int32_t high;  // K >> 16
  std::int32_t low;   // K & 0xFFFF
};
inline SplitCoefficient Split(std::int32_t k) { return {k >> 16, k & 0xFFFF}; }
inline std::int32_t SplitTerm(SplitCoefficient k, std::int32_t d) {
  return k.high * d + ((k.low * d) >> 16);
}

void ConvertYuyvPortable(const std::uint8_t* frame, const ColorCoefficients& set,
                         std::uint8_t* bitmap) {
  const SplitCoefficient s = Split(set.lumaScale), kb = Split(set.blueFromCb),
                         kgb = Split(set.greenFromCb), kgr = Split(set.greenFromCr),
                         kr = Split(set.redFromCr);
  const std::int32_t offset = set.lumaOffset;
  for (std::size_t r = 0; r < DisplayHeight; ++r) {
    const std::uint8_t* in = frame + r * 640;
    std::uint8_t* out = bitmap + (DisplayHeight - 1 - r) * DisplayRowBytes;
    for (std::size_t i = 0; i < 160; ++i) {
      const std::int32_t cb = in[4 * i + 1] - 128;
      const std::int32_t cr = in[4 * i + 3] - 128;
      const std::int32_t blueTerm = SplitTerm(kb, cb);
      const std::int32_t greenTerm = -SplitTerm(kgb, cb) - SplitTerm(kgr, cr);
      const std::int32_t redTerm = SplitTerm(kr, cr);
      const std::int32_t t0 = SplitTerm(s, in[4 * i] - offset);
      const std::int32_t t1 = SplitTerm(s, in[4 * i + 2] - offset);
      std::uint8_t* px = out + 6 * i;
      px[0] = ToByte(t0 + blueTerm);
      px[1] = ToByte(t0 + greenTerm);
      px[2] = ToByte(t0 + redTerm);
      px[3] = ToByte(t1 + blueTerm);
      px[4] = ToByte(t1 + greenTerm);
      px[5] = ToByte(t1 + redTerm);
    }
  }
}

#ifdef CODEC_HAVE_AVX2_KERNEL
// Byte shuffles that interleave, per 128-bit lane of four groups, A = [B0 x4, G0 x4, R0 x4,
// B1 x4] and B = [G1 x4, R1 x4] into the 24 bytes B0 G0 R0 B1 G1 R1 of its groups (the first
// 16 and the next 8 of them).
constexpr std::array<std::uint8_t, 16> InterleaveMask(bool fromA, int firstOut) {
  std::array<std::uint8_t, 16> m{};
  for (int q = 0; q < 16; ++q) {
    const int out = firstOut + q, group = out / 6, field = out % 6;
    int index = -1;
    if (out < 24) {
      if (fromA && field < 4) index = 4 * field + group;
      if (!fromA && field >= 4) index = 4 * (field - 4) + group;
    }
    m[static_cast<std::size_t>(q)] = index < 0 ? 0x80 : static_cast<std::uint8_t>(index);
  }
  return m;
}
constexpr auto MaskA0 = InterleaveMask(true, 0), MaskB0 = InterleaveMask(false, 0),
               MaskA1 = InterleaveMask(true, 16), MaskB1 = InterleaveMask(false, 16);

__attribute__((target("avx2"))) inline __m256i Broadcast(const std::array<std::uint8_t, 16>& m) {
  return _mm256_broadcastsi128_si256(_mm_loadu_si128(reinterpret_cast<const __m128i*>(m.data())));
}

// The kernel works on 16-bit halves of each group's 32-bit lane: (Y0, Y1) and (Cb, Cr).
// High parts: madd with the multiplier in one half and 0 (or the other coefficient) in the
// other gives Kh d, or kgbh cb + kgrh cr at once, exactly in 32 bits. Low parts: mulhi gives
// floor(d Kl' / 2^16) with Kl read as a signed 16-bit number Kl' = Kl - 2^16 when Kl >= 2^15,
// which is exactly d too low; the fix adds d back in those halves.
// Both vector kernels broadcast these 32-bit pairs of multipliers and fix masks.
constexpr std::int32_t PairPattern(std::int32_t low, std::int32_t high) {
  return static_cast<std::int32_t>(static_cast<std::uint32_t>(low & 0xFFFF) |
                                   static_cast<std::uint32_t>(high) << 16);
}
constexpr std::int32_t FixPattern(std::int32_t low, std::int32_t high) {
  return PairPattern(low >= 0x8000 ? 0xFFFF : 0, high >= 0x8000 ? 0xFFFF : 0);
}
__attribute__((target("avx2"))) inline __m256i Pair(std::int32_t low, std::int32_t high) {
  return _mm256_set1_epi32(PairPattern(low, high));
}
__attribute__((target("avx2"))) inline __m256i FixMask(std::int32_t low, std::int32_t high) {
  return _mm256_set1_epi32(FixPattern(low, high));
}
// The two 16-bit halves of each 32-bit lane, sign-extended (the low one as 1 x low + 0 x high).
__attribute__((target("avx2"))) inline __m256i LowHalf(__m256i x) {
  return _mm256_madd_epi16(x, _mm256_set1_epi32(1));
}
__attribute__((target("avx2"))) inline __m256i HighHalf(__m256i x) {
  return _mm256_srai_epi32(x, 16);
}
// floor(d Kl / 2^16) per 16-bit half.
__attribute__((target("avx2"))) inline __m256i LowTerms(__m256i d, __m256i kl, __m256i fix) {
  return _mm256_add_epi16(_mm256_mulhi_epi16(d, kl), _mm256_and_si256(d, fix));
}

// Eight groups (sixteen pixels) per step, the integer steps of the portable kernel; the
// saturating packs do the clamping to 0..255.
__attribute__((target("avx2"))) void ConvertYuyvAvx2(const std::uint8_t* frame,
                                                     const ColorCoefficients& set,
                                                     std::uint8_t* bitmap) {
  const SplitCoefficient s = Split(set.lumaScale), kb = Split(set.blueFromCb),
                         kgb = Split(set.greenFromCb), kgr = Split(set.greenFromCr),
                         kr = Split(set.redFromCr);
  const __m256i y0High = Pair(s.high, 0), y1High = Pair(0, s.high);
  const __m256i yLow = Pair(s.low, s.low), yFix = FixMask(s.low, s.low);
  const __m256i blueHigh = Pair(kb.high, 0), redHigh = Pair(0, kr.high),
                greenHigh = Pair(kgb.high, kgr.high);
  const __m256i blueRedLow = Pair(kb.low, kr.low), blueRedFix = FixMask(kb.low, kr.low);
  const __m256i greenLow = Pair(kgb.low, kgr.low), greenFix = FixMask(kgb.low, kgr.low);
  const __m256i ones = _mm256_set1_epi16(1), byteMask = _mm256_set1_epi16(0xFF);
  const __m256i offset = _mm256_set1_epi16(static_cast<std::int16_t>(set.lumaOffset));
  const __m256i c128 = _mm256_set1_epi16(128);
  const __m256i ma0 = Broadcast(MaskA0), mb0 = Broadcast(MaskB0), ma1 = Broadcast(MaskA1),
                mb1 = Broadcast(MaskB1);
  for (std::size_t r = 0; r < DisplayHeight; ++r) {
    const std::uint8_t* in = frame + r * 640;
    std::uint8_t* out = bitmap + (DisplayHeight - 1 - r) * DisplayRowBytes;
    for (std::size_t i = 0; i < 160; i += 8, in += 32, out += 48) {
      const __m256i v = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(in));
      const __m256i y = _mm256_sub_epi16(_mm256_and_si256(v, byteMask), offset);  // Y0, Y1
      const __m256i c = _mm256_sub_epi16(_mm256_srli_epi16(v, 8), c128);          // Cb, Cr
      // the output rounding (128) rides on the luma low terms: |floor(d Kl / 2^16)| <= 255
      const __m256i yl = _mm256_add_epi16(LowTerms(y, yLow, yFix), c128);
      const __m256i t0 = _mm256_add_epi32(_mm256_madd_epi16(y, y0High), LowHalf(yl));
      const __m256i t1 = _mm256_add_epi32(_mm256_madd_epi16(y, y1High), HighHalf(yl));
      const __m256i brl = LowTerms(c, blueRedLow, blueRedFix);
      const __m256i blueTerm = _mm256_add_epi32(_mm256_madd_epi16(c, blueHigh), LowHalf(brl));
      const __m256i redTerm = _mm256_add_epi32(_mm256_madd_epi16(c, redHigh), HighHalf(brl));
      const __m256i gl = _mm256_madd_epi16(LowTerms(c, greenLow, greenFix), ones);
      const __m256i greenSum = _mm256_add_epi32(_mm256_madd_epi16(c, greenHigh), gl);
      const __m256i b0 = _mm256_srai_epi32(_mm256_add_epi32(t0, blueTerm), 8);
      const __m256i g0 = _mm256_srai_epi32(_mm256_sub_epi32(t0, greenSum), 8);
      const __m256i r0 = _mm256_srai_epi32(_mm256_add_epi32(t0, redTerm), 8);
      const __m256i b1 = _mm256_srai_epi32(_mm256_add_epi32(t1, blueTerm), 8);
      const __m256i g1 = _mm256_srai_epi32(_mm256_sub_epi32(t1, greenSum), 8);
      const __m256i r1 = _mm256_srai_epi32(_mm256_add_epi32(t1, redTerm), 8);
      const __m256i a = _mm256_packus_epi16(_mm256_packs_epi32(b0, g0), _mm256_packs_epi32(r0, b1));
      const __m256i pg = _mm256_packs_epi32(g1, r1);
      const __m256i b = _mm256_packus_epi16(pg, pg);
      const __m256i first =
          _mm256_or_si256(_mm256_shuffle_epi8(a, ma0), _mm256_shuffle_epi8(b, mb0));
      const __m256i second =
          _mm256_or_si256(_mm256_shuffle_epi8(a, ma1), _mm256_shuffle_epi8(b, mb1));
      _mm_storeu_si128(reinterpret_cast<__m128i*>(out), _mm256_castsi256_si128(first));
      _mm_storel_epi64(reinterpret_cast<__m128i*>(out + 16), _mm256_castsi256_si128(second));
      _mm_storeu_si128(reinterpret_cast<__m128i*>(out + 24), _mm256_extracti128_si256(first, 1));
      _mm_storel_epi64(reinterpret_cast<__m128i*>(out + 40), _mm256_extracti128_si256(second, 1));
    }
  }
}

// Dword permutes for the AVX-512 kernel's stores: after the in-lane shuffles each 128-bit lane
// holds its 24 output bytes as 16 in `first` (dwords 0..15) and 8 in `second` (16..31); these
// put the 96 bytes of the step in order, dwords 0..15 and 16..23.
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

// GCC 12's AVX-512 intrinsics seed their unused merge operand with a self-initialised value,
// which -Wuninitialized reports at every use.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wuninitialized"
#define CODEC_AVX512 __attribute__((target("avx512f,avx512bw,avx512dq,avx512vl,avx2")))

CODEC_AVX512 inline __m512i Broadcast512(const std::array<std::uint8_t, 16>& m) {
  return _mm512_broadcast_i32x4(_mm_loadu_si128(reinterpret_cast<const __m128i*>(m.data())));
}
CODEC_AVX512 inline __m512i Pair512(std::int32_t low, std::int32_t high) {
  return _mm512_set1_epi32(PairPattern(low, high));
}
CODEC_AVX512 inline __m512i FixMask512(std::int32_t low, std::int32_t high) {
  return _mm512_set1_epi32(FixPattern(low, high));
}
CODEC_AVX512 inline __m512i LowHalf512(__m512i x) {
  return _mm512_madd_epi16(x, _mm512_set1_epi32(1));
}
CODEC_AVX512 inline __m512i HighHalf512(__m512i x) { return _mm512_srai_epi32(x, 16); }
CODEC_AVX512 inline __m512i LowTerms512(__m512i d, __m512i kl, __m512i fix) {
  return _mm512_add_epi16(_mm512_mulhi_epi16(d, kl), _mm512_and_si512(d, fix));
}

// The AVX2 kernel's arithmetic, lane for lane (so exact for the same sets), on sixteen groups
// (32 pixels) per step; a cross-lane dword permute lets it store whole registers, one 64-byte
// and one 32-byte store per step instead of four partial ones.
CODEC_AVX512 void ConvertYuyvAvx512(const std::uint8_t* frame, const ColorCoefficients& set,
                                    std::uint8_t* bitmap) {
  const SplitCoefficient s = Split(set.lumaScale), kb = Split(set.blueFromCb),
                         kgb = Split(set.greenFromCb), kgr = Split(set.greenFromCr),
                         kr = Split(set.redFromCr);
  const __m512i y0High = Pair512(s.high, 0), y1High = Pair512(0, s.high);
  const __m512i yLow = Pair512(s.low, s.low), yFix = FixMask512(s.low, s.low);
  const __m512i blueHigh = Pair512(kb.high, 0), redHigh = Pair512(0, kr.high),
                greenHigh = Pair512(kgb.high, kgr.high);
  const __m512i blueRedLow = Pair512(kb.low, kr.low), blueRedFix = FixMask512(kb.low, kr.low);
  const __m512i greenLow = Pair512(kgb.low, kgr.low), greenFix = FixMask512(kgb.low, kgr.low);
  const __m512i ones = _mm512_set1_epi16(1), byteMask = _mm512_set1_epi16(0xFF);
  const __m512i offset = _mm512_set1_epi16(static_cast<std::int16_t>(set.lumaOffset));
  const __m512i c128 = _mm512_set1_epi16(128);
  const __m512i ma0 = Broadcast512(MaskA0), mb0 = Broadcast512(MaskB0), ma1 = Broadcast512(MaskA1),
                mb1 = Broadcast512(MaskB1);
  const __m512i order0 = _mm512_loadu_si512(StoreOrder0.data());
  const __m512i order1 = _mm512_loadu_si512(StoreOrder1.data());
  for (std::size_t r = 0; r < DisplayHeight; ++r) {
    const std::uint8_t* in = frame + r * 640;
    std::uint8_t* out = bitmap + (DisplayHeight - 1 - r) * DisplayRowBytes;
    for (std::size_t i = 0; i < 160; i += 16, in += 64, out += 96) {
      const __m512i v = _mm512_loadu_si512(in);
      const __m512i y = _mm512_sub_epi16(_mm512_and_si512(v, byteMask), offset);
      const __m512i c = _mm512_sub_epi16(_mm512_srli_epi16(v, 8), c128);
      const __m512i yl = _mm512_add_epi16(LowTerms512(y, yLow, yFix), c128);
      const __m512i t0 = _mm512_add_epi32(_mm512_madd_epi16(y, y0High), LowHalf512(yl));
      const __m512i t1 = _mm512_add_epi32(_mm512_madd_epi16(y, y1High), HighHalf512(yl));
      const __m512i brl = LowTerms512(c, blueRedLow, blueRedFix);
      const __m512i blueTerm = _mm512_add_epi32(_mm512_madd_epi16(c, blueHigh), LowHalf512(brl));
      const __m512i redTerm = _mm512_add_epi32(_mm512_madd_epi16(c, redHigh), HighHalf512(brl));
      const __m512i gl = _mm512_madd_epi16(LowTerms512(c, greenLow, greenFix), ones);
      const __m512i greenSum = _mm512_add_epi32(_mm512_madd_epi16(c, greenHigh), gl);
      const __m512i b0 = _mm512_srai_epi32(_mm512_add_epi32(t0, blueTerm), 8);
      const __m512i g0 = _mm512_srai_epi32(_mm512_sub_epi32(t0, greenSum), 8);
      const __m512i r0 = _mm512_srai_epi32(_mm512_add_epi32(t0, redTerm), 8);
      const __m512i b1 = _mm512_srai_epi32(_mm512_add_epi32(t1, blueTerm), 8);
      const __m512i g1 = _mm512_srai_epi32(_mm512_sub_epi32(t1, greenSum), 8);
      const __m512i r1 = _mm512_srai_epi32(_mm512_add_epi32(t1, redTerm), 8);
      const __m512i a = _mm512_packus_epi16(_mm512_packs_epi32(b0, g0), _mm512_packs_epi32(r0, b1));
      const __m512i pg = _mm512_packs_epi32(g1, r1);
      const __m512i b = _mm512_packus_epi16(pg, pg);
      const __m512i first =
          _mm512_or_si512(_mm512_shuffle_epi8(a, ma0), _mm512_shuffle_epi8(b, mb0));
      const __m512i second =
          _mm512_or_si512(_mm512_shuffle_epi8(a, ma1), _mm512_shuffle_epi8(b, mb1));
      _mm512_storeu_si512(out, _mm512_permutex2var_epi32(first, order0, second));
      _mm256_storeu_si256(reinterpret_cast<__m256i*>(out + 64),
                          _mm512_castsi512_si256(_mm512_permutex2var_epi32(first, order1, second)));
    }
  }
}
#undef CODEC_AVX512
#pragma GCC diagnostic pop
#endif

using YuyvKernel = void (*)(const std::uint8_t*, const ColorCoefficients&, std::uint8_t*);

YuyvKernel yuyvKernel = ConvertYuyvPortable;

}  // namespace

void InstallYuyvKernels(KernelSet set) {
#ifdef CODEC_HAVE_AVX2_KERNEL
  if (set >= KernelSet::Avx512) {
    yuyvKernel = ConvertYuyvAvx512;
    return;
  }
  if (set >= KernelSet::Avx2) {
    yuyvKernel = ConvertYuyvAvx2;
    return;
  }
#endif
  (void)set;
  yuyvKernel = ConvertYuyvPortable;
}

bool ConvertYuyvScalar(const std::uint8_t* frame, const ColorCoefficients& set,
                       std::uint8_t* bitmap) {
  if (!IsConvertibleColorSet(set)) return false;
  for (std::size_t r = 0; r < DisplayHeight; ++r) {
    const std::uint8_t* in = frame + r * 640;
    std::uint8_t* out = bitmap + (DisplayHeight - 1 - r) * DisplayRowBytes;
    for (std::size_t i = 0; i < 160; ++i) {
      std::int32_t cb = in[4 * i + 1] - 128;
      std::int32_t cr = in[4 * i + 3] - 128;
      std::int32_t blueTerm = Term(set.blueFromCb, cb);
      std::int32_t gb = Term(set.greenFromCb, cb);
      std::int32_t gr = Term(set.greenFromCr, cr);
      std::int32_t redTerm = Term(set.redFromCr, cr);
      for (std::size_t half = 0; half < 2; ++half) {
        std::int32_t t = Term(set.lumaScale, in[4 * i + 2 * half] - set.lumaOffset);
        std::uint8_t* px = out + 6 * i + 3 * half;
        px[0] = ToByte(t + blueTerm);
        px[1] = ToByte(t - gb - gr);
        px[2] = ToByte(t + redTerm);
      }
    }
  }
  return true;
}

bool ConvertYuyvPortableForTest(const std::uint8_t* frame, const ColorCoefficients& set,
                                std::uint8_t* bitmap) {
  if (!IsConvertibleColorSet(set)) return false;
  ConvertYuyvPortable(frame, set, bitmap);
  return true;
}

bool ConvertYuyv(const std::uint8_t* frame, const ColorCoefficients& set, std::uint8_t* bitmap) {
  if (!IsConvertibleColorSet(set)) return false;
  yuyvKernel(frame, set, bitmap);
  return true;
}

void ConvertYuyvFrame(CodecContext& context, const std::uint8_t* frame) {
  yuyvKernel(frame, context.colorCoefficients, context.displayBitmap.bytes);
}
