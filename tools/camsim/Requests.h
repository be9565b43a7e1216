// Control requests on endpoint 0: the standard requests of USB 2.0 §9.4 as a device answers
// them, and the probe and commit controls of the video streaming interfaces (UVC 1.0
// §4.3.1.1), against the device state of one session: its configuration, the alternate
// settings chosen and the endpoints halted. Runs on the connection's own thread.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <vector>

#include "Session.h"
#include "SessionLog.h"
#include "Streamer.h"

namespace camsim {

struct ControlReply {
  std::int32_t status = 0;
  std::vector<std::uint8_t> data;  // IN data
  std::uint32_t outLength = 0;     // OUT bytes taken
};

class ControlRequests {
 public:
  // endOtherTransfers ends the session's pending non-isochronous transfers with a status when
  // the configuration changes.
  ControlRequests(ServerContext& ctx, const SessionLog& log, Streamer& streamer,
                  std::function<void(std::int32_t)> endOtherTransfers)
      : m_(ctx.model),
        controls_(ctx.controls),
        stalledControls_(ctx.options.faults.stalledControls),
        log_(log),
        streamer_(streamer),
        endOtherTransfers_(std::move(endOtherTransfers)),
        asIs_(ctx.options.descriptorsAsIs) {}

  // Answers the 8-byte setup packet, with the OUT data the request carried.
  ControlReply Handle(const std::uint8_t* setup, const std::vector<std::uint8_t>& outData);

  std::uint8_t configuration() const { return configuration_; }
  bool Halted(std::uint8_t endpointAddress) const;

 private:
  ControlReply Standard(std::uint8_t bmRequestType, std::uint8_t bRequest, std::uint16_t wValue,
                        std::uint16_t wIndex);
  ControlReply ClassInterface(std::uint8_t bmRequestType, std::uint8_t bRequest,
                              std::uint16_t wValue, std::uint16_t wIndex, std::uint16_t wLength,
                              const std::vector<std::uint8_t>& outData);
  std::vector<std::uint8_t> StringDescriptor(std::uint8_t index, bool& found) const;
  // SET_CONFIGURATION: every transfer ends with `status`, every interface is back at 0.
  void Reset(std::int32_t status);

  const DeviceModel& m_;
  ControlValues& controls_;
  const std::vector<std::size_t>& stalledControls_;
  const SessionLog& log_;
  Streamer& streamer_;
  std::function<void(std::int32_t)> endOtherTransfers_;
  const bool asIs_;  // the report is served as is: accept what a host needs of it
  std::uint8_t configuration_ = 0;
  std::map<std::uint8_t, std::uint8_t> alts_;  // current alternate setting per interface
  std::vector<std::uint8_t> haltedEndpoints_;
};

}  // namespace camsim
