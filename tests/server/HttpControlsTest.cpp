// lensbox's /controls bodies: the JSON of GET, and the form of POST checked whole before any
// control is set, over the scripted fake of the USB operations.
#include <gtest/gtest.h>

#include <memory>

#include "Descriptors.h"
#include "FakeUsb.h"
#include "HttpControls.h"

namespace {

using Bytes = std::vector<std::uint8_t>;

// Device, configuration, video control interface 0 with processing unit 2: brightness and
// contrast (bmControls 0x0003).
Bytes Report() {
  Bytes r = {18, 1, 0, 2, 0xEF, 2, 1, 64, 0x34, 0x12, 0x78, 0x56, 0, 1, 1, 2, 0, 1};
  const Bytes config = {9,    2,    0, 0,  1,    1,    0,    0x80, 250,  9,  4, 0,    0,    0,
                        0x0E, 0x01, 0, 0,  13,   0x24, 0x01, 0x00, 0x01, 24, 0, 0x80, 0x8D, 0x5B,
                        0x00, 0x01, 1, 11, 0x24, 0x05, 2,    1,    0,    0,  2, 0x03, 0x00, 0};
  r.insert(r.end(), config.begin(), config.end());
  // The total length of the configuration, whose low byte lies at offset 2 behind the 18-byte
  // device descriptor. It is filled in from the array, now 42 bytes, so that added descriptors are
  // counted; the high byte stays 0, which holds up to 255 bytes.
  r[18 + 2] = static_cast<std::uint8_t>(config.size());
  return r;
}

class HttpControlsTest : public testing::Test {
 protected:
  void SetUp() override {
    // The fake is one object shared by all tests, so calls recorded by an earlier test would
    // otherwise show up in Sets() and Calls().
    FakeUsb::Instance().Reset();
    const Bytes report = Report();
    ParseDescriptors(report.data(), static_cast<ULONG>(report.size()), *model_);
    // Attaching sends nothing to the camera; the ranges are read when a form first needs them. The
    // script below therefore holds six answers for each control, the values as two bytes with the
    // low one first: 0xC0, 0xFF is 0xFFC0, which is -64 as a signed 16-bit number.
    AttachControls(controls_, *model_, FakeUsb::Backend(), FakeUsb::Handle);
    // The ranges: brightness -64..64 (default 0, now 0), contrast 0..100 (default 50, now 50).
    FakeUsb::Instance().ScriptControl({{NO_ERROR, {0x03}},
                                       {NO_ERROR, {0xC0, 0xFF}},
                                       {NO_ERROR, {0x40, 0x00}},
                                       {NO_ERROR, {0x01, 0x00}},
                                       {NO_ERROR, {0x00, 0x00}},
                                       {NO_ERROR, {0x00, 0x00}},
                                       {NO_ERROR, {0x03}},
                                       {NO_ERROR, {0x00, 0x00}},
                                       {NO_ERROR, {0x64, 0x00}},
                                       {NO_ERROR, {0x01, 0x00}},
                                       {NO_ERROR, {0x32, 0x00}},
                                       {NO_ERROR, {0x32, 0x00}}});
  }
  // The data of every SET_CUR sent, in order.
  static std::vector<Bytes> Sets() {
    // Reading the ranges also uses control transfers, so the request code must be checked too. The
    // list covers everything since SetUp, not just the latest form.
    std::vector<Bytes> sets;
    for (const UsbCall& call : FakeUsb::Instance().Calls())
      if (call.op == UsbOp::ControlTransfer && call.args[2] == UvcSetCur) sets.push_back(call.data);
    return sets;
  }

  std::unique_ptr<DescriptorModel> model_ = std::make_unique<DescriptorModel>();
  CameraControls controls_;
};

TEST_F(HttpControlsTest, AFormIsCheckedWholeBeforeAnyControlIsSet) {
  struct Case {
    const char* body;
    int status;
    const char* message;
    std::vector<Bytes> sets;
  };
  // A refused row expects no set at all, even when its first pair is valid, as in
  // "contrast=60&brightness=300". The value -5 is sent as 0xFFFB, low byte first. In the row with
  // %0A the message shows "?" in place of the decoded line feed, so a form cannot put control
  // characters into the answer.
  const Case cases[] = {
      {"brightness=10&contrast=60", 204, "", {{10, 0}, {60, 0}}},
      {"%62rightness=%2D5&", 204, "", {{0xFB, 0xFF}}},  // percent-decoded; a final "&"
      {"brightness=%2B7", 204, "", {{7, 0}}},           // "+" is a space in a form, %2B the sign
      {"contrast=60&brightness=300", 400, "brightness=300: out of range -64..64", {}},
      {"brightness=1&hue=2", 400, "hue: the camera has no such control", {}},
      {"brightness=1&bogus=2", 400, "bogus=2: no such control", {}},
      {"brightness=1x", 400, "brightness=1x: the value is not a decimal number of 32 bits", {}},
      {"brightness", 400, "brightness: not NAME=VALUE", {}},
      {"brightness=%0A1", 400, "brightness=?1: the value is not a decimal number of 32 bits", {}},
      {"", 400, "no NAME=VALUE pair in the form", {}},
      {"&&", 400, "no NAME=VALUE pair in the form", {}},
  };
  for (const Case& c : cases) {
    // All rows share one camera, so the sets of this row are those past the count taken here.
    const std::size_t before = Sets().size();
    const FormOutcome outcome = ApplyControlsForm(controls_, c.body);
    EXPECT_EQ(outcome.status, c.status) << c.body;
    EXPECT_EQ(outcome.message, c.message) << c.body;
    // Kept in a variable because Sets() returns a new vector each time, and both iterators must
    // come from the same one.
    const std::vector<Bytes> all = Sets();
    EXPECT_EQ(std::vector<Bytes>(all.begin() + static_cast<std::ptrdiff_t>(before), all.end()),
              c.sets)
        << c.body;
  }
}

TEST_F(HttpControlsTest, ARefusedSetNamesItsPair) {
  ASSERT_EQ(ApplyControlsForm(controls_, "brightness=0&contrast=50").status, 204);  // ranges read
  // With the ranges already known, the next two transfers are the sets themselves: brightness is
  // accepted and contrast stalls. Both values are in range, so the form passes its check and the
  // refusal comes from the camera.
  FakeUsb::Instance().ScriptControl({{NO_ERROR, {}}, {USB_ERROR_STALL, {}}});
  const FormOutcome outcome = ApplyControlsForm(controls_, "brightness=3&contrast=4");
  EXPECT_EQ(outcome.status, 400);
  EXPECT_EQ(outcome.message, "contrast=4: the camera refused it (code 4006)");
}

TEST_F(HttpControlsTest, WithoutACameraNothingIsSet) {
  DetachControls(controls_);
  const FormOutcome outcome = ApplyControlsForm(controls_, "brightness=1");
  EXPECT_EQ(outcome.status, 503);
  EXPECT_EQ(outcome.message, "no camera is open");
  // Also shows that attaching in SetUp made no call, since the record has not been cleared after
  // it.
  EXPECT_TRUE(FakeUsb::Instance().Calls().empty());
}

TEST(OriginTest, OnlyLensboxsOwnPage) {
  struct Case {
    const char* origin;
    const char* authority;
    bool own;
  };
  const Case cases[] = {
      {"http://127.0.0.1:14225", "127.0.0.1:14225", true},
      {"HTTP://Camera.Example:8080", "camera.example:8080", true},
      {"http://127.0.0.1:14226", "127.0.0.1:14225", false},  // another port, another origin
      {"https://127.0.0.1:14225", "127.0.0.1:14225", false},
      {"http://evil.example", "127.0.0.1:14225", false},
      {"null", "127.0.0.1:14225", false},  // a sandboxed page or a file
  };
  for (const Case& c : cases) EXPECT_EQ(OriginIsOwn(c.origin, c.authority), c.own) << c.origin;
}

TEST(ControlsJsonTest, ArrayOfTheUsableControls) {
  // Fields left unset keep their defaults, which the expected text shows as step 1 and default 0.
  // The menu has no entry for 2 although the range is 0 to 3, so the entries must be written as
  // given and not counted up from the minimum.
  std::vector<ControlState> states(3);
  states[0].name = "brightness";
  states[0].minimum = -64;
  states[0].maximum = 64;
  states[0].value = -3;
  states[1].name = "hue";
  states[1].error = USB_ERROR_STALL;  // refused: left out
  states[2].name = "auto_exposure";
  states[2].type = ControlType::Menu;
  states[2].maximum = 3;
  states[2].defaultValue = 3;
  states[2].value = 1;
  states[2].menu = {{1, "Manual Mode"}, {3, "Aperture \"Priority\" Mode"}};
  EXPECT_EQ(ControlsJson(states),
            "[{\"name\":\"brightness\",\"min\":-64,\"max\":64,\"step\":1,\"default\":0,"
            "\"value\":-3},{\"name\":\"auto_exposure\",\"min\":0,\"max\":3,\"step\":1,"
            "\"default\":3,\"value\":1,\"menu\":[{\"value\":1,\"name\":\"Manual Mode\"},"
            "{\"value\":3,\"name\":\"Aperture \\\"Priority\\\" Mode\"}]}]\n");
  EXPECT_EQ(ControlsJson({}), "[]\n");
}

}  // namespace
