// The camera's descriptors as a model: the device report parsed once into its interface
// descriptors (one per alternate setting) with their endpoints, the video streaming formats
// with their frames and frame intervals, and the video control interface's units and terminals
// with their IDs and bmControls. USB 2.0 section 9.6 (interface, endpoint), UVC 1.0 sections
// 3.7.2 (video control) and 3.9.2 (video streaming).
//
// Parsing does not depend on the capture options; choosing a stream from the model is
// Discovery.cpp's. Every entry keeps its offset in the report and its bLength, and the arrays
// are in report order, so that a reader can tell what came first and which fields a descriptor
// cut short does not hold (a field beyond bLength is 0 here and must not be used). The report
// is untrusted: nothing outside it is read, nor any field beyond its descriptor's bLength; a
// last descriptor whose bLength runs past the report's end is parsed with the missing bytes as
// 0. Fixed-size storage, large enough for every descriptor a full report can carry; written by
// the main thread before the obtain thread starts, read-only afterwards.
#pragma once

#include <cstdint>

#include "Dos.h"
#include "UsbBackend.h"

inline constexpr std::uint8_t DescriptorTypeInterface = 0x04;
inline constexpr std::uint8_t DescriptorTypeEndpoint = 0x05;
inline constexpr std::uint8_t DescriptorTypeCsInterface = 0x24;
inline constexpr std::uint8_t InterfaceClassVideo = 0x0E;
inline constexpr std::uint8_t SubclassVideoControl = 0x01;
inline constexpr std::uint8_t SubclassVideoStreaming = 0x02;

// Video streaming descriptor subtypes (UVC 1.0, A.6) that the model keeps.
inline constexpr std::uint8_t VsFormatUncompressed = 0x04;
inline constexpr std::uint8_t VsFrameUncompressed = 0x05;
inline constexpr std::uint8_t VsFormatMjpeg = 0x06;
inline constexpr std::uint8_t VsFrameMjpeg = 0x07;

// Video control descriptor subtypes (UVC 1.0, A.5): the terminals and units.
inline constexpr std::uint8_t VcInputTerminal = 0x02;
inline constexpr std::uint8_t VcOutputTerminal = 0x03;
inline constexpr std::uint8_t VcSelectorUnit = 0x04;
inline constexpr std::uint8_t VcProcessingUnit = 0x05;
inline constexpr std::uint8_t VcExtensionUnit = 0x06;
inline constexpr std::uint16_t TerminalTypeCamera = 0x0201;  // ITT_CAMERA (UVC 1.0, B.2)

// A run of entries in one of the model's arrays.
struct DescriptorRange {
  ULONG first = 0;
  ULONG count = 0;
};

struct EndpointDescriptor {
  ULONG offset = 0;
  std::uint8_t bLength = 0;
  std::uint8_t bEndpointAddress = 0;
  std::uint8_t bmAttributes = 0;
  std::uint16_t wMaxPacketSize = 0;
  std::uint8_t bInterval = 0;
};

// One interface descriptor, that is one alternate setting of one interface, with what follows
// it in the report up to the next interface descriptor.
struct InterfaceDescriptor {
  ULONG offset = 0;
  std::uint8_t bLength = 0;  // 6 at least; a video interface 7 at least
  std::uint8_t bInterfaceNumber = 0;
  std::uint8_t bAlternateSetting = 0;
  std::uint8_t bNumEndpoints = 0;
  std::uint8_t bInterfaceClass = 0;
  std::uint8_t bInterfaceSubClass = 0;
  std::uint8_t bInterfaceProtocol = 0;
  DescriptorRange endpoints;  // the endpoint descriptors after it, in report order
  // Video streaming, alternate setting 0: the formats of the class-specific block that
  // directly follows it (it ends at the first descriptor of another type), and every frame of
  // that block; the frames before the block's first format belong to no format.
  DescriptorRange formats;
  DescriptorRange frames;
  // Video control: its terminals and units, from the class-specific descriptors up to the next
  // interface descriptor.
  DescriptorRange entities;

  bool IsVideo(std::uint8_t subclass) const {
    return bInterfaceClass == InterfaceClassVideo && bInterfaceSubClass == subclass;
  }
  ULONG End() const { return offset + bLength; }
};

enum class FormatKind : std::uint8_t {
  Uncompressed,  // VS_FORMAT_UNCOMPRESSED, taken to be YUYV
  Mjpeg,         // VS_FORMAT_MJPEG
  Other,         // MPEG-2 TS, DV, frame-based, stream-based: kept so their frames are not
                 // counted to an earlier format
};

struct FormatDescriptor {
  ULONG offset = 0;
  std::uint8_t bLength = 0;  // 3 at least
  std::uint8_t bDescriptorSubtype = 0;
  std::uint8_t bFormatIndex = 0;
  std::uint8_t bNumFrameDescriptors = 0;
  FormatKind kind = FormatKind::Other;
  DescriptorRange frames;  // the uncompressed and MJPEG frames that follow it
};

inline constexpr ULONG NoFormat = 0xFFFFFFFF;

// An uncompressed or MJPEG frame descriptor (UVC 1.0, 3.9.2.6 and the MJPEG payload's frame
// descriptor, which share the layout).
struct FrameDescriptor {
  static constexpr ULONG bFrameIndexEnd = 4;
  static constexpr ULONG wWidthEnd = 7;   // wWidth at 5..6
  static constexpr ULONG wHeightEnd = 9;  // wHeight at 7..8
  static constexpr ULONG dwDefaultFrameIntervalEnd = 25;
  static constexpr ULONG bFrameIntervalTypeEnd = 26;

  ULONG offset = 0;
  std::uint8_t bLength = 0;  // 3 at least
  std::uint8_t bDescriptorSubtype = 0;
  std::uint8_t bFrameIndex = 0;
  std::uint16_t wWidth = 0;
  std::uint16_t wHeight = 0;
  ULONG dwDefaultFrameInterval = 0;
  std::uint8_t bFrameIntervalType = 0;  // 0: a continuous range (minimum, maximum, step)
  // The 32-bit values from offset 26 that lie wholly inside bLength, in the model's interval
  // pool: the discrete intervals, or minimum, maximum and step. bFrameIntervalType may promise
  // more than this holds.
  DescriptorRange intervals;
  ULONG format = NoFormat;  // index in the model's formats
};

// A terminal or unit of the video control interface (4 bytes at least, for its ID).
struct ControlEntity {
  ULONG offset = 0;
  std::uint8_t bLength = 0;
  std::uint8_t bDescriptorSubtype = 0;  // VC_INPUT_TERMINAL ... VC_EXTENSION_UNIT
  std::uint8_t id = 0;                  // bTerminalID or bUnitID
  std::uint16_t wTerminalType = 0;      // terminals only
  std::uint8_t bControlSize = 0;        // camera terminals, processing and extension units
  // bmControls, as far as bControlSize and bLength both reach, in the model's control-byte
  // pool; bit 0 of the first byte is the first control.
  DescriptorRange bmControls;
};

// How the parse of the report ended.
enum class ReportEnd {
  Exact,            // the last descriptor ended exactly at the report's end
  Overrun,          // the last descriptor claims more bytes than the report holds
  ZeroLength,       // a descriptor with bLength 0, which would keep a walk in place
  ShortDescriptor,  // bLength 1; an interface too short for its class (6 bytes), a video
                    // interface for its subclass (7), or a streaming class-specific descriptor
                    // for its subtype (3)
};

// The longest a descriptor can be; the last one may end almost this far past the report.
inline constexpr ULONG LongestDescriptor = 255;

// Enough room for every descriptor of a kind that one full report can carry, given its
// shortest bLength (one more for a last descriptor that runs past the end).
constexpr ULONG MostDescriptors(ULONG shortestLength) {
  return DeviceReportCapacity / shortestLength + 1;
}

struct DescriptorModel {
  static constexpr ULONG MaxInterfaces = MostDescriptors(6);
  static constexpr ULONG MaxEndpoints = MostDescriptors(2);
  static constexpr ULONG MaxFormats = MostDescriptors(3);
  static constexpr ULONG MaxFrames = MostDescriptors(3);
  // Interval values and bmControls bytes lie in distinct descriptors, inside the report but
  // for the last descriptor, which may run past it.
  static constexpr ULONG MaxIntervals = (DeviceReportCapacity + LongestDescriptor) / 4;
  static constexpr ULONG MaxEntities = MostDescriptors(4);
  static constexpr ULONG MaxControlBytes = DeviceReportCapacity + LongestDescriptor;

  ReportEnd end = ReportEnd::Exact;
  ULONG interfaceCount = 0;
  ULONG endpointCount = 0;
  ULONG formatCount = 0;
  ULONG frameCount = 0;
  ULONG intervalCount = 0;
  ULONG entityCount = 0;
  ULONG controlByteCount = 0;

  InterfaceDescriptor interfaces[MaxInterfaces];
  EndpointDescriptor endpoints[MaxEndpoints];
  FormatDescriptor formats[MaxFormats];
  FrameDescriptor frames[MaxFrames];
  ULONG intervals[MaxIntervals] = {};
  ControlEntity entities[MaxEntities];
  std::uint8_t controlBytes[MaxControlBytes] = {};

  // The i-th value (from 0) of a frame's intervals; 0 beyond what the descriptor holds.
  ULONG Interval(const FrameDescriptor& frame, ULONG i) const {
    return i < frame.intervals.count ? intervals[frame.intervals.first + i] : 0;
  }
  // The endpoint descriptor that comes right after an interface descriptor, or null.
  const EndpointDescriptor* EndpointDirectlyAfter(const InterfaceDescriptor& interface) const {
    if (interface.endpoints.count == 0) return nullptr;
    const EndpointDescriptor& first = endpoints[interface.endpoints.first];
    return first.offset == interface.End() ? &first : nullptr;
  }
};

// Parses the first `length` bytes of a device report (the device descriptor, which is passed
// over, then the configuration block) into `model`, from the start. Stops where a descriptor
// cannot be walked past or read (model.end says why); everything before it is in the model.
void ParseDescriptors(const std::uint8_t* report, ULONG length, DescriptorModel& model);
