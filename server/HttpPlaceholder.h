// The picture that stream viewers of the HTTP mode get while no camera streams: a plain dark
// picture at the stream's size with the words "no camera" in the middle, drawn with a small
// bitmap font of our own (5 x 7 cells, only the letters needed, scaled to the picture) and
// encoded as a JFIF stream by the codec, in a codec context of its own so that the frame
// thread's context is never touched.
//
// Threads: the network thread alone (it makes a placeholder the first time it needs one of a
// size, and keeps it).
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string_view>
#include <vector>

#include "CodecContext.h"
#include "HttpPictureExchange.h"

namespace http {

// How often a stream viewer gets the placeholder while no camera streams.
inline constexpr int PlaceholderIntervalMs = 1000;

// The text of the placeholder.
inline constexpr std::string_view PlaceholderText = "no camera";

// Draws the placeholder into `bitmap` (bottom-up BGR, 3 x width x height bytes): the background
// everywhere, the text centred, each font dot a square of `PlaceholderScale` pixels.
void DrawPlaceholder(std::uint8_t* bitmap, std::uint32_t width, std::uint32_t height);

// The size of one font dot in pixels at a picture size: the text takes about half the width,
// at least 1.
std::uint32_t PlaceholderScale(std::uint32_t width, std::uint32_t height);

// The placeholders made so far, one per picture size, each encoded once and kept.
class Placeholders {
 public:
  // The placeholder of width x height (1 x 1 up to the codec's largest picture), made on the
  // first call for that size; nullptr when the size is outside the codec's bounds or the
  // encoding does not fit. The buffer is never given back to the picture exchange.
  PictureBuffer* Get(std::uint32_t width, std::uint32_t height);

 private:
  struct Entry {
    std::uint32_t width;
    std::uint32_t height;
    PictureBuffer picture;
  };
  std::unique_ptr<CodecContext> codec_;  // made with the first placeholder
  std::vector<std::unique_ptr<Entry>> made_;
};

}  // namespace http
