// Built-in descriptors and the report parser. The built-in set follows USB 2.0 §9.6 and
// UVC 1.0 §3.7 (video control), §3.9 (video streaming), the MJPEG and uncompressed payload
// documents of UVC 1.0, and the interface association ECN.
#include "Descriptors.h"

#include <algorithm>

#include "Wire.h"

namespace camsim {
namespace {

// Values of bDescriptorType. The two Cs types mark class-specific descriptors, which carry a
// subtype in their third byte.
constexpr std::uint8_t DescDevice = 1;
constexpr std::uint8_t DescConfiguration = 2;
constexpr std::uint8_t DescInterface = 4;
constexpr std::uint8_t DescEndpoint = 5;
constexpr std::uint8_t DescInterfaceAssociation = 11;
constexpr std::uint8_t CsInterface = 0x24;
constexpr std::uint8_t CsEndpoint = 0x25;

// Subtypes have a meaning only together with the interface they appear in: 0x03 is an output
// terminal on the control interface and a still image frame on a streaming one. The parser
// therefore looks at the interface subclass first.
constexpr std::uint8_t VcHeader = 0x01;
constexpr std::uint8_t VcInputTerminal = 0x02;
constexpr std::uint8_t VcOutputTerminal = 0x03;
constexpr std::uint8_t VcProcessingUnit = 0x05;
constexpr std::uint8_t VsInputHeader = 0x01;
constexpr std::uint8_t VsStillImageFrame = 0x03;
constexpr std::uint8_t VsFormatUncompressed = 0x04;
constexpr std::uint8_t VsFrameUncompressed = 0x05;
constexpr std::uint8_t VsFormatMjpeg = 0x06;
constexpr std::uint8_t VsFrameMjpeg = 0x07;
constexpr std::uint8_t VsColorFormat = 0x0D;
constexpr std::uint8_t VsFormatFrameBased = 0x10;
constexpr std::uint8_t VsFrameFrameBased = 0x11;

constexpr std::uint8_t ClassVideo = 0x0E;
constexpr std::uint8_t SubclassVideoControl = 0x01;
constexpr std::uint8_t SubclassVideoStreaming = 0x02;

constexpr std::size_t DeviceDescriptorSize = 18;
constexpr std::size_t ConfigurationHeaderSize = 9;
constexpr std::size_t InterfaceDescriptorSize = 9;
constexpr std::size_t EndpointDescriptorSize = 7;

// bcdUVC of the versions whose probe and commit blocks grew, and the block lengths.
constexpr std::uint16_t Uvc11 = 0x0110;
constexpr std::uint16_t Uvc15 = 0x0150;
constexpr std::uint16_t ProbeLengthUvc10 = 26;
constexpr std::uint16_t ProbeLengthUvc11 = 34;
constexpr std::uint16_t ProbeLengthUvc15 = 48;

// Configuration descriptor fields (USB 2.0 §9.6.3).
constexpr std::size_t WTotalLengthAt = 2;
constexpr std::size_t BConfigurationValueAt = 5;
constexpr std::size_t IConfigurationAt = 6;
constexpr std::size_t BmAttributesAt = 7;
constexpr std::uint8_t AttributeSelfPowered = 0x40;
constexpr std::uint16_t Usb20 = 0x0200;  // bcdUSB from which the device is high speed

// The shortest descriptors whose fields the parser reads.
constexpr std::uint8_t InterfaceAssociationSize = 8;
constexpr std::uint8_t ClassSpecificHeaderSize = 3;  // bLength, bDescriptorType, subtype
constexpr std::uint8_t VcHeaderMinSize = 12;         // .. dwClockFrequency at 7
constexpr std::uint8_t UncompressedFormatSize = 27;  // also the frame-based format
constexpr std::uint8_t MjpegFormatSize = 11;
// Camera terminal: wTerminalType at 4, bControlSize at 14; processing unit: bControlSize at 7.
constexpr std::uint8_t CameraTerminalControlSizeAt = 14;
constexpr std::uint8_t ProcessingUnitControlSizeAt = 7;
constexpr std::uint16_t TerminalTypeCamera = 0x0201;

// Bit 7 marks an IN endpoint, so these are endpoints 1 and 3 towards the host.
constexpr std::uint8_t VideoEndpoint = 0x81;
constexpr std::uint8_t StatusEndpoint = 0x83;

// pid.codes test identifiers: free for private testing, never assigned to a product.
constexpr std::uint16_t VendorId = 0x1209;
constexpr std::uint16_t ProductId = 0x0001;
constexpr std::uint16_t DeviceRelease = 0x0100;

// Streaming alternate settings 1..N, by growing bandwidth (bytes per microframe 128 .. 3072).
constexpr std::uint16_t AltPacketSizes[] = {0x0080, 0x0200, 0x0400, 0x0B20, 0x0C00, 0x1380, 0x1400};

// Frame intervals count in 100 ns units.
constexpr std::uint64_t IntervalUnitsPerSecond = 10000000;

// The intervals run from shortest to longest: BuildBuiltinReport takes the highest bit rate from
// the first and the lowest from the last, so the list must not be empty.
struct BuiltinFrame {
  std::uint16_t width, height;
  std::uint32_t defaultInterval;
  std::vector<std::uint32_t> intervals;
};

const std::vector<BuiltinFrame>& BuiltinFrames() {
  static const std::vector<BuiltinFrame> frames = {
      {640, 480, 333333, {333333, 666666, 1000000, 2000000}},
      {320, 240, 333333, {166666, 333333, 666666, 1000000}},
      {160, 120, 333333, {166666, 333333, 666666}},
  };
  return frames;
}

// A size of the built-in camera keeps its own intervals; any other offers 30, 15, 10 and 5 fps.
BuiltinFrame FrameOfSize(FrameSize size) {
  for (const BuiltinFrame& f : BuiltinFrames())
    if (f.width == size.width && f.height == size.height) return f;
  return {size.width, size.height, 333333, {333333, 666666, 1000000, 2000000}};
}

constexpr std::array<std::uint8_t, 16> GuidYuy2 = {'Y',  'U',  'Y',  '2',  0x00, 0x00, 0x10, 0x00,
                                                   0x80, 0x00, 0x00, 0xAA, 0x00, 0x38, 0x9B, 0x71};

// Values in the braces must be constants that fit a byte or already have that type; a computed int
// needs a cast, or the call does not compile.
void Append(std::vector<std::uint8_t>& out, std::initializer_list<std::uint8_t> bytes) {
  out.insert(out.end(), bytes);
}

}  // namespace

const std::vector<FrameSize>& BuiltinFrameSizes() {
  static const std::vector<FrameSize> sizes = [] {
    std::vector<FrameSize> s;
    for (const BuiltinFrame& f : BuiltinFrames()) s.push_back({f.width, f.height});
    return s;
  }();
  return sizes;
}

// Writes the descriptors in the order a host reads them: device, configuration, video control
// interface, then the streaming interface with its formats and its alternate settings. Total
// lengths are not known in advance, so they are written as zeros and patched once their part is
// complete. Format and frame indexes count from 1 in the order of the two arguments.
std::vector<std::uint8_t> BuildBuiltinReport(const std::vector<FormatKind>& order,
                                             const std::vector<FrameSize>& sizes) {
  std::vector<std::uint8_t> r;
  // Device descriptor: USB 2.00, Miscellaneous / Common Class / Interface Association.
  Append(r, {18, DescDevice, 0x00, 0x02, 0xEF, 0x02, 0x01, 64});
  AppendLe16(r, VendorId);
  AppendLe16(r, ProductId);
  AppendLe16(r, DeviceRelease);
  // String indexes of manufacturer, product and serial number, then the number of configurations.
  Append(r, {1, 2, 3, 1});

  // Kept as an offset, as are vcHeader and vsHeader, because appending may move the vector's
  // buffer and leave a pointer dangling.
  const std::size_t config = r.size();
  // The two zeros are wTotalLength, patched at the end. 0x80 is a bus-powered device without
  // remote wakeup, and 250 counts in units of 2 mA, so 500 mA.
  Append(r, {9, DescConfiguration, 0, 0, 2, 1, 0, 0x80, 250});
  // Groups interfaces 0 and 1 into one video function. Its string index is 2, the product's, so it
  // adds no string of its own.
  Append(r, {8, DescInterfaceAssociation, 0, 2, 0x0E, 0x03, 0x00, 2});

  // Video control interface 0 with its status interrupt endpoint.
  Append(r, {9, DescInterface, 0, 0, 1, 0x0E, 0x01, 0x00, 2});
  const std::size_t vcHeader = r.size();
  // 13 bytes: the 12 of the fixed part and one for the single streaming interface listed. The
  // version is 1.00, which makes ProbeLength answer 26 once the report is parsed.
  Append(r, {13, CsInterface, VcHeader, 0x00, 0x01, 0, 0});
  AppendLe32(r, 48000000);
  Append(r, {1, 1});
  // Camera terminal 1, processing unit 2, output terminal 3 (USB streaming).
  // The camera terminal's controls: auto-exposure mode, exposure time, focus, zoom, pan/tilt
  // (absolute) and focus auto; the processing unit's: brightness to white balance temperature,
  // backlight compensation, gain, power line frequency and white balance temperature auto.
  Append(r, {18, CsInterface, VcInputTerminal, 1, 0x01, 0x02, 0, 0, 0, 0, 0, 0, 0, 0, 3, 0x2A, 0x0A,
             0x02});
  // The bitmap 0x7F 0x17 sets bits 0 to 6, 8, 9, 10 and 12; the camera terminal's 0x2A 0x0A 0x02
  // sets 1, 3, 5, 9, 11 and 17. These are the bits of the SimulatedControls table, and a control
  // whose bit is missing here is stalled, so the two must change together.
  Append(r, {11, CsInterface, VcProcessingUnit, 2, 1, 0, 0, 2, 0x7F, 0x17, 0});
  // Its source is unit 2, whose source is terminal 1, which closes the path from the sensor to
  // USB.
  Append(r, {9, CsInterface, VcOutputTerminal, 3, 0x01, 0x01, 0, 2, 0});
  // Patched before the endpoint is appended, because this total covers just the header, the units
  // and the terminals: 13 + 18 + 11 + 9 = 51 bytes.
  PutLe16(&r[vcHeader + 5], static_cast<std::uint16_t>(r.size() - vcHeader));
  Append(r, {7, DescEndpoint, StatusEndpoint, 0x03, 16, 0, 8});
  Append(r, {5, CsEndpoint, 0x03, 16, 0});

  // Video streaming interface 1, alternate setting 0: no endpoint, the formats.
  Append(r, {9, DescInterface, 1, 0, 0, 0x0E, 0x02, 0x00, 0});
  const std::size_t vsHeader = r.size();
  const auto formatCount = static_cast<std::uint8_t>(order.size());
  // The header has 13 fixed bytes and one more per format, so 15 for two formats. Its terminal
  // link 3 names the output terminal above, and the last fixed byte gives the size of each
  // format's control bitmap.
  Append(r, {static_cast<std::uint8_t>(13 + formatCount), CsInterface, VsInputHeader, formatCount,
             0, 0, VideoEndpoint, 0, 3, 0, 0, 0, 1});
  // An empty control bitmap for each format; the count must agree with the length written above.
  for (std::size_t i = 0; i < order.size(); ++i) r.push_back(0);

  std::vector<BuiltinFrame> frames;
  frames.reserve(sizes.size());
  // Resolved once, since every format offers the same frames with the same indexes.
  for (FrameSize size : sizes) frames.push_back(FrameOfSize(size));
  std::uint8_t formatIndex = 0;
  for (FormatKind kind : order) {
    ++formatIndex;
    const auto frameCount = static_cast<std::uint8_t>(frames.size());
    if (kind == FormatKind::Mjpeg) {
      Append(r, {11, CsInterface, VsFormatMjpeg, formatIndex, frameCount, 0x01, 1, 0, 0, 0, 0});
    } else {
      // 5 bytes here, the 16 of the GUID and the 6 that follow make up the 27 of bLength.
      Append(r, {27, CsInterface, VsFormatUncompressed, formatIndex, frameCount});
      r.insert(r.end(), GuidYuy2.begin(), GuidYuy2.end());
      // 16 bits per pixel, then default frame 1, the first of the sizes asked for.
      Append(r, {16, 1, 0, 0, 0, 0});
    }
    std::uint8_t frameIndex = 0;
    for (const auto& f : frames) {
      ++frameIndex;
      // Two bytes per pixel, so 614400 for 640x480. MJPEG frames declare the same figure, though
      // their pictures have no fixed size.
      const std::uint32_t frameBytes = std::uint32_t{f.width} * f.height * 2;
      const auto n = static_cast<std::uint8_t>(f.intervals.size());
      // 26 fixed bytes and 4 for each interval: a frame with four intervals takes 42.
      r.push_back(static_cast<std::uint8_t>(26 + 4 * n));
      r.push_back(CsInterface);
      r.push_back(kind == FormatKind::Mjpeg ? VsFrameMjpeg : VsFrameUncompressed);
      r.push_back(frameIndex);
      r.push_back(0);
      AppendLe16(r, f.width);
      AppendLe16(r, f.height);
      // Bits per second at the shortest interval. For 640x480 at 333333 units this is 614400 * 8 *
      // 10000000 / 333333 = 147456147. The product is about 4.9e13, hence the 64-bit arithmetic.
      const std::uint64_t maxRate =
          std::uint64_t{frameBytes} * 8 * IntervalUnitsPerSecond / f.intervals.front();
      // The longest interval gives the lowest rate: 24576000 for 640x480 at 2000000 units.
      const std::uint64_t minRate =
          std::uint64_t{frameBytes} * 8 * IntervalUnitsPerSecond / f.intervals.back();
      AppendLe32(r, static_cast<std::uint32_t>(minRate));
      AppendLe32(r, static_cast<std::uint32_t>(maxRate));
      AppendLe32(r, frameBytes);
      AppendLe32(r, f.defaultInterval);
      r.push_back(n);
      for (std::uint32_t iv : f.intervals) AppendLe32(r, iv);
    }
    // BT.709 primaries and transfer characteristics, SMPTE 170M matrix.
    Append(r, {6, CsInterface, VsColorFormat, 1, 1, 4});
  }
  // Covers the header with its formats, frames and colour descriptors. The alternate settings
  // below do not belong to it, so it is patched before they are appended.
  PutLe16(&r[vsHeader + 4], static_cast<std::uint16_t>(r.size() - vsHeader));

  std::uint8_t alt = 0;
  // Bits 0 to 10 of wMaxPacketSize are the packet size and bits 11 and 12 the additional
  // transactions per microframe. 0x0B20 is thus 800 bytes twice, 1600 per microframe, and 0x1400
  // is 1024 bytes three times, 3072. Setting 0 has no endpoint, so a host can leave the stream
  // without reserving bandwidth.
  for (std::uint16_t size : AltPacketSizes) {
    ++alt;
    Append(r, {9, DescInterface, 1, alt, 1, 0x0E, 0x02, 0x00, 0});
    Append(r, {7, DescEndpoint, VideoEndpoint, 0x05});
    AppendLe16(r, size);
    r.push_back(1);
  }
  // Comes last, since wTotalLength counts everything from the configuration descriptor to the end
  // of the report.
  PutLe16(&r[config + 2], static_cast<std::uint16_t>(r.size() - config));
  return r;
}

// Looks for the index the descriptor declares, not for a position in the vector, since a parsed
// report may number its frames with gaps. The first match wins, and the pointer is valid as long
// as the vector is not changed.
const FrameInfo* FormatInfo::Frame(std::uint8_t index) const {
  for (const auto& f : frames)
    if (f.bFrameIndex == index) return &f;
  return nullptr;
}

const AltSettingInfo* InterfaceInfo::Alt(std::uint8_t number) const {
  for (const auto& a : alts)
    if (a.bAlternateSetting == number) return &a;
  return nullptr;
}

// As with frames, the declared index counts, and a null result means that the interface has no
// such format.
const FormatInfo* InterfaceInfo::Format(std::uint8_t index) const {
  for (const auto& f : formats)
    if (f.bFormatIndex == index) return &f;
  return nullptr;
}

// Offsets past the end read as 0. A short device descriptor accepted as is therefore yields zero
// identifiers and no strings instead of a read outside the vector.
std::uint8_t DeviceModel::DeviceByte(std::size_t offset) const {
  return offset < deviceDescriptor.size() ? deviceDescriptor[offset] : 0;
}
std::uint16_t DeviceModel::DeviceWord(std::size_t offset) const {
  // Low byte first: 09 12 reads as 0x1209.
  return static_cast<std::uint16_t>(DeviceByte(offset) | DeviceByte(offset + 1) << 8);
}
std::uint16_t DeviceModel::idVendor() const { return DeviceWord(DeviceField::IdVendor); }
std::uint16_t DeviceModel::idProduct() const { return DeviceWord(DeviceField::IdProduct); }
std::uint16_t DeviceModel::bcdDevice() const { return DeviceWord(DeviceField::BcdDevice); }

const InterfaceInfo* DeviceModel::Interface(std::uint8_t number) const {
  for (const auto& i : interfaces)
    if (i.bInterfaceNumber == number) return &i;
  return nullptr;
}

// Alternate settings repeat an endpoint address with different packet sizes, and this returns the
// first. For address 0x81 of the built-in camera that is setting 1 with 128 bytes, so bandwidth
// has to come from the chosen setting's own endpoint.
const EndpointInfo* DeviceModel::AnyEndpoint(std::uint8_t address) const {
  for (const auto& i : interfaces)
    for (const auto& a : i.alts)
      for (const auto& e : a.endpoints)
        if (e.bEndpointAddress == address) return &e;
  return nullptr;
}

// Tests the newest version first, as each threshold also covers the versions above it: 0x0110
// gives 34, and anything below it 26.
std::uint16_t DeviceModel::ProbeLength() const {
  if (bcdUVC >= Uvc15) return ProbeLengthUvc15;
  if (bcdUVC >= Uvc11) return ProbeLengthUvc11;
  return ProbeLengthUvc10;
}

// Gives back the bytes that ParseDeviceReport was given: it splits them in two without altering
// them, including parts it could not read.
std::vector<std::uint8_t> DeviceModel::Report() const {
  std::vector<std::uint8_t> r = deviceDescriptor;
  r.insert(r.end(), configuration.begin(), configuration.end());
  return r;
}

namespace {

// Index 0 means that there is no string. Repeated indexes are dropped and the order of first use
// is kept: the built-in report names 1, 2, 3 and then 2 again, and ends with 1, 2, 3.
void NoteString(DeviceModel& m, std::uint8_t index) {
  if (index != 0 &&
      std::find(m.stringIndexes.begin(), m.stringIndexes.end(), index) == m.stringIndexes.end())
    m.stringIndexes.push_back(index);
}

// Frame descriptor fields (UVC 1.0 §3.9.2.4 of the uncompressed and MJPEG payload documents;
// the frame-based document of UVC 1.1 moves the interval fields forward by 4 and has no
// dwMaxVideoFrameBufferSize). Both list their intervals from offset 26.
struct FrameField {
  static constexpr std::size_t BFrameIndex = 3;
  static constexpr std::size_t WWidth = 5;
  static constexpr std::size_t WHeight = 7;
  static constexpr std::size_t DwMaxVideoFrameBufferSize = 17;
  static constexpr std::size_t DwDefaultFrameInterval = 21;
  static constexpr std::size_t BFrameIntervalType = 25;
  static constexpr std::size_t FrameBasedDefaultFrameInterval = 17;
  static constexpr std::size_t FrameBasedFrameIntervalType = 21;
  static constexpr std::size_t Intervals = 26;
};
// bFrameIntervalType 0: a continuous range of minimum, maximum and step.
constexpr std::size_t ContinuousIntervalFields = 3;

// Reads a frame descriptor and its interval list.
bool ParseFrame(const std::uint8_t* d, std::uint8_t len, bool frameBased, FrameInfo& f) {
  // The number of intervals sits at a different offset in each layout, so the first length check
  // needs 26 bytes, or 22 for a frame-based descriptor. On failure f may be partly filled, and the
  // caller must discard it.
  const std::size_t typeAt =
      frameBased ? FrameField::FrameBasedFrameIntervalType : FrameField::BFrameIntervalType;
  if (len < typeAt + 1) return false;
  f.bFrameIndex = d[FrameField::BFrameIndex];
  f.wWidth = GetLe16(d + FrameField::WWidth);
  f.wHeight = GetLe16(d + FrameField::WHeight);
  // In the frame-based layout offset 17 holds the default interval, so reading a buffer size there
  // would give a wrong value; 0 stands for none declared.
  f.dwMaxVideoFrameBufferSize = frameBased ? 0 : GetLe32(d + FrameField::DwMaxVideoFrameBufferSize);
  f.dwDefaultFrameInterval = GetLe32(d + (frameBased ? FrameField::FrameBasedDefaultFrameInterval
                                                     : FrameField::DwDefaultFrameInterval));
  const std::uint8_t type = d[typeAt];
  const std::size_t count = type == 0 ? ContinuousIntervalFields : type;
  // The declared count must fit in the descriptor before the list is read: 4 intervals need 42
  // bytes, a continuous range 38.
  if (len < FrameField::Intervals + 4 * count) return false;
  f.continuous = type == 0;
  for (std::size_t i = 0; i < count; ++i)
    f.intervals.push_back(GetLe32(d + FrameField::Intervals + 4 * i));
  return true;
}

}  // namespace

namespace {

// What the parser does with a report it cannot read as a UVC device: refuse it, or (as is) note
// the first problem, leave the unreadable part out of the model and go on.
class Problems {
 public:
  // Keeps a reference to the caller's string, so that string must outlive this object.
  Problems(ReportChecks checks, std::string& first) : checks_(checks), first_(first) {}

  // Records a problem; true when the report is refused.
  bool Refuse(const std::string& what) {
    // Later problems do not replace the first, since they are often just its consequences.
    if (first_.empty()) first_ = what;
    return checks_ == ReportChecks::Strict;
  }

 private:
  ReportChecks checks_;
  std::string& first_;
};

}  // namespace

// Splits off the device descriptor, reads the configuration header, then walks the descriptors by
// bLength. Each one is attached to the interface, alternate setting and format most recently seen.
// In strict mode the first problem ends the parse with nullopt. Otherwise a model is returned in
// every case, and a non-empty error is the sole sign that something was left out.
std::optional<DeviceModel> ParseDeviceReport(std::span<const std::uint8_t> report,
                                             std::string& error, ReportChecks checks) {
  error.clear();
  Problems problems(checks, error);
  DeviceModel m;
  // The size is tested first, so the two bytes are not read from a report too short to hold them.
  if (report.size() < DeviceDescriptorSize + ConfigurationHeaderSize ||
      report[0] != DeviceDescriptorSize || report[1] != DescDevice) {
    if (problems.Refuse("the report does not begin with an 18-byte device descriptor"))
      return std::nullopt;
  }
  // A report shorter than 18 bytes can get this far when it is taken as is; the limit keeps the
  // copy and the subspan below within it.
  const std::size_t deviceBytes = std::min(report.size(), DeviceDescriptorSize);
  m.deviceDescriptor.assign(report.begin(),
                            report.begin() + static_cast<std::ptrdiff_t>(deviceBytes));
  // A missing bcdUSB reads as 0, so such a device counts as not high speed.
  m.highSpeed = m.DeviceWord(DeviceField::BcdUsb) >= Usb20;
  NoteString(m, m.DeviceByte(DeviceField::IManufacturer));
  NoteString(m, m.DeviceByte(DeviceField::IProduct));
  NoteString(m, m.DeviceByte(DeviceField::ISerialNumber));
  const auto cfg = report.subspan(deviceBytes);
  m.configuration.assign(cfg.begin(), cfg.end());
  if (cfg.size() < ConfigurationHeaderSize || cfg[0] < ConfigurationHeaderSize ||
      cfg[1] != DescConfiguration) {
    if (problems.Refuse("no configuration descriptor after the device descriptor"))
      return std::nullopt;
  } else {
    const std::uint16_t total = GetLe16(&cfg[WTotalLengthAt]);
    // When the mismatch is tolerated, the walk below goes by the bytes present and not by the
    // declared total.
    if (total != cfg.size() &&
        problems.Refuse("wTotalLength " + std::to_string(total) + " does not match the " +
                        std::to_string(cfg.size()) + " bytes after the device descriptor"))
      return std::nullopt;
    m.bConfigurationValue = cfg[BConfigurationValueAt];
    m.selfPowered = (cfg[BmAttributesAt] & AttributeSelfPowered) != 0;
    NoteString(m, cfg[IConfigurationAt]);
  }

  // The walk's current position in the model. These point into vectors that grow, so each is set
  // anew right after a push_back to its vector; an older pointer could dangle.
  InterfaceInfo* iface = nullptr;
  AltSettingInfo* alt = nullptr;
  FormatInfo* format = nullptr;
  // Class-specific descriptors after an endpoint describe that endpoint. This flag keeps them from
  // being read as units or formats until the next interface descriptor clears it.
  bool sawEndpoint = false;
  // Starts at the configuration descriptor itself, which matches no branch and is stepped over.
  for (std::size_t at = 0; at < cfg.size();) {
    const std::uint8_t len = cfg[at];
    // A length of 0 would keep the loop in place forever, and with 1 there is no type byte to
    // read. A descriptor that ends exactly at the end of the report is accepted.
    if (len < 2 || at + len > cfg.size()) {
      // Nothing after a broken length can be found again: the walk ends here.
      if (problems.Refuse("descriptor at offset " + std::to_string(DeviceDescriptorSize + at) +
                          " has a bad bLength"))
        return std::nullopt;
      break;
    }
    const std::uint8_t* d = &cfg[at];
    const std::uint8_t type = d[1];
    if (type == DescInterface) {
      if (len < InterfaceDescriptorSize) {
        if (problems.Refuse("short interface descriptor")) return std::nullopt;
        // Nothing that follows belongs to the interface before it.
        iface = nullptr;
        alt = nullptr;
        format = nullptr;
        at += len;
        continue;
      }
      // Each alternate setting repeats the interface descriptor with the same number, so the
      // settings are gathered under one InterfaceInfo, even when other interfaces come between
      // them.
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
      // Set by any alternate setting of this class and not cleared by a later one.
      if (d[5] == ClassVideo && d[6] == SubclassVideoStreaming) iface->streaming = true;
      NoteString(m, d[8]);
      // Frames that follow must not join a format of an earlier interface or setting.
      format = nullptr;
      sawEndpoint = false;
    } else if (type == DescEndpoint) {
      // Covers both a short endpoint descriptor and one that no readable interface precedes. Taken
      // as is, it is dropped, and sawEndpoint stays as it was.
      if (len < EndpointDescriptorSize || alt == nullptr) {
        if (problems.Refuse("endpoint descriptor outside an interface")) return std::nullopt;
      } else {
        alt->endpoints.push_back({d[2], d[3], GetLe16(d + 4), d[6]});
        sawEndpoint = true;
      }
    } else if (type == DescInterfaceAssociation && len >= InterfaceAssociationSize) {
      NoteString(m, d[7]);  // iFunction
    } else if (type == CsInterface && alt != nullptr && len >= ClassSpecificHeaderSize &&
               !sawEndpoint) {
      const std::uint8_t subtype = d[2];
      if (alt->bInterfaceClass == ClassVideo && alt->bInterfaceSubClass == SubclassVideoControl) {
        // The first video control interface found is the one whose units are kept; units of any
        // further one are left out below.
        if (!m.hasVideoControl) {
          m.hasVideoControl = true;
          m.videoControlInterface = iface->bInterfaceNumber;
        }
        if (subtype == VcHeader && len >= VcHeaderMinSize) {
          m.bcdUVC = GetLe16(d + 3);
          const std::uint32_t clock = GetLe32(d + 7);
          // A clock of 0 would be useless as a time base, so the model keeps the value it had.
          if (clock != 0) m.dwClockFrequency = clock;
        }
        // Demanding more than 14 bytes makes sure that the bitmap size at offset 14 can be read.
        // Input terminals that are not cameras have no such field.
        const bool camera = subtype == VcInputTerminal && len > CameraTerminalControlSizeAt &&
                            GetLe16(d + 4) == TerminalTypeCamera;
        const bool processing = subtype == VcProcessingUnit && len > ProcessingUnitControlSizeAt;
        if (iface->bInterfaceNumber == m.videoControlInterface && (camera || processing)) {
          const std::size_t sizeAt =
              camera ? CameraTerminalControlSizeAt : ProcessingUnitControlSizeAt;
          // Cuts the bitmap at the end of the descriptor if bControlSize claims more than is
          // there. The built-in processing unit has size 2 at offset 7, so end is 10 and bytes 8
          // and 9 are taken, without the string index after them.
          const std::size_t end = std::min<std::size_t>(len, sizeAt + 1 + d[sizeAt]);
          m.controlUnits.push_back({d[3], camera, {d + sizeAt + 1, d + end}});
        }
      } else if (iface->streaming && alt->bAlternateSetting == 0) {
        // Formats are read from alternate setting 0. A format descriptor too short for its fields
        // fails these tests and reaches the last branch, which clears format, so its frames are
        // not added to the format before it.
        if ((subtype == VsFormatUncompressed || subtype == VsFormatFrameBased) &&
            len >= UncompressedFormatSize) {
          iface->formats.push_back({});
          format = &iface->formats.back();
          format->bFormatIndex = d[3];
          format->subtype = subtype;
          format->kind =
              subtype == VsFormatUncompressed ? FormatKind::Uncompressed : FormatKind::FrameBased;
          // The GUID takes bytes 5 to 20. The frame-based layout agrees with the uncompressed one
          // up to the default frame index at 22, so one branch serves both.
          std::copy(d + 5, d + 21, format->guid.begin());
          format->bBitsPerPixel = d[21];
          format->bDefaultFrameIndex = d[22];
        } else if (subtype == VsFormatMjpeg && len >= MjpegFormatSize) {
          iface->formats.push_back({});
          format = &iface->formats.back();
          format->bFormatIndex = d[3];
          format->subtype = subtype;
          format->kind = FormatKind::Mjpeg;
          // MJPEG has no GUID and no bits per pixel, which puts the default frame index at 6
          // instead of 22.
          format->bDefaultFrameIndex = d[6];
        } else if ((subtype == VsFrameUncompressed || subtype == VsFrameMjpeg ||
                    subtype == VsFrameFrameBased) &&
                   format != nullptr) {
          FrameInfo f;
          if (!ParseFrame(d, len, subtype == VsFrameFrameBased, f)) {
            if (problems.Refuse("frame descriptor at offset " +
                                std::to_string(DeviceDescriptorSize + at) + " is too short"))
              return std::nullopt;
          } else if (f.wWidth > MaxFrameSide || f.wHeight > MaxFrameSide) {
            // A side of exactly MaxFrameSide passes. Taken as is, a larger frame is left out while
            // its format stays, possibly without any frames.
            if (problems.Refuse("frame " + std::to_string(f.wWidth) + "x" +
                                std::to_string(f.wHeight) +
                                " is larger than camsim makes pictures (4096x4096)"))
              return std::nullopt;
          } else {
            format->frames.push_back(std::move(f));
          }
        } else if (subtype >= VsFormatUncompressed && subtype != VsColorFormat &&
                   subtype != VsStillImageFrame) {
          // A format this camera cannot stream (MPEG-2 TS, DV, vendor): frames that follow are
          // not attached to the previous format.
          format = nullptr;
        }
      }
    }
    // Moves on by the declared length, which also steps over descriptors of types that no branch
    // handles.
    at += len;
  }
  // Looks at frames rather than formats, because a format whose frames were all left out offers
  // nothing to stream.
  bool anyFrame = false;
  for (const auto& i : m.interfaces)
    for (const auto& f : i.formats) anyFrame = anyFrame || !f.frames.empty();
  if (!anyFrame && problems.Refuse("the report declares no video streaming format with a frame"))
    return std::nullopt;
  return m;
}

}  // namespace camsim
