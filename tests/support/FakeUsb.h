// A scripted stand-in for the USB access library, for tests of the capture code: its table
// (Backend()) is what a test hands to the engine in place of the machine's backends.
//
// It plays device reports, control-transfer answers and isochronous completions from a script,
// posts the transfer's event as a real library would, and records every call with its
// arguments in order. Queued transfers complete in queueing order as soon as a scripted
// completion is there for them: at queueing time when the script is ahead, or when the test adds
// a completion later (from any thread). Results of each operation can be scripted too; an
// operation without a scripted result succeeds.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "UsbBackend.h"

enum class UsbOp {
  CountDevices,
  ReadDeviceReport,
  OpenDevice,
  ControlTransfer,
  OpenIsoPipe,
  QueueIsoTransfer,
  CancelIsoTransfers,
  CloseIsoPipe,
  CloseDevice,
};

struct UsbCall {
  UsbOp op;
  std::vector<ULONG> args;         // the 32-bit arguments, pointers left out
  std::vector<std::uint8_t> data;  // host-to-device control data as sent
};

// One line per call, e.g. "control 0x21 0x01 0x0100 1 26" or "queue ep=0x81 alt=3 128x480".
std::string Describe(const UsbCall& call);

struct IsoCompletion {
  std::uint16_t status = 0;
  // Packet k: its bytes (copied to data + k × packetSize, cut at packetSize) and, unless
  // lengths says otherwise, its received length. Packets not listed arrive empty.
  std::vector<std::vector<std::uint8_t>> packets;
  std::vector<std::uint16_t> lengths;  // optional: overrides the received lengths
};

struct ControlAnswer {
  APIRET result = NO_ERROR;
  std::vector<std::uint8_t> data;  // written to the data pointer of a device-to-host request
};

class FakeUsb {
 public:
  static FakeUsb& Instance();
  // The nine operations of the one fake, as the engine calls them.
  static const UsbBackend& Backend();

  // Back to no devices, no script, no calls.
  void Reset();

  // Attached devices, numbered 1.. in this order.
  void SetDevices(std::vector<std::vector<std::uint8_t>> reports);
  void AddDevice(std::vector<std::uint8_t> report);

  // The next results of one operation, used one per call; afterwards calls succeed.
  void ScriptResults(UsbOp op, std::vector<APIRET> results);
  void ScriptControl(std::vector<ControlAnswer> answers);
  // Adds completions; transfers already waiting for one complete now.
  void ScriptCompletions(std::vector<IsoCompletion> completions);

  // Called after each recorded call, outside the fake's lock (for hot plug and the like).
  void OnCall(std::function<void(const UsbCall&)> hook);

  std::vector<UsbCall> Calls() const;
  std::vector<std::string> DescribedCalls() const;
  std::size_t CountOf(UsbOp op) const;
  std::size_t PendingTransfers() const;
  std::size_t CompletedTransfers() const;

  // Blocks until at least `n` transfers have been queued in all, or the time runs out.
  bool WaitForQueued(std::size_t n, int timeoutMs = 30000) const;
  // Blocks until at least `n` calls of op have been made, or the time runs out.
  bool WaitForCalls(UsbOp op, std::size_t n, int timeoutMs = 30000) const;

  // Entry points of the nine operations.
  APIRET CountDevices(PULONG count);
  APIRET ReadDeviceReport(ULONG device, PULONG length, std::uint8_t* report);
  APIRET OpenDevice(USBHANDLE* handle, ULONG vendor, ULONG product, ULONG release, ULONG index);
  APIRET ControlTransfer(USBHANDLE handle, ULONG requestType, ULONG request, ULONG value,
                         ULONG index, ULONG length, void* data, ULONG timeout);
  APIRET OpenIsoPipe(USBHANDLE handle, ULONG endpoint, ULONG alternate, ULONG buffers,
                     ULONG packetSize);
  APIRET QueueIsoTransfer(USBHANDLE handle, ULONG endpoint, ULONG alternate, HEV event,
                          IsoTransferDescriptor* descriptor, std::uint8_t* data, ULONG packetSize,
                          ULONG packetCount);
  APIRET CancelIsoTransfers(USBHANDLE handle, ULONG endpoint, ULONG alternate, HEV event);
  APIRET CloseIsoPipe(USBHANDLE handle, ULONG endpoint, ULONG alternate);
  APIRET CloseDevice(USBHANDLE handle);

  static constexpr USBHANDLE Handle = 0x5A5A0001;

 private:
  struct Pending {
    HEV event;
    IsoTransferDescriptor* descriptor;
    std::uint8_t* data;
    ULONG packetSize;
    ULONG packetCount;
  };

  APIRET Record(std::unique_lock<std::mutex>& lock, UsbCall call);
  // Completes waiting transfers while completions are scripted; returns the events to post.
  std::vector<HEV> CompleteLocked();
  void AfterCall(std::unique_lock<std::mutex>& lock, const UsbCall& call);

  mutable std::mutex mutex_;
  mutable std::condition_variable changed_;
  std::vector<std::vector<std::uint8_t>> devices_;
  std::map<UsbOp, std::deque<APIRET>> results_;
  std::deque<ControlAnswer> control_;
  std::deque<IsoCompletion> completions_;
  std::deque<Pending> pending_;
  std::vector<UsbCall> calls_;
  std::size_t queued_ = 0;
  std::size_t completed_ = 0;
  std::function<void(const UsbCall&)> hook_;
};
