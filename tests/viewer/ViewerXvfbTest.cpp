// The real camshow in a real window: Xvfb with openbox, camsim streaming a half-white picture.
// A screenshot shows the menu bar with both items and the picture; Alt+S (sent by xdotool, as a
// user would press it) writes the snapshot files. A stop signal during start-up (the display not
// answering yet, the "not found" question on screen) ends camshow as one after it does. The X
// server killed under a running camshow ends it through its shutdown.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/types.h>

#include <QImage>
#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "FreePort.h"
#include "Harness.h"

namespace {

namespace fs = std::filesystem;
using harness::Child;
using Clock = std::chrono::steady_clock;

std::vector<unsigned char> HalfWhiteYuyv(std::size_t width, std::size_t height) {
  std::vector<unsigned char> f(width * height * 2);
  for (std::size_t row = 0; row < height; ++row)
    for (std::size_t i = 0; i < 2 * width; i += 2) {
      f[row * 2 * width + i] = row < height / 2 ? 235 : 16;
      f[row * 2 * width + i + 1] = 128;
    }
  return f;
}

// A signal set from /proc/<pid>/status ("SigBlk", "ShdPnd", ...) as a bit mask, bit n-1 for
// signal n; nothing once the process has gone.
std::optional<std::uint64_t> SignalSet(pid_t pid, const std::string& field) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(status, line))
    if (line.rfind(field + ":", 0) == 0)
      return std::stoull(line.substr(field.size() + 1), nullptr, 16);
  return std::nullopt;
}

// Waits until the set `field` of process `pid` holds `signal` (or no longer does).
bool WaitForSignalSet(pid_t pid, const std::string& field, int signal, bool held) {
  const std::uint64_t bit = std::uint64_t{1} << (signal - 1);
  const auto deadline = Clock::now() + harness::EventTimeout;
  for (;;) {
    const std::optional<std::uint64_t> set = SignalSet(pid, field);
    if (set && ((*set & bit) != 0) == held) return true;
    if (!set || Clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
}

// Runs a short command to its end and answers its output.
std::string RunTool(const std::vector<std::string>& argv, const std::vector<std::string>& env,
                    const fs::path& dir) {
  Child child("tool", argv, env, dir);
  std::string out;
  while (std::optional<std::string> line = child.ReadLine()) out += *line + "\n";
  EXPECT_EQ(child.Wait(), 0) << argv[0] << " " << (argv.size() > 1 ? argv[1] : "") << ": "
                             << child.Stderr();
  return out;
}

class XvfbTest : public ::testing::Test {
 protected:
  void SetUp() override {
    xvfb_ = std::make_unique<Child>(
        "xvfb",
        std::vector<std::string>{"/usr/bin/Xvfb", "-displayfd", "1", "-screen", "0", "1024x768x24",
                                 "-nolisten", "tcp", "-noreset"},
        std::vector<std::string>{}, dir_.Path());
    std::optional<std::string> display = xvfb_->ReadLine();
    ASSERT_TRUE(display) << xvfb_->Stderr();
    display_ = "DISPLAY=:" + *display;
    // openbox keeps the X events that reach it while it starts queued until another one
    // comes, so a window mapped then may stay unmapped for good: camshow starts only once
    // openbox has carried out a request.
    openbox_ = std::make_unique<Child>("openbox", std::vector<std::string>{"/usr/bin/openbox"},
                                       std::vector<std::string>{display_}, dir_.Path());
    RunTool({WAIT_WINDOW_MANAGER}, {display_}, dir_.Path());
    ASSERT_FALSE(HasFailure()) << "openbox does not carry out requests: " << openbox_->Stderr();
  }

  // camshow on this display, its camera at the loopback `port`.
  std::unique_ptr<Child> StartCamshow(unsigned port, const std::vector<std::string>& options = {}) {
    std::vector<std::string> argv{CAMSHOW_PATH};
    argv.insert(argv.end(), options.begin(), options.end());
    return std::make_unique<Child>(
        "camshow", argv,
        std::vector<std::string>{
            display_, "USBCALLS_REMOTE=127.0.0.1:" + std::to_string(port),
            "LSAN_OPTIONS=print_suppressions=0:suppressions=" LSAN_SUPPRESSIONS,
            "TSAN_OPTIONS=suppressions=" TSAN_SUPPRESSIONS},
        dir_.Path());
  }

  std::string Xdotool(const std::vector<std::string>& args) {
    std::vector<std::string> argv = {"/usr/bin/xdotool"};
    argv.insert(argv.end(), args.begin(), args.end());
    return RunTool(argv, {display_}, dir_.Path());
  }

  // The window as `import` saves it (a grey picture as a grayscale PNG), read pixel by pixel:
  // a conversion of a picture of 640 x 480 would run on Qt's own threads, which
  // ThreadSanitizer cannot follow in this process.
  QImage WindowShot(const std::string& window) {
    fs::path shot = dir_.Path() / "shot.png";
    RunTool({"/usr/bin/import", "-window", window, shot.string()}, {display_}, dir_.Path());
    return QImage(QString::fromStdString(shot.string()));
  }

  harness::TempDir dir_;
  std::unique_ptr<Child> xvfb_;
  std::unique_ptr<Child> openbox_;
  std::string display_;
};

// The picture's size: 320 x 240, and 640 x 480 (/s), which the window holds at 1:1.
struct ShotCase {
  const char* name;
  std::size_t width;
  std::size_t height;
};

class ScreenshotTest : public XvfbTest, public ::testing::WithParamInterface<ShotCase> {};

TEST_P(ScreenshotTest, ScreenshotAndAltS) {
  const std::size_t width = GetParam().width, height = GetParam().height;
  const int w = static_cast<int>(width), h = static_cast<int>(height);
  const std::string size = std::to_string(width) + "x" + std::to_string(height);
  const fs::path frames = dir_.Path() / ("half." + size + ".yuyv");
  harness::WriteFile(frames, HalfWhiteYuyv(width, height));
  harness::Camsim camsim(
      {"--formats", "yuyv", "--sizes", "320x240,640x480", "--frames", frames.string()},
      dir_.Path());
  std::unique_ptr<Child> started =
      StartCamshow(camsim.Port(), width == 320 ? std::vector<std::string>{}
                                               : std::vector<std::string>{"/s" + size});
  Child& viewer = *started;

  std::string window = Xdotool({"search", "--sync", "--onlyvisible", "--name", "^CamShow 0!0$"});
  window = window.substr(0, window.find('\n'));
  ASSERT_FALSE(window.empty());

  // The picture arrives some frames after the window appears: look until it is there.
  QImage shot;
  const auto deadline = Clock::now() + harness::EventTimeout;
  for (;;) {
    shot = WindowShot(window);
    ASSERT_FALSE(shot.isNull());
    if (shot.height() >= h && qGray(shot.pixel(shot.width() / 2, shot.height() - 20)) < 50 &&
        qGray(shot.pixel(shot.width() / 2, shot.height() - h + 10)) > 200)
      break;
    ASSERT_LT(Clock::now(), deadline) << "no picture in the window";
  }
  // The client area is the picture's size under a menu bar.
  EXPECT_EQ(shot.width(), w);
  const int menuHeight = shot.height() - h;
  EXPECT_GT(menuHeight, 10);
  EXPECT_LT(menuHeight, 60);
  // The menu bar carries text: dark glyph pixels on its light background, in the left part
  // where the two items sit.
  int dark = 0, light = 0;
  for (int y = 0; y < menuHeight; ++y)
    for (int x = 0; x < 160; ++x) (qGray(shot.pixel(x, y)) < 100 ? dark : light)++;
  EXPECT_GT(dark, 40);
  EXPECT_GT(light, dark);

  Xdotool({"windowactivate", "--sync", window});
  Xdotool({"key", "--clearmodifiers", "alt+s"});
  const std::uintmax_t bmpSize = 26 + 3 * width * height;  // rows of 3 x width: no padding
  const auto fileDeadline = Clock::now() + harness::EventTimeout;
  while (!(fs::exists(dir_.Path() / "camshow.bmp") && fs::exists(dir_.Path() / "camshow.jpg") &&
           fs::file_size(dir_.Path() / "camshow.bmp") == bmpSize)) {
    ASSERT_LT(Clock::now(), fileDeadline) << "Alt+S wrote no snapshot";
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  std::vector<unsigned char> bmp = harness::ReadFile(dir_.Path() / "camshow.bmp");
  EXPECT_EQ(bmp[18] | bmp[19] << 8, w);
  EXPECT_EQ(bmp[20] | bmp[21] << 8, h);
  EXPECT_LT(bmp[26], 40);      // the picture's bottom row, first in the file, is black
  EXPECT_GT(bmp.back(), 200);  // the picture's top row, last in the file, is white
  // camshow.jpg at the picture's size, once it is whole (it may be written after the bitmap).
  QImage jpeg;
  while ((jpeg = QImage(QString::fromStdString((dir_.Path() / "camshow.jpg").string()), "JPEG"))
             .isNull()) {
    ASSERT_LT(Clock::now(), fileDeadline) << "camshow.jpg unreadable";
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  EXPECT_EQ(jpeg.size(), QSize(w, h));

  // Alt+T: the next frame as it came, here the YUYV picture camsim streams.
  Xdotool({"key", "--clearmodifiers", "alt+t"});
  while (!(fs::exists(dir_.Path() / "camshow.raw") &&
           fs::file_size(dir_.Path() / "camshow.raw") == 2 * width * height)) {
    ASSERT_LT(Clock::now(), fileDeadline) << "Alt+T wrote no test shot";
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  EXPECT_TRUE(harness::ReadFile(dir_.Path() / "camshow.raw") == HalfWhiteYuyv(width, height));

  // Alt+F4 is openbox's close: the viewer ends with 0.
  Xdotool({"key", "--clearmodifiers", "alt+F4"});
  EXPECT_EQ(viewer.Wait(), 0) << viewer.Stderr();
}

INSTANTIATE_TEST_SUITE_P(Sizes, ScreenshotTest,
                         ::testing::Values(ShotCase{"Qvga", 320, 240}, ShotCase{"Vga", 640, 480}),
                         [](const auto& param) { return std::string(param.param.name); });

// ---- The window system lost ----------------------------------------------------------------

enum class LossPoint {
  WhileStreaming,         // the picture on screen
  WhileTheObtainBoxIsUp,  // the camera gone: the obtain thread waits for its box's answer
  AfterAScriptReturned,   // the script's result box up, a command it started still running
};

struct LossCase {
  const char* name;
  LossPoint point;
  int status;  // camshow's exit status
};

void PrintTo(const LossCase& c, std::ostream* os) { *os << c.name; }

class WindowSystemLossTest : public XvfbTest, public ::testing::WithParamInterface<LossCase> {
 protected:
  // Waits until `count` windows titled like camshow's are on screen (the window, then a box).
  bool WaitForWindows(std::size_t count) {
    const auto deadline = Clock::now() + harness::EventTimeout;
    for (;;) {
      const std::string found =
          Xdotool({"search", "--sync", "--onlyvisible", "--name", "^CamShow 0!0$"});
      if (static_cast<std::size_t>(std::count(found.begin(), found.end(), '\n')) >= count)
        return true;
      if (Clock::now() > deadline) return false;
    }
  }
};

// The X server dies under a running camshow: the viewer ends through its shutdown, the camera
// released by the stop sequence (its streaming interface set back to alternate setting 0), with
// the status of what ended it, instead of Qt's exit() destroying objects under its threads; a
// command the script left running ends with it.
TEST_P(WindowSystemLossTest, EndsThroughTheShutdown) {
  const LossCase& c = GetParam();
  std::vector<std::string> options = {"-v"};
  if (c.point == LossPoint::WhileTheObtainBoxIsUp) options.push_back("--drop-after=20");
  harness::Camsim camsim(options, dir_.Path());
  pid_t background = 0;
  if (c.point == LossPoint::AfterAScriptReturned) {
    ASSERT_EQ(mkfifo((dir_.Path() / "ready").c_str(), 0600), 0);
    harness::WriteText(dir_.Path() / "camshow.cmd",
                       "/* */\n'sleep 311 & echo $! > ready'\nreturn 'x'\n");
  }
  std::unique_ptr<Child> viewer = StartCamshow(camsim.Port());
  ASSERT_TRUE(WaitForWindows(1)) << viewer->Stderr();
  if (c.point == LossPoint::AfterAScriptReturned) {
    std::string window = Xdotool({"search", "--sync", "--onlyvisible", "--name", "^CamShow 0!0$"});
    window = window.substr(0, window.find('\n'));
    Xdotool({"windowactivate", "--sync", window});
    Xdotool({"key", "--clearmodifiers", "alt+s"});
    background = harness::PidFromFifo(dir_.Path() / "ready");
    ASSERT_GT(background, 0) << viewer->Stderr();
  }
  if (c.point != LossPoint::WhileStreaming) {
    ASSERT_TRUE(WaitForWindows(2)) << viewer->Stderr();
  }

  const auto killed = Clock::now();
  xvfb_->Kill(SIGKILL);
  const int status = viewer->Wait();
  const auto ms =
      std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - killed).count();
  RecordProperty("ms_to_end", static_cast<int>(ms));
  std::printf("camshow ended %lld ms after its X server\n", static_cast<long long>(ms));
  EXPECT_EQ(status, c.status) << viewer->Stderr();
  EXPECT_NE(viewer->Stderr().find("The X11 connection broke"), std::string::npos)
      << viewer->Stderr();

  if (background != 0) {
    EXPECT_TRUE(harness::Ends(background)) << "the script's command outlived camshow";
  }
  if (c.point != LossPoint::WhileTheObtainBoxIsUp) {
    camsim.Stop(SIGTERM);
    std::ifstream log(dir_.Path() / "camsim.err");
    const std::string text{std::istreambuf_iterator<char>(log), std::istreambuf_iterator<char>()};
    EXPECT_NE(text.find("control 01 0b 0000 0001"), std::string::npos)
        << "the streaming interface was not set back to alternate setting 0";
  }
}

INSTANTIATE_TEST_SUITE_P(
    Losses, WindowSystemLossTest,
    ::testing::Values(LossCase{"WhileStreaming", LossPoint::WhileStreaming, 1},
                      LossCase{"WhileTheObtainBoxIsUp", LossPoint::WhileTheObtainBoxIsUp, 5},
                      LossCase{"AfterAScriptReturned", LossPoint::AfterAScriptReturned, 1}),
    [](const auto& param) { return std::string(param.param.name); });

// ---- A stop signal during start-up ------------------------------------------------------

enum class StartPoint {
  BeforeTheDisplayAnswers,  // the X server stopped while camshow connects to it
  WhileTheRetryBoxIsUp,     // no camera: the "not found" question waits for an answer
};

struct StartupStopCase {
  const char* name;
  StartPoint point;
  bool camera;
  int signal;
};

void PrintTo(const StartupStopCase& c, std::ostream* os) { *os << c.name; }

class StartupStopTest : public XvfbTest, public ::testing::WithParamInterface<StartupStopCase> {};

// A stop signal at any point of start-up ends camshow as one after it does: through the exit
// path, with status 0, instead of going on to run.
TEST_P(StartupStopTest, EndsTheViewer) {
  const StartupStopCase& c = GetParam();
  std::unique_ptr<harness::Camsim> camsim;
  if (c.camera) camsim = std::make_unique<harness::Camsim>(std::vector<std::string>{}, dir_.Path());
  const unsigned port = camsim ? static_cast<unsigned>(camsim->Port()) : FreePort();

  if (c.point == StartPoint::BeforeTheDisplayAnswers) {
    xvfb_->Kill(SIGSTOP);
    std::unique_ptr<Child> viewer = StartCamshow(port);
    // Sent once camshow blocks it (before that it would end the process at once), and the
    // display answers only once camshow's signal thread has taken it: the signal meets the
    // start before the window system is reached.
    ASSERT_TRUE(WaitForSignalSet(viewer->Pid(), "SigBlk", c.signal, true)) << viewer->Stderr();
    viewer->Kill(c.signal);
    const bool taken = WaitForSignalSet(viewer->Pid(), "ShdPnd", c.signal, false);
    xvfb_->Kill(SIGCONT);
    ASSERT_TRUE(taken) << viewer->Stderr();
    EXPECT_EQ(viewer->Wait(), 0) << viewer->Stderr();
  } else {
    std::unique_ptr<Child> viewer = StartCamshow(port);
    std::string box = Xdotool({"search", "--sync", "--onlyvisible", "--name", "^CamShow 0!0$"});
    ASSERT_FALSE(box.empty()) << viewer->Stderr();
    viewer->Kill(c.signal);
    EXPECT_EQ(viewer->Wait(), 0) << viewer->Stderr();
  }
}

INSTANTIATE_TEST_SUITE_P(
    Stops, StartupStopTest,
    ::testing::Values(
        StartupStopCase{"TermBeforeTheDisplay", StartPoint::BeforeTheDisplayAnswers, true, SIGTERM},
        StartupStopCase{"HupBeforeTheDisplayNoCamera", StartPoint::BeforeTheDisplayAnswers, false,
                        SIGHUP},
        StartupStopCase{"IntWhileTheRetryBoxIsUp", StartPoint::WhileTheRetryBoxIsUp, false, SIGINT},
        StartupStopCase{"TermWhileTheRetryBoxIsUp", StartPoint::WhileTheRetryBoxIsUp, false,
                        SIGTERM}),
    [](const auto& param) { return std::string(param.param.name); });

}  // namespace
