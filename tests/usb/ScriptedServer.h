// A USB/IP server for tests whose every answer the test writes: it listens on a free loopback
// port and runs the test's function for each connection on a thread of its own. Helpers build
// the messages; ServeDevice plays a well-behaved device (device list, import, GET_DESCRIPTOR
// from a report) and hands every other request to the test.
#pragma once

#include <atomic>
#include <climits>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace scripted {

using Bytes = std::vector<std::uint8_t>;

// A request as the client sent it.
struct Command {
  std::uint32_t command = 0;
  std::uint32_t seqnum = 0;
  std::uint32_t devid = 0;
  std::uint32_t direction = 0;
  std::uint32_t ep = 0;
  std::uint32_t flags = 0;           // CMD_SUBMIT
  std::uint32_t transferLength = 0;  // CMD_SUBMIT
  std::int32_t numberOfPackets = 0;  // CMD_SUBMIT
  std::uint32_t unlinkSeqnum = 0;    // CMD_UNLINK
  std::uint8_t setup[8] = {};        // CMD_SUBMIT on ep 0
  Bytes data;                        // host-to-device data
  Bytes isoDescriptors;              // number_of_packets × 16 bytes
  std::uint16_t wValue() const { return static_cast<std::uint16_t>(setup[2] | (setup[3] << 8)); }
  std::uint16_t wIndex() const { return static_cast<std::uint16_t>(setup[4] | (setup[5] << 8)); }
  std::uint16_t wLength() const { return static_cast<std::uint16_t>(setup[6] | (setup[7] << 8)); }
};

class Peer {
 public:
  explicit Peer(int fd) : fd_(fd) {}
  // Reads exactly n bytes within 20 s; false when the client closed or went silent.
  bool Read(void* data, std::size_t n);
  bool Write(const Bytes& bytes);
  // The next URB-phase request, or nothing when the client closed.
  std::optional<Command> ReadCommand();
  // Closes the connection now.
  void Close();
  // True once the client has closed its side (waits up to 20 s).
  bool WaitForClientClose();

 private:
  int fd_;
};

struct DeviceInfo {
  std::string busid = "1-1";
  std::uint32_t busnum = 1;
  std::uint32_t devnum = 2;
  std::uint16_t idVendor = 0x1209;
  std::uint16_t idProduct = 0x0001;
  std::uint16_t bcdDevice = 0x0100;
  std::uint8_t numInterfaces = 2;
  std::uint32_t Devid() const { return (busnum << 16) | devnum; }
};

Bytes DevlistReply(const std::vector<DeviceInfo>& devices);
Bytes ImportReply(const DeviceInfo& device, std::uint32_t status = 0);
// RET_SUBMIT header followed by data; for isochronous answers append the descriptors.
// actual_length is the data's size unless given.
inline constexpr std::int32_t DataSize = INT32_MIN;
Bytes RetSubmit(std::uint32_t seqnum, std::int32_t status, const Bytes& data,
                std::int32_t numberOfPackets = 0, std::int32_t errorCount = 0,
                std::int32_t actualLength = DataSize);
Bytes IsoDescriptor(std::uint32_t offset, std::uint32_t length, std::uint32_t actual,
                    std::int32_t status);
Bytes RetUnlink(std::uint32_t seqnum, std::int32_t status);
Bytes Concat(std::initializer_list<Bytes> parts);

class Server {
 public:
  using Handler = std::function<void(Peer& peer, int connection)>;
  explicit Server(Handler handler);
  ~Server();
  std::uint16_t Port() const { return port_; }
  int Connections() const { return connections_.load(); }
  // "127.0.0.1:PORT"
  std::string Address() const;

 private:
  void Accept();
  int listener_ = -1;
  std::uint16_t port_ = 0;
  Handler handler_;
  std::thread acceptor_;
  std::mutex mutex_;  // guards threads_ and fds_
  std::vector<std::thread> threads_;
  std::vector<int> fds_;
  std::atomic<int> connections_{0};
  std::atomic<bool> stopping_{false};
};

// Plays a device: answers a device list with `devices`, an import of any of them and
// GET_DESCRIPTOR(device and configuration) from `report`. Like a real server it allows one
// import at a time: an import while another connection holds the device is answered "busy"
// (status 2). Every other request goes to `other`; returning false ends the connection.
// Returns when the client closes.
struct DeviceScript {
  std::vector<DeviceInfo> devices{DeviceInfo{}};
  Bytes report;
  std::function<bool(Peer&, const Command&)> other;
  // When set, answers the device lists instead of `devices` (which imports still use).
  std::function<std::vector<DeviceInfo>()> listed;
  std::shared_ptr<std::atomic<int>> holders = std::make_shared<std::atomic<int>>(0);
  std::shared_ptr<std::atomic<int>> imports = std::make_shared<std::atomic<int>>(0);
};
void ServeDevice(Peer& peer, const DeviceScript& script);

// Answers one GET_DESCRIPTOR from a report (device descriptor then configuration block).
Bytes DescriptorAnswer(const Bytes& report, const Command& command);

Bytes ReadFile(const std::string& path);

}  // namespace scripted
