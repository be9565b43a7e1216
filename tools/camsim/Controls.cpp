// The virtual camera's controls (Controls.h): their ranges, their values and the answers to
// the class requests on the video control interface. Runs on the session threads.
#include "Controls.h"

#include <algorithm>

#include "Probe.h"
#include "Wire.h"

namespace camsim {
namespace {

// GET_INFO (UVC 1.1 §4.1.2): GET and SET supported.
constexpr std::uint8_t InfoGetAndSet = 0x03;
// CT_AE_MODE_CONTROL (A.9.4): a bitmap of modes, whose GET_RES lists the modes offered.
constexpr std::uint8_t AutoExposureModeSelector = 0x02;

// The selector alone does not identify the control: the processing unit's brightness has selector
// 0x02 too, so the terminal flag must be part of the test.
bool IsExposureMode(const SimulatedControl& entry) {
  return entry.cameraTerminal && entry.selector == AutoExposureModeSelector;
}

}  // namespace

// The position of an entry is its identity: ControlValues finds its slots by it, and the stalled
// list of AnswerControlRequest holds such positions. The table is built on the first call and
// lives until the program ends, so references into it stay valid.
const std::vector<SimulatedControl>& SimulatedControls() {
  // name, camera terminal, bit, selector, field size, fields, signed, min, max, res, default,
  // ranged.
  static const std::vector<SimulatedControl> entries = {
      {"brightness", false, 0, 0x02, 2, 1, true, -64, 64, 1, 0, true},
      {"contrast", false, 1, 0x03, 2, 1, false, 0, 100, 1, 50, true},
      {"hue", false, 2, 0x06, 2, 1, true, -180, 180, 1, 0, true},
      {"saturation", false, 3, 0x07, 2, 1, false, 0, 100, 1, 50, true},
      {"sharpness", false, 4, 0x08, 2, 1, false, 0, 7, 1, 3, true},
      {"gamma", false, 5, 0x09, 2, 1, false, 100, 500, 1, 100, true},
      {"white_balance_temperature", false, 6, 0x0A, 2, 1, false, 2800, 6500, 10, 4600, true},
      {"backlight_compensation", false, 8, 0x01, 2, 1, false, 0, 2, 1, 1, true},
      {"gain", false, 9, 0x04, 2, 1, false, 0, 100, 1, 0, true},
      {"power_line_frequency", false, 10, 0x05, 1, 1, false, 0, 2, 1, 1, false},
      {"white_balance_automatic", false, 12, 0x0B, 1, 1, false, 0, 1, 1, 1, false},
      // Modes: manual (0x01) and aperture priority (0x08), the pair most webcams offer.
      {"auto_exposure", true, 1, 0x02, 1, 1, false, 0x01, 0x08, 0x09, 0x08, false},
      {"exposure_time_absolute", true, 3, 0x04, 4, 1, false, 3, 2047, 1, 250, true},
      {"focus_absolute", true, 5, 0x06, 2, 1, false, 0, 250, 5, 0, true},
      {"zoom_absolute", true, 9, 0x0B, 2, 1, false, 100, 500, 1, 100, true},
      {"pan_tilt_absolute", true, 11, 0x0D, 4, 2, true, -36000, 36000, 3600, 0, true},
      {"focus_automatic_continuous", true, 17, 0x08, 1, 1, false, 0, 1, 1, 1, false},
  };
  return entries;
}

// A linear search over the table. An unknown name runs off the end and gives entries.size(), which
// is not a valid index, so a caller with an unchecked name must compare before using it.
std::size_t ControlIndex(const std::string& name) {
  const auto& entries = SimulatedControls();
  std::size_t i = 0;
  while (i < entries.size() && name != entries[i].name) ++i;
  return i;
}

namespace {

std::size_t Index(const char* name) { return ControlIndex(name); }

// Brings a result back into the range of a sample before the narrowing cast; without it 272 would
// wrap to 16.
std::uint8_t Clamp(std::int32_t v) { return static_cast<std::uint8_t>(std::clamp(v, 0, 255)); }

constexpr std::int32_t MidGrey = 128;

// The auto-exposure mode: one mode bit of those offered.
bool ValidExposureMode(const SimulatedControl& entry, std::int32_t mode) {
  // The mode must be a single bit and one of those in the resolution bitmap. With 0x09 offered,
  // 0x08 passes; 0x09 fails because 0x09 & 0x08 is not zero; 0x02 is a single bit but not offered.
  return mode != 0 && (mode & (mode - 1)) == 0 && (mode & entry.resolution) == mode;
}

bool Valid(const SimulatedControl& entry, std::int32_t value) {
  if (IsExposureMode(entry)) return ValidExposureMode(entry, value);
  // Steps count from the minimum, not from zero: a pan of 1800 lies 37800 above -36000, which
  // leaves 1800 modulo 3600, so it is refused. The subtraction is done in 64 bits so that a
  // negative minimum cannot overflow it.
  return value >= entry.minimum && value <= entry.maximum &&
         (static_cast<std::int64_t>(value) - entry.minimum) % entry.resolution == 0;
}

void PutField(std::vector<std::uint8_t>& out, const SimulatedControl& entry, std::int32_t value) {
  // Little-endian, low byte first. The cast to unsigned gives a negative value its two's
  // complement bytes: -64 in a two-byte field becomes C0 FF.
  for (std::uint8_t i = 0; i < entry.fieldSize; ++i)
    out.push_back(static_cast<std::uint8_t>(static_cast<std::uint32_t>(value) >> (8 * i)));
}

std::int32_t GetField(const std::uint8_t* p, const SimulatedControl& entry) {
  std::uint32_t v = 0;
  for (std::uint8_t i = 0; i < entry.fieldSize; ++i) v |= std::uint32_t{p[i]} << (8 * i);
  const unsigned bits = 8U * entry.fieldSize;
  // Sign extension for fields narrower than 32 bits: 0xFFC0 has bit 15 set, so the upper half is
  // filled and the result is -64. A four-byte field already has its sign in place, and shifting by
  // 32 would be undefined.
  if (entry.isSigned && bits < 32 && (v >> (bits - 1) & 1U) != 0) v |= ~0U << bits;
  return static_cast<std::int32_t>(v);
}

}  // namespace

std::uint8_t PictureAdjustment::Luma(std::uint8_t y) const {
  // Multiplies before dividing, since contrast / contrastDefault alone would lose its fraction in
  // integers. With contrast 100, default 50 and brightness 0, a luma of 200 gives 128 + 144 = 272,
  // clamped to 255.
  return Clamp(MidGrey + (y - MidGrey) * contrast / contrastDefault + brightness);
}

std::uint8_t PictureAdjustment::Chroma(std::uint8_t c) const {
  // A saturation of 0 turns each chroma sample into 128, which leaves a grey picture.
  return Clamp(MidGrey + (c - MidGrey) * saturation / saturationDefault);
}

// Two slots for each control, whatever its field count, so that control * 2 + field finds a value
// without a table of offsets. The vector gets its final size here because atomics cannot be moved
// by a later growth.
ControlValues::ControlValues() : values_(SimulatedControls().size() * 2) {
  const auto& entries = SimulatedControls();
  for (std::size_t i = 0; i < entries.size(); ++i)
    for (std::size_t f = 0; f < entries[i].fields; ++f) Set(i, f, entries[i].defaultValue);
}

PictureAdjustment ControlValues::Picture() const {
  // Looked up once, on the first call. The results index the table unchecked, so renaming one of
  // these entries means changing the name here as well.
  static const std::size_t brightness = Index("brightness");
  static const std::size_t contrast = Index("contrast");
  static const std::size_t saturation = Index("saturation");
  const auto& entries = SimulatedControls();
  PictureAdjustment a;
  a.brightness = Get(brightness, 0);
  a.contrast = Get(contrast, 0);
  a.saturation = Get(saturation, 0);
  a.contrastDefault = entries[contrast].defaultValue;
  a.saturationDefault = entries[saturation].defaultValue;
  return a;
}

ControlAnswer AnswerControlRequest(const DeviceModel& model, ControlValues& values,
                                   const std::vector<std::size_t>& stalled, std::uint8_t bRequest,
                                   std::uint8_t selector, std::uint8_t entityId,
                                   std::uint16_t wLength, const std::vector<std::uint8_t>& out) {
  ControlAnswer a;
  // Starts as a stall and is cleared only after the switch, so each early return below refuses the
  // request.
  a.stall = true;
  const ControlUnitInfo* unit = nullptr;
  for (const ControlUnitInfo& u : model.controlUnits)
    if (u.id == entityId) unit = &u;
  if (unit == nullptr) return a;
  const auto& entries = SimulatedControls();
  std::size_t index = 0;
  while (index < entries.size() && (entries[index].cameraTerminal != unit->cameraTerminal ||
                                    entries[index].selector != selector))
    ++index;
  // Three reasons to stall: the unit has no such control, its bmControls bitmap does not announce
  // it, or it is on the stalled list.
  if (index == entries.size() || !unit->Announces(entries[index].bit) ||
      std::find(stalled.begin(), stalled.end(), index) != stalled.end())
    return a;
  const SimulatedControl& entry = entries[index];
  // Repeats one value for each field, so GetMin of pan and tilt answers with -36000 twice, 8 bytes
  // in all.
  auto all = [&](std::int32_t v) {
    for (std::uint8_t f = 0; f < entry.fields; ++f) PutField(a.data, entry, v);
  };
  // Every request but GET_INFO carries the control's length (UVC 1.1 §4.2.2).
  if (bRequest != GetInfo && wLength != entry.Length()) return a;
  switch (bRequest) {
    case SetCur: {
      // GetField reads without a bounds check, so the data must have the full length before the
      // loop starts.
      if (out.size() != entry.Length()) return a;
      std::int32_t v[2] = {};
      // Checks every field before the first one is stored: a request with a valid pan and an
      // invalid tilt changes neither.
      for (std::uint8_t f = 0; f < entry.fields; ++f) {
        v[f] = GetField(out.data() + f * entry.fieldSize, entry);
        if (!Valid(entry, v[f])) return a;
      }
      for (std::uint8_t f = 0; f < entry.fields; ++f) values.Set(index, f, v[f]);
      break;
    }
    case GetCur:
      for (std::uint8_t f = 0; f < entry.fields; ++f) PutField(a.data, entry, values.Get(index, f));
      break;
    case GetDef:
      all(entry.defaultValue);
      break;
    case GetInfo:
      a.data = {InfoGetAndSet};
      break;
    case GetMin:
    case GetMax:
      if (!entry.ranged) return a;
      all(bRequest == GetMin ? entry.minimum : entry.maximum);
      break;
    case GetRes:
      // The auto-exposure mode answers with the modes it offers.
      if (!entry.ranged && !IsExposureMode(entry)) return a;
      all(entry.resolution);
      break;
    default:
      return a;
  }
  a.stall = false;
  return a;
}

}  // namespace camsim
