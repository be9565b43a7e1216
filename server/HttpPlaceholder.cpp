// The placeholder picture of the HTTP mode (HttpPlaceholder.h).
#include "HttpPlaceholder.h"

#include <algorithm>
#include <array>
#include <cstring>

#include "JfifHeader.h"
#include "JpegEncoder.h"

namespace http {

namespace {

constexpr std::size_t GlyphWidth = 5;
constexpr std::size_t GlyphHeight = 7;
constexpr std::size_t GlyphAdvance = GlyphWidth + 1;  // one blank column between letters

// One letter: its rows from the top, '#' for a dot. Lower case with an x-height of five rows,
// so the two rows above stay blank (the text has no capitals or ascenders).
struct Glyph {
  char letter;
  std::array<std::string_view, GlyphHeight> rows;
};

constexpr Glyph Font[] = {
    {' ', {".....", ".....", ".....", ".....", ".....", ".....", "....."}},
    {'a', {".....", ".....", ".###.", "....#", ".####", "#...#", ".####"}},
    {'c', {".....", ".....", ".####", "#....", "#....", "#....", ".####"}},
    {'e', {".....", ".....", ".###.", "#...#", "#####", "#....", ".###."}},
    {'m', {".....", ".....", "##.#.", "#.#.#", "#.#.#", "#.#.#", "#.#.#"}},
    {'n', {".....", ".....", "####.", "#...#", "#...#", "#...#", "#...#"}},
    {'o', {".....", ".....", ".###.", "#...#", "#...#", "#...#", ".###."}},
    {'r', {".....", ".....", "#.##.", "##..#", "#....", "#....", "#...."}},
};

constexpr bool FontIsWellFormed() {
  for (const Glyph& g : Font)
    for (std::string_view row : g.rows) {
      if (row.size() != GlyphWidth) return false;
      for (char dot : row)
        if (dot != '.' && dot != '#') return false;
    }
  return true;
}
static_assert(FontIsWellFormed());

constexpr const Glyph* FindGlyph(char letter) {
  for (const Glyph& g : Font)
    if (g.letter == letter) return &g;
  return nullptr;
}

constexpr bool FontCoversText() {
  for (char letter : PlaceholderText)
    if (FindGlyph(letter) == nullptr) return false;
  return true;
}
static_assert(FontCoversText());

constexpr std::size_t TextDotsWide = PlaceholderText.size() * GlyphAdvance - 1;

// Dark grey behind light grey, so the picture reads as "no signal" and not as a black frame
// of a camera in the dark. Blue, green, red.
constexpr std::uint8_t Background[3] = {40, 32, 32};
constexpr std::uint8_t Ink[3] = {200, 200, 200};

void Paint(std::uint8_t* bitmap, std::uint32_t width, std::uint32_t height, std::size_t x,
           std::size_t y) {
  if (x >= width || y >= height) return;  // a picture smaller than the text shows a part of it
  std::memcpy(bitmap + PixelOffset(width, height, x, y), Ink, 3);
}

}  // namespace

std::uint32_t PlaceholderScale(std::uint32_t width, std::uint32_t height) {
  const std::uint32_t byWidth = width / 2 / TextDotsWide;
  const std::uint32_t byHeight = height / 4 / GlyphHeight;
  return std::max<std::uint32_t>(1, std::min(byWidth, byHeight));
}

void DrawPlaceholder(std::uint8_t* bitmap, std::uint32_t width, std::uint32_t height) {
  const std::size_t pixels = std::size_t{width} * height;
  for (std::size_t i = 0; i < pixels; ++i) std::memcpy(bitmap + 3 * i, Background, 3);
  const std::size_t scale = PlaceholderScale(width, height);
  const std::size_t textWidth = TextDotsWide * scale;
  const std::size_t textHeight = GlyphHeight * scale;
  const std::size_t left = textWidth < width ? (width - textWidth) / 2 : 0;
  const std::size_t top = textHeight < height ? (height - textHeight) / 2 : 0;
  for (std::size_t i = 0; i < PlaceholderText.size(); ++i) {
    const Glyph& glyph = *FindGlyph(PlaceholderText[i]);
    for (std::size_t row = 0; row < GlyphHeight; ++row)
      for (std::size_t column = 0; column < GlyphWidth; ++column) {
        if (glyph.rows[row][column] != '#') continue;
        const std::size_t x0 = left + (i * GlyphAdvance + column) * scale;
        const std::size_t y0 = top + row * scale;
        for (std::size_t dy = 0; dy < scale; ++dy)
          for (std::size_t dx = 0; dx < scale; ++dx) Paint(bitmap, width, height, x0 + dx, y0 + dy);
      }
  }
}

PictureBuffer* Placeholders::Get(std::uint32_t width, std::uint32_t height) {
  for (const std::unique_ptr<Entry>& entry : made_)
    if (entry->width == width && entry->height == height) return &entry->picture;
  if (codec_ == nullptr) codec_ = std::make_unique<CodecContext>();
  if (!SetFrameSize(*codec_, width, height)) return nullptr;
  DrawPlaceholder(codec_->displayBitmap.bytes, width, height);
  const JpegStream stream = EncodeJfifStream(*codec_, LensboxComment);
  if (stream.begin == nullptr) return nullptr;
  const auto length = static_cast<std::size_t>(stream.end - stream.begin);
  auto entry = std::make_unique<Entry>(
      Entry{width, height,
            PictureBuffer{.bytes = std::unique_ptr<std::uint8_t[]>(new std::uint8_t[length]),
                          .length = length}});
  std::memcpy(entry->picture.bytes.get(), stream.begin, length);
  made_.push_back(std::move(entry));
  return &made_.back()->picture;
}

}  // namespace http
