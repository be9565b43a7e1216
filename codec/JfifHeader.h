// The constant 640-byte JFIF header in front of every JPEG picture the programs produce:
// SOI, APP0 (JFIF 1.01, aspect 1:1, no thumbnail), COM, DQT 0 and 1, SOF0 (baseline, 8 bit,
// 320 x 240, Y 2x1, Cb and Cr 1x1), the four DHT segments of T.81 Annex K.3 and SOS. A
// picture of another size carries its own width and height in the SOF0 (WriteJfifHeader).
//
// Only the comment text (and the size) differs between the programs' headers: each passes its own
// to the stream's encoding (EncodeJfifStream). Every header is built from JfifHeaderWithoutComment
// below, so the rest of it cannot disagree between the programs or with the encoder's tables.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string_view>

#include "CodecTables.h"

inline constexpr std::size_t JfifHeaderSize = 640;
inline constexpr std::size_t JfifCommentLength = 13;
inline constexpr std::size_t JfifCommentOffset = 24;
// The SOF0's picture height and width, big-endian: 240 and 320 in the constant header.
inline constexpr std::size_t JfifHeightOffset = 180;
inline constexpr std::size_t JfifWidthOffset = 182;
using JfifHeader = std::array<std::uint8_t, JfifHeaderSize>;

// The comment text of a header: exactly JfifCommentLength bytes, checked where a constant of
// it is made.
struct JfifComment {
  consteval JfifComment(std::string_view comment) : text(comment) {
    if (comment.size() != JfifCommentLength) throw "the comment must be 13 bytes";
  }
  std::string_view text;
};

inline constexpr JfifComment CamshowComment{"Tev's CamShow"};
inline constexpr JfifComment LensboxComment{"Tev's Lensbox"};

// Every byte of the header, with zeros where the comment's text goes.
inline constexpr JfifHeader JfifHeaderWithoutComment = [] {
  JfifHeader h{};
  std::size_t at = 0;
  auto put = [&](std::uint8_t b) { h[at++] = b; };
  auto put16 = [&](unsigned v) {
    put(static_cast<std::uint8_t>(v >> 8));
    put(static_cast<std::uint8_t>(v & 0xFF));
  };
  put16(0xFFD8);  // SOI
  put16(0xFFE0);  // APP0
  put16(16);
  for (char c : std::string_view("JFIF")) put(static_cast<std::uint8_t>(c));
  put(0);
  put16(0x0101);  // version 1.01
  put(0);         // no density units
  put16(1);
  put16(1);
  put(0);
  put(0);
  put16(0xFFFE);  // COM
  put16(2 + JfifCommentLength);
  if (at != JfifCommentOffset) throw "the comment must start at JfifCommentOffset";
  at += JfifCommentLength;
  for (std::uint8_t table = 0; table < 2; ++table) {
    put16(0xFFDB);  // DQT
    put16(67);
    put(table);
    const auto& q = table == 0 ? LumaQuantZigzag : ChromaQuantZigzag;
    for (std::uint8_t v : q) put(v);
  }
  put16(0xFFC0);  // SOF0
  put16(17);
  put(8);
  if (at != JfifHeightOffset) throw "the picture height must be at its offset";
  put16(240);
  put16(320);
  put(3);
  put(1), put(0x21), put(0);
  put(2), put(0x11), put(1);
  put(3), put(0x11), put(1);
  auto dht = [&](std::uint8_t classAndId, const HuffmanTable& table) {
    put16(0xFFC4);
    put16(static_cast<unsigned>(2 + 1 + 16 + table.valueCount()));
    put(classAndId);
    for (std::uint8_t n : table.bits) put(n);
    for (std::size_t i = 0; i < table.valueCount(); ++i) put(table.values[i]);
  };
  dht(0x00, LumaDcHuffman);
  dht(0x10, LumaAcHuffman);
  dht(0x01, ChromaDcHuffman);
  dht(0x11, ChromaAcHuffman);
  put16(0xFFDA);  // SOS
  put16(12);
  put(3);
  put(1), put(0x00);
  put(2), put(0x11);
  put(3), put(0x11);
  put(0);
  put(63);
  put(0);
  if (at != JfifHeaderSize) throw "the header must be 640 bytes";
  return h;
}();

// The header with `comment`.
constexpr JfifHeader MakeJfifHeader(JfifComment comment) {
  JfifHeader h = JfifHeaderWithoutComment;
  for (std::size_t i = 0; i < JfifCommentLength; ++i)
    h[JfifCommentOffset + i] = static_cast<std::uint8_t>(comment.text[i]);
  return h;
}

// Writes the header with `comment` to out[0, JfifHeaderSize).
inline void WriteJfifHeader(std::uint8_t* out, JfifComment comment) {
  std::memcpy(out, JfifHeaderWithoutComment.data(), JfifHeaderSize);
  std::memcpy(out + JfifCommentOffset, comment.text.data(), JfifCommentLength);
}

// The same for a picture of width x height (1 to 65,535 each): the SOF0's two size fields.
inline void WriteJfifHeader(std::uint8_t* out, JfifComment comment, std::uint32_t width,
                            std::uint32_t height) {
  WriteJfifHeader(out, comment);
  out[JfifHeightOffset] = static_cast<std::uint8_t>(height >> 8);
  out[JfifHeightOffset + 1] = static_cast<std::uint8_t>(height);
  out[JfifWidthOffset] = static_cast<std::uint8_t>(width >> 8);
  out[JfifWidthOffset + 1] = static_cast<std::uint8_t>(width);
}
