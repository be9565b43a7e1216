// Our codecs side by side with their peers on the same pictures, in one run: the JPEG decoder
// against TurboJPEG's decompress to bottom-up BGR (default flags, and fast DCT with fast
// upsampling), the encoder against libjpeg-turbo's 4:2:2 compress from bottom-up BGR with our
// quantisation and Huffman tables (the same work: streams within a few bytes) and against
// TurboJPEG at quality 90 (default and fast DCT each), the YUYV conversion against libyuv's
// YUY2 to 24-bit BGR, and memcpy of one bitmap as the floor. After the runs it prints the CPU,
// the kernel set and a table of ours/peer for every pair, with the stream sizes of the encodes.
#include <benchmark/benchmark.h>
#include <libyuv.h>
#include <turbojpeg.h>

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

// after <cstdio>: jpeglib.h uses FILE and size_t without declaring them
#include <jpeglib.h>

#include "CodecContext.h"
#include "CodecKernels.h"
#include "CodecTables.h"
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

// A picture size and, for the decoder's frames, its luma sampling (1: 4:2:2, 2: 4:2:0).
struct Size {
  int width = 320, height = 240, verticalSampling = 1;
};

std::vector<std::uint8_t> FrameFor(PictureKind kind, unsigned restart, Size size = {}) {
  return ReferenceEncode(MakePicture(kind, size.width, size.height), PeerQuality, restart,
                         size.width, size.height, size.verticalSampling);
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

Work OurDecode(PictureKind kind, unsigned restart, Size size = {}) {
  auto frame = std::make_shared<std::vector<std::uint8_t>>(FrameFor(kind, restart, size));
  auto codec = NewContext();
  return {[frame, codec] {
            DecodeOutcome o =
                DecodeMjpegFrame(*codec, frame->data(), frame->data() + frame->size());
            benchmark::DoNotOptimize(o);
          },
          [frame] { return static_cast<double>(frame->size()); }};
}

Work TurboDecode(PictureKind kind, unsigned restart, int flags, Size size = {}) {
  struct State {
    std::vector<std::uint8_t> frame;
    tjhandle tj = tjInitDecompress();
    std::vector<unsigned char> out;
    ~State() { tjDestroy(tj); }
  };
  auto st = std::make_shared<State>();
  st->frame = FrameFor(kind, restart, size);
  st->out.resize(static_cast<std::size_t>(3 * size.width * size.height));
  return {[st, flags, size] {
            int r = tjDecompress2(st->tj, st->frame.data(),
                                  static_cast<unsigned long>(st->frame.size()), st->out.data(),
                                  size.width, 0, size.height, TJPF_BGR, TJFLAG_BOTTOMUP | flags);
            benchmark::DoNotOptimize(r);
          },
          [] { return 0.0; }};
}

Work OurEncode(PictureKind kind, Size frame = {}) {
  auto codec = NewContext();
  SetFrameSize(*codec, static_cast<std::uint32_t>(frame.width),
               static_cast<std::uint32_t>(frame.height));
  const Bitmap picture = MakePicture(kind, frame.width, frame.height);
  std::memcpy(codec->displayBitmap.bytes, picture.data(), picture.size());
  auto size = std::make_shared<std::size_t>(0);
  return {[size, codec] {
            JpegStream s = EncodeJfifStream(*codec, LensboxComment);
            *size = static_cast<std::size_t>(s.end - s.begin);
            benchmark::DoNotOptimize(s);
          },
          [size] { return static_cast<double>(*size); }};
}

// Our quantisation tables (scale 100: as they stand) and Huffman tables for libjpeg.
void SetTables(jpeg_compress_struct& c) {
  auto quant = [&](int slot, const std::array<std::uint8_t, 64>& natural) {
    unsigned int table[64];
    std::copy(natural.begin(), natural.end(), table);
    jpeg_add_quant_table(&c, slot, table, 100, TRUE);
  };
  quant(0, LumaQuantNatural);
  quant(1, ChromaQuantNatural);
  auto huffman = [&](JHUFF_TBL*& slot, const HuffmanTable& ours) {
    if (slot == nullptr) slot = jpeg_alloc_huff_table(reinterpret_cast<j_common_ptr>(&c));
    slot->bits[0] = 0;
    std::copy(ours.bits.begin(), ours.bits.end(), slot->bits + 1);
    std::copy(ours.values.begin(),
              ours.values.begin() + static_cast<std::ptrdiff_t>(ours.valueCount()), slot->huffval);
    slot->sent_table = FALSE;
  };
  huffman(c.dc_huff_tbl_ptrs[0], LumaDcHuffman);
  huffman(c.ac_huff_tbl_ptrs[0], LumaAcHuffman);
  huffman(c.dc_huff_tbl_ptrs[1], ChromaDcHuffman);
  huffman(c.ac_huff_tbl_ptrs[1], ChromaAcHuffman);
  c.optimize_coding = FALSE;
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

// libjpeg-turbo's compress through the libjpeg API with the quantisation and Huffman tables of
// our JFIF header, so that both encoders do the same work: `dct` JDCT_ISLOW (as TurboJPEG's
// default) or JDCT_IFAST.
Work LibjpegEncode(PictureKind kind, J_DCT_METHOD dct, Size frame = {}) {
  struct State {
    explicit State(Size s)
        : capacity(tjBufSize(s.width, s.height, TJSAMP_422)),
          buffer(static_cast<unsigned char*>(std::malloc(capacity))),
          rows(static_cast<std::size_t>(s.height)) {
      cinfo.err = jpeg_std_error(&error);
      jpeg_create_compress(&cinfo);
    }
    Bitmap picture;
    jpeg_compress_struct cinfo{};
    jpeg_error_mgr error{};
    unsigned long capacity;
    unsigned char* buffer;
    unsigned long size = 0;
    std::vector<JSAMPROW> rows;
    State(const State&) = delete;
    State& operator=(const State&) = delete;
    ~State() {
      jpeg_destroy_compress(&cinfo);
      std::free(buffer);
    }
  };
  auto st = std::make_shared<State>(frame);
  st->picture = MakePicture(kind, frame.width, frame.height);
  const std::size_t height = st->rows.size(), rowBytes = 3 * static_cast<std::size_t>(frame.width);
  for (std::size_t y = 0; y < height; ++y)  // bottom-up: the top row is the last in memory
    st->rows[y] = st->picture.data() + (height - 1 - y) * rowBytes;
  return {[st, dct, frame] {
            jpeg_compress_struct& c = st->cinfo;
            // jpeg_mem_dest writes into the buffer as long as it is large enough
            st->size = st->capacity;
            jpeg_mem_dest(&c, &st->buffer, &st->size);
            c.image_width = static_cast<JDIMENSION>(frame.width);
            c.image_height = static_cast<JDIMENSION>(frame.height);
            c.input_components = 3;
            c.in_color_space = JCS_EXT_BGR;
            jpeg_set_defaults(&c);
            c.dct_method = dct;
            c.comp_info[0].h_samp_factor = 2;
            c.comp_info[0].v_samp_factor = 1;
            for (int i = 1; i < 3; ++i)
              c.comp_info[i].h_samp_factor = c.comp_info[i].v_samp_factor = 1;
            SetTables(c);
            jpeg_start_compress(&c, TRUE);
            jpeg_write_scanlines(&c, st->rows.data(), static_cast<JDIMENSION>(st->rows.size()));
            jpeg_finish_compress(&c);
            benchmark::DoNotOptimize(st->buffer);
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

constexpr const char* Floor = "floor/memcpy_230400";

// One line per pair: both median times, ours/peer, and for works with an output size (the
// encodes) both sizes and their ratio. Pairs of works not run are left out.
void PrintRatios(const std::vector<std::pair<std::string, std::string>>& pairs,
                 const std::map<std::string, double>& times,
                 const std::map<std::string, Work>& works) {
  std::printf("%-42s %9s  %-42s %9s %9s %10s %10s %7s\n", "ours", "us", "peer", "us", "ours/peer",
              "our bytes", "peer bytes", "ratio");
  for (const auto& [ours, peer] : pairs) {
    const auto a = times.find(ours);
    const auto b = times.find(peer);
    if (a == times.end() || b == times.end()) continue;
    std::printf("%-42s %9.1f  %-42s %9.1f %9.3f", ours.c_str(), a->second / 1000.0, peer.c_str(),
                b->second / 1000.0, a->second / b->second);
    const double ourBytes = works.at(ours).bytes(), peerBytes = works.at(peer).bytes();
    if (ourBytes > 0 && peerBytes > 0)
      std::printf(" %10.0f %10.0f %7.3f", ourBytes, peerBytes, ourBytes / peerBytes);
    std::printf("\n");
  }
}

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  const KernelSet kernels = ChooseCodecKernels();  // as the programs do at start-up
  std::vector<std::pair<std::string, std::function<Work()>>> works;
  std::vector<std::pair<std::string, std::string>> pairs;
  works.push_back({Floor, Memcpy});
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
    // the same tables first (the fair pair), then TurboJPEG as its users call it
    works.push_back({"encode/ours/" + pic, [=] { return OurEncode(kind); }});
    works.push_back(
        {"encode/turbo_tables/" + pic, [=] { return LibjpegEncode(kind, JDCT_ISLOW); }});
    works.push_back(
        {"encode/turbo_tables_fast/" + pic, [=] { return LibjpegEncode(kind, JDCT_IFAST); }});
    works.push_back({"encode/turbo_q90/" + pic, [=] { return TurboEncode(kind, 0); }});
    works.push_back(
        {"encode/turbo_q90_fast/" + pic, [=] { return TurboEncode(kind, TJFLAG_FASTDCT); }});
    for (const char* peer : {"turbo_tables", "turbo_tables_fast", "turbo_q90", "turbo_q90_fast"})
      pairs.push_back({"encode/ours/" + pic, std::string("encode/") + peer + "/" + pic});
    works.push_back({"yuyv/ours/" + pic, [=] { return OurYuyv(kind); }});
    works.push_back({"yuyv/libyuv/" + pic, [=] { return LibyuvYuyv(kind); }});
    pairs.push_back({"yuyv/ours/" + pic, "yuyv/libyuv/" + pic});
    pairs.push_back({"yuyv/ours/" + pic, Floor});
  }
  // The larger sizes cameras offer, the natural picture: decode in both samplings, encode
  // against the same tables.
  for (const Size size : {Size{640, 480, 1}, Size{1280, 720, 1}}) {
    const std::string dims = std::to_string(size.width) + "x" + std::to_string(size.height);
    for (int sampling : {1, 2}) {
      const Size frame{size.width, size.height, sampling};
      const std::string tag = "natural/" + dims + (sampling == 1 ? "/422" : "/420");
      works.push_back(
          {"decode/ours/" + tag, [=] { return OurDecode(PictureKind::Natural, 0, frame); }});
      works.push_back({"decode/turbo_default/" + tag,
                       [=] { return TurboDecode(PictureKind::Natural, 0, 0, frame); }});
      works.push_back({"decode/turbo_fast/" + tag, [=] {
                         return TurboDecode(PictureKind::Natural, 0,
                                            TJFLAG_FASTDCT | TJFLAG_FASTUPSAMPLE, frame);
                       }});
      pairs.push_back({"decode/ours/" + tag, "decode/turbo_default/" + tag});
      pairs.push_back({"decode/ours/" + tag, "decode/turbo_fast/" + tag});
    }
    const std::string tag = "natural/" + dims;
    works.push_back({"encode/ours/" + tag, [=] { return OurEncode(PictureKind::Natural, size); }});
    works.push_back({"encode/turbo_tables/" + tag,
                     [=] { return LibjpegEncode(PictureKind::Natural, JDCT_ISLOW, size); }});
    works.push_back({"encode/turbo_tables_fast/" + tag,
                     [=] { return LibjpegEncode(PictureKind::Natural, JDCT_IFAST, size); }});
    pairs.push_back({"encode/ours/" + tag, "encode/turbo_tables/" + tag});
    pairs.push_back({"encode/ours/" + tag, "encode/turbo_tables_fast/" + tag});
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

  const std::string machine =
      "CPU: " + CpuModel() + "\ncodec kernel set: " + KernelSetName(kernels);
  std::printf("%s\n", machine.c_str());
  std::map<std::string, Work> prepared;
  for (const auto& [name, make] : works) {
    const Work& work = prepared.emplace(name, make()).first->second;
    benchmark::RegisterBenchmark(name.c_str(), Run, work);
  }
  RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  std::printf("\n%s\n", machine.c_str());
  PrintRatios(pairs, reporter.Medians(), prepared);
  benchmark::Shutdown();
  return 0;
}
