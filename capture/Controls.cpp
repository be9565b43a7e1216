// The camera's controls (Controls.h): the list from the descriptor model, the GET and SET_CUR
// requests on the default pipe, and the names, ranges and values a caller sees.
#include "Controls.h"

#include <charconv>
#include <cstdio>

namespace {

// Turns named camera controls into USB class requests and back into plain numbers. AttachControls
// lists what the descriptors announce without asking the camera; ReadRange fetches a control's
// range, default and value when it is first needed and keeps the outcome, a failure included,
// until the next attach. A set goes from the name through CheckLocked to SetLocked, which encodes
// the value and sends it. The entry points that take a CameraControls hold its mutex for their
// whole run, USB requests included; helpers such as ReadRange and SetLocked expect it to be held
// already.
constexpr ULONG RequestTypeClassInterfaceOut = 0x21;
constexpr ULONG RequestTypeClassInterfaceIn = 0xA1;
constexpr std::uint8_t InfoLength = 1;

// Camera terminal and processing unit descriptors (UVC 1.1, 3.7.2.3 and 3.7.2.5) as the model
// keeps them.
bool HasControlsOf(const ControlEntity& entity, ControlUnit unit) {
  if (unit == ControlUnit::ProcessingUnit) return entity.bDescriptorSubtype == VcProcessingUnit;
  // Other input terminals share this subtype, so the terminal type must match too before the
  // control bits are read as a camera's.
  return entity.bDescriptorSubtype == VcInputTerminal && entity.wTerminalType == TerminalTypeCamera;
}

bool Announces(const DescriptorModel& model, const ControlEntity& entity, std::uint8_t bit) {
  // Bit 10, for instance, is bit 2 of byte 1. A camera may send a shorter bitmap than the table
  // knows; a bit behind its end counts as not announced, which also keeps the read inside this
  // entity's bytes.
  const ULONG byte = bit / 8U;
  if (byte >= entity.bmControls.count) return false;
  return (model.controlBytes[entity.bmControls.first + byte] >> (bit % 8U) & 1U) != 0;
}

// One request of a control; the answer, for a GET, in `bytes`.
APIRET Transfer(CameraControls& controls, const CameraControl& control, std::uint8_t request,
                std::uint8_t* bytes) {
  // The caller's buffer must hold wLength bytes: one for GET_INFO, otherwise the definition's full
  // length, even where the control itself fills only part of it.
  const ControlSetup setup =
      ControlRequest(request, *control.definition, control.entityId, controls.interfaceNumber);
  return controls.usb->controlTransfer(controls.device, setup.bmRequestType, setup.bRequest,
                                       setup.wValue, setup.wIndex, setup.wLength, bytes, 0);
}

APIRET GetValue(CameraControls& controls, const CameraControl& control, std::uint8_t request,
                std::int32_t& value) {
  std::uint8_t bytes[LongestControl] = {};
  const APIRET rc = Transfer(controls, control, request, bytes);
  // On failure the value stays as the caller had it; ReadRange relies on this when it converts raw
  // after a request that failed or was skipped.
  if (rc == NO_ERROR) value = DecodeControlValue(*control.definition, bytes);
  return rc;
}

// The V4L2 menu index of a UVC auto-exposure mode, or -1 for none or several bits.
std::int32_t ExposureItem(std::int32_t modeBits) {
  for (std::int32_t i = 0; i < static_cast<std::int32_t>(std::size(ExposureModeBits)); ++i)
    if (modeBits == ExposureModeBits[i]) return i;
  // As a control's value, -1 lies below the minimum of 0, so InRange refuses it and it never gets
  // as far as an index in ToCamera.
  return -1;
}

// The camera's value as the caller sees it, and back.
std::int32_t FromCamera(const CameraControl& control, std::int32_t raw) {
  return control.definition->range == ControlRange::ExposureModes ? ExposureItem(raw) : raw;
}
std::int32_t ToCamera(const CameraControl& control, std::int32_t value) {
  // The value is used as an index unchecked; SetLocked calls this only after CheckLocked has
  // accepted the value.
  return control.definition->range == ControlRange::ExposureModes ? ExposureModeBits[value] : value;
}

// GET_INFO, the range the control has, GET_DEF and GET_CUR, once; a failure marks the control.
void ReadRange(CameraControls& controls, CameraControl& control) {
  if (control.read) return;
  // Marked before the first request, so a control that fails is not asked again; AttachControls
  // clears the mark with the rest of the record.
  control.read = true;
  const ControlDefinition& d = *control.definition;
  // From here on rc chains the requests: after the first failure no more are sent, and that first
  // code is what ends up in control.error.
  APIRET rc = Transfer(controls, control, UvcGetInfo, &control.info);
  std::int32_t raw = 0;
  switch (d.range) {
    case ControlRange::Queried:
      if (rc == NO_ERROR) rc = GetValue(controls, control, UvcGetMin, control.minimum);
      if (rc == NO_ERROR) rc = GetValue(controls, control, UvcGetMax, control.maximum);
      if (rc == NO_ERROR) rc = GetValue(controls, control, UvcGetRes, control.step);
      // A camera that answers a step of 0 (seen on cheap ones) means "any value".
      if (control.step <= 0) control.step = 1;
      break;
    case ControlRange::Boolean:
      control.minimum = 0;
      control.maximum = 1;
      break;
    case ControlRange::ExposureModes:
      // GET_RES of the mode is the set of modes the camera offers.
      if (rc == NO_ERROR) rc = GetValue(controls, control, UvcGetRes, raw);
      // Turns the camera's mode bits into menu bits: the mode at table index i sets bit i of
      // menuItems. If GET_RES failed, raw is still 0 and no item is offered.
      for (std::size_t i = 0; i < std::size(ExposureModeBits); ++i)
        if ((raw & ExposureModeBits[i]) != 0) control.menuItems |= 1U << i;
      control.minimum = 0;
      control.maximum = static_cast<std::int32_t>(std::size(ExposureModeBits)) - 1;
      break;
    case ControlRange::PowerLine:
      control.minimum = 0;
      control.maximum = 2;
      control.menuItems = 0x7;
      break;
  }
  if (rc == NO_ERROR) rc = GetValue(controls, control, UvcGetDef, raw);
  control.defaultValue = FromCamera(control, raw);
  if (rc == NO_ERROR) rc = GetValue(controls, control, UvcGetCur, raw);
  control.value = FromCamera(control, raw);
  // Item 3 is not assumed: it joins items 0 to 2 only when the camera itself reports 3 as its
  // current or default value, and the mask then grows from 0x7 to 0xF.
  if (d.range == ControlRange::PowerLine && (control.value == 3 || control.defaultValue == 3)) {
    control.maximum = 3;
    control.menuItems |= 1U << 3;
  }
  control.error = rc;
}

CameraControl* Find(CameraControls& controls, std::string_view name) {
  // The pointer returned leads into the attached list, so it may be used only while the lock is
  // held.
  for (ULONG i = 0; i < controls.count; ++i)
    if (name == controls.controls[i].Name()) return &controls.controls[i];
  return nullptr;
}

std::string Pair(const CameraControl& control, std::int32_t value) {
  return std::string(control.Name()) + "=" + std::to_string(value);
}

std::string Hex(APIRET code) {
  char text[16];
  std::snprintf(text, sizeof text, "%lX", static_cast<unsigned long>(code));
  return text;
}

bool InRange(const CameraControl& control, std::int32_t value) {
  if (value < control.minimum || value > control.maximum) return false;
  if (control.definition->type == ControlType::Menu) return control.Offers(value);
  // Steps count from the minimum, not from 0: with minimum -10 and step 4, -2 passes (8 % 4 = 0)
  // and -3 does not (7 % 4 = 3). The difference is taken in 64 bits because two 32-bit values can
  // lie further apart than 32 bits hold.
  return (static_cast<std::int64_t>(value) - control.minimum) % control.step == 0;
}

std::string RangeText(const CameraControl& control, std::int32_t value) {
  if (control.definition->type == ControlType::Menu) {
    std::string text = Pair(control, value) + ": not one of the items offered (";
    const char* sep = "";
    // Menus can have gaps, so the items are listed one by one instead of as a range.
    for (std::int32_t i = control.minimum; i <= control.maximum; ++i) {
      if (!control.Offers(i)) continue;
      text += sep + std::to_string(i);
      sep = ", ";
    }
    return text + ")";
  }
  std::string text = Pair(control, value) + ": out of range " + std::to_string(control.minimum) +
                     ".." + std::to_string(control.maximum);
  if (control.step != 1) text += " in steps of " + std::to_string(control.step);
  return text;
}

SetResult CheckLocked(CameraControls& controls, CameraControl& control, std::int32_t value) {
  // Has to come first: info, the range and the error tested below are filled in here. The first
  // check of a control may therefore send GET requests, but it changes nothing on the camera.
  ReadRange(controls, control);
  if (control.error != NO_ERROR)
    return {SetOutcome::Failed, control.error,
            std::string(control.Name()) + ": the camera refused its requests (code " +
                Hex(control.error) + ")"};
  if ((control.info & ControlInfoSet) == 0)
    return {SetOutcome::NotSettable, NO_ERROR,
            std::string(control.Name()) + ": the camera does not let it be set"};
  if (!InRange(control, value))
    return {SetOutcome::OutOfRange, NO_ERROR, RangeText(control, value)};
  return {SetOutcome::Done, NO_ERROR, {}};
}

SetResult SetLocked(CameraControls& controls, CameraControl& control, std::int32_t value) {
  if (SetResult check = CheckLocked(controls, control, value); check.outcome != SetOutcome::Done)
    return check;
  const ControlDefinition& d = *control.definition;
  std::uint8_t bytes[LongestControl] = {};
  APIRET rc = NO_ERROR;
  // Pan and tilt are one selector: the other half is sent back as the camera has it.
  if (d.size != d.length) rc = Transfer(controls, control, UvcGetCur, bytes);
  // If the current block could not be read, nothing is sent, since the zeroed buffer would
  // overwrite the other half. With length 8, size 4 and offset 4, bytes 0 to 3 go back as they
  // were read.
  if (rc == NO_ERROR) {
    EncodeControlValue(d, ToCamera(control, value), bytes);
    rc = Transfer(controls, control, UvcSetCur, bytes);
  }
  if (rc != NO_ERROR)
    return {SetOutcome::Failed, rc,
            Pair(control, value) + ": the camera refused it (code " + Hex(rc) + ")"};
  // Remembered only once the camera has accepted the request. This is the value asked for, not one
  // read back; ReadControls fetches the camera's own.
  control.value = value;
  return {SetOutcome::Done, NO_ERROR, {}};
}

// Under the lock: `act` on the control of that name of the attached camera.
SetResult OnNamedControl(CameraControls& controls, std::string_view name, std::int32_t value,
                         SetResult (*act)(CameraControls&, CameraControl&, std::int32_t)) {
  // Held across the lookup and the action, so DetachControls cannot empty the list or drop the
  // device between them.
  std::lock_guard lock(controls.mutex);
  // A null usb is the mark of the detached state, distinct from an attached camera that lacks the
  // control.
  if (controls.usb == nullptr) return {SetOutcome::NoCamera, NO_ERROR, "no camera is open"};
  CameraControl* control = Find(controls, name);
  if (control == nullptr)
    return {SetOutcome::Unknown, NO_ERROR, std::string(name) + ": the camera has no such control"};
  return act(controls, *control, value);
}

}  // namespace

const ControlDefinition* FindControlDefinition(std::string_view name) {
  for (const ControlDefinition& d : ControlDefinitions)
    if (name == d.name) return &d;
  return nullptr;
}

ControlSetup ControlRequest(std::uint8_t request, const ControlDefinition& control,
                            std::uint8_t entityId, std::uint8_t interfaceNumber) {
  // Bit 7 of a UVC request code is set for the GET requests and clear for SET_CUR, so the code
  // alone gives the transfer's direction.
  const bool in = (request & 0x80) != 0;
  // The selector goes into the high byte of wValue; wIndex has the entity above the interface.
  // Entity 3 on interface 1 gives 0x0301.
  return {
      static_cast<std::uint8_t>(in ? RequestTypeClassInterfaceIn : RequestTypeClassInterfaceOut),
      request, static_cast<std::uint16_t>(control.selector << 8),
      static_cast<std::uint16_t>(entityId << 8 | interfaceNumber),
      request == UvcGetInfo ? InfoLength : control.length};
}

std::int32_t DecodeControlValue(const ControlDefinition& control, const std::uint8_t* bytes) {
  std::uint32_t value = 0;
  for (std::uint8_t i = 0; i < control.size; ++i)
    value |= std::uint32_t{bytes[control.offset + i]} << (8 * i);
  const unsigned bits = 8U * control.size;
  // Extends the sign of a field narrower than 32 bits: the two bytes F0 FF read as 0xFFF0, bit 15
  // is set, and the result is -16. A full 32-bit field is left out because shifting by 32 is
  // undefined.
  if (control.isSigned && bits < 32 && (value >> (bits - 1) & 1U) != 0) value |= ~0U << bits;
  return static_cast<std::int32_t>(value);
}

void EncodeControlValue(const ControlDefinition& control, std::int32_t value, std::uint8_t* bytes) {
  const auto bits = static_cast<std::uint32_t>(value);
  // Writes only the control's own bytes, lowest first, and leaves the rest of the block alone, as
  // SetLocked needs for a shared selector. In two bytes, -16 becomes F0 FF.
  for (std::uint8_t i = 0; i < control.size; ++i)
    bytes[control.offset + i] = static_cast<std::uint8_t>(bits >> (8 * i));
}

void AttachControls(CameraControls& controls, const DescriptorModel& model, const UsbBackend& usb,
                    USBHANDLE device) {
  std::lock_guard lock(controls.mutex);
  // Only the address is kept, so the backend must outlive the attachment.
  controls.usb = &usb;
  controls.device = device;
  controls.count = 0;
  const InterfaceDescriptor* vc = nullptr;
  for (ULONG i = 0; i < model.interfaceCount && vc == nullptr; ++i)
    if (model.interfaces[i].IsVideo(SubclassVideoControl)) vc = &model.interfaces[i];
  // The camera still counts as attached, with an empty list: a set then answers Unknown, not
  // NoCamera.
  if (vc == nullptr) return;
  controls.interfaceNumber = vc->bInterfaceNumber;
  // The list follows the order of the definition table, not of the descriptors. The first matching
  // entity that announces a control gets it, so a name appears at most once.
  for (const ControlDefinition& d : ControlDefinitions) {
    for (ULONG e = 0; e < vc->entities.count; ++e) {
      const ControlEntity& entity = model.entities[vc->entities.first + e];
      if (!HasControlsOf(entity, d.unit) || !Announces(model, entity, d.bit)) continue;
      CameraControl& control = controls.controls[controls.count++];
      control = CameraControl{};
      control.definition = &d;
      control.entityId = entity.id;
      break;
    }
  }
}

void DetachControls(CameraControls& controls) {
  // Waits for a call in progress to finish its requests, so once this returns, no control call
  // still uses the device handle.
  std::lock_guard lock(controls.mutex);
  controls.usb = nullptr;
  controls.device = 0;
  controls.count = 0;
}

std::vector<std::pair<std::string, std::int32_t>> KnownControlValues(CameraControls& controls) {
  std::lock_guard lock(controls.mutex);
  std::vector<std::pair<std::string, std::int32_t>> values;
  if (controls.usb == nullptr) return values;
  for (ULONG i = 0; i < controls.count; ++i) {
    const CameraControl& control = controls.controls[i];
    // Sends nothing to the camera: controls not read yet, or failed, are left out.
    if (control.read && control.error == NO_ERROR)
      values.emplace_back(control.Name(), control.value);
  }
  return values;
}

std::vector<ControlState> ReadControls(CameraControls& controls) {
  std::lock_guard lock(controls.mutex);
  std::vector<ControlState> states;
  if (controls.usb == nullptr) return states;
  for (ULONG i = 0; i < controls.count; ++i) {
    CameraControl& control = controls.controls[i];
    ReadRange(controls, control);
    if (control.error == NO_ERROR) {
      std::int32_t raw = 0;
      // Asked on every call, because the value can change without a set from here. A failure is
      // stored in the control, which later calls then report without asking again.
      const APIRET rc = GetValue(controls, control, UvcGetCur, raw);
      if (rc == NO_ERROR)
        control.value = FromCamera(control, raw);
      else
        control.error = rc;
    }
    ControlState state;
    state.name = control.Name();
    state.type = control.definition->type;
    state.error = control.error;
    state.minimum = control.minimum;
    state.maximum = control.maximum;
    state.step = control.step;
    state.defaultValue = control.defaultValue;
    state.value = control.value;
    state.settable = (control.info & ControlInfoSet) != 0;
    const char* const* names = control.definition->range == ControlRange::ExposureModes
                                   ? ExposureModeNames
                                   : PowerLineNames;
    if (state.type == ControlType::Menu)
      for (std::int32_t item = control.minimum; item <= control.maximum; ++item)
        if (control.Offers(item)) state.menu.emplace_back(item, names[item]);
    states.push_back(std::move(state));
  }
  return states;
}

SetResult SetControl(CameraControls& controls, std::string_view name, std::int32_t value) {
  return OnNamedControl(controls, name, value, SetLocked);
}

SetResult CheckControl(CameraControls& controls, std::string_view name, std::int32_t value) {
  return OnNamedControl(controls, name, value, CheckLocked);
}

SetResult ResetControls(CameraControls& controls) {
  std::lock_guard lock(controls.mutex);
  if (controls.usb == nullptr) return {SetOutcome::NoCamera, NO_ERROR, "no camera is open"};
  SetResult first{SetOutcome::Done, NO_ERROR, {}};
  for (ULONG i = 0; i < controls.count; ++i) {
    CameraControl& control = controls.controls[i];
    // Needed before the call below, which passes defaultValue: SetLocked would read the range only
    // after that argument had been taken.
    ReadRange(controls, control);
    if (control.error != NO_ERROR || (control.info & ControlInfoSet) == 0) continue;
    SetResult result = SetLocked(controls, control, control.defaultValue);
    // A failure does not stop the loop; the remaining controls are still reset, and the first
    // failure is the one returned.
    if (result.outcome != SetOutcome::Done && first.outcome == SetOutcome::Done)
      first = std::move(result);
  }
  return first;
}

void AddControlOption(std::string_view text, std::vector<ControlAssignment>& assignments,
                      std::vector<std::string>& errors) {
  ControlAssignment assignment;
  std::string error;
  if (ParseControlAssignment(text, assignment, error))
    assignments.push_back(std::move(assignment));
  else
    errors.push_back("--control " + error);
}

bool ParseControlAssignment(std::string_view text, ControlAssignment& out, std::string& error) {
  // Splits at the first equals sign; a second one becomes part of the value and fails as a number.
  const std::size_t equals = text.find('=');
  if (equals == std::string_view::npos) {
    error = std::string(text) + ": not NAME=VALUE";
    return false;
  }
  const std::string_view name = text.substr(0, equals);
  const std::string_view value = text.substr(equals + 1);
  // Checks the name against the table only, so options can be parsed before a camera is attached;
  // whether the camera has the control shows when it is set.
  if (FindControlDefinition(name) == nullptr) {
    std::string known;
    for (const ControlDefinition& d : ControlDefinitions)
      known += (known.empty() ? "" : ", ") + std::string(d.name);
    error = std::string(name) + ": no such control (known: " + known + ")";
    return false;
  }
  std::int32_t parsed = 0;
  const char* first = value.data();
  const char* last = value.data() + value.size();
  // from_chars takes no plus sign, so one is skipped here: "+5" gives 5. In "+-5" it is kept, so
  // that the text is refused instead of read as -5.
  if (first != last && *first == '+' && last - first > 1 && first[1] != '-') ++first;
  const auto [end, ec] = std::from_chars(first, last, parsed);
  // Requiring end to be last refuses trailing text such as "12x"; 2147483648 is refused through ec
  // as out of range.
  if (value.empty() || ec != std::errc{} || end != last) {
    error = std::string(text) + ": the value is not a decimal number of 32 bits";
    return false;
  }
  // Written only after both parts are accepted, so a refused text leaves out unchanged.
  out.name = std::string(name);
  out.value = parsed;
  return true;
}
