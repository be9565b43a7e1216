// The camera's controls against the UVC request layout: which controls a descriptor set
// announces, the setup bytes of every request, value bytes, ranges, and a control the camera
// stalls, over the scripted fake of the USB operations.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>

#include "CaptureTestSupport.h"
#include "Controls.h"

namespace {

// Turns a built or recorded report into the model that AttachControls takes. The size is narrowed
// to ULONG because the parser takes the length in that type.
std::unique_ptr<DescriptorModel> Parse(const Bytes& report) {
  auto model = std::make_unique<DescriptorModel>();
  ParseDescriptors(report.data(), static_cast<ULONG>(report.size()), *model);
  return model;
}

// Video control interface 2 with camera terminal 5 (bmControls D0-D23) and processing unit 7
// (bmControls D0-D15).
Bytes ReportWith(std::uint32_t cameraControls, std::uint16_t processingControls) {
  // The masks are stored low byte first, so 1U << 11 becomes the bytes 00 08 00, and bits above 23
  // of the camera mask are dropped. The ids matter to the later checks: wIndex is the entity in
  // the high byte and the interface in the low byte, which gives 0x0702 = 1794 for the processing
  // unit and 0x0502 = 1282 for the camera terminal.
  ReportBuilder b;
  b.Device().Config().VideoControl(2);
  // The first byte of each descriptor is its own length and must match the bytes listed, 15 fixed
  // plus 3 mask bytes here. The 3 before the mask is the mask's size in bytes.
  b.Raw({18, 0x24, 0x02, 5, 0x01, 0x02, 0, 0, 0, 0, 0, 0, 0, 0, 3,
         static_cast<std::uint8_t>(cameraControls), static_cast<std::uint8_t>(cameraControls >> 8),
         static_cast<std::uint8_t>(cameraControls >> 16)});
  // The fifth byte names the source of the unit, terminal 5, and the 2 before the mask is again
  // its size in bytes.
  b.Raw({11, 0x24, 0x05, 7, 5, 0, 0, 2, static_cast<std::uint8_t>(processingControls),
         static_cast<std::uint8_t>(processingControls >> 8), 0});
  // An output terminal fed by unit 7 closes the chain from camera terminal 5 through the
  // processing unit to the USB stream.
  b.Raw({9, 0x24, 0x03, 3, 0x01, 0x01, 0, 7, 0});
  return b.Build();
}

// Keeps the order of the controls array, with processing unit controls ahead of camera terminal
// ones. Scripted answers have to be queued in that same order, since ReadControls walks the
// controls one after another.
std::vector<std::string> Names(const CameraControls& controls) {
  std::vector<std::string> names;
  for (ULONG i = 0; i < controls.count; ++i) names.emplace_back(controls.controls[i].Name());
  return names;
}

// Attaches a parsed report to the fake USB operations, so a test scripts the camera's answers
// first, then calls the control functions, then inspects the recorded transfers. Answers are
// consumed strictly in order: one too many or too few shifts every later reply in that test.
class ControlsTest : public testing::Test {
 protected:
  // The fake is one instance shared by all tests, so recorded calls and unused answers from an
  // earlier test must be cleared before the next one starts.
  void SetUp() override { FakeUsb::Instance().Reset(); }
  // May be called again within a test. The new model replaces the old one before the controls are
  // attached to it.
  void Attach(const Bytes& report) {
    model_ = Parse(report);
    AttachControls(controls_, *model_, FakeUsb::Backend(), FakeUsb::Handle);
  }
  // Copies the control transfers out of the fake's log, so a result is a snapshot and must be
  // fetched again after further requests. In each call args[1] is bmRequestType: 0xA1 for a read,
  // 0x21 for a set.
  static std::vector<UsbCall> ControlCalls() {
    std::vector<UsbCall> calls;
    for (const UsbCall& call : FakeUsb::Instance().Calls())
      if (call.op == UsbOp::ControlTransfer) calls.push_back(call);
    return calls;
  }
  // The answers to reading one control's range: GET_INFO, then each GET in the order given.
  static void ScriptRead(std::uint8_t info, std::vector<Bytes> answers) {
    // GET_INFO answers a single byte of capability bits: 0x03 means the control can be read and
    // set, 0x01 that it can only be read. Successive scripts queue up, so one ScriptRead per
    // control covers a read of several.
    std::vector<ControlAnswer> script = {{NO_ERROR, {info}}};
    for (Bytes& a : answers) script.push_back({NO_ERROR, std::move(a)});
    FakeUsb::Instance().ScriptControl(std::move(script));
  }

  // Declared before controls_ and therefore destroyed after it, so the model outlives the controls
  // attached to it.
  std::unique_ptr<DescriptorModel> model_;
  CameraControls controls_;
};

// The expected names follow from the two masks. 0x175b has bits 0, 1, 3, 4, 6, 8, 9, 10 and 12
// set, giving the nine processing unit names. 0x00020a2e has bits 1, 2, 3, 5, 9, 11 and 17: bit 2
// has no definition in the table and yields no name, while bit 11 yields both pan and tilt, so
// seven names come from seven bits.
TEST_F(ControlsTest, ARealCameraAnnouncesWhatItsListingShows) {
  const auto path =
      std::filesystem::path(UVC_DESCRIPTORS) / "logitech-046d_082d-hd-pro-webcam-c920.bin";
  std::ifstream in(path, std::ios::binary);
  // The extra parentheses around the first iterator keep this from being parsed as a function
  // declaration. The default-constructed second iterator marks the end of the stream.
  const Bytes report((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // A file that cannot be opened reads as an empty vector, so a wrong directory stops the test
  // here instead of showing up as a missing list of controls.
  ASSERT_FALSE(report.empty());
  Attach(report);
  // Its listing: camera terminal 1, bmControls 0x00020a2e; processing unit 3, 0x0000175b.
  EXPECT_EQ(Names(controls_),
            (std::vector<std::string>{
                "brightness", "contrast", "saturation", "sharpness", "white_balance_temperature",
                "backlight_compensation", "gain", "power_line_frequency", "white_balance_automatic",
                "auto_exposure", "exposure_time_absolute", "focus_absolute", "zoom_absolute",
                "pan_absolute", "tilt_absolute", "focus_automatic_continuous"}));
  EXPECT_EQ(controls_.interfaceNumber, 0u);
  EXPECT_EQ(controls_.controls[0].entityId, 3u);     // brightness: the processing unit
  EXPECT_EQ(controls_.controls[9].entityId, 1u);     // auto_exposure: the camera terminal
  EXPECT_TRUE(FakeUsb::Instance().Calls().empty());  // listing them sends nothing
}

TEST_F(ControlsTest, OnlyTheUnitsBitsCount) {
  // An input terminal of another type (composite, 0x0401) with every bit set has no camera
  // controls; the processing unit's bits 7 and 11 are controls this program leaves alone.
  ReportBuilder b;
  b.Device().Config().VideoControl(0);
  // The type bytes 0x01, 0x04 are the little-endian 0x0401. Apart from type, id and mask this is
  // the same layout as the camera terminal in ReportWith, so the type has to be what excludes it.
  b.Raw({18, 0x24, 0x02, 1, 0x01, 0x04, 0, 0, 0, 0, 0, 0, 0, 0, 3, 0xFF, 0xFF, 0xFF});
  b.Raw({11, 0x24, 0x05, 2, 1, 0, 0, 2, 0x80, 0x08, 0});
  Attach(b.Build());
  EXPECT_TRUE(Names(controls_).empty());
  Attach(ReportBuilder().Device().Config().Build());  // no video control interface
  EXPECT_EQ(controls_.count, 0u);
}

// The setup packet of every request, as UVC 1.1 4.2.1 lays it out.
TEST(ControlRequestTest, SetupBytesFollowTheClassLayout) {
  // The lookups are dereferenced directly, so these names must be in the definition table;
  // EveryControlHasItsSelectorAndLength checks that they are.
  const ControlDefinition& brightness = *FindControlDefinition("brightness");
  const ControlDefinition& exposure = *FindControlDefinition("exposure_time_absolute");
  const ControlDefinition& tilt = *FindControlDefinition("tilt_absolute");
  const ControlDefinition& mode = *FindControlDefinition("auto_exposure");
  struct Case {
    const char* what;
    std::uint8_t request;
    const ControlDefinition& control;
    std::uint8_t entity, interface;
    ControlSetup expected;
  };
  // wValue is the selector in the high byte, and wIndex the entity in the high byte with the
  // interface in the low one: entity 1 on interface 3 gives 0x0103. wLength is the control's
  // length except for GET_INFO, which is 1 byte even for the 8-byte pan/tilt selector.
  const Case cases[] = {
      {"SET_CUR brightness", 0x01, brightness, 2, 0, {0x21, 0x01, 0x0200, 0x0200, 2}},
      {"GET_CUR brightness", 0x81, brightness, 2, 0, {0xA1, 0x81, 0x0200, 0x0200, 2}},
      {"GET_MIN brightness", 0x82, brightness, 2, 0, {0xA1, 0x82, 0x0200, 0x0200, 2}},
      {"GET_MAX brightness", 0x83, brightness, 2, 0, {0xA1, 0x83, 0x0200, 0x0200, 2}},
      {"GET_RES brightness", 0x84, brightness, 2, 0, {0xA1, 0x84, 0x0200, 0x0200, 2}},
      {"GET_INFO brightness", 0x86, brightness, 2, 0, {0xA1, 0x86, 0x0200, 0x0200, 1}},
      {"GET_DEF brightness", 0x87, brightness, 2, 0, {0xA1, 0x87, 0x0200, 0x0200, 2}},
      {"SET_CUR exposure, interface 3", 0x01, exposure, 1, 3, {0x21, 0x01, 0x0400, 0x0103, 4}},
      {"GET_MAX exposure", 0x83, exposure, 1, 0, {0xA1, 0x83, 0x0400, 0x0100, 4}},
      {"GET_CUR tilt: the whole pan/tilt", 0x81, tilt, 9, 0, {0xA1, 0x81, 0x0D00, 0x0900, 8}},
      {"GET_INFO tilt", 0x86, tilt, 9, 0, {0xA1, 0x86, 0x0D00, 0x0900, 1}},
      {"GET_RES auto-exposure mode", 0x84, mode, 1, 0, {0xA1, 0x84, 0x0200, 0x0100, 1}},
  };
  for (const Case& c : cases) {
    const ControlSetup s = ControlRequest(c.request, c.control, c.entity, c.interface);
    EXPECT_EQ(s.bmRequestType, c.expected.bmRequestType) << c.what;
    EXPECT_EQ(s.bRequest, c.expected.bRequest) << c.what;
    EXPECT_EQ(s.wValue, c.expected.wValue) << c.what;
    EXPECT_EQ(s.wIndex, c.expected.wIndex) << c.what;
    EXPECT_EQ(s.wLength, c.expected.wLength) << c.what;
  }
}

// The selector and length of each control, as UVC 1.1 A.9.4, A.9.5 and 4.2.2 give them.
TEST(ControlRequestTest, EveryControlHasItsSelectorAndLength) {
  struct Case {
    const char* name;
    ControlUnit unit;
    std::uint8_t bit, selector, length;
    bool isSigned;
  };
  constexpr auto Pu = ControlUnit::ProcessingUnit;
  constexpr auto Ct = ControlUnit::CameraTerminal;
  // The bit in bmControls and the selector are separate numberings: brightness is bit 0 but
  // selector 0x02, and backlight compensation is bit 8 but selector 0x01. Pan and tilt agree in
  // every column because they are two halves of one 8-byte control.
  const Case cases[] = {
      {"brightness", Pu, 0, 0x02, 2, true},
      {"contrast", Pu, 1, 0x03, 2, false},
      {"hue", Pu, 2, 0x06, 2, true},
      {"saturation", Pu, 3, 0x07, 2, false},
      {"sharpness", Pu, 4, 0x08, 2, false},
      {"gamma", Pu, 5, 0x09, 2, false},
      {"white_balance_temperature", Pu, 6, 0x0A, 2, false},
      {"backlight_compensation", Pu, 8, 0x01, 2, false},
      {"gain", Pu, 9, 0x04, 2, false},
      {"power_line_frequency", Pu, 10, 0x05, 1, false},
      {"white_balance_automatic", Pu, 12, 0x0B, 1, false},
      {"auto_exposure", Ct, 1, 0x02, 1, false},
      {"exposure_time_absolute", Ct, 3, 0x04, 4, false},
      {"focus_absolute", Ct, 5, 0x06, 2, false},
      {"zoom_absolute", Ct, 9, 0x0B, 2, false},
      {"pan_absolute", Ct, 11, 0x0D, 8, true},
      {"tilt_absolute", Ct, 11, 0x0D, 8, true},
      {"focus_automatic_continuous", Ct, 17, 0x08, 1, false},
  };
  // A definition added to the table without a row here fails this count, so the list cannot fall
  // behind unnoticed.
  EXPECT_EQ(std::size(cases), ControlDefinitionCount);
  for (const Case& c : cases) {
    const ControlDefinition* d = FindControlDefinition(c.name);
    ASSERT_NE(d, nullptr) << c.name;
    EXPECT_EQ(d->unit, c.unit) << c.name;
    EXPECT_EQ(d->bit, c.bit) << c.name;
    EXPECT_EQ(d->selector, c.selector) << c.name;
    EXPECT_EQ(d->length, c.length) << c.name;
    EXPECT_EQ(d->isSigned, c.isSigned) << c.name;
  }
  // A name close to a known one must give null, not the nearest match.
  EXPECT_EQ(FindControlDefinition("exposure_absolute"), nullptr);
}

TEST(ControlValueTest, LittleEndianSignedOrNot) {
  struct Case {
    const char* name;
    std::int32_t value;
    Bytes bytes;  // the selector's bytes
  };
  // Two's complement, low byte first: 300 is 0x012C, sent as 2C 01, and -3600 is 0xFFFFF1F0, sent
  // as F0 F1 FF FF. Pan occupies bytes 0 to 3 of the shared selector and tilt bytes 4 to 7.
  const Case cases[] = {
      {"brightness", -1, {0xFF, 0xFF}},
      {"brightness", -32768, {0x00, 0x80}},
      {"brightness", 300, {0x2C, 0x01}},
      {"contrast", 65535, {0xFF, 0xFF}},  // unsigned: no sign from the top bit
      {"exposure_time_absolute", 0x01020304, {0x04, 0x03, 0x02, 0x01}},
      {"pan_absolute", -3600, {0xF0, 0xF1, 0xFF, 0xFF, 0, 0, 0, 0}},
      {"tilt_absolute", -3600, {0, 0, 0, 0, 0xF0, 0xF1, 0xFF, 0xFF}},
  };
  for (const Case& c : cases) {
    const ControlDefinition& d = *FindControlDefinition(c.name);
    // Starts as zeros at the full selector length, so a pan or tilt value that spilled into the
    // other half would show in the comparison.
    Bytes bytes(d.length, 0);
    EncodeControlValue(d, c.value, bytes.data());
    EXPECT_EQ(bytes, c.bytes) << c.name << " " << c.value;
    EXPECT_EQ(DecodeControlValue(d, c.bytes.data()), c.value) << c.name;
  }
}

TEST_F(ControlsTest, ReadingAControlSendsTheRequestsInOrder) {
  Attach(ReportWith(0, 0x0001));  // brightness alone
  // The answers are minimum, maximum, step, default and the current value twice. 0xFFC0 reads as
  // -64 because brightness is signed. The two current values differ, 9 and then 10, to show which
  // of them is reported.
  ScriptRead(0x03,
             {{0xC0, 0xFF}, {0x40, 0x00}, {0x01, 0x00}, {0x00, 0x00}, {0x09, 0x00}, {0x0A, 0x00}});
  const std::vector<ControlState> states = ReadControls(controls_);
  ASSERT_EQ(states.size(), 1u);
  EXPECT_EQ(states[0].name, "brightness");
  EXPECT_EQ(states[0].error, NO_ERROR);
  EXPECT_EQ(states[0].minimum, -64);
  EXPECT_EQ(states[0].maximum, 64);
  EXPECT_EQ(states[0].step, 1);
  EXPECT_EQ(states[0].defaultValue, 0);
  // The later of the two GET_CUR answers wins, so a value that changed after the range was read is
  // still reported correctly.
  EXPECT_EQ(states[0].value, 10);
  EXPECT_TRUE(states[0].settable);
  // Entity 7, interface 2; then the value again, now.
  EXPECT_EQ(FakeUsb::Instance().DescribedCalls(),
            (std::vector<std::string>{
                "control 0xa1 0x86 0x0200 1794 1", "control 0xa1 0x82 0x0200 1794 2",
                "control 0xa1 0x83 0x0200 1794 2", "control 0xa1 0x84 0x0200 1794 2",
                "control 0xa1 0x87 0x0200 1794 2", "control 0xa1 0x81 0x0200 1794 2",
                "control 0xa1 0x81 0x0200 1794 2"}));
}

TEST_F(ControlsTest, SetCurCarriesTheValueBytes) {
  Attach(ReportWith(0, 0x0001));
  // Five answers after GET_INFO, not six: SetControl reads the range with one GET_CUR and does not
  // ask for the value again. The SET_CUR has no scripted answer, and the test relies on the fake
  // letting it succeed.
  ScriptRead(0x03, {{0xC0, 0xFF}, {0x40, 0x00}, {0x01, 0x00}, {0x00, 0x00}, {0x00, 0x00}});
  const SetResult result = SetControl(controls_, "brightness", -5);
  ASSERT_EQ(result.outcome, SetOutcome::Done) << result.message;
  const std::vector<UsbCall> calls = ControlCalls();
  // GET_INFO, five reads for the range and value, then the SET_CUR. The value -5 is 0xFFFB, hence
  // the bytes FB FF.
  ASSERT_EQ(calls.size(), 7u);
  EXPECT_EQ(Describe(calls.back()), "control 0x21 0x01 0x0200 1794 2");
  EXPECT_EQ(calls.back().data, (Bytes{0xFB, 0xFF}));
}

TEST_F(ControlsTest, TiltKeepsThePanTheCameraHas) {
  Attach(ReportWith(1U << 11, 0));
  // pan_absolute and tilt_absolute: each reads its half of the same selector.
  const Bytes min = {0xF0, 0xF1, 0xFF, 0xFF, 0xF0, 0xF1, 0xFF, 0xFF};  // -3600, -3600
  const Bytes max = {0x10, 0x0E, 0, 0, 0x10, 0x0E, 0, 0};              // 3600, 3600
  const Bytes res = {0x10, 0x0E, 0, 0, 0x10, 0x0E, 0, 0};
  // Pan is away from zero on purpose: if setting tilt wrote zeros into the pan half, or mixed up
  // the halves, the final bytes would differ.
  const Bytes cur = {0x10, 0x0E, 0, 0, 0, 0, 0, 0};  // pan 3600, tilt 0
  ScriptRead(0x03, {min, max, res, Bytes(8, 0), cur, cur});
  ScriptRead(0x03, {min, max, res, Bytes(8, 0), cur, cur});
  ASSERT_EQ(ReadControls(controls_).size(), 2u);
  // The answer to the GET_CUR that SetControl sends just before the set. Both axes travel in one
  // 8-byte value, so it must fetch the present pair, replace the tilt half and send all of it
  // back.
  FakeUsb::Instance().ScriptControl({{NO_ERROR, cur}});
  const SetResult result = SetControl(controls_, "tilt_absolute", -3600);
  ASSERT_EQ(result.outcome, SetOutcome::Done) << result.message;
  const std::vector<UsbCall> calls = ControlCalls();
  EXPECT_EQ(Describe(calls[calls.size() - 2]), "control 0xa1 0x81 0x0d00 1282 8");
  EXPECT_EQ(Describe(calls.back()), "control 0x21 0x01 0x0d00 1282 8");
  // Pan 3600 is unchanged in the first four bytes, and tilt -3600 fills the last four.
  EXPECT_EQ(calls.back().data, (Bytes{0x10, 0x0E, 0, 0, 0xF0, 0xF1, 0xFF, 0xFF}));
}

TEST_F(ControlsTest, MenusOfferWhatTheCameraHas) {
  // auto_exposure (camera terminal bit 1) and power_line_frequency (processing unit bit 10).
  Attach(ReportWith(1U << 1, 1U << 10));
  // No MIN, MAX or RES is requested for this control, so an answer scripted for them would be
  // taken for the default. The menu of 0 to 2 comes from the program, not from the camera.
  ScriptRead(0x03, {{0x00}, {0x00}, {0x00}});  // power line: GET_DEF, GET_CUR, GET_CUR
  // Modes manual and aperture priority (GET_RES), at aperture priority (GET_DEF, GET_CUR twice).
  ScriptRead(0x03, {{0x09}, {0x08}, {0x08}, {0x08}});
  // For auto_exposure GET_RES returns a bitmap of modes, not a step. 0x09 has bits 0x01 and 0x08
  // set, which become menu items 1 and 3; the current mode 0x08 is likewise reported as 3.
  const std::vector<ControlState> states = ReadControls(controls_);
  ASSERT_EQ(states.size(), 2u);
  EXPECT_EQ(states[0].name, "power_line_frequency");
  EXPECT_EQ(states[0].maximum, 2);
  ASSERT_EQ(states[0].menu.size(), 3u);
  EXPECT_EQ(states[0].menu[1].second, "50 Hz");
  EXPECT_EQ(states[1].name, "auto_exposure");
  ASSERT_EQ(states[1].menu.size(), 2u);
  EXPECT_EQ(states[1].menu[0], (std::pair<std::int32_t, std::string>{1, "Manual Mode"}));
  EXPECT_EQ(states[1].menu[1].first, 3);
  EXPECT_EQ(states[1].value, 3);
  EXPECT_EQ(states[1].defaultValue, 3);

  // Auto (0) is not offered; manual (1) is sent as the UVC mode bit 0x01.
  EXPECT_EQ(SetControl(controls_, "auto_exposure", 0).message,
            "auto_exposure=0: not one of the items offered (1, 3)");
  ASSERT_EQ(SetControl(controls_, "auto_exposure", 1).outcome, SetOutcome::Done);
  EXPECT_EQ(ControlCalls().back().data, (Bytes{0x01}));
}

TEST_F(ControlsTest, RefusedValuesNameTheRange) {
  Attach(ReportWith(1U << 3, 0x0003));  // brightness, contrast, exposure_time_absolute
  ScriptRead(0x03, {{0xC0, 0xFF}, {0x40, 0x00}, {0x01, 0x00}, {0x00, 0x00}, {0x00, 0x00}});
  // Info 0x01 makes contrast read-only. The value 50 tried below lies inside its 0 to 100 range,
  // so the refusal can come only from the missing set capability.
  ScriptRead(0x01, {{0x00, 0x00}, {0x64, 0x00}, {0x01, 0x00}, {0x32, 0x00}, {0x32, 0x00}});
  ScriptRead(0x03,
             {{3, 0, 0, 0}, {0x10, 0x27, 0, 0}, {3, 0, 0, 0}, {156, 0, 0, 0}, {156, 0, 0, 0}});
  struct Case {
    const char* name;
    std::int32_t value;
    SetOutcome outcome;
    const char* message;
  };
  // Brightness is tried twice but scripted once, so its range must be remembered after the first
  // attempt; a second read would consume contrast's answers. Exposure 5 lies between 3 and 10000
  // but is 2 above the minimum, not a multiple of the step 3. Hue was never announced, so it is
  // refused by name.
  const Case cases[] = {
      {"brightness", 65, SetOutcome::OutOfRange, "brightness=65: out of range -64..64"},
      {"brightness", -65, SetOutcome::OutOfRange, "brightness=-65: out of range -64..64"},
      {"contrast", 50, SetOutcome::NotSettable, "contrast: the camera does not let it be set"},
      {"exposure_time_absolute", 5, SetOutcome::OutOfRange,
       "exposure_time_absolute=5: out of range 3..10000 in steps of 3"},
      {"hue", 0, SetOutcome::Unknown, "hue: the camera has no such control"},
  };
  for (const Case& c : cases) {
    const SetResult result = SetControl(controls_, c.name, c.value);
    EXPECT_EQ(result.outcome, c.outcome) << c.name;
    EXPECT_EQ(result.message, c.message) << c.name;
  }
  // Nothing was set: only the reads went out.
  for (const UsbCall& call : ControlCalls()) EXPECT_EQ(call.args[1], 0xA1u);
  // The accepted counterparts: 6 is one step above the minimum 3, and 64 is the maximum itself, so
  // the upper bound is inclusive.
  EXPECT_EQ(SetControl(controls_, "exposure_time_absolute", 6).outcome, SetOutcome::Done);
  EXPECT_EQ(SetControl(controls_, "brightness", 64).outcome, SetOutcome::Done);
}

TEST_F(ControlsTest, AStalledControlFailsAloneAndIsNotAskedAgain) {
  Attach(ReportWith(0, 0x0003));  // brightness, contrast
  // brightness: GET_MIN stalls.
  FakeUsb::Instance().ScriptControl({{NO_ERROR, {0x03}}, {USB_ERROR_STALL, {}}});
  ScriptRead(0x03,
             {{0x00, 0x00}, {0x64, 0x00}, {0x01, 0x00}, {0x32, 0x00}, {0x32, 0x00}, {0x40, 0x00}});
  const std::vector<ControlState> states = ReadControls(controls_);
  ASSERT_EQ(states.size(), 2u);
  EXPECT_EQ(states[0].error, USB_ERROR_STALL);
  EXPECT_EQ(states[1].error, NO_ERROR);
  // Contrast's answers stay aligned only if no further brightness request was sent; the last one,
  // 0x40, differs from the 0x32 before it.
  EXPECT_EQ(states[1].value, 0x40);
  const std::size_t callsBefore = ControlCalls().size();
  // The error from the read is remembered, so the set fails with the same code and the number of
  // transfers stays unchanged.
  const SetResult result = SetControl(controls_, "brightness", 1);
  EXPECT_EQ(result.outcome, SetOutcome::Failed);
  EXPECT_EQ(result.code, USB_ERROR_STALL);
  EXPECT_EQ(result.message, "brightness: the camera refused its requests (code 4006)");
  EXPECT_EQ(ControlCalls().size(), callsBefore);
  // A SET_CUR the camera stalls is that control's failure too.
  FakeUsb::Instance().ScriptControl({{USB_ERROR_STALL, {}}});
  // Contrast was read successfully and 10 is in range, so this request does reach the camera. The
  // message then names the value, unlike the one for a control whose read failed.
  const SetResult refused = SetControl(controls_, "contrast", 10);
  EXPECT_EQ(refused.outcome, SetOutcome::Failed);
  EXPECT_EQ(refused.message, "contrast=10: the camera refused it (code 4006)");
}

TEST_F(ControlsTest, KnownValuesAskTheCameraNothing) {
  Attach(ReportWith(0, 0x0003));  // brightness, contrast
  EXPECT_TRUE(KnownControlValues(controls_).empty()) << "nothing read yet";
  ScriptRead(0x03, {{0xC0, 0xFF}, {0x40, 0x00}, {0x01, 0x00}, {0x00, 0x00}, {0x00, 0x00}});
  // The camera's scripted current value is 0, so the -5 found below comes from the successful set
  // and not from a read.
  ASSERT_EQ(SetControl(controls_, "brightness", -5).outcome, SetOutcome::Done);
  // contrast: GET_INFO stalls
  FakeUsb::Instance().ScriptControl({{USB_ERROR_STALL, {}}});
  EXPECT_EQ(SetControl(controls_, "contrast", 1).outcome, SetOutcome::Failed);
  const std::size_t calls = ControlCalls().size();
  // Contrast is left out because its read failed: a control without a known value is omitted, not
  // listed with a zero.
  EXPECT_EQ(KnownControlValues(controls_),
            (std::vector<std::pair<std::string, std::int32_t>>{{"brightness", -5}}));
  EXPECT_EQ(ControlCalls().size(), calls);
  DetachControls(controls_);
  EXPECT_TRUE(KnownControlValues(controls_).empty());
}

TEST_F(ControlsTest, ADetachedCameraGetsNoRequest) {
  Attach(ReportWith(0, 0x0001));
  DetachControls(controls_);
  EXPECT_TRUE(ReadControls(controls_).empty());
  // Detaching is reported as NoCamera, distinct from the Unknown given when an attached camera
  // lacks the control.
  EXPECT_EQ(SetControl(controls_, "brightness", 0).outcome, SetOutcome::NoCamera);
  EXPECT_TRUE(FakeUsb::Instance().Calls().empty());
}

TEST_F(ControlsTest, ResetSetsEveryDefault) {
  Attach(ReportWith(0, 0x0003));
  // Each control's range, then its SET_CUR.
  ScriptRead(0x03, {{0xC0, 0xFF}, {0x40, 0x00}, {0x01, 0x00}, {0xFE, 0xFF}, {0x05, 0x00}, {}});
  ScriptRead(0x03, {{0x00, 0x00}, {0x64, 0x00}, {0x01, 0x00}, {0x32, 0x00}, {0x00, 0x00}, {}});
  ASSERT_EQ(ResetControls(controls_).outcome, SetOutcome::Done);
  std::vector<Bytes> sets;
  for (const UsbCall& call : ControlCalls())
    if (call.args[1] == 0x21) sets.push_back(call.data);
  EXPECT_EQ(sets, (std::vector<Bytes>{{0xFE, 0xFF}, {0x32, 0x00}}));
}

TEST(ControlAssignmentTest, NameEqualsDecimalValue) {
  struct Case {
    const char* text;
    bool ok;
    std::int32_t value;
    const char* error;  // its beginning
  };
  // The two 2147483648 cases sit on either side of the 32-bit limit: the negative one is the
  // smallest value that fits, the positive one is 1 too large. "+-1" guards against a parser that
  // skips the plus sign and then accepts a signed number.
  const Case cases[] = {
      {"brightness=12", true, 12, ""},
      {"brightness=-12", true, -12, ""},
      {"brightness=+12", true, 12, ""},
      {"pan_absolute=-2147483648", true, -2147483647 - 1, ""},
      {"brightness=2147483648", false, 0, "brightness=2147483648: the value is not"},
      {"brightness=", false, 0, "brightness=: the value is not"},
      {"brightness=1x", false, 0, "brightness=1x: the value is not"},
      {"brightness=+-1", false, 0, "brightness=+-1: the value is not"},
      {"brightness", false, 0, "brightness: not NAME=VALUE"},
      {"bright=1", false, 0, "bright: no such control (known: brightness, contrast"},
  };
  for (const Case& c : cases) {
    ControlAssignment a;
    std::string error;
    EXPECT_EQ(ParseControlAssignment(c.text, a, error), c.ok) << c.text;
    if (c.ok) {
      EXPECT_EQ(a.value, c.value) << c.text;
    } else {
      // rfind with position 0 matches only at the start of the text, so the rest of a message,
      // such as the full list of known names, can change without breaking these cases.
      EXPECT_EQ(error.rfind(c.error, 0), 0u) << c.text << ": " << error;
    }
  }
}

}  // namespace
