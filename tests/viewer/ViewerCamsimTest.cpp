// camshow end to end against camsim, offscreen: the probe runs the program with an observer
// that reports every box, the window, each pass of the supply thread and each menu command, and
// answers boxes and triggers commands on request.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <QImage>
#include <chrono>
#include <cstdio>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "ChildProcess.h"
#include "FreePort.h"
#include "Harness.h"

namespace {

namespace fs = std::filesystem;
using harness::Camsim;
using harness::Child;

constexpr const char* Title = "CamShow 0!0";
constexpr std::size_t YuyvSize = 320 * 240 * 2;

// A 320 x 240 picture (or one of width x height) whose upper half is white and lower half black
// (or the other way round).
std::vector<unsigned char> HalfWhiteYuyv(bool whiteOnTop = true, std::size_t width = 320,
                                         std::size_t height = 240) {
  std::vector<unsigned char> f(width * height * 2);
  for (std::size_t row = 0; row < height; ++row) {
    unsigned char y = (row < height / 2) == whiteOnTop ? 235 : 16;
    for (std::size_t i = 0; i < 2 * width; i += 2) {
      f[row * 2 * width + i] = y;
      f[row * 2 * width + i + 1] = 128;
    }
  }
  return f;
}

// A 320 x 240 picture (or one of width x height) as a baseline JFIF file, made by
// libjpeg-turbo's cjpeg: 4:2:2, or the luma sampling given ("2x2": 4:2:0).
fs::path JpegOf(const fs::path& dir, const std::string& name,
                const std::function<unsigned char(int row, int byte)>& pixel, int width = 320,
                int height = 240, const char* sampling = "2x1") {
  fs::path ppm = dir / (name + ".ppm"), jpg = dir / (name + ".jpg");
  std::string header = "P6\n" + std::to_string(width) + " " + std::to_string(height) + "\n255\n";
  std::vector<unsigned char> bytes(header.begin(), header.end());
  for (int row = 0; row < height; ++row)
    for (int x = 0; x < width * 3; ++x) bytes.push_back(pixel(row, x));
  harness::WriteFile(ppm, bytes);
  const pid_t cjpeg = testsupport::StartChild({"/usr/bin/cjpeg", "-sample", sampling, "-quality",
                                               "90", "-outfile", jpg.string(), ppm.string()});
  EXPECT_EQ(testsupport::WaitChild(cjpeg, 60'000), 0);
  return jpg;
}

// The half-white picture.
fs::path HalfWhiteJpeg(const fs::path& dir) {
  return JpegOf(dir, "half", [](int row, int) -> unsigned char { return row < 120 ? 255 : 0; });
}

// Noise: a frame of many packets.
fs::path NoiseJpeg(const fs::path& dir) {
  return JpegOf(dir, "noise", [](int row, int byte) -> unsigned char {
    const auto n = static_cast<unsigned>(row * 7919 + byte * 104729);
    return static_cast<unsigned char>(n * 2654435761u >> 24);
  });
}

using harness::Ends;
using harness::PidFromFifo;

class ViewerTest : public ::testing::Test {
 protected:
  fs::path Dir() const { return dir_.Path(); }

  void StartCamsim(const std::vector<std::string>& options, int port = 0) {
    camsim_ = std::make_unique<Camsim>(options, Dir(), port);
  }

  Child& StartViewer(const std::vector<std::string>& args = {}, int port = -1,
                     const std::vector<std::string>& wrapper = {}) {
    std::vector<std::string> argv = wrapper;
    argv.push_back(PROBE_PATH);
    argv.insert(argv.end(), args.begin(), args.end());
    if (port < 0) port = camsim_->Port();
    viewer_ = std::make_unique<Child>(
        "camshow", argv,
        std::vector<std::string>{"QT_QPA_PLATFORM=offscreen",
                                 "USBCALLS_REMOTE=127.0.0.1:" + std::to_string(port),
                                 "TSAN_OPTIONS=suppressions=" TSAN_SUPPRESSIONS},
        Dir());
    return *viewer_;
  }

  // The window is up and has shown a picture.
  void WaitForPicture() {
    ASSERT_TRUE(viewer_->WaitFor("WINDOW ")) << viewer_->Stderr();
    ASSERT_TRUE(viewer_->WaitFor("PASS shown")) << viewer_->Stderr();
  }

  // Closes the window; the program must end with 0 and show no box on the way.
  void CloseAndExpectCleanEnd() {
    viewer_->Send("close");
    std::optional<std::string> line;
    while ((line = viewer_->ReadLine()) && *line != "EXIT") {
      EXPECT_NE(line->rfind("BOX ", 0), 0u) << *line;
    }
    EXPECT_TRUE(line.has_value()) << "no EXIT; stderr:\n" << viewer_->Stderr();
    EXPECT_EQ(viewer_->Wait(), 0) << viewer_->Stderr();
  }

  std::optional<std::string> NextBox() { return viewer_->WaitFor("BOX "); }

  // camsim is killed under the stream: the obtain thread's box, with Retry and Cancel.
  void LoseTheCamera() {
    camsim_->Stop(SIGKILL);
    std::optional<std::string> box = NextBox();
    ASSERT_TRUE(box) << viewer_->Stderr();
    const std::string prefix = std::string("BOX Critical Retry,Cancel/2 ") + Title + "|[";
    EXPECT_EQ(box->rfind(prefix, 0), 0u) << *box;
    EXPECT_EQ(box->substr(prefix.size() + 8), "] Obtain Thread error!") << *box;
  }

  harness::TempDir dir_;
  std::unique_ptr<Camsim> camsim_;
  std::unique_ptr<Child> viewer_;
};

TEST_F(ViewerTest, TitleAndMenuBar) {
  StartCamsim({});
  StartViewer();
  std::optional<std::string> window = viewer_->WaitFor("WINDOW ");
  ASSERT_TRUE(window) << viewer_->Stderr();
  EXPECT_EQ(*window, std::string("WINDOW ") + Title + "|&Snapshot|&Testshot");
  ASSERT_TRUE(viewer_->WaitFor("PASS shown"));
  CloseAndExpectCleanEnd();
}

// The mean grey of the client area after `passes` more frames were shown.
double MeanGreyAfter(Child& viewer, const fs::path& dir, int passes) {
  for (int i = 0; i < passes; ++i) EXPECT_TRUE(viewer.WaitFor("PASS shown")) << viewer.Stderr();
  viewer.Send("grab " + (dir / "grab.png").string());
  EXPECT_TRUE(viewer.WaitFor("GRABBED "));
  QImage grab(QString::fromStdString((dir / "grab.png").string()));
  double sum = 0;
  for (int y = 0; y < grab.height(); ++y)
    for (int x = 0; x < grab.width(); ++x) sum += qGray(grab.pixel(x, y));
  return sum / (grab.width() * grab.height());
}

// Alt+C: the camera settings dialog lists the controls; a slider moved changes the picture at
// once, Reset brings the defaults back; a control the camera refuses is shown as such, and the
// menu bar keeps its two items.
TEST_F(ViewerTest, CameraSettingsDialogChangesThePicture) {
  StartCamsim({"--formats", "yuyv", "--fault-control-stall=hue"});
  StartViewer({"--control", "brightness=300"});
  std::optional<std::string> window = viewer_->WaitFor("WINDOW ");
  ASSERT_TRUE(window) << viewer_->Stderr();
  EXPECT_EQ(*window, std::string("WINDOW ") + Title + "|&Snapshot|&Testshot");
  const double neutral = MeanGreyAfter(*viewer_, Dir(), 2);

  viewer_->Send("settings");
  std::optional<std::string> settings = viewer_->WaitFor("SETTINGS ");
  ASSERT_TRUE(settings) << viewer_->Stderr();
  EXPECT_EQ(settings->rfind("SETTINGS Camera settings|brightness=0|contrast=50|Hue=refused|", 0),
            0u)
      << *settings;
  EXPECT_NE(settings->find("|white_balance_automatic=1|"), std::string::npos) << *settings;
  EXPECT_NE(settings->find("|auto_exposure=3|"), std::string::npos) << *settings;

  viewer_->Send("set brightness 60");
  std::optional<std::string> status = viewer_->WaitFor("STATUS");
  ASSERT_TRUE(status);
  EXPECT_EQ(*status, "STATUS ");
  EXPECT_GT(MeanGreyAfter(*viewer_, Dir(), 3), neutral + 25);  // the bright bars clip

  viewer_->Send("reset");
  ASSERT_TRUE(viewer_->WaitFor("STATUS"));
  settings = viewer_->WaitFor("SETTINGS ");
  ASSERT_TRUE(settings);
  EXPECT_EQ(settings->rfind("SETTINGS Camera settings|brightness=0|", 0), 0u) << *settings;
  EXPECT_NEAR(MeanGreyAfter(*viewer_, Dir(), 3), neutral, 3);
  CloseAndExpectCleanEnd();
  // The --control value out of range was told on standard error; the stream ran all along.
  EXPECT_NE(viewer_->Stderr().find("camshow: brightness=300: out of range -64..64"),
            std::string::npos)
      << viewer_->Stderr();
}

// A camera with 49 frame sizes in each format, 320 x 240 last: its report is 4,401 bytes long.
TEST_F(ViewerTest, CameraWithAReportOverFourKibibytesShowsItsPicture) {
  std::string sizes;
  for (int i = 0; i < 49; ++i)
    if (i != 14) sizes += std::to_string(96 + 16 * i) + "x" + std::to_string(72 + 12 * i) + ",";
  StartCamsim({"--sizes", sizes + "320x240"});
  StartViewer();
  WaitForPicture();
  CloseAndExpectCleanEnd();
}

struct OrientationCase {
  const char* name;
  const char* format;
};

class OrientationTest : public ViewerTest, public ::testing::WithParamInterface<OrientationCase> {};

TEST_P(OrientationTest, FirstFrameRowOnTop) {
  fs::path frames;
  if (std::string(GetParam().format) == "yuyv") {
    frames = Dir() / "half.yuyv";
    harness::WriteFile(frames, HalfWhiteYuyv());
  } else {
    frames = HalfWhiteJpeg(Dir());
  }
  StartCamsim({"--formats", GetParam().format, "--frames", frames.string()});
  StartViewer();
  WaitForPicture();
  viewer_->Send("grab " + (Dir() / "grab.png").string());
  ASSERT_TRUE(viewer_->WaitFor("GRABBED "));
  QImage grab(QString::fromStdString((Dir() / "grab.png").string()));
  ASSERT_EQ(grab.width(), 320);
  ASSERT_EQ(grab.height(), 240);
  for (int x : {0, 160, 319}) {
    EXPECT_GT(qGray(grab.pixel(x, 0)), 200) << "top row, x " << x;
    EXPECT_GT(qGray(grab.pixel(x, 100)), 200) << "row 100, x " << x;
    EXPECT_LT(qGray(grab.pixel(x, 140)), 50) << "row 140, x " << x;
    EXPECT_LT(qGray(grab.pixel(x, 239)), 50) << "bottom row, x " << x;
  }
  CloseAndExpectCleanEnd();
}

INSTANTIATE_TEST_SUITE_P(Cameras, OrientationTest,
                         ::testing::Values(OrientationCase{"Mjpeg", "mjpeg"},
                                           OrientationCase{"Yuyv", "yuyv"}),
                         [](const auto& param) { return std::string(param.param.name); });

// The snapshot files of a half-white YUYV picture, and the script's result in its box.
TEST_F(ViewerTest, SnapshotWritesFilesAndShowsScriptResult) {
  harness::WriteFile(Dir() / "half.yuyv", HalfWhiteYuyv());
  harness::WriteText(Dir() / "camshow.cmd",
                     "/* */\n"
                     "parse arg value\n"
                     "'echo ran >> ran.txt'\n"
                     "return 'saved' stream('camshow.jpg', 'c', 'query size') arg(1, 'O')\n");
  StartCamsim({"--formats", "yuyv", "--frames", (Dir() / "half.yuyv").string()});
  StartViewer();
  WaitForPicture();
  viewer_->Send("snapshot");
  std::optional<std::string> box = NextBox();
  ASSERT_TRUE(box) << viewer_->Stderr();

  std::vector<unsigned char> jpg = harness::ReadFile(Dir() / "camshow.jpg");
  EXPECT_EQ(*box, std::string("BOX Information Ok/1 ") + Title + "|saved " +
                      std::to_string(jpg.size()) + " 1");
  viewer_->Send("answer Ok");
  ASSERT_TRUE(viewer_->WaitFor("SHOT snapshot"));

  std::vector<unsigned char> bmp = harness::ReadFile(Dir() / "camshow.bmp");
  ASSERT_EQ(bmp.size(), 230'426u);
  const unsigned char header[26] = {'B', 'M', 0x1A, 0x84, 0x03, 0,    0, 0,   0, 0, 26, 0,  0,
                                    0,   12,  0,    0,    0,    0x40, 1, 240, 0, 1, 0,  24, 0};
  EXPECT_TRUE(std::equal(header, header + 26, bmp.begin()));
  // Bottom-up: the first pixel row in the file is the picture's bottom (black) row.
  EXPECT_LT(bmp[26], 40);
  EXPECT_GT(bmp[bmp.size() - 1], 215);

  ASSERT_GT(jpg.size(), 640u + 2u);
  EXPECT_EQ(jpg[0], 0xFF);
  EXPECT_EQ(jpg[1], 0xD8);
  EXPECT_EQ(std::string(jpg.begin() + 24, jpg.begin() + 37), "Tev's CamShow");
  EXPECT_EQ(jpg[jpg.size() - 2], 0xFF);
  EXPECT_EQ(jpg[jpg.size() - 1], 0xD9);
  // An independent decoder reads the picture the right way up.
  QImage decoded(QString::fromStdString((Dir() / "camshow.jpg").string()), "JPEG");
  ASSERT_EQ(decoded.size(), QSize(320, 240));
  EXPECT_GT(qGray(decoded.pixel(160, 10)), 200);
  EXPECT_LT(qGray(decoded.pixel(160, 230)), 50);

  EXPECT_EQ(harness::ReadFile(Dir() / "ran.txt").size(), 4u);
  // A second snapshot replaces the files and runs the script again.
  viewer_->Send("snapshot");
  ASSERT_TRUE(NextBox());
  viewer_->Send("answer Ok");
  ASSERT_TRUE(viewer_->WaitFor("SHOT snapshot"));
  EXPECT_EQ(harness::ReadFile(Dir() / "ran.txt").size(), 8u);
  EXPECT_EQ(fs::file_size(Dir() / "camshow.bmp"), 230'426u);
  CloseAndExpectCleanEnd();
}

// The interpreter's helper process killed between two snapshots: the next snapshot runs the
// script all the same, and its box tells once what became of the helper.
TEST_F(ViewerTest, KilledScriptHelperIsToldAndTheNextSnapshotRunsTheScript) {
  // The helper is the parent of the interpreter's process, which is the parent of the process
  // that runs the shell.
  harness::WriteText(Dir() / "camshow.cmd",
                     "/* */\n"
                     "'p=$(awk ''{print $4}'' /proc/$PPID/stat); awk ''{print $4}'' /proc/$p/stat"
                     " > helper.txt; echo ran >> ran.txt'\n"
                     "return 'ran'\n");
  StartCamsim({"--formats", "mjpeg"});
  StartViewer();
  WaitForPicture();
  const std::string plain = std::string("BOX Information Ok/1 ") + Title + "|ran";
  viewer_->Send("snapshot");
  ASSERT_EQ(NextBox(), plain) << viewer_->Stderr();
  viewer_->Send("answer Ok");
  ASSERT_TRUE(viewer_->WaitFor("SHOT snapshot"));

  const std::vector<unsigned char> told = harness::ReadFile(Dir() / "helper.txt");
  const pid_t helper = std::atoi(std::string(told.begin(), told.end()).c_str());
  ASSERT_GT(helper, 0);
  const int pidfd = static_cast<int>(syscall(SYS_pidfd_open, helper, 0));
  ASSERT_GE(pidfd, 0);
  ASSERT_EQ(kill(helper, SIGKILL), 0);
  pollfd died{pidfd, POLLIN, 0};
  ASSERT_EQ(poll(&died, 1, 60'000), 1);
  close(pidfd);

  viewer_->Send("snapshot");
  EXPECT_EQ(NextBox(), std::string("BOX Warning Ok/1 ") + Title +
                           "|ran\\nThe REXX helper (process " + std::to_string(helper) +
                           ") ended, killed by signal 9; a new one was started.")
      << viewer_->Stderr();
  viewer_->Send("answer Ok");
  ASSERT_TRUE(viewer_->WaitFor("SHOT snapshot"));
  viewer_->Send("snapshot");
  EXPECT_EQ(NextBox(), plain);
  viewer_->Send("answer Ok");
  ASSERT_TRUE(viewer_->WaitFor("SHOT snapshot"));
  EXPECT_EQ(harness::ReadFile(Dir() / "ran.txt").size(), 12u);
  CloseAndExpectCleanEnd();
}

// Closing the window while the script's box waits for OK: the box is answered by the shutdown,
// the supply thread ends and the program ends with 0.
TEST_F(ViewerTest, CloseWhileResultBoxIsOpen) {
  harness::WriteText(Dir() / "camshow.cmd", "/* */\nreturn 'still open'\n");
  StartCamsim({"--formats", "mjpeg"});
  StartViewer();
  WaitForPicture();
  viewer_->Send("snapshot");
  ASSERT_TRUE(NextBox());
  viewer_->Send("close");
  EXPECT_TRUE(viewer_->WaitFor("EXIT")) << viewer_->Stderr();
  EXPECT_EQ(viewer_->Wait(), 0) << viewer_->Stderr();
}

struct QuietScriptCase {
  const char* name;
  const char* script;  // nullptr: no camshow.cmd at all
};

class QuietScriptTest : public ViewerTest, public ::testing::WithParamInterface<QuietScriptCase> {};

TEST_P(QuietScriptTest, ShowsNoBox) {
  if (GetParam().script != nullptr) harness::WriteText(Dir() / "camshow.cmd", GetParam().script);
  StartCamsim({"--formats", "mjpeg"});
  StartViewer();
  WaitForPicture();
  viewer_->Send("snapshot");
  std::optional<std::string> line;
  while ((line = viewer_->ReadLine()) && *line != "SHOT snapshot") {
    EXPECT_NE(line->rfind("BOX ", 0), 0u) << *line;
  }
  ASSERT_TRUE(line) << viewer_->Stderr();
  EXPECT_EQ(fs::file_size(Dir() / "camshow.bmp"), 230'426u);
  EXPECT_TRUE(fs::exists(Dir() / "camshow.jpg"));
  CloseAndExpectCleanEnd();
}

INSTANTIATE_TEST_SUITE_P(Scripts, QuietScriptTest,
                         ::testing::Values(QuietScriptCase{"EmptyResult", "/* */\nreturn ''\n"},
                                           QuietScriptCase{"NoResult", "/* */\nexit\n"},
                                           QuietScriptCase{"SyntaxError",
                                                           "/* */\nsay 'unterminated\n"},
                                           QuietScriptCase{"Missing", nullptr}),
                         [](const auto& param) { return std::string(param.param.name); });

struct TestshotCase {
  const char* name;
  const char* format;
  bool raw;  // /x
};

class TestshotTest : public ViewerTest, public ::testing::WithParamInterface<TestshotCase> {};

TEST_P(TestshotTest, WritesTheFrameAsItCame) {
  fs::path frames;
  std::vector<unsigned char> expected;
  if (std::string(GetParam().format) == "yuyv") {
    frames = Dir() / "half.yuyv";
    expected = HalfWhiteYuyv();
    harness::WriteFile(frames, expected);
  } else {
    frames = HalfWhiteJpeg(Dir());
    expected = harness::ReadFile(frames);
  }
  StartCamsim({"--formats", GetParam().format, "--frames", frames.string()});
  StartViewer(GetParam().raw ? std::vector<std::string>{"/x"} : std::vector<std::string>{});
  ASSERT_TRUE(viewer_->WaitFor("WINDOW "));
  ASSERT_TRUE(viewer_->WaitFor("PASS "));
  viewer_->Send("testshot");
  ASSERT_TRUE(viewer_->WaitFor("SHOT testshot")) << viewer_->Stderr();
  std::vector<unsigned char> raw = harness::ReadFile(Dir() / "camshow.raw");
  if (GetParam().raw) {
    // Whole packets, payload headers included, cut at exactly one YUYV frame's size.
    ASSERT_EQ(raw.size(), YuyvSize);
    EXPECT_EQ(raw[0], 12) << "a packet begins with its 12-byte payload header";
  } else {
    EXPECT_TRUE(raw == expected) << "camshow.raw holds " << raw.size() << " bytes";
  }
  EXPECT_FALSE(fs::exists(Dir() / "camshow.bmp"));
  CloseAndExpectCleanEnd();
}

INSTANTIATE_TEST_SUITE_P(Cameras, TestshotTest,
                         ::testing::Values(TestshotCase{"Mjpeg", "mjpeg", false},
                                           TestshotCase{"Yuyv", "yuyv", false},
                                           TestshotCase{"YuyvRawPackets", "yuyv", true},
                                           TestshotCase{"MjpegRawPackets", "mjpeg", true}),
                         [](const auto& param) { return std::string(param.param.name); });

struct DamageCase {
  const char* name;
  const char* fault;
};

class DamagedFrameTest : public ViewerTest, public ::testing::WithParamInterface<DamageCase> {};

// Every second frame loses data on the way (a payload flagged ERR, a failed packet) and still
// ends in its end-of-image marker. Such a frame never reaches the supply thread: every test shot,
// which takes the next frame before any check, is the camera's picture byte for byte.
TEST_P(DamagedFrameTest, NeverReachesTheSupplyThread) {
  const fs::path jpeg = NoiseJpeg(Dir());
  const std::vector<unsigned char> expected = harness::ReadFile(jpeg);
  ASSERT_GT(expected.size(), 4 * 3072u) << "a frame of a few packets";
  StartCamsim({"--formats", "mjpeg", "--frames", jpeg.string(), GetParam().fault});
  StartViewer();
  WaitForPicture();
  for (int shot = 0; shot < 6; ++shot) {
    viewer_->Send("testshot");
    ASSERT_TRUE(viewer_->WaitFor("SHOT testshot")) << viewer_->Stderr();
    std::vector<unsigned char> raw = harness::ReadFile(Dir() / "camshow.raw");
    EXPECT_TRUE(raw == expected) << "shot " << shot << ": " << raw.size() << " bytes";
  }
  CloseAndExpectCleanEnd();
}

INSTANTIATE_TEST_SUITE_P(Faults, DamagedFrameTest,
                         ::testing::Values(DamageCase{"ErrBit", "--fault-err=2"},
                                           DamageCase{"FailedPacket", "--fault-failed-packet=2"}),
                         [](const auto& param) { return std::string(param.param.name); });

// Every second frame lacks its APP0 segment: those are dropped, and a snapshot asked for is
// taken from a frame that is shown.
TEST_F(ViewerTest, FramesWithoutApp0AreDroppedAndSnapshotWaits) {
  StartCamsim({"--formats", "mjpeg", "--fault-no-app0=2"});
  StartViewer();
  ASSERT_TRUE(viewer_->WaitFor("WINDOW "));
  ASSERT_TRUE(viewer_->WaitFor("PASS dropped")) << viewer_->Stderr();
  viewer_->Send("snapshot");
  ASSERT_TRUE(viewer_->WaitFor("SHOT snapshot"));
  // The pass that took the snapshot ends as shown.
  std::optional<std::string> pass = viewer_->WaitFor("PASS ");
  ASSERT_TRUE(pass);
  EXPECT_EQ(*pass, "PASS shown");
  CloseAndExpectCleanEnd();
}

TEST_F(ViewerTest, NoSnapshotWhileEveryFrameIsRejected) {
  StartCamsim({"--formats", "mjpeg", "--fault-no-app0=1"});
  StartViewer();
  ASSERT_TRUE(viewer_->WaitFor("WINDOW "));
  viewer_->Send("snapshot");
  for (int i = 0; i < 10; ++i) {
    std::optional<std::string> line = viewer_->ReadLine();
    ASSERT_TRUE(line) << viewer_->Stderr();
    EXPECT_EQ(*line, "PASS dropped");
  }
  EXPECT_FALSE(fs::exists(Dir() / "camshow.bmp"));
  // A test shot still takes the next frame, rejected or not: it replaces the pending snapshot.
  viewer_->Send("testshot");
  ASSERT_TRUE(viewer_->WaitFor("SHOT testshot"));
  std::vector<unsigned char> raw = harness::ReadFile(Dir() / "camshow.raw");
  ASSERT_GT(raw.size(), 4u);
  EXPECT_FALSE(raw[2] == 0xFF && raw[3] == 0xE0);
  CloseAndExpectCleanEnd();
}

// A camshow.bmp that another program holds locked is not written and is named in the box; the
// JPEG file and the script still follow.
TEST_F(ViewerTest, LockedBmpStillGivesJpegAndScript) {
  harness::WriteText(Dir() / "camshow.cmd", "/* */\nreturn 'script ran'\n");
  harness::WriteText(Dir() / "camshow.bmp", "held by another program");
  int held = open((Dir() / "camshow.bmp").c_str(), O_RDWR);
  ASSERT_GE(held, 0);
  ASSERT_EQ(flock(held, LOCK_EX), 0);
  StartCamsim({"--formats", "mjpeg"});
  StartViewer();
  WaitForPicture();
  viewer_->Send("snapshot");
  std::optional<std::string> box = NextBox();
  ASSERT_TRUE(box) << viewer_->Stderr();
  EXPECT_EQ(*box, std::string("BOX Warning Ok/1 ") + Title +
                      "|script ran\\n[00000020] camshow.bmp not saved!");
  viewer_->Send("answer Ok");
  ASSERT_TRUE(viewer_->WaitFor("SHOT snapshot"));
  std::vector<unsigned char> bmp = harness::ReadFile(Dir() / "camshow.bmp");
  EXPECT_EQ(std::string(bmp.begin(), bmp.end()), "held by another program");
  std::vector<unsigned char> jpg = harness::ReadFile(Dir() / "camshow.jpg");
  ASSERT_GT(jpg.size(), 642u);
  EXPECT_EQ(jpg[jpg.size() - 1], 0xD9);
  close(held);
  CloseAndExpectCleanEnd();
}

TEST_F(ViewerTest, RetryFindsCameraStartedAfterTheQuestion) {
  const int port = static_cast<int>(FreePort());
  StartViewer({}, port);
  std::optional<std::string> box = NextBox();
  ASSERT_TRUE(box) << viewer_->Stderr();
  EXPECT_EQ(*box, std::string("BOX Warning Retry,Cancel/2 ") + Title + "|UVC Webcam not found!");
  StartCamsim({}, port);
  viewer_->Send("answer Retry");
  WaitForPicture();
  CloseAndExpectCleanEnd();
}

TEST_F(ViewerTest, CancelInNotFoundEnds) {
  StartViewer({}, static_cast<int>(FreePort()));
  ASSERT_TRUE(NextBox());
  viewer_->Send("answer Cancel");
  EXPECT_TRUE(viewer_->WaitFor("EXIT"));
  EXPECT_EQ(viewer_->Wait(), 2) << viewer_->Stderr();
  for (const std::string& line : viewer_->Seen()) EXPECT_NE(line.rfind("WINDOW", 0), 0u);
}

TEST_F(ViewerTest, NoAlternateSettingIsFrameSizeError) {
  StartCamsim({});
  StartViewer({"/i0"});
  std::optional<std::string> box = NextBox();
  ASSERT_TRUE(box) << viewer_->Stderr();
  EXPECT_EQ(*box, std::string("BOX Critical Cancel/1 ") + Title + "|[00000000] Frame Size error!");
  viewer_->Send("answer Cancel");
  EXPECT_TRUE(viewer_->WaitFor("EXIT"));
  EXPECT_EQ(viewer_->Wait(), 3) << viewer_->Stderr();
}

// A frame size the camera lacks is the format error with the sizes it offers; one it has,
// larger than the codec's pictures, is refused as a size the viewer does not show. Either ends
// the viewer.
TEST_F(ViewerTest, SizeOptionMissingOrNotShownIsABox) {
  const struct {
    const char* option;
    std::vector<std::string> parts;
  } cases[] = {
      {"/s1280x720",
       {"|[4875683F] Stream Format error!",
        "1280x720: No Frame of that Size! The camera offers: "
        "YUYV (format 1) 640x480 320x240 160x120 2048x1024; MJPG "
        "(format 2) 640x480 320x240 160x120 2048x1024"}},
      {"--size=2048x1024", {"|Frame Size not shown, at most 1920 x 1088: 2048x1024"}},
  };
  StartCamsim({"--sizes", "640x480,320x240,160x120,2048x1024"});
  for (const auto& c : cases) {
    StartViewer({c.option});
    std::optional<std::string> box = NextBox();
    ASSERT_TRUE(box) << c.option << ": " << viewer_->Stderr();
    EXPECT_EQ(box->rfind(std::string("BOX Critical Cancel/1 ") + Title + "|", 0), 0u) << *box;
    for (const std::string& part : c.parts) EXPECT_NE(box->find(part), std::string::npos) << *box;
    viewer_->Send("answer Cancel");
    EXPECT_TRUE(viewer_->WaitFor("EXIT"));
    EXPECT_EQ(viewer_->Wait(), 3) << viewer_->Stderr();
  }
}

// A camera that is found but cannot be opened (the scripted USB fake answers the open with an
// error): the box has no code prefix.
TEST_F(ViewerTest, OpenFailureIsDeviceDriverOpenError) {
  viewer_ = std::make_unique<Child>(
      "camshow",
      std::vector<std::string>{FAKE_PROBE_PATH,
                               std::string("--fake-report=") + UVC_DESCRIPTORS +
                                   "/logitech-046d_082d-hd-pro-webcam-c920.bin",
                               "--fake-open-result=0x4005"},
      std::vector<std::string>{"QT_QPA_PLATFORM=offscreen",
                               "TSAN_OPTIONS=suppressions=" TSAN_SUPPRESSIONS},
      Dir());
  std::optional<std::string> box = NextBox();
  ASSERT_TRUE(box) << viewer_->Stderr();
  EXPECT_EQ(*box, std::string("BOX Critical Cancel/1 ") + Title + "|Device Driver Open error!");
  viewer_->Send("answer Cancel");
  EXPECT_TRUE(viewer_->WaitFor("EXIT"));
  EXPECT_EQ(viewer_->Wait(), 4) << viewer_->Stderr();
  for (const std::string& line : viewer_->Seen()) EXPECT_NE(line.rfind("WINDOW", 0), 0u);
}

TEST_F(ViewerTest, StalledCameraIsObtainTimeout) {
  StartCamsim({"--fault-stall=3"});
  StartViewer();
  WaitForPicture();
  std::optional<std::string> box = NextBox();
  ASSERT_TRUE(box) << viewer_->Stderr();
  EXPECT_EQ(*box, std::string("BOX Critical Retry,Cancel/2 ") + Title +
                      "|[00000280] Obtain Thread error!");
  viewer_->Send("answer Cancel");
  EXPECT_TRUE(viewer_->WaitFor("EXIT")) << viewer_->Stderr();
  EXPECT_EQ(viewer_->Wait(), 5) << viewer_->Stderr();
}

// Closing the window while the obtain thread's box waits: shutdown answers the box, so the
// stop sequence, which waits for the obtain thread, does not hang.
TEST_F(ViewerTest, CloseWhileObtainErrorBoxIsOpen) {
  StartCamsim({"--fault-stall=2"});
  StartViewer();
  WaitForPicture();
  ASSERT_TRUE(NextBox()) << viewer_->Stderr();
  viewer_->Send("close");
  EXPECT_TRUE(viewer_->WaitFor("EXIT")) << viewer_->Stderr();
  EXPECT_EQ(viewer_->Wait(), 5) << viewer_->Stderr();
}

TEST_F(ViewerTest, CameraGoneIsObtainError) {
  StartCamsim({});
  StartViewer();
  WaitForPicture();
  LoseTheCamera();
  viewer_->Send("answer Cancel");
  EXPECT_TRUE(viewer_->WaitFor("EXIT"));
  EXPECT_EQ(viewer_->Wait(), 5) << viewer_->Stderr();
}

struct RetryCase {
  const char* name;
  bool backLate;  // the first Retry finds no camera: the search asks again, as at start-up
};

class RetryTest : public ViewerTest, public ::testing::WithParamInterface<RetryCase> {};

// The camera goes away and comes back on the same address with another picture: Retry in the
// obtain thread's box finds and opens it again, and the window shows the new camera's picture.
TEST_P(RetryTest, AfterTheCameraCameBackShowsTheNewStream) {
  harness::WriteFile(Dir() / "upper.yuyv", HalfWhiteYuyv());
  harness::WriteFile(Dir() / "lower.yuyv", HalfWhiteYuyv(false));
  StartCamsim({"--formats", "yuyv", "--frames", (Dir() / "upper.yuyv").string()});
  const int port = camsim_->Port();
  StartViewer();
  WaitForPicture();
  LoseTheCamera();

  if (GetParam().backLate) {
    viewer_->Send("answer Retry");
    std::optional<std::string> box = NextBox();
    ASSERT_TRUE(box) << viewer_->Stderr();
    EXPECT_EQ(*box, std::string("BOX Warning Retry,Cancel/2 ") + Title + "|UVC Webcam not found!");
  }
  StartCamsim({"--formats", "yuyv", "--frames", (Dir() / "lower.yuyv").string()}, port);
  viewer_->Send("answer Retry");
  // A pass of the lost stream may still end after its box came; each later pass is looked at
  // until the window shows the new picture, which must come before the deadline.
  const auto deadline = std::chrono::steady_clock::now() + harness::EventTimeout;
  bool newPicture = false;
  while (!newPicture && std::chrono::steady_clock::now() < deadline) {
    ASSERT_TRUE(viewer_->WaitFor("PASS shown")) << viewer_->Stderr();
    viewer_->Send("grab " + (Dir() / "grab.png").string());
    ASSERT_TRUE(viewer_->WaitFor("GRABBED "));
    QImage grab(QString::fromStdString((Dir() / "grab.png").string()));
    ASSERT_EQ(grab.size(), QSize(320, 240));
    // The top half of the new picture is black, its lower half white.
    newPicture = qGray(grab.pixel(160, 10)) < 50 && qGray(grab.pixel(160, 230)) > 200;
  }
  EXPECT_TRUE(newPicture) << "the window never showed the new camera's picture";
  CloseAndExpectCleanEnd();
}

INSTANTIATE_TEST_SUITE_P(Camera, RetryTest,
                         ::testing::Values(RetryCase{"BackBeforeRetry", false},
                                           RetryCase{"BackAfterTheSearchAsked", true}),
                         [](const auto& param) { return std::string(param.param.name); });

struct Geometry {
  int ax, ay, aw, ah;  // the screen's available area
  int x, y, w, h;      // the frame
  int cw, ch;          // the client area
};

std::optional<Geometry> AskGeometry(Child& viewer) {
  viewer.Send("geometry");
  std::optional<std::string> line = viewer.WaitFor("GEOMETRY ");
  Geometry g{};
  if (!line || std::sscanf(line->c_str(), "GEOMETRY %d %d %d %d %d %d %d %d %d %d", &g.ax, &g.ay,
                           &g.aw, &g.ah, &g.x, &g.y, &g.w, &g.h, &g.cw, &g.ch) != 10)
    return std::nullopt;
  return g;
}

// Asks for the geometry until `done` holds of it, for at most 30 s: a state change reaches the
// window some turns of its event loop later, and the window then applies its own rule from a
// timer of its own, so one answer may still show the state before. Returns the last answer.
template <typename Done>
std::optional<Geometry> AwaitGeometry(Child& viewer, Done done) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  std::optional<Geometry> g = AskGeometry(viewer);
  while (g && !done(*g) && std::chrono::steady_clock::now() < deadline) g = AskGeometry(viewer);
  return g;
}

// The window system's maximise: double size centred in the available area (the offscreen
// screen is large enough); asked again, it returns to 1:1. Minimising keeps the size.
TEST_F(ViewerTest, MaximiseDoublesAndAgainRestores) {
  StartCamsim({});
  StartViewer();
  WaitForPicture();
  std::optional<Geometry> normal = AskGeometry(*viewer_);
  ASSERT_TRUE(normal);
  EXPECT_EQ(normal->cw, 320);
  EXPECT_EQ(normal->ch, 240);
  const int frameW = normal->w, frameH = normal->h;
  ASSERT_GE(normal->aw, frameW + 320);
  ASSERT_GE(normal->ah, frameH + 240);

  viewer_->Send("maximise");
  std::optional<Geometry> doubled = AskGeometry(*viewer_);
  ASSERT_TRUE(doubled);
  EXPECT_EQ(doubled->cw, 640);
  EXPECT_EQ(doubled->ch, 480);
  EXPECT_EQ(doubled->w, frameW + 320);
  EXPECT_EQ(doubled->h, frameH + 240);
  EXPECT_EQ(doubled->x, doubled->ax + (doubled->aw - doubled->w) / 2);
  EXPECT_EQ(doubled->y, doubled->ay + (doubled->ah - doubled->h) / 2);
  viewer_->Send("grab " + (Dir() / "double.png").string());
  ASSERT_TRUE(viewer_->WaitFor("GRABBED "));
  EXPECT_EQ(QImage(QString::fromStdString((Dir() / "double.png").string())).size(),
            QSize(640, 480));

  viewer_->Send("maximise");
  std::optional<Geometry> restored = AskGeometry(*viewer_);
  ASSERT_TRUE(restored);
  EXPECT_EQ(restored->cw, 320);
  EXPECT_EQ(restored->ch, 240);
  EXPECT_EQ(restored->w, frameW);
  EXPECT_EQ(restored->h, frameH);

  viewer_->Send("minimise");
  viewer_->Send("unminimise");
  std::optional<Geometry> back = AskGeometry(*viewer_);
  ASSERT_TRUE(back);
  EXPECT_EQ(back->cw, 320);
  EXPECT_EQ(back->ch, 240);
  CloseAndExpectCleanEnd();
}

// Pictures of other sizes (the /s option): the window holds the picture at 1:1; a maximise
// doubles it only where twice its size fits the available area (the offscreen screen, 800 x 600,
// takes a doubled 162 x 120 but not a doubled 640 x 480, which stays 1:1, centred); the snapshot
// files are of the picture's size. 4:2:0 MJPEG frames are shown like 4:2:2 ones.
struct SizeCase {
  const char* name;
  const char* format;    // camsim's --formats
  const char* sampling;  // cjpeg's luma sampling of the MJPEG frames
  int width;
  int height;
};

class PictureSizeTest : public ViewerTest, public ::testing::WithParamInterface<SizeCase> {};

TEST_P(PictureSizeTest, WindowAndSnapshotFilesAtThePicturesSize) {
  const SizeCase& c = GetParam();
  const std::string size = std::to_string(c.width) + "x" + std::to_string(c.height);
  fs::path frames;
  if (std::string(c.format) == "yuyv") {
    frames = Dir() / ("half." + size + ".yuyv");
    harness::WriteFile(frames, HalfWhiteYuyv(true, static_cast<std::size_t>(c.width),
                                             static_cast<std::size_t>(c.height)));
  } else {
    const int half = c.height / 2;
    frames = JpegOf(
        Dir(), "half", [half](int row, int) -> unsigned char { return row < half ? 255 : 0; },
        c.width, c.height, c.sampling);
  }
  StartCamsim({"--formats", c.format, "--sizes", "320x240," + size, "--frames", frames.string()});
  StartViewer({"/s" + size});
  WaitForPicture();

  std::optional<Geometry> normal = AskGeometry(*viewer_);
  ASSERT_TRUE(normal);
  EXPECT_EQ(normal->cw, c.width);
  EXPECT_EQ(normal->ch, c.height);
  viewer_->Send("grab " + (Dir() / "grab.png").string());
  ASSERT_TRUE(viewer_->WaitFor("GRABBED "));
  const QImage grab = QImage(QString::fromStdString((Dir() / "grab.png").string()))
                          .convertToFormat(QImage::Format_RGB32);
  ASSERT_EQ(grab.size(), QSize(c.width, c.height));
  for (int x : {0, c.width / 2, c.width - 1}) {
    EXPECT_GT(qGray(grab.pixel(x, 0)), 200) << "top row, x " << x;
    EXPECT_GT(qGray(grab.pixel(x, c.height / 2 - 8)), 200) << "above the middle, x " << x;
    EXPECT_LT(qGray(grab.pixel(x, c.height / 2 + 8)), 50) << "below the middle, x " << x;
    EXPECT_LT(qGray(grab.pixel(x, c.height - 1)), 50) << "bottom row, x " << x;
  }

  const bool doubles = normal->aw >= normal->w + c.width && normal->ah >= normal->h + c.height;
  EXPECT_EQ(doubles, c.width < 320) << "the case's premise";
  viewer_->Send("maximise");
  std::optional<Geometry> maximised = AskGeometry(*viewer_);
  ASSERT_TRUE(maximised);
  const int factor = doubles ? 2 : 1;
  EXPECT_EQ(maximised->cw, factor * c.width);
  EXPECT_EQ(maximised->ch, factor * c.height);
  EXPECT_EQ(maximised->w, normal->w + (factor - 1) * c.width);
  EXPECT_EQ(maximised->h, normal->h + (factor - 1) * c.height);
  EXPECT_EQ(maximised->x, maximised->ax + (maximised->aw - maximised->w) / 2);
  EXPECT_EQ(maximised->y, maximised->ay + (maximised->ah - maximised->h) / 2);
  viewer_->Send("maximise");
  std::optional<Geometry> restored = AskGeometry(*viewer_);
  ASSERT_TRUE(restored);
  EXPECT_EQ(restored->cw, c.width);
  EXPECT_EQ(restored->w, normal->w);
  EXPECT_EQ(restored->h, normal->h);

  viewer_->Send("snapshot");
  ASSERT_TRUE(viewer_->WaitFor("SHOT snapshot")) << viewer_->Stderr();
  // The core header's width and height, and rows padded to a multiple of 4 bytes.
  const std::vector<unsigned char> bmp = harness::ReadFile(Dir() / "camshow.bmp");
  const std::size_t rowBytes = (3 * static_cast<std::size_t>(c.width) + 3) / 4 * 4;
  ASSERT_EQ(bmp.size(), 26 + rowBytes * static_cast<std::size_t>(c.height));
  const auto le = [&](std::size_t at, int bytes) {
    unsigned value = 0;
    for (int i = bytes - 1; i >= 0; --i) value = value << 8 | bmp[at + static_cast<std::size_t>(i)];
    return value;
  };
  EXPECT_EQ(le(2, 4), bmp.size());
  EXPECT_EQ(le(10, 4), 26u);
  EXPECT_EQ(le(14, 4), 12u);
  EXPECT_EQ(le(18, 2), static_cast<unsigned>(c.width));
  EXPECT_EQ(le(20, 2), static_cast<unsigned>(c.height));
  EXPECT_EQ(le(22, 2), 1u);
  EXPECT_EQ(le(24, 2), 24u);
  // Every frame is the same picture: the file holds exactly what the window shows.
  const QImage fromBmp = QImage(QString::fromStdString((Dir() / "camshow.bmp").string()), "BMP")
                             .convertToFormat(QImage::Format_RGB32);
  EXPECT_TRUE(fromBmp == grab) << "the BMP file is not the picture on screen";

  const std::vector<unsigned char> jpg = harness::ReadFile(Dir() / "camshow.jpg");
  ASSERT_GT(jpg.size(), 642u);
  // The SOF0's height and width.
  EXPECT_EQ(jpg[180] << 8 | jpg[181], c.height);
  EXPECT_EQ(jpg[182] << 8 | jpg[183], c.width);
  const QImage fromJpeg(QString::fromStdString((Dir() / "camshow.jpg").string()), "JPEG");
  ASSERT_EQ(fromJpeg.size(), QSize(c.width, c.height));
  for (int x : {0, c.width / 2, c.width - 1}) {
    EXPECT_GT(qGray(fromJpeg.pixel(x, 0)), 200) << "top row, x " << x;
    EXPECT_LT(qGray(fromJpeg.pixel(x, c.height - 1)), 50) << "bottom row, x " << x;
  }
  CloseAndExpectCleanEnd();
}

INSTANTIATE_TEST_SUITE_P(Sizes, PictureSizeTest,
                         ::testing::Values(SizeCase{"Yuyv640x480", "yuyv", "", 640, 480},
                                           SizeCase{"Mjpeg420At640x480", "mjpeg", "2x2", 640, 480},
                                           // 162 x 3 = 486 bytes a row: the BMP rows are padded
                                           SizeCase{"Yuyv162x120", "yuyv", "", 162, 120}),
                         [](const auto& param) { return std::string(param.param.name); });

struct RestoreCase {
  const char* name;
  const char* maximise;  // the probe's command for the maximise
  const char* restore;   // and for the maximise that returns
};

class RestoreTest : public ViewerTest, public ::testing::WithParamInterface<RestoreCase> {};

// Maximised (double size) and asked again: the frame returns to where it stood before, also
// when the window system moved it to the corner of the screen before it said "maximised", and
// when its report of a state change arrives only after the window has undone that state (a
// report taken for a new request would toggle the size once more).
TEST_P(RestoreTest, ReturnsToWhereTheWindowWas) {
  StartCamsim({});
  StartViewer();
  WaitForPicture();
  for (int round = 0; round < 3; ++round) {
    const int x = 40 + 53 * round, y = 30 + 37 * round;
    viewer_->Send("move " + std::to_string(x) + " " + std::to_string(y));
    std::optional<Geometry> before =
        AwaitGeometry(*viewer_, [&](const Geometry& g) { return g.x == x && g.y == y; });
    ASSERT_TRUE(before);
    ASSERT_EQ(before->x, x) << "round " << round;
    ASSERT_EQ(before->cw, 320) << "round " << round;
    viewer_->Send(GetParam().maximise);
    std::optional<Geometry> doubled =
        AwaitGeometry(*viewer_, [](const Geometry& g) { return g.cw == 640; });
    ASSERT_TRUE(doubled);
    EXPECT_EQ(doubled->cw, 640) << "round " << round;
    viewer_->Send(GetParam().restore);
    // Back at 1:1 where it stood; a restore to anywhere else stays there and fails below.
    std::optional<Geometry> after = AwaitGeometry(*viewer_, [&](const Geometry& g) {
      return g.cw == 320 && g.x == before->x && g.y == before->y;
    });
    ASSERT_TRUE(after);
    EXPECT_EQ(after->cw, 320) << "round " << round;
    EXPECT_EQ(after->x, before->x) << "round " << round;
    EXPECT_EQ(after->y, before->y) << "round " << round;
  }
  CloseAndExpectCleanEnd();
}

INSTANTIATE_TEST_SUITE_P(Maximise, RestoreTest,
                         ::testing::Values(RestoreCase{"StateOnly", "maximise", "maximise"},
                                           RestoreCase{"MovedFirst", "wmmaximise", "maximise"},
                                           RestoreCase{"ReportedLate", "latemaximise",
                                                       "latemaximise"}),
                         [](const auto& param) { return std::string(param.param.name); });

// A window manager's maximised geometry that arrives after the window has restored (the frame
// moved to the corner of the screen and sized to the whole area): the frame takes back its own
// size and the place where it stood.
TEST_F(ViewerTest, ForcedGeometrySnapsBackInPlace) {
  StartCamsim({});
  StartViewer();
  WaitForPicture();
  viewer_->Send("move 70 50");
  std::optional<Geometry> before =
      AwaitGeometry(*viewer_, [](const Geometry& g) { return g.x == 70 && g.y == 50; });
  ASSERT_TRUE(before);
  ASSERT_EQ(before->x, 70);
  viewer_->Send("wmresize");
  std::optional<Geometry> after = AwaitGeometry(*viewer_, [&](const Geometry& g) {
    return g.w == before->w && g.x == before->x && g.y == before->y;
  });
  ASSERT_TRUE(after);
  EXPECT_EQ(after->cw, 320);
  EXPECT_EQ(after->w, before->w);
  EXPECT_EQ(after->x, before->x);
  EXPECT_EQ(after->y, before->y);
  CloseAndExpectCleanEnd();
}

// ---- The script and the stop signals ------------------------------------------------------

struct ScriptStopCase {
  const char* name;
  int signal;  // 0: the window is closed
  const char* script;
  bool returns = false;  // the script returns: the end comes while its result box is up
};

// A script that tells the process id of what is running for it through the FIFO "ready": a
// command that sleeps, or (its parent) the interpreter itself in an endless loop.
constexpr const char* SleepingScript = "/* */\n'echo $$ > ready; exec sleep 30'\nreturn 'late'\n";
constexpr const char* LoopingScript = "/* */\n'echo $PPID > ready'\ndo forever; nop; end\n";
// One that leaves a command running in the background and returns.
constexpr const char* BackgroundScript = "/* */\n'sleep 311 & echo $! > ready'\nreturn 'x'\n";

class ScriptStopTest : public ViewerTest, public ::testing::WithParamInterface<ScriptStopCase> {};

// A stop signal or a closed window while the script runs, or after it has returned, ends camshow
// through its shutdown, as without a script (status 0, no crash), and what runs for the script
// ends with it, also a command it left in the background.
TEST_P(ScriptStopTest, EndsTheViewerAndTheScript) {
  ASSERT_EQ(mkfifo((Dir() / "ready").c_str(), 0600), 0);
  harness::WriteText(Dir() / "camshow.cmd", GetParam().script);
  StartCamsim({"--formats", "mjpeg"});
  StartViewer();
  WaitForPicture();
  viewer_->Send("snapshot");
  const pid_t running = PidFromFifo(Dir() / "ready");
  ASSERT_GT(running, 0) << viewer_->Stderr();
  if (GetParam().returns) {
    ASSERT_EQ(NextBox(), "BOX Information Ok/1 CamShow 0!0|x");
  }
  if (GetParam().signal != 0) {
    viewer_->Kill(GetParam().signal);
  } else {
    viewer_->Send("close");
  }
  EXPECT_TRUE(viewer_->WaitFor("EXIT")) << viewer_->Stderr();
  EXPECT_EQ(viewer_->Wait(), 0) << viewer_->Stderr();
  EXPECT_TRUE(Ends(running)) << "the script's process outlived the viewer";
}

INSTANTIATE_TEST_SUITE_P(
    Stops, ScriptStopTest,
    ::testing::Values(ScriptStopCase{"TermDuringCommand", SIGTERM, SleepingScript},
                      ScriptStopCase{"IntDuringLoop", SIGINT, LoopingScript},
                      ScriptStopCase{"HupDuringCommand", SIGHUP, SleepingScript},
                      ScriptStopCase{"CloseDuringCommand", 0, SleepingScript},
                      ScriptStopCase{"CloseDuringLoop", 0, LoopingScript},
                      ScriptStopCase{"TermAfterReturn", SIGTERM, BackgroundScript, true},
                      ScriptStopCase{"IntAfterReturn", SIGINT, BackgroundScript, true},
                      ScriptStopCase{"HupAfterReturn", SIGHUP, BackgroundScript, true},
                      ScriptStopCase{"CloseAfterReturn", 0, BackgroundScript, true}),
    [](const auto& param) { return std::string(param.param.name); });

// A viewer killed outright runs no shutdown at all; a command its script left in the background
// ends with it all the same.
TEST_F(ViewerTest, KilledViewerTakesTheScriptsCommandsWithIt) {
  ASSERT_EQ(mkfifo((Dir() / "ready").c_str(), 0600), 0);
  harness::WriteText(Dir() / "camshow.cmd", BackgroundScript);
  StartCamsim({"--formats", "mjpeg"});
  StartViewer();
  WaitForPicture();
  viewer_->Send("snapshot");
  const pid_t background = PidFromFifo(Dir() / "ready");
  ASSERT_GT(background, 0) << viewer_->Stderr();
  ASSERT_EQ(NextBox(), "BOX Information Ok/1 CamShow 0!0|x");
  viewer_->Kill(SIGKILL);
  EXPECT_EQ(viewer_->Wait(), -1);
  EXPECT_TRUE(Ends(background)) << "the script's command outlived the viewer";
}

// Without a script, too, a stop signal ends the viewer through its shutdown with 0.
TEST_F(ViewerTest, StopSignalEndsLikeClosing) {
  StartCamsim({});
  StartViewer();
  WaitForPicture();
  viewer_->Kill(SIGTERM);
  EXPECT_TRUE(viewer_->WaitFor("EXIT")) << viewer_->Stderr();
  EXPECT_EQ(viewer_->Wait(), 0) << viewer_->Stderr();
}

// ---- The result box --------------------------------------------------------------------------

struct ResultCase {
  const char* name;
  const char* script;
  const char* shown;  // the box text
};

class ResultTextTest : public ViewerTest, public ::testing::WithParamInterface<ResultCase> {};

TEST_P(ResultTextTest, ShowsTheTextAsItWasMeant) {
  harness::WriteText(Dir() / "camshow.cmd", GetParam().script);
  StartCamsim({"--formats", "mjpeg"});
  StartViewer();
  WaitForPicture();
  viewer_->Send("snapshot");
  std::optional<std::string> box = NextBox();
  ASSERT_TRUE(box) << viewer_->Stderr();
  EXPECT_EQ(*box, std::string("BOX Information Ok/1 ") + Title + "|" + GetParam().shown);
  viewer_->Send("answer Ok");
  ASSERT_TRUE(viewer_->WaitFor("SHOT snapshot"));
  CloseAndExpectCleanEnd();
}

INSTANTIATE_TEST_SUITE_P(
    Texts, ResultTextTest,
    ::testing::Values(ResultCase{"Utf8", "/* */\nreturn 'caf\xC3\xA9 \xE2\x98\x83 \xC3\xBC'\n",
                                 "caf\xC3\xA9 \xE2\x98\x83 \xC3\xBC"},
                      // Not UTF-8: every byte is a Latin-1 character (shown here as UTF-8).
                      ResultCase{"Latin1", "/* */\nreturn 'caf'd2c(233) 'ok'\n", "caf\xC3\xA9 ok"}),
    [](const auto& param) { return std::string(param.param.name); });

// A long result scrolls in a box no larger than the screen; a huge one is cut, with a mark.
TEST_F(ViewerTest, LongResultsFitTheScreenAndHugeOnesAreCut) {
  harness::WriteText(Dir() / "camshow.cmd",
                     "/* */\nif stream('huge', 'c', 'query exists') <> '' then\n"
                     "  return copies('x', 1000000)\n"
                     "text = ''\ndo i = 1 to 200; text = text || 'line' i || '0a'x; end\n"
                     "return text\n");
  StartCamsim({"--formats", "mjpeg"});
  StartViewer();
  WaitForPicture();
  viewer_->Send("snapshot");
  std::optional<std::string> box = NextBox();
  ASSERT_TRUE(box) << viewer_->Stderr();
  EXPECT_NE(box->find("line 200"), std::string::npos);
  viewer_->Send("boxsize");
  std::optional<std::string> size = viewer_->WaitFor("BOXSIZE ");
  ASSERT_TRUE(size);
  int w = 0, h = 0, aw = 0, ah = 0;
  ASSERT_EQ(std::sscanf(size->c_str(), "BOXSIZE %d %d %d %d", &w, &h, &aw, &ah), 4);
  EXPECT_LE(w, aw);
  EXPECT_LE(h, ah);
  viewer_->Send("answer Ok");
  ASSERT_TRUE(viewer_->WaitFor("SHOT snapshot"));

  harness::WriteText(Dir() / "huge", "");
  viewer_->Send("snapshot");
  box = NextBox();
  ASSERT_TRUE(box) << viewer_->Stderr();
  const std::string mark = "\\n[cut after 65536 bytes]";
  ASSERT_GT(box->size(), mark.size());
  EXPECT_EQ(box->substr(box->size() - mark.size()), mark);
  EXPECT_EQ(box->find("xxxx"), std::string("BOX Information Ok/1 ").size() + strlen(Title) + 1);
  viewer_->Send("answer Ok");
  ASSERT_TRUE(viewer_->WaitFor("SHOT snapshot"));
  CloseAndExpectCleanEnd();
}

// ---- Snapshot files written whole or reported -------------------------------------------------

// A file size limit below the BMP file's size (RLIMIT_FSIZE): the BMP file cannot be written.
// The old camshow.bmp stays as it was, no partial file is left, the JPEG file is written, and
// the box says which file was not saved after the script's result.
TEST_F(ViewerTest, FileThatCannotBeWrittenWholeIsReportedAndTheOldOneKept) {
  harness::WriteText(Dir() / "camshow.cmd", "/* */\nreturn 'script ran'\n");
  harness::WriteText(Dir() / "camshow.bmp", "the previous picture");
  StartCamsim({"--formats", "mjpeg"});
  StartViewer({}, -1, {"/usr/bin/prlimit", "--fsize=100000", "--"});
  WaitForPicture();
  viewer_->Send("snapshot");
  std::optional<std::string> box = NextBox();
  ASSERT_TRUE(box) << viewer_->Stderr();
  EXPECT_EQ(*box, std::string("BOX Warning Ok/1 ") + Title +
                      "|script ran\\n[0000001D] camshow.bmp not saved!");
  viewer_->Send("answer Ok");
  ASSERT_TRUE(viewer_->WaitFor("SHOT snapshot"));
  std::vector<unsigned char> bmp = harness::ReadFile(Dir() / "camshow.bmp");
  EXPECT_EQ(std::string(bmp.begin(), bmp.end()), "the previous picture");
  for (const auto& entry : fs::directory_iterator(Dir()))
    EXPECT_NE(entry.path().extension(), ".part") << entry.path();
  QImage jpeg(QString::fromStdString((Dir() / "camshow.jpg").string()), "JPEG");
  EXPECT_EQ(jpeg.size(), QSize(320, 240));
  CloseAndExpectCleanEnd();
}

struct UnwritableDirectoryCase {
  const char* name;
  bool oldFiles;  // the files of an earlier snapshot are there
};

class UnwritableDirectoryTest : public ViewerTest,
                                public ::testing::WithParamInterface<UnwritableDirectoryCase> {};

// A working directory without write permission: neither file can be written, both are named in
// the box, and the files of an earlier snapshot, if any, stay as they were. As root the viewer
// runs without the capability that overrides file permissions, so the directory's mode counts.
TEST_P(UnwritableDirectoryTest, BothFilesAreReportedAndTheOldOnesKept) {
  harness::WriteText(Dir() / "camshow.cmd", "/* */\nreturn 'script ran'\n");
  if (GetParam().oldFiles) {
    harness::WriteText(Dir() / "camshow.bmp", "earlier bitmap");
    harness::WriteText(Dir() / "camshow.jpg", "earlier jpeg");
  }
  StartCamsim({"--formats", "mjpeg"});
  std::vector<std::string> wrapper;
  if (geteuid() == 0)
    wrapper = {"/usr/bin/setpriv", "--bounding-set=-dac_override,-dac_read_search", "--"};
  StartViewer({}, -1, wrapper);
  WaitForPicture();
  ASSERT_EQ(chmod(Dir().c_str(), 0555), 0);
  viewer_->Send("snapshot");
  std::optional<std::string> box = NextBox();
  ASSERT_TRUE(box) << viewer_->Stderr();
  EXPECT_EQ(*box, std::string("BOX Warning Ok/1 ") + Title +
                      "|script ran\\n[00000005] camshow.bmp not saved!"
                      "\\n[00000005] camshow.jpg not saved!");
  viewer_->Send("answer Ok");
  ASSERT_TRUE(viewer_->WaitFor("SHOT snapshot"));
  ASSERT_EQ(chmod(Dir().c_str(), 0755), 0);
  for (const char* name : {"camshow.bmp", "camshow.jpg"}) {
    if (GetParam().oldFiles) {
      const std::vector<unsigned char> kept = harness::ReadFile(Dir() / name);
      EXPECT_EQ(std::string(kept.begin(), kept.end()),
                std::string(name) == "camshow.bmp" ? "earlier bitmap" : "earlier jpeg");
    } else {
      EXPECT_FALSE(fs::exists(Dir() / name)) << name;
    }
  }
  CloseAndExpectCleanEnd();
}

INSTANTIATE_TEST_SUITE_P(Snapshot, UnwritableDirectoryTest,
                         ::testing::Values(UnwritableDirectoryCase{"Empty", false},
                                           UnwritableDirectoryCase{"WithEarlierFiles", true}),
                         [](const auto& param) { return std::string(param.param.name); });

// ---- Cameras that cannot give a picture ------------------------------------------------------

// The camera is there but another viewer holds it: the open-error box, and status 4.
TEST_F(ViewerTest, CameraHeldByAnotherProgramIsDeviceDriverOpenError) {
  StartCamsim({});
  Child& first = StartViewer();
  ASSERT_TRUE(first.WaitFor("PASS shown")) << first.Stderr();
  auto holder = std::move(viewer_);
  StartViewer();
  std::optional<std::string> box = NextBox();
  ASSERT_TRUE(box) << viewer_->Stderr();
  EXPECT_EQ(*box, std::string("BOX Critical Cancel/1 ") + Title + "|Device Driver Open error!");
  viewer_->Send("answer Cancel");
  EXPECT_TRUE(viewer_->WaitFor("EXIT"));
  EXPECT_EQ(viewer_->Wait(), 4) << viewer_->Stderr();
  viewer_ = std::move(holder);
  CloseAndExpectCleanEnd();
}

// /m against a camera without MJPEG: a stream is chosen but no frame of it could be shown. An
// error box with the format tag instead of a black window, and status 3.
TEST_F(ViewerTest, SelectionWithoutAPictureIsStreamFormatError) {
  StartCamsim({"--formats", "yuyv"});
  StartViewer({"/m"});
  std::optional<std::string> box = NextBox();
  ASSERT_TRUE(box) << viewer_->Stderr();
  EXPECT_EQ(*box,
            std::string("BOX Critical Cancel/1 ") + Title + "|[4875683F] Stream Format error!");
  viewer_->Send("answer Cancel");
  EXPECT_TRUE(viewer_->WaitFor("EXIT"));
  EXPECT_EQ(viewer_->Wait(), 3) << viewer_->Stderr();
  for (const std::string& line : viewer_->Seen()) EXPECT_NE(line.rfind("WINDOW", 0), 0u);
}

struct NoPictureCase {
  const char* name;
  const char* fault;   // every frame has it
  const char* reason;  // the box's second line
};

class NoPictureTest : public ViewerTest, public ::testing::WithParamInterface<NoPictureCase> {};

// A stream whose every frame comes to nothing: after 5 s without a picture one box says so with
// the reason, and the viewer goes on waiting; once the camera's faults end (SIGUSR1 to camsim),
// the picture comes, and the box can be closed.
TEST_P(NoPictureTest, IsSaidOnceAndThePictureComesWhenTheFaultEnds) {
  StartCamsim({"--formats", "mjpeg", GetParam().fault});
  StartViewer();
  ASSERT_TRUE(viewer_->WaitFor("WINDOW ")) << viewer_->Stderr();
  std::optional<std::string> box = NextBox();
  ASSERT_TRUE(box) << viewer_->Stderr();
  EXPECT_EQ(*box, std::string("BOX Warning Ok/1 ") + Title + "|No Picture for 5 Seconds!\\n" +
                      GetParam().reason);
  for (const std::string& line : viewer_->Seen()) EXPECT_NE(line, "PASS shown");
  kill(camsim_->Pid(), SIGUSR1);
  ASSERT_TRUE(viewer_->WaitFor("PASS shown")) << viewer_->Stderr();
  viewer_->Send("answer Ok");
  CloseAndExpectCleanEnd();
}

INSTANTIATE_TEST_SUITE_P(
    Faults, NoPictureTest,
    ::testing::Values(NoPictureCase{"ErrBit", "--fault-err=1", "Damaged Frames received!"},
                      NoPictureCase{"HeaderLength", "--fault-header-length=1",
                                    "Payload Header Length error!"},
                      NoPictureCase{"NoApp0", "--fault-no-app0=1", "MJPEG Frames without APP0!"},
                      NoPictureCase{"NoEoi", "--fault-no-eoi=1", "No whole Frame received!"}),
    [](const auto& param) { return std::string(param.param.name); });

// A camera report whose descriptors cannot be read as such: its own box, not the open error,
// and status 3.
struct MalformedReportCase {
  const char* name;
  void (*damage)(std::vector<unsigned char>& report);
};

class MalformedReportTest : public ViewerTest,
                            public ::testing::WithParamInterface<MalformedReportCase> {};

TEST_P(MalformedReportTest, IsCameraDescriptorsUnreadable) {
  std::vector<unsigned char> report =
      harness::ReadFile(fs::path(UVC_DESCRIPTORS) / "liteon-04ca_706e-hp-hd-camera.bin");
  ASSERT_GT(report.size(), 18u + 9u);
  GetParam().damage(report);
  harness::WriteFile(Dir() / "report.bin", report);
  StartCamsim({"--descriptors", (Dir() / "report.bin").string(), "--descriptors-as-is"});
  StartViewer();
  std::optional<std::string> box = NextBox();
  ASSERT_TRUE(box) << viewer_->Stderr();
  EXPECT_EQ(*box,
            std::string("BOX Critical Cancel/1 ") + Title + "|Camera descriptors unreadable!");
  viewer_->Send("answer Cancel");
  EXPECT_TRUE(viewer_->WaitFor("EXIT"));
  EXPECT_EQ(viewer_->Wait(), 3) << viewer_->Stderr();
  for (const std::string& line : viewer_->Seen()) EXPECT_NE(line.rfind("WINDOW", 0), 0u);
}

INSTANTIATE_TEST_SUITE_P(
    Reports, MalformedReportTest,
    ::testing::Values(
        // The last descriptor with bLength 0, after the streaming endpoints: the walk stops.
        MalformedReportCase{"LastDescriptorZeroLength",
                            [](std::vector<unsigned char>& r) {
                              std::size_t at = 18, last = 18;
                              while (at < r.size() && r[at] != 0)
                                last = std::exchange(at, at + r[at]);
                              r[last] = 0;
                            }},
        // wTotalLength larger than the configuration the camera sends: no report at all.
        MalformedReportCase{"TotalLengthTooLarge",
                            [](std::vector<unsigned char>& r) {
                              const unsigned total = r[18 + 2] | unsigned{r[18 + 3]} << 8;
                              r[18 + 2] = static_cast<unsigned char>(total + 16);
                              r[18 + 3] = static_cast<unsigned char>((total + 16) >> 8);
                            }}),
    [](const auto& param) { return std::string(param.param.name); });

// MJPEG frames sampled 4:4:4 (luma 1x1), a layout the decoder does not take: dropped and
// counted, and said once.
TEST_F(ViewerTest, FramesOfAnotherLayoutAreDroppedAndSaidOnce) {
  const fs::path ppm = Dir() / "grey.ppm", jpg = Dir() / "grey.jpg";
  std::string header = "P6\n320 240\n255\n";
  std::vector<unsigned char> bytes(header.begin(), header.end());
  bytes.resize(bytes.size() + 320 * 240 * 3, 128);
  harness::WriteFile(ppm, bytes);
  ASSERT_EQ(
      testsupport::WaitChild(testsupport::StartChild({"/usr/bin/cjpeg", "-sample", "1x1",
                                                      "-outfile", jpg.string(), ppm.string()}),
                             60'000),
      0);
  StartCamsim({"--formats", "mjpeg", "--frames", jpg.string()});
  StartViewer();
  ASSERT_TRUE(viewer_->WaitFor("WINDOW "));
  std::optional<std::string> box = NextBox();
  ASSERT_TRUE(box) << viewer_->Stderr();
  EXPECT_EQ(*box, std::string("BOX Warning Ok/1 ") + Title + "|Frame Layout not supported!");
  viewer_->Send("answer Ok");
  for (int pass = 0; pass < 5; ++pass) {
    std::optional<std::string> line = viewer_->ReadLine();
    ASSERT_TRUE(line) << viewer_->Stderr();
    EXPECT_EQ(*line, "PASS unsupported");
  }
  CloseAndExpectCleanEnd();
}

}  // namespace
