// The status word both backends write into a completed isochronous transfer's descriptor.
// 0 means every packet arrived; otherwise the bits say what went wrong. The capture code only
// tells 0 from the rest; the bits are for people and tests.
#pragma once

#include <cstdint>

inline constexpr std::uint16_t IsoStatusPacketError = 0x0001;    // at least one packet failed
inline constexpr std::uint16_t IsoStatusTransferError = 0x0002;  // the transfer as a whole failed
inline constexpr std::uint16_t IsoStatusMalformed = 0x0004;      // the answer broke the protocol
inline constexpr std::uint16_t IsoStatusDeviceGone = 0x0008;     // device or connection lost
