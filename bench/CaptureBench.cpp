// Packet handling of the obtain thread against memcpy of the same payload bytes.
//
// Each format gets a packet stream recorded the way a high-speed camera delivers it at
// 320 x 240 (wMaxPacketSize 0x1400: 3,072-byte packets, 16 per transfer buffer, 12-byte
// payload headers with PTS and SCR, a new presentation time per frame, EOF on a frame's last
// payload, header-only packets between frames). The engine's run handles every buffer of the
// stream and a consumer takes each published frame; the peer copies the same payloads, one
// memcpy per packet, into a frame buffer.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "CaptureEngine.h"

namespace {

constexpr ULONG PacketSize = 3072;
constexpr ULONG PacketsPerBuffer = 16;
constexpr ULONG HeaderLength = 12;
constexpr int FramesPerStream = 8;

struct Recording {
  std::vector<IsoBuffer> buffers;
  std::size_t payloadBytes = 0;
  int frames = 0;
};

class Recorder {
 public:
  explicit Recorder(Recording& r) : r_(r) {}

  void Add(ULONG pts, const std::uint8_t* payload, std::size_t n, bool endOfFrame) {
    if (k_ == PacketsPerBuffer || r_.buffers.empty()) {
      r_.buffers.emplace_back();
      std::memset(&r_.buffers.back().descriptor, 0, sizeof(IsoTransferDescriptor));
      k_ = 0;
    }
    IsoBuffer& b = r_.buffers.back();
    std::uint8_t* p = b.data + k_ * PacketSize;
    p[0] = HeaderLength;
    p[1] = static_cast<std::uint8_t>(0x0C | (endOfFrame ? 0x02 : 0x00) | (pts & 1));
    for (int i = 0; i < 4; ++i) p[2 + i] = static_cast<std::uint8_t>(pts >> (8 * i));
    std::memset(p + 6, 0x11, 6);
    std::memcpy(p + HeaderLength, payload, n);
    b.descriptor.packetLength[k_] = static_cast<std::uint16_t>(HeaderLength + n);
    ++k_;
    r_.payloadBytes += n;
  }

 private:
  Recording& r_;
  ULONG k_ = 0;
};

Recording Record(ULONG tag) {
  Recording r;
  Recorder rec(r);
  std::mt19937 random(42);
  const std::size_t chunk = PacketSize - HeaderLength;
  for (int f = 0; f < FramesPerStream; ++f) {
    std::vector<std::uint8_t> frame;
    if (tag == FormatTagYuyv) {
      frame.resize(FrameBufferSize);
      for (auto& v : frame) v = static_cast<std::uint8_t>(random());
    } else {
      // A compressed 320 x 240 picture of 18 to 30 KB: no marker inside, EOI at the end.
      frame.resize(18000 + random() % 12000);
      for (auto& v : frame) v = static_cast<std::uint8_t>(random() % 0xFF);
      frame[0] = 0xFF;
      frame[1] = 0xD8;
      frame[frame.size() - 2] = 0xFF;
      frame[frame.size() - 1] = 0xD9;
    }
    const ULONG pts = 1000u + static_cast<ULONG>(f) * 333u;
    for (std::size_t at = 0; at < frame.size(); at += chunk) {
      const std::size_t n = std::min(chunk, frame.size() - at);
      rec.Add(pts, frame.data() + at, n, at + n == frame.size());
    }
    for (int i = 0; i < 3; ++i) rec.Add(pts + 1, nullptr, 0, false);  // header-only packets
    ++r.frames;
  }
  return r;
}

struct Rig {
  Rig() {
    engine->ring = ring.get();
    if (CreateCaptureEvents(*engine) != NO_ERROR) std::abort();
    engine->selection.packetSize = PacketSize;
    engine->selection.packetsPerBuffer = PacketsPerBuffer;
  }
  std::unique_ptr<CaptureEngine> engine = std::make_unique<CaptureEngine>();
  std::unique_ptr<FrameRing> ring = std::make_unique<FrameRing>();
};

Rig& TheRig() {
  static Rig rig;
  return rig;
}

const Recording& Stream(ULONG tag) {
  static const Recording yuyv = Record(FormatTagYuyv);
  static const Recording mjpeg = Record(FormatTagMjpeg);
  return tag == FormatTagYuyv ? yuyv : mjpeg;
}

// Takes, as the consumer, every frame published since the producer was at `from` (the bench
// is single-threaded, so the producer's cursor can be read here).
int TakeFrames(FrameRing& ring, const FrameSlot* from) {
  int n = 0;
  for (; from != ring.producerCursor; from = from->next) {
    const AcquireResult r = AcquireFrame(ring);
    if (r.outcome != AcquireOutcome::Frame) std::abort();
    benchmark::DoNotOptimize(r.slot->end);
    if (ReleaseFrame(ring) != NO_ERROR) std::abort();
    ++n;
  }
  return n;
}

void OurPackets(benchmark::State& state, ULONG tag) {
  const Recording& rec = Stream(tag);
  Rig& rig = TheRig();
  CaptureEngine& engine = *rig.engine;
  engine.selection.formatTag = tag;
  BeginAssembly(engine);
  long frames = 0;
  for (auto _ : state) {
    for (const IsoBuffer& b : rec.buffers) {
      const FrameSlot* from = rig.ring->producerCursor;
      if (ProcessIsoBuffer(engine, b) != NO_ERROR) std::abort();
      frames += TakeFrames(*rig.ring, from);
    }
  }
  if (frames != static_cast<long>(state.iterations()) * rec.frames) {
    state.SkipWithError("frames lost");
    return;
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) *
                          static_cast<std::int64_t>(rec.payloadBytes));
  state.counters["frames"] =
      benchmark::Counter(static_cast<double>(frames), benchmark::Counter::kIsRate);
}

void MemcpyPayloads(benchmark::State& state, ULONG tag) {
  const Recording& rec = Stream(tag);
  static std::vector<std::uint8_t> frame(FrameBufferSize + PacketSize);
  for (auto _ : state) {
    std::size_t at = 0;
    for (const IsoBuffer& b : rec.buffers) {
      for (ULONG k = 0; k < PacketsPerBuffer; ++k) {
        const std::size_t n = b.descriptor.packetLength[k] > HeaderLength
                                  ? b.descriptor.packetLength[k] - HeaderLength
                                  : 0;
        if (at + n > FrameBufferSize) at = 0;
        std::memcpy(frame.data() + at, b.data + k * PacketSize + HeaderLength, n);
        at += n;
      }
    }
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) *
                          static_cast<std::int64_t>(rec.payloadBytes));
}

class RatioReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const Run& r : runs)
      if (r.run_type == Run::RT_Iteration) times[r.benchmark_name()] = r.GetAdjustedRealTime();
    ConsoleReporter::ReportRuns(runs);
  }
  std::map<std::string, double> times;
};

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  std::vector<std::pair<std::string, std::string>> pairs;
  for (ULONG tag : {FormatTagYuyv, FormatTagMjpeg}) {
    const std::string name = tag == FormatTagYuyv ? "yuyv" : "mjpeg";
    benchmark::RegisterBenchmark(("packets/ours/" + name).c_str(), OurPackets, tag);
    benchmark::RegisterBenchmark(("packets/memcpy/" + name).c_str(), MemcpyPayloads, tag);
    pairs.push_back({"packets/ours/" + name, "packets/memcpy/" + name});
  }
  RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  std::printf("\n%-28s %-28s %10s\n", "ours", "peer", "ours/peer");
  for (const auto& [ours, peer] : pairs) {
    auto a = reporter.times.find(ours), b = reporter.times.find(peer);
    if (a == reporter.times.end() || b == reporter.times.end()) continue;
    std::printf("%-28s %-28s %10.3f\n", ours.c_str(), peer.c_str(), a->second / b->second);
  }
  benchmark::Shutdown();
  return 0;
}
