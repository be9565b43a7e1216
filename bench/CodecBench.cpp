// Our codecs side by side with their peers on the same pictures, in one run: the JPEG decoder
// against TurboJPEG's decompress to bottom-up BGR (default flags, and fast DCT with fast
// upsampling), the encoder against TurboJPEG's 4:2:2 compress from bottom-up BGR (default and
// fast DCT), the YUYV conversion against libyuv's YUY2 to 24-bit BGR, and memcpy of one
// bitmap as the floor. After the runs it prints ours/peer for every pair.
#include <benchmark/benchmark.h>
#include <libyuv.h>
#include <turbojpeg.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include "CodecKernels.h"
#include "ColorCoefficients.h"
#include "DisplayBitmap.h"
#include "JpegDecoder.h"
#include "JpegEncoder.h"
#include "TestPictures.h"
#include "YuyvConvert.h"

namespace {

constexpr PictureKind Kinds[] = {PictureKind::Natural, PictureKind::Synthetic,
                                 PictureKind::HighDetail};
constexpr int PeerQuality = 90;

std::vector<std::uint8_t> FrameFor(PictureKind kind, unsigned restart) {
  return ReferenceEncode(MakePicture(kind), PeerQuality, restart);
}

std::vector<std::uint8_t> YuyvFor(PictureKind kind) {
  // A camera frame of the same scene: BT.601 studio range, chroma averaged over each pair.
  Bitmap b = MakePicture(kind);
  std::vector<std::uint8_t> f(YuyvFrameSize);
  for (std::size_t y = 0; y < 240; ++y)
    for (std::size_t x = 0; x < 320; x += 2) {
      const std::uint8_t* p = b.data() + DisplayPixelOffset(x, y);
      auto luma = [](const std::uint8_t* q) {
        return static_cast<std::uint8_t>(16 + (66 * q[2] + 129 * q[1] + 25 * q[0]) / 256);
      };
      const int blue = (p[0] + p[3]) / 2, green = (p[1] + p[4]) / 2, red = (p[2] + p[5]) / 2;
      std::uint8_t* o = f.data() + y * 640 + 2 * x;
      o[0] = luma(p);
      o[1] = static_cast<std::uint8_t>(128 + (-38 * red - 74 * green + 112 * blue) / 256);
      o[2] = luma(p + 3);
      o[3] = static_cast<std::uint8_t>(128 + (112 * red - 94 * green - 18 * blue) / 256);
    }
  return f;
}

void OurDecode(benchmark::State& state, PictureKind kind, unsigned restart) {
  auto frame = FrameFor(kind, restart);
  for (auto _ : state) {
    DecodeOutcome o = DecodeMjpegFrame(frame.data(), frame.data() + frame.size());
    benchmark::DoNotOptimize(o);
    benchmark::ClobberMemory();
  }
  state.counters["bytes"] = static_cast<double>(frame.size());
}

void TurboDecode(benchmark::State& state, PictureKind kind, unsigned restart, int flags) {
  auto frame = FrameFor(kind, restart);
  tjhandle tj = tjInitDecompress();
  std::vector<unsigned char> out(DisplayBitmapSize);
  for (auto _ : state) {
    int r = tjDecompress2(tj, frame.data(), static_cast<unsigned long>(frame.size()), out.data(),
                          320, 0, 240, TJPF_BGR, TJFLAG_BOTTOMUP | flags);
    benchmark::DoNotOptimize(r);
    benchmark::ClobberMemory();
  }
  tjDestroy(tj);
}

void OurEncode(benchmark::State& state, PictureKind kind) {
  Bitmap picture = MakePicture(kind);
  std::memcpy(displayBitmap.bytes, picture.data(), DisplayBitmapSize);
  std::size_t size = 0;
  for (auto _ : state) {
    JpegStream s = EncodeJfifStream();
    size = static_cast<std::size_t>(s.end - s.begin);
    benchmark::DoNotOptimize(s);
    benchmark::ClobberMemory();
  }
  state.counters["bytes"] = static_cast<double>(size);
}

void TurboEncode(benchmark::State& state, PictureKind kind, int flags) {
  Bitmap picture = MakePicture(kind);
  tjhandle tj = tjInitCompress();
  unsigned long capacity = tjBufSize(320, 240, TJSAMP_422);
  unsigned char* buffer = tjAlloc(static_cast<int>(capacity));
  unsigned long size = 0;
  for (auto _ : state) {
    size = capacity;
    int r = tjCompress2(tj, picture.data(), 320, 0, 240, TJPF_BGR, &buffer, &size, TJSAMP_422,
                        PeerQuality, TJFLAG_BOTTOMUP | TJFLAG_NOREALLOC | flags);
    benchmark::DoNotOptimize(r);
    benchmark::ClobberMemory();
  }
  state.counters["bytes"] = static_cast<double>(size);
  tjFree(buffer);
  tjDestroy(tj);
}

void OurYuyv(benchmark::State& state, PictureKind kind) {
  auto frame = YuyvFor(kind);
  for (auto _ : state) {
    ConvertYuyvFrame(frame.data());
    benchmark::ClobberMemory();
  }
}

void LibyuvYuyv(benchmark::State& state, PictureKind kind) {
  auto frame = YuyvFor(kind);
  std::vector<std::uint8_t> argb(320 * 4);
  std::vector<std::uint8_t> out(DisplayBitmapSize);
  for (auto _ : state) {
    // row by row through a one-row ARGB buffer, the frame's top row last in memory
    for (int y = 0; y < 240; ++y) {
      libyuv::YUY2ToARGB(frame.data() + y * 640, 640, argb.data(), 1280, 320, 1);
      libyuv::ARGBToRGB24(argb.data(), 1280, out.data() + (239 - y) * 960, 960, 320, 1);
    }
    benchmark::ClobberMemory();
  }
}

void Memcpy(benchmark::State& state) {
  std::vector<std::uint8_t> from(DisplayBitmapSize, 1), to(DisplayBitmapSize);
  for (auto _ : state) {
    std::memcpy(to.data(), from.data(), from.size());
    benchmark::ClobberMemory();
  }
}

// Collects the real time of every run (every repetition) for the ratio table, which uses the
// median of each benchmark's repetitions.
class RatioReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const Run& r : runs) {
      if (r.run_type == Run::RT_Iteration)
        samples[r.run_name.str()].push_back(r.GetAdjustedRealTime());
      else if (r.aggregate_name == "median")  // all there is with aggregates only
        reportedMedians[r.run_name.str()] = r.GetAdjustedRealTime();
    }
    ConsoleReporter::ReportRuns(runs);
  }
  std::map<std::string, double> Medians() {
    std::map<std::string, double> m = reportedMedians;
    for (auto& [name, v] : samples) {
      std::sort(v.begin(), v.end());
      m[name] = v.size() % 2 == 1 ? v[v.size() / 2] : (v[v.size() / 2 - 1] + v[v.size() / 2]) / 2;
    }
    return m;
  }
  std::map<std::string, std::vector<double>> samples;
  std::map<std::string, double> reportedMedians;
};

// The "model name" line of /proc/cpuinfo.
std::string CpuModel() {
  std::ifstream in("/proc/cpuinfo");
  for (std::string line; std::getline(in, line);)
    if (line.rfind("model name", 0) == 0) return line.substr(line.find(':') + 2);
  return "unknown";
}

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  const KernelSet kernels = ChooseCodecKernels();  // as the programs do at start-up
  std::printf("CPU: %s\ncodec kernel set: %s\n", CpuModel().c_str(), KernelSetName(kernels));
  std::vector<std::pair<std::string, std::string>> pairs;
  benchmark::RegisterBenchmark("floor/memcpy_230400", Memcpy);
  for (PictureKind kind : Kinds) {
    const std::string pic = PictureName(kind);
    for (unsigned restart : {0u, 7u}) {
      const std::string tag = pic + (restart ? "/restart7" : "/norestart");
      benchmark::RegisterBenchmark(("decode/ours/" + tag).c_str(), OurDecode, kind, restart);
      benchmark::RegisterBenchmark(("decode/turbo_default/" + tag).c_str(), TurboDecode, kind,
                                   restart, 0);
      benchmark::RegisterBenchmark(("decode/turbo_fast/" + tag).c_str(), TurboDecode, kind, restart,
                                   TJFLAG_FASTDCT | TJFLAG_FASTUPSAMPLE);
      pairs.push_back({"decode/ours/" + tag, "decode/turbo_default/" + tag});
      pairs.push_back({"decode/ours/" + tag, "decode/turbo_fast/" + tag});
    }
    benchmark::RegisterBenchmark(("encode/ours/" + pic).c_str(), OurEncode, kind);
    benchmark::RegisterBenchmark(("encode/turbo_default/" + pic).c_str(), TurboEncode, kind, 0);
    benchmark::RegisterBenchmark(("encode/turbo_fast/" + pic).c_str(), TurboEncode, kind,
                                 TJFLAG_FASTDCT);
    pairs.push_back({"encode/ours/" + pic, "encode/turbo_default/" + pic});
    pairs.push_back({"encode/ours/" + pic, "encode/turbo_fast/" + pic});
    benchmark::RegisterBenchmark(("yuyv/ours/" + pic).c_str(), OurYuyv, kind);
    benchmark::RegisterBenchmark(("yuyv/libyuv/" + pic).c_str(), LibyuvYuyv, kind);
    pairs.push_back({"yuyv/ours/" + pic, "yuyv/libyuv/" + pic});
  }
  RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  const std::map<std::string, double> times = reporter.Medians();
  std::printf("\n%-40s %-40s %8s\n", "ours", "peer", "ours/peer");
  for (const auto& [ours, peer] : pairs) {
    auto a = times.find(ours), b = times.find(peer);
    if (a == times.end() || b == times.end()) continue;
    std::printf("%-40s %-40s %8.3f\n", ours.c_str(), peer.c_str(), a->second / b->second);
  }
  auto floor = times.find("floor/memcpy_230400");
  if (floor != times.end())
    std::printf("memcpy floor of one bitmap: %.1f us\n", floor->second / 1000.0);
  benchmark::Shutdown();
  return 0;
}
