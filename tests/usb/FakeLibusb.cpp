// The stand-in for libusb of FakeLibusb.h: its table of calls over one current instance.
#include "FakeLibusb.h"

#include <algorithm>
#include <chrono>

#include "LibusbCalls.h"

namespace fake {

// One simulated camera, and the object behind libusb's opaque pointers: a `libusb_device*` and a
// `libusb_device_handle*` are both the address of a Camera, cast back by CameraOf. `config` points
// into `list`, and each entry of `list` points into `descriptors`, so neither vector may grow once
// AddCamera has linked them. Cameras are held by unique_ptr, so their addresses stay the same when
// `cameras_` reallocates.
struct Libusb::Camera {
  std::uint8_t address = 0;
  std::vector<std::uint8_t> report;  // empty: the fake's own device descriptor, no kernel copy
  std::vector<Interface> interfaces;
  std::vector<libusb_interface_descriptor> descriptors;
  std::vector<libusb_interface> list;
  libusb_config_descriptor config{};
};

namespace {

// Set by the Libusb constructor and cleared by its destructor. The table holds plain function
// pointers, which carry no object, so this is how they find their state.
Libusb* current = nullptr;

Libusb::Camera* CameraOf(libusb_device* device) {
  return reinterpret_cast<Libusb::Camera*>(device);
}

Libusb::Camera* CameraOf(libusb_device_handle* handle) {
  return reinterpret_cast<Libusb::Camera*>(handle);
}

}  // namespace

// The table's functions: plain functions over the one current fake.
struct Calls {
  static Libusb& F() { return *current; }

  static bool UsbfsPresent() {
    std::lock_guard lock(F().mutex_);
    return F().usbfs_;
  }
  // The attempt is counted before the result is looked at, so Inits() includes failed ones. On
  // failure `*context` is left as it was.
  static int Init(libusb_context** context) {
    std::lock_guard lock(F().mutex_);
    ++F().inits_;
    if (F().initResult_ != LIBUSB_SUCCESS) return F().initResult_;
    *context = reinterpret_cast<libusb_context*>(current);
    return LIBUSB_SUCCESS;
  }
  static void Exit(libusb_context*) {}
  // Builds the null-terminated array that libusb returns: with two cameras it has three slots and
  // the result is 2. The array belongs to the caller until FreeDeviceList deletes it; the cameras
  // in it stay owned by the fake, which is why the reference calls below count nothing.
  static ssize_t GetDeviceList(libusb_context*, libusb_device*** list) {
    std::lock_guard lock(F().mutex_);
    auto* devices = new libusb_device*[F().cameras_.size() + 1];
    std::size_t n = 0;
    for (auto& camera : F().cameras_) devices[n++] = reinterpret_cast<libusb_device*>(camera.get());
    devices[n] = nullptr;
    *list = devices;
    return static_cast<ssize_t>(n);
  }
  static void FreeDeviceList(libusb_device** list, int) { delete[] list; }
  static libusb_device* RefDevice(libusb_device* device) { return device; }
  static void UnrefDevice(libusb_device*) {}
  static int GetDeviceDescriptor(libusb_device* device, libusb_device_descriptor* d) {
    *d = libusb_device_descriptor{};
    const std::vector<std::uint8_t>& r = CameraOf(device)->report;
    // A report long enough to hold a device descriptor is decoded field by field; otherwise the
    // fixed values further down are used.
    if (r.size() >= 18) {
      // USB descriptors store words low byte first: bytes 0x09, 0x12 give 0x1209. The shift binds
      // tighter than the `|`.
      auto word = [&](std::size_t at) {
        return static_cast<std::uint16_t>(r[at] | r[at + 1] << 8);
      };
      d->bLength = r[0];
      d->bDescriptorType = r[1];
      d->bcdUSB = word(2);
      d->bDeviceClass = r[4];
      d->bDeviceSubClass = r[5];
      d->bDeviceProtocol = r[6];
      d->bMaxPacketSize0 = r[7];
      d->idVendor = word(8);
      d->idProduct = word(10);
      d->bcdDevice = word(12);
      d->iManufacturer = r[14];
      d->iProduct = r[15];
      d->iSerialNumber = r[16];
      d->bNumConfigurations = r[17];
      return LIBUSB_SUCCESS;
    }
    d->bLength = 18;
    d->bDescriptorType = LIBUSB_DT_DEVICE;
    d->idVendor = 0x1209;
    d->idProduct = 0x0001;
    d->bcdDevice = 0x0100;
    d->bNumConfigurations = 1;
    return LIBUSB_SUCCESS;
  }
  // Hands out the camera's own descriptor rather than a copy, so FreeConfigDescriptor has nothing
  // to free. The active and the indexed lookup both end here, as a camera has one configuration.
  static int GetConfigDescriptor(libusb_device* device, libusb_config_descriptor** config) {
    *config = &CameraOf(device)->config;
    return LIBUSB_SUCCESS;
  }
  static int GetActiveConfigDescriptor(libusb_device* device, libusb_config_descriptor** config) {
    return GetConfigDescriptor(device, config);
  }
  static int GetConfigDescriptorAt(libusb_device* device, std::uint8_t,
                                   libusb_config_descriptor** config) {
    return GetConfigDescriptor(device, config);
  }
  static void FreeConfigDescriptor(libusb_config_descriptor*) {}
  static std::uint8_t GetBusNumber(libusb_device*) { return 1; }
  // The port path is a single port equal to the device address, so cameras with different
  // addresses also get different paths. Without room for that one entry, nothing is written.
  static int GetPortNumbers(libusb_device* device, std::uint8_t* ports, int length) {
    if (length < 1) return LIBUSB_ERROR_OVERFLOW;
    ports[0] = CameraOf(device)->address;
    return 1;
  }
  static std::uint8_t GetDeviceAddress(libusb_device* device) { return CameraOf(device)->address; }
  // The handle is the device pointer under another type. Nothing is allocated, and GetDevice gets
  // the device back by casting the other way.
  static int Open(libusb_device* device, libusb_device_handle** handle) {
    *handle = reinterpret_cast<libusb_device_handle*>(CameraOf(device));
    return LIBUSB_SUCCESS;
  }
  static void Close(libusb_device_handle*) {
    std::lock_guard lock(F().mutex_);
    F().Record("close");
    ++F().closes_;
  }
  static libusb_device* GetDevice(libusb_device_handle* handle) {
    return reinterpret_cast<libusb_device*>(CameraOf(handle));
  }

  // A call into the device: recorded, and answered LIBUSB_ERROR_NO_DEVICE once it has gone.
  static bool Reaches(const char* name) {
    // Callers hold `mutex_` already, because Record and the flag are used here without locking.
    F().Record(name);
    return !F().unplugged_;
  }
  static int SetAutoDetach(libusb_device_handle*, int) {
    std::lock_guard lock(F().mutex_);
    F().Record("setAutoDetachKernelDriver");
    return LIBUSB_SUCCESS;
  }
  static int Claim(libusb_device_handle*, int number) {
    std::lock_guard lock(F().mutex_);
    if (!Reaches("claimInterface")) return LIBUSB_ERROR_NO_DEVICE;
    // The automatic detach unbinds uvcvideo, which lets go of the whole camera.
    F().uvcvideoWhole_ = false;
    F().claimed_.push_back(number);
    return LIBUSB_SUCCESS;
  }
  // Updates the claims, then works out who holds the camera. After an unplug it returns early,
  // leaving claims, release order and uvcvideo's state unchanged.
  static int Release(libusb_device_handle* handle, int number) {
    std::lock_guard lock(F().mutex_);
    if (!Reaches("releaseInterface")) return LIBUSB_ERROR_NO_DEVICE;
    auto& claimed = F().claimed_;
    // Removes every entry with this number, so one release undoes repeated claims of the same
    // interface.
    claimed.erase(std::remove(claimed.begin(), claimed.end(), number), claimed.end());
    F().released_.push_back(number);
    // The kernel driver is attached again to this interface alone. uvcvideo binds only to a
    // video control interface, and takes the camera's streaming interfaces from there; one
    // still claimed makes it bind without streaming ("No streaming interface found").
    const Libusb::Camera& camera = *CameraOf(handle);
    // Only releasing a control interface can change the outcome. With control 0 and streaming 1
    // both claimed, releasing 1 and then 0 gives uvcvideo the whole camera. Releasing 0 first
    // leaves it without streaming, and the later release of 1 does not repair that.
    bool control =
        std::any_of(camera.interfaces.begin(), camera.interfaces.end(),
                    [&](const Interface& i) { return i.number == number && i.subclass == 1; });
    if (control) {
      bool streamingHeld = std::any_of(claimed.begin(), claimed.end(), [&](int n) {
        return std::any_of(camera.interfaces.begin(), camera.interfaces.end(),
                           [&](const Interface& i) { return i.number == n && i.subclass == 2; });
      });
      F().uvcvideoWhole_ = !streamingHeld;
    }
    return LIBUSB_SUCCESS;
  }
  static int SetAlt(libusb_device_handle*, int, int) {
    std::lock_guard lock(F().mutex_);
    return Reaches("setInterfaceAltSetting") ? LIBUSB_SUCCESS : LIBUSB_ERROR_NO_DEVICE;
  }
  static int GetConfiguration(libusb_device_handle*, int* configuration) {
    std::lock_guard lock(F().mutex_);
    if (!Reaches("getConfiguration")) return LIBUSB_ERROR_NO_DEVICE;
    *configuration = 1;
    return LIBUSB_SUCCESS;
  }
  static int SetConfiguration(libusb_device_handle*, int) {
    std::lock_guard lock(F().mutex_);
    return Reaches("setConfiguration") ? LIBUSB_SUCCESS : LIBUSB_ERROR_NO_DEVICE;
  }
  static int ClearHalt(libusb_device_handle*, unsigned char) {
    std::lock_guard lock(F().mutex_);
    return Reaches("clearHalt") ? LIBUSB_SUCCESS : LIBUSB_ERROR_NO_DEVICE;
  }
  static int Control(libusb_device_handle*, std::uint8_t, std::uint8_t, std::uint16_t,
                     std::uint16_t, unsigned char*, std::uint16_t wLength, unsigned int) {
    std::lock_guard lock(F().mutex_);
    if (!Reaches("controlTransfer")) return LIBUSB_ERROR_NO_DEVICE;
    // Reports the full requested length as transferred; the data buffer is neither read nor
    // filled.
    return wLength;
  }
  // Transfers queue in submission order, which is what makes the front of `inFlight_` the oldest
  // for CompleteOldest.
  static int Submit(libusb_transfer* transfer) {
    std::lock_guard lock(F().mutex_);
    if (!Reaches("submitTransfer")) return LIBUSB_ERROR_NO_DEVICE;
    F().inFlight_.push_back(transfer);
    return LIBUSB_SUCCESS;
  }
  // Moves the transfer from `inFlight_` to `done_`; its callback runs later, from HandleEvents. A
  // transfer already completed but not yet delivered is no longer in flight, so it gets
  // LIBUSB_ERROR_NOT_FOUND and keeps its first status.
  static int Cancel(libusb_transfer* transfer) {
    std::lock_guard lock(F().mutex_);
    if (!Reaches("cancelTransfer")) return LIBUSB_ERROR_NO_DEVICE;
    auto& flying = F().inFlight_;
    auto at = std::find(flying.begin(), flying.end(), transfer);
    if (at == flying.end()) return LIBUSB_ERROR_NOT_FOUND;
    flying.erase(at);
    F().done_.emplace_back(transfer, LIBUSB_TRANSFER_CANCELLED);
    F().changed_.notify_all();
    return LIBUSB_SUCCESS;
  }
  // Delivers everything in `done_` on the calling thread: wait, take the batch under the lock,
  // then fill in results and run callbacks without it. A timeout with nothing done also returns
  // success.
  static int HandleEvents(libusb_context*, timeval* timeout, int*) {
    std::unique_lock lock(F().mutex_);
    // The condition is tested before sleeping, so a completion or an Interrupt that came earlier
    // is not lost. A timeout of 1 s and 500000 µs waits at most 1.5 s.
    F().changed_.wait_for(
        lock, std::chrono::seconds(timeout->tv_sec) + std::chrono::microseconds(timeout->tv_usec),
        [] { return !F().done_.empty() || F().interrupted_; });
    F().interrupted_ = false;
    // Both containers are taken under one lock, and CompleteOldestWith fills both under one lock,
    // so a transfer's byte counts always travel in the same batch as its completion. The clear()
    // calls are needed because a moved-from container has no guaranteed content.
    auto done = std::move(F().done_);
    F().done_.clear();
    auto arrivals = std::move(F().arrivals_);
    F().arrivals_.clear();
    // Callbacks may submit, cancel or free transfers, and those calls lock `mutex_`, which is not
    // recursive. Holding it here would deadlock.
    lock.unlock();
    for (auto [transfer, status] : done) {
      transfer->status = status;
      const auto arrived = arrivals.find(transfer);
      for (int k = 0; k < transfer->num_iso_packets; ++k) {
        libusb_iso_packet_descriptor& packet = transfer->iso_packet_desc[k];
        packet.status = status;
        // Default result: a completed packet counts as received whole, and one with another status
        // as empty. Only transfers with an entry in `arrivals` go on to get their own lengths and
        // bytes.
        packet.actual_length = status == LIBUSB_TRANSFER_COMPLETED ? packet.length : 0;
        if (status != LIBUSB_TRANSFER_COMPLETED || arrived == arrivals.end()) continue;
        // The bytes that arrived, where the kernel puts them: packet k at k × length.
        packet.actual_length = arrived->second.at(static_cast<std::size_t>(k));
        unsigned char* bytes =
            libusb_get_iso_packet_buffer_simple(transfer, static_cast<unsigned>(k));
        for (unsigned at = 0; at < packet.actual_length; ++at)
          bytes[at] = Libusb::PacketByte(k, at);
      }
      // Comes last, once status, lengths and bytes are in place. The callback may free or resubmit
      // the transfer, so it is not touched afterwards.
      transfer->callback(transfer);
    }
    return LIBUSB_SUCCESS;
  }
  static void Interrupt(libusb_context*) {
    std::lock_guard lock(F().mutex_);
    // The flag stays set until a HandleEvents call consumes it, so an interrupt sent while no one
    // waits makes the next call return at once.
    F().interrupted_ = true;
    F().changed_.notify_all();
  }
  static libusb_transfer* AllocTransfer(int isoPackets) {
    std::lock_guard lock(F().mutex_);
    // Zero means the allowance is used up, and a negative value means no limit and is never
    // counted down. After FailAllocationsAfter(2) the counter goes 2, 1, 0 and the third call
    // returns null.
    if (F().allocationsLeft_ == 0) return nullptr;
    if (F().allocationsLeft_ > 0) --F().allocationsLeft_;
    // A real libusb transfer, so its packet array has the true layout; it must be released with
    // libusb_free_transfer, as FreeTransfer does.
    libusb_transfer* transfer = libusb_alloc_transfer(isoPackets);
    if (transfer != nullptr) ++F().transfersHeld_;
    return transfer;
  }
  static void FreeTransfer(libusb_transfer* transfer) {
    // Null returns before the count is touched, so TransfersHeld() stays balanced with successful
    // allocations.
    if (transfer == nullptr) return;
    std::lock_guard lock(F().mutex_);
    --F().transfersHeld_;
    libusb_free_transfer(transfer);
  }
  // Stands for usbfs's mapped memory; its bytes start as what no packet carries. Freeing it
  // only unmaps, as libusb_dev_mem_free does, so it is no call into the device.
  static unsigned char* DevMemAlloc(libusb_device_handle*, std::size_t length) {
    std::lock_guard lock(F().mutex_);
    // A refusal is not counted, so SharedMemoryHeld() covers only buffers really handed out.
    if (!F().sharedMemory_) return nullptr;
    ++F().sharedHeld_;
    auto* memory = new unsigned char[length];
    std::fill_n(memory, length, Libusb::SharedMemoryFill);
    return memory;
  }
  static int DevMemFree(libusb_device_handle*, unsigned char* buffer, std::size_t) {
    std::lock_guard lock(F().mutex_);
    --F().sharedHeld_;
    delete[] buffer;
    return LIBUSB_SUCCESS;
  }
  // Returns what follows the 18-byte device descriptor: a 200-byte report yields 182 bytes. A
  // camera added from an interface list has no report, so the answer is false and `*blocks` is
  // untouched.
  static bool ReadKernelDescriptors(libusb_device* device, std::vector<std::uint8_t>* blocks) {
    const std::vector<std::uint8_t>& r = CameraOf(device)->report;
    if (r.size() <= 18) return false;
    blocks->assign(r.begin() + 18, r.end());
    return true;
  }

  static const local::LibusbCalls& Table() {
    // Static, so the address given to UseLibusbCalls outlives this call. The entries are matched
    // by position: a new or moved member of LibusbCalls needs the same change here.
    static const local::LibusbCalls table{
        UsbfsPresent,
        Init,
        Exit,
        GetDeviceList,
        FreeDeviceList,
        RefDevice,
        UnrefDevice,
        GetDeviceDescriptor,
        GetActiveConfigDescriptor,
        GetConfigDescriptorAt,
        FreeConfigDescriptor,
        GetBusNumber,
        GetPortNumbers,
        GetDeviceAddress,
        Open,
        Close,
        GetDevice,
        SetAutoDetach,
        Claim,
        Release,
        SetAlt,
        GetConfiguration,
        SetConfiguration,
        ClearHalt,
        Control,
        Submit,
        Cancel,
        HandleEvents,
        Interrupt,
        AllocTransfer,
        FreeTransfer,
        DevMemAlloc,
        DevMemFree,
        ReadKernelDescriptors,
    };
    return table;
  }
};

Libusb::Libusb() {
  // Set before the table is installed, so no call can arrive through it without an instance. The
  // destructor undoes the two steps in reverse order.
  current = this;
  local::UseLibusbCalls(&Calls::Table());
}

Libusb::~Libusb() {
  local::UseLibusbCalls(nullptr);
  current = nullptr;
}

// Builds the descriptor tree a caller walks from `config` down to each interface, with one
// alternate setting apiece. The lock is taken only for the final push_back, since no other thread
// can see the camera before that.
void Libusb::AddCamera(std::uint8_t address, std::vector<Interface> interfaces) {
  auto camera = std::make_unique<Camera>();
  camera->address = address;
  camera->interfaces = std::move(interfaces);
  for (const Interface& i : camera->interfaces) {
    libusb_interface_descriptor d{};
    d.bLength = 9;
    d.bDescriptorType = LIBUSB_DT_INTERFACE;
    d.bInterfaceNumber = i.number;
    d.bInterfaceClass = LIBUSB_CLASS_VIDEO;
    d.bInterfaceSubClass = i.subclass;
    camera->descriptors.push_back(d);
  }
  // A separate loop, because the addresses of `descriptors` elements are stable only once that
  // vector has stopped growing. `config.interface` is likewise set after `list` is full.
  for (const libusb_interface_descriptor& d : camera->descriptors)
    camera->list.push_back(libusb_interface{&d, 1});
  camera->config.bLength = 9;
  camera->config.bDescriptorType = LIBUSB_DT_CONFIG;
  camera->config.bNumInterfaces = static_cast<std::uint8_t>(camera->list.size());
  camera->config.bConfigurationValue = 1;
  camera->config.interface = camera->list.data();
  std::lock_guard lock(mutex_);
  cameras_.push_back(std::move(camera));
}

void Libusb::AddCamera(std::uint8_t address, const std::vector<std::uint8_t>& report) {
  // The first alternate setting of every video interface (UVC: class 0x0E) of the
  // configuration after the 18-byte device descriptor.
  std::vector<Interface> interfaces;
  // Each descriptor begins with its own length, which is the step to the next one. The bound keeps
  // length and type readable, and a zero length ends the walk, which would otherwise never
  // advance.
  for (std::size_t at = 18; at + 2 <= report.size() && report[at] != 0; at += report[at]) {
    const std::uint8_t* d = report.data() + at;
    // The size tests come before the later bytes are read. The bytes 09 04 01 00 00 0E 02 00 00
    // give interface 1 with subclass 2; its alternate setting 1 has 01 in the fourth byte and is
    // skipped, so the interface is listed once.
    if (d[1] == LIBUSB_DT_INTERFACE && d[0] >= 9 && at + 9 <= report.size() && d[3] == 0 &&
        d[5] == LIBUSB_CLASS_VIDEO)
      interfaces.push_back(Interface{d[2], d[6]});
  }
  // The other overload locks `mutex_` itself, so the lock here can only be taken afterwards.
  // back() is then the camera just added, provided no other thread adds one in between.
  AddCamera(address, std::move(interfaces));
  std::lock_guard lock(mutex_);
  cameras_.back()->report = report;
}

// Replaces whatever allowance was left; a negative count lifts the limit.
void Libusb::FailAllocationsAfter(int count) {
  std::lock_guard lock(mutex_);
  allocationsLeft_ = count;
}

int Libusb::TransfersHeld() {
  std::lock_guard lock(mutex_);
  return transfersHeld_;
}

// Nothing sets `unplugged_` back, so this is final for the instance. Without `giveBackTransfers`
// the transfers stay in `inFlight_`, and cancelling them fails too. Given back, they queue behind
// completions already waiting, and HandleEvents runs their callbacks.
void Libusb::Unplug(bool giveBackTransfers) {
  std::lock_guard lock(mutex_);
  unplugged_ = true;
  if (giveBackTransfers) {
    for (libusb_transfer* transfer : inFlight_)
      done_.emplace_back(transfer, LIBUSB_TRANSFER_NO_DEVICE);
    inFlight_.clear();
  }
  changed_.notify_all();
}

// Only queues the completion and wakes HandleEvents; the callback has not necessarily run when
// this returns. With nothing in flight it does nothing.
void Libusb::CompleteOldest() {
  std::lock_guard lock(mutex_);
  if (inFlight_.empty()) return;
  done_.emplace_back(inFlight_.front(), LIBUSB_TRANSFER_COMPLETED);
  inFlight_.pop_front();
  changed_.notify_all();
}

// `received` needs an entry for each packet of the transfer, as HandleEvents reads it with at(),
// which throws when one is missing. No entry may exceed its packet's length, because the bytes are
// written without clipping.
void Libusb::CompleteOldestWith(std::vector<std::uint16_t> received) {
  std::lock_guard lock(mutex_);
  if (inFlight_.empty()) return;
  arrivals_[inFlight_.front()] = std::move(received);
  done_.emplace_back(inFlight_.front(), LIBUSB_TRANSFER_COMPLETED);
  inFlight_.pop_front();
  changed_.notify_all();
}

std::uint8_t Libusb::PacketByte(int packet, unsigned at) {
  // The value depends on both packet and offset, so misplaced bytes show up: packet 1, byte 2
  // gives 0x10 + 0x31 + 14 = 0x4F. The cast keeps the low eight bits, so packet 5, byte 0 (261)
  // becomes 5.
  return static_cast<std::uint8_t>(0x10 + static_cast<unsigned>(packet) * 0x31 + at * 7);
}

// Affects later allocations only; buffers already held stay valid and counted.
void Libusb::SetSharedMemory(bool available) {
  std::lock_guard lock(mutex_);
  sharedMemory_ = available;
}

int Libusb::SharedMemoryHeld() {
  std::lock_guard lock(mutex_);
  return sharedHeld_;
}

// Takes no lock, so the caller must hold `mutex_`. Calls made before the unplug are dropped.
void Libusb::Record(const char* call) {
  if (unplugged_) sinceUnplug_.emplace_back(call);
}

// Returns a copy made under the lock, so the caller can inspect it while the event thread goes on
// recording.
std::vector<std::string> Libusb::CallsSinceUnplug() {
  std::lock_guard lock(mutex_);
  return sinceUnplug_;
}

std::vector<int> Libusb::Released() {
  std::lock_guard lock(mutex_);
  return released_;
}

bool Libusb::UvcvideoHasTheCamera() {
  std::lock_guard lock(mutex_);
  return uvcvideoWhole_;
}

int Libusb::Closes() {
  std::lock_guard lock(mutex_);
  return closes_;
}

// Transfers completed but still waiting for their callback are not counted, as they have already
// moved to `done_`.
std::size_t Libusb::InFlight() {
  std::lock_guard lock(mutex_);
  return inFlight_.size();
}

void Libusb::SetUsbfs(bool present) {
  std::lock_guard lock(mutex_);
  usbfs_ = present;
}

// Applies to later Init calls; any value other than LIBUSB_SUCCESS is returned to the caller
// unchanged.
void Libusb::SetInitResult(int rc) {
  std::lock_guard lock(mutex_);
  initResult_ = rc;
}

int Libusb::Inits() {
  std::lock_guard lock(mutex_);
  return inits_;
}

}  // namespace fake
