// The virtual camera's descriptor set: the built-in high-speed UVC 1.0 camera, and the model
// that camsim answers and streams from, parsed from any raw device report (device descriptor
// followed by the whole configuration block, as USB 2.0 §9.6 and UVC 1.0 §3 lay them out).
// Built once by the main thread before any session starts; read-only afterwards.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace camsim {

enum class FormatKind { Mjpeg, Uncompressed, FrameBased, Other };

// Offsets in the 18-byte device descriptor (USB 2.0 §9.6.1).
struct DeviceField {
  static constexpr std::size_t BcdUsb = 2;
  static constexpr std::size_t BDeviceClass = 4;
  static constexpr std::size_t BDeviceSubClass = 5;
  static constexpr std::size_t BDeviceProtocol = 6;
  static constexpr std::size_t BMaxPacketSize0 = 7;
  static constexpr std::size_t IdVendor = 8;
  static constexpr std::size_t IdProduct = 10;
  static constexpr std::size_t BcdDevice = 12;
  static constexpr std::size_t IManufacturer = 14;
  static constexpr std::size_t IProduct = 15;
  static constexpr std::size_t ISerialNumber = 16;
  static constexpr std::size_t BNumConfigurations = 17;
};

// bmAttributes bits 0-1 of an endpoint (USB 2.0 §9.6.6), and the direction bit of its address.
inline constexpr std::uint8_t TransferIsochronous = 1;
inline constexpr std::uint8_t TransferInterrupt = 3;
inline constexpr std::uint8_t EndpointDirectionIn = 0x80;

struct FrameInfo {
  std::uint8_t bFrameIndex = 0;
  std::uint16_t wWidth = 0;
  std::uint16_t wHeight = 0;
  std::uint32_t dwMaxVideoFrameBufferSize = 0;
  std::uint32_t dwDefaultFrameInterval = 0;
  bool continuous = false;               // bFrameIntervalType 0: min, max, step
  std::vector<std::uint32_t> intervals;  // discrete list, or {min, max, step}
};

struct FormatInfo {
  std::uint8_t bFormatIndex = 0;
  std::uint8_t subtype = 0;  // VS_FORMAT_* (UVC 1.0 §3.9.2.3 and the payload documents)
  FormatKind kind = FormatKind::Other;
  std::array<std::uint8_t, 16> guid{};  // uncompressed and frame-based formats
  std::uint8_t bBitsPerPixel = 16;
  std::uint8_t bDefaultFrameIndex = 1;
  std::vector<FrameInfo> frames;

  const FrameInfo* Frame(std::uint8_t index) const;
};

struct EndpointInfo {
  std::uint8_t bEndpointAddress = 0;
  std::uint8_t bmAttributes = 0;
  std::uint16_t wMaxPacketSize = 0;
  std::uint8_t bInterval = 0;

  std::uint8_t TransferType() const { return bmAttributes & 3; }  // 1 iso, 2 bulk, 3 interrupt
  // Bytes per (micro)frame: bits 0-10 the size, bits 11-12 the additional transactions (at most
  // two).
  std::uint32_t BytesPerInterval() const {
    std::uint32_t mult = 1u + ((wMaxPacketSize >> 11) & 3u);
    if (mult > 3) mult = 3;
    return (wMaxPacketSize & 0x7FFu) * mult;
  }
  bool IsIsochronousIn() const {
    return TransferType() == TransferIsochronous && (bEndpointAddress & EndpointDirectionIn);
  }
};

struct AltSettingInfo {
  std::uint8_t bAlternateSetting = 0;
  std::uint8_t bInterfaceClass = 0;
  std::uint8_t bInterfaceSubClass = 0;
  std::uint8_t bInterfaceProtocol = 0;
  std::vector<EndpointInfo> endpoints;
};

struct InterfaceInfo {
  std::uint8_t bInterfaceNumber = 0;
  std::vector<AltSettingInfo> alts;  // in report order; alts[0] is the first listed
  bool streaming = false;            // class 0x0E, subclass 0x02
  std::vector<FormatInfo> formats;   // streaming interfaces only

  const AltSettingInfo* Alt(std::uint8_t number) const;
  const FormatInfo* Format(std::uint8_t index) const;
};

// A camera terminal or processing unit of the video control interface (UVC 1.0 §3.7.2.3,
// §3.7.2.5): its ID and its bmControls as far as bControlSize and bLength reach.
struct ControlUnitInfo {
  std::uint8_t id = 0;
  bool cameraTerminal = false;  // else a processing unit
  std::vector<std::uint8_t> bmControls;

  bool Announces(std::uint8_t bit) const {
    return bit / 8U < bmControls.size() &&
           (static_cast<unsigned>(bmControls[bit / 8U]) >> (bit % 8U) & 1U) != 0;
  }
};

struct DeviceModel {
  std::vector<std::uint8_t> deviceDescriptor;  // 18 bytes (fewer only in a report served as is)
  std::vector<std::uint8_t> configuration;     // wTotalLength bytes
  std::uint8_t bConfigurationValue = 1;
  bool selfPowered = false;
  bool highSpeed = true;  // bcdUSB >= 2.00
  std::uint16_t bcdUVC = 0x0100;
  std::uint32_t dwClockFrequency = 48000000;
  std::vector<InterfaceInfo> interfaces;  // in order of first appearance
  // The first video control interface and its camera terminals and processing units.
  bool hasVideoControl = false;
  std::uint8_t videoControlInterface = 0;
  std::vector<ControlUnitInfo> controlUnits;
  std::vector<std::uint8_t> stringIndexes;  // every non-zero string index the descriptors name

  // A byte of the device descriptor, 0 beyond what the report holds.
  std::uint8_t DeviceByte(std::size_t offset) const;
  std::uint16_t DeviceWord(std::size_t offset) const;  // little-endian, as DeviceByte
  std::uint16_t idVendor() const;
  std::uint16_t idProduct() const;
  std::uint16_t bcdDevice() const;
  const InterfaceInfo* Interface(std::uint8_t number) const;
  // The endpoint with this address in any alternate setting of any interface, or null.
  const EndpointInfo* AnyEndpoint(std::uint8_t address) const;
  // Length of the probe and commit block for this UVC version (26, 34 or 48 bytes).
  std::uint16_t ProbeLength() const;
  // One bus interval: a microframe at high speed, a frame at full speed.
  std::uint64_t BusIntervalNs() const { return highSpeed ? 125000 : 1000000; }
  std::vector<std::uint8_t> Report() const;
};

struct FrameSize {
  std::uint16_t width = 0;
  std::uint16_t height = 0;
  bool operator==(const FrameSize&) const = default;
};

// The frame sizes of the built-in camera without --sizes: 640x480, 320x240, 160x120.
const std::vector<FrameSize>& BuiltinFrameSizes();

// The most frame descriptors of one format (bFrameIndex is one byte); and, as pictures are made
// in memory at two bytes a pixel and more, the largest side a report may ask for.
inline constexpr std::size_t MaxFramesPerFormat = 255;
inline constexpr std::uint16_t MaxFrameSide = 4096;

// Builds the built-in camera's report with the given formats in the given order, each with a
// frame descriptor of every size, in that order.
std::vector<std::uint8_t> BuildBuiltinReport(
    const std::vector<FormatKind>& order,
    const std::vector<FrameSize>& sizes = BuiltinFrameSizes());

// Strict: a report that is not a well-formed UVC camera is refused. AsIs: any report is taken;
// what cannot be read is left out of the model, while deviceDescriptor (the first 18 bytes) and
// configuration (the rest) keep the report byte for byte.
enum class ReportChecks { Strict, AsIs };

// Parses a report. Strict: on failure returns nothing and says why in `error`. AsIs: always
// returns a model, with the first problem found (if any) in `error`.
std::optional<DeviceModel> ParseDeviceReport(std::span<const std::uint8_t> report,
                                             std::string& error,
                                             ReportChecks checks = ReportChecks::Strict);

}  // namespace camsim
