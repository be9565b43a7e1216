// The scripted USB access library for the capture tests (FakeUsb.h): the nine operations played
// from the test's script, every call recorded, completions posted in queueing order.
#include "FakeUsb.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>

namespace {

// Plays a USB access library from queues that a test fills, while the code under test calls in
// through a table of plain functions. An operation locks the one shared mutex, logs its call and
// takes its scripted result in Record, applies its effects, then leaves through AfterCall, which
// unlocks and runs the test's hook. Isochronous transfers and scripted completions wait in two
// queues that CompleteLocked pairs off, whichever side arrives first. Event semaphores are posted
// only after the mutex is released, so a thread they wake can call straight back in. State lasts
// as long as the process, so Reset has to separate one test from the next.
const char* OpName(UsbOp op) {
  switch (op) {
    case UsbOp::CountDevices:
      return "count";
    case UsbOp::ReadDeviceReport:
      return "report";
    case UsbOp::OpenDevice:
      return "open";
    case UsbOp::ControlTransfer:
      return "control";
    case UsbOp::OpenIsoPipe:
      return "openiso";
    case UsbOp::QueueIsoTransfer:
      return "queue";
    case UsbOp::CancelIsoTransfers:
      return "cancel";
    case UsbOp::CloseIsoPipe:
      return "closeiso";
    case UsbOp::CloseDevice:
      return "close";
  }
  // Reached only for a value outside the enumerators; the switch has no default.
  return "?";
}

}  // namespace

// The indexes follow the order in which each operation fills args. Where a[0] is the device handle
// it is left out of the text, as are the event and the control timeout, so expected lines need not
// contain them.
std::string Describe(const UsbCall& call) {
  char text[160];
  const auto& a = call.args;
  switch (call.op) {
    case UsbOp::ReadDeviceReport:
      std::snprintf(text, sizeof text, "report %u len=%u", a[0], a[1]);
      break;
    case UsbOp::OpenDevice:
      std::snprintf(text, sizeof text, "open %04x:%04x rel=%04x idx=%u", a[0], a[1], a[2], a[3]);
      break;
    case UsbOp::ControlTransfer:
      std::snprintf(text, sizeof text, "control 0x%02x 0x%02x 0x%04x %u %u", a[1], a[2], a[3], a[4],
                    a[5]);
      break;
    case UsbOp::OpenIsoPipe:
      std::snprintf(text, sizeof text, "openiso ep=0x%02x alt=%u bufs=%u size=%u", a[1], a[2], a[3],
                    a[4]);
      break;
    case UsbOp::QueueIsoTransfer:
      // a[3] is the event and is skipped; a[4] is the packet size and a[5] the packet count, so
      // 480 packets of 128 bytes read "128x480".
      std::snprintf(text, sizeof text, "queue ep=0x%02x alt=%u %ux%u", a[1], a[2], a[4], a[5]);
      break;
    case UsbOp::CancelIsoTransfers:
      std::snprintf(text, sizeof text, "cancel ep=0x%02x alt=%u", a[1], a[2]);
      break;
    case UsbOp::CloseIsoPipe:
      std::snprintf(text, sizeof text, "closeiso ep=0x%02x alt=%u", a[1], a[2]);
      break;
    // Only the device count and the device close come here, as their bare names.
    default:
      std::snprintf(text, sizeof text, "%s", OpName(call.op));
      break;
  }
  return text;
}

FakeUsb& FakeUsb::Instance() {
  static FakeUsb fake;
  return fake;
}

// Waiting transfers are dropped without touching their descriptors or posting their events, so
// completions scripted later cannot write into buffers of an earlier test. The counters restart
// too, which makes WaitForQueued count from here.
void FakeUsb::Reset() {
  std::lock_guard lock(mutex_);
  devices_.clear();
  results_.clear();
  control_.clear();
  completions_.clear();
  pending_.clear();
  calls_.clear();
  queued_ = completed_ = 0;
  hook_ = nullptr;
}

void FakeUsb::SetDevices(std::vector<std::vector<std::uint8_t>> reports) {
  std::lock_guard lock(mutex_);
  devices_ = std::move(reports);
}

void FakeUsb::AddDevice(std::vector<std::uint8_t> report) {
  std::lock_guard lock(mutex_);
  devices_.push_back(std::move(report));
}

// Appends to what is still unused, so two calls with one error each make the next two calls of op
// fail.
void FakeUsb::ScriptResults(UsbOp op, std::vector<APIRET> results) {
  std::lock_guard lock(mutex_);
  auto& queue = results_[op];
  queue.insert(queue.end(), results.begin(), results.end());
}

void FakeUsb::ScriptControl(std::vector<ControlAnswer> answers) {
  std::lock_guard lock(mutex_);
  control_.insert(control_.end(), answers.begin(), answers.end());
}

void FakeUsb::ScriptCompletions(std::vector<IsoCompletion> completions) {
  // Handles are gathered under the lock and posted once the inner block has released it.
  std::vector<HEV> events;
  {
    std::lock_guard lock(mutex_);
    for (auto& c : completions) completions_.push_back(std::move(c));
    events = CompleteLocked();
  }
  for (HEV event : events) DosPostEventSem(event);
}

void FakeUsb::OnCall(std::function<void(const UsbCall&)> hook) {
  std::lock_guard lock(mutex_);
  hook_ = std::move(hook);
}

std::vector<UsbCall> FakeUsb::Calls() const {
  std::lock_guard lock(mutex_);
  return calls_;
}

std::vector<std::string> FakeUsb::DescribedCalls() const {
  std::vector<std::string> lines;
  // Calls() takes the lock and returns a copy, so this method must not hold the mutex itself, and
  // the formatting runs without it.
  for (const auto& call : Calls()) lines.push_back(Describe(call));
  return lines;
}

std::size_t FakeUsb::CountOf(UsbOp op) const {
  std::lock_guard lock(mutex_);
  return static_cast<std::size_t>(
      std::count_if(calls_.begin(), calls_.end(), [&](const UsbCall& c) { return c.op == op; }));
}

std::size_t FakeUsb::PendingTransfers() const {
  std::lock_guard lock(mutex_);
  return pending_.size();
}

std::size_t FakeUsb::CompletedTransfers() const {
  std::lock_guard lock(mutex_);
  return completed_;
}

// queued_ only grows between resets: transfers already completed or cancelled still count, refused
// ones never do. Returns false if the time runs out first.
bool FakeUsb::WaitForQueued(std::size_t n, int timeoutMs) const {
  std::unique_lock lock(mutex_);
  return changed_.wait_for(lock, std::chrono::milliseconds(timeoutMs),
                           [&] { return queued_ >= n; });
}

// Calls scripted to fail count as well, since Record logs them before the result is acted on. The
// hook for the nth call may still be running when this returns.
bool FakeUsb::WaitForCalls(UsbOp op, std::size_t n, int timeoutMs) const {
  std::unique_lock lock(mutex_);
  return changed_.wait_for(lock, std::chrono::milliseconds(timeoutMs), [&] {
    return static_cast<std::size_t>(std::count_if(calls_.begin(), calls_.end(),
                                                  [&](const auto& c) { return c.op == op; })) >= n;
  });
}

// The unnamed lock parameter makes the caller show that it holds the mutex. A scripted result is
// used up here; with none left the call gets NO_ERROR.
APIRET FakeUsb::Record(std::unique_lock<std::mutex>&, UsbCall call) {
  APIRET result = NO_ERROR;
  auto it = results_.find(call.op);
  if (it != results_.end() && !it->second.empty()) {
    result = it->second.front();
    it->second.pop_front();
  }
  calls_.push_back(std::move(call));
  // The caller still holds the mutex, so a woken waiter sees the state only after the operation
  // has finished its changes.
  changed_.notify_all();
  return result;
}

void FakeUsb::AfterCall(std::unique_lock<std::mutex>& lock, const UsbCall& call) {
  // Copied while locked, so that OnCall or Reset, even from inside the hook, cannot destroy the
  // function being run. The unlock must come before the call because the mutex is not recursive
  // and a hook may use the fake's own methods.
  auto hook = hook_;
  lock.unlock();
  if (hook) hook(call);
}

// Needs the mutex held. Stops when either queue is empty: three waiting transfers and one
// completion give one event and leave two waiting.
std::vector<HEV> FakeUsb::CompleteLocked() {
  std::vector<HEV> events;
  while (!pending_.empty() && !completions_.empty()) {
    Pending p = pending_.front();
    pending_.pop_front();
    IsoCompletion c = std::move(completions_.front());
    completions_.pop_front();
    // Runs over the transfer's packets, not the script's: scripted packets beyond packetCount are
    // ignored, and missing ones get length 0.
    for (ULONG k = 0; k < p.packetCount; ++k) {
      std::uint16_t length = 0;
      if (k < c.packets.size()) {
        const auto& bytes = c.packets[k];
        // With a packetSize of 128, a scripted packet of 200 bytes is cut to 128, and packet 2
        // lands at offset 256.
        std::size_t n = std::min<std::size_t>(bytes.size(), p.packetSize);
        if (n != 0) std::memcpy(p.data + k * p.packetSize, bytes.data(), n);
        length = static_cast<std::uint16_t>(n);
      }
      // Changes only the reported length, not the bytes copied, so a test can report a length that
      // differs from the data.
      if (k < c.lengths.size()) length = c.lengths[k];
      p.descriptor->packetLength[k] = length;
    }
    p.descriptor->status = c.status;
    ++completed_;
    // One entry per transfer, so an event shared by several transfers is posted once for each, and
    // a reader can take the post count as the number of finished buffers.
    events.push_back(p.event);
  }
  changed_.notify_all();
  return events;
}

APIRET FakeUsb::CountDevices(PULONG count) {
  std::unique_lock lock(mutex_);
  UsbCall call{UsbOp::CountDevices, {}, {}};
  APIRET rc = Record(lock, call);
  if (rc == NO_ERROR) *count = static_cast<ULONG>(devices_.size());
  AfterCall(lock, call);
  return rc;
}

APIRET FakeUsb::ReadDeviceReport(ULONG device, PULONG length, std::uint8_t* report) {
  std::unique_lock lock(mutex_);
  // *length is logged before it is overwritten, so the record shows the capacity the caller
  // offered.
  UsbCall call{UsbOp::ReadDeviceReport, {device, *length}, {}};
  APIRET rc = Record(lock, call);
  if (rc == NO_ERROR) {
    // Devices are numbered from 1: with two attached, 1 and 2 are valid, while 0 and 3 give this
    // error and leave *length alone.
    if (device == 0 || device > devices_.size()) {
      rc = USB_ERROR_NO_DEVICE;
    } else {
      const auto& bytes = devices_[device - 1];
      const auto n = static_cast<ULONG>(bytes.size());
      // A 200-byte report offered 100 bytes fails and sets *length to 200, so the caller can retry
      // with enough room.
      if (n > *length) {
        // As the backends answer a report that does not fit: the size needed, nothing written.
        rc = USB_ERROR_INVALID_PARAMETER;
      } else if (n != 0) {
        // An empty report has no storage: memcpy must not see its null pointer.
        std::memcpy(report, bytes.data(), n);
      }
      *length = n;
    }
  }
  AfterCall(lock, call);
  return rc;
}

// The ids are recorded but not matched against the attached devices; only a scripted result makes
// an open fail.
APIRET FakeUsb::OpenDevice(USBHANDLE* handle, ULONG vendor, ULONG product, ULONG release,
                           ULONG index) {
  std::unique_lock lock(mutex_);
  UsbCall call{UsbOp::OpenDevice, {vendor, product, release, index}, {}};
  APIRET rc = Record(lock, call);
  if (rc == NO_ERROR) *handle = Handle;
  AfterCall(lock, call);
  return rc;
}

APIRET FakeUsb::ControlTransfer(USBHANDLE handle, ULONG requestType, ULONG request, ULONG value,
                                ULONG index, ULONG length, void* data, ULONG timeout) {
  std::unique_lock lock(mutex_);
  UsbCall call{
      UsbOp::ControlTransfer, {handle, requestType, request, value, index, length, timeout}, {}};
  // Bit 7 of the request type is the direction: set in 0xA1 (device to host), clear in 0x21.
  const bool deviceToHost = (requestType & 0x80) != 0;
  // Must come before Record, which stores a copy of the call; the bytes are copied because the
  // caller may reuse its buffer.
  if (!deviceToHost && data != nullptr && length != 0) {
    const auto* bytes = static_cast<const std::uint8_t*>(data);
    call.data.assign(bytes, bytes + length);
  }
  APIRET rc = Record(lock, call);
  // Each control transfer uses up one answer, whatever its direction and even if ScriptResults
  // already made it fail. To answer the read in a SET_CUR, GET_CUR pair, script two answers.
  if (!control_.empty()) {
    ControlAnswer answer = std::move(control_.front());
    control_.pop_front();
    // An error from ScriptResults wins over the answer's own result.
    if (rc == NO_ERROR) rc = answer.result;
    const std::size_t n = std::min<std::size_t>(answer.data.size(), length);
    if (rc == NO_ERROR && deviceToHost && data != nullptr && n != 0)
      std::memcpy(data, answer.data.data(), n);
  }
  AfterCall(lock, call);
  return rc;
}

APIRET FakeUsb::OpenIsoPipe(USBHANDLE handle, ULONG endpoint, ULONG alternate, ULONG buffers,
                            ULONG packetSize) {
  std::unique_lock lock(mutex_);
  UsbCall call{UsbOp::OpenIsoPipe, {handle, endpoint, alternate, buffers, packetSize}, {}};
  APIRET rc = Record(lock, call);
  AfterCall(lock, call);
  return rc;
}

APIRET FakeUsb::QueueIsoTransfer(USBHANDLE handle, ULONG endpoint, ULONG alternate, HEV event,
                                 IsoTransferDescriptor* descriptor, std::uint8_t* data,
                                 ULONG packetSize, ULONG packetCount) {
  std::unique_lock lock(mutex_);
  UsbCall call{
      UsbOp::QueueIsoTransfer, {handle, endpoint, alternate, event, packetSize, packetCount}, {}};
  APIRET rc = Record(lock, call);
  std::vector<HEV> events;
  if (rc == NO_ERROR) {
    ++queued_;
    // Only the pointers are kept, so descriptor and data must stay valid until the transfer
    // completes or is dropped by a cancel, a pipe close or Reset.
    pending_.push_back(Pending{event, descriptor, data, packetSize, packetCount});
    events = CompleteLocked();
  }
  // The hook runs before the events are posted, although the buffers of completed transfers are
  // already filled.
  AfterCall(lock, call);
  for (HEV e : events) DosPostEventSem(e);
  return rc;
}

APIRET FakeUsb::CancelIsoTransfers(USBHANDLE handle, ULONG endpoint, ULONG alternate, HEV event) {
  std::unique_lock lock(mutex_);
  UsbCall call{UsbOp::CancelIsoTransfers, {handle, endpoint, alternate, event}, {}};
  APIRET rc = Record(lock, call);
  // Drops every waiting transfer, whatever the endpoint or event and even when the scripted result
  // is an error. Nothing is posted for them, and unused completions stay for transfers queued
  // later.
  pending_.clear();
  AfterCall(lock, call);
  return rc;
}

APIRET FakeUsb::CloseIsoPipe(USBHANDLE handle, ULONG endpoint, ULONG alternate) {
  std::unique_lock lock(mutex_);
  UsbCall call{UsbOp::CloseIsoPipe, {handle, endpoint, alternate}, {}};
  APIRET rc = Record(lock, call);
  pending_.clear();
  AfterCall(lock, call);
  return rc;
}

APIRET FakeUsb::CloseDevice(USBHANDLE handle) {
  std::unique_lock lock(mutex_);
  UsbCall call{UsbOp::CloseDevice, {handle}, {}};
  APIRET rc = Record(lock, call);
  AfterCall(lock, call);
  return rc;
}

// The table's entries, routed to the one fake.
namespace {
// The table holds plain function pointers, which cannot carry an object, so these wrappers look up
// the single instance on each call.
APIRET FakeCountDevices(PULONG count) { return FakeUsb::Instance().CountDevices(count); }
APIRET FakeReadDeviceReport(ULONG device, PULONG length, std::uint8_t* report) {
  return FakeUsb::Instance().ReadDeviceReport(device, length, report);
}
APIRET FakeOpenDevice(USBHANDLE* handle, ULONG idVendor, ULONG idProduct, ULONG bcdDevice,
                      ULONG index) {
  return FakeUsb::Instance().OpenDevice(handle, idVendor, idProduct, bcdDevice, index);
}
APIRET FakeControlTransfer(USBHANDLE handle, ULONG bmRequestType, ULONG bRequest, ULONG wValue,
                           ULONG wIndex, ULONG wLength, void* data, ULONG timeout) {
  return FakeUsb::Instance().ControlTransfer(handle, bmRequestType, bRequest, wValue, wIndex,
                                             wLength, data, timeout);
}
APIRET FakeOpenIsoPipe(USBHANDLE handle, ULONG endpointAddress, ULONG alternateSetting,
                       ULONG bufferCount, ULONG packetSize) {
  return FakeUsb::Instance().OpenIsoPipe(handle, endpointAddress, alternateSetting, bufferCount,
                                         packetSize);
}
APIRET FakeQueueIsoTransfer(USBHANDLE handle, ULONG endpointAddress, ULONG alternateSetting,
                            HEV event, IsoTransferDescriptor* descriptor, std::uint8_t* data,
                            ULONG packetSize, ULONG packetCount) {
  return FakeUsb::Instance().QueueIsoTransfer(handle, endpointAddress, alternateSetting, event,
                                              descriptor, data, packetSize, packetCount);
}
APIRET FakeCancelIsoTransfers(USBHANDLE handle, ULONG endpointAddress, ULONG alternateSetting,
                              HEV event) {
  return FakeUsb::Instance().CancelIsoTransfers(handle, endpointAddress, alternateSetting, event);
}
APIRET FakeCloseIsoPipe(USBHANDLE handle, ULONG endpointAddress, ULONG alternateSetting) {
  return FakeUsb::Instance().CloseIsoPipe(handle, endpointAddress, alternateSetting);
}
APIRET FakeCloseDevice(USBHANDLE handle) { return FakeUsb::Instance().CloseDevice(handle); }
}  // namespace

const UsbBackend& FakeUsb::Backend() {
  // Entries are matched by position, so their order must follow the members of UsbBackend. Being
  // static, the table outlives the returned reference.
  static constexpr UsbBackend table{
      FakeCountDevices,       FakeReadDeviceReport, FakeOpenDevice,
      FakeControlTransfer,    FakeOpenIsoPipe,      FakeQueueIsoTransfer,
      FakeCancelIsoTransfers, FakeCloseIsoPipe,     FakeCloseDevice,
  };
  return table;
}
