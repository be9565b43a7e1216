// The libusb backend without hardware: report assembly from the kernel's descriptor blocks,
// the translation of a completed transfer into the buffer's words, a machine without USB, and,
// over a stand-in for libusb, a camera that is unplugged, the kernel driver's return after a
// close, and USB that comes up after the program started.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "Dos.h"
#include "FakeLibusb.h"
#include "IsoStatus.h"
#include "LocalUsb.h"
#include "OpenedDevice.h"
#include "ScriptedServer.h"
#include "UsbCalls.h"

using Bytes = std::vector<std::uint8_t>;

namespace {

// Reads a stored report: the 18-byte device descriptor with the configuration data behind it, as
// the tests below cut it up.
Bytes Fixture(const char* name) {
  return scripted::ReadFile(std::string(CAMTOOLS_FIXTURES) + "/uvc-descriptors/" + name);
}

// A minimal second configuration: header only, bConfigurationValue `value`.
Bytes ConfigHeader(std::uint8_t value) { return {9, 2, 9, 0, 0, value, 0, 0x80, 50}; }

}  // namespace

TEST(LocalReport, DeviceDescriptorRoundTripsThroughLibusbFields) {
  for (const char* name :
       {"logitech-046d_0809-webcam-pro-9000.bin", "apple-05ac_8501-builtin-isight.bin"}) {
    Bytes report = Fixture(name);
    libusb_device_descriptor d{};
    d.bLength = report[0];
    d.bDescriptorType = report[1];
    // Two-byte fields lie low byte first: 6D 04 in the report becomes 0x046D in the struct, which
    // the encoder must split again in the same order.
    d.bcdUSB = static_cast<std::uint16_t>(report[2] | (report[3] << 8));
    d.bDeviceClass = report[4];
    d.bDeviceSubClass = report[5];
    d.bDeviceProtocol = report[6];
    d.bMaxPacketSize0 = report[7];
    d.idVendor = static_cast<std::uint16_t>(report[8] | (report[9] << 8));
    d.idProduct = static_cast<std::uint16_t>(report[10] | (report[11] << 8));
    d.bcdDevice = static_cast<std::uint16_t>(report[12] | (report[13] << 8));
    d.iManufacturer = report[14];
    d.iProduct = report[15];
    d.iSerialNumber = report[16];
    d.bNumConfigurations = report[17];
    std::uint8_t encoded[18];
    local::EncodeDeviceDescriptor(d, encoded);
    EXPECT_EQ(Bytes(encoded, encoded + 18), Bytes(report.begin(), report.begin() + 18)) << name;
  }
}

TEST(LocalReport, AssemblesTheActiveConfigurationByteForByte) {
  Bytes camera = Fixture("logitech-046d_082d-hd-pro-webcam-c920.bin");
  std::span<const std::uint8_t> device(camera.data(), 18);
  Bytes config(camera.begin() + 18, camera.end());
  std::uint8_t value = config[5];
  Bytes other = ConfigHeader(static_cast<std::uint8_t>(value + 1));

  // The second case has to step over the nine-byte header block to reach the active configuration.
  // The fourth passes 0 as the active value and expects the first block, whichever that is.
  struct Case {
    const char* name;
    Bytes blocks;
    std::uint8_t active;
    Bytes expected;  // the configuration block expected behind the device descriptor
  } cases[] = {
      {"single", config, value, config},
      {"active is second", scripted::Concat({other, config}), value, config},
      {"active is first", scripted::Concat({config, other}), value, config},
      {"none active: first", scripted::Concat({other, config}), 0, other},
      {"trailing garbage ignored", scripted::Concat({config, Bytes{1, 2, 3}}), value, config},
  };
  for (const Case& c : cases) {
    std::vector<std::uint8_t> report(DeviceReportCapacity);
    // Goes in as the room in the buffer and comes back as the length of the report. The buffer is
    // cut to it, so a byte too many or too few fails the comparison.
    ULONG length = DeviceReportCapacity;
    ASSERT_EQ(local::AssembleDeviceReport(device, c.blocks, c.active, report.data(), &length),
              NO_ERROR)
        << c.name;
    report.resize(length);
    EXPECT_EQ(report, scripted::Concat({Bytes(device.begin(), device.end()), c.expected}))
        << c.name;
  }
}

TEST(LocalReport, RefusesBlocksThatLieAndBuffersTooSmall) {
  Bytes camera = Fixture("microsoft-045e_0729-lifecam-show.bin");
  std::span<const std::uint8_t> device(camera.data(), 18);
  Bytes config(camera.begin() + 18, camera.end());
  Bytes longer = config;
  longer[2] = static_cast<std::uint8_t>(config.size() + 1);  // wTotalLength beyond the data
  longer[3] = static_cast<std::uint8_t>((config.size() + 1) >> 8);
  Bytes tiny = config;
  // A total of 3 is less than the nine-byte configuration header itself; a reader that stepped on
  // by it would land inside the header.
  tiny[2] = 3;
  tiny[3] = 0;
  Bytes wrongType = config;
  wrongType[1] = 4;
  Bytes badDevice(device.begin(), device.end());
  // A device descriptor is 18 bytes long; the claim of 9 has to be refused although the
  // configuration behind it is sound.
  badDevice[0] = 9;
  struct Case {
    const char* name;
    Bytes device;
    Bytes blocks;
  } cases[] = {
      {"total beyond data", Bytes(device.begin(), device.end()), longer},
      {"total below header", Bytes(device.begin(), device.end()), tiny},
      {"not a configuration", Bytes(device.begin(), device.end()), wrongType},
      {"no blocks", Bytes(device.begin(), device.end()), {}},
      {"device descriptor length", badDevice, config},
  };
  for (const Case& c : cases) {
    std::uint8_t report[DeviceReportCapacity];
    ULONG length = DeviceReportCapacity;
    EXPECT_EQ(local::AssembleDeviceReport(c.device, c.blocks, config[5], report, &length),
              USB_ERROR_PROTOCOL)
        << c.name;
  }
  // The buffer is announced as 200 bytes and has 16 more as a guard. All 216 must still hold 0x5A
  // afterwards: a refused call writes neither a partial report nor past the end.
  std::vector<std::uint8_t> small(200 + 16, 0x5A);
  ULONG length = 200;
  EXPECT_EQ(local::AssembleDeviceReport(device, config, config[5], small.data(), &length),
            USB_ERROR_INVALID_PARAMETER);
  // On this error the length comes back as the size needed, so a caller can try again with a large
  // enough buffer.
  EXPECT_EQ(length, camera.size());
  for (std::uint8_t b : small) EXPECT_EQ(b, 0x5A);
}

TEST(LocalTransfer, CompletedTransferBecomesStatusAndLengths) {
  // A failed transfer is an error even where its packets all say completed. In the last case 801
  // bytes in a packet of 800 are cut to 800 and flagged, while the packets after it keep their
  // lengths.
  struct Case {
    const char* name;
    libusb_transfer_status status;
    std::vector<std::pair<libusb_transfer_status, unsigned>> packets;  // status, actual length
    std::uint16_t expected;
    std::vector<std::uint16_t> lengths;
  } cases[] = {
      {"all arrived",
       LIBUSB_TRANSFER_COMPLETED,
       {{LIBUSB_TRANSFER_COMPLETED, 800},
        {LIBUSB_TRANSFER_COMPLETED, 12},
        {LIBUSB_TRANSFER_COMPLETED, 0}},
       0,
       {800, 12, 0}},
      {"one packet failed",
       LIBUSB_TRANSFER_COMPLETED,
       {{LIBUSB_TRANSFER_COMPLETED, 800},
        {LIBUSB_TRANSFER_ERROR, 0},
        {LIBUSB_TRANSFER_COMPLETED, 5}},
       IsoStatusPacketError,
       {800, 0, 5}},
      {"transfer failed",
       LIBUSB_TRANSFER_ERROR,
       {{LIBUSB_TRANSFER_COMPLETED, 0},
        {LIBUSB_TRANSFER_COMPLETED, 0},
        {LIBUSB_TRANSFER_COMPLETED, 0}},
       IsoStatusTransferError,
       {0, 0, 0}},
      {"device gone",
       LIBUSB_TRANSFER_NO_DEVICE,
       {{LIBUSB_TRANSFER_COMPLETED, 0},
        {LIBUSB_TRANSFER_COMPLETED, 0},
        {LIBUSB_TRANSFER_COMPLETED, 0}},
       IsoStatusTransferError | IsoStatusDeviceGone,
       {0, 0, 0}},
      {"overlong packet cut",
       LIBUSB_TRANSFER_COMPLETED,
       {{LIBUSB_TRANSFER_COMPLETED, 801},
        {LIBUSB_TRANSFER_COMPLETED, 1},
        {LIBUSB_TRANSFER_COMPLETED, 1}},
       IsoStatusPacketError | IsoStatusMalformed,
       {800, 1, 1}},
  };
  for (const Case& c : cases) {
    libusb_transfer* t = libusb_alloc_transfer(3);
    ASSERT_NE(t, nullptr);
    t->status = c.status;
    t->num_iso_packets = 3;
    for (int k = 0; k < 3; ++k) {
      t->iso_packet_desc[k].length = 800;
      t->iso_packet_desc[k].status = c.packets[static_cast<std::size_t>(k)].first;
      t->iso_packet_desc[k].actual_length = c.packets[static_cast<std::size_t>(k)].second;
    }
    IsoTransferDescriptor d{};
    d.packetLength[3] = 0x7777;  // beyond the transfer's packets: untouched
    local::TranslateIsoTransfer(*t, &d);
    EXPECT_EQ(d.status, c.expected) << c.name;
    EXPECT_EQ(std::vector<std::uint16_t>(d.packetLength, d.packetLength + 3), c.lengths) << c.name;
    EXPECT_EQ(d.packetLength[3], 0x7777) << c.name;
    libusb_free_transfer(t);
  }
}

TEST(LocalDevices, AMachineWithoutUsbHasNoneAndSaysNothing) {
  struct stat info {};
  if (::stat("/dev/bus/usb", &info) == 0) GTEST_SKIP() << "this machine has USB";
  testing::internal::CaptureStderr();
  testing::internal::CaptureStdout();
  EXPECT_TRUE(local::ListCameras().empty());
  EXPECT_TRUE(local::ListCameras().empty());
  ::setenv("USBCALLS_REMOTE", "", 1);
  // Starts at a wrong value, so a call that returns NO_ERROR without writing the count is noticed.
  ULONG count = 99;
  EXPECT_EQ(UsbCountDevices(&count), NO_ERROR);
  EXPECT_EQ(count, 0u);
  USBHANDLE handle = 0;
  EXPECT_EQ(UsbOpenDevice(&handle, 0x046D, 0x082D, 0x0011, 0), USB_ERROR_NO_DEVICE);
  ::unsetenv("USBCALLS_REMOTE");
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
}

TEST(LocalErrors, LibusbCodesMapToLibraryCodes) {
  struct Case {
    int libusb;
    APIRET expected;
  } cases[] = {{LIBUSB_SUCCESS, NO_ERROR},
               {LIBUSB_ERROR_ACCESS, USB_ERROR_ACCESS},
               {LIBUSB_ERROR_NO_DEVICE, USB_ERROR_NO_DEVICE},
               {LIBUSB_ERROR_BUSY, USB_ERROR_BUSY},
               {LIBUSB_ERROR_TIMEOUT, USB_ERROR_TIMEOUT},
               {LIBUSB_ERROR_PIPE, USB_ERROR_STALL},
               {LIBUSB_ERROR_IO, USB_ERROR_IO}};
  for (const Case& c : cases) EXPECT_EQ(local::FromLibusb(c.libusb), c.expected) << c.libusb;
}

// ---- the backend over a stand-in for libusb ----------------------------------------------------

namespace {

constexpr fake::Interface Control0{0, 1};
constexpr fake::Interface Streaming1{1, 2};
constexpr fake::Interface Streaming2{2, 2};
constexpr ULONG Endpoint = 0x81;
constexpr ULONG Alternate = 1;
constexpr ULONG PacketSize = 1024;
constexpr ULONG Packets = 2;
constexpr std::size_t Buffers = 8;

// ASSERT cannot be used in a function that returns a value, so a failed search is noted by EXPECT
// and returns a null pointer, which callers must check.
std::unique_ptr<OpenedDevice> OpenTheCamera() {
  std::vector<local::Camera> cameras = local::ListCameras();
  EXPECT_EQ(cameras.size(), 1u);
  std::unique_ptr<OpenedDevice> device;
  if (!cameras.empty()) {
    EXPECT_EQ(local::Open(cameras[0], &device), NO_ERROR);
  }
  return device;
}

APIRET SetInterface(OpenedDevice& device, ULONG alternate) {
  return device.ControlTransfer(LIBUSB_RECIPIENT_INTERFACE, LIBUSB_REQUEST_SET_INTERFACE, alternate,
                                Streaming1.number, 0, nullptr, 0);
}

// The stream as the capture code runs it: eight transfers queued on one event.
struct Stream {
  // Selects the alternate setting, opens the pipe and only then queues; Stop undoes this in the
  // opposite order. The opened device must outlive the stream, which holds just a reference.
  explicit Stream(OpenedDevice& opened) : device(opened) {
    EXPECT_EQ(DosCreateEventSem(nullptr, &event, DC_SEM_SHARED, 0), NO_ERROR);
    EXPECT_EQ(SetInterface(device, Alternate), NO_ERROR);
    EXPECT_EQ(device.OpenIsoPipe(Endpoint, Alternate, Buffers, PacketSize), NO_ERROR);
    for (std::size_t i = 0; i < Buffers; ++i) EXPECT_EQ(Queue(i), NO_ERROR);
  }
  // Closes the event alone; the device is closed by Stop, which has to run first while transfers
  // are still queued on the event.
  ~Stream() { DosCloseEventSem(event); }

  APIRET Queue(std::size_t i) {
    // Each transfer has its own slice of 2 * 1024 bytes: number 3 starts at byte 6144. The slices
    // do not overlap, so all eight can be in flight at once.
    return device.QueueIsoTransfer(Endpoint, Alternate, event, &descriptors[i],
                                   data.data() + i * Packets * PacketSize, PacketSize, Packets);
  }

  // Waits until `count` transfers have been reported.
  void WaitFor(ULONG count) {
    ULONG seen = 0;
    while (seen < count) {
      ASSERT_EQ(DosWaitEventSem(event, 10000), NO_ERROR) << seen << " of " << count;
      ULONG posts = 0;
      // Several posts may have merged into one wake-up, so the reset's count is added: 3 and then
      // 5 make 8. A reset that fails adds nothing and the loop waits again.
      if (DosResetEventSem(event, &posts) == NO_ERROR) seen += posts;
    }
  }

  // What the capture code does at its stop.
  void Stop() {
    device.CancelIsoTransfers(Endpoint, Alternate);
    device.CloseIsoPipe(Endpoint, Alternate);
    // The result is dropped because a device that has gone refuses this request, and the close
    // must follow all the same.
    SetInterface(device, 0);
    device.Close();
  }

  OpenedDevice& device;
  HEV event = 0;
  // Must not be resized while transfers are queued, as Queue passes pointers into this vector and
  // the next.
  std::vector<IsoTransferDescriptor> descriptors = std::vector<IsoTransferDescriptor>(Buffers);
  std::vector<std::uint8_t> data = std::vector<std::uint8_t>(Buffers * Packets * PacketSize);
};

}  // namespace

// Once the camera is seen gone, nothing more is sent to it: libusb's calls on a device that has
// gone are not all safe (1.0.26's set_interface_alt_setting unlocks a lock it never took, and
// the close then aborts). Only the call that found it gone, and the close, reach libusb.
TEST(LocalGoneDevice, NoCallAfterTheDeviceIsSeenGoneButTheClose) {
  enum class Found { ByTransfers, ByControlRequest, ByResubmit };
  struct Case {
    const char* name;
    Found found;
    std::vector<std::string> callsAfterUnplug;
  } cases[] = {
      {"transfers given back with NO_DEVICE", Found::ByTransfers, {"close"}},
      {"a control request answers NO_DEVICE",
       Found::ByControlRequest,
       {"controlTransfer", "close"}},
      {"a resubmit answers NO_DEVICE", Found::ByResubmit, {"submitTransfer", "close"}},
  };
  for (const Case& c : cases) {
    fake::Libusb usb;
    usb.AddCamera(2, {Control0, Streaming1});
    std::unique_ptr<OpenedDevice> device = OpenTheCamera();
    ASSERT_TRUE(device) << c.name;
    Stream stream(*device);
    switch (c.found) {
      case Found::ByTransfers:
        // All eight transfers are in flight here and come back with NO_DEVICE, so the backend
        // learns of the loss without making a call: the expected list holds the close alone.
        usb.Unplug(true);
        stream.WaitFor(Buffers);
        for (const IsoTransferDescriptor& d : stream.descriptors)
          EXPECT_TRUE(d.status & IsoStatusDeviceGone) << c.name;
        break;
      case Found::ByControlRequest: {
        // Emptying the queue first leaves nothing to give back, so the request below is the first
        // to meet the missing device.
        for (std::size_t i = 0; i < Buffers; ++i) usb.CompleteOldest();
        stream.WaitFor(Buffers);
        usb.Unplug(false);
        std::uint8_t probe[26] = {};
        EXPECT_EQ(
            device->ControlTransfer(0xA1, 0x81, 0x0100, Streaming1.number, sizeof probe, probe, 0),
            USB_ERROR_NO_DEVICE)
            << c.name;
        break;
      }
      case Found::ByResubmit:
        for (std::size_t i = 0; i < Buffers; ++i) usb.CompleteOldest();
        stream.WaitFor(Buffers);
        usb.Unplug(false);
        EXPECT_EQ(stream.Queue(0), USB_ERROR_NO_DEVICE) << c.name;
        break;
    }
    EXPECT_EQ(SetInterface(*device, 0), USB_ERROR_NO_DEVICE) << c.name;
    stream.Stop();
    EXPECT_EQ(usb.CallsSinceUnplug(), c.callsAfterUnplug) << c.name;
    EXPECT_EQ(usb.Closes(), 1) << c.name;
  }
}

// After a close the kernel's uvcvideo must get the whole camera back: it binds to the video
// control interface and takes the streaming interfaces from there, so those must be free first.
TEST(LocalClose, UvcvideoGetsTheWholeCameraBack) {
  struct Case {
    const char* name;
    std::vector<fake::Interface> interfaces;
    bool streamed;  // closed while streaming, or right after the open
  } cases[] = {
      {"control 0, streaming 1", {Control0, Streaming1}, false},
      {"control 0, streaming 1, while streaming", {Control0, Streaming1}, true},
      {"two streaming interfaces", {Control0, Streaming1, Streaming2}, false},
      {"control numbered after streaming", {{0, 2}, {1, 1}}, false},
  };
  // The cases rule out a fixed numeric order. Releasing upwards hands back control 0 while
  // streaming 1 is still held in the first three; releasing downwards makes the same mistake in
  // the last, where control is number 1 and streaming is 0.
  for (const Case& c : cases) {
    fake::Libusb usb;
    usb.AddCamera(2, c.interfaces);
    std::unique_ptr<OpenedDevice> device = OpenTheCamera();
    ASSERT_TRUE(device) << c.name;
    EXPECT_FALSE(usb.UvcvideoHasTheCamera()) << c.name;  // detached while we hold it
    if (c.streamed) {
      // Stop also closes the device, with eight transfers still queued, so this branch has no
      // Close of its own.
      Stream stream(*device);
      stream.Stop();
    } else {
      device->Close();
    }
    EXPECT_TRUE(usb.UvcvideoHasTheCamera()) << c.name;
    std::vector<int> released = usb.Released();
    // The order was judged by the flag above; here it matters only that each interface is released
    // exactly once, so the list is sorted to match the ascending numbers in the cases.
    std::sort(released.begin(), released.end());
    std::vector<int> all;
    for (const fake::Interface& i : c.interfaces) all.push_back(i.number);
    EXPECT_EQ(released, all) << c.name;
  }
}

// A program started before the machine's USB was up (no /dev/bus/usb yet, or libusb could not
// start) finds the camera once it is there; the context made then is kept.
TEST(LocalDevices, UsbThatComesUpLaterIsFoundByTheNextSearch) {
  struct Case {
    const char* name;
    bool usbfsAtFirst;
    int initAtFirst;
    int initsAtFirst;  // libusb_init calls made by the first search
  } cases[] = {
      {"no /dev/bus/usb at first", false, LIBUSB_SUCCESS, 0},
      {"libusb could not start at first", true, LIBUSB_ERROR_OTHER, 1},
  };
  for (const Case& c : cases) {
    fake::Libusb usb;
    usb.AddCamera(2, {Control0, Streaming1});
    usb.SetUsbfs(c.usbfsAtFirst);
    usb.SetInitResult(c.initAtFirst);
    EXPECT_TRUE(local::ListCameras().empty()) << c.name;
    EXPECT_TRUE(local::ListCameras().empty()) << c.name;
    // Each failed search tries afresh. Without the directory libusb is not started at all, giving
    // 0; with a failing start the two searches give 2.
    EXPECT_EQ(usb.Inits(), 2 * c.initsAtFirst) << c.name;
    usb.SetUsbfs(true);
    usb.SetInitResult(LIBUSB_SUCCESS);
    EXPECT_EQ(local::ListCameras().size(), 1u) << c.name;
    EXPECT_EQ(local::ListCameras().size(), 1u) << c.name;
    // One start serves both successful searches, so the totals are 1 and 3; a context made anew
    // each time would give 2 and 4.
    EXPECT_EQ(usb.Inits(), 2 * c.initsAtFirst + 1) << c.name;
  }
}

// A pipe whose transfers cannot all be allocated is not made, and the transfers allocated for
// it so far go back; the same pipe opens once memory is there, and its close frees them all.
TEST(LocalPipe, AFailedTransferAllocationGivesBackWhatItHeld) {
  for (int allocatedBeforeTheFailure : {0, 1, 4, 7}) {
    SCOPED_TRACE(allocatedBeforeTheFailure);
    fake::Libusb usb;
    usb.AddCamera(2, {Control0, Streaming1});
    std::unique_ptr<OpenedDevice> device = OpenTheCamera();
    ASSERT_TRUE(device);
    ASSERT_EQ(SetInterface(*device, Alternate), NO_ERROR);
    usb.FailAllocationsAfter(allocatedBeforeTheFailure);
    EXPECT_EQ(device->OpenIsoPipe(Endpoint, Alternate, Buffers, PacketSize),
              ERROR_NOT_ENOUGH_MEMORY);
    EXPECT_EQ(usb.TransfersHeld(), 0);
    usb.FailAllocationsAfter(-1);
    EXPECT_EQ(device->OpenIsoPipe(Endpoint, Alternate, Buffers, PacketSize), NO_ERROR);
    EXPECT_EQ(usb.TransfersHeld(), static_cast<int>(Buffers));
    EXPECT_EQ(device->CloseIsoPipe(Endpoint, Alternate), NO_ERROR);
    EXPECT_EQ(usb.TransfersHeld(), 0);
    device->Close();
  }
}

// A completed transfer's packets reach the caller's area at k × size, as many bytes as arrived
// and no more, whether the kernel gives shared memory for the transfer buffers (the packets are
// then copied out of it) or not (the kernel writes the caller's area itself); the shared
// memory goes back with the pipe.
TEST(LocalPipe, PacketsReachTheCallersAreaWithOrWithoutSharedMemory) {
  constexpr std::uint8_t Untouched = 0xEE;
  const std::vector<std::uint16_t> received{PacketSize, 300};
  for (bool shared : {true, false}) {
    SCOPED_TRACE(shared ? "shared memory" : "no shared memory");
    fake::Libusb usb;
    usb.SetSharedMemory(shared);
    usb.AddCamera(2, {Control0, Streaming1});
    std::unique_ptr<OpenedDevice> device = OpenTheCamera();
    ASSERT_TRUE(device);
    Stream stream(*device);
    // Nothing is written into an area before its transfer completes.
    std::fill(stream.data.begin(), stream.data.end(), Untouched);
    EXPECT_EQ(usb.SharedMemoryHeld(), shared ? static_cast<int>(Buffers) : 0);
    usb.CompleteOldestWith(received);
    stream.WaitFor(1);
    const IsoTransferDescriptor& d = stream.descriptors[0];
    EXPECT_EQ(d.status, 0);
    EXPECT_EQ(std::vector<std::uint16_t>(d.packetLength, d.packetLength + Packets), received);
    std::size_t wrong = 0;
    for (ULONG k = 0; k < Packets; ++k)
      for (unsigned at = 0; at < PacketSize; ++at) {
        const std::uint8_t expected =
            at < received[k] ? fake::Libusb::PacketByte(static_cast<int>(k), at) : Untouched;
        if (stream.data[k * PacketSize + at] != expected) ++wrong;
      }
    EXPECT_EQ(wrong, 0u);
    // The other areas are still the caller's own.
    EXPECT_TRUE(std::all_of(stream.data.begin() + Packets * PacketSize, stream.data.end(),
                            [](std::uint8_t b) { return b == Untouched; }));
    stream.Stop();
    EXPECT_EQ(usb.SharedMemoryHeld(), 0);
  }
}
