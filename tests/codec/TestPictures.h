// Deterministic test pictures (320 x 240 unless a size is given) (bottom-up BGR, as the
// DisplayBitmap) and YUYV frames, and the reference codec (libjpeg-turbo) that the codec tests and
// benchmarks compare with.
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
Bitmap MakePicture(PictureKind kind, int width = 320, int height = 240);
Bitmap MakeUniform(std::uint8_t blue, std::uint8_t green, std::uint8_t red);
Bitmap MakeNoise(std::uint32_t seed);
std::vector<std::uint8_t> MakeYuyvNoise(std::uint32_t seed, int width = 320, int height = 240);

// libjpeg-turbo baseline encode of a width x height bitmap at 4:2:2 (4:2:0 with a vertical
// luma sampling of 2) with the standard Huffman tables, one DQT segment per table, JFIF APP0,
// and a DRI of `restartMcus` MCUs when it is not 0.
std::vector<std::uint8_t> ReferenceEncode(const Bitmap& bitmap, int quality, unsigned restartMcus,
                                          int width = 320, int height = 240,
                                          int verticalSampling = 1);

struct ReferenceDecode {
  Bitmap bitmap;  // bottom-up BGR
  int warnings = 0;
  bool ok = false;
  int width = 0, height = 0, components = 0;
  std::string error;
};
// libjpeg-turbo decode to BGR; fancy upsampling off unless asked for. Only a 320 x 240
// picture is ok, unless of any size.
ReferenceDecode DecodeWithReference(const std::uint8_t* data, std::size_t size,
                                    bool fancyUpsampling = false);
ReferenceDecode DecodeWithReferenceAnySize(const std::uint8_t* data, std::size_t size,
                                           bool fancyUpsampling = false);

struct Difference {
  int max = 0;
  double mean = 0;
  double withinThree = 0;  // fraction of bytes that differ by at most 3
};
Difference Compare(const Bitmap& a, const Bitmap& b);
double Psnr(const Bitmap& a, const Bitmap& b);
