// The Video Probe and Commit controls of UVC 1.0 §4.3.1.1 (and the longer blocks of UVC 1.1 and
// 1.5): the class request codes, and how the camera settles a probe on what it has.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "Descriptors.h"

namespace camsim {

// UVC class request codes and video streaming control selectors (UVC 1.0 A.8, A.9.7).
inline constexpr std::uint8_t SetCur = 0x01;
inline constexpr std::uint8_t GetCur = 0x81;
inline constexpr std::uint8_t GetMin = 0x82;
inline constexpr std::uint8_t GetMax = 0x83;
inline constexpr std::uint8_t GetRes = 0x84;
inline constexpr std::uint8_t GetLen = 0x85;
inline constexpr std::uint8_t GetInfo = 0x86;
inline constexpr std::uint8_t GetDef = 0x87;
inline constexpr std::uint8_t VsProbeControl = 0x01;
inline constexpr std::uint8_t VsCommitControl = 0x02;

// GET_INFO of the probe and commit controls: GET and SET supported.
inline constexpr std::uint8_t InfoGetSet = 0x03;

// The longest block (UVC 1.5); a SET_CUR with more data is refused.
inline constexpr std::size_t MaxProbeLength = 48;

// Offsets in the probe and commit block.
struct ProbeField {
  static constexpr std::size_t BmHint = 0;
  static constexpr std::size_t BFormatIndex = 2;
  static constexpr std::size_t BFrameIndex = 3;
  static constexpr std::size_t DwFrameInterval = 4;
  static constexpr std::size_t WKeyFrameRate = 8;  // .. wCompWindowSize, 8 bytes taken as sent
  static constexpr std::size_t DwMaxVideoFrameSize = 18;
  static constexpr std::size_t DwMaxPayloadTransferSize = 22;
  // UVC 1.1 and later
  static constexpr std::size_t DwClockFrequency = 26;
  static constexpr std::size_t BmFramingInfo = 30;
  static constexpr std::size_t BPreferedVersion = 31;  // .. bMaxVersion at 33
};

// The block the camera answers for `request` (GET_DEF, GET_MIN, GET_MAX, or GET_CUR after a
// SET_CUR of `in`): a format, frame and interval the interface has (the nearest discrete
// interval), with the frame size and the payload size that the host's bandwidth choice needs.
// A null interface (nothing to stream) answers zeros.
std::vector<std::uint8_t> SettleProbe(const DeviceModel& model, const InterfaceInfo* iface,
                                      const std::vector<std::uint8_t>& in, std::uint8_t request);

}  // namespace camsim
