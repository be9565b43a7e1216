// A stand-in for libusb behind the local backend's table of calls (LibusbCalls.h): one machine
// with cameras that can be unplugged, whose kernel gives interfaces back to uvcvideo as Linux
// does, and whose /dev/bus/usb may come up late. Transfers complete on the backend's own event
// thread, from the fake's event handling, as libusb completes them.
//
// One instance at a time; it puts itself in place of libusb while it lives.
#pragma once

#include <libusb-1.0/libusb.h>

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace fake {

struct Interface {
  std::uint8_t number;
  std::uint8_t subclass;  // UVC: 1 video control, 2 video streaming
};

class Libusb {
 public:
  Libusb();
  ~Libusb();
  Libusb(const Libusb&) = delete;
  Libusb& operator=(const Libusb&) = delete;

  // A camera (class 0x0E interfaces) on bus 1 at `address`, bound to uvcvideo.
  void AddCamera(std::uint8_t address, std::vector<Interface> interfaces);
  // The same for a real camera's device report (device descriptor, then its configuration
  // block): the device descriptor and the kernel's copy of the configuration come from it, and
  // its video interfaces are those of the camera.
  void AddCamera(std::uint8_t address, const std::vector<std::uint8_t>& report);

  // Transfer allocation: after `count` more allocations succeed, every further one fails.
  void FailAllocationsAfter(int count);
  // Transfers allocated and not yet freed.
  int TransfersHeld();

  // The camera goes away: from now on every call into it answers LIBUSB_ERROR_NO_DEVICE, and
  // when `giveBackTransfers` its transfers in flight complete with LIBUSB_TRANSFER_NO_DEVICE.
  void Unplug(bool giveBackTransfers);

  // Completes the oldest transfer in flight, every packet received whole.
  void CompleteOldest();
  // The same with `received[k]` bytes in packet k, written where the kernel writes them (into
  // the transfer's buffer), byte `at` of packet k being PacketByte(k, at).
  void CompleteOldestWith(std::vector<std::uint16_t> received);
  static std::uint8_t PacketByte(int packet, unsigned at);

  // Whether the kernel gives shared memory for transfer buffers (usbfs's mapping; given unless
  // told otherwise), and how many such buffers are held; each starts filled with
  // SharedMemoryFill.
  void SetSharedMemory(bool available);
  int SharedMemoryHeld();
  static constexpr std::uint8_t SharedMemoryFill = 0xA5;

  // The calls into the device (everything that takes its handle or one of its transfers) made
  // since the unplug, by name.
  std::vector<std::string> CallsSinceUnplug();

  // The interfaces in the order they were released; whether uvcvideo has the whole camera
  // (its control interface and, through it, every streaming interface).
  std::vector<int> Released();
  bool UvcvideoHasTheCamera();

  int Closes();
  std::size_t InFlight();

  // The machine's USB: whether /dev/bus/usb is there, what libusb_init answers, how often it
  // was called.
  void SetUsbfs(bool present);
  void SetInitResult(int rc);
  int Inits();

  struct Camera;

 private:
  friend struct Calls;
  void Record(const char* call);

  std::mutex mutex_;
  std::condition_variable changed_;
  bool usbfs_ = true;
  int initResult_ = LIBUSB_SUCCESS;
  int inits_ = 0;
  bool interrupted_ = false;
  std::vector<std::unique_ptr<Camera>> cameras_;
  bool unplugged_ = false;
  std::vector<std::string> sinceUnplug_;
  std::vector<int> claimed_;
  std::vector<int> released_;
  bool uvcvideoWhole_ = true;
  int closes_ = 0;
  int allocationsLeft_ = -1;  // -1: no limit
  int transfersHeld_ = 0;
  std::deque<libusb_transfer*> inFlight_;
  std::deque<std::pair<libusb_transfer*, libusb_transfer_status>> done_;
  std::map<libusb_transfer*, std::vector<std::uint16_t>> arrivals_;  // of CompleteOldestWith
  bool sharedMemory_ = true;
  int sharedHeld_ = 0;
};

}  // namespace fake
