// The viewer's paint against Qt drawing the shared picture itself: the client window copies
// displayBitmap (bottom-up BGR) top row first into its own RGB32 picture, doubled when
// maximised, and blits that; the peer draws a QImage over displayBitmap through a flipping
// (and, doubled, scaling) transform without smoothing, as a window could without the copy.
// Both render into an RGB32 image of the client's size, offscreen. memcpy of one bitmap is the
// floor. The ratio is of wall time: Qt spreads the transformed draw over its own threads,
// whose work the CPU time of the calling thread does not show.
#include <benchmark/benchmark.h>

#include <QApplication>
#include <QImage>
#include <QPainter>
#include <cstdio>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "DisplayBitmap.h"
#include "DisplayWindow.h"
#include "Viewer.h"

namespace {

void FillPicture() {
  for (std::size_t i = 0; i < DisplayBitmapSize; ++i)
    codecContext.displayBitmap.bytes[i] = static_cast<std::uint8_t>(i * 31 + i / 960);
}

void OurPaint(benchmark::State& state, int factor) {
  FillPicture();
  ClientWindow client(nullptr);
  const BlitCorner corner = factor == 1 ? NormalCorner : DoubleCorner;
  client.SetCorner(corner);
  client.resize(corner.x, corner.y);
  QImage target(corner.x, corner.y, QImage::Format_RGB32);
  for (auto _ : state) {
    client.render(&target);
    benchmark::DoNotOptimize(target.constBits());
  }
}

void QtTransformPaint(benchmark::State& state, int factor) {
  FillPicture();
  QImage target(320 * factor, 240 * factor, QImage::Format_RGB32);
  for (auto _ : state) {
    QPainter painter(&target);
    painter.setRenderHint(QPainter::SmoothPixmapTransform, false);
    painter.translate(0, 240 * factor);
    painter.scale(factor, -factor);
    QImage picture(codecContext.displayBitmap.bytes, int{DisplayWidth}, int{DisplayHeight},
                   qsizetype{DisplayRowBytes}, QImage::Format_BGR888);
    painter.drawImage(0, 0, picture);
    painter.end();
    benchmark::DoNotOptimize(target.constBits());
  }
}

void Memcpy(benchmark::State& state) {
  std::vector<std::uint8_t> out(DisplayBitmapSize);
  for (auto _ : state) {
    std::memcpy(out.data(), codecContext.displayBitmap.bytes, DisplayBitmapSize);
    benchmark::DoNotOptimize(out.data());
  }
}

class MedianReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const Run& run : runs)
      if (!run.error_occurred) times_[run.benchmark_name()] = run.GetAdjustedRealTime();
    ConsoleReporter::ReportRuns(runs);
  }
  std::map<std::string, double> times_;
};

}  // namespace

int main(int argc, char** argv) {
  qputenv("QT_QPA_PLATFORM", "offscreen");
  QApplication app(argc, argv);
  benchmark::Initialize(&argc, argv);
  benchmark::RegisterBenchmark("floor/memcpy_230400", Memcpy);
  benchmark::RegisterBenchmark("paint/ours/1x", OurPaint, 1);
  benchmark::RegisterBenchmark("paint/qt_transform/1x", QtTransformPaint, 1);
  benchmark::RegisterBenchmark("paint/ours/2x", OurPaint, 2);
  benchmark::RegisterBenchmark("paint/qt_transform/2x", QtTransformPaint, 2);
  MedianReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  std::printf("\n%-24s %-28s %8s\n", "ours", "peer", "ours/peer");
  for (const char* size : {"1x", "2x"}) {
    std::string ours = std::string("paint/ours/") + size;
    std::string peer = std::string("paint/qt_transform/") + size;
    if (reporter.times_.count(ours) && reporter.times_.count(peer))
      std::printf("%-24s %-28s %8.3f\n", ours.c_str(), peer.c_str(),
                  reporter.times_[ours] / reporter.times_[peer]);
  }
  benchmark::Shutdown();
  return 0;
}
