// Fuzzes the client's reading of URB-phase replies (RET_SUBMIT for control and isochronous
// requests, with packet descriptors, and RET_UNLINK). Byte 0 sets the packet size
// (1 + 4 × b0), byte 1 the packets per transfer (1 + b1 % 16); the rest is what the server
// sends. Before it is read the session has one device-to-host control request of 64 bytes
// outstanding (seqnum 1), three isochronous transfers on endpoint 0x81 (seqnums 2, 3 and 4) and
// two on endpoint 0x82 (5 and 6), which are cancelled at once (their unlinks are 7 and 8). Every
// buffer is a heap block of exactly its size, so a write outside one is caught, and a cancelled
// transfer's buffer must stay as it was.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <span>
#include <vector>

#include "Dos.h"
#include "Stream.h"
#include "UsbCalls.h"
#include "UsbipClient.h"

namespace {

HEV Event() {
  static HEV event = [] {
    HEV made = 0;
    DosCreateEventSem(nullptr, &made, DC_SEM_SHARED, 0);
    return made;
  }();
  return event;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 2) return 0;
  const ULONG packetSize = 1 + 4u * data[0];
  const ULONG packets = 1 + data[1] % 16u;
  auto stream = usbip::MemoryStream(std::span<const std::uint8_t>(data + 2, size - 2));
  usbip::Session session(std::move(stream), 0x00010002);

  auto control = std::make_unique<std::uint8_t[]>(64);
  std::uint32_t seqnum = 0;
  session.SubmitControl(usbip::SetupPacket{0x80, 0x06, 0x0100, 0, 64}, control.get(), &seqnum);
  session.OpenIsoPipe(0x81, 1, 8, packetSize);
  session.OpenIsoPipe(0x82, 1, 8, packetSize);
  const std::size_t bytes = std::size_t{packetSize} * packets;
  std::vector<std::unique_ptr<std::uint8_t[]>> buffers;
  std::vector<std::unique_ptr<IsoTransferDescriptor>> descriptors;
  for (ULONG endpoint : {0x81u, 0x81u, 0x81u, 0x82u, 0x82u}) {
    buffers.push_back(std::make_unique<std::uint8_t[]>(bytes));
    std::memset(buffers.back().get(), 0xC5, bytes);
    descriptors.push_back(std::make_unique<IsoTransferDescriptor>());
    session.QueueIsoTransfer(endpoint, 1, Event(), descriptors.back().get(), buffers.back().get(),
                             packetSize, packets);
  }
  session.CancelIsoTransfers(0x82, 1, 0);
  session.ReceiveLoop();
  session.Close();
  ULONG posts = 0;
  DosResetEventSem(Event(), &posts);
  if (posts > 3) __builtin_trap();
  for (std::size_t i = 3; i < 5; ++i)
    for (std::size_t b = 0; b < bytes; ++b)
      if (buffers[i][b] != 0xC5) __builtin_trap();
  for (const auto& d : descriptors)
    for (ULONG k = 0; k < packets; ++k)
      if (d->packetLength[k] > packetSize) __builtin_trap();
  return 0;
}
