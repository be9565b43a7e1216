// Control requests on endpoint 0 (Requests.h): standard requests and the probe and commit
// controls. Runs on the session's thread.
#include "Requests.h"

#include <algorithm>
#include <string>

#include "Probe.h"
#include "Usbip.h"
#include "Wire.h"

namespace camsim {
namespace {

// bmRequestType (USB 2.0 §9.3.1): direction, type and recipient.
constexpr std::uint8_t RequestDirectionIn = 0x80;
// Example: 0xA1 splits into bit 7 set (IN), (0xA1 >> 5) & 3 = 1 (class) and 0xA1 & 0x1F = 1
// (interface), which is how a probe or commit GET arrives.
constexpr unsigned RequestTypeShift = 5;
constexpr std::uint8_t RequestTypeMask = 0x03;
constexpr std::uint8_t RequestTypeStandard = 0;
constexpr std::uint8_t RequestTypeClass = 1;
constexpr std::uint8_t RecipientMask = 0x1F;
constexpr std::uint8_t RecipientDevice = 0;
constexpr std::uint8_t RecipientInterface = 1;
constexpr std::uint8_t RecipientEndpoint = 2;

// Setup packet fields (USB 2.0 §9.3).
constexpr std::size_t SetupValueAt = 2;
constexpr std::size_t SetupIndexAt = 4;
constexpr std::size_t SetupLengthAt = 6;

// Standard request codes (USB 2.0 table 9-4).
constexpr std::uint8_t GetStatus = 0x00;
constexpr std::uint8_t ClearFeature = 0x01;
constexpr std::uint8_t SetFeature = 0x03;
constexpr std::uint8_t SetAddress = 0x05;
constexpr std::uint8_t GetDescriptor = 0x06;
constexpr std::uint8_t GetConfiguration = 0x08;
constexpr std::uint8_t SetConfiguration = 0x09;
constexpr std::uint8_t GetInterface = 0x0A;
constexpr std::uint8_t SetInterface = 0x0B;

// Feature selectors (USB 2.0 table 9-6).
constexpr std::uint16_t FeatureEndpointHalt = 0;
constexpr std::uint16_t FeatureDeviceRemoteWakeup = 1;

// Descriptor types (USB 2.0 table 9-5).
constexpr std::uint8_t DescriptorDevice = 1;
constexpr std::uint8_t DescriptorConfiguration = 2;
constexpr std::uint8_t DescriptorString = 3;
constexpr std::uint8_t DescriptorDeviceQualifier = 6;
constexpr std::uint8_t DeviceQualifierSize = 10;

// String descriptor 0: the one language, US English (0x0409).
const std::vector<std::uint8_t> LanguageList = {4, DescriptorString, 0x09, 0x04};

// Endpoint address bits 0-3: the endpoint number; 0 is the control endpoint.
constexpr std::uint8_t EndpointNumberMask = 0x0F;

}  // namespace

// The whole address is compared, direction bit included, so halting 0x81 leaves 0x01 running.
// Session asks this before it queues an isochronous transfer and answers StatusPipe while the halt
// lasts.
bool ControlRequests::Halted(std::uint8_t endpointAddress) const {
  return std::find(haltedEndpoints_.begin(), haltedEndpoints_.end(), endpointAddress) !=
         haltedEndpoints_.end();
}

// Leaves configuration_ to the caller. The callback answers the pending interrupt transfers at
// once, so those replies go out before the one for the control request that caused the reset,
// which Session sends after Handle returns.
void ControlRequests::Reset(std::int32_t status) {
  streamer_.EndAll(status);
  alts_.clear();
  haltedEndpoints_.clear();
  endOtherTransfers_(status);
}

// `found` turns false only for a nonzero index that the model's list of string indexes lacks; the
// caller then stalls. Index 0 bypasses that list.
std::vector<std::uint8_t> ControlRequests::StringDescriptor(std::uint8_t index, bool& found) const {
  found = true;
  if (index == 0) return LanguageList;
  std::string text;
  if (std::find(m_.stringIndexes.begin(), m_.stringIndexes.end(), index) ==
      m_.stringIndexes.end()) {
    found = false;
    return {};
  }
  // The first match wins: if the device descriptor uses one index for both manufacturer and
  // product, the host reads the manufacturer text for both.
  if (index == m_.DeviceByte(DeviceField::IManufacturer)) {
    text = "camtools";
  } else if (index == m_.DeviceByte(DeviceField::IProduct)) {
    text = "camsim virtual camera";
  } else if (index == m_.DeviceByte(DeviceField::ISerialNumber)) {
    text = "CAMSIM0001";
  } else {
    text = "camsim string " + std::to_string(index);
  }
  // bLength, bDescriptorType, then the text in UTF-16LE.
  std::vector<std::uint8_t> d = {static_cast<std::uint8_t>(2 + 2 * text.size()), DescriptorString};
  // A zero high byte is enough because each text here is plain ASCII. The 10 characters of the
  // serial number give bLength 2 + 2 * 10 = 22; the one-byte length has room for at most 126
  // characters.
  for (char c : text) {
    d.push_back(static_cast<std::uint8_t>(c));
    d.push_back(0);
  }
  return d;
}

// `setup` must point to 8 readable bytes. The reply may hold more data than the host asked for:
// HandleSubmit cuts it to wLength and to the transfer buffer, so the handlers below return whole
// descriptors and blocks.
ControlReply ControlRequests::Handle(const std::uint8_t* setup,
                                     const std::vector<std::uint8_t>& outData) {
  const std::uint8_t bmRequestType = setup[0];
  const std::uint8_t bRequest = setup[1];
  const std::uint16_t wValue = GetLe16(setup + SetupValueAt);
  const std::uint16_t wIndex = GetLe16(setup + SetupIndexAt);
  const std::uint16_t wLength = GetLe16(setup + SetupLengthAt);
  ControlReply r;
  const std::uint8_t type = (bmRequestType >> RequestTypeShift) & RequestTypeMask;
  if (type == RequestTypeStandard) {
    r = Standard(bmRequestType, bRequest, wValue, wIndex);
  } else if (type == RequestTypeClass && (bmRequestType & RecipientMask) == RecipientInterface) {
    r = ClassInterface(bmRequestType, bRequest, wValue, wIndex, wLength, outData);
  } else {
    r.status = StatusPipe;
  }
  log_.Verbose("control %02x %02x %04x %04x %u: %d, %zu bytes", bmRequestType, bRequest, wValue,
               wIndex, wLength, r.status, std::min<std::size_t>(r.data.size(), wLength));
  return r;
}

ControlReply ControlRequests::Standard(std::uint8_t bmRequestType, std::uint8_t bRequest,
                                       std::uint16_t wValue, std::uint16_t wIndex) {
  ControlReply r;
  const bool in = (bmRequestType & RequestDirectionIn) != 0;
  const std::uint8_t recipient = bmRequestType & RecipientMask;
  // Ends a request with StatusPipe, the USB/IP form of a stall. Cases call it before they change
  // any state, so a refused request leaves the session as it was.
  auto stall = [&] {
    r.status = StatusPipe;
    return r;
  };
  switch (bRequest) {
    case GetStatus:
      if (!in) return stall();
      if (recipient == RecipientDevice) {
        r.data = {static_cast<std::uint8_t>(m_.selfPowered ? 1 : 0), 0};
      } else if (recipient == RecipientInterface) {
        r.data = {0, 0};
      } else if (recipient == RecipientEndpoint) {
        r.data = {static_cast<std::uint8_t>(Halted(static_cast<std::uint8_t>(wIndex)) ? 1 : 0), 0};
      } else {
        return stall();
      }
      return r;
    case ClearFeature:
    case SetFeature:
      if (in) return stall();
      // Both requests can be repeated: clearing a halt that is not set succeeds, and setting one
      // twice stores it once, so a single erase always lifts it. Endpoint 0 is acknowledged but
      // never stored, as its number bits are 0.
      if (recipient == RecipientEndpoint && wValue == FeatureEndpointHalt) {
        const auto address = static_cast<std::uint8_t>(wIndex);
        auto it = std::find(haltedEndpoints_.begin(), haltedEndpoints_.end(), address);
        if (bRequest == ClearFeature && it != haltedEndpoints_.end()) haltedEndpoints_.erase(it);
        if (bRequest == SetFeature && it == haltedEndpoints_.end() &&
            (address & EndpointNumberMask) != 0)
          haltedEndpoints_.push_back(address);
        return r;
      }
      if (recipient == RecipientDevice && wValue == FeatureDeviceRemoteWakeup) return r;
      return stall();
    // Acknowledged without keeping the address; nothing in the session looks the device up by it.
    case SetAddress:
      return in ? stall() : r;
    case GetDescriptor: {
      if (!in) return stall();
      // The high byte is the descriptor type and the low byte its index: 0x0302 asks for string 2.
      const auto dtype = static_cast<std::uint8_t>(wValue >> 8);
      const auto dindex = static_cast<std::uint8_t>(wValue);
      if (dtype == DescriptorDevice && !m_.deviceDescriptor.empty()) {
        r.data = m_.deviceDescriptor;
      } else if (dtype == DescriptorConfiguration && dindex == 0 && !m_.configuration.empty()) {
        r.data = m_.configuration;
      } else if (dtype == DescriptorString) {
        bool found = false;
        r.data = StringDescriptor(dindex, found);
        // A device that is not high-speed falls through to the stall, which is how USB 2.0 lets
        // the host learn that there is no other speed to ask about.
        if (!found) return stall();
      } else if (dtype == DescriptorDeviceQualifier && m_.highSpeed) {
        // USB 2.0 §9.6.2: what the device would be at the other speed; the same here.
        r.data = {DeviceQualifierSize,
                  DescriptorDeviceQualifier,
                  m_.DeviceByte(DeviceField::BcdUsb),
                  m_.DeviceByte(DeviceField::BcdUsb + 1),
                  m_.DeviceByte(DeviceField::BDeviceClass),
                  m_.DeviceByte(DeviceField::BDeviceSubClass),
                  m_.DeviceByte(DeviceField::BDeviceProtocol),
                  m_.DeviceByte(DeviceField::BMaxPacketSize0),
                  m_.DeviceByte(DeviceField::BNumConfigurations),
                  0};
      } else {
        return stall();
      }
      return r;
    }
    case GetConfiguration:
      if (!in) return stall();
      r.data = {configuration_};
      return r;
    case SetConfiguration: {
      if (in) return stall();
      const auto value = static_cast<std::uint8_t>(wValue);
      // Checked before the reset, so a refused value ends no transfers. Value 0 is accepted and
      // unconfigures the device: interface and class requests then stall and isochronous transfers
      // get StatusNoEntry. Choosing the current configuration again still resets everything.
      if (value != 0 && value != m_.bConfigurationValue && !asIs_) return stall();
      Reset(StatusShutdown);
      configuration_ = value;
      log_.Verbose("configuration %u", value);
      return r;
    }
    case GetInterface: {
      const auto number = static_cast<std::uint8_t>(wIndex);
      if (!in || configuration_ == 0 || (m_.Interface(number) == nullptr && !asIs_)) return stall();
      // The count() test keeps a read from inserting an entry through operator[]; an interface
      // with no entry is at setting 0.
      r.data = {alts_.count(number) ? alts_[number] : std::uint8_t{0}};
      return r;
    }
    case SetInterface: {
      const auto number = static_cast<std::uint8_t>(wIndex);
      const auto alt = static_cast<std::uint8_t>(wValue);
      const InterfaceInfo* iface = m_.Interface(number);
      // Stays null for an unknown interface or setting. With asIs_ the request still goes on, so
      // SelectAlternateSetting can be handed a null setting, and s->ep is tested before the log
      // line reads it.
      const AltSettingInfo* setting = iface ? iface->Alt(alt) : nullptr;
      if (in || configuration_ == 0 || (setting == nullptr && !asIs_)) return stall();
      alts_[number] = alt;
      if (StreamingInterface* s = streamer_.ForInterface(number)) {
        streamer_.SelectAlternateSetting(*s, alt, setting);
        log_.Verbose("interface %u alternate setting %u (%u bytes per packet)", number, alt,
                     s->ep ? s->ep->BytesPerInterval() : 0);
      }
      return r;
    }
    default:
      return stall();
  }
}

ControlReply ControlRequests::ClassInterface(std::uint8_t bmRequestType, std::uint8_t bRequest,
                                             std::uint16_t wValue, std::uint16_t wIndex,
                                             std::uint16_t wLength,
                                             const std::vector<std::uint8_t>& outData) {
  ControlReply r;
  const bool in = (bmRequestType & RequestDirectionIn) != 0;
  const auto selector = static_cast<std::uint8_t>(wValue >> 8);
  // A unit or terminal of the video control interface: wIndex names its ID in the high byte.
  const auto entity = static_cast<std::uint8_t>(wIndex >> 8);
  if (m_.hasVideoControl && entity != 0 &&
      static_cast<std::uint8_t>(wIndex) == m_.videoControlInterface) {
    ControlAnswer a;
    a.stall = true;
    if (configuration_ != 0 && in == ((bRequest & RequestDirectionIn) != 0))
      a = AnswerControlRequest(m_, controls_, stalledControls_, bRequest, selector, entity, wLength,
                               outData);
    if (a.stall) {
      r.status = StatusPipe;
      return r;
    }
    r.data = std::move(a.data);
    if (!in) r.outLength = static_cast<std::uint32_t>(outData.size());
    return r;
  }
  StreamingInterface* s = streamer_.ForInterface(static_cast<std::uint8_t>(wIndex));
  const std::uint16_t length = m_.ProbeLength();
  // wIndex: the interface in the low byte, entity 0 (the interface itself) in the high byte;
  // a GET request code has bit 7 set, as the direction bit of an IN request.
  if (configuration_ == 0 || s == nullptr || (wIndex >> 8) != 0 ||
      (selector != VsProbeControl && selector != VsCommitControl) ||
      in != ((bRequest & RequestDirectionIn) != 0)) {
    r.status = StatusPipe;
    return r;
  }
  std::vector<std::uint8_t>& block = selector == VsProbeControl ? s->probe : s->commit;
  switch (bRequest) {
    case SetCur: {
      if (outData.empty() || outData.size() > MaxProbeLength) {
        r.status = StatusPipe;
        return r;
      }
      std::vector<std::uint8_t> merged = block;
      std::copy_n(outData.begin(), std::min<std::size_t>(outData.size(), merged.size()),
                  merged.begin());
      block = SettleProbe(m_, s->iface, merged, GetCur);
      r.outLength = static_cast<std::uint32_t>(std::min<std::size_t>(outData.size(), wLength));
      if (selector == VsCommitControl)
        log_.Verbose("commit: format %u frame %u interval %u", block[ProbeField::BFormatIndex],
                     block[ProbeField::BFrameIndex], GetLe32(&block[ProbeField::DwFrameInterval]));
      return r;
    }
    case GetCur:
      r.data = block;
      return r;
    case GetLen:
      r.data = {static_cast<std::uint8_t>(length), static_cast<std::uint8_t>(length >> 8)};
      return r;
    case GetInfo:
      r.data = {InfoGetSet};
      return r;
    case GetMin:
    case GetMax:
    case GetDef:
      if (selector != VsProbeControl) break;
      r.data = SettleProbe(m_, s->iface, s->probe, bRequest);
      return r;
    case GetRes:
      if (selector != VsProbeControl) break;
      r.data.assign(length, 0);
      return r;
    default:
      break;
  }
  r.status = StatusPipe;
  return r;
}

}  // namespace camsim
