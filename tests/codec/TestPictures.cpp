// The test pictures and the libjpeg-turbo reference codec of the codec tests and benchmarks
// (TestPictures.h).
#include "TestPictures.h"

#include <jpeglib.h>

#include <cmath>
#include <csetjmp>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>

namespace {
// Clamps before the cast, because converting an out-of-range double to an 8-bit integer is
// undefined. In-range fractions are cut, not rounded: 254.9 gives 254.
std::uint8_t Byte(double v) { return static_cast<std::uint8_t>(v < 0 ? 0 : v > 255 ? 255 : v); }

// Three bytes per pixel with no row padding: 320 x 240 gives 230,400.
std::size_t Bytes(int width, int height) { return static_cast<std::size_t>(width * height * 3); }
}  // namespace

const char* PictureName(PictureKind kind) {
  switch (kind) {
    case PictureKind::Natural:
      return "natural";
    case PictureKind::Synthetic:
      return "synthetic";
    case PictureKind::HighDetail:
      return "high-detail";
  }
  return "?";
}

Bitmap MakePicture(PictureKind kind, int W, int H) {
  // Takes y counted from the top and flips it to the bottom-up layout: at 320 x 240, y = 0 starts
  // at byte 239 * 960 = 229,440.
  auto Put = [W, H](Bitmap& b, int x, int y, double blue, double green, double red) {
    std::size_t at = static_cast<std::size_t>((H - 1 - y) * W * 3 + 3 * x);
    b[at] = Byte(blue);
    b[at + 1] = Byte(green);
    b[at + 2] = Byte(red);
  };
  Bitmap b(Bytes(W, H));
  // The fixed seed repeats the same picture on every run. The standard fixes the generator's
  // sequence but not the distributions' algorithms, so the bytes may differ between standard
  // libraries.
  std::mt19937 rng(1234);
  std::normal_distribution<double> grain(0.0, 3.0);
  std::uniform_int_distribution<int> any(0, 255);
  for (int y = 0; y < H; ++y) {
    for (int x = 0; x < W; ++x) {
      double fx = x / double(W), fy = y / double(H);
      switch (kind) {
        case PictureKind::Natural: {
          // sky, a hill and a sun with soft edges
          double sky = 1.0 - fy;
          double hill = 0.55 + 0.08 * std::sin(6.0 * fx) + 0.03 * std::sin(17.0 * fx + 1.0);
          // Logistic blend weight, near 0 above the hill line and near 1 below it; fy grows
          // downwards. At 0.05 below the line it is 1 / (1 + e^-3), about 0.95, which keeps the
          // edge soft.
          double ground = 1.0 / (1.0 + std::exp((hill - fy) * 60.0));
          double sun = std::exp(-(std::pow(fx - 0.7, 2) + std::pow(fy - 0.25, 2)) * 80.0);
          double texture = 10.0 * std::sin(40.0 * fx + 13.0 * fy) * std::sin(23.0 * fy);
          double red = (1 - ground) * (90 + 120 * sky) + ground * (70 + texture) + 180 * sun;
          double green = (1 - ground) * (130 + 90 * sky) + ground * (120 + texture) + 150 * sun;
          double blue = (1 - ground) * (200 + 50 * sky) + ground * (50 + texture) + 40 * sun;
          // A separate draw for each channel puts grain into the chroma as well as the luma.
          Put(b, x, y, blue + grain(rng), green + grain(rng), red + grain(rng));
          break;
        }
        case PictureKind::Synthetic: {
          // Entries are in blue, green, red order, as Put takes them, so {0, 255, 255} is yellow.
          static const int bars[8][3] = {{255, 255, 255}, {0, 255, 255}, {255, 255, 0}, {0, 255, 0},
                                         {255, 0, 255},   {0, 0, 255},   {255, 0, 0},   {0, 0, 0}};
          if (y < H / 2) {
            // Multiplying before dividing spreads the eight bars over any width. At W = 320 a bar
            // is 40 pixels wide: x = 39 gives 0, x = 40 gives 1 and x = 319 gives 7.
            const int* c = bars[8 * x / W];
            Put(b, x, y, c[0], c[1], c[2]);
          } else if (y < 3 * H / 4) {
            // Dividing by W - 1 lets the last column reach exactly 255, so the ramp runs from pure
            // red to full cyan.
            double v = 255.0 * x / (W - 1);
            Put(b, x, y, v, v, 255 - v);
          } else {
            // The 8-pixel squares line up with the 8 x 8 luma blocks of a JPEG. With chroma halved
            // horizontally, a chroma block spans 16 pixels and so has an edge inside it.
            bool on = ((x / 8) + (y / 8)) % 2 == 0;
            Put(b, x, y, on ? 230 : 20, on ? 40 : 200, on ? 20 : 90);
          }
          break;
        }
        case PictureKind::HighDetail: {
          // A step of 2.9 radians per pixel is close to pi, so the stripes nearly alternate from
          // one pixel to the next, with a period of about 2.2 pixels.
          double stripes = 127.5 + 127.5 * std::sin(x * 2.9 + y * 0.7);
          int noise = any(rng);
          bool checker = ((x + y) & 1) != 0;
          Put(b, x, y, (stripes + noise) / 2, checker ? 240 : 15, noise);
          break;
        }
      }
    }
  }
  return b;
}

Bitmap MakeUniform(std::uint8_t blue, std::uint8_t green, std::uint8_t red) {
  Bitmap b(Bytes(320, 240));
  for (std::size_t i = 0; i < b.size(); i += 3) {
    b[i] = blue;
    b[i + 1] = green;
    b[i + 2] = red;
  }
  return b;
}

Bitmap MakeNoise(std::uint32_t seed) {
  Bitmap b(Bytes(320, 240));
  std::mt19937 rng(seed);
  // Keeps the low eight bits of each draw. Without a distribution in between, a seed gives the
  // same bytes with every standard library.
  for (auto& v : b) v = static_cast<std::uint8_t>(rng());
  return b;
}

std::vector<std::uint8_t> MakeYuyvNoise(std::uint32_t seed, int width, int height) {
  std::vector<std::uint8_t> f(static_cast<std::size_t>(width * height * 2));
  std::mt19937 rng(seed);
  for (auto& v : f) v = static_cast<std::uint8_t>(rng());
  return f;
}

namespace {
// mgr must stay the first member: libjpeg hands the callbacks a pointer to it, which they cast
// back to the whole ErrorTrap.
struct ErrorTrap {
  jpeg_error_mgr mgr;
  std::jmp_buf jump;
  int warnings = 0;
  char message[JMSG_LENGTH_MAX] = {};
};
// Stands in for libjpeg's error_exit, which must not return to the library. The text is formatted
// before the jump, while the codec object still holds the error's parameters.
void OnError(j_common_ptr info) {
  auto* trap = reinterpret_cast<ErrorTrap*>(info->err);
  (*info->err->format_message)(info, trap->message);
  std::longjmp(trap->jump, 1);
}
void OnMessage(j_common_ptr info, int level) {
  // libjpeg passes -1 for a warning about corrupt data and 0 or more for trace messages, which are
  // dropped here.
  if (level < 0) ++reinterpret_cast<ErrorTrap*>(info->err)->warnings;
}
}  // namespace

std::vector<std::uint8_t> ReferenceEncode(const Bitmap& bitmap, int quality, unsigned restartMcus,
                                          int W, int H, int verticalSampling) {
  jpeg_compress_struct c{};
  ErrorTrap trap;
  c.err = jpeg_std_error(&trap.mgr);
  trap.mgr.error_exit = OnError;
  unsigned char* out = nullptr;
  unsigned long size = 0;
  // Set before the first call that can fail, since OnError jumps here. The zeroed struct lets the
  // destroy call work even if creation did not finish.
  if (setjmp(trap.jump) != 0) {
    jpeg_destroy_compress(&c);
    std::free(out);
    std::fprintf(stderr, "reference encode: %s\n", trap.message);
    std::abort();
  }
  jpeg_create_compress(&c);
  jpeg_mem_dest(&c, &out, &size);
  c.image_width = W;
  c.image_height = H;
  c.input_components = 3;
  // Must precede jpeg_set_defaults, which derives the file's colour space from it.
  c.in_color_space = JCS_EXT_BGR;
  jpeg_set_defaults(&c);
  // TRUE caps the quantiser steps at 255, as baseline JPEG requires, even at very low quality.
  jpeg_set_quality(&c, quality, TRUE);
  // Set after the defaults, which would otherwise choose 4:2:0. With a vertical factor of 1 an MCU
  // covers 16 x 8 pixels, so a 320-pixel row holds 20 MCUs and a restart interval of 20 means one
  // restart per MCU row.
  c.comp_info[0].h_samp_factor = 2;
  c.comp_info[0].v_samp_factor = verticalSampling;
  c.comp_info[1].h_samp_factor = c.comp_info[1].v_samp_factor = 1;
  c.comp_info[2].h_samp_factor = c.comp_info[2].v_samp_factor = 1;
  c.restart_interval = restartMcus;
  jpeg_start_compress(&c, TRUE);
  while (c.next_scanline < c.image_height) {
    // bottom-up: picture row y is memory row H - 1 - y
    JSAMPROW row = const_cast<JSAMPROW>(bitmap.data() + (H - 1 - c.next_scanline) * W * 3);
    jpeg_write_scanlines(&c, &row, 1);
  }
  jpeg_finish_compress(&c);
  jpeg_destroy_compress(&c);
  // Copied only after the finish call, which flushes the last bytes and sets out and size.
  // Destroying the compressor does not release this buffer, hence the free.
  std::vector<std::uint8_t> result(out, out + size);
  std::free(out);
  return result;
}

namespace {
// Any size when width is 0, else only width x height.
ReferenceDecode Decode(const std::uint8_t* data, std::size_t size, bool fancyUpsampling, int W,
                       int H) {
  ReferenceDecode result;
  jpeg_decompress_struct d{};
  ErrorTrap trap;
  d.err = jpeg_std_error(&trap.mgr);
  trap.mgr.error_exit = OnError;
  trap.mgr.emit_message = OnMessage;
  if (setjmp(trap.jump) != 0) {
    result.error = trap.message;
    jpeg_destroy_decompress(&d);
    return result;
  }
  jpeg_create_decompress(&d);
  jpeg_mem_src(&d, data, static_cast<unsigned long>(size));
  jpeg_read_header(&d, TRUE);
  // These settings belong between reading the header, which resets them to defaults, and starting
  // the decoder, which acts on them.
  d.out_color_space = JCS_EXT_BGR;
  d.do_fancy_upsampling = fancyUpsampling ? TRUE : FALSE;
  d.dct_method = JDCT_ISLOW;
  jpeg_start_decompress(&d);
  result.width = static_cast<int>(d.output_width);
  result.height = static_cast<int>(d.output_height);
  // The component count of the file, not of the output: a greyscale picture reports 1 here though
  // it is written as BGR.
  result.components = d.num_components;
  if (W == 0) W = result.width, H = result.height;
  if (result.width == W && result.height == H && d.output_components == 3) {
    result.bitmap.resize(static_cast<std::size_t>(W * H * 3));
    while (d.output_scanline < d.output_height) {
      JSAMPROW row = result.bitmap.data() + (H - 1 - d.output_scanline) * W * 3;
      jpeg_read_scanlines(&d, &row, 1);
    }
    // Damaged data may raise only warnings while libjpeg fills the gaps, so a caller that needs an
    // intact stream must check warnings as well as ok.
    result.ok = true;
  } else {
    result.error = "unexpected picture size";
  }
  jpeg_finish_decompress(&d);
  jpeg_destroy_decompress(&d);
  result.warnings = trap.warnings;
  return result;
}
}  // namespace

ReferenceDecode DecodeWithReference(const std::uint8_t* data, std::size_t size,
                                    bool fancyUpsampling) {
  return Decode(data, size, fancyUpsampling, 320, 240);
}

ReferenceDecode DecodeWithReferenceAnySize(const std::uint8_t* data, std::size_t size,
                                           bool fancyUpsampling) {
  return Decode(data, size, fancyUpsampling, 0, 0);
}

// Works per byte, not per pixel, and expects non-empty bitmaps of equal size. Differences of 0, 2
// and 6 give max 6, mean 2.67 and withinThree 0.67.
Difference Compare(const Bitmap& a, const Bitmap& b) {
  Difference d;
  std::size_t within = 0;
  double sum = 0;
  for (std::size_t i = 0; i < a.size() && i < b.size(); ++i) {
    int diff = std::abs(int(a[i]) - int(b[i]));
    d.max = diff > d.max ? diff : d.max;
    sum += diff;
    within += diff <= 3 ? 1 : 0;
  }
  d.mean = sum / double(a.size());
  d.withinThree = double(within) / double(a.size());
  return d;
}

// b must be at least as long as a. A difference of 1 in every byte gives about 48.1 dB; identical
// bitmaps give 99 in place of infinity.
double Psnr(const Bitmap& a, const Bitmap& b) {
  double se = 0;
  for (std::size_t i = 0; i < a.size(); ++i) {
    double diff = double(a[i]) - double(b[i]);
    se += diff * diff;
  }
  double mse = se / double(a.size());
  return mse == 0 ? 99.0 : 10.0 * std::log10(255.0 * 255.0 / mse);
}
