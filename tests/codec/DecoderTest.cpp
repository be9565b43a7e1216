// JPEG decoder: the header scan's segment rules, the Huffman and value decoding, restart
// handling, the persistence of the dequantisation tables, and every bound on damaged frames.
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <random>
#include <vector>

#include "CodecContext.h"
#include "DisplayBitmap.h"
#include "EncoderInternals.h"
#include "JfifHeader.h"
#include "JpegDecoder.h"
#include "TestPictures.h"

namespace {

using Bytes = std::vector<std::uint8_t>;

// Entropy-coded data written with the standard codes, ended by padding and FF D9.
class Scan {
 public:
  Scan() : out_(200000), w_(out_.data(), out_.size()) {}
  // One block: DC difference, then (zig-zag position, value) pairs, then EOB.
  Scan& Block(bool luma, std::int32_t dcDiff,
              std::vector<std::pair<std::uint32_t, std::int32_t>> ac = {}) {
    const ComponentCoding& c = luma ? LumaCoding : ChromaCoding;
    PutValue(w_, c.dc[SizeOf(dcDiff)], dcDiff, SizeOf(dcDiff));
    std::uint32_t p = 1;
    for (auto [k, v] : ac) {
      PutValue(w_, c.ac[SizeOf(v) * 16 + (k - p)], v, SizeOf(v));
      p = k + 1;
    }
    return Raw(c.ac[0].code, c.ac[0].length);
  }
  Scan& AcSymbol(bool luma, std::uint8_t held, std::int32_t v) {
    const ComponentCoding& c = luma ? LumaCoding : ChromaCoding;
    PutValue(w_, c.ac[held], v, held >> 4);
    return *this;
  }
  Scan& Raw(std::uint32_t bits, std::uint32_t count) {
    w_.Put(bits, count);
    return *this;
  }
  Scan& EmptyMcus(int n) {
    for (int i = 0; i < n; ++i) Block(true, 0).Block(true, 0).Block(false, 0).Block(false, 0);
    return *this;
  }
  Bytes Finish() {
    w_.Finish();
    return Bytes(out_.begin(), out_.begin() + static_cast<std::ptrdiff_t>(w_.size()));
  }

 private:
  Bytes out_;
  BitWriter w_;
};

Bytes Segment(std::uint8_t marker, const Bytes& body) {
  Bytes s{0xFF, marker, static_cast<std::uint8_t>((body.size() + 2) >> 8),
          static_cast<std::uint8_t>((body.size() + 2) & 0xFF)};
  s.insert(s.end(), body.begin(), body.end());
  return s;
}

Bytes Dqt(std::uint8_t table, std::uint8_t value) {
  Bytes body(65, value);
  body[0] = table;
  return Segment(0xDB, body);
}

// The header of our own streams.
constexpr JfifHeader OwnHeader = MakeJfifHeader(LensboxComment);

// SOI and APP0 of our own header, the given segments, our SOS header, then the data.
Bytes Frame(const std::vector<Bytes>& segments, const Bytes& data) {
  Bytes f(OwnHeader.begin(), OwnHeader.begin() + 20);
  for (const Bytes& s : segments) f.insert(f.end(), s.begin(), s.end());
  f.insert(f.end(), OwnHeader.begin() + 626, OwnHeader.end());
  f.insert(f.end(), data.begin(), data.end());
  return f;
}

// Each test decodes into a context of its own, which starts as a program's does.
class Decoder : public ::testing::Test {
 protected:
  DecodeOutcome Decode(const Bytes& frame) {
    return DecodeMjpegFrame(*codec_, frame.data(), frame.data() + frame.size());
  }
  Bitmap Shown() const {
    return Bitmap(codec_->displayBitmap.bytes, codec_->displayBitmap.bytes + DisplayBitmapSize);
  }
  int Luma(std::size_t x, std::size_t y) const {
    return codec_->displayBitmap.bytes[DisplayPixelOffset(x, y) + 1];
  }
  const DequantTable& Table(int table) const { return codec_->dequantTables[table]; }

  std::unique_ptr<CodecContext> codec_ = std::make_unique<CodecContext>();
};

// With quantiser 1, DC category 11 with all-zero extra bits is -2047 and with all-one bits
// +2047: the first block is black, and the second, back at a predictor of exactly 0, is grey
// 128 (a value off by one would give 127 or 128 + 1/8 rounded down, still 128, so the order
// is chosen so that either error shows as 127).
TEST_F(Decoder, DcCategoryElevenCarriesPlusMinus2047) {
  struct Case {
    std::int32_t first, second;
    int firstLuma, secondLuma;
  };
  const Case cases[] = {{-2047, 2047, 0, 128}, {2047, -2047, 255, 128}, {-2047, 2046, 0, 127}};
  for (const Case& c : cases) {
    Scan scan;
    scan.Block(true, c.first).Block(true, c.second).Block(false, 0).Block(false, 0).EmptyMcus(599);
    Bytes frame = Frame({Dqt(0, 1), Dqt(1, 1)}, scan.Finish());
    ASSERT_EQ(Decode(frame), DecodeOutcome::Shown);
    EXPECT_EQ(Luma(0, 0), c.firstLuma);
    EXPECT_EQ(Luma(8, 0), c.secondLuma);
    EXPECT_EQ(Luma(16, 0), c.secondLuma) << "the predictor carries into the next MCU";
  }
}

// Zig-zag position 2 is natural index 8 (row 1, column 0): a vertical cosine, so each pixel
// row of the block is flat and the rows differ.
TEST_F(Decoder, AcCoefficientsArePlacedThroughTheZigzagOrder) {
  Scan scan;
  scan.Block(true, 0, {{2, 20}}).Block(true, 0, {{1, 20}}).Block(false, 0).Block(false, 0);
  scan.EmptyMcus(599);
  ASSERT_EQ(Decode(Frame({}, scan.Finish())), DecodeOutcome::Shown);
  for (std::size_t y = 0; y < 8; ++y)
    for (std::size_t x = 1; x < 8; ++x) {
      EXPECT_EQ(Luma(x, y), Luma(0, y)) << "left block varies only down";
      EXPECT_EQ(Luma(8 + y, x), Luma(8 + y, 0)) << "right block varies only across";
    }
  EXPECT_GT(Luma(0, 0), Luma(0, 7));
  EXPECT_GT(Luma(8, 0), Luma(15, 0));
}

// The luma predictor runs through both blocks of an MCU and across MCUs and rows; Cb and Cr
// have their own, carried on as well.
TEST_F(Decoder, PredictorsRunAcrossBlocksMcusAndRows) {
  Scan scan;
  scan.Block(true, 16).Block(true, 16).Block(false, 0).Block(false, 0);
  scan.EmptyMcus(19);                                                   // rest of row 0
  scan.Block(true, -8).Block(true, 0).Block(false, 8).Block(false, 8);  // row 1, column 0
  scan.EmptyMcus(580);
  ASSERT_EQ(Decode(Frame({Dqt(0, 8), Dqt(1, 8)}, scan.Finish())), DecodeOutcome::Shown);
  // DC 16 x quantiser 8 = 128: +16 levels; then +32, carried to the row's end; then +24.
  EXPECT_EQ(Luma(0, 0), 128 + 16);
  EXPECT_EQ(Luma(8, 0), 128 + 32);
  EXPECT_EQ(Luma(319, 7), 128 + 32);
  // Row 1: luma 152 with Cb = Cr = 8 (blue + 14, red + 11, green - 2 - 5), on to its end.
  for (std::size_t x : {std::size_t{0}, std::size_t{16}, std::size_t{319}}) {
    const std::uint8_t* px = codec_->displayBitmap.bytes + DisplayPixelOffset(x, 8);
    EXPECT_EQ(px[0], 166) << x;
    EXPECT_EQ(px[1], 145) << x;
    EXPECT_EQ(px[2], 163) << x;
  }
}

TEST_F(Decoder, RunsPastPosition63AreInvalid) {
  struct Case {
    const char* name;
    int symbols;
    std::uint8_t held;
  };
  // run 15 size 1 four times: positions 16, 32, 48, then 64; ZRL five times: 81
  const Case cases[] = {{"run 15", 4, 0x1F}, {"ZRL", 5, 0x0F}};
  for (const Case& c : cases) {
    Scan scan;
    scan.Raw(0b00, 2);  // DC category 0
    for (int i = 0; i < c.symbols; ++i) scan.AcSymbol(true, c.held, 1);
    scan.EmptyMcus(600);
    EXPECT_EQ(Decode(Frame({}, scan.Finish())), DecodeOutcome::InvalidCode) << c.name;
  }
  Scan exact;  // three ZRL and run 15 end exactly at 63: valid
  exact.Raw(0b00, 2);
  for (int i = 0; i < 3; ++i) exact.AcSymbol(true, 0x0F, 0);
  exact.AcSymbol(true, 0x1E, 1);
  exact.Block(true, 0).Block(false, 0).Block(false, 0).EmptyMcus(599);
  EXPECT_EQ(Decode(Frame({}, exact.Finish())), DecodeOutcome::Shown);
}

TEST_F(Decoder, InvalidCodesDropTheFrame) {
  Scan scan;
  scan.Raw(0xFFFF, 16);  // sixteen 1 bits: no code of any table
  scan.EmptyMcus(600);
  EXPECT_EQ(Decode(Frame({}, scan.Finish())), DecodeOutcome::InvalidCode);
  Scan dc;
  dc.Raw(0b111111111, 9).Raw(0, 7);  // luma DC "111111111": beyond category 11
  dc.EmptyMcus(600);
  EXPECT_EQ(Decode(Frame({}, dc.Finish())), DecodeOutcome::InvalidCode);
}

// ---------------------------------------------------------------------------------------------
// Frames from libjpeg-turbo, edited segment by segment.

struct SegmentAt {
  std::size_t offset;
  std::uint8_t marker;
  std::size_t length;  // whole segment
};
std::vector<SegmentAt> Segments(const Bytes& f) {
  std::vector<SegmentAt> list;
  for (std::size_t at = 2; at + 4 <= f.size();) {
    const std::size_t length = 2u + static_cast<std::size_t>(f[at + 2] << 8 | f[at + 3]);
    list.push_back({at, f[at + 1], length});
    if (f[at + 1] == 0xDA) break;
    at += length;
  }
  return list;
}
Bytes Without(Bytes f, std::uint8_t marker) {
  auto list = Segments(f);
  for (auto it = list.rbegin(); it != list.rend(); ++it)
    if (it->marker == marker)
      f.erase(f.begin() + static_cast<std::ptrdiff_t>(it->offset),
              f.begin() + static_cast<std::ptrdiff_t>(it->offset + it->length));
  return f;
}

Bytes TurboFrame(PictureKind kind, int quality, unsigned restart) {
  return ReferenceEncode(MakePicture(kind), quality, restart);
}

// The same picture without restart markers and with a DRI of 7, plain, with 0xFF fill bytes
// before every marker, and with the markers numbered out of sequence.
TEST_F(Decoder, RestartIntervalsDecodeToTheSamePicture) {
  const Bytes plain = TurboFrame(PictureKind::Natural, 85, 0);
  ASSERT_EQ(Decode(plain), DecodeOutcome::Shown);
  const Bitmap expected = Shown();

  const Bytes restart = TurboFrame(PictureKind::Natural, 85, 7);
  const std::size_t sos = Segments(restart).back().offset + 14;
  Bytes filled(restart.begin(), restart.begin() + static_cast<std::ptrdiff_t>(sos));
  Bytes shuffled = filled;
  std::size_t markers = 0;
  for (std::size_t i = sos; i < restart.size(); ++i) {
    const bool rst =
        restart[i] == 0xFF && i + 1 < restart.size() && (restart[i + 1] & 0xF8) == 0xD0;
    if (rst) {
      for (std::size_t n = 0; n <= markers % 4; ++n) filled.push_back(0xFF);  // 1 to 4 fill bytes
      ++markers;
    }
    filled.push_back(restart[i]);
    shuffled.push_back(rst ? 0xFF : restart[i]);
    if (rst) {
      shuffled.push_back(static_cast<std::uint8_t>(0xD0 + (markers * 5) % 8));
      ++i;
      filled.push_back(restart[i]);
    }
  }
  ASSERT_EQ(markers, 600u / 7);
  const struct {
    const char* name;
    const Bytes* frame;
  } cases[] = {{"DRI 7", &restart}, {"fill bytes", &filled}, {"out of sequence", &shuffled}};
  for (const auto& c : cases) {
    std::memset(codec_->displayBitmap.bytes, 0, DisplayBitmapSize);
    ASSERT_EQ(Decode(*c.frame), DecodeOutcome::Shown) << c.name;
    EXPECT_EQ(Shown(), expected) << c.name;
  }
}

TEST_F(Decoder, RestartIntervalZeroMeansNoRestarts) {
  const Bytes plain = TurboFrame(PictureKind::Synthetic, 80, 0);
  ASSERT_EQ(Decode(plain), DecodeOutcome::Shown);
  const Bitmap expected = Shown();
  Bytes dri0 = plain;
  const Bytes dri = Segment(0xDD, {0x00, 0x00});
  dri0.insert(dri0.begin() + 20, dri.begin(), dri.end());  // after the APP0
  ASSERT_EQ(Decode(dri0), DecodeOutcome::Shown);
  EXPECT_EQ(Shown(), expected);
}

TEST_F(Decoder, DhtSegmentsAreIgnored) {
  const Bytes frame = TurboFrame(PictureKind::Synthetic, 80, 0);
  ASSERT_EQ(Decode(frame), DecodeOutcome::Shown);
  const Bitmap expected = Shown();
  Bytes scrambled = frame;
  for (const SegmentAt& s : Segments(frame))
    if (s.marker == 0xC4)
      for (std::size_t i = s.offset + 5; i < s.offset + s.length; ++i) scrambled[i] ^= 0x5A;
  ASSERT_EQ(Decode(scrambled), DecodeOutcome::Shown);
  EXPECT_EQ(Shown(), expected);
}

// A DQT carrying both tables (length 132) is stepped over: the tables stay as they were.
TEST_F(Decoder, DqtWithBothTablesLeavesTheTablesAsTheyWere) {
  const Bytes frame = TurboFrame(PictureKind::Natural, 50, 0);
  Bytes merged = Without(frame, 0xDB);
  Bytes body{0x00};
  for (const SegmentAt& s : Segments(frame))
    if (s.marker == 0xDB) {
      if (body.size() > 1) body.push_back(0x01);
      body.insert(body.end(), frame.begin() + static_cast<std::ptrdiff_t>(s.offset + 5),
                  frame.begin() + static_cast<std::ptrdiff_t>(s.offset + s.length));
    }
  ASSERT_EQ(body.size(), 130u);
  const Bytes both = Segment(0xDB, body);
  merged.insert(merged.begin() + 20, both.begin(), both.end());
  const DequantTable luma = Table(0), chroma = Table(1);
  EXPECT_EQ(Decode(merged), DecodeOutcome::Shown);
  EXPECT_EQ(Table(0), luma);
  EXPECT_EQ(Table(1), chroma);
  // and a frame's own one-table segments replace them
  ASSERT_EQ(Decode(frame), DecodeOutcome::Shown);
  EXPECT_NE(Table(0), luma);
  EXPECT_EQ(Table(0)[0], frame[Segments(frame)[1].offset + 5] * PrescaleFactors[0]);
}

// A frame without DQT is dequantised with the tables of the frame before.
TEST_F(Decoder, DequantisationTablesPersistAcrossFrames) {
  const Bytes q30 = TurboFrame(PictureKind::Natural, 30, 0);
  const Bytes q90 = TurboFrame(PictureKind::Natural, 90, 0);
  // the q90 data under the q30 tables, once with q30's segments, once relying on them
  Bytes q90WithQ30Tables = Without(q90, 0xDB);
  Bytes tables;
  for (const SegmentAt& s : Segments(q30))
    if (s.marker == 0xDB)
      tables.insert(tables.end(), q30.begin() + static_cast<std::ptrdiff_t>(s.offset),
                    q30.begin() + static_cast<std::ptrdiff_t>(s.offset + s.length));
  q90WithQ30Tables.insert(q90WithQ30Tables.begin() + 20, tables.begin(), tables.end());
  ASSERT_EQ(Decode(q90WithQ30Tables), DecodeOutcome::Shown);
  const Bitmap expected = Shown();

  codec_ = std::make_unique<CodecContext>();
  ASSERT_EQ(Decode(q30), DecodeOutcome::Shown);
  ASSERT_EQ(Decode(Without(q90, 0xDB)), DecodeOutcome::Shown);
  EXPECT_EQ(Shown(), expected);
}

// Before any DQT the program's own tables are in force: our encoder's streams, which carry
// the same tables, decode alike with and without their DQT segments.
TEST_F(Decoder, ProgramTablesAreInForceAtStart) {
  EXPECT_EQ(Table(0), Prescale(LumaQuantNatural));
  EXPECT_EQ(Table(1), Prescale(ChromaQuantNatural));
}

// ---------------------------------------------------------------------------------------------
// Frames that are dropped by the header scan leave the bitmap alone.

TEST_F(Decoder, HeaderScanFailures) {
  const Bytes good = TurboFrame(PictureKind::Synthetic, 75, 0);
  Bytes noSos = good;
  noSos[Segments(good).back().offset + 1] = 0xDB;  // FF DB 00 0C: no pattern, stepped over
  Bytes app0Only(OwnHeader.begin(), OwnHeader.begin() + 20);
  app0Only.insert(app0Only.end(), {0xFF, 0xD9});
  Bytes sosCut(OwnHeader.begin(), OwnHeader.begin() + 20);
  sosCut.insert(sosCut.end(), {0xFF, 0xDA, 0x00, 0x0C, 0x03, 0x01, 0x00, 0xFF, 0xD9});
  Bytes lengthPastEnd(OwnHeader.begin(), OwnHeader.begin() + 20);
  lengthPastEnd.insert(lengthPastEnd.end(), {0xFF, 0xFE, 0xFF, 0xF0, 0x00, 0xFF, 0xD9});
  Bytes tinyApp0{0xFF, 0xD8, 0xFF, 0xE0, 0xFF, 0xD9};
  Bytes tooLong = Frame({}, Bytes(JpegWorkBufferSize + 1, 0x00));
  tooLong.insert(tooLong.end(), {0xFF, 0xD9});
  const struct {
    const char* name;
    const Bytes* frame;
    DecodeOutcome outcome;
  } cases[] = {
      {"no SOS", &noSos, DecodeOutcome::NoScan},
      {"APP0 then EOI", &app0Only, DecodeOutcome::NoScan},
      {"SOS header runs past the end", &sosCut, DecodeOutcome::NoScan},
      {"a length past the end", &lengthPastEnd, DecodeOutcome::NoScan},
      {"APP0 length past the end", &tinyApp0, DecodeOutcome::NoScan},
      {"scan larger than the work buffer", &tooLong, DecodeOutcome::ScanTooLong},
  };
  for (const auto& c : cases) {
    std::memset(codec_->displayBitmap.bytes, 0x5C, DisplayBitmapSize);
    EXPECT_EQ(Decode(*c.frame), c.outcome) << c.name;
    EXPECT_EQ(Shown(), Bitmap(DisplayBitmapSize, 0x5C)) << c.name;
  }
}

// A SOF0 of a layout the decoder does not decode (other sampling, precision, no size) or of a
// size beyond the largest picture drops the frame before anything is written.
TEST_F(Decoder, FrameHeadersOutsideTheLayoutsAreDropped) {
  const Bytes good = TurboFrame(PictureKind::Synthetic, 75, 0);
  std::size_t sof = 0;
  for (const SegmentAt& s : Segments(good))
    if (s.marker == 0xC0) sof = s.offset;
  ASSERT_NE(sof, 0u);
  ASSERT_EQ(good[sof + 11], 0x21);
  struct Case {
    const char* name;
    std::size_t offset;  // within the SOF0
    std::uint8_t value;
    DecodeOutcome outcome;
  };
  const Case cases[] = {
      {"luma 1x1 (4:4:4)", 11, 0x11, DecodeOutcome::UnsupportedLayout},
      {"luma 1x2", 11, 0x12, DecodeOutcome::UnsupportedLayout},
      {"luma 4x1", 11, 0x41, DecodeOutcome::UnsupportedLayout},
      {"Cb 2x1", 14, 0x21, DecodeOutcome::UnsupportedLayout},
      {"Cr 1x2", 17, 0x12, DecodeOutcome::UnsupportedLayout},
      {"12-bit samples", 4, 12, DecodeOutcome::UnsupportedLayout},
      {"height 0", 5, 0, DecodeOutcome::UnsupportedLayout},
      {"width 2,368", 7, 0x09, DecodeOutcome::FrameTooLarge},
      {"height 1,264", 5, 0x04, DecodeOutcome::FrameTooLarge},
  };
  for (const Case& c : cases) {
    Bytes frame = good;
    frame[sof + c.offset] = c.value;
    if (c.offset == 5 && c.value == 0) frame[sof + 6] = 0;
    codec_ = std::make_unique<CodecContext>();
    std::memset(codec_->displayBitmap.bytes, 0x5C, DisplayBitmapSize);
    EXPECT_EQ(Decode(frame), c.outcome) << c.name;
    EXPECT_EQ(Shown(), Bitmap(DisplayBitmapSize, 0x5C)) << c.name;
    EXPECT_EQ(codec_->frameWidth, DisplayWidth) << c.name;
    EXPECT_EQ(codec_->frameHeight, DisplayHeight) << c.name;
  }
  // the largest picture is decoded (from a scan made for a smaller one: after its end, from
  // zero bits, which form invalid codes)
  Bytes largest = good;
  largest[sof + 5] = 0x04, largest[sof + 6] = 0x40;  // 1,088
  largest[sof + 7] = 0x07, largest[sof + 8] = 0x80;  // 1,920
  EXPECT_EQ(Decode(largest), DecodeOutcome::InvalidCode);
  EXPECT_EQ(codec_->frameWidth, MaxFrameWidth);
  EXPECT_EQ(codec_->frameHeight, MaxFrameHeight);
}

// A DQT whose 64 values would run past the end of the frame changes nothing.
TEST_F(Decoder, TruncatedDqtLeavesItsTable) {
  Bytes frame(OwnHeader.begin(), OwnHeader.begin() + 20);
  frame.insert(frame.end(), {0xFF, 0xDB, 0x00, 0x43, 0x00});
  frame.insert(frame.end(), 30, 0x01);
  frame.insert(frame.end(), {0xFF, 0xD9});
  EXPECT_EQ(Decode(frame), DecodeOutcome::NoScan);
  EXPECT_EQ(Table(0), Prescale(LumaQuantNatural));
}

// Data that end before the 600th MCU: the EOI's bytes are read as data, then the reader
// supplies zero bits, and the loop finishes all 600 MCUs, the decoded ones intact.
TEST_F(Decoder, DataEndingEarlyStillFinish) {
  Scan scan;
  scan.Block(true, 4).Block(true, 0).Block(false, 0).Block(false, 0).EmptyMcus(9);
  const DecodeOutcome outcome = Decode(Frame({Dqt(0, 8)}, scan.Finish()));
  EXPECT_TRUE(outcome == DecodeOutcome::Shown || outcome == DecodeOutcome::InvalidCode);
  EXPECT_EQ(Luma(0, 0), 132);
  EXPECT_EQ(Luma(159, 7), 132);
  const DecodeOutcome empty = Decode(Frame({Segment(0xDD, {0x00, 0x01})}, {0xFF, 0xD9}));
  EXPECT_TRUE(empty == DecodeOutcome::Shown || empty == DecodeOutcome::InvalidCode);
}

// Frames of the largest size with hostile scans: fill bytes without end (which would keep the
// restart handling's fill-byte loop going on supplied bytes), random bytes, markers. The
// frames live in exactly-sized heap buffers, so the sanitizer sees any read past them.
TEST_F(Decoder, LargestHostileFramesEnd) {
  constexpr std::size_t size = 153'600;
  std::mt19937 rng(99);
  for (int kind = 0; kind < 4; ++kind) {
    Bytes body(size - 20 - 6 - 14 - 2);
    for (std::size_t i = 0; i < body.size(); ++i) {
      switch (kind) {
        case 0:
          body[i] = 0xFF;
          break;
        case 1:
          body[i] = static_cast<std::uint8_t>(rng());
          break;
        case 2:
          body[i] = (i % 2 == 0) ? 0xFF : static_cast<std::uint8_t>(0xD0 + i % 8);
          break;
        default:
          body[i] = i < body.size() - 3 ? 0x00 : 0xFF;
          break;
      }
    }
    body.insert(body.end(), {0xFF, 0xD9});
    Bytes frame = Frame({Segment(0xDD, {0x00, 0x01})}, body);
    ASSERT_EQ(frame.size(), size);
    const DecodeOutcome outcome = Decode(frame);
    EXPECT_TRUE(outcome == DecodeOutcome::Shown || outcome == DecodeOutcome::InvalidCode) << kind;
  }
}

// The decoder's sequence reader against the byte-at-a-time reference reader: the same
// outcome and the same bitmap for real frames, damaged copies of them (flipped bits, inserted
// markers, fill bytes, cut-off data) and random scans with restart intervals.
TEST_F(Decoder, MatchesTheReferenceReaderOnAnyFrame) {
  std::mt19937 rng(2024);
  std::vector<Bytes> frames;
  for (PictureKind kind : {PictureKind::Natural, PictureKind::Synthetic, PictureKind::HighDetail})
    for (unsigned restart : {0u, 1u, 7u}) frames.push_back(TurboFrame(kind, 70, restart));
  // 4:2:0 and sizes that end in partial MCUs
  for (unsigned restart : {0u, 3u})
    frames.push_back(
        ReferenceEncode(MakePicture(PictureKind::Natural, 118, 75), 70, restart, 118, 75, 2));
  frames.push_back(ReferenceEncode(MakePicture(PictureKind::HighDetail, 90, 61), 70, 2, 90, 61, 1));
  const std::size_t real = frames.size();
  for (std::size_t i = 0; i < 60; ++i) {
    Bytes f = frames[i % real];
    const std::size_t sos = Segments(f).back().offset + 14;
    switch (i % 5) {
      case 0:  // flipped bits
        for (int n = 0; n < 8; ++n)
          f[sos + rng() % (f.size() - sos - 2)] ^= static_cast<std::uint8_t>(1u << (rng() % 8));
        break;
      case 1:  // markers and fill bytes dropped in
        for (int n = 0; n < 6; ++n) {
          const auto at =
              f.begin() + static_cast<std::ptrdiff_t>(sos + rng() % (f.size() - sos - 2));
          const std::uint8_t second =
              n % 2 == 0 ? static_cast<std::uint8_t>(0xD0 + rng() % 8) : 0xFF;
          f.insert(at, {0xFF, 0xFF, second});
        }
        break;
      case 2:  // cut off
        f.resize(sos + (f.size() - sos) / (2 + i % 3));
        f.insert(f.end(), {0xFF, 0xD9});
        break;
      case 3: {  // random data under a short restart interval
        Bytes body(2000 + rng() % 20000);
        for (auto& v : body) v = static_cast<std::uint8_t>(rng() % 4 == 0 ? 0xFF : rng());
        body.insert(body.end(), {0xFF, 0xD9});
        f = Frame({Segment(0xDD, {0x00, static_cast<std::uint8_t>(1 + rng() % 9)})}, body);
        break;
      }
      default: {  // stuffed zeros and fill bytes around every restart marker
        Bytes g(f.begin(), f.begin() + static_cast<std::ptrdiff_t>(sos));
        for (std::size_t j = sos; j < f.size(); ++j) {
          if (f[j] == 0xFF && j + 1 < f.size() && (f[j + 1] & 0xF8) == 0xD0)
            g.insert(g.end(), rng() % 2 ? 3 : 1, 0xFF);
          g.push_back(f[j]);
        }
        f = g;
      }
    }
    frames.push_back(f);
  }
  for (std::size_t i = 0; i < frames.size(); ++i) {
    codec_ = std::make_unique<CodecContext>();
    const DecodeOutcome reference =
        DecodeMjpegFrameReference(*codec_, frames[i].data(), frames[i].data() + frames[i].size());
    const Bitmap expected = Shown();
    codec_ = std::make_unique<CodecContext>();
    const DecodeOutcome outcome = Decode(frames[i]);
    ASSERT_EQ(outcome, reference) << "frame " << i;
    ASSERT_EQ(Shown(), expected) << "frame " << i;
    if (i < real) {
      EXPECT_EQ(outcome, DecodeOutcome::Shown) << "frame " << i;
    }
  }
}

}  // namespace
