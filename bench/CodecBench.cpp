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
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "CodecContext.h"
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

// One frame of each work, prepared once: the benchmarks time it, and --count runs it a given
// number of times for callgrind (see bench/codec-instructions).
struct Work {
  std::function<void()> frame;
  std::function<double()> bytes;  // output or input size, for the counters; 0 for none
};

// Each of our works has a codec context of its own, as a program has.
std::shared_ptr<CodecContext> NewContext() { return std::make_shared<CodecContext>(); }

Work OurDecode(PictureKind kind, unsigned restart) {
  auto frame = std::make_shared<std::vector<std::uint8_t>>(FrameFor(kind, restart));
  auto codec = NewContext();
  return {[frame, codec] {
            DecodeOutcome o =
                DecodeMjpegFrame(*codec, frame->data(), frame->data() + frame->size());
            benchmark::DoNotOptimize(o);
          },
          [frame] { return static_cast<double>(frame->size()); }};
}

Work TurboDecode(PictureKind kind, unsigned restart, int flags) {
  struct State {
    std::vector<std::uint8_t> frame;
    tjhandle tj = tjInitDecompress();
    std::vector<unsigned char> out = std::vector<unsigned char>(DisplayBitmapSize);
    ~State() { tjDestroy(tj); }
  };
  auto st = std::make_shared<State>();
  st->frame = FrameFor(kind, restart);
  return {[st, flags] {
            int r = tjDecompress2(st->tj, st->frame.data(),
                                  static_cast<unsigned long>(st->frame.size()), st->out.data(), 320,
                                  0, 240, TJPF_BGR, TJFLAG_BOTTOMUP | flags);
            benchmark::DoNotOptimize(r);
          },
          [] { return 0.0; }};
}

Work OurEncode(PictureKind kind) {
  auto codec = NewContext();
  std::memcpy(codec->displayBitmap.bytes, MakePicture(kind).data(), DisplayBitmapSize);
  auto size = std::make_shared<std::size_t>(0);
  return {[size, codec] {
            JpegStream s = EncodeJfifStream(*codec, LensboxComment);
            *size = static_cast<std::size_t>(s.end - s.begin);
            benchmark::DoNotOptimize(s);
          },
          [size] { return static_cast<double>(*size); }};
}

Work TurboEncode(PictureKind kind, int flags) {
  struct State {
    Bitmap picture;
    tjhandle tj = tjInitCompress();
    unsigned long capacity = tjBufSize(320, 240, TJSAMP_422);
    unsigned char* buffer = tjAlloc(static_cast<int>(capacity));
    unsigned long size = 0;
    ~State() {
      tjFree(buffer);
      tjDestroy(tj);
    }
  };
  auto st = std::make_shared<State>();
  st->picture = MakePicture(kind);
  return {[st, flags] {
            st->size = st->capacity;
            int r = tjCompress2(st->tj, st->picture.data(), 320, 0, 240, TJPF_BGR, &st->buffer,
                                &st->size, TJSAMP_422, PeerQuality,
                                TJFLAG_BOTTOMUP | TJFLAG_NOREALLOC | flags);
            benchmark::DoNotOptimize(r);
          },
          [st] { return static_cast<double>(st->size); }};
}

Work OurYuyv(PictureKind kind) {
  auto frame = std::make_shared<std::vector<std::uint8_t>>(YuyvFor(kind));
  auto codec = NewContext();
  return {[frame, codec] { ConvertYuyvFrame(*codec, frame->data()); }, [] { return 0.0; }};
}

Work LibyuvYuyv(PictureKind kind) {
  struct State {
    std::vector<std::uint8_t> frame, argb = std::vector<std::uint8_t>(320 * 4),
                                     out = std::vector<std::uint8_t>(DisplayBitmapSize);
  };
  auto st = std::make_shared<State>();
  st->frame = YuyvFor(kind);
  return {[st] {
            // row by row through a one-row ARGB buffer, the frame's top row last in memory
            for (int y = 0; y < 240; ++y) {
              libyuv::YUY2ToARGB(st->frame.data() + y * 640, 640, st->argb.data(), 1280, 320, 1);
              libyuv::ARGBToRGB24(st->argb.data(), 1280, st->out.data() + (239 - y) * 960, 960, 320,
                                  1);
            }
          },
          [] { return 0.0; }};
}

Work Memcpy() {
  auto from = std::make_shared<std::vector<std::uint8_t>>(DisplayBitmapSize, 1);
  auto to = std::make_shared<std::vector<std::uint8_t>>(DisplayBitmapSize);
  return {[from, to] { std::memcpy(to->data(), from->data(), from->size()); }, [] { return 0.0; }};
}

void Run(benchmark::State& state, const Work& work) {
  for (auto _ : state) {
    work.frame();
    benchmark::ClobberMemory();
  }
  if (const double bytes = work.bytes(); bytes > 0) state.counters["bytes"] = bytes;
}

// The frames that callgrind counts: --toggle-collect=CountedFrames* sees only these.
[[gnu::noinline]] void CountedFrames(const Work& work, long frames) {
  for (long i = 0; i < frames; ++i) {
    work.frame();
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
  std::vector<std::pair<std::string, std::function<Work()>>> works;
  std::vector<std::pair<std::string, std::string>> pairs;
  works.push_back({"floor/memcpy_230400", Memcpy});
  for (PictureKind kind : Kinds) {
    const std::string pic = PictureName(kind);
    for (unsigned restart : {0u, 7u}) {
      const std::string tag = pic + (restart ? "/restart7" : "/norestart");
      works.push_back({"decode/ours/" + tag, [=] { return OurDecode(kind, restart); }});
      works.push_back(
          {"decode/turbo_default/" + tag, [=] { return TurboDecode(kind, restart, 0); }});
      works.push_back({"decode/turbo_fast/" + tag, [=] {
                         return TurboDecode(kind, restart, TJFLAG_FASTDCT | TJFLAG_FASTUPSAMPLE);
                       }});
      pairs.push_back({"decode/ours/" + tag, "decode/turbo_default/" + tag});
      pairs.push_back({"decode/ours/" + tag, "decode/turbo_fast/" + tag});
    }
    works.push_back({"encode/ours/" + pic, [=] { return OurEncode(kind); }});
    works.push_back({"encode/turbo_default/" + pic, [=] { return TurboEncode(kind, 0); }});
    works.push_back(
        {"encode/turbo_fast/" + pic, [=] { return TurboEncode(kind, TJFLAG_FASTDCT); }});
    pairs.push_back({"encode/ours/" + pic, "encode/turbo_default/" + pic});
    pairs.push_back({"encode/ours/" + pic, "encode/turbo_fast/" + pic});
    works.push_back({"yuyv/ours/" + pic, [=] { return OurYuyv(kind); }});
    works.push_back({"yuyv/libyuv/" + pic, [=] { return LibyuvYuyv(kind); }});
    pairs.push_back({"yuyv/ours/" + pic, "yuyv/libyuv/" + pic});
  }

  // --count=NAME --frames=N: run work NAME N times in CountedFrames and nothing else.
  std::string counted;
  long frames = 1;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    if (a.rfind("--count=", 0) == 0) counted = a.substr(8);
    if (a.rfind("--frames=", 0) == 0) frames = std::stol(a.substr(9));
  }
  if (!counted.empty()) {
    for (const auto& [name, make] : works) {
      if (name != counted) continue;
      const Work work = make();
      CountedFrames(work, frames);
      return 0;
    }
    std::fprintf(stderr, "no work named %s\n", counted.c_str());
    return 2;
  }

  std::printf("CPU: %s\ncodec kernel set: %s\n", CpuModel().c_str(), KernelSetName(kernels));
  std::vector<Work> prepared;
  prepared.reserve(works.size());
  for (const auto& [name, make] : works) {
    prepared.push_back(make());
    benchmark::RegisterBenchmark(name.c_str(), Run, prepared.back());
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
