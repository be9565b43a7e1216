// The pictures camsim streams (FrameSource.h): the moving test pattern, its JPEG encoding
// through libjpeg, and the --frames files. Runs on each session's thread.
#include "FrameSource.h"

#include <algorithm>
#include <cerrno>
#include <csetjmp>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>
#include <system_error>

// jpeglib.h needs std::size_t and FILE declared first.
#include <jpeglib.h>

namespace camsim {
namespace {

// Last resort in LoadFrameFiles for a file of 153,600 bytes when neither its name nor an offered
// size settles what it is.
constexpr std::size_t YuyvFrameBytes = 320 * 240 * 2;
// Checked before the buffer is allocated, so a huge file costs no memory. The error text in
// LoadFrameFiles spells this limit out and has to change with it. At two bytes a pixel it admits
// YUYV pictures of up to 8,388,608 pixels.
constexpr std::size_t MaxFileBytes = 16 << 20;

// 5 x 7 digits, one byte per row, bit 4 the leftmost column.
constexpr std::uint8_t DigitGlyphs[10][7] = {
    {0x0E, 0x11, 0x13, 0x15, 0x19, 0x11, 0x0E}, {0x04, 0x0C, 0x04, 0x04, 0x04, 0x04, 0x0E},
    {0x0E, 0x11, 0x01, 0x02, 0x04, 0x08, 0x1F}, {0x1F, 0x02, 0x04, 0x02, 0x01, 0x11, 0x0E},
    {0x02, 0x06, 0x0A, 0x12, 0x1F, 0x02, 0x02}, {0x1F, 0x10, 0x1E, 0x01, 0x01, 0x11, 0x0E},
    {0x06, 0x08, 0x10, 0x1E, 0x11, 0x11, 0x0E}, {0x1F, 0x01, 0x02, 0x04, 0x08, 0x08, 0x08},
    {0x0E, 0x11, 0x11, 0x0E, 0x11, 0x11, 0x0E}, {0x0E, 0x11, 0x11, 0x0F, 0x01, 0x02, 0x0C},
};

// Glyph cells: 5 x 7 pixels with a column and two rows of space, scaled to the picture.
constexpr std::uint32_t GlyphWidth = 5;
constexpr std::uint32_t GlyphHeight = 7;
constexpr std::uint32_t CellWidth = GlyphWidth + 1;
constexpr std::uint32_t CellHeight = GlyphHeight + 2;
// Shifted right by the column number to test a glyph row: column 0 tests 0x10, column 4 tests
// 0x01.
constexpr std::uint8_t GlyphLeftColumn = 0x10;
constexpr std::uint32_t RowsPerGlyphScale = 60;  // a glyph pixel per 60 rows of picture

// BT.601 studio range: black, white and neutral chroma.
constexpr std::uint8_t LumaBlack = 16;
constexpr std::uint8_t LumaWhite = 235;
constexpr std::uint8_t ChromaNeutral = 128;

// The pattern is made in whole JPEG MCUs of 4:2:2: 16 x 8 pixels.
constexpr std::uint32_t McuWidth = 16;
constexpr std::uint32_t McuHeight = 8;
constexpr std::uint32_t BarCount = 8;
constexpr std::uint32_t ScrollPerFrame = 4;  // pixels
constexpr std::uint32_t PackedBitsPerPixel = 16;

// Colour bars in BT.601 studio range: white, yellow, cyan, green, magenta, red, blue, black.
constexpr std::uint8_t BarY[BarCount] = {235, 210, 170, 145, 106, 81, 41, 16};
constexpr std::uint8_t BarCb[BarCount] = {128, 16, 166, 54, 202, 90, 240, 128};
constexpr std::uint8_t BarCr[BarCount] = {128, 146, 16, 34, 222, 240, 110, 128};

// mgr must stay the first member: libjpeg hands back only a pointer to it, and OnJpegError casts
// that pointer to the whole struct to reach the jump buffer.
struct JpegError {
  jpeg_error_mgr mgr;
  std::jmp_buf jump;
};

// Replaces libjpeg's default error_exit, which would end the whole process. libjpeg requires that
// this handler does not return, so it jumps back to the setjmp in EncodeJpeg or DecodeJpeg,
// whichever filled in the jump buffer.
[[noreturn]] void OnJpegError(j_common_ptr cinfo) {
  auto* err = reinterpret_cast<JpegError*>(cinfo->err);
  std::longjmp(err->jump, 1);
}

}  // namespace

namespace {

// "NAME.WxH.yuyv": the size in the file's name, or none.
std::optional<FrameSize> SizeInName(const std::string& path) {
  const std::string suffix = ".yuyv";
  if (path.size() <= suffix.size() ||
      path.compare(path.size() - suffix.size(), suffix.size(), suffix) != 0)
    return std::nullopt;
  const std::string stem = path.substr(0, path.size() - suffix.size());
  // The last dot of the stem, so other dots in the name do no harm: "a.b.640x480.yuyv" leaves
  // "640x480" to be scanned.
  const std::size_t dot = stem.rfind('.');
  if (dot == std::string::npos) return std::nullopt;
  unsigned width = 0, height = 0;
  char end = 0;
  // Exactly two conversions must succeed: "640x480" gives 2, while "640x480a" also fills the
  // trailing %c, gives 3 and is refused. Five digits at most keep the numbers from overflowing,
  // and the range check comes before the narrowing to 16 bits below.
  if (std::sscanf(stem.c_str() + dot + 1, "%5ux%5u%c", &width, &height, &end) != 2 || width == 0 ||
      height == 0 || width > MaxFrameSide || height > MaxFrameSide)
    return std::nullopt;
  return FrameSize{static_cast<std::uint16_t>(width), static_cast<std::uint16_t>(height)};
}

std::size_t YuyvBytes(FrameSize size) { return std::size_t{size.width} * size.height * 2; }

}  // namespace

// The order counts, because LoadFrameFiles takes the first size whose byte count fits. Sizes that
// several formats share appear more than once.
std::vector<FrameSize> UncompressedFrameSizes(const DeviceModel& model) {
  std::vector<FrameSize> sizes;
  for (const InterfaceInfo& interface : model.interfaces)
    for (const FormatInfo& format : interface.formats)
      if (format.kind == FormatKind::Uncompressed)
        for (const FrameInfo& frame : format.frames) sizes.push_back({frame.wWidth, frame.wHeight});
  return sizes;
}

// Stops at the first bad file; files accepted before it stay in `out`, so the caller should not
// use `out` after a false return.
bool LoadFrameFiles(const std::vector<std::string>& paths, const std::vector<FrameSize>& offered,
                    FrameFiles& out, std::string& error) {
  for (const auto& path : paths) {
    std::ifstream in(path, std::ios::binary);
    if (!in) {
      error = path + ": " + std::generic_category().message(errno);
      return false;
    }
    std::vector<std::uint8_t> bytes;
    in.seekg(0, std::ios::end);
    // The position at the end is the file's length; it is -1 when the stream cannot seek, which
    // the next check turns into an error.
    const std::streamoff size = in.tellg();
    if (size < 0 || static_cast<std::uint64_t>(size) > MaxFileBytes) {
      error = path + ": not a readable file of at most 16 MiB";
      return false;
    }
    in.seekg(0);
    bytes.resize(static_cast<std::size_t>(size));
    in.read(reinterpret_cast<char*>(bytes.data()), size);
    if (!in) {
      error = path + ": read error";
      return false;
    }
    // The content is tested before the name, so a file that begins with FF D8 is taken as JPEG
    // even if it is called NAME.WxH.yuyv. Nothing past these two bytes is examined here.
    if (bytes.size() >= 2 && bytes[0] == 0xFF && bytes[1] == 0xD8) {
      out.jpeg.push_back(std::move(bytes));
      continue;
    }
    std::optional<FrameSize> named = SizeInName(path);
    // A size in the name is binding: a file of another length is an error and does not fall
    // through to the offered sizes.
    if (named && YuyvBytes(*named) != bytes.size()) {
      error = path + ": " + std::to_string(bytes.size()) + " bytes, not the " +
              std::to_string(YuyvBytes(*named)) + " of a YUYV frame of the size in its name";
      return false;
    }
    // The `!named` condition keeps a size from the name and ends the search at the first match.
    // Lengths can be ambiguous: 153,600 bytes fit both 320x240 and 640x120, and the one listed
    // earlier wins.
    for (std::size_t i = 0; !named && i < offered.size(); ++i)
      if (YuyvBytes(offered[i]) == bytes.size()) named = offered[i];
    if (!named && bytes.size() == YuyvFrameBytes) named = FrameSize{320, 240};
    if (!named) {
      error = path +
              ": neither a JPEG file (FF D8) nor a YUYV frame of an offered size (W x H x "
              "2 bytes, or the size in the name NAME.WxH.yuyv)";
      return false;
    }
    out.yuyv.push_back({*named, std::move(bytes)});
  }
  return true;
}

// `controls` is kept as a reference, so the caller's object must outlive this source; the files
// are kept alive by the shared pointer.
FrameSource::FrameSource(std::shared_ptr<const FrameFiles> files, int quality,
                         const ControlValues& controls)
    : files_(std::move(files)), quality_(quality), controls_(controls) {}

FrameSource::~FrameSource() = default;

void FrameSource::Pattern(std::uint32_t width, std::uint32_t height, std::uint64_t seq) {
  // Rounds up to whole MCUs: a 100x90 picture gets planes of 112x96. EncodeJpeg reads complete
  // blocks, so the padding has to exist and hold picture data.
  planeWidth_ = (width + McuWidth - 1) / McuWidth * McuWidth;
  planeHeight_ = (height + McuHeight - 1) / McuHeight * McuHeight;
  const std::uint32_t cw = planeWidth_ / 2;
  y_.resize(std::size_t{planeWidth_} * planeHeight_);
  cb_.resize(std::size_t{cw} * planeHeight_);
  cr_.resize(std::size_t{cw} * planeHeight_);

  // Eight bars that scroll to the left by 4 pixels per frame; one chroma sample per pair.
  const std::uint32_t barWidth = std::max<std::uint32_t>(2, width / BarCount) & ~1u;
  // Wraps after one full cycle of bars: at width 640 a bar is 80 pixels and the cycle 640, so
  // frame 160 is back at shift 0. Both the shift and the bar width are even, so the two pixels
  // that share a chroma sample fall in the same bar.
  const std::uint64_t shift = (seq * ScrollPerFrame) % (std::uint64_t{barWidth} * BarCount);
  for (std::uint32_t x = 0; x < planeWidth_; x += 2) {
    const auto bar = static_cast<std::size_t>(((x + shift) / barWidth) % BarCount);
    y_[x] = y_[x + 1] = BarY[bar];
    cb_[x / 2] = BarCb[bar];
    cr_[x / 2] = BarCr[bar];
  }
  // All rows of the bars are alike, so row 0 is computed once and copied down, padding rows
  // included.
  for (std::uint32_t row = 1; row < planeHeight_; ++row) {
    std::memcpy(&y_[std::size_t{row} * planeWidth_], &y_[0], planeWidth_);
    std::memcpy(&cb_[std::size_t{row} * cw], &cb_[0], cw);
    std::memcpy(&cr_[std::size_t{row} * cw], &cr_[0], cw);
  }

  // The frame counter: white digits on a black box in the top-left corner.
  char text[24];
  // A 64-bit number has at most 20 digits, so text never truncates it and `digits` is the true
  // length.
  const int digits = std::snprintf(text, sizeof text, "%llu", static_cast<unsigned long long>(seq));
  // A height of 480 gives 8 picture pixels per glyph pixel; heights below 120 give 1.
  const std::uint32_t scale = std::max<std::uint32_t>(1, height / RowsPerGlyphScale);
  const std::uint32_t cellW = CellWidth * scale, cellH = CellHeight * scale;
  // One cell per digit plus a left margin of one glyph pixel, cut at the picture's edge. At height
  // 480, frame 12 gets a box of 2 * 48 + 8 = 104 by 72 pixels.
  const std::uint32_t boxW =
      std::min<std::uint32_t>(width, cellW * static_cast<std::uint32_t>(digits) + scale);
  const std::uint32_t boxH = std::min<std::uint32_t>(height, cellH);
  for (std::uint32_t row = 0; row < boxH; ++row) {
    std::memset(&y_[std::size_t{row} * planeWidth_], LumaBlack, boxW);
    // Rounded up so that a box of odd width also covers the chroma sample of its last pixel.
    std::memset(&cb_[std::size_t{row} * cw], ChromaNeutral, (boxW + 1) / 2);
    std::memset(&cr_[std::size_t{row} * cw], ChromaNeutral, (boxW + 1) / 2);
  }
  for (int i = 0; i < digits; ++i) {
    const auto& glyph = DigitGlyphs[text[i] - '0'];
    for (std::uint32_t gy = 0; gy < GlyphHeight; ++gy)
      for (std::uint32_t gx = 0; gx < GlyphWidth; ++gx) {
        if (!(glyph[gy] & (GlyphLeftColumn >> gx))) continue;
        for (std::uint32_t sy = 0; sy < scale; ++sy)
          for (std::uint32_t sx = 0; sx < scale; ++sx) {
            const std::uint32_t px =
                scale + static_cast<std::uint32_t>(i) * cellW + gx * scale + sx;
            const std::uint32_t py = scale + gy * scale + sy;
            // Digits that do not fit a small picture are clipped here. Only luma is written: the
            // box has already made the chroma neutral, which turns the digits white.
            if (px < width && py < height) y_[std::size_t{py} * planeWidth_ + px] = LumaWhite;
          }
      }
  }
}

// Encodes the planes as they stand, so Pattern or DecodeJpeg must have filled them for this same
// width and height. `out` is written only on success, and Make relies on that.
bool FrameSource::EncodeJpeg(std::uint32_t width, std::uint32_t height,
                             std::vector<std::uint8_t>& out) {
  jpeg_compress_struct cinfo;
  JpegError err;
  unsigned char* buffer = nullptr;
  unsigned long size = 0;
  cinfo.err = jpeg_std_error(&err.mgr);
  err.mgr.error_exit = OnJpegError;
  // Nothing with a destructor lives between here and the last libjpeg call.
  if (setjmp(err.jump) != 0) {
    jpeg_destroy_compress(&cinfo);
    std::free(buffer);
    return false;
  }
  jpeg_create_compress(&cinfo);
  // With a null buffer and size 0, libjpeg allocates the output itself; it belongs to this
  // function, which has to free it.
  jpeg_mem_dest(&cinfo, &buffer, &size);
  cinfo.image_width = width;
  cinfo.image_height = height;
  cinfo.input_components = 3;
  cinfo.in_color_space = JCS_YCbCr;
  // Reads in_color_space, so that must be set first; the sampling factors come later because this
  // call would overwrite them.
  jpeg_set_defaults(&cinfo);
  jpeg_set_quality(&cinfo, quality_, TRUE);
  // The planes are already Y'CbCr and subsampled, so libjpeg's colour conversion and downsampling
  // are bypassed. In return the sampling factors below must describe the planes exactly.
  cinfo.raw_data_in = TRUE;
  cinfo.write_JFIF_header = TRUE;
  cinfo.comp_info[0].h_samp_factor = 2;
  cinfo.comp_info[0].v_samp_factor = 1;
  cinfo.comp_info[1].h_samp_factor = cinfo.comp_info[2].h_samp_factor = 1;
  cinfo.comp_info[1].v_samp_factor = cinfo.comp_info[2].v_samp_factor = 1;
  // Counted in MCUs, so this is one MCU row: 40 at width 640.
  cinfo.restart_interval = static_cast<unsigned>((width + McuWidth - 1) / McuWidth);
  cinfo.dct_method = JDCT_ISLOW;
  jpeg_start_compress(&cinfo, TRUE);
  const std::uint32_t cw = planeWidth_ / 2;
  JSAMPROW rowsY[McuHeight], rowsCb[McuHeight], rowsCr[McuHeight];
  JSAMPARRAY planes[3] = {rowsY, rowsCb, rowsCr};
  // Each pass writes 8 rows. At height 90 the last pass starts at row 88 and reads up to row 95,
  // which exists only because the planes are padded.
  while (cinfo.next_scanline < cinfo.image_height) {
    const std::uint32_t top = cinfo.next_scanline;
    for (std::uint32_t r = 0; r < McuHeight; ++r) {
      rowsY[r] = &y_[std::size_t{top + r} * planeWidth_];
      rowsCb[r] = &cb_[std::size_t{top + r} * cw];
      rowsCr[r] = &cr_[std::size_t{top + r} * cw];
    }
    jpeg_write_raw_data(&cinfo, planes, McuHeight);
  }
  jpeg_finish_compress(&cinfo);
  jpeg_destroy_compress(&cinfo);
  // Valid only after jpeg_finish_compress, which flushes the data and sets the final buffer and
  // size.
  out.assign(buffer, buffer + size);
  std::free(buffer);
  return true;
}

// Works in place on the whole planes, padding included, so it must run once per picture, after the
// planes are filled and before they are packed or encoded.
void FrameSource::AdjustPlanes(const PictureAdjustment& adjustment) {
  for (std::uint8_t& y : y_) y = adjustment.Luma(y);
  for (std::uint8_t& c : cb_) c = adjustment.Chroma(c);
  for (std::uint8_t& c : cr_) c = adjustment.Chroma(c);
}

// Replaces whatever picture the planes held. `width` and `height` are the file's own, not the
// committed frame's, and may already be set when the result is false.
bool FrameSource::DecodeJpeg(const std::vector<std::uint8_t>& file, std::uint32_t& width,
                             std::uint32_t& height) {
  jpeg_decompress_struct cinfo;
  JpegError err;
  cinfo.err = jpeg_std_error(&err.mgr);
  err.mgr.error_exit = OnJpegError;
  // Nothing with a destructor lives between here and the last libjpeg call.
  if (setjmp(err.jump) != 0) {
    jpeg_destroy_decompress(&cinfo);
    return false;
  }
  jpeg_create_decompress(&cinfo);
  jpeg_mem_src(&cinfo, file.data(), static_cast<unsigned long>(file.size()));
  jpeg_read_header(&cinfo, TRUE);
  // Must stand between reading the header, which picks a default output colour space, and starting
  // the decompression, which uses it.
  cinfo.out_color_space = JCS_YCbCr;
  jpeg_start_decompress(&cinfo);
  width = cinfo.output_width;
  height = cinfo.output_height;
  if (cinfo.output_components != 3 || width == 0 || height == 0 || width > MaxFrameSide ||
      height > MaxFrameSide) {
    jpeg_destroy_decompress(&cinfo);
    return false;
  }
  planeWidth_ = (width + McuWidth - 1) / McuWidth * McuWidth;
  planeHeight_ = (height + McuHeight - 1) / McuHeight * McuHeight;
  const std::uint32_t cw = planeWidth_ / 2;
  // Assigned rather than resized: the loop below writes only the picture's own pixels, and the
  // padding would otherwise keep parts of an earlier picture that EncodeJpeg would then encode.
  y_.assign(std::size_t{planeWidth_} * planeHeight_, LumaBlack);
  cb_.assign(std::size_t{cw} * planeHeight_, ChromaNeutral);
  cr_.assign(std::size_t{cw} * planeHeight_, ChromaNeutral);
  // A member rather than a local vector, since a jump out of libjpeg would skip a local's
  // destructor.
  row_.resize(std::size_t{width} * 3);
  const std::uint8_t* row = row_.data();
  while (cinfo.output_scanline < height) {
    // Taken before the read, because jpeg_read_scanlines advances output_scanline.
    const std::uint32_t r = cinfo.output_scanline;
    JSAMPROW rows[1] = {row_.data()};
    jpeg_read_scanlines(&cinfo, rows, 1);
    for (std::uint32_t x = 0; x < width; ++x) y_[std::size_t{r} * planeWidth_ + x] = row[3 * x];
    // 4:2:2: one chroma sample per pair of pixels, the first of the pair's.
    for (std::uint32_t x = 0; x < width; x += 2) {
      cb_[std::size_t{r} * cw + x / 2] = row[3 * x + 1];
      cr_[std::size_t{r} * cw + x / 2] = row[3 * x + 2];
    }
  }
  jpeg_finish_decompress(&cinfo);
  jpeg_destroy_decompress(&cinfo);
  return true;
}

void FrameSource::Make(const FormatInfo& format, const FrameInfo& frame, std::uint64_t seq,
                       std::vector<std::uint8_t>& out) {
  out.clear();
  const std::uint32_t w = frame.wWidth, h = frame.wHeight;
  if (w == 0 || h == 0) return;
  // Read once per picture, so that all its pixels get the same adjustment even if a control
  // changes meanwhile.
  const PictureAdjustment adjustment = controls_.Picture();
  if (format.kind == FormatKind::Mjpeg) {
    if (!files_->jpeg.empty()) {
      const std::vector<std::uint8_t>& file = files_->jpeg[nextJpeg_];
      // Moves on before the file is used, so a file that cannot be decoded does not hold up the
      // rotation.
      nextJpeg_ = (nextJpeg_ + 1) % files_->jpeg.size();
      std::uint32_t fileWidth = 0, fileHeight = 0;
      // With neutral controls the decoder is not even called. A file that cannot be decoded is
      // sent unadjusted instead of giving an empty frame.
      if (adjustment.Neutral() || !DecodeJpeg(file, fileWidth, fileHeight)) {
        out = file;
        return;
      }
      AdjustPlanes(adjustment);
      // Encoded at the file's size, not at w x h, just as an untouched file would be sent.
      if (!EncodeJpeg(fileWidth, fileHeight, out)) out = file;
      return;
    }
    Pattern(w, h, seq);
    if (!adjustment.Neutral()) AdjustPlanes(adjustment);
    if (!EncodeJpeg(w, h, out)) out.clear();
    return;
  }
  if (format.kind != FormatKind::Uncompressed) return;
  // A format that states 0 bits per pixel is treated as packed 16-bit.
  const std::uint32_t bpp = format.bBitsPerPixel ? format.bBitsPerPixel : PackedBitsPerPixel;
  if (bpp == PackedBitsPerPixel) {
    // The files of the committed size, in turn (a file of another size is skipped).
    const std::size_t count = files_->yuyv.size();
    for (std::size_t i = 0; i < count; ++i) {
      // Starts at the file after the one last sent and wraps: with three files and nextYuyv_ at 2,
      // the order tried is 2, 0, 1. If none has the committed size, nextYuyv_ stays put and the
      // pattern is made instead.
      const YuyvFile& file = files_->yuyv[(nextYuyv_ + i) % count];
      if (file.size.width != w || file.size.height != h) continue;
      out = file.bytes;
      nextYuyv_ = (nextYuyv_ + i + 1) % count;
      if (!adjustment.Neutral())
        for (std::size_t k = 0; k + 1 < out.size(); k += 2) {
          // In YUYV data the even bytes are luma and the odd ones chroma.
          out[k] = adjustment.Luma(out[k]);
          out[k + 1] = adjustment.Chroma(out[k + 1]);
        }
      return;
    }
  }
  Pattern(w, h, seq);
  if (!adjustment.Neutral()) AdjustPlanes(adjustment);
  // 640x480 at 12 bits gives 460,800 bytes; the product is formed in size_t before the division.
  const std::size_t bytes = std::size_t{w} * h * bpp / 8;
  if (bpp != PackedBitsPerPixel) {
    // Planar and other layouts: the luma plane first, neutral chroma after it.
    out.assign(bytes, ChromaNeutral);
    // Both limits guard formats of fewer than 8 bits per pixel, whose frame is shorter than a luma
    // plane. At 640x480 and 12 bits, luma fills 307,200 bytes and the other 153,600 stay neutral.
    for (std::uint32_t row = 0; row < h && std::size_t{row} * w < bytes; ++row)
      std::memcpy(&out[std::size_t{row} * w], &y_[std::size_t{row} * planeWidth_],
                  std::min<std::size_t>(w, bytes - std::size_t{row} * w));
    return;
  }
  // Only the first four GUID bytes are compared; any other 16-bit format is packed in YUY2 order.
  const bool uyvy = std::memcmp(format.guid.data(), "UYVY", 4) == 0;
  out.resize(bytes);
  const std::uint32_t cw = planeWidth_ / 2;
  std::uint8_t* p = out.data();
  for (std::uint32_t row = 0; row < h; ++row) {
    const std::uint8_t* ys = &y_[std::size_t{row} * planeWidth_];
    const std::uint8_t* us = &cb_[std::size_t{row} * cw];
    const std::uint8_t* vs = &cr_[std::size_t{row} * cw];
    for (std::uint32_t x = 0; x + 1 < w; x += 2, p += 4) {
      if (uyvy) {
        p[0] = us[x / 2], p[1] = ys[x], p[2] = vs[x / 2], p[3] = ys[x + 1];
      } else {
        p[0] = ys[x], p[1] = us[x / 2], p[2] = ys[x + 1], p[3] = vs[x / 2];
      }
    }
    // An odd width leaves one pixel without a partner. Its two bytes keep each row at 2 * w bytes,
    // so width 5 takes 8 + 2 = 10 and `p` ends exactly at the end of `out`.
    if (w % 2) *p++ = ys[w - 1], *p++ = us[w / 2];
  }
}

}  // namespace camsim
