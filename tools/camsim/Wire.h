// Byte-order helpers for camsim. USB/IP headers are big-endian; USB descriptors, setup packets,
// UVC probe/commit blocks and payload headers are little-endian.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace camsim {

// Works byte by byte, so p needs no alignment and the host's byte order plays no part; the caller
// must ensure two readable bytes. 34 12 gives 0x1234.
inline std::uint16_t GetLe16(const std::uint8_t* p) {
  return static_cast<std::uint16_t>(p[0] | (p[1] << 8));
}
inline std::uint32_t GetLe32(const std::uint8_t* p) {
  // Each byte is widened before its shift: as a promoted int, a byte of 0x80 or more shifted by 24
  // would not fit the sign bit.
  return static_cast<std::uint32_t>(p[0]) | (static_cast<std::uint32_t>(p[1]) << 8) |
         (static_cast<std::uint32_t>(p[2]) << 16) | (static_cast<std::uint32_t>(p[3]) << 24);
}
inline std::uint32_t GetBe32(const std::uint8_t* p) {
  return (static_cast<std::uint32_t>(p[0]) << 24) | (static_cast<std::uint32_t>(p[1]) << 16) |
         (static_cast<std::uint32_t>(p[2]) << 8) | static_cast<std::uint32_t>(p[3]);
}
inline std::uint16_t GetBe16(const std::uint8_t* p) {
  return static_cast<std::uint16_t>((p[0] << 8) | p[1]);
}

inline void PutLe16(std::uint8_t* p, std::uint16_t v) {
  // The cast keeps only the low eight bits, so no mask is needed.
  p[0] = static_cast<std::uint8_t>(v);
  p[1] = static_cast<std::uint8_t>(v >> 8);
}
inline void PutLe32(std::uint8_t* p, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) p[i] = static_cast<std::uint8_t>(v >> (8 * i));
}
inline void PutBe16(std::uint8_t* p, std::uint16_t v) {
  p[0] = static_cast<std::uint8_t>(v >> 8);
  p[1] = static_cast<std::uint8_t>(v);
}
inline void PutBe32(std::uint8_t* p, std::uint32_t v) {
  // The shifts run 24, 16, 8, 0, so 0x00010002 is stored as 00 01 00 02.
  for (int i = 0; i < 4; ++i) p[i] = static_cast<std::uint8_t>(v >> (24 - 8 * i));
}

// Appends to a growing byte vector; used to build descriptor blocks and replies.
inline void AppendLe16(std::vector<std::uint8_t>& v, std::uint16_t x) {
  v.push_back(static_cast<std::uint8_t>(x));
  v.push_back(static_cast<std::uint8_t>(x >> 8));
}
// Growth may reallocate v, so pointers taken into it earlier must not be used afterwards.
inline void AppendLe32(std::vector<std::uint8_t>& v, std::uint32_t x) {
  for (int i = 0; i < 4; ++i) v.push_back(static_cast<std::uint8_t>(x >> (8 * i)));
}
inline void AppendBe32(std::vector<std::uint8_t>& v, std::uint32_t x) {
  // A negative status converted to uint32_t keeps its two's complement form: -32 goes out as FF FF
  // FF E0.
  for (int i = 0; i < 4; ++i) v.push_back(static_cast<std::uint8_t>(x >> (24 - 8 * i)));
}

}  // namespace camsim
