// The virtual camera's controls: the Camera Terminal's and the Processing Unit's controls of
// UVC 1.1 (3.7.2.3, 3.7.2.5; selectors A.9.4, A.9.5; requests 4.2.2.1, 4.2.2.3) with the
// ranges this camera has, their current values, and the answers to GET_* and SET_CUR on the
// video control interface. A control the descriptors do not announce, a request a control does
// not support (GET_MIN of an on/off control, say) and the controls of --fault-control-stall are
// stalled, as a camera does.
//
// The values belong to the device, not to a connection: like a camera that stays plugged in,
// it keeps them from one import to the next. They are atomics, written by the session that
// gets a SET_CUR and read by every session as it makes a frame.
#pragma once

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "Descriptors.h"

namespace camsim {

struct SimulatedControl {
  const char* name;  // the name Linux gives it, for --fault-control-stall and the log
  bool cameraTerminal;
  std::uint8_t bit;       // bmControls bit of its unit
  std::uint8_t selector;  // wValue >> 8
  std::uint8_t fieldSize;
  std::uint8_t fields;  // values in one request: 2 for pan and tilt, else 1
  bool isSigned;
  std::int32_t minimum, maximum, resolution, defaultValue;
  // GET_MIN, GET_MAX and GET_RES are answered; without them only GET_CUR, GET_DEF, GET_INFO
  // and SET_CUR are (the on/off controls, the power line frequency), except that the
  // auto-exposure mode answers GET_RES with the modes it offers.
  bool ranged;
  std::uint8_t Length() const { return static_cast<std::uint8_t>(fieldSize * fields); }
};

// The controls of the built-in camera, in the order of ControlValues.
const std::vector<SimulatedControl>& SimulatedControls();
// The index of a control by name, or SimulatedControls().size().
std::size_t ControlIndex(const std::string& name);

// What brightness, contrast and saturation do to the picture, on Y'CbCr samples.
struct PictureAdjustment {
  std::int32_t brightness = 0;  // added to luma
  std::int32_t contrast = 0;    // luma's distance from mid-grey scales by contrast / default
  std::int32_t saturation = 0;  // chroma's distance from neutral scales likewise
  std::int32_t contrastDefault = 1;
  std::int32_t saturationDefault = 1;
  bool Neutral() const {
    return brightness == 0 && contrast == contrastDefault && saturation == saturationDefault;
  }
  // Applies the adjustment to one luma or chroma sample.
  std::uint8_t Luma(std::uint8_t y) const;
  std::uint8_t Chroma(std::uint8_t c) const;
};

class ControlValues {
 public:
  ControlValues();
  std::int32_t Get(std::size_t control, std::size_t field) const {
    return values_[control * 2 + field].load(std::memory_order_relaxed);
  }
  void Set(std::size_t control, std::size_t field, std::int32_t value) {
    values_[control * 2 + field].store(value, std::memory_order_relaxed);
  }
  // Brightness, contrast and saturation as a frame is made.
  PictureAdjustment Picture() const;

 private:
  std::vector<std::atomic<std::int32_t>> values_;
};

struct ControlAnswer {
  bool stall = false;
  std::vector<std::uint8_t> data;  // IN data
};

// A class request to entity `entityId` of the video control interface. `stalled` lists the
// controls (indexes of SimulatedControls) that stall every request.
ControlAnswer AnswerControlRequest(const DeviceModel& model, ControlValues& values,
                                   const std::vector<std::size_t>& stalled, std::uint8_t bRequest,
                                   std::uint8_t selector, std::uint8_t entityId,
                                   std::uint16_t wLength, const std::vector<std::uint8_t>& out);

}  // namespace camsim
