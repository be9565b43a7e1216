// The USB/IP client through the nine operations, against scripted servers: numbering across
// servers, the device report over an import that is given up again, control requests, the
// isochronous pipe (unpacking, status words, completion order, cancel), and servers that lie,
// stall or go away, and socket calls that read or write a byte at a time, are interrupted or
// fail.
#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <optional>

#include "InjectedFaults.h"
#include "IsoStatus.h"
#include "RemoteEnv.h"
#include "ScriptedServer.h"
#include "UsbCalls.h"
#include "UsbipClient.h"

using namespace scripted;

namespace {

using Clock = std::chrono::steady_clock;

// A port nobody listens on: bound once, then closed.
std::string DeadAddress() {
  std::uint16_t port;
  {
    // The server's constructor has found a free port, and its destructor at the end of this block
    // closes the listener. The port is copied out before that, and later connects to it are
    // refused.
    Server gone([](Peer&, int) {});
    port = gone.Port();
  }
  return "127.0.0.1:" + std::to_string(port);
}

// Collects the requests the scripted device does not answer by itself, and lets the test
// answer them from its own thread.
class Recorder {
 public:
  // Runs on the connection's thread, while Next, Send and Close are called from the test's
  // threads. The mutex also keeps an answer written here from mixing with one written by Send.
  // Returning true keeps ServeDevice reading.
  bool Handle(Peer& peer, const Command& command) {
    std::lock_guard lock(mutex_);
    // Known from the first request that reaches this method. Descriptor requests are answered by
    // ServeDevice and do not set it, so a Send before any other request fails its assertion.
    peer_ = &peer;
    if (command.command == 1 && command.ep == 0 && command.setup[1] == 0x00 &&
        command.setup[0] == 0x80) {
      // GET_STATUS: the fence. Its answer follows everything the test sent before it.
      peer.Write(RetSubmit(command.seqnum, 0, {0x00, 0x00}));
      return true;
    }
    commands_.push_back(command);
    changed_.notify_all();
    return true;
  }
  // The next unanswered request, waiting up to 20 s.
  std::optional<Command> Next() {
    std::unique_lock lock(mutex_);
    // The predicate looks at the queue before waiting, so a request that arrived earlier is
    // returned at once and a spurious wakeup is ignored.
    if (!changed_.wait_for(lock, std::chrono::seconds(20), [&] { return !commands_.empty(); }))
      return std::nullopt;
    Command c = commands_.front();
    commands_.pop_front();
    return c;
  }
  void Send(const Bytes& bytes) {
    std::lock_guard lock(mutex_);
    // A failed assertion here leaves Send alone; the calling test goes on and fails later for want
    // of the answer.
    ASSERT_NE(peer_, nullptr);
    peer_->Write(bytes);
  }
  void Close() {
    std::lock_guard lock(mutex_);
    if (peer_ != nullptr) peer_->Close();
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  Peer* peer_ = nullptr;
  std::deque<Command> commands_;
};

// One scripted device behind the nine operations, opened.
class OpenDevice : public ::testing::Test {
 protected:
  void SetUp() override {
    // The script is complete before the server starts, because connection threads read it without
    // a lock. The environment must name the server before the open looks for devices.
    script_.report = ReadFile(std::string(CAMTOOLS_FIXTURES) +
                              "/uvc-descriptors/microsoft-045e_0729-lifecam-show.bin");
    script_.other = [this](Peer& peer, const Command& c) { return recorder_.Handle(peer, c); };
    server_ = std::make_unique<Server>([this](Peer& peer, int) { ServeDevice(peer, script_); });
    env_ = std::make_unique<RemoteEnv>(server_->Address());
    const DeviceInfo& d = script_.devices[0];
    ASSERT_EQ(UsbOpenDevice(&handle_, d.idVendor, d.idProduct, d.bcdDevice, 0), NO_ERROR);
    ASSERT_EQ(DosCreateEventSem(nullptr, &event_, DC_SEM_SHARED, 0), NO_ERROR);
  }
  void TearDown() override {
    // The handle stays 0 when SetUp failed before or at the open, and TearDown still runs then.
    if (handle_ != 0) UsbCloseDevice(handle_);
    DosCloseEventSem(event_);
    // Joins the connection threads, which call into script_ and recorder_, while both still exist.
    server_.reset();
  }
  // Returns once the client has read everything the server sent before.
  void Fence() {
    std::uint8_t status[2];
    // Messages arrive in the order they were sent, so once the answer to this GET_STATUS is back,
    // the client has read what was sent before it. Tests call this before they check that
    // something did not happen.
    ASSERT_EQ(UsbControlTransfer(handle_, 0x80, 0x00, 0, 0, 2, status, 0), NO_ERROR);
  }
  // Reading the count also resets it, so a call reports the posts since the previous one. A
  // semaphore without posts answers ERROR_ALREADY_RESET, which counts as zero.
  ULONG Posts() {
    ULONG count = 0;
    APIRET rc = DosResetEventSem(event_, &count);
    return rc == ERROR_ALREADY_RESET ? 0 : count;
  }

  DeviceScript script_;
  Recorder recorder_;
  std::unique_ptr<Server> server_;
  std::unique_ptr<RemoteEnv> env_;
  USBHANDLE handle_ = 0;
  HEV event_ = 0;
};

// Bit 7 marks the device-to-host direction; the server sees endpoint 1 with direction 1.
constexpr ULONG Ep = 0x81;
constexpr ULONG Alt = 1;
constexpr ULONG Size = 100;
constexpr ULONG Packets = 4;
constexpr std::uint8_t Guard = 0xA5;

// A transfer buffer with guard bytes behind the data area.
struct Buffer {
  IsoTransferDescriptor descriptor{};
  // Size × Packets = 400 bytes for the transfer, then 256 guard bytes. The data area starts with
  // the guard value too, so a test can tell that nothing was written there. A queued buffer must
  // stay in place, since the client has its address.
  std::vector<std::uint8_t> data = std::vector<std::uint8_t>(Size * Packets + 256, Guard);
  bool GuardIntact() const {
    for (std::size_t i = Size * Packets; i < data.size(); ++i)
      if (data[i] != Guard) return false;
    return true;
  }
};

// Values wrap after 255, so a long block repeats its pattern every 256 bytes.
Bytes Fill(std::size_t n, std::uint8_t first) {
  Bytes b(n);
  for (std::size_t i = 0; i < n; ++i) b[i] = static_cast<std::uint8_t>(first + i);
  return b;
}

// An iso answer: packet k carries lengths[k] bytes starting with value 16 × k.
Bytes IsoAnswer(std::uint32_t seqnum, const std::vector<std::uint32_t>& lengths,
                std::int32_t packetStatus = 0) {
  // Packet data is sent packed, while the descriptors keep the offsets of the request. Lengths
  // {12, 100, 0, 30} give 142 data bytes in a row, but offsets 0, 100, 200 and 300. Spreading the
  // packets out again is the client's job.
  Bytes data, descriptors;
  for (std::size_t k = 0; k < lengths.size(); ++k) {
    Bytes packet = Fill(lengths[k], static_cast<std::uint8_t>(16 * k));
    data.insert(data.end(), packet.begin(), packet.end());
    // Only packet 1 carries the caller's status, so one failed packet can be told from a failed
    // transfer.
    Bytes d = IsoDescriptor(static_cast<std::uint32_t>(k) * Size, Size, lengths[k],
                            k == 1 ? packetStatus : 0);
    descriptors.insert(descriptors.end(), d.begin(), d.end());
  }
  return Concat(
      {RetSubmit(seqnum, 0, data, static_cast<std::int32_t>(lengths.size())), descriptors});
}

}  // namespace

// Entries without a port get 3240, and IPv6 addresses need brackets. The last case lists what is
// dropped without spoiling its neighbours: port 0, a port above 65535, trailing letters, a bare
// IPv6 address, a missing port or host, and an empty entry. Its one good entry, at the end, still
// comes through.
TEST(UsbipServerList, ParsesEntries) {
  struct Case {
    const char* text;
    std::vector<std::pair<std::string, std::uint16_t>> expected;
  } cases[] = {
      {"", {}},
      {"127.0.0.1:3240", {{"127.0.0.1", 3240}}},
      {" host-a:1 , host-b:65535 ", {{"host-a", 1}, {"host-b", 65535}}},
      {"camera", {{"camera", 3240}}},
      {"[::1]:4000,[fe80::1]", {{"::1", 4000}, {"fe80::1", 3240}}},
      {"a:0,b:65536,c:12x,::1,d:,:5,,e:7", {{"e", 7}}},
  };
  for (const Case& c : cases) {
    std::vector<usbip::Server> servers = usbip::ParseServerList(c.text);
    std::vector<std::pair<std::string, std::uint16_t>> got;
    for (const auto& s : servers) got.emplace_back(s.host, s.port);
    EXPECT_EQ(got, c.expected) << c.text;
  }
}

// Unset, the variable names no server: nothing is asked on the protocol's usual port, where
// any local user could offer a camera of their own.
TEST(UsbipServerList, UnsetOrEmptyNamesNoServer) {
  ::unsetenv("USBCALLS_REMOTE");
  EXPECT_TRUE(usbip::ConfiguredServers().empty());
  {
    RemoteEnv empty("");
    EXPECT_TRUE(usbip::ConfiguredServers().empty());
  }
  RemoteEnv named("camera:4000");
  ASSERT_EQ(usbip::ConfiguredServers().size(), 1u);
  EXPECT_EQ(usbip::ConfiguredServers()[0].port, 4000);
}

// The dead address stands between two working servers: it adds no device and must not hide the
// server behind it. Three remote devices are expected, two from the first server and one from the
// second.
TEST(UsbipNumbering, DevicesOfEachServerInOrderAfterLocalOnes) {
  DeviceScript first, second;
  first.devices = {DeviceInfo{"1-1", 1, 2, 0x1111, 0x0001, 0x0100, 2},
                   DeviceInfo{"1-2", 1, 3, 0x1111, 0x0001, 0x0100, 1}};
  second.devices = {DeviceInfo{"3-1", 3, 4, 0x2222, 0x0002, 0x0200, 2}};
  Server a([&](Peer& peer, int) { ServeDevice(peer, first); });
  Server b([&](Peer& peer, int) { ServeDevice(peer, second); });
  // Devices attached to the machine itself come first, so the expectations are relative to their
  // number.
  ULONG local = LocalDevices();

  RemoteEnv env(a.Address() + "," + DeadAddress() + "," + b.Address());
  ULONG count = 0;
  ASSERT_EQ(UsbCountDevices(&count), NO_ERROR);
  EXPECT_EQ(count, local + 3);

  // The second device with the same identity is the second of the first server.
  USBHANDLE handle = 0;
  // The last argument counts matching devices from 0. Two devices share this identity, so 1 is the
  // second and 2, tried below, is one too many.
  ASSERT_EQ(UsbOpenDevice(&handle, 0x1111, 0x0001, 0x0100, 1), NO_ERROR);
  EXPECT_EQ(UsbCloseDevice(handle), NO_ERROR);
  EXPECT_EQ(UsbCloseDevice(handle), USB_ERROR_NOT_OPEN);
  EXPECT_EQ(UsbOpenDevice(&handle, 0x1111, 0x0001, 0x0100, 2), USB_ERROR_NO_DEVICE);
  ASSERT_EQ(UsbOpenDevice(&handle, 0x2222, 0x0002, 0x0200, 0), NO_ERROR);
  EXPECT_EQ(UsbCloseDevice(handle), NO_ERROR);
  // One successful open, one import: the attempt with index 2 failed without importing anything.
  EXPECT_EQ(first.imports->load(), 1);
  EXPECT_EQ(second.imports->load(), 1);
}

TEST(UsbipNumbering, OpenFindsADeviceItsServerStoppedListingSinceTheCount) {
  // A Linux server leaves a device out of its list while it is imported and until it has
  // exported it again after the import ended, such as the device report's import.
  DeviceScript script;
  std::atomic<int> lists{0};
  // Only the first list contains the device; later ones are empty. The open can therefore succeed
  // only with what the count remembered. The counter is atomic because the lists are asked for on
  // separate connections, each with its own thread.
  script.listed = [&] { return lists++ == 0 ? script.devices : std::vector<DeviceInfo>{}; };
  Server server([&](Peer& peer, int) { ServeDevice(peer, script); });
  RemoteEnv env(server.Address());
  ULONG count = 0;
  ASSERT_EQ(UsbCountDevices(&count), NO_ERROR);
  USBHANDLE handle = 0;
  const DeviceInfo& d = script.devices[0];
  ASSERT_EQ(UsbOpenDevice(&handle, d.idVendor, d.idProduct, d.bcdDevice, 0), NO_ERROR);
  EXPECT_EQ(UsbCloseDevice(handle), NO_ERROR);
  // A remembered device must not stand in for a second one: neither the old list nor the empty new
  // one has an index 1.
  EXPECT_EQ(UsbOpenDevice(&handle, d.idVendor, d.idProduct, d.bcdDevice, 1), USB_ERROR_NO_DEVICE);
}

TEST(UsbipNumbering, EmptyListMeansNoServerAndSilentServersHaveNoDevices) {
  Server a([](Peer& peer, int) { ServeDevice(peer, DeviceScript{}); });
  ULONG local = LocalDevices();
  // A start value no result should have, so a call that leaves the count untouched is noticed.
  ULONG count = 99;
  {
    RemoteEnv env("");
    ASSERT_EQ(UsbCountDevices(&count), NO_ERROR);
    EXPECT_EQ(count, local);
  }
  // With an empty list even a running server gets no connection.
  EXPECT_EQ(a.Connections(), 0);
  // A server that accepts and never answers, and one that answers garbage.
  Server mute([](Peer& peer, int) { peer.WaitForClientClose(); });
  // The handler returns after these 64 bytes, so the client sees bad data and then the end of the
  // stream.
  Server garbage([](Peer& peer, int) { peer.Write(Bytes(64, 0xFF)); });
  RemoteEnv env(mute.Address() + "," + garbage.Address() + "," + a.Address());
  auto start = Clock::now();
  ASSERT_EQ(UsbCountDevices(&count), NO_ERROR);
  EXPECT_EQ(count, local + 1);
  // The mute server holds its connection for up to 20 s. Staying below that shows that the client
  // gave up by its own time limit.
  EXPECT_LT(Clock::now() - start, std::chrono::seconds(20));
}

TEST(UsbipReport, ReadOverAnImportThatIsGivenUpSoThatOpenWorks) {
  DeviceScript script;
  script.report = ReadFile(std::string(CAMTOOLS_FIXTURES) +
                           "/uvc-descriptors/logitech-046d_082d-hd-pro-webcam-c920.bin");
  std::mutex mutex;
  std::vector<std::string> requests;  // the GET_DESCRIPTORs as "type/wLength"
  Server server([&](Peer& peer, int) { ServeDevice(peer, script); });
  // The same device on a server that logs what it is asked.
  Server logging([&](Peer& peer, int) {
    // Written out by hand because ServeDevice answers descriptor requests itself and would not
    // pass them to a logging function.
    std::uint8_t head[8];
    if (!peer.Read(head, 8)) return;
    if (head[3] == 0x05) {
      peer.Write(DevlistReply(script.devices));
      return;
    }
    std::uint8_t busid[32];
    if (!peer.Read(busid, 32)) return;
    peer.Write(ImportReply(script.devices[0]));
    while (auto c = peer.ReadCommand()) {
      {
        std::lock_guard lock(mutex);
        // Logged before the answer is sent, so the list is complete once the client has its
        // report.
        requests.push_back(std::to_string(c->wValue() >> 8) + "/" + std::to_string(c->wLength()));
      }
      peer.Write(RetSubmit(c->seqnum, 0, DescriptorAnswer(script.report, *c)));
    }
  });

  ULONG local = LocalDevices();
  {
    RemoteEnv env(logging.Address());
    ULONG count = 0;
    ASSERT_EQ(UsbCountDevices(&count), NO_ERROR);
    ASSERT_EQ(count, local + 1);
    std::vector<std::uint8_t> report(DeviceReportCapacity);
    ULONG length = DeviceReportCapacity;
    // Device numbers start at 1 and remote devices follow the local ones, so the count is also the
    // number of the single remote device.
    ASSERT_EQ(UsbReadDeviceReport(count, &length, report.data()), NO_ERROR);
    report.resize(length);
    EXPECT_EQ(report, script.report);
    std::lock_guard lock(mutex);
    // The device descriptor first, then 9 bytes of configuration header to learn the total length,
    // then the whole block. 18 + 3452 makes a report of 3470 bytes.
    EXPECT_EQ(requests, (std::vector<std::string>{"1/18", "2/9", "2/3452"}));
  }

  // A server that allows one import at a time: the report's import has been given up when
  // the open comes, however quickly it comes.
  RemoteEnv env(server.Address());
  // Repeated because the danger is a race: if the report's import were still held when the open
  // arrives, the server would answer busy. A round makes two imports, one for the report and one
  // for the open, hence 6 below.
  for (int round = 0; round < 3; ++round) {
    ULONG count = 0;
    ASSERT_EQ(UsbCountDevices(&count), NO_ERROR);
    std::vector<std::uint8_t> report(DeviceReportCapacity);
    ULONG length = DeviceReportCapacity;
    ASSERT_EQ(UsbReadDeviceReport(count, &length, report.data()), NO_ERROR);
    EXPECT_EQ(length, script.report.size());
    USBHANDLE handle = 0;
    const DeviceInfo& d = script.devices[0];
    ASSERT_EQ(UsbOpenDevice(&handle, d.idVendor, d.idProduct, d.bcdDevice, 0), NO_ERROR);
    EXPECT_EQ(UsbCloseDevice(handle), NO_ERROR);
  }
  EXPECT_EQ(script.imports->load(), 6);

  // A buffer too small for the report: an error and the size needed, nothing written beyond.
  ULONG count = 0;
  ASSERT_EQ(UsbCountDevices(&count), NO_ERROR);
  // The client is told of 1000 bytes; the 64 behind them show whether it wrote further. On return
  // length holds the size needed, not the size given.
  std::vector<std::uint8_t> small(1000 + 64, Guard);
  ULONG length = 1000;
  EXPECT_EQ(UsbReadDeviceReport(count, &length, small.data()), USB_ERROR_INVALID_PARAMETER);
  EXPECT_EQ(length, script.report.size());
  for (std::size_t i = 1000; i < small.size(); ++i) ASSERT_EQ(small[i], Guard);
  length = DeviceReportCapacity;
  EXPECT_EQ(UsbReadDeviceReport(count + 1, &length, small.data()), USB_ERROR_NO_DEVICE);
}

TEST(UsbipReport, DescriptorsThatLieAreRefused) {
  Bytes good = ReadFile(std::string(CAMTOOLS_FIXTURES) +
                        "/uvc-descriptors/microsoft-045e_0729-lifecam-show.bin");
  struct Case {
    const char* name;
    Bytes report;
  };
  // With 12 bytes the device descriptor itself comes short of its 18, and no configuration is left
  // to send.
  Bytes shortDevice(good.begin(), good.begin() + 12);
  Bytes badTotal = good;
  // The configuration starts at offset 18 of the report and keeps its total length, low byte
  // first, in its bytes 2 and 3. The value 4 is less than the 9 bytes of the header that states
  // it.
  badTotal[18 + 2] = 4;  // wTotalLength below the configuration header
  badTotal[18 + 3] = 0;
  Bytes shortConfig(good.begin(), good.end() - 100);  // wTotalLength promises more than comes
  Bytes huge = good;
  huge[18 + 2] = 0x00;
  huge[18 + 3] = 0x20;  // 8 KiB: beyond the report buffer
  Case cases[] = {{"short device", shortDevice},
                  {"total below header", badTotal},
                  {"short configuration", shortConfig},
                  {"too large", huge}};
  for (const Case& c : cases) {
    DeviceScript script;
    script.report = c.report;
    Server server([&](Peer& peer, int) { ServeDevice(peer, script); });
    RemoteEnv env(server.Address());
    ULONG count = 0;
    ASSERT_EQ(UsbCountDevices(&count), NO_ERROR);
    std::vector<std::uint8_t> report(DeviceReportCapacity + 64, Guard);
    ULONG length = DeviceReportCapacity;
    // Which error comes back is left open; what counts is that the call fails and writes nothing
    // behind the buffer.
    EXPECT_NE(UsbReadDeviceReport(count, &length, report.data()), NO_ERROR) << c.name;
    for (std::size_t i = DeviceReportCapacity; i < report.size(); ++i)
      ASSERT_EQ(report[i], Guard) << c.name;
  }
}

TEST_F(OpenDevice, TheReceiverThreadTakesNoStopSignals) {
  // Otherwise a Ctrl+C could land on it and end the program without its exit routines.
  int receivers = 0;
  // Linux lists each thread of the process here, with its name in comm. The fixture has opened a
  // device, so the receiver is already running.
  for (const auto& task : std::filesystem::directory_iterator("/proc/self/task")) {
    std::ifstream comm(task.path() / "comm");
    std::string name;
    std::getline(comm, name);
    if (name != "usbip-receiver") continue;
    ++receivers;
    std::ifstream status(task.path() / "status");
    std::string line;
    // SigBlk is a hexadecimal mask in which signal n has bit n - 1: SIGINT, number 2, is bit 1
    // (0x2) and SIGTERM, number 15, is bit 14 (0x4000).
    unsigned long long blocked = 0;
    while (std::getline(status, line))
      if (line.rfind("SigBlk:", 0) == 0) blocked = std::stoull(line.substr(7), nullptr, 16);
    for (int signal : {SIGINT, SIGTERM, SIGHUP})
      EXPECT_NE(blocked & (1ull << (signal - 1)), 0u) << signal;
  }
  EXPECT_EQ(receivers, 1);
}

TEST_F(OpenDevice, ControlRequestsCarryTheSetupAsOnTheBus) {
  // SET_CUR with 26 bytes of data, then GET_CUR.
  std::uint8_t probe[26];
  for (int i = 0; i < 26; ++i) probe[i] = static_cast<std::uint8_t>(i + 1);
  // UsbControlTransfer blocks until its answer arrives, so the server's side needs a thread of its
  // own. The three requests are answered in the order the main thread makes them.
  std::thread server([&] {
    auto set = recorder_.Next();
    ASSERT_TRUE(set);
    // The 16-bit setup fields travel low byte first: value 0x0100 is 00 01, index 1 is 01 00,
    // length 26 is 1A 00.
    EXPECT_EQ(Bytes(set->setup, set->setup + 8),
              (Bytes{0x21, 0x01, 0x00, 0x01, 0x01, 0x00, 26, 0}));
    EXPECT_EQ(set->direction, 0u);
    EXPECT_EQ(set->data, Bytes(probe, probe + 26));
    EXPECT_EQ(set->devid, script_.devices[0].Devid());
    // The answer to a host-to-device request has no data but reports how much the device took.
    // Without the explicit 26 the header would say 0.
    recorder_.Send(RetSubmit(set->seqnum, 0, {}, 0, 0, 26));
    auto get = recorder_.Next();
    ASSERT_TRUE(get);
    EXPECT_EQ(Bytes(get->setup, get->setup + 8),
              (Bytes{0xA1, 0x81, 0x00, 0x01, 0x01, 0x00, 26, 0}));
    EXPECT_EQ(get->direction, 1u);
    // The transfer flags repeat the direction: 0x0200 marks a device-to-host transfer.
    EXPECT_EQ(get->flags & 0x0200u, 0x0200u);
    recorder_.Send(RetSubmit(get->seqnum, 0, Fill(26, 0x40)));
    auto stall = recorder_.Next();
    ASSERT_TRUE(stall);
    recorder_.Send(RetSubmit(stall->seqnum, -32, {}));
  });
  EXPECT_EQ(UsbControlTransfer(handle_, 0x21, 0x01, 0x0100, 1, 26, probe, 0), NO_ERROR);
  // Eight bytes more than the request asks for, so that a write past the 26 shows.
  std::uint8_t answer[26 + 8];
  std::memset(answer, Guard, sizeof answer);
  EXPECT_EQ(UsbControlTransfer(handle_, 0xA1, 0x81, 0x0100, 1, 26, answer, 0), NO_ERROR);
  EXPECT_EQ(Bytes(answer, answer + 26), Fill(26, 0x40));
  EXPECT_EQ(answer[26], Guard);
  EXPECT_EQ(UsbControlTransfer(handle_, 0x01, 0x0B, 1, 1, 0, nullptr, 0), USB_ERROR_STALL);
  server.join();
  // A handle that was not given out is refused before anything goes to the server, where no thread
  // would answer it any more.
  EXPECT_EQ(UsbControlTransfer(handle_ + 0x100, 0x80, 0, 0, 0, 0, nullptr, 0), USB_ERROR_NOT_OPEN);
}

TEST_F(OpenDevice, AControlRequestWithoutAnswerTimesOutAndALateAnswerIsDropped) {
  std::uint8_t answer[8];
  std::memset(answer, Guard, sizeof answer);
  auto start = Clock::now();
  // The last argument is the time limit in milliseconds. The server records the request and leaves
  // it unanswered, so the call has to end by itself after 300.
  EXPECT_EQ(UsbControlTransfer(handle_, 0xA1, 0x81, 0x0100, 1, 8, answer, 300), USB_ERROR_TIMEOUT);
  EXPECT_LT(Clock::now() - start, std::chrono::seconds(10));
  auto lost = recorder_.Next();
  ASSERT_TRUE(lost);
  // Giving up on the request makes the client send an unlink that names it, so the server can drop
  // the transfer.
  auto unlink = recorder_.Next();
  ASSERT_TRUE(unlink);
  EXPECT_EQ(unlink->command, 2u);
  EXPECT_EQ(unlink->unlinkSeqnum, lost->seqnum);
  // The answer comes after all, then the unlink's: both are absorbed, the buffer stays as it
  // was and the stream stays in step.
  recorder_.Send(Concat({RetSubmit(lost->seqnum, 0, Fill(8, 1)), RetUnlink(unlink->seqnum, 0)}));
  // Without this wait the check below could pass simply because the late answer had not been read
  // yet.
  Fence();
  for (std::uint8_t b : answer) EXPECT_EQ(b, Guard);
}

TEST_F(OpenDevice, IsoTransfersAreUnpackedAndCompleteInQueueingOrder) {
  // Room for three transfers, which the loop below fills; the fourth is refused until one
  // completes.
  ASSERT_EQ(UsbOpenIsoPipe(handle_, Ep, Alt, 3, Size), NO_ERROR);
  Buffer buffers[3];
  for (Buffer& b : buffers)
    ASSERT_EQ(
        UsbQueueIsoTransfer(handle_, Ep, Alt, event_, &b.descriptor, b.data.data(), Size, Packets),
        NO_ERROR);
  Buffer extra;
  EXPECT_EQ(UsbQueueIsoTransfer(handle_, Ep, Alt, event_, &extra.descriptor, extra.data.data(),
                                Size, Packets),
            USB_ERROR_TOO_MANY);
  std::vector<Command> submits;
  for (int i = 0; i < 3; ++i) {
    auto c = recorder_.Next();
    ASSERT_TRUE(c);
    EXPECT_EQ(c->ep, 1u);
    EXPECT_EQ(c->direction, 1u);
    // 0x0200 is the device-to-host bit; isochronous submits carry 0x0002 besides, which asks for
    // the earliest possible frame.
    EXPECT_EQ(c->flags, 0x0202u);
    EXPECT_EQ(c->transferLength, Size * Packets);
    ASSERT_EQ(c->numberOfPackets, static_cast<std::int32_t>(Packets));
    Bytes expected;
    for (std::uint32_t k = 0; k < Packets; ++k) {
      // In the request a descriptor gives the packet's place and room, here offsets 0, 100, 200
      // and 300 with 100 bytes; actual length and status are still zero.
      Bytes d = IsoDescriptor(k * Size, Size, 0, 0);
      expected.insert(expected.end(), d.begin(), d.end());
    }
    EXPECT_EQ(c->isoDescriptors, expected);
    submits.push_back(*c);
  }
  // The third and second are answered first: nothing completes before the first.
  recorder_.Send(IsoAnswer(submits[2].seqnum, {Size, Size, Size, Size}));
  // Four empty packets are still an answer: this transfer completes like the others, with lengths
  // of 0.
  recorder_.Send(IsoAnswer(submits[1].seqnum, {0, 0, 0, 0}));
  Fence();
  // The fence proves that both answers have been read, so zero posts means they are being held
  // back and not that they are still under way.
  EXPECT_EQ(Posts(), 0u);
  // This one answer releases three completions: its own and the two held back.
  recorder_.Send(IsoAnswer(submits[0].seqnum, {12, Size, 0, 30}));
  ASSERT_EQ(DosWaitEventSem(event_, 20000), NO_ERROR);
  // The wait above may return at the first post. The fence lets the receiver finish the other two
  // before they are counted.
  Fence();
  EXPECT_EQ(Posts(), 3u);

  // First buffer: packets at k × size with their own lengths.
  const Buffer& first = buffers[0];
  EXPECT_EQ(first.descriptor.status, 0);
  EXPECT_EQ(std::vector<std::uint16_t>(first.descriptor.packetLength,
                                       first.descriptor.packetLength + Packets),
            (std::vector<std::uint16_t>{12, Size, 0, 30}));
  // On the wire the packets are packed, so packet 3 begins at byte 12 + 100 + 0 = 112. In the
  // buffer it belongs at 3 × 100 = 300, with its first byte equal to 16 × 3 = 48.
  EXPECT_EQ(Bytes(first.data.begin(), first.data.begin() + 12), Fill(12, 0));
  EXPECT_EQ(Bytes(first.data.begin() + Size, first.data.begin() + 2 * Size), Fill(Size, 16));
  EXPECT_EQ(Bytes(first.data.begin() + 3 * Size, first.data.begin() + 3 * Size + 30), Fill(30, 48));
  // The third transfer was answered first; its data must still be in its own buffer and not in
  // that of the oldest transfer.
  EXPECT_EQ(Bytes(buffers[2].data.begin() + 3 * Size, buffers[2].data.begin() + 4 * Size),
            Fill(Size, 48));
  EXPECT_EQ(buffers[1].descriptor.packetLength[0], 0);
  for (const Buffer& b : buffers) EXPECT_TRUE(b.GuardIntact());
}

// The cases alter one part of the answer at a time, and the message keeps a length the client can
// follow. A bad answer therefore marks its own transfer and leaves the session running, unlike
// those of FatalAnswer below.
TEST_F(OpenDevice, StatusWordSaysWhetherTheTransferOrAPacketFailed) {
  struct Case {
    const char* name;
    std::int32_t status;
    std::int32_t packetStatus;
    std::int32_t errorCount;
    bool echoOffsets;
    std::int32_t headerLength;  // actual_length in the header, -1: the true sum
    std::uint16_t expected;
  } cases[] = {
      {"all good", 0, 0, 0, true, -1, 0},
      {"packet failed", 0, -71, 1, true, -1, IsoStatusPacketError},
      {"error count only", 0, 0, 1, true, -1, IsoStatusPacketError},
      {"transfer failed", -104, 0, 0, true, -1, IsoStatusTransferError},
      {"offsets changed", 0, 0, 0, false, -1, IsoStatusMalformed},
      {"sum below data", 0, 0, 0, true, 50, IsoStatusMalformed},
  };
  ASSERT_EQ(UsbOpenIsoPipe(handle_, Ep, Alt, 8, Size), NO_ERROR);
  for (const Case& c : cases) {
    Buffer buffer;
    ASSERT_EQ(UsbQueueIsoTransfer(handle_, Ep, Alt, event_, &buffer.descriptor, buffer.data.data(),
                                  Size, Packets),
              NO_ERROR);
    auto submit = recorder_.Next();
    ASSERT_TRUE(submit);
    // Packet lengths add up to 100 + 40 + 100 + 10 = 250. Packet 1 has a length of its own, 40,
    // which the checks below look for.
    std::vector<std::uint32_t> lengths{Size, 40, Size, 10};
    Bytes data, descriptors;
    std::uint32_t sum = 0;
    for (std::uint32_t k = 0; k < Packets; ++k) {
      Bytes packet = Fill(lengths[k], static_cast<std::uint8_t>(k));
      data.insert(data.end(), packet.begin(), packet.end());
      sum += lengths[k];
      // Without echoing, the offsets come back reversed as 300, 200, 100, 0 and no longer match
      // the request. Packet 2 is the one that carries the packet status.
      Bytes d = IsoDescriptor(c.echoOffsets ? k * Size : (Packets - 1 - k) * Size, Size, lengths[k],
                              k == 2 ? c.packetStatus : 0);
      descriptors.insert(descriptors.end(), d.begin(), d.end());
    }
    std::int32_t header = c.headerLength < 0 ? static_cast<std::int32_t>(sum) : c.headerLength;
    // For the header length of 50 the data is cut to 50 bytes while the descriptors still claim
    // 250. The transfer contradicts itself, but the next message starts where the client expects
    // it.
    data.resize(static_cast<std::size_t>(header));  // the data part is what the header says
    recorder_.Send(Concat(
        {RetSubmit(submit->seqnum, c.status, data, Packets, c.errorCount, header), descriptors}));
    ASSERT_EQ(DosWaitEventSem(event_, 20000), NO_ERROR) << c.name;
    EXPECT_EQ(Posts(), 1u) << c.name;
    EXPECT_EQ(buffer.descriptor.status, c.expected) << c.name;
    // A malformed answer gives no usable packets, so the length of packet 1 is 0 and not the 40
    // its descriptor claimed. After a failed packet or transfer the lengths are kept.
    if (c.expected & IsoStatusMalformed) {
      EXPECT_EQ(buffer.descriptor.packetLength[1], 0) << c.name;
    } else {
      EXPECT_EQ(buffer.descriptor.packetLength[1], 40) << c.name;
    }
    EXPECT_TRUE(buffer.GuardIntact()) << c.name;
  }
  Fence();  // the session is still in step
}

TEST_F(OpenDevice, CancelLeavesNoCompletionWhicheverWayTheServerAnswers) {
  // ConnReset: the transfer was cancelled in time, and only the unlink is answered, with -104.
  // SubmitThenUnlink: it had finished already, so its data arrives first and the unlink reports 0.
  // Silent: no answer until the cancel has given up.
  enum class Pattern { ConnReset, SubmitThenUnlink, Silent };
  ASSERT_EQ(UsbOpenIsoPipe(handle_, Ep, Alt, 8, Size), NO_ERROR);
  for (Pattern pattern : {Pattern::ConnReset, Pattern::SubmitThenUnlink, Pattern::Silent}) {
    Buffer buffers[2];
    for (Buffer& b : buffers)
      ASSERT_EQ(UsbQueueIsoTransfer(handle_, Ep, Alt, event_, &b.descriptor, b.data.data(), Size,
                                    Packets),
                NO_ERROR);
    auto a = recorder_.Next();
    auto b = recorder_.Next();
    ASSERT_TRUE(a && b);
    // The cancel blocks while it waits for the answers, so they have to come from another thread.
    std::thread server([&] {
      // One unlink per queued transfer. The silent pattern takes them off the queue as well, or
      // the next round would find them where it expects its submits.
      for (int i = 0; i < 2; ++i) {
        auto unlink = recorder_.Next();
        ASSERT_TRUE(unlink);
        ASSERT_EQ(unlink->command, 2u);
        if (pattern == Pattern::ConnReset) {
          recorder_.Send(RetUnlink(unlink->seqnum, -104));
        } else if (pattern == Pattern::SubmitThenUnlink) {
          recorder_.Send(IsoAnswer(unlink->unlinkSeqnum, {Size, Size, Size, Size}));
          recorder_.Send(RetUnlink(unlink->seqnum, 0));
        }
      }
    });
    APIRET rc = UsbCancelIsoTransfers(handle_, Ep, Alt, event_);
    server.join();
    EXPECT_EQ(rc, pattern == Pattern::Silent ? USB_ERROR_TIMEOUT : NO_ERROR);
    if (pattern == Pattern::Silent) {
      // Answers that come after the cancel gave up waiting are still dropped.
      recorder_.Send(IsoAnswer(a->seqnum, {Size, Size, Size, Size}));
      // No unlink has this number, yet the fence after it must succeed: a stray unlink answer is
      // skipped, whereas an unknown seqnum in a submit answer ends the session, as the cases below
      // show.
      recorder_.Send(RetUnlink(0xDEAD, -104));
    }
    Fence();
    EXPECT_EQ(Posts(), 0u);
    for (const Buffer& buffer : buffers) {
      // The buffers belong to the caller again after the cancel, so a late answer must leave both
      // the data and the status word alone.
      EXPECT_EQ(buffer.data[0], Guard);
      EXPECT_EQ(buffer.descriptor.status, 0);
    }
  }
  // The pipe still works afterwards.
  Buffer again;
  // Queueing once more shows that the cancelled transfers, including those the server did not
  // answer in time, no longer take up the pipe.
  ASSERT_EQ(UsbQueueIsoTransfer(handle_, Ep, Alt, event_, &again.descriptor, again.data.data(),
                                Size, Packets),
            NO_ERROR);
  auto c = recorder_.Next();
  ASSERT_TRUE(c);
  recorder_.Send(IsoAnswer(c->seqnum, {1, 2, 3, 4}));
  ASSERT_EQ(DosWaitEventSem(event_, 20000), NO_ERROR);
  EXPECT_EQ(again.descriptor.packetLength[3], 4);
  EXPECT_EQ(UsbCloseIsoPipe(handle_, Ep, Alt), NO_ERROR);
  EXPECT_EQ(UsbCloseIsoPipe(handle_, Ep, Alt), USB_ERROR_NOT_OPEN);
}

// Answers that cannot be framed end the session: the queued transfers complete with the device
// gone, nothing is written outside the buffers, later calls fail, and nothing hangs.
namespace {

struct FatalCase {
  const char* name;
  // Builds the server's answer to the first transfer's submit.
  std::function<Bytes(const Command&)> answer;
  // When false the connection stays open, so after a truncated answer the client has to notice by
  // its own time limit that nothing more is coming.
  bool closeAfter;
};

class FatalAnswer : public OpenDevice, public ::testing::WithParamInterface<FatalCase> {};

}  // namespace

// Two transfers are queued but only the first gets an answer. The second must fail as well,
// because after bytes that cannot be framed no later message can be found in the stream.
TEST_P(FatalAnswer, EndsTheSessionWithErrorsAndNoStrayWrites) {
  const FatalCase& c = GetParam();
  ASSERT_EQ(UsbOpenIsoPipe(handle_, Ep, Alt, 2, Size), NO_ERROR);
  Buffer buffers[2];
  for (Buffer& b : buffers)
    ASSERT_EQ(
        UsbQueueIsoTransfer(handle_, Ep, Alt, event_, &b.descriptor, b.data.data(), Size, Packets),
        NO_ERROR);
  auto first = recorder_.Next();
  ASSERT_TRUE(first);
  // Waits until the server has the second submit too, so both transfers are under way when the bad
  // answer is sent.
  ASSERT_TRUE(recorder_.Next());
  auto start = Clock::now();
  recorder_.Send(c.answer(*first));
  if (c.closeAfter) recorder_.Close();
  // Both transfers complete, in order, as failed.
  for (int posted = 0; posted < 2;) {
    ASSERT_EQ(DosWaitEventSem(event_, 30000), NO_ERROR);
    // Two posts may fall together before the wait returns. Adding up the post counts handles that,
    // where counting the waits would hang on a second one.
    posted += static_cast<int>(Posts());
  }
  EXPECT_LT(Clock::now() - start, std::chrono::seconds(30));
  for (const Buffer& b : buffers) {
    EXPECT_NE(b.descriptor.status & IsoStatusDeviceGone, 0) << c.name;
    EXPECT_TRUE(b.GuardIntact()) << c.name;
  }
  std::uint8_t status[2];
  EXPECT_EQ(UsbControlTransfer(handle_, 0x80, 0x00, 0, 0, 2, status, 0), USB_ERROR_NO_DEVICE);
  Buffer later;
  EXPECT_EQ(UsbQueueIsoTransfer(handle_, Ep, Alt, event_, &later.descriptor, later.data.data(),
                                Size, Packets),
            USB_ERROR_NO_DEVICE);
  // With nothing left in the queue a cancel has nothing to wait for and succeeds, even though the
  // device is gone.
  EXPECT_EQ(UsbCancelIsoTransfers(handle_, Ep, Alt, event_), NO_ERROR);
  EXPECT_EQ(Posts(), 0u);
}

INSTANTIATE_TEST_SUITE_P(
    Hostile, FatalAnswer,
    ::testing::Values(
        FatalCase{"length beyond buffer",
                  [](const Command& c) {
                    // 464 bytes for a 400-byte buffer. The 64 too many would land in the 256 guard
                    // bytes, so an overflow shows in GuardIntact and does not damage other memory.
                    return RetSubmit(c.seqnum, 0, Fill(Size * Packets + 64, 0), Packets);
                  },
                  false},
        FatalCase{"negative length",
                  [](const Command& c) { return RetSubmit(c.seqnum, 0, {}, Packets, 0, -5); },
                  false},
        FatalCase{"packet count differs",
                  [](const Command& c) { return RetSubmit(c.seqnum, 0, {}, Packets + 1); }, false},
        FatalCase{"unknown seqnum",
                  [](const Command& c) { return RetSubmit(c.seqnum + 1000, 0, {}, Packets); },
                  false},
        FatalCase{"unknown command",
                  [](const Command& c) {
                    Bytes b = RetSubmit(c.seqnum, 0, {}, Packets);
                    // The command is stored high byte first, so byte 3 is its low byte: 3 becomes
                    // 9, a command the client does not know.
                    b[3] = 9;
                    return b;
                  },
                  false},
        FatalCase{"closes mid-message",
                  [](const Command& c) {
                    Bytes b = RetSubmit(c.seqnum, 0, Fill(Size * Packets, 0), Packets);
                    // The header still promises 400 bytes, but 150 follow it before the connection
                    // closes.
                    b.resize(48 + 150);
                    return b;
                  },
                  true},
        FatalCase{"stops mid-message",
                  [](const Command& c) {
                    Bytes b = RetSubmit(c.seqnum, 0, Fill(Size * Packets, 0), Packets);
                    // The same 150 of 400 bytes, but with the connection left open: no end of
                    // stream comes to help the client out of its read.
                    b.resize(48 + 150);
                    return b;
                  },
                  false}),
    [](const ::testing::TestParamInfo<FatalCase>& param) {
      std::string name = param.param.name;
      // GoogleTest accepts only letters, digits and underscores in these names, so "closes
      // mid-message" becomes closes_mid_message.
      for (char& ch : name)
        if (ch == ' ' || ch == '-') ch = '_';
      return name;
    });

// The device list is answered properly in each case, so the open gets as far as the import and the
// refusal is what it reports. The server's two status codes have errors of their own; replies that
// make no sense become a protocol error.
TEST(UsbipImport, RefusalsBecomeErrorCodes) {
  struct Case {
    const char* name;
    std::function<void(Peer&)> answer;
    APIRET expected;
  } cases[] = {
      {"not found", [](Peer& p) { p.Write(ImportReply(DeviceInfo{}, 4)); }, USB_ERROR_NO_DEVICE},
      {"busy", [](Peer& p) { p.Write(ImportReply(DeviceInfo{}, 2)); }, USB_ERROR_BUSY},
      {"other busid",
       [](Peer& p) {
         // The status is success, but the record describes a device other than the requested 1-1.
         // The client has to compare the bus id to notice.
         DeviceInfo other;
         other.busid = "9-9";
         p.Write(ImportReply(other));
       },
       USB_ERROR_PROTOCOL},
      {"wrong version",
       [](Peer& p) {
         Bytes b = ImportReply(DeviceInfo{});
         // The low byte of the version, which turns 0x0111 into 0x0106; the rest of the reply
         // stays valid.
         b[1] = 0x06;
         p.Write(b);
       },
       USB_ERROR_PROTOCOL},
      {"closes", [](Peer& p) { p.Close(); }, USB_ERROR_PROTOCOL},
  };
  for (const Case& c : cases) {
    Server server([&](Peer& peer, int) {
      std::uint8_t head[8];
      if (!peer.Read(head, 8)) return;
      if (head[3] == 0x05) {
        peer.Write(DevlistReply({DeviceInfo{}}));
        return;
      }
      std::uint8_t busid[32];
      if (peer.Read(busid, 32)) c.answer(peer);
    });
    RemoteEnv env(server.Address());
    USBHANDLE handle = 0;
    auto start = Clock::now();
    EXPECT_EQ(UsbOpenDevice(&handle, 0x1209, 0x0001, 0x0100, 0), c.expected) << c.name;
    EXPECT_LT(Clock::now() - start, std::chrono::seconds(20)) << c.name;
  }
}

// The client's socket calls go through the system-call seam: reads and writes that move one
// byte at a time, and calls that are interrupted, change nothing of what arrives.
namespace {

using sys::Call;
using sys::Fault;

// Fault{EINTR} is the interruption and Fault{0, 1} the transfer of a single byte. The scripted
// server calls the system directly, so its own reads and writes are not affected.
const std::vector<InjectedFaults::Rule> OneByteAndInterrupted = {
    {Call::Connect, Fault{EINTR}, 0, 1}, {Call::Poll, Fault{EINTR}, 0, 0, 2},
    {Call::Recv, Fault{EINTR}, 0, 0, 3}, {Call::Recv, Fault{0, 1}},
    {Call::Send, Fault{EINTR}, 0, 0, 3}, {Call::Send, Fault{0, 1}},
};

}  // namespace

TEST(UsbipSeam, TheReportArrivesWholeOverOneByteInterruptedReadsAndWrites) {
  DeviceScript script;
  script.report = ReadFile(std::string(CAMTOOLS_FIXTURES) +
                           "/uvc-descriptors/logitech-046d_082d-hd-pro-webcam-c920.bin");
  Server server([&](Peer& peer, int) { ServeDevice(peer, script); });
  RemoteEnv env(server.Address());
  // Set up after the server and the environment, so it is also the first of them to be removed at
  // the end of the test.
  InjectedFaults faults(OneByteAndInterrupted);
  ULONG count = 0;
  ASSERT_EQ(UsbCountDevices(&count), NO_ERROR);
  ASSERT_GT(count, 0u);
  std::vector<std::uint8_t> report(DeviceReportCapacity);
  ULONG length = DeviceReportCapacity;
  ASSERT_EQ(UsbReadDeviceReport(count, &length, report.data()), NO_ERROR);
  report.resize(length);
  EXPECT_EQ(report, script.report);
  USBHANDLE handle = 0;
  const DeviceInfo& d = script.devices[0];
  ASSERT_EQ(UsbOpenDevice(&handle, d.idVendor, d.idProduct, d.bcdDevice, 0), NO_ERROR);
  EXPECT_EQ(UsbCloseDevice(handle), NO_ERROR);
  // Guards against passing for the wrong reason: if the faults missed the client, the checks above
  // would succeed just the same.
  EXPECT_GT(faults.Injected(), 1000) << "the faults reached the client's calls";
}

TEST_F(OpenDevice, AnIsoAnswerReadOneByteAtATimeIsUnpackedAsWhole) {
  // The fixture has already opened the device undisturbed. The faults end with the test body,
  // before TearDown closes it.
  InjectedFaults faults(OneByteAndInterrupted);
  ASSERT_EQ(UsbOpenIsoPipe(handle_, Ep, Alt, 1, Size), NO_ERROR);
  Buffer buffer;
  ASSERT_EQ(UsbQueueIsoTransfer(handle_, Ep, Alt, event_, &buffer.descriptor, buffer.data.data(),
                                Size, Packets),
            NO_ERROR);
  auto submit = recorder_.Next();
  ASSERT_TRUE(submit);
  // 48 header bytes, 142 of data and 64 of descriptors: 254 bytes that the client has to put
  // together one at a time.
  recorder_.Send(IsoAnswer(submit->seqnum, {12, Size, 0, 30}));
  ASSERT_EQ(DosWaitEventSem(event_, 20000), NO_ERROR);
  EXPECT_EQ(buffer.descriptor.status, 0);
  EXPECT_EQ(std::vector<std::uint16_t>(buffer.descriptor.packetLength,
                                       buffer.descriptor.packetLength + Packets),
            (std::vector<std::uint16_t>{12, Size, 0, 30}));
  EXPECT_EQ(Bytes(buffer.data.begin(), buffer.data.begin() + 12), Fill(12, 0));
  EXPECT_EQ(Bytes(buffer.data.begin() + Size, buffer.data.begin() + 2 * Size), Fill(Size, 16));
  EXPECT_EQ(Bytes(buffer.data.begin() + 3 * Size, buffer.data.begin() + 3 * Size + 30),
            Fill(30, 48));
  EXPECT_TRUE(buffer.GuardIntact());
  Fence();
}

// A socket call that fails ends the session like a server that goes away: the transfers still
// queued complete with the device gone, later calls answer USB_ERROR_NO_DEVICE, nothing hangs.
namespace {

struct FailedCall {
  const char* name;
  // Installed after QueueTwo, so the two submits still go out undisturbed.
  std::vector<InjectedFaults::Rule> rules;
};

class FailedSocketCall : public OpenDevice, public ::testing::WithParamInterface<FailedCall> {
 protected:
  // Queues two transfers and waits until the server has both.
  void QueueTwo() {
    ASSERT_EQ(UsbOpenIsoPipe(handle_, Ep, Alt, 2, Size), NO_ERROR);
    for (Buffer& b : buffers_)
      ASSERT_EQ(UsbQueueIsoTransfer(handle_, Ep, Alt, event_, &b.descriptor, b.data.data(), Size,
                                    Packets),
                NO_ERROR);
    // Kept because FailedReceive needs its seqnum for the answer. The second request is only
    // waited for.
    first_ = recorder_.Next();
    ASSERT_TRUE(first_);
    ASSERT_TRUE(recorder_.Next());
  }
  // Both transfers complete; the second, never answered, with the device gone.
  void ExpectSessionOver() {
    for (int posted = 0; posted < 2;) {
      ASSERT_EQ(DosWaitEventSem(event_, 30000), NO_ERROR);
      posted += static_cast<int>(Posts());
    }
    // The first buffer's status is not checked here; only the second is certain to have had no
    // answer.
    EXPECT_NE(buffers_[1].descriptor.status & IsoStatusDeviceGone, 0);
    for (const Buffer& b : buffers_) EXPECT_TRUE(b.GuardIntact());
    std::uint8_t status[2];
    EXPECT_EQ(UsbControlTransfer(handle_, 0x80, 0x00, 0, 0, 2, status, 0), USB_ERROR_NO_DEVICE);
  }

  // Members and not locals of QueueTwo: the client writes into them after that method has
  // returned, and they outlive the closing of the device in TearDown.
  Buffer buffers_[2];
  std::optional<Command> first_;
};

// Separate types give the two groups of faults their own tests: a failing receive needs an answer
// to read, a failing send needs a request to write.
class FailedReceive : public FailedSocketCall {};
class FailedSend : public FailedSocketCall {};

}  // namespace

TEST_P(FailedReceive, EndsTheSession) {
  QueueTwo();
  // The faults have to be in place before the answer is sent, or the client could read it whole
  // first.
  InjectedFaults faults(GetParam().rules);
  recorder_.Send(IsoAnswer(first_->seqnum, {Size, Size, Size, Size}));
  ExpectSessionOver();
}

// The short read stops after 20 bytes, inside the 48-byte header, so the error hits a message that
// has already begun.
INSTANTIATE_TEST_SUITE_P(
    Seam, FailedReceive,
    ::testing::Values(FailedCall{"RecvError", {{Call::Recv, Fault{EIO}}}},
                      FailedCall{"RecvReset", {{Call::Recv, Fault{ECONNRESET}}}},
                      FailedCall{"RecvShortThenError",
                                 {{Call::Recv, Fault{0, 20}, 0, 1}, {Call::Recv, Fault{EIO}}}},
                      FailedCall{"PollError", {{Call::Poll, Fault{ENOMEM}}}}),
    [](const auto& tc) { return std::string(tc.param.name); });

TEST_P(FailedSend, AnswersNoDeviceAndEndsTheSession) {
  QueueTwo();
  InjectedFaults faults(GetParam().rules);
  std::uint8_t status[2];
  // This request is the send that fails. Its caller gets the error directly, while the two queued
  // transfers learn of it through their status and the semaphore.
  EXPECT_EQ(UsbControlTransfer(handle_, 0x80, 0x00, 0, 0, 2, status, 0), USB_ERROR_NO_DEVICE);
  ExpectSessionOver();
}

// In the last case 10 bytes of the 48-byte header have gone out before the error. The server would
// take whatever came next for the rest of that header, so the connection cannot be used again.
INSTANTIATE_TEST_SUITE_P(Seam, FailedSend,
                         ::testing::Values(FailedCall{"SendPeerGone", {{Call::Send, Fault{EPIPE}}}},
                                           FailedCall{"SendError", {{Call::Send, Fault{ENOBUFS}}}},
                                           FailedCall{"HalfAMessageSent",
                                                      {{Call::Send, Fault{0, 10}, 0, 1},
                                                       {Call::Send, Fault{EPIPE}}}}),
                         [](const auto& tc) { return std::string(tc.param.name); });
