// CPU cost of the USB/IP client per frame, side by side with its floor, in one run: camsim
// (a child process) streams 320x240 YUYV or MJPEG; the client receives it through the table of
// the nine operations that the programs hand to the capture engine, and each frame's payloads are
// copied into one frame slot the way the capture engine does. The CPU column is this process's CPU
// time (the receiver thread included) per frame; the floor is memcpy of one YUYV frame, the one
// copy of the payload bytes that no client can avoid. Afterwards it prints client/floor, and how
// many bytes per frame the client moved inside the transfer buffers to put packets back at k ×
// packet size after a short packet (the only bytes it touches besides receiving them).
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "UsbCalls.h"

namespace {

constexpr ULONG DataArea = 61440;
constexpr std::size_t Buffers = 8;
constexpr std::size_t YuyvFrame = 153600;

struct Camsim {
  pid_t pid = -1;
  int out = -1;
  std::string address;

  explicit Camsim(const char* fps) {
    int p[2];
    if (::pipe2(p, O_CLOEXEC) != 0) return;
    pid = ::fork();
    if (pid == 0) {
      ::dup2(p[1], 1);
      ::execl(CAMSIM_PATH, CAMSIM_PATH, "--listen", "127.0.0.1:0", "--fps", fps,
              static_cast<char*>(nullptr));
      ::_exit(127);
    }
    ::close(p[1]);
    out = p[0];
    std::string line;
    char c;
    pollfd wait{out, POLLIN, 0};
    while (::poll(&wait, 1, 10000) > 0 && ::read(out, &c, 1) == 1 && c != '\n') line += c;
    auto at = line.find("listening on ");
    if (at != std::string::npos) address = line.substr(at + 13);
  }
  ~Camsim() {
    if (pid <= 0) return;
    ::kill(pid, SIGTERM);
    ::waitpid(pid, nullptr, 0);
    ::close(out);
  }
};

std::map<std::string, double> cpuPerFrame;
std::map<std::string, double> movedPerFrame;

// Mirrors what the client does to a completed buffer: how many bytes it moved.
std::size_t MovedBytes(const IsoTransferDescriptor& d, ULONG size, ULONG packets) {
  std::size_t moved = 0, packed = 0;
  for (ULONG k = 0; k < packets; ++k) {
    if (packed != std::size_t{k} * size) moved += d.packetLength[k];
    packed += d.packetLength[k];
  }
  return moved;
}

void Stream(benchmark::State& state, bool mjpeg) {
  Camsim sim("120");
  if (sim.address.empty()) {
    state.SkipWithError("camsim did not start");
    return;
  }
  ::setenv("USBCALLS_REMOTE", sim.address.c_str(), 1);
  const UsbBackend& usb = SystemUsb();  // through the table, as the capture engine calls
  ULONG count = 0;
  usb.countDevices(&count);
  USBHANDLE h = 0;
  if (count == 0 || usb.openDevice(&h, 0x1209, 0x0001, 0x0100, 0) != NO_ERROR) {
    state.SkipWithError("camsim not found");
    return;
  }
  // The built-in camera: YUY2 is format 1, MJPEG 2, 320x240 frame 2; alternate setting 7 has
  // 3 x 1024 bytes per microframe on endpoint 0x81.
  const ULONG ep = 0x81, alt = 7, size = 3072, packets = (DataArea / size) / 8 * 8;
  std::uint8_t probe[26] = {1, 0, static_cast<std::uint8_t>(mjpeg ? 2 : 1), 2};
  const std::uint32_t interval = 166666;
  std::memcpy(probe + 4, &interval, 4);
  std::uint8_t commit[26];
  usb.controlTransfer(h, 0x00, 0x09, 1, 0, 0, nullptr, 0);
  usb.controlTransfer(h, 0x21, 0x01, 0x0100, 1, 26, probe, 0);
  usb.controlTransfer(h, 0xA1, 0x81, 0x0100, 1, 26, commit, 0);
  usb.controlTransfer(h, 0x21, 0x01, 0x0200, 1, 26, commit, 0);
  usb.controlTransfer(h, 0x01, 0x0B, alt, 1, 0, nullptr, 0);
  HEV event = 0;
  DosCreateEventSem(nullptr, &event, DC_SEM_SHARED, 0);
  usb.openIsoPipe(h, ep, alt, Buffers, size);
  static std::array<std::array<std::uint8_t, DataArea>, Buffers> data;
  static std::array<IsoTransferDescriptor, Buffers> descriptors;
  static std::array<std::uint8_t, YuyvFrame> slot;
  auto queue = [&](std::size_t i) {
    for (ULONG k = 0; k < packets; ++k) descriptors[i].packetLength[k] = size;
    return usb.queueIsoTransfer(h, ep, alt, event, &descriptors[i], data[i].data(), size, packets);
  };
  for (std::size_t i = 0; i < Buffers; ++i) queue(i);
  std::size_t current = 0, write = 0, moved = 0, frames = 0;
  ULONG ready = 0;
  bool failed = false;
  for (auto _ : state) {
    // One iteration: one complete frame.
    bool complete = false;
    while (!complete && !failed) {
      if (ready == 0) {
        if (DosWaitEventSem(event, 5000) != NO_ERROR) {
          failed = true;
          break;
        }
        DosResetEventSem(event, &ready);
        continue;
      }
      --ready;
      std::size_t i = current;
      current = (current + 1) % Buffers;
      const IsoTransferDescriptor& d = descriptors[i];
      if (d.status == 0) {
        moved += MovedBytes(d, size, packets);
        for (ULONG k = 0; k < packets; ++k) {
          const std::uint8_t* p = data[i].data() + k * size;
          std::size_t length = d.packetLength[k];
          if (length < 12 || p[0] != 12 || (p[1] & 0x7C) != 0x0C) continue;
          std::size_t payload = length - 12;
          if (write + payload > slot.size()) write = 0;
          std::memcpy(slot.data() + write, p + 12, payload);
          write += payload;
          if (p[1] & 0x02) {
            complete = true;
            write = 0;
          }
        }
      }
      if (queue(i) != NO_ERROR) failed = true;
    }
    if (failed) {
      state.SkipWithError("stream failed");
      break;
    }
    ++frames;
  }
  usb.cancelIsoTransfers(h, ep, alt, event);
  usb.closeIsoPipe(h, ep, alt);
  usb.closeDevice(h);
  DosCloseEventSem(event);
  if (frames > 0) movedPerFrame[mjpeg ? "mjpeg" : "yuyv"] = double(moved) / double(frames);
}

void BM_UsbipClientYuyv(benchmark::State& state) { Stream(state, false); }
void BM_UsbipClientMjpeg(benchmark::State& state) { Stream(state, true); }

void BM_MemcpyFrame(benchmark::State& state) {
  static std::array<std::uint8_t, YuyvFrame> from, to;
  std::memset(from.data(), 0x55, from.size());
  for (auto _ : state) {
    std::memcpy(to.data(), from.data(), to.size());
    benchmark::DoNotOptimize(to.data());
    benchmark::ClobberMemory();
  }
}

BENCHMARK(BM_UsbipClientYuyv)->Iterations(600)->MeasureProcessCPUTime()->UseRealTime();
BENCHMARK(BM_UsbipClientMjpeg)->Iterations(600)->MeasureProcessCPUTime()->UseRealTime();
BENCHMARK(BM_MemcpyFrame);

class RatioReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const Run& run : runs)
      if (!run.error_occurred) cpuPerFrame[run.benchmark_name()] = run.GetAdjustedCPUTime();
    ConsoleReporter::ReportRuns(runs);
  }
};

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  double floor = 0;
  for (const auto& [name, cpu] : cpuPerFrame)
    if (name.rfind("BM_MemcpyFrame", 0) == 0) floor = cpu;
  for (const auto& [name, cpu] : cpuPerFrame) {
    if (name.rfind("BM_Usbip", 0) != 0 || floor <= 0) continue;
    std::printf("%s: %.1f us CPU per frame = %.1f x memcpy of one YUYV frame (%.1f us)\n",
                name.c_str(), cpu / 1000.0, cpu / floor, floor / 1000.0);
  }
  for (const auto& [format, bytes] : movedPerFrame)
    std::printf("%s: %.0f bytes per frame moved inside the transfer buffers\n", format.c_str(),
                bytes);
  benchmark::Shutdown();
  return 0;
}
