// The derived tables against an independent computation and the entries listed for them,
// and the JFIF header byte by byte.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <map>

#include "CodecTables.h"
#include "JfifHeader.h"

namespace {

// Checks the codec's constant tables and JFIF header against values worked out separately here.
// The scale rule for one frequency, 1 at index 0 and sqrt(2)*cos(k*pi/16) above it, is multiplied
// for row and column to rebuild the prescale and quantiser tables. The Huffman tables are compared
// with a plain canonical decoder over all 65536 possible 16-bit lookaheads, and the luma AC
// encoder codes are fed back through that same decoder. The header is compared at listed offsets,
// then walked segment by segment, so a change in one segment's length shows up in both checks.
double S(int k) { return k == 0 ? 1.0 : std::sqrt(2.0) * std::cos(k * M_PI / 16.0); }

TEST(Tables, PrescaleFactorsFollowTheCosineRule) {
  for (int n = 0; n < 64; ++n) {
    const double exact = 4194304.0 * S(n / 8) * S(n % 8);
    EXPECT_EQ(PrescaleFactors[static_cast<std::size_t>(n)], std::lround(exact)) << n;
    // The product with the largest 8-bit quantiser must stay below 2^31 to fit a signed 32-bit
    // coefficient. The largest factor is at n = 9, about 8.07 million, and times 255 that is about
    // 2.06 billion, against a limit of 2147483648.
    EXPECT_LT(PrescaleFactors[static_cast<std::size_t>(n)] * 255u, 1u << 31);
  }
}

TEST(Tables, QuantMultipliersFollowTheRuleBesideTwoEntries) {
  for (int n = 0; n < 64; ++n) {
    const auto i = static_cast<std::size_t>(n);
    const long double rule = 134217728.0L / (LumaQuantNatural[i] * S(n / 8) * S(n % 8));
    // Entries 10 and 17 are transposed positions (row 1 column 2, row 2 column 1) and hold one
    // more than the rounded-down quotient. A luma table regenerated from the rule alone fails here
    // at both; the chroma table has no such exception.
    const auto expected = static_cast<std::uint32_t>(std::floor(rule)) + (n == 10 || n == 17);
    EXPECT_EQ(LumaQuantMultipliers[i], expected) << n;
    const long double chroma = 134217728.0L / (ChromaQuantNatural[i] * S(n / 8) * S(n % 8));
    EXPECT_EQ(ChromaQuantMultipliers[i], static_cast<std::uint32_t>(std::floor(chroma))) << n;
  }
  // With quantiser 8 and both scale factors 1, the rule gives 2^27 / 8 = 16777216.
  EXPECT_EQ(LumaQuantMultipliers[0], 16777216u);
  EXPECT_EQ(LumaQuantMultipliers[10], 5290084u);
}

TEST(Tables, QuantisersInNaturalOrder) {
  const std::uint8_t lumaRow2[8] = {10, 14, 14, 15, 17, 19, 22, 26};
  const std::uint8_t lumaRow7[8] = {18, 15, 26, 28, 30, 34, 38, 42};
  const std::uint8_t chromaRow1[8] = {20, 32, 42, 54, 84, 84, 84, 84};
  for (std::size_t c = 0; c < 8; ++c) {
    EXPECT_EQ(LumaQuantNatural[16 + c], lumaRow2[c]);
    EXPECT_EQ(LumaQuantNatural[56 + c], lumaRow7[c]);
    EXPECT_EQ(ChromaQuantNatural[8 + c], chromaRow1[c]);
  }
  // Both quantiser tables are symmetric about the diagonal, so swapping row and column must not
  // change an entry.
  for (std::size_t v = 0; v < 8; ++v)
    for (std::size_t u = 0; u < 8; ++u) {
      EXPECT_EQ(LumaQuantNatural[8 * v + u], LumaQuantNatural[8 * u + v]);
      EXPECT_EQ(ChromaQuantNatural[8 * v + u], ChromaQuantNatural[8 * u + v]);
    }
}

// Bit-by-bit canonical decoding of a 16-bit lookahead, independent of the lookup tables.
struct Canonical {
  std::map<std::pair<unsigned, unsigned>, std::uint8_t> codes;  // (length, code) -> held symbol
  Canonical(const HuffmanTable& table, bool ac) {
    unsigned code = 0;
    std::size_t next = 0;
    // Codes of one length are consecutive numbers, and moving to the next length appends a zero
    // bit. For luma DC, the single 2-bit code is 00; the count then stands at 1 and shifts to 2,
    // so the 3-bit codes run from 010 to 110 and the 4-bit code is 1110.
    for (unsigned length = 1; length <= 16; ++length, code <<= 1)
      for (unsigned i = 0; i < table.bits[length - 1]; ++i)
        codes[{length, code++}] = HeldSymbol(table.values[next++], ac);
  }
  std::pair<int, unsigned> Decode(unsigned look) const {
    // No code is the start of another, so the first length that matches is the only one. A
    // lookahead that matches nothing returns length 0, which callers must tell apart by the
    // symbol.
    for (unsigned length = 1; length <= 16; ++length) {
      auto it = codes.find({length, look >> (16 - length)});
      if (it != codes.end()) return {it->second, length};
    }
    return {InvalidSymbol, 0};
  }
};

// Returns 0 to 16; only 0xFFFF gives 16, which the callers treat as no code.
unsigned LeadingOnes16(unsigned look) {
  unsigned k = 0;
  while (k < 16 && (look & (0x8000u >> k)) != 0) ++k;
  return k;
}

template <typename Table>
void ExpectLookupMatchesCanonical(const Table& table, const HuffmanTable& huffman, bool ac) {
  Canonical canonical(huffman, ac);
  for (unsigned look = 0; look < 65536; ++look) {
    const unsigned k = LeadingOnes16(look);
    unsigned symbol;
    if (!ac) {
      // For zero or one leading ones, the index is that count and the two bits after the first
      // zero. Lookahead 0x4000 (010...) has k = 0 and index 2, which holds luma symbol 1. From two
      // ones on, the run length alone identifies the code.
      symbol = k <= 1    ? table.partA[4 * k + ((look >> (13 - k)) & 3)]
               : k <= 15 ? table.partB[k - 2]
                         : InvalidSymbol;
    } else {
      // Up to eight leading ones, the three bits after the first zero complete the index. With
      // nine or more, the top nine bits are known to be ones, so the low seven bits select the
      // entry.
      symbol = k <= 8    ? table.partA[8 * k + ((look >> (12 - k)) & 7)]
               : k <= 15 ? table.partB[look & 0x7F]
                         : InvalidSymbol;
    }
    auto [expected, length] = canonical.Decode(look);
    ASSERT_EQ(symbol, static_cast<unsigned>(expected)) << std::hex << look;
    if (symbol != InvalidSymbol) {
      ASSERT_EQ(table.length[symbol], length) << std::hex << look;
    }
  }
}

TEST(Tables, HuffmanLookupDecodesEveryLookaheadLikeTheCanonicalCode) {
  ExpectLookupMatchesCanonical(LumaDcDecode, LumaDcHuffman, false);
  ExpectLookupMatchesCanonical(ChromaDcDecode, ChromaDcHuffman, false);
  ExpectLookupMatchesCanonical(LumaAcDecode, LumaAcHuffman, true);
  ExpectLookupMatchesCanonical(ChromaAcDecode, ChromaAcHuffman, true);
}

TEST(Tables, ShortCodeLookupAgreesWithCanonicalCodes) {
  struct Case {
    const std::array<std::uint16_t, 1024>& table;
    const HuffmanTable& huffman;
    bool ac;
  };
  const Case cases[] = {{LumaDcShort, LumaDcHuffman, false},
                        {ChromaDcShort, ChromaDcHuffman, false},
                        {LumaAcShort, LumaAcHuffman, true},
                        {ChromaAcShort, ChromaAcHuffman, true}};
  for (const Case& c : cases) {
    Canonical canonical(c.huffman, c.ac);
    std::size_t covered = 0;
    for (unsigned look = 0; look < 65536; ++look) {
      auto [symbol, length] = canonical.Decode(look);
      const std::uint16_t e = c.table[look >> 6];
      // The symbol test is needed because an unmatched lookahead has length 0, which would pass
      // the length limit. A covered entry packs length above symbol: luma AC code 00 with symbol
      // 0x10 gives 0x0210. Since a real length is never 0, an entry of 0 can mean that no short
      // code applies.
      if (length <= 10 && symbol != InvalidSymbol) {
        ASSERT_EQ(e, length << 8 | static_cast<unsigned>(symbol)) << std::hex << look;
        ++covered;
      } else {
        ASSERT_EQ(e, 0) << std::hex << look;
      }
    }
    EXPECT_GT(covered, 60000u);  // nearly every lookahead begins with a short code
  }
}

TEST(Tables, HuffmanLookupHasTheListedEntries) {
  const std::uint8_t lumaDcA[8] = {0, 0, 1, 2, 3, 3, 4, 4};
  const std::uint8_t chromaDcA[8] = {0, 0, 1, 1, 2, 2, 2, 2};
  for (std::size_t i = 0; i < 8; ++i) {
    EXPECT_EQ(LumaDcDecode.partA[i], lumaDcA[i]);
    EXPECT_EQ(ChromaDcDecode.partA[i], chromaDcA[i]);
  }
  // Entry i stands for a run of i + 2 ones, so luma entry 0 is code 110, symbol 5. Runs beyond the
  // longest code are invalid.
  for (std::size_t i = 0; i < 14; ++i) {
    EXPECT_EQ(LumaDcDecode.partB[i], i < 7 ? 5 + i : InvalidSymbol);
    EXPECT_EQ(ChromaDcDecode.partB[i], i < 9 ? 3 + i : InvalidSymbol);
  }
  // A code shorter than the index bits fills several entries: 00 leaves two bits free and so takes
  // four.
  const std::uint8_t lumaAcA[24] = {0x10, 0x10, 0x10, 0x10, 0x20, 0x20, 0x20, 0x20,
                                    0x30, 0x30, 0x30, 0x30, 0x00, 0x00, 0x40, 0x40,
                                    0x11, 0x11, 0x11, 0x11, 0x50, 0x50, 0x21, 0x21};
  const std::uint8_t chromaAcA[16] = {0x00, 0x00, 0x00, 0x00, 0x10, 0x10, 0x10, 0x10,
                                      0x20, 0x20, 0x20, 0x20, 0x30, 0x30, 0x11, 0x11};
  for (std::size_t i = 0; i < 24; ++i) EXPECT_EQ(LumaAcDecode.partA[i], lumaAcA[i]) << i;
  for (std::size_t i = 0; i < 16; ++i) EXPECT_EQ(ChromaAcDecode.partA[i], chromaAcA[i]) << i;
  // The first two entries agree because this code has 15 bits and leaves the last lookahead bit
  // free.
  EXPECT_EQ(LumaAcDecode.partB[0], 0x28);
  EXPECT_EQ(LumaAcDecode.partB[1], 0x28);
  EXPECT_EQ(LumaAcDecode.partB[2], 0x90);
  EXPECT_EQ(LumaAcDecode.partB[126], 0xAF);
  EXPECT_EQ(LumaAcDecode.partB[127], InvalidSymbol);
  EXPECT_EQ(ChromaAcDecode.partB[127], InvalidSymbol);
  const std::uint8_t lumaDcLength[12] = {2, 3, 3, 3, 3, 3, 4, 5, 6, 7, 8, 9};
  const std::uint8_t chromaDcLength[12] = {2, 2, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11};
  for (std::size_t i = 0; i < 12; ++i) {
    EXPECT_EQ(LumaDcDecode.length[i], lumaDcLength[i]);
    EXPECT_EQ(ChromaDcDecode.length[i], chromaDcLength[i]);
  }
  EXPECT_EQ(LumaAcDecode.length[0x00], 4);
  EXPECT_EQ(LumaAcDecode.length[0x0F], 11);
  EXPECT_EQ(LumaAcDecode.length[0x10], 2);
  EXPECT_EQ(LumaAcDecode.length[0x1E], 16);
  // Held AC symbols keep the size in the high nibble and the run in the low one. Size 0 has codes
  // only for runs 0 and 15, so the runs between have length 0.
  for (std::size_t i = 0x01; i <= 0x0E; ++i) EXPECT_EQ(LumaAcDecode.length[i], 0);
}

TEST(Tables, EncoderCodesAreTheDecodersCodes) {
  // Each code, looked up as the start of a lookahead, gives its own symbol and length.
  for (std::size_t s = 0; s < 176; ++s) {
    const HuffmanCode& c = LumaAcCodes[s];
    if (c.length == 0) continue;
    Canonical canonical(LumaAcHuffman, true);
    // The code is moved to the top of the 16 bits, with zeros below: 1010 becomes 0xA000.
    auto [symbol, length] = canonical.Decode(static_cast<unsigned>(c.code) << (16 - c.length));
    EXPECT_EQ(static_cast<std::size_t>(symbol), s);
    EXPECT_EQ(length, c.length);
  }
  EXPECT_EQ(LumaAcCodes[0x00].code, 0b1010);         // EOB
  EXPECT_EQ(LumaAcCodes[0x0F].code, 0b11111111001);  // ZRL
  EXPECT_EQ(ChromaAcCodes[0x00].code, 0b00);
  EXPECT_EQ(LumaDcCodes[0].code, 0b00);
  EXPECT_EQ(LumaDcCodes[0].length, 2);
}

TEST(Tables, ChromaToLumaPairing) {
  EXPECT_EQ(ChromaToLumaPair[0], 0);
  EXPECT_EQ(ChromaToLumaPair[3], 3);
  // Chroma columns 4 to 7 belong to the right luma block, whose pairs start at 32. Each row has
  // four pairs per block, so row 7, column 7 gives 32 + 28 + 3.
  EXPECT_EQ(ChromaToLumaPair[4], 32);
  EXPECT_EQ(ChromaToLumaPair[8 + 1], 5);
  EXPECT_EQ(ChromaToLumaPair[63], 32 + 28 + 3);
}

// The header against its field table, offset by offset.
struct Field {
  std::size_t offset;
  std::vector<std::uint8_t> bytes;
};

void ExpectLayout(const JfifHeader& h, std::string_view comment) {
  const Field fields[] = {
      {0, {0xFF, 0xD8}},
      {2, {0xFF, 0xE0, 0x00, 0x10, 'J', 'F', 'I', 'F', 0, 1, 1, 0, 0, 1, 0, 1, 0, 0}},
      {20, {0xFF, 0xFE, 0x00, 0x0F}},
      {37, {0xFF, 0xDB, 0x00, 0x43, 0x00, 8, 10, 10, 10, 14}},
      {103, {38, 38, 42}},
      {106, {0xFF, 0xDB, 0x00, 0x43, 0x01, 12, 20, 20, 30, 32}},
      {172, {84, 84, 84}},
      {175,
       {0xFF, 0xC0, 0x00, 0x11, 0x08, 0x00, 0xF0, 0x01, 0x40, 0x03, 0x01, 0x21, 0x00, 0x02, 0x11,
        0x01, 0x03, 0x11, 0x01}},
      {194, {0xFF, 0xC4, 0x00, 0x1F, 0x00, 0, 1, 5, 1, 1, 1, 1, 1, 1, 0, 0, 0, 0, 0, 0, 0, 0, 1}},
      {227,
       {0xFF, 0xC4, 0x00, 0xB5, 0x10, 0, 2, 1, 3, 3, 2, 4, 3, 5, 5, 4, 4, 0, 0, 1, 0x7D, 0x01}},
      {410, {0xFF, 0xC4, 0x00, 0x1F, 0x01, 0, 3, 1, 1, 1, 1, 1, 1, 1, 1, 1, 0, 0, 0, 0, 0, 0}},
      {443,
       {0xFF, 0xC4, 0x00, 0xB5, 0x11, 0, 2, 1, 2, 4, 4, 3, 4, 7, 5, 4, 4, 0, 1, 2, 0x77, 0x00}},
      {624, {0xF9, 0xFA}},
      {626, {0xFF, 0xDA, 0x00, 0x0C, 0x03, 0x01, 0x00, 0x02, 0x11, 0x03, 0x11, 0x00, 0x3F, 0x00}},
  };
  for (const Field& f : fields)
    for (std::size_t i = 0; i < f.bytes.size(); ++i)
      EXPECT_EQ(h[f.offset + i], f.bytes[i]) << "offset " << f.offset + i;
  // The comment segment's length, 0x0F, counts its own two bytes and 13 of text, which places the
  // next segment at 37.
  EXPECT_EQ(std::string_view(reinterpret_cast<const char*>(h.data()) + 24, 13), comment);
  // exactly these markers, in this order, nothing else (no DRI, no other APPn)
  std::vector<std::uint8_t> markers;
  // The walk starts after SOI, which has no length field. A segment length leaves out the two
  // marker bytes, hence the extra 2: APP0 at 2 has length 16, so the next marker is at 20.
  for (std::size_t at = 2; at < JfifHeaderSize;
       at += 2u + static_cast<std::size_t>(h[at + 2] << 8 | h[at + 3]))
    markers.push_back(h[at + 1]);
  EXPECT_EQ(markers, (std::vector<std::uint8_t>{0xE0, 0xFE, 0xDB, 0xDB, 0xC0, 0xC4, 0xC4, 0xC4,
                                                0xC4, 0xDA}));
}

// Each program's header, made at compile time and written at run time.
TEST(JfifHeader, EachProgramsHeaderLayout) {
  const struct {
    JfifComment comment;
    std::string_view text;
  } cases[] = {{CamshowComment, "Tev's CamShow"}, {LensboxComment, "Tev's Lensbox"}};
  for (const auto& c : cases) {
    const JfifHeader made = MakeJfifHeader(c.comment);
    ExpectLayout(made, c.text);
    JfifHeader written{};
    WriteJfifHeader(written.data(), c.comment);
    // Comparing whole arrays also covers the bytes that the field list leaves out.
    EXPECT_EQ(written, made) << c.text;
  }
}

TEST(JfifHeader, CamshowHeaderDiffersOnlyInTheComment) {
  constexpr JfifHeader camshow = MakeJfifHeader(CamshowComment);
  constexpr JfifHeader lensbox = MakeJfifHeader(LensboxComment);
  for (std::size_t i = 0; i < JfifHeaderSize; ++i)
    if (i < 24 || i >= 37) {
      EXPECT_EQ(camshow[i], lensbox[i]) << i;
    }
}

}  // namespace
