// Deterministic 320 x 240 test pictures (bottom-up BGR, as the DisplayBitmap) and YUYV frames,
// and the reference codec (libjpeg-turbo) that the codec tests and benchmarks compare with.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

using Bitmap = std::vector<std::uint8_t>;  // 230,400 bytes, bottom-up BGR

enum class PictureKind { Natural, Synthetic, HighDetail };
const char* PictureName(PictureKind kind);

// Natural: smooth shading, soft shapes and a little grain. Synthetic: flat colour bars,
// sharp edges and a ramp. HighDetail: fine textures and independent noise.
Bitmap MakePicture(PictureKind kind);
Bitmap MakeUniform(std::uint8_t blue, std::uint8_t green, std::uint8_t red);
Bitmap MakeNoise(std::uint32_t seed);
std::vector<std::uint8_t> MakeYuyvNoise(std::uint32_t seed);

// libjpeg-turbo baseline encode at 4:2:2 with the standard Huffman tables, one DQT segment per
// table, JFIF APP0, and a DRI of `restartMcus` MCUs when it is not 0.
std::vector<std::uint8_t> ReferenceEncode(const Bitmap& bitmap, int quality, unsigned restartMcus);

struct ReferenceDecode {
  Bitmap bitmap;  // bottom-up BGR
  int warnings = 0;
  bool ok = false;
  int width = 0, height = 0, components = 0;
  std::string error;
};
// libjpeg-turbo decode to BGR; fancy upsampling off unless asked for.
ReferenceDecode DecodeWithReference(const std::uint8_t* data, std::size_t size,
                                    bool fancyUpsampling = false);

struct Difference {
  int max = 0;
  double mean = 0;
  double withinThree = 0;  // fraction of bytes that differ by at most 3
};
Difference Compare(const Bitmap& a, const Bitmap& b);
double Psnr(const Bitmap& a, const Bitmap& b);
