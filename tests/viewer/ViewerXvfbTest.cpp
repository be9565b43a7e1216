// The real camshow in a real window: Xvfb with openbox, camsim streaming a half-white picture.
// A screenshot shows the menu bar with both items and the picture; Alt+S (sent by xdotool, as a
// user would press it) writes the snapshot files.
#include <gtest/gtest.h>

#include <QImage>
#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "Harness.h"

namespace {

namespace fs = std::filesystem;
using harness::Child;
using Clock = std::chrono::steady_clock;

std::vector<unsigned char> HalfWhiteYuyv() {
  std::vector<unsigned char> f(320 * 240 * 2);
  for (std::size_t row = 0; row < 240; ++row)
    for (std::size_t i = 0; i < 640; i += 2) {
      f[row * 640 + i] = row < 120 ? 235 : 16;
      f[row * 640 + i + 1] = 128;
    }
  return f;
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
                                 "-nolisten", "tcp"},
        std::vector<std::string>{}, dir_.Path());
    std::optional<std::string> display = xvfb_->ReadLine();
    ASSERT_TRUE(display) << xvfb_->Stderr();
    display_ = "DISPLAY=:" + *display;
    // openbox drops the map request of a window that appears while it is still starting (any
    // X client's, not only camshow's: the window stays unmapped, with no WM_STATE). Its
    // start-up command runs once it manages windows; camshow starts only after that.
    openbox_ = std::make_unique<Child>(
        "openbox",
        std::vector<std::string>{"/usr/bin/openbox", "--startup", "/bin/echo openbox: started"},
        std::vector<std::string>{display_}, dir_.Path());
    ASSERT_TRUE(openbox_->WaitFor("openbox: started")) << openbox_->Stderr();
  }

  std::string Xdotool(const std::vector<std::string>& args) {
    std::vector<std::string> argv = {"/usr/bin/xdotool"};
    argv.insert(argv.end(), args.begin(), args.end());
    return RunTool(argv, {display_}, dir_.Path());
  }

  QImage WindowShot(const std::string& window) {
    fs::path shot = dir_.Path() / "shot.png";
    RunTool({"/usr/bin/import", "-window", window, shot.string()}, {display_}, dir_.Path());
    return QImage(QString::fromStdString(shot.string())).convertToFormat(QImage::Format_RGB32);
  }

  harness::TempDir dir_;
  std::unique_ptr<Child> xvfb_;
  std::unique_ptr<Child> openbox_;
  std::string display_;
};

TEST_F(XvfbTest, ScreenshotAndAltS) {
  harness::WriteFile(dir_.Path() / "half.yuyv", HalfWhiteYuyv());
  harness::Camsim camsim({"--formats", "yuyv", "--frames", (dir_.Path() / "half.yuyv").string()},
                         dir_.Path());
  Child viewer("camshow", {CAMSHOW_PATH},
               {display_, "USBCALLS_REMOTE=127.0.0.1:" + std::to_string(camsim.Port()),
                "LSAN_OPTIONS=print_suppressions=0:suppressions=" LSAN_SUPPRESSIONS,
                "TSAN_OPTIONS=suppressions=" TSAN_SUPPRESSIONS},
               dir_.Path());

  std::string window = Xdotool({"search", "--sync", "--onlyvisible", "--name", "^CamShow 0!0$"});
  window = window.substr(0, window.find('\n'));
  ASSERT_FALSE(window.empty());

  // The picture arrives some frames after the window appears: look until it is there.
  QImage shot;
  const auto deadline = Clock::now() + harness::EventTimeout;
  for (;;) {
    shot = WindowShot(window);
    ASSERT_FALSE(shot.isNull());
    if (shot.height() >= 240 && qGray(shot.pixel(shot.width() / 2, shot.height() - 20)) < 50 &&
        qGray(shot.pixel(shot.width() / 2, shot.height() - 230)) > 200)
      break;
    ASSERT_LT(Clock::now(), deadline) << "no picture in the window";
  }
  // The client area is 320 x 240 under a menu bar.
  EXPECT_EQ(shot.width(), 320);
  const int menuHeight = shot.height() - 240;
  EXPECT_GT(menuHeight, 10);
  // The menu bar carries text: dark glyph pixels on its light background, in the left part
  // where the two items sit.
  int dark = 0, light = 0;
  for (int y = 0; y < menuHeight; ++y)
    for (int x = 0; x < 160; ++x) (qGray(shot.pixel(x, y)) < 100 ? dark : light)++;
  EXPECT_GT(dark, 40);
  EXPECT_GT(light, dark);

  Xdotool({"windowactivate", "--sync", window});
  Xdotool({"key", "--clearmodifiers", "alt+s"});
  const auto fileDeadline = Clock::now() + harness::EventTimeout;
  while (!(fs::exists(dir_.Path() / "camshow.bmp") && fs::exists(dir_.Path() / "camshow.jpg") &&
           fs::file_size(dir_.Path() / "camshow.bmp") == 230'426u)) {
    ASSERT_LT(Clock::now(), fileDeadline) << "Alt+S wrote no snapshot";
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  std::vector<unsigned char> bmp = harness::ReadFile(dir_.Path() / "camshow.bmp");
  EXPECT_GT(bmp.back(), 200);  // the picture's top row, last in the file, is white

  // Alt+T: the next frame as it came, here the YUYV picture camsim streams.
  Xdotool({"key", "--clearmodifiers", "alt+t"});
  while (!(fs::exists(dir_.Path() / "camshow.raw") &&
           fs::file_size(dir_.Path() / "camshow.raw") == 153'600u)) {
    ASSERT_LT(Clock::now(), fileDeadline) << "Alt+T wrote no test shot";
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  EXPECT_TRUE(harness::ReadFile(dir_.Path() / "camshow.raw") == HalfWhiteYuyv());

  // Alt+F4 is openbox's close: the viewer ends with 0.
  Xdotool({"key", "--clearmodifiers", "alt+F4"});
  EXPECT_EQ(viewer.Wait(), 0) << viewer.Stderr();
}

}  // namespace
