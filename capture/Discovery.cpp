// Camera discovery, and the choice of the stream (320 x 240 unless /s asks for another size) in
// two steps: the report is parsed into the descriptor model (Descriptors.h), then the stream is
// chosen from the model, in report order, with the trace lines printed as each descriptor is
// handled.
//
// The report is untrusted: the model holds no byte from outside it, and the selection uses no
// field beyond its descriptor's bLength. A last descriptor whose bLength runs past the report's
// end is still looked at, with the missing bytes read as 0, and the selection then fails.
// Descriptor layouts: USB 2.0 section 9.6 (device, interface, endpoint), UVC 1.0 section 3.9.2
// (format and frame descriptors of the video streaming interface). Runs on the main thread only.
#include <algorithm>

#include "CaptureEngine.h"

namespace {

// Device class Miscellaneous, subclass Common Class, protocol Interface Association (USB IAD
// ECN): how a UVC camera announces itself in its device descriptor.
constexpr std::uint8_t ClassMiscellaneous = 0xEF;
constexpr std::uint8_t SubclassCommon = 0x02;
constexpr std::uint8_t ProtocolIad = 0x01;
constexpr ULONG DeviceDescriptorSize = 18;

// How many bytes of a descriptor the selection reads, by what it is.
constexpr ULONG EndpointFieldsEnd = 6;  // wMaxPacketSize at 4..5
constexpr ULONG FormatFieldsEnd = 4;    // bFormatIndex at 3

constexpr ULONG IsoDataAreaBytes = IsoDataSize;

ULONG Le16(const std::uint8_t* p) { return ULONG{p[0]} | ULONG{p[1]} << 8; }

// A streaming class-specific descriptor's first four bytes as the trace prints them, bytes 3, 2,
// 1 and 0 from the most significant down: index, subtype, type, length.
ULONG TraceHead(std::uint8_t bLength, std::uint8_t subtype, std::uint8_t index) {
  return ULONG{bLength} | ULONG{DescriptorTypeCsInterface} << 8 | ULONG{subtype} << 16 |
         ULONG{index} << 24;
}

// What a report that was read to its stop without a failed selection step gives.
SelectOutcome OutcomeOf(ReportEnd end) {
  switch (end) {
    case ReportEnd::Exact:
      return SelectOutcome::Selected;
    case ReportEnd::Overrun:
      return SelectOutcome::Overrun;
    case ReportEnd::ZeroLength:
      return SelectOutcome::ZeroLength;
    case ReportEnd::ShortDescriptor:
      break;
  }
  return SelectOutcome::ShortDescriptor;
}

enum class SizeMatch { Same, Other, TooShort };

// Whether a frame descriptor offers width x height. The only place a frame's size is compared,
// so that another size to choose changes only the values passed. A descriptor cut before its
// height whose width is another is just a frame of another size.
SizeMatch FrameOffers(const FrameDescriptor& frame, ULONG width, ULONG height) {
  if (frame.bLength < FrameDescriptor::wWidthEnd) return SizeMatch::TooShort;
  if (frame.wWidth != width) return SizeMatch::Other;
  if (frame.bLength < FrameDescriptor::wHeightEnd) return SizeMatch::TooShort;
  return frame.wHeight == height ? SizeMatch::Same : SizeMatch::Other;
}

// The selection over the model, in report order. Each step answers false where the descriptor
// it reads is too short for a field it needs, which ends the selection there.
class Selector {
 public:
  Selector(const DescriptorModel& model, const CaptureOptions& options, CaptureHost& host,
           StreamSelection& selection)
      : m_(model), options_(options), host_(host), sel_(selection) {}

  SelectOutcome Run() {
    for (ULONG i = 0; i < m_.interfaceCount; ++i) {
      const InterfaceDescriptor& interface = m_.interfaces[i];
      if (!interface.IsVideo(SubclassVideoStreaming)) continue;
      const bool read =
          interface.bAlternateSetting == 0 ? FormatBlock(interface) : Candidate(interface);
      if (!read) return SelectOutcome::ShortDescriptor;
    }
    return OutcomeOf(m_.end);
  }

 private:
  bool Uncompressed() const { return options_.uncompressedAllowed == '1'; }
  bool Mjpeg() const { return options_.mjpegAllowed == '1'; }

  // The formats and frames of an alternate setting 0, in report order: the frames before each
  // format (those of the format before it, or of none), then the format.
  bool FormatBlock(const InterfaceDescriptor& interface) {
    ULONG frame = interface.frames.first;
    const ULONG framesEnd = interface.frames.first + interface.frames.count;
    for (ULONG k = 0; k < interface.formats.count; ++k) {
      const FormatDescriptor& format = m_.formats[interface.formats.first + k];
      for (; frame < format.frames.first; ++frame)
        if (!Frame(m_.frames[frame])) return false;
      if (!Format(format)) return false;
    }
    for (; frame < framesEnd; ++frame)
      if (!Frame(m_.frames[frame])) return false;
    return true;
  }

  bool Format(const FormatDescriptor& format) {
    if (!(format.kind == FormatKind::Uncompressed && Uncompressed()) &&
        !(format.kind == FormatKind::Mjpeg && Mjpeg()))
      return true;
    if (format.bLength < FormatFieldsEnd) return false;
    host_.TraceCode(TraceHead(format.bLength, format.bDescriptorSubtype, format.bFormatIndex));
    currentFormatIndex_ = format.bFormatIndex;
    return true;
  }

  // A frame of an allowed kind and the stream's size is chosen; a later one replaces it. Its
  // format index is that of the last allowed format before it.
  bool Frame(const FrameDescriptor& frame) {
    const bool uncompressed = frame.bDescriptorSubtype == VsFrameUncompressed;
    if (!(uncompressed && Uncompressed()) && !(frame.bDescriptorSubtype == VsFrameMjpeg && Mjpeg()))
      return true;
    const SizeMatch size = FrameOffers(frame, options_.frameWidth, options_.frameHeight);
    if (size == SizeMatch::Other) return true;
    if (size == SizeMatch::TooShort) return false;
    const FrameIntervalChoice interval = ChooseFrameInterval(options_, m_, frame);
    if (!interval.found) return false;
    host_.TraceCode(TraceHead(frame.bLength, frame.bDescriptorSubtype, frame.bFrameIndex));
    sel_.probe.bytes[ProbeBlock::bFormatIndexOffset] = currentFormatIndex_;
    sel_.probe.bytes[ProbeBlock::bFrameIndexOffset] = frame.bFrameIndex;
    sel_.probe.SetFrameInterval(interval.interval);
    sel_.formatTag = uncompressed ? FormatTagYuyv : FormatTagMjpeg;
    sel_.frameWidth = frame.wWidth;
    sel_.frameHeight = frame.wHeight;
    return true;
  }

  // An alternate setting other than 0 is taken while the one held is below the limit, with the
  // endpoint that comes right after it; without one the endpoint fields keep what they held.
  bool Candidate(const InterfaceDescriptor& interface) {
    if (sel_.alternateSetting >= options_.alternateSettingLimit) return true;
    sel_.interfaceNumber = interface.bInterfaceNumber;
    sel_.alternateSetting = interface.bAlternateSetting;
    const EndpointDescriptor* endpoint = m_.EndpointDirectlyAfter(interface);
    if (endpoint == nullptr) return true;
    if (endpoint->bLength < EndpointFieldsEnd) return false;
    sel_.endpointAddress = endpoint->bEndpointAddress;
    sel_.packetSize = endpoint->wMaxPacketSize;
    return true;
  }

  const DescriptorModel& m_;
  const CaptureOptions& options_;
  CaptureHost& host_;
  StreamSelection& sel_;
  std::uint8_t currentFormatIndex_ = 0;
};

}  // namespace

bool FindCamera(CaptureEngine& engine) {
  CaptureHost& host = HostOf(engine);
  const UsbBackend& usb = *engine.usb;
  DeviceReport& report = engine.report;
  engine.unreadableDevice = 0;
  engine.unreadableCode = NO_ERROR;
  constexpr ULONG PollMs = 100;
  ULONG polled = 0;  // polls without a camera, up to the notice
  for (;;) {
    if (host.pollForCamera) {
      DosSleep(PollMs);
      if (polled < NoCameraNoticeMs / PollMs && ++polled == NoCameraNoticeMs / PollMs)
        host.StillNoCamera();
    }
    ULONG count = 0;
    if (usb.countDevices(&count) != NO_ERROR) return false;
    // From the highest device number down; the first camera ends the search.
    for (; count != 0; --count) {
      report.length = DeviceReportCapacity;
      if (const APIRET rc = usb.readDeviceReport(count, &report.length, report.bytes);
          rc != NO_ERROR) {
        engine.unreadableDevice = count;
        engine.unreadableCode = rc;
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

FrameIntervalChoice ChooseFrameInterval(const CaptureOptions& options, const DescriptorModel& model,
                                        const FrameDescriptor& frame) {
  if (options.frameIntervalChoice == 0) {
    if (frame.bLength < FrameDescriptor::dwDefaultFrameIntervalEnd) return {false, 0};
    return {true, frame.dwDefaultFrameInterval};
  }
  if (frame.bLength < FrameDescriptor::bFrameIntervalTypeEnd) return {false, 0};
  // A continuous range lists minimum, maximum and step: /f 1 is the minimum, 2 and up the
  // maximum; the step is never used.
  ULONG n = frame.bFrameIntervalType;
  if (n == 0) n = 2;
  const ULONG i = std::min(options.frameIntervalChoice, n);
  if (i > frame.intervals.count) return {false, 0};
  return {true, model.Interval(frame, i - 1)};
}

SelectOutcome SelectStream(CaptureEngine& engine) {
  CaptureHost& host = HostOf(engine);
  StreamSelection& sel = engine.selection;
  ParseDescriptors(engine.report.bytes, std::min(engine.report.length, DeviceReportCapacity),
                   engine.descriptors);
  const SelectOutcome walk = Selector(engine.descriptors, engine.options, host, sel).Run();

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
