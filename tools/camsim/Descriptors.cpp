// Built-in descriptors and the report parser. The built-in set follows USB 2.0 §9.6 and
// UVC 1.0 §3.7 (video control), §3.9 (video streaming), the MJPEG and uncompressed payload
// documents of UVC 1.0, and the interface association ECN.
#include "Descriptors.h"

#include <algorithm>

#include "Wire.h"

namespace camsim {
namespace {

constexpr uint8_t kDescDevice = 1;
constexpr uint8_t kDescConfiguration = 2;
constexpr uint8_t kDescInterface = 4;
constexpr uint8_t kDescEndpoint = 5;
constexpr uint8_t kDescInterfaceAssociation = 11;
constexpr uint8_t kCsInterface = 0x24;
constexpr uint8_t kCsEndpoint = 0x25;

constexpr uint8_t kVcHeader = 0x01;
constexpr uint8_t kVcInputTerminal = 0x02;
constexpr uint8_t kVcOutputTerminal = 0x03;
constexpr uint8_t kVcProcessingUnit = 0x05;
constexpr uint8_t kVsInputHeader = 0x01;
constexpr uint8_t kVsStillImageFrame = 0x03;
constexpr uint8_t kVsFormatUncompressed = 0x04;
constexpr uint8_t kVsFrameUncompressed = 0x05;
constexpr uint8_t kVsFormatMjpeg = 0x06;
constexpr uint8_t kVsFrameMjpeg = 0x07;
constexpr uint8_t kVsColorFormat = 0x0D;
constexpr uint8_t kVsFormatFrameBased = 0x10;
constexpr uint8_t kVsFrameFrameBased = 0x11;

constexpr uint8_t kClassVideo = 0x0E;
constexpr uint8_t kSubclassVideoControl = 0x01;
constexpr uint8_t kSubclassVideoStreaming = 0x02;

constexpr size_t kDeviceDescriptorSize = 18;
constexpr size_t kConfigurationHeaderSize = 9;
constexpr size_t kInterfaceDescriptorSize = 9;
constexpr size_t kEndpointDescriptorSize = 7;

// Pictures are made in memory, two bytes a pixel and more: bound what a report may ask for.
constexpr uint16_t kMaxFrameSide = 4096;

constexpr uint8_t kVideoEndpoint = 0x81;
constexpr uint8_t kStatusEndpoint = 0x83;

// pid.codes test identifiers: free for private testing, never assigned to a product.
constexpr uint16_t kVendorId = 0x1209;
constexpr uint16_t kProductId = 0x0001;
constexpr uint16_t kDeviceRelease = 0x0100;

// Streaming alternate settings 1..N, by growing bandwidth (bytes per microframe 128 .. 3072).
constexpr uint16_t kAltPacketSizes[] = {0x0080, 0x0200, 0x0400, 0x0B20, 0x0C00, 0x1380, 0x1400};

struct BuiltinFrame {
  uint16_t width, height;
  uint32_t defaultInterval;
  std::vector<uint32_t> intervals;
};

const std::vector<BuiltinFrame>& BuiltinFrames() {
  static const std::vector<BuiltinFrame> frames = {
      {640, 480, 333333, {333333, 666666, 1000000, 2000000}},
      {320, 240, 333333, {166666, 333333, 666666, 1000000}},
      {160, 120, 333333, {166666, 333333, 666666}},
  };
  return frames;
}

constexpr std::array<uint8_t, 16> kGuidYuy2 = {'Y',  'U',  'Y',  '2',  0x00, 0x00, 0x10, 0x00,
                                               0x80, 0x00, 0x00, 0xAA, 0x00, 0x38, 0x9B, 0x71};

void Append(std::vector<uint8_t>& out, std::initializer_list<uint8_t> bytes) {
  out.insert(out.end(), bytes);
}

}  // namespace

std::vector<uint8_t> BuildBuiltinReport(const std::vector<FormatKind>& order) {
  std::vector<uint8_t> r;
  // Device descriptor: USB 2.00, Miscellaneous / Common Class / Interface Association.
  Append(r, {18, kDescDevice, 0x00, 0x02, 0xEF, 0x02, 0x01, 64});
  AppendLe16(r, kVendorId);
  AppendLe16(r, kProductId);
  AppendLe16(r, kDeviceRelease);
  Append(r, {1, 2, 3, 1});

  const size_t config = r.size();
  Append(r, {9, kDescConfiguration, 0, 0, 2, 1, 0, 0x80, 250});
  Append(r, {8, kDescInterfaceAssociation, 0, 2, 0x0E, 0x03, 0x00, 2});

  // Video control interface 0 with its status interrupt endpoint.
  Append(r, {9, kDescInterface, 0, 0, 1, 0x0E, 0x01, 0x00, 2});
  const size_t vcHeader = r.size();
  Append(r, {13, kCsInterface, kVcHeader, 0x00, 0x01, 0, 0});
  AppendLe32(r, 48000000);
  Append(r, {1, 1});
  // Camera terminal 1, processing unit 2, output terminal 3 (USB streaming).
  Append(r,
         {18, kCsInterface, kVcInputTerminal, 1, 0x01, 0x02, 0, 0, 0, 0, 0, 0, 0, 0, 3, 0, 0, 0});
  Append(r, {11, kCsInterface, kVcProcessingUnit, 2, 1, 0, 0, 2, 0, 0, 0});
  Append(r, {9, kCsInterface, kVcOutputTerminal, 3, 0x01, 0x01, 0, 2, 0});
  PutLe16(&r[vcHeader + 5], static_cast<uint16_t>(r.size() - vcHeader));
  Append(r, {7, kDescEndpoint, kStatusEndpoint, 0x03, 16, 0, 8});
  Append(r, {5, kCsEndpoint, 0x03, 16, 0});

  // Video streaming interface 1, alternate setting 0: no endpoint, the formats.
  Append(r, {9, kDescInterface, 1, 0, 0, 0x0E, 0x02, 0x00, 0});
  const size_t vsHeader = r.size();
  const auto formatCount = static_cast<uint8_t>(order.size());
  Append(r, {static_cast<uint8_t>(13 + formatCount), kCsInterface, kVsInputHeader, formatCount, 0,
             0, kVideoEndpoint, 0, 3, 0, 0, 0, 1});
  for (size_t i = 0; i < order.size(); ++i) r.push_back(0);

  const auto& frames = BuiltinFrames();
  uint8_t formatIndex = 0;
  for (FormatKind kind : order) {
    ++formatIndex;
    const auto frameCount = static_cast<uint8_t>(frames.size());
    if (kind == FormatKind::Mjpeg) {
      Append(r, {11, kCsInterface, kVsFormatMjpeg, formatIndex, frameCount, 0x01, 1, 0, 0, 0, 0});
    } else {
      Append(r, {27, kCsInterface, kVsFormatUncompressed, formatIndex, frameCount});
      r.insert(r.end(), kGuidYuy2.begin(), kGuidYuy2.end());
      Append(r, {16, 1, 0, 0, 0, 0});
    }
    uint8_t frameIndex = 0;
    for (const auto& f : frames) {
      ++frameIndex;
      const uint32_t frameBytes = uint32_t{f.width} * f.height * 2;
      const auto n = static_cast<uint8_t>(f.intervals.size());
      r.push_back(static_cast<uint8_t>(26 + 4 * n));
      r.push_back(kCsInterface);
      r.push_back(kind == FormatKind::Mjpeg ? kVsFrameMjpeg : kVsFrameUncompressed);
      r.push_back(frameIndex);
      r.push_back(0);
      AppendLe16(r, f.width);
      AppendLe16(r, f.height);
      const uint64_t maxRate = uint64_t{frameBytes} * 8 * 10000000 / f.intervals.front();
      const uint64_t minRate = uint64_t{frameBytes} * 8 * 10000000 / f.intervals.back();
      AppendLe32(r, static_cast<uint32_t>(minRate));
      AppendLe32(r, static_cast<uint32_t>(maxRate));
      AppendLe32(r, frameBytes);
      AppendLe32(r, f.defaultInterval);
      r.push_back(n);
      for (uint32_t iv : f.intervals) AppendLe32(r, iv);
    }
    // BT.709 primaries and transfer characteristics, SMPTE 170M matrix.
    Append(r, {6, kCsInterface, kVsColorFormat, 1, 1, 4});
  }
  PutLe16(&r[vsHeader + 4], static_cast<uint16_t>(r.size() - vsHeader));

  uint8_t alt = 0;
  for (uint16_t size : kAltPacketSizes) {
    ++alt;
    Append(r, {9, kDescInterface, 1, alt, 1, 0x0E, 0x02, 0x00, 0});
    Append(r, {7, kDescEndpoint, kVideoEndpoint, 0x05});
    AppendLe16(r, size);
    r.push_back(1);
  }
  PutLe16(&r[config + 2], static_cast<uint16_t>(r.size() - config));
  return r;
}

const FrameInfo* FormatInfo::Frame(uint8_t index) const {
  for (const auto& f : frames)
    if (f.bFrameIndex == index) return &f;
  return nullptr;
}

const AltSettingInfo* InterfaceInfo::Alt(uint8_t number) const {
  for (const auto& a : alts)
    if (a.bAlternateSetting == number) return &a;
  return nullptr;
}

const FormatInfo* InterfaceInfo::Format(uint8_t index) const {
  for (const auto& f : formats)
    if (f.bFormatIndex == index) return &f;
  return nullptr;
}

uint8_t DeviceModel::DeviceByte(size_t offset) const {
  return offset < deviceDescriptor.size() ? deviceDescriptor[offset] : 0;
}
uint16_t DeviceModel::idVendor() const {
  return static_cast<uint16_t>(DeviceByte(8) | DeviceByte(9) << 8);
}
uint16_t DeviceModel::idProduct() const {
  return static_cast<uint16_t>(DeviceByte(10) | DeviceByte(11) << 8);
}
uint16_t DeviceModel::bcdDevice() const {
  return static_cast<uint16_t>(DeviceByte(12) | DeviceByte(13) << 8);
}

const InterfaceInfo* DeviceModel::Interface(uint8_t number) const {
  for (const auto& i : interfaces)
    if (i.bInterfaceNumber == number) return &i;
  return nullptr;
}

const EndpointInfo* DeviceModel::AnyEndpoint(uint8_t address) const {
  for (const auto& i : interfaces)
    for (const auto& a : i.alts)
      for (const auto& e : a.endpoints)
        if (e.bEndpointAddress == address) return &e;
  return nullptr;
}

uint16_t DeviceModel::ProbeLength() const {
  if (bcdUVC >= 0x0150) return 48;
  if (bcdUVC >= 0x0110) return 34;
  return 26;
}

std::vector<uint8_t> DeviceModel::Report() const {
  std::vector<uint8_t> r = deviceDescriptor;
  r.insert(r.end(), configuration.begin(), configuration.end());
  return r;
}

namespace {

void NoteString(DeviceModel& m, uint8_t index) {
  if (index != 0 &&
      std::find(m.stringIndexes.begin(), m.stringIndexes.end(), index) == m.stringIndexes.end())
    m.stringIndexes.push_back(index);
}

// Reads a frame descriptor's interval list. Uncompressed and MJPEG frames (UVC 1.0 §3.9.2.4 of
// their payload documents) keep the default interval at 21 and the type at 25;
// frame-based frames at 17 and 21.
bool ParseFrame(const uint8_t* d, uint8_t len, bool frameBased, FrameInfo& f) {
  const size_t typeAt = frameBased ? 21 : 25;
  if (len < typeAt + 1) return false;
  f.bFrameIndex = d[3];
  f.wWidth = GetLe16(d + 5);
  f.wHeight = GetLe16(d + 7);
  f.dwMaxVideoFrameBufferSize = frameBased ? 0 : GetLe32(d + 17);
  f.dwDefaultFrameInterval = GetLe32(d + (frameBased ? 17 : 21));
  const uint8_t type = d[typeAt];
  const size_t listAt = frameBased ? 26 : 26;
  const size_t count = type == 0 ? 3 : type;
  if (len < listAt + 4 * count) return false;
  f.continuous = type == 0;
  for (size_t i = 0; i < count; ++i) f.intervals.push_back(GetLe32(d + listAt + 4 * i));
  return true;
}

}  // namespace

namespace {

// What the parser does with a report it cannot read as a UVC device: refuse it, or (as is) note
// the first problem, leave the unreadable part out of the model and go on.
class Problems {
 public:
  Problems(ReportChecks checks, std::string& first) : checks_(checks), first_(first) {}

  // Records a problem; true when the report is refused.
  bool Refuse(const std::string& what) {
    if (first_.empty()) first_ = what;
    return checks_ == ReportChecks::Strict;
  }

 private:
  ReportChecks checks_;
  std::string& first_;
};

}  // namespace

std::optional<DeviceModel> ParseDeviceReport(std::span<const uint8_t> report, std::string& error,
                                             ReportChecks checks) {
  error.clear();
  Problems problems(checks, error);
  DeviceModel m;
  if (report.size() < kDeviceDescriptorSize + kConfigurationHeaderSize ||
      report[0] != kDeviceDescriptorSize || report[1] != kDescDevice) {
    if (problems.Refuse("the report does not begin with an 18-byte device descriptor"))
      return std::nullopt;
  }
  const size_t deviceBytes = std::min(report.size(), kDeviceDescriptorSize);
  m.deviceDescriptor.assign(report.begin(),
                            report.begin() + static_cast<std::ptrdiff_t>(deviceBytes));
  m.highSpeed = (m.DeviceByte(2) | m.DeviceByte(3) << 8) >= 0x0200;
  NoteString(m, m.DeviceByte(14));
  NoteString(m, m.DeviceByte(15));
  NoteString(m, m.DeviceByte(16));
  const auto cfg = report.subspan(deviceBytes);
  m.configuration.assign(cfg.begin(), cfg.end());
  if (cfg.size() < kConfigurationHeaderSize || cfg[0] < kConfigurationHeaderSize ||
      cfg[1] != kDescConfiguration) {
    if (problems.Refuse("no configuration descriptor after the device descriptor"))
      return std::nullopt;
  } else {
    const uint16_t total = GetLe16(&cfg[2]);
    if (total != cfg.size() &&
        problems.Refuse("wTotalLength " + std::to_string(total) + " does not match the " +
                        std::to_string(cfg.size()) + " bytes after the device descriptor"))
      return std::nullopt;
    m.bConfigurationValue = cfg[5];
    m.selfPowered = (cfg[7] & 0x40) != 0;
    NoteString(m, cfg[6]);
  }

  InterfaceInfo* iface = nullptr;
  AltSettingInfo* alt = nullptr;
  FormatInfo* format = nullptr;
  bool sawEndpoint = false;
  for (size_t at = 0; at < cfg.size();) {
    const uint8_t len = cfg[at];
    if (len < 2 || at + len > cfg.size()) {
      // Nothing after a broken length can be found again: the walk ends here.
      if (problems.Refuse("descriptor at offset " + std::to_string(kDeviceDescriptorSize + at) +
                          " has a bad bLength"))
        return std::nullopt;
      break;
    }
    const uint8_t* d = &cfg[at];
    const uint8_t type = d[1];
    if (type == kDescInterface) {
      if (len < kInterfaceDescriptorSize) {
        if (problems.Refuse("short interface descriptor")) return std::nullopt;
        // Nothing that follows belongs to the interface before it.
        iface = nullptr;
        alt = nullptr;
        format = nullptr;
        at += len;
        continue;
      }
      auto it = std::find_if(m.interfaces.begin(), m.interfaces.end(),
                             [&](const InterfaceInfo& i) { return i.bInterfaceNumber == d[2]; });
      if (it == m.interfaces.end()) {
        m.interfaces.push_back({});
        it = m.interfaces.end() - 1;
        it->bInterfaceNumber = d[2];
      }
      iface = &*it;
      iface->alts.push_back({d[3], d[5], d[6], d[7], {}});
      alt = &iface->alts.back();
      if (d[5] == kClassVideo && d[6] == kSubclassVideoStreaming) iface->streaming = true;
      NoteString(m, d[8]);
      format = nullptr;
      sawEndpoint = false;
    } else if (type == kDescEndpoint) {
      if (len < kEndpointDescriptorSize || alt == nullptr) {
        if (problems.Refuse("endpoint descriptor outside an interface")) return std::nullopt;
      } else {
        alt->endpoints.push_back({d[2], d[3], GetLe16(d + 4), d[6]});
        sawEndpoint = true;
      }
    } else if (type == kDescInterfaceAssociation && len >= 8) {
      NoteString(m, d[7]);
    } else if (type == kCsInterface && alt != nullptr && len >= 3 && !sawEndpoint) {
      const uint8_t subtype = d[2];
      if (alt->bInterfaceClass == kClassVideo && alt->bInterfaceSubClass == kSubclassVideoControl) {
        if (subtype == kVcHeader && len >= 12) {
          m.bcdUVC = GetLe16(d + 3);
          const uint32_t clock = GetLe32(d + 7);
          if (clock != 0) m.dwClockFrequency = clock;
        }
      } else if (iface->streaming && alt->bAlternateSetting == 0) {
        if ((subtype == kVsFormatUncompressed || subtype == kVsFormatFrameBased) && len >= 27) {
          iface->formats.push_back({});
          format = &iface->formats.back();
          format->bFormatIndex = d[3];
          format->subtype = subtype;
          format->kind =
              subtype == kVsFormatUncompressed ? FormatKind::Uncompressed : FormatKind::FrameBased;
          std::copy(d + 5, d + 21, format->guid.begin());
          format->bBitsPerPixel = d[21];
          format->bDefaultFrameIndex = d[22];
        } else if (subtype == kVsFormatMjpeg && len >= 11) {
          iface->formats.push_back({});
          format = &iface->formats.back();
          format->bFormatIndex = d[3];
          format->subtype = subtype;
          format->kind = FormatKind::Mjpeg;
          format->bDefaultFrameIndex = d[6];
        } else if ((subtype == kVsFrameUncompressed || subtype == kVsFrameMjpeg ||
                    subtype == kVsFrameFrameBased) &&
                   format != nullptr) {
          FrameInfo f;
          if (!ParseFrame(d, len, subtype == kVsFrameFrameBased, f)) {
            if (problems.Refuse("frame descriptor at offset " +
                                std::to_string(kDeviceDescriptorSize + at) + " is too short"))
              return std::nullopt;
          } else if (f.wWidth > kMaxFrameSide || f.wHeight > kMaxFrameSide) {
            if (problems.Refuse("frame " + std::to_string(f.wWidth) + "x" +
                                std::to_string(f.wHeight) +
                                " is larger than camsim makes pictures (4096x4096)"))
              return std::nullopt;
          } else {
            format->frames.push_back(std::move(f));
          }
        } else if (subtype >= kVsFormatUncompressed && subtype != kVsColorFormat &&
                   subtype != kVsStillImageFrame) {
          // A format this camera cannot stream (MPEG-2 TS, DV, vendor): frames that follow are
          // not attached to the previous format.
          format = nullptr;
        }
      }
    }
    at += len;
  }
  bool anyFrame = false;
  for (const auto& i : m.interfaces)
    for (const auto& f : i.formats) anyFrame = anyFrame || !f.frames.empty();
  if (!anyFrame && problems.Refuse("the report declares no video streaming format with a frame"))
    return std::nullopt;
  return m;
}

}  // namespace camsim
