// Camera discovery and the descriptor walk that chooses the 320 x 240 stream.
//
// The report is untrusted: nothing is read outside it, and every field is checked against the
// descriptor's own bLength. A last descriptor whose bLength runs past the report's end is
// still looked at, with the missing bytes read as 0, and the walk then fails. Descriptor layouts:
// USB 2.0 section 9.6 (device, interface, endpoint), UVC 1.0 sections 3.9.2 (format and frame
// descriptors of the video streaming interface). Runs on the main thread only.
#include <algorithm>

#include "CaptureEngine.h"

namespace {

// Device class Miscellaneous, subclass Common Class, protocol Interface Association (USB IAD
// ECN): how a UVC camera announces itself in its device descriptor.
constexpr std::uint8_t ClassMiscellaneous = 0xEF;
constexpr std::uint8_t SubclassCommon = 0x02;
constexpr std::uint8_t ProtocolIad = 0x01;
constexpr ULONG DeviceDescriptorSize = 18;

constexpr std::uint8_t TypeInterface = 0x04;
constexpr std::uint8_t TypeEndpoint = 0x05;
constexpr std::uint8_t TypeCsInterface = 0x24;
constexpr std::uint8_t ClassVideo = 0x0E;
constexpr std::uint8_t SubclassVideoStreaming = 0x02;

// Video streaming interface descriptor subtypes (UVC 1.0, A.6).
constexpr std::uint8_t VsFormatUncompressed = 0x04;
constexpr std::uint8_t VsFrameUncompressed = 0x05;
constexpr std::uint8_t VsFormatMjpeg = 0x06;
constexpr std::uint8_t VsFrameMjpeg = 0x07;

// How many bytes of a descriptor the walk reads, by what it is.
constexpr ULONG InterfaceClassFieldEnd = 6;  // bInterfaceClass at 5
constexpr ULONG InterfaceFieldsEnd = 7;      // bInterfaceSubClass at 6
constexpr ULONG EndpointFieldsEnd = 6;       // wMaxPacketSize at 4..5
constexpr ULONG SubtypeFieldEnd = 3;         // bDescriptorSubtype at 2
constexpr ULONG FormatFieldsEnd = 4;         // bFormatIndex at 3
constexpr ULONG FrameSizeFieldsEnd = 9;      // wWidth at 5..6, wHeight at 7..8

// dwDefaultFrameInterval, bFrameIntervalType, and the intervals from offset 26 (UVC 1.0,
// 3.9.2.6 and the MJPEG payload's frame descriptor, which share the layout).
constexpr ULONG DefaultIntervalOffset = 21;
constexpr ULONG IntervalTypeOffset = 25;

constexpr ULONG IsoDataAreaBytes = IsoDataSize;

ULONG Le16(const std::uint8_t* p) { return ULONG{p[0]} | ULONG{p[1]} << 8; }
ULONG Le32(const std::uint8_t* p) {
  return ULONG{p[0]} | ULONG{p[1]} << 8 | ULONG{p[2]} << 16 | ULONG{p[3]} << 24;
}

}  // namespace

bool FindCamera(CaptureEngine& engine) {
  CaptureHost& host = HostOf(engine);
  DeviceReport& report = engine.report;
  engine.unreadableDevice = 0;
  for (;;) {
    if (host.pollForCamera) DosSleep(100);
    ULONG count = 0;
    if (UsbCountDevices(&count) != NO_ERROR) return false;
    // From the highest device number down; the first camera ends the search.
    for (; count != 0; --count) {
      report.length = DeviceReportCapacity;
      if (UsbReadDeviceReport(count, &report.length, report.bytes) != NO_ERROR) {
        engine.unreadableDevice = count;
        return false;
      }
      report.length = std::min(report.length, DeviceReportCapacity);
      const std::uint8_t* d = report.bytes;
      if (report.length < DeviceDescriptorSize) continue;
      if (d[4] == ClassMiscellaneous && d[5] == SubclassCommon && d[6] == ProtocolIad) {
        engine.selection.vendorId = Le16(d + 8);
        engine.selection.productId = Le16(d + 10);
        engine.selection.deviceRelease = Le16(d + 12);
        return true;
      }
    }
    if (host.pollForCamera) continue;
    if (!host.AskRetry()) return false;
  }
}

FrameIntervalChoice ChooseFrameInterval(const CaptureOptions& options,
                                        const std::uint8_t* frameDescriptor, ULONG length) {
  if (options.frameIntervalChoice == 0) {
    if (length < DefaultIntervalOffset + 4) return {false, 0};
    return {true, Le32(frameDescriptor + DefaultIntervalOffset)};
  }
  if (length <= IntervalTypeOffset) return {false, 0};
  // A continuous range lists minimum, maximum and step: /f 1 is the minimum, 2 and up the
  // maximum; the step is never used.
  ULONG n = frameDescriptor[IntervalTypeOffset];
  if (n == 0) n = 2;
  const ULONG i = std::min(options.frameIntervalChoice, n);
  const ULONG offset = 22 + 4 * i;
  if (length < offset + 4) return {false, 0};
  return {true, Le32(frameDescriptor + offset)};
}

SelectOutcome SelectStream(CaptureEngine& engine) {
  CaptureHost& host = HostOf(engine);
  const CaptureOptions& options = engine.options;
  StreamSelection& sel = engine.selection;
  const std::uint8_t* bytes = engine.report.bytes;
  const ULONG end = std::min(engine.report.length, DeviceReportCapacity);
  const bool mjpeg = options.mjpegAllowed == '1';
  const bool uncompressed = options.uncompressedAllowed == '1';

  SelectOutcome walk = SelectOutcome::Selected;
  bool inFormatSection = false;
  bool endpointMayFollow = false;
  std::uint8_t currentFormatIndex = 0;

  // The overrunning last descriptor, with the bytes past the report's end as 0.
  std::uint8_t padded[256];

  for (ULONG pos = 0; pos < end;) {
    const ULONG length = bytes[pos];
    if (length == 0) {
      walk = SelectOutcome::ZeroLength;
      break;
    }
    if (length < 2) {
      walk = SelectOutcome::ShortDescriptor;
      break;
    }
    const std::uint8_t* d = bytes + pos;
    if (length > end - pos) {
      walk = SelectOutcome::Overrun;
      std::fill(std::copy(d, bytes + end, padded), padded + sizeof padded, std::uint8_t{0});
      d = padded;
    }
    const std::uint8_t type = d[1];
    const bool first = pos == 0;  // the device descriptor: never of interest
    pos += length;
    if (first) continue;

    if (endpointMayFollow) {
      endpointMayFollow = false;
      if (type == TypeEndpoint) {
        if (length < EndpointFieldsEnd) {
          walk = SelectOutcome::ShortDescriptor;
          break;
        }
        sel.endpointAddress = d[2];
        sel.packetSize = Le16(d + 4);
        continue;
      }
    }

    if (inFormatSection) {
      if (type == TypeCsInterface) {
        if (length < SubtypeFieldEnd) {
          walk = SelectOutcome::ShortDescriptor;
          break;
        }
        const std::uint8_t subtype = d[2];
        if ((subtype == VsFormatUncompressed && uncompressed) ||
            (subtype == VsFormatMjpeg && mjpeg)) {
          if (length < FormatFieldsEnd) {
            walk = SelectOutcome::ShortDescriptor;
            break;
          }
          host.TraceCode(Le32(d));
          currentFormatIndex = d[3];
        } else if ((subtype == VsFrameUncompressed && uncompressed) ||
                   (subtype == VsFrameMjpeg && mjpeg)) {
          if (length < FrameSizeFieldsEnd) {
            walk = SelectOutcome::ShortDescriptor;
            break;
          }
          if (Le16(d + 5) != 320 || Le16(d + 7) != 240) continue;
          const FrameIntervalChoice interval = ChooseFrameInterval(options, d, length);
          if (!interval.found) {
            walk = SelectOutcome::ShortDescriptor;
            break;
          }
          host.TraceCode(Le32(d));
          sel.probe.bytes[ProbeBlock::bFormatIndexOffset] = currentFormatIndex;
          sel.probe.bytes[ProbeBlock::bFrameIndexOffset] = d[3];
          sel.probe.SetFrameInterval(interval.interval);
          sel.formatTag = subtype == VsFrameUncompressed ? FormatTagYuyv : FormatTagMjpeg;
        }
        continue;
      }
      inFormatSection = false;
    }

    if (type != TypeInterface) continue;
    // The class settles any other interface (an audio interface may be cut short); only a
    // video interface needs its further fields.
    if (length < InterfaceClassFieldEnd) {
      walk = SelectOutcome::ShortDescriptor;
      break;
    }
    if (d[5] != ClassVideo) continue;
    if (length < InterfaceFieldsEnd) {
      walk = SelectOutcome::ShortDescriptor;
      break;
    }
    if (d[6] != SubclassVideoStreaming) continue;
    if (d[3] == 0) {
      inFormatSection = true;
    } else if (sel.alternateSetting < options.alternateSettingLimit) {
      sel.interfaceNumber = d[2];
      sel.alternateSetting = d[3];
      endpointMayFollow = true;
    }
  }

  // wMaxPacketSize: bits 0-10 the size, bits 11-12 the additional transactions per microframe
  // of a high-bandwidth endpoint (USB 2.0, 9.6.6).
  const ULONG size = sel.packetSize & 0x7FF;
  const ULONG extra = (sel.packetSize >> 11) & 0x3;
  sel.packetSize = size * (extra == 0 ? 1 : extra == 1 ? 2 : 3);

  const char letters[5] = {
      static_cast<char>(sel.formatTag >> 24), static_cast<char>(sel.formatTag >> 16),
      static_cast<char>(sel.formatTag >> 8), static_cast<char>(sel.formatTag), '\0'};
  host.ConsoleLine(letters);
  if (sel.packetSize == 0) {
    // The failure's code line (code 0) is the packet size's line: it is written once.
    host.ReportFailure(CaptureText::FrameSize, 0);
    return SelectOutcome::NoPacketSize;
  }
  host.TraceCode(sel.packetSize);

  // Whole packets in the data area, a multiple of 8 of them, and never more than the
  // descriptor area has lengths for (packet sizes below 31 bytes would ask for more).
  sel.packetsPerBuffer = std::min(IsoDataAreaBytes / sel.packetSize / 8 * 8, MaxPacketsPerBuffer);
  host.TraceCode(sel.packetsPerBuffer);
  return walk;
}
