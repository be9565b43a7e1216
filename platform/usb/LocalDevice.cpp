// One open local camera: the claim of its video interfaces, control transfers, isochronous
// pipes and the completions of their transfers, which libusb's event handling calls on the
// event thread.
#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <mutex>

#include "IsoStatus.h"
#include "LibusbCalls.h"
#include "LibusbContext.h"
#include "LocalUsb.h"

namespace local {

namespace {

constexpr int CancelTimeoutMs = 2000;  // the kernel giving back cancelled transfers
constexpr std::size_t MaxTransfers = 8;
constexpr std::size_t MaxPipes = 4;
constexpr int MaxInterfaces = 32;
constexpr std::uint8_t SubclassVideoControl = 0x01;  // UVC 1.0, A.2

// One open camera. Once the device is seen gone (a call answers LIBUSB_ERROR_NO_DEVICE, or a
// transfer completes with LIBUSB_TRANSFER_NO_DEVICE) nothing is sent to it any more: every
// operation answers USB_ERROR_NO_DEVICE, cancelling waits for the transfers that libusb gives
// back by itself, and closing only closes the handle. libusb's calls on a device that has gone
// are not all safe (libusb 1.0.26's libusb_set_interface_alt_setting unlocks a lock it never
// took, and libusb_close then aborts).
class LocalDevice final : public OpenedDevice {
 public:
  explicit LocalDevice(libusb_device_handle* handle) : handle_(handle) { AcquireEventThread(); }
  ~LocalDevice() override { Close(); }

  // Claims the camera's video interfaces; the kernel driver is detached while we hold them.
  APIRET ClaimVideoInterfaces() {
    libusb_config_descriptor* config = nullptr;
    int rc = Libusb().getActiveConfigDescriptor(Libusb().getDevice(handle_), &config);
    if (rc != LIBUSB_SUCCESS) return FromLibusb(Seen(rc));
    APIRET result = NO_ERROR;
    for (int i = 0; i < config->bNumInterfaces && result == NO_ERROR; ++i) {
      const libusb_interface& interface = config->interface[i];
      if (interface.num_altsetting == 0 ||
          interface.altsetting[0].bInterfaceClass != LIBUSB_CLASS_VIDEO)
        continue;
      const libusb_interface_descriptor& first = interface.altsetting[0];
      if (first.bInterfaceSubClass == SubclassVideoControl) {
        std::lock_guard lock(claimMutex_);
        controlInterfaces_.push_back(first.bInterfaceNumber);
      }
      result = Claim(first.bInterfaceNumber);
    }
    Libusb().freeConfigDescriptor(config);
    return result;
  }

  APIRET ControlTransfer(ULONG bmRequestType, ULONG bRequest, ULONG wValue, ULONG wIndex,
                         ULONG wLength, void* data, ULONG timeout) override {
    if (bmRequestType > 0xFF || bRequest > 0xFF || wValue > 0xFFFF || wIndex > 0xFFFF ||
        wLength > 0xFFFF || (wLength > 0 && data == nullptr))
      return USB_ERROR_INVALID_PARAMETER;
    if (closed_.load(std::memory_order_acquire)) return USB_ERROR_NOT_OPEN;
    if (Gone()) return USB_ERROR_NO_DEVICE;
    // Requests that change the kernel's idea of the device go through the kernel's own calls;
    // sent raw they would leave usbfs with the old alternate setting and stale endpoints.
    if (bmRequestType == LIBUSB_RECIPIENT_INTERFACE && bRequest == LIBUSB_REQUEST_SET_INTERFACE) {
      int number = static_cast<int>(wIndex & 0xFF);
      APIRET claimed = Claim(number);
      if (claimed != NO_ERROR) return claimed;
      return FromLibusb(
          Seen(Libusb().setInterfaceAltSetting(handle_, number, static_cast<int>(wValue))));
    }
    if (bmRequestType == LIBUSB_RECIPIENT_DEVICE && bRequest == LIBUSB_REQUEST_SET_CONFIGURATION) {
      int current = 0;
      int rc = Seen(Libusb().getConfiguration(handle_, &current));
      if (rc == LIBUSB_SUCCESS && current == static_cast<int>(wValue)) return NO_ERROR;
      return FromLibusb(rc == LIBUSB_SUCCESS
                            ? Seen(Libusb().setConfiguration(handle_, static_cast<int>(wValue)))
                            : rc);
    }
    if (bmRequestType == LIBUSB_RECIPIENT_ENDPOINT && bRequest == LIBUSB_REQUEST_CLEAR_FEATURE &&
        wValue == 0)
      return FromLibusb(Seen(Libusb().clearHalt(handle_, static_cast<unsigned char>(wIndex))));
    if ((bmRequestType & 0x1F) == LIBUSB_RECIPIENT_INTERFACE) {
      APIRET claimed = Claim(static_cast<int>(wIndex & 0xFF));
      if (claimed != NO_ERROR) return claimed;
    }
    int n = Seen(Libusb().controlTransfer(
        handle_, static_cast<std::uint8_t>(bmRequestType), static_cast<std::uint8_t>(bRequest),
        static_cast<std::uint16_t>(wValue), static_cast<std::uint16_t>(wIndex),
        static_cast<unsigned char*>(data), static_cast<std::uint16_t>(wLength),
        timeout == 0 ? ControlTimeoutMs : timeout));
    return n < 0 ? FromLibusb(n) : NO_ERROR;
  }

  APIRET OpenIsoPipe(ULONG endpointAddress, ULONG alternateSetting, ULONG bufferCount,
                     ULONG packetSize) override {
    if ((endpointAddress & 0x80) == 0 || endpointAddress > 0xFF || bufferCount == 0 ||
        bufferCount > MaxTransfers || packetSize == 0 || packetSize > 0xFFFF)
      return USB_ERROR_INVALID_PARAMETER;
    std::lock_guard lock(mutex_);
    if (closed_.load(std::memory_order_relaxed)) return USB_ERROR_NOT_OPEN;
    if (Gone()) return USB_ERROR_NO_DEVICE;
    for (auto& pipe : pipes_)
      if (pipe && pipe->endpoint == endpointAddress && pipe->alternate == alternateSetting)
        return USB_ERROR_BUSY;
    for (auto& pipe : pipes_) {
      if (pipe) continue;
      auto made = std::make_unique<Pipe>();
      made->owner = this;
      made->endpoint = static_cast<std::uint8_t>(endpointAddress);
      made->alternate = alternateSetting;
      made->bufferCount = bufferCount;
      made->packetSize = packetSize;
      for (std::size_t i = 0; i < bufferCount; ++i) {
        made->slots[i].transfer = Libusb().allocTransfer(static_cast<int>(MaxIsoPackets));
        if (made->slots[i].transfer == nullptr) {
          // The pipe is not made: none of its transfers is in flight, so all go back.
          for (std::size_t k = 0; k < i; ++k) Libusb().freeTransfer(made->slots[k].transfer);
          return ERROR_NOT_ENOUGH_MEMORY;
        }
        made->slots[i].pipe = made.get();
      }
      pipe = std::move(made);
      return NO_ERROR;
    }
    return USB_ERROR_TOO_MANY;
  }

  APIRET QueueIsoTransfer(ULONG endpointAddress, ULONG alternateSetting, HEV event,
                          IsoTransferDescriptor* descriptor, std::uint8_t* data, ULONG packetSize,
                          ULONG packetCount) override {
    if (descriptor == nullptr || data == nullptr || packetCount == 0 || packetCount > MaxIsoPackets)
      return USB_ERROR_INVALID_PARAMETER;
    std::lock_guard lock(mutex_);
    Pipe* pipe = FindPipe(endpointAddress, alternateSetting);
    if (pipe == nullptr) return USB_ERROR_NOT_OPEN;
    if (Gone()) return USB_ERROR_NO_DEVICE;
    if (packetSize == 0 || packetSize > pipe->packetSize) return USB_ERROR_INVALID_PARAMETER;
    if (pipe->queued >= pipe->bufferCount) return USB_ERROR_TOO_MANY;
    Slot* slot = nullptr;
    for (std::size_t i = 0; i < pipe->bufferCount; ++i)
      if (pipe->slots[i].state == SlotState::Idle) slot = &pipe->slots[i];
    if (slot == nullptr) return USB_ERROR_TOO_MANY;
    // libusb lays packet k at k × size, in the slot's shared memory when there is some (its
    // packets are copied to the caller's area on completion), else in the caller's area.
    const std::size_t length = std::size_t{packetSize} * packetCount;
    unsigned char* buffer = Staging(*slot, length);
    slot->data = data;
    slot->packetSize = packetSize;
    libusb_fill_iso_transfer(slot->transfer, handle_, pipe->endpoint,
                             buffer != nullptr ? buffer : data, static_cast<int>(length),
                             static_cast<int>(packetCount), &LocalDevice::Completed, slot, 0);
    libusb_set_iso_packet_lengths(slot->transfer, packetSize);
    slot->event = event;
    slot->descriptor = descriptor;
    slot->order = pipe->nextOrder++;
    slot->state = SlotState::InFlight;
    int rc = Seen(Libusb().submitTransfer(slot->transfer));
    if (rc != LIBUSB_SUCCESS) {
      slot->state = SlotState::Idle;
      return FromLibusb(rc);
    }
    ++pipe->queued;
    return NO_ERROR;
  }

  APIRET CancelIsoTransfers(ULONG endpointAddress, ULONG alternateSetting) override {
    std::vector<libusb_transfer*> flying;
    std::unique_lock lock(mutex_);
    Pipe* pipe = FindPipe(endpointAddress, alternateSetting);
    if (pipe == nullptr) return USB_ERROR_NOT_OPEN;
    for (std::size_t i = 0; i < pipe->bufferCount; ++i) {
      Slot& slot = pipe->slots[i];
      if (slot.state == SlotState::InFlight) {
        slot.state = SlotState::Cancelling;
        flying.push_back(slot.transfer);
      } else if (slot.state == SlotState::Ready) {
        slot.state = SlotState::Idle;  // answered but held back: never reported now
      }
    }
    pipe->nextDone = pipe->nextOrder;
    pipe->queued = static_cast<std::size_t>(
        std::count_if(pipe->slots.begin(), pipe->slots.end(),
                      [](const Slot& s) { return s.state == SlotState::Cancelling; }));
    lock.unlock();
    // A device that has gone needs no cancel: libusb gives back all its transfers by itself.
    if (!Gone())
      for (libusb_transfer* transfer : flying) Libusb().cancelTransfer(transfer);
    lock.lock();
    // The kernel writes into a transfer's buffer only up to its completion: once every
    // cancelled transfer is back, nothing of them touches the caller's memory any more.
    bool back = changed_.wait_for(lock, std::chrono::milliseconds(CancelTimeoutMs), [&] {
      return std::none_of(pipe->slots.begin(), pipe->slots.end(),
                          [](const Slot& s) { return s.state == SlotState::Cancelling; });
    });
    return back ? NO_ERROR : USB_ERROR_TIMEOUT;
  }

  APIRET CloseIsoPipe(ULONG endpointAddress, ULONG alternateSetting) override {
    APIRET rc = CancelIsoTransfers(endpointAddress, alternateSetting);
    if (rc == USB_ERROR_NOT_OPEN) return rc;
    std::lock_guard lock(mutex_);
    for (auto& pipe : pipes_) {
      if (!pipe || pipe->endpoint != endpointAddress || pipe->alternate != alternateSetting)
        continue;
      // A transfer the kernel never gave back stays allocated rather than freed under it.
      bool stuck = std::any_of(pipe->slots.begin(), pipe->slots.end(),
                               [](const Slot& s) { return s.state == SlotState::Cancelling; });
      if (!stuck)
        for (Slot& slot : pipe->slots) {
          Libusb().freeTransfer(slot.transfer);
          FreeStaging(slot);
        }
      if (stuck) leaked_.push_back(std::move(pipe));
      pipe.reset();
    }
    return rc;
  }

  void Close() override {
    if (closed_.exchange(true, std::memory_order_acq_rel)) return;
    std::vector<std::pair<ULONG, ULONG>> open;
    {
      std::lock_guard lock(mutex_);
      for (auto& pipe : pipes_)
        if (pipe) open.emplace_back(pipe->endpoint, pipe->alternate);
    }
    for (auto [endpoint, alternate] : open) CloseIsoPipe(endpoint, alternate);
    ReleaseInterfaces();
    Libusb().close(handle_);
    ReleaseEventThread();
  }

 private:
  enum class SlotState : std::uint8_t { Idle, InFlight, Ready, Cancelling };
  struct Pipe;
  struct Slot {
    Pipe* pipe = nullptr;
    libusb_transfer* transfer = nullptr;
    SlotState state = SlotState::Idle;
    HEV event = 0;
    IsoTransferDescriptor* descriptor = nullptr;
    std::uint64_t order = 0;
    std::uint8_t* data = nullptr;  // the caller's data area of the transfer in flight
    ULONG packetSize = 0;
    // Memory shared with the kernel (usbfs maps it), which spares the kernel an allocation,
    // a clearing and a copy of the whole transfer at every submission; nullptr: none.
    unsigned char* staging = nullptr;
    std::size_t stagingSize = 0;
  };
  struct Pipe {
    LocalDevice* owner = nullptr;
    std::uint8_t endpoint = 0;
    ULONG alternate = 0;
    std::size_t bufferCount = 0;
    ULONG packetSize = 0;
    std::array<Slot, MaxTransfers> slots{};
    std::size_t queued = 0;
    std::uint64_t nextOrder = 0;  // order given to the next queued transfer
    std::uint64_t nextDone = 0;   // order of the next transfer to report
  };

  bool Gone() const { return gone_.load(std::memory_order_acquire); }

  // Passes a libusb result through, noting a device that has gone.
  int Seen(int rc) {
    if (rc == LIBUSB_ERROR_NO_DEVICE) gone_.store(true, std::memory_order_release);
    return rc;
  }

  // The slot's shared memory of at least `length` bytes, made on first use; nullptr when the
  // kernel gives none (the transfer then uses the caller's area as it is). Under mutex_.
  unsigned char* Staging(Slot& slot, std::size_t length) {
    if (slot.stagingSize >= length) return slot.staging;
    FreeStaging(slot);
    if (noSharedMemory_) return nullptr;
    slot.staging = Libusb().devMemAlloc(handle_, length);
    if (slot.staging == nullptr) {
      noSharedMemory_ = true;  // asked once: the host controller or the kernel has none
      return nullptr;
    }
    slot.stagingSize = length;
    return slot.staging;
  }

  void FreeStaging(Slot& slot) {
    if (slot.staging != nullptr) Libusb().devMemFree(handle_, slot.staging, slot.stagingSize);
    slot.staging = nullptr;
    slot.stagingSize = 0;
  }

  // A completed transfer's packets from shared memory to the caller's area, each at k × size,
  // as many bytes as arrived (what the kernel's copy gives, less the cleared gaps).
  static void CopyPackets(const libusb_transfer& transfer, const Slot& slot) {
    if (transfer.buffer == slot.data) return;
    for (int k = 0; k < transfer.num_iso_packets; ++k) {
      const libusb_iso_packet_descriptor& packet = transfer.iso_packet_desc[k];
      const std::size_t at = static_cast<std::size_t>(k) * slot.packetSize;
      std::memcpy(slot.data + at, transfer.buffer + at,
                  std::min(packet.actual_length, packet.length));
    }
  }

  Pipe* FindPipe(ULONG endpointAddress, ULONG alternateSetting) {
    for (auto& pipe : pipes_)
      if (pipe && pipe->endpoint == endpointAddress && pipe->alternate == alternateSetting)
        return pipe.get();
    return nullptr;
  }

  APIRET Claim(int number) {
    if (number < 0 || number >= MaxInterfaces) return USB_ERROR_INVALID_PARAMETER;
    std::lock_guard lock(claimMutex_);
    if (std::find(claimed_.begin(), claimed_.end(), number) != claimed_.end()) return NO_ERROR;
    Libusb().setAutoDetachKernelDriver(handle_, 1);
    int rc = Seen(Libusb().claimInterface(handle_, number));
    if (rc != LIBUSB_SUCCESS) return FromLibusb(rc);
    claimed_.push_back(number);
    return NO_ERROR;
  }

  // Releasing an interface gives it back to its kernel driver. uvcvideo binds to the video
  // control interface and takes the streaming interfaces from there, so these must be free by
  // then: the streaming interfaces go first, the control interface last. A device that has gone
  // has no interfaces left to release.
  void ReleaseInterfaces() {
    std::lock_guard lock(claimMutex_);
    auto control = [&](int number) {
      return std::find(controlInterfaces_.begin(), controlInterfaces_.end(), number) !=
             controlInterfaces_.end();
    };
    std::stable_partition(claimed_.begin(), claimed_.end(),
                          [&](int number) { return !control(number); });
    for (int number : claimed_)
      if (!Gone()) Seen(Libusb().releaseInterface(handle_, number));
    claimed_.clear();
  }

  // On the event thread.
  static void LIBUSB_CALL Completed(libusb_transfer* transfer) {
    auto* slot = static_cast<Slot*>(transfer->user_data);
    LocalDevice* self = slot->pipe->owner;
    if (transfer->status == LIBUSB_TRANSFER_NO_DEVICE)
      self->gone_.store(true, std::memory_order_release);
    std::lock_guard lock(self->mutex_);
    Pipe& pipe = *slot->pipe;
    if (slot->state == SlotState::Cancelling) {
      // A cancelled transfer never reports.
      slot->state = SlotState::Idle;
      --pipe.queued;
      self->changed_.notify_all();
      return;
    }
    CopyPackets(*transfer, *slot);
    TranslateIsoTransfer(*transfer, slot->descriptor);
    slot->state = SlotState::Ready;
    // Report in queueing order; a transfer back early waits for those queued before it.
    for (bool progressed = true; progressed;) {
      progressed = false;
      for (Slot& s : pipe.slots) {
        if (s.state != SlotState::Ready || s.order != pipe.nextDone) continue;
        s.state = SlotState::Idle;
        --pipe.queued;
        ++pipe.nextDone;
        DosPostEventSem(s.event);
        progressed = true;
      }
    }
  }

  libusb_device_handle* handle_;
  std::atomic<bool> closed_{false};
  std::atomic<bool> gone_{false};  // set by any thread that meets the device gone; never reset
  std::mutex claimMutex_;          // guards claimed_ and controlInterfaces_
  std::vector<int> claimed_;
  std::vector<int> controlInterfaces_;  // the video control interfaces among the claimed
  std::mutex mutex_;                    // guards the pipes and their slots
  std::condition_variable changed_;
  std::array<std::unique_ptr<Pipe>, MaxPipes> pipes_{};
  bool noSharedMemory_ = false;  // a shared-memory allocation failed: none asked for again
  std::vector<std::unique_ptr<Pipe>> leaked_;
};

}  // namespace

void TranslateIsoTransfer(const libusb_transfer& transfer, IsoTransferDescriptor* descriptor) {
  std::uint16_t status = 0;
  if (transfer.status != LIBUSB_TRANSFER_COMPLETED) {
    status |= IsoStatusTransferError;
    if (transfer.status == LIBUSB_TRANSFER_NO_DEVICE) status |= IsoStatusDeviceGone;
  }
  int count = std::clamp(transfer.num_iso_packets, 0, static_cast<int>(MaxIsoPackets));
  for (int k = 0; k < count; ++k) {
    const libusb_iso_packet_descriptor& packet = transfer.iso_packet_desc[k];
    unsigned received = packet.actual_length;
    if (packet.status != LIBUSB_TRANSFER_COMPLETED) status |= IsoStatusPacketError;
    if (received > packet.length) {
      status |= IsoStatusPacketError | IsoStatusMalformed;
      received = packet.length;
    }
    descriptor->packetLength[k] = static_cast<std::uint16_t>(std::min(received, 0xFFFFu));
  }
  descriptor->status = status;
}

APIRET Open(const Camera& camera, std::unique_ptr<OpenedDevice>* opened) {
  libusb_device_handle* handle = nullptr;
  int rc = Libusb().open(camera.device.get(), &handle);
  if (rc != LIBUSB_SUCCESS) return FromLibusb(rc);
  auto device = std::make_unique<LocalDevice>(handle);
  APIRET claimed = device->ClaimVideoInterfaces();
  if (claimed != NO_ERROR) return claimed;  // the destructor closes the handle again
  *opened = std::move(device);
  return NO_ERROR;
}

}  // namespace local
