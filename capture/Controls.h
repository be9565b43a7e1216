// The camera's controls: the Processing Unit's and the Camera Terminal's controls that the
// video control interface announces in its bmControls (UVC 1.1, 3.7.2.3 and 3.7.2.5), read
// with GET_INFO, GET_MIN, GET_MAX, GET_RES, GET_DEF and GET_CUR and set with SET_CUR (4.2.2.1,
// 4.2.2.3; selectors A.9.4 and A.9.5), on the default pipe through the UsbBackend table.
//
// Names are the kernel's V4L2 control names in lower case with underscores, so that a user
// who knows a camera from other tools finds the same names here. Menu controls take the V4L2
// menu index as their value (auto_exposure 1 is manual, as everywhere else on Linux).
//
// A control the camera stalls is an error of that control alone: it is kept with the code and
// left out of what can be set, and nothing else changes. Nothing is sent to the camera unless
// a control is read or set.
//
// Threads: any thread may call the functions that take a CameraControls; its mutex keeps one
// request sequence at a time and guards everything in it. The host attaches the opened camera
// (AttachControls) before it uses them and detaches it (DetachControls) before it closes the
// camera, so no request goes to a closed handle.
#pragma once

#include <cstdint>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "Descriptors.h"
#include "Dos.h"
#include "UsbBackend.h"

// Class-specific request codes (UVC 1.1, A.8).
inline constexpr std::uint8_t UvcSetCur = 0x01;
inline constexpr std::uint8_t UvcGetCur = 0x81;
inline constexpr std::uint8_t UvcGetMin = 0x82;
inline constexpr std::uint8_t UvcGetMax = 0x83;
inline constexpr std::uint8_t UvcGetRes = 0x84;
inline constexpr std::uint8_t UvcGetInfo = 0x86;
inline constexpr std::uint8_t UvcGetDef = 0x87;

// GET_INFO bits (UVC 1.1, 4.1.2, table 4-3).
inline constexpr std::uint8_t ControlInfoGet = 0x01;
inline constexpr std::uint8_t ControlInfoSet = 0x02;

enum class ControlUnit : std::uint8_t { CameraTerminal, ProcessingUnit };

enum class ControlType : std::uint8_t { Integer, Boolean, Menu };

// Where a control's range comes from: the camera's GET_MIN, GET_MAX and GET_RES (Queried);
// 0..1 for an on/off control (Boolean); the V4L2 auto-exposure menu, the modes offered being
// the bits of GET_RES (ExposureModes); the V4L2 power line frequency menu (PowerLine: 0..2, or
// 0..3 when the camera is already at "auto"), as these have no GET_MIN or GET_MAX.
enum class ControlRange : std::uint8_t { Queried, Boolean, ExposureModes, PowerLine };

struct ControlDefinition {
  const char* name;
  ControlUnit unit;
  std::uint8_t bit;       // bmControls bit of its unit (D0 = bit 0 of the first byte)
  std::uint8_t selector;  // control selector, the high byte of wValue
  std::uint8_t length;    // wLength of every request of the selector
  std::uint8_t offset;    // the value's bytes within those (pan and tilt share one selector)
  std::uint8_t size;
  bool isSigned;
  ControlType type;
  ControlRange range;
};

// Processing Unit (bits of 3.7.2.5, selectors of A.9.5) and Camera Terminal (3.7.2.3, A.9.4).
inline constexpr ControlDefinition ControlDefinitions[] = {
    {"brightness", ControlUnit::ProcessingUnit, 0, 0x02, 2, 0, 2, true, ControlType::Integer,
     ControlRange::Queried},
    {"contrast", ControlUnit::ProcessingUnit, 1, 0x03, 2, 0, 2, false, ControlType::Integer,
     ControlRange::Queried},
    {"hue", ControlUnit::ProcessingUnit, 2, 0x06, 2, 0, 2, true, ControlType::Integer,
     ControlRange::Queried},
    {"saturation", ControlUnit::ProcessingUnit, 3, 0x07, 2, 0, 2, false, ControlType::Integer,
     ControlRange::Queried},
    {"sharpness", ControlUnit::ProcessingUnit, 4, 0x08, 2, 0, 2, false, ControlType::Integer,
     ControlRange::Queried},
    {"gamma", ControlUnit::ProcessingUnit, 5, 0x09, 2, 0, 2, false, ControlType::Integer,
     ControlRange::Queried},
    {"white_balance_temperature", ControlUnit::ProcessingUnit, 6, 0x0A, 2, 0, 2, false,
     ControlType::Integer, ControlRange::Queried},
    {"backlight_compensation", ControlUnit::ProcessingUnit, 8, 0x01, 2, 0, 2, false,
     ControlType::Integer, ControlRange::Queried},
    {"gain", ControlUnit::ProcessingUnit, 9, 0x04, 2, 0, 2, false, ControlType::Integer,
     ControlRange::Queried},
    {"power_line_frequency", ControlUnit::ProcessingUnit, 10, 0x05, 1, 0, 1, false,
     ControlType::Menu, ControlRange::PowerLine},
    {"white_balance_automatic", ControlUnit::ProcessingUnit, 12, 0x0B, 1, 0, 1, false,
     ControlType::Boolean, ControlRange::Boolean},
    {"auto_exposure", ControlUnit::CameraTerminal, 1, 0x02, 1, 0, 1, false, ControlType::Menu,
     ControlRange::ExposureModes},
    {"exposure_time_absolute", ControlUnit::CameraTerminal, 3, 0x04, 4, 0, 4, false,
     ControlType::Integer, ControlRange::Queried},
    {"focus_absolute", ControlUnit::CameraTerminal, 5, 0x06, 2, 0, 2, false, ControlType::Integer,
     ControlRange::Queried},
    {"zoom_absolute", ControlUnit::CameraTerminal, 9, 0x0B, 2, 0, 2, false, ControlType::Integer,
     ControlRange::Queried},
    {"pan_absolute", ControlUnit::CameraTerminal, 11, 0x0D, 8, 0, 4, true, ControlType::Integer,
     ControlRange::Queried},
    {"tilt_absolute", ControlUnit::CameraTerminal, 11, 0x0D, 8, 4, 4, true, ControlType::Integer,
     ControlRange::Queried},
    {"focus_automatic_continuous", ControlUnit::CameraTerminal, 17, 0x08, 1, 0, 1, false,
     ControlType::Boolean, ControlRange::Boolean},
};
inline constexpr ULONG ControlDefinitionCount = std::size(ControlDefinitions);
// The longest wLength of a selector above.
inline constexpr ULONG LongestControl = 8;

// The definition of a name, or null.
const ControlDefinition* FindControlDefinition(std::string_view name);

// The eight bytes of a setup packet, as fields (USB 2.0, 9.3).
struct ControlSetup {
  std::uint8_t bmRequestType;
  std::uint8_t bRequest;
  std::uint16_t wValue;
  std::uint16_t wIndex;
  std::uint16_t wLength;
};

// A class request to the unit or terminal `entityId` of the video control interface
// `interfaceNumber` (UVC 1.1, 4.2.1): bmRequestType 0x21 for SET_CUR, 0xA1 for the GET
// requests; wValue the selector in the high byte; wIndex the entity ID in the high byte and
// the interface in the low byte. GET_INFO is one byte long, every other request the
// selector's length.
ControlSetup ControlRequest(std::uint8_t request, const ControlDefinition& control,
                            std::uint8_t entityId, std::uint8_t interfaceNumber);

// The value in a selector's little-endian bytes (`length` of them), sign-extended when the
// control is signed; and the value put into them, other bytes left as they are.
std::int32_t DecodeControlValue(const ControlDefinition& control, const std::uint8_t* bytes);
void EncodeControlValue(const ControlDefinition& control, std::int32_t value, std::uint8_t* bytes);

// The V4L2 menu items of the menu controls, by index.
inline constexpr const char* ExposureModeNames[] = {
    "Auto Mode", "Manual Mode", "Shutter Priority Mode", "Aperture Priority Mode"};
// The UVC auto-exposure mode bit of each of those (UVC 1.1, 4.2.2.1.2).
inline constexpr std::uint8_t ExposureModeBits[] = {0x02, 0x01, 0x04, 0x08};
inline constexpr const char* PowerLineNames[] = {"Disabled", "50 Hz", "60 Hz", "Auto"};

// One control the camera announces, and what was read of it.
struct CameraControl {
  const ControlDefinition* definition = nullptr;
  std::uint8_t entityId = 0;
  bool read = false;  // the range was asked for (successfully or not)
  // The code of the first request of it that failed (USB_ERROR_STALL for one the camera
  // refuses); 0 while it works.
  APIRET error = NO_ERROR;
  std::uint8_t info = 0;  // GET_INFO
  std::int32_t minimum = 0;
  std::int32_t maximum = 0;
  std::int32_t step = 1;
  std::int32_t defaultValue = 0;
  std::int32_t value = 0;  // the last GET_CUR or SET_CUR
  // Menu controls: bit i set when item i is offered.
  std::uint32_t menuItems = 0;

  const char* Name() const { return definition->name; }
  // Whether item i of a menu control is offered.
  bool Offers(std::int32_t item) const {
    return item >= 0 && item < 32 && (menuItems >> item & 1) != 0;
  }
};

struct CameraControls {
  std::mutex mutex;
  // Guarded by mutex: the open camera, or none (device 0 and usb null).
  const UsbBackend* usb = nullptr;
  USBHANDLE device = 0;
  std::uint8_t interfaceNumber = 0;  // the video control interface
  ULONG count = 0;
  CameraControl controls[ControlDefinitionCount];
};

// Lists the controls the model's video control interface announces, in the order of
// ControlDefinitions (the first camera terminal and the first processing unit that announce
// each), and attaches the open camera; nothing is sent to it.
void AttachControls(CameraControls& controls, const DescriptorModel& model, const UsbBackend& usb,
                    USBHANDLE device);
// Forgets the camera (and the controls with it): it is about to be closed.
void DetachControls(CameraControls& controls);

// What a caller sees of one control.
struct ControlState {
  std::string name;
  ControlType type = ControlType::Integer;
  std::int32_t minimum = 0;
  std::int32_t maximum = 0;
  std::int32_t step = 1;
  std::int32_t defaultValue = 0;
  std::int32_t value = 0;
  bool settable = false;
  std::vector<std::pair<std::int32_t, std::string>> menu;  // offered items of a menu control
  APIRET error = NO_ERROR;  // the control failed with this code: the fields above do not hold
};

// Every control of the attached camera: ranges read once, values read now. Empty without a
// camera.
std::vector<ControlState> ReadControls(CameraControls& controls);

// The value of each control when it was last read or set, without a request to the camera (for
// a state page that is polled often): the controls not yet read, and those that failed, are
// left out. Empty without a camera.
std::vector<std::pair<std::string, std::int32_t>> KnownControlValues(CameraControls& controls);

enum class SetOutcome {
  Done,
  NoCamera,     // no camera attached
  Unknown,      // the camera has no control of that name
  OutOfRange,   // below min, above max, off the step or a menu item not offered
  NotSettable,  // GET_INFO says it cannot be set
  Failed,       // a request failed (the camera stalled it): `code`
};
struct SetResult {
  SetOutcome outcome;
  APIRET code = NO_ERROR;
  // What went wrong, for a person: "brightness=300: out of range -64..64", "focus_absolute:
  // the camera has no such control", ...; empty when done.
  std::string message;
};

// Sets one control by name (its range read first when it was not yet).
SetResult SetControl(CameraControls& controls, std::string_view name, std::int32_t value);
// What SetControl would answer before it sends SET_CUR (Done: the value would be sent), for a
// caller that checks every value of a request before it sets any.
SetResult CheckControl(CameraControls& controls, std::string_view name, std::int32_t value);
// Sets every control to its default, and returns the first failure (Done when there was none).
SetResult ResetControls(CameraControls& controls);

// One "NAME=VALUE" of the command line or a form: a name and a decimal value (a sign allowed).
struct ControlAssignment {
  std::string name;
  std::int32_t value = 0;
};
// False, with a message, for text that is not NAME=VALUE with a value in 32 bits or whose
// name no camera could have.
bool ParseControlAssignment(std::string_view text, ControlAssignment& out, std::string& error);

// One value of --control: appended to `assignments` when it reads, else "--control TEXT: why"
// to `errors`, for the program to write on standard error and go on without it.
void AddControlOption(std::string_view text, std::vector<ControlAssignment>& assignments,
                      std::vector<std::string>& errors);
