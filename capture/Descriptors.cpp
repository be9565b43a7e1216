// The report parser of the descriptor model. It moves from descriptor to descriptor by bLength,
// as a walk of the report does, and stops only where such a walk cannot go on or cannot tell
// what a descriptor is; whatever it cannot read of a descriptor that it can place is left 0,
// with bLength saying so. Runs on the main thread only.
#include "Descriptors.h"

#include <algorithm>

namespace {

constexpr ULONG InterfaceClassEnd = 6;     // bInterfaceClass at 5
constexpr ULONG InterfaceSubclassEnd = 7;  // bInterfaceSubClass at 6
constexpr ULONG SubtypeEnd = 3;            // bDescriptorSubtype at 2
constexpr ULONG EntityIdEnd = 4;           // bTerminalID or bUnitID at 3
constexpr ULONG FirstIntervalOffset = 26;

// The bytes of one descriptor, read only within its bLength: a field that does not lie wholly
// inside it reads as 0.
struct DescriptorBytes {
  const std::uint8_t* d;
  ULONG length;

  std::uint8_t U8(ULONG at) const { return at < length ? d[at] : 0; }
  std::uint16_t U16(ULONG at) const {
    return at + 2 <= length ? static_cast<std::uint16_t>(d[at] | d[at + 1] << 8) : 0;
  }
  ULONG U32(ULONG at) const {
    return at + 4 <= length ? ULONG{d[at]} | ULONG{d[at + 1]} << 8 | ULONG{d[at + 2]} << 16 |
                                  ULONG{d[at + 3]} << 24
                            : 0;
  }
};

bool IsFormatSubtype(std::uint8_t subtype) {
  // Uncompressed, MJPEG, MPEG-2 TS, DV, frame-based, stream-based (UVC 1.0 and 1.1, A.6).
  switch (subtype) {
    case 0x04:
    case 0x06:
    case 0x0A:
    case 0x0C:
    case 0x10:
    case 0x12:
      return true;
    default:
      return false;
  }
}

FormatKind KindOf(std::uint8_t subtype) {
  if (subtype == VsFormatUncompressed) return FormatKind::Uncompressed;
  if (subtype == VsFormatMjpeg) return FormatKind::Mjpeg;
  return FormatKind::Other;
}

// The next entry of one of the model's arrays, cleared, with the descriptor's place.
template <typename Entry>
Entry& Add(Entry* entries, ULONG& count, DescriptorBytes d, ULONG offset) {
  Entry& e = entries[count++];
  e = Entry{};
  e.offset = offset;
  e.bLength = static_cast<std::uint8_t>(d.length);
  return e;
}

class Parser {
 public:
  explicit Parser(DescriptorModel& model) : m_(model) {}

  // One descriptor after the device descriptor; false when the parse must stop here.
  bool Take(DescriptorBytes d, ULONG offset) {
    const std::uint8_t type = d.U8(1);
    if (block_ == Block::Streaming && type != DescriptorTypeCsInterface) block_ = Block::None;
    if (type == DescriptorTypeInterface) return TakeInterface(d, offset);
    if (interface_ == nullptr) return true;
    if (type == DescriptorTypeEndpoint) {
      TakeEndpoint(d, offset);
    } else if (type == DescriptorTypeCsInterface) {
      if (block_ == Block::Streaming) {
        if (d.length < SubtypeEnd) return false;
        TakeStreaming(d, offset);
      } else if (block_ == Block::Control && d.length >= EntityIdEnd) {
        TakeEntity(d, offset);
      }
    }
    return true;
  }

 private:
  enum class Block { None, Streaming, Control };

  bool TakeInterface(DescriptorBytes d, ULONG offset) {
    // The class settles an interface of another class; a video interface needs its subclass.
    if (d.length < InterfaceClassEnd) return false;
    if (d.U8(5) == InterfaceClassVideo && d.length < InterfaceSubclassEnd) return false;
    InterfaceDescriptor& i = Add(m_.interfaces, m_.interfaceCount, d, offset);
    i.bInterfaceNumber = d.U8(2);
    i.bAlternateSetting = d.U8(3);
    i.bNumEndpoints = d.U8(4);
    i.bInterfaceClass = d.U8(5);
    i.bInterfaceSubClass = d.U8(6);
    i.bInterfaceProtocol = d.U8(7);
    i.endpoints.first = m_.endpointCount;
    i.formats.first = m_.formatCount;
    i.frames.first = m_.frameCount;
    i.entities.first = m_.entityCount;
    interface_ = &i;
    format_ = nullptr;
    if (i.IsVideo(SubclassVideoStreaming) && i.bAlternateSetting == 0)
      block_ = Block::Streaming;
    else if (i.IsVideo(SubclassVideoControl))
      block_ = Block::Control;
    else
      block_ = Block::None;
    return true;
  }

  void TakeEndpoint(DescriptorBytes d, ULONG offset) {
    EndpointDescriptor& e = Add(m_.endpoints, m_.endpointCount, d, offset);
    e.bEndpointAddress = d.U8(2);
    e.bmAttributes = d.U8(3);
    e.wMaxPacketSize = d.U16(4);
    e.bInterval = d.U8(6);
    ++interface_->endpoints.count;
  }

  void TakeStreaming(DescriptorBytes d, ULONG offset) {
    const std::uint8_t subtype = d.U8(2);
    if (IsFormatSubtype(subtype)) {
      formatIndex_ = m_.formatCount;
      FormatDescriptor& f = Add(m_.formats, m_.formatCount, d, offset);
      f.bDescriptorSubtype = subtype;
      f.bFormatIndex = d.U8(3);
      f.bNumFrameDescriptors = d.U8(4);
      f.kind = KindOf(subtype);
      f.frames.first = m_.frameCount;
      format_ = &f;
      ++interface_->formats.count;
    } else if (subtype == VsFrameUncompressed || subtype == VsFrameMjpeg) {
      FrameDescriptor& f = Add(m_.frames, m_.frameCount, d, offset);
      f.bDescriptorSubtype = subtype;
      f.bFrameIndex = d.U8(3);
      f.wWidth = d.U16(5);
      f.wHeight = d.U16(7);
      f.dwDefaultFrameInterval = d.U32(21);
      f.bFrameIntervalType = d.U8(25);
      f.intervals.first = m_.intervalCount;
      for (ULONG at = FirstIntervalOffset; at + 4 <= d.length; at += 4) {
        m_.intervals[m_.intervalCount++] = d.U32(at);
        ++f.intervals.count;
      }
      f.format = format_ != nullptr ? formatIndex_ : NoFormat;
      if (format_ != nullptr) ++format_->frames.count;
      ++interface_->frames.count;
    }
  }

  void TakeEntity(DescriptorBytes d, ULONG offset) {
    const std::uint8_t subtype = d.U8(2);
    if (subtype < VcInputTerminal || subtype > VcExtensionUnit) return;
    ControlEntity& e = Add(m_.entities, m_.entityCount, d, offset);
    e.bDescriptorSubtype = subtype;
    e.id = d.U8(3);
    if (subtype == VcInputTerminal || subtype == VcOutputTerminal) e.wTerminalType = d.U16(4);
    // Where bControlSize stands (UVC 1.0, 3.7.2.3, 3.7.2.5, 3.7.2.6); bmControls follows it.
    ULONG sizeAt = 0;
    if (subtype == VcInputTerminal && e.wTerminalType == TerminalTypeCamera)
      sizeAt = 14;
    else if (subtype == VcProcessingUnit)
      sizeAt = 7;
    else if (subtype == VcExtensionUnit && d.length > 21)
      sizeAt = 22 + ULONG{d.U8(21)};  // after bNrInPins source IDs
    if (sizeAt == 0 || sizeAt >= d.length) {
      ++interface_->entities.count;
      return;
    }
    e.bControlSize = d.U8(sizeAt);
    e.bmControls.first = m_.controlByteCount;
    const ULONG end = std::min(sizeAt + 1 + e.bControlSize, d.length);
    for (ULONG at = sizeAt + 1; at < end; ++at) m_.controlBytes[m_.controlByteCount++] = d.U8(at);
    e.bmControls.count = m_.controlByteCount - e.bmControls.first;
    ++interface_->entities.count;
  }

  DescriptorModel& m_;
  InterfaceDescriptor* interface_ = nullptr;
  FormatDescriptor* format_ = nullptr;
  ULONG formatIndex_ = NoFormat;
  Block block_ = Block::None;
};

}  // namespace

void ParseDescriptors(const std::uint8_t* report, ULONG length, DescriptorModel& model) {
  model.end = ReportEnd::Exact;
  model.interfaceCount = model.endpointCount = model.formatCount = model.frameCount = 0;
  model.intervalCount = model.entityCount = model.controlByteCount = 0;
  Parser parser(model);
  // The last descriptor, when it runs past the report, with the bytes past the end as 0.
  std::uint8_t padded[LongestDescriptor + 1];
  for (ULONG pos = 0; pos < length;) {
    const ULONG bLength = report[pos];
    if (bLength == 0) {
      model.end = ReportEnd::ZeroLength;
      return;
    }
    if (bLength < 2) {
      model.end = ReportEnd::ShortDescriptor;
      return;
    }
    DescriptorBytes d{report + pos, bLength};
    if (bLength > length - pos) {
      model.end = ReportEnd::Overrun;
      std::fill(std::copy(report + pos, report + length, padded), padded + sizeof padded,
                std::uint8_t{0});
      d.d = padded;
    }
    const ULONG offset = pos;
    pos += bLength;
    // The device descriptor leads the report; FindCamera has read what it needs of it.
    if (offset == 0) continue;
    if (!parser.Take(d, offset)) {
      model.end = ReportEnd::ShortDescriptor;
      return;
    }
  }
}
