// The USB/IP wire format: encoders against hand-checked byte examples, the OP-reply parsers at
// the field offsets real peers use, and the checks and unpacking of isochronous answers.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "UsbipClient.h"
#include "UsbipProtocol.h"

using namespace usbip;
using Bytes = std::vector<std::uint8_t>;

namespace {

// Characters that aren't hex digits are dropped, so the expected bytes can be grouped with spaces
// into 32-bit words. Digits are then taken in pairs, and an odd last digit is left out: "01 1"
// gives the single byte 0x01.
Bytes FromHex(const std::string& hex) {
  Bytes out;
  std::string digits;
  for (char c : hex)
    if (std::isxdigit(static_cast<unsigned char>(c))) digits += c;
  for (std::size_t i = 0; i + 1 < digits.size(); i += 2)
    out.push_back(static_cast<std::uint8_t>(std::stoul(digits.substr(i, 2), nullptr, 16)));
  return out;
}

}  // namespace

TEST(UsbipEncode, RequestsMatchTheWireExamples) {
  // The same 48 bytes serve three encoders in turn without being cleared. An encoder that left a
  // field unwritten would show the previous packet's bytes there, which is why the unlink is also
  // compared up to its zero tail.
  Bytes got(48);
  // The header words are big-endian, but the setup packet at the end keeps USB's little-endian
  // order: 0x0100 appears as 00 01 and the length 18 as 12 00. The same length stands in the
  // header as 00000012.
  EncodeControlSubmit(got.data(), 1, 0x00010002, SetupPacket{0x80, 0x06, 0x0100, 0, 18});
  EXPECT_EQ(got, FromHex("00000001 00000001 00010002 00000001 00000000 00000200 00000012 00000000"
                         "00000000 00000000 80060001 00001200"));
  EncodeControlSubmit(got.data(), 2, 0x00010002, SetupPacket{0x01, 0x0B, 1, 1, 0});
  EXPECT_EQ(got, FromHex("00000001 00000002 00010002 00000000 00000000 00000000 00000000 00000000"
                         "00000000 00000000 010b0100 01000000"));
  EncodeUnlink(got.data(), 9, 0x00010002, 7);
  EXPECT_EQ(
      got, FromHex("00000002 00000009 00010002 00000000 00000000 00000007" + std::string(48, '0')));
  Bytes iso(48 + 3 * 16);
  // Three packets of 1024 bytes make a transfer length of 3072, 0xc00. The descriptors that follow
  // the header start at 0, 0x400 and 0x800.
  EncodeIsoSubmit(iso.data(), 7, 0x00010002, 1, 1024, 3, 1);
  EncodeIsoRequestDescriptors(iso.data() + 48, 1024, 3);
  EXPECT_EQ(iso, FromHex("00000001 00000007 00010002 00000001 00000001 00000202 00000c00 00000000"
                         "00000003 00000001 00000000 00000000"
                         "00000000 00000400 00000000 00000000"
                         "00000400 00000400 00000000 00000000"
                         "00000800 00000400 00000000 00000000"));
  auto devlist = EncodeDevlistRequest();
  EXPECT_EQ(Bytes(devlist.begin(), devlist.end()), FromHex("01118005 00000000"));
  auto import = EncodeImportRequest("1-1");
  // The first 12 bytes hold the 8-byte header, the busid and its terminating zero. The size check
  // below covers the rest of the 32-byte busid field, but not its contents.
  EXPECT_EQ(Bytes(import.begin(), import.begin() + 12), FromHex("01118003 00000000 312d3100"));
  EXPECT_EQ(import.size(), 40u);
}

namespace {

// One device record of a devlist reply, fields at their absolute offsets for the first device.
Bytes Devlist(std::uint32_t count, std::uint8_t interfaces, const char* busid = "1-1") {
  // A 12-byte header, then 312 bytes per device plus 4 per interface. Two devices with two
  // interfaces take 12 + 2 * 320 = 652 bytes.
  Bytes b(12 + count * (312 + 4u * interfaces), 0);
  b[0] = 0x01;
  b[1] = 0x11;
  b[3] = 0x05;
  // Just the low byte of the big-endian count is filled in, so this helper can't describe more
  // than 255 devices.
  b[11] = static_cast<std::uint8_t>(count);
  for (std::uint32_t i = 0; i < count; ++i) {
    std::size_t at = 12 + i * (312 + 4u * interfaces);
    // The terminator isn't copied; a short busid ends at the zeros the buffer was created with. A
    // busid of 32 characters or more leaves its field without one, and the excess runs into the
    // upper bytes of busnum.
    std::memcpy(&b[at + 0x100], busid, std::strlen(busid));
    b[at + 0x123] = 1;                                 // busnum
    b[at + 0x127] = static_cast<std::uint8_t>(2 + i);  // devnum
    b[at + 0x12B] = 3;                                 // speed
    b[at + 0x12C] = 0xFE;                              // idVendor feed
    b[at + 0x12D] = 0xED;
    b[at + 0x12E] = 0xCA;  // idProduct cafe
    b[at + 0x12F] = 0xFE;
    b[at + 0x130] = 0x01;  // bcdDevice 0100
    b[at + 0x132] = 0xEF;
    b[at + 0x133] = 0x02;
    b[at + 0x134] = 0x01;
    b[at + 0x135] = 1;
    b[at + 0x136] = 1;
    b[at + 0x137] = interfaces;
  }
  return b;
}

}  // namespace

TEST(UsbipParse, DevlistFieldsAndChecks) {
  std::vector<DeviceRecord> devices;
  Bytes two = Devlist(2, 2);
  EXPECT_EQ(two.size(), 12u + 2 * 320);
  ASSERT_EQ(ParseDevlistReply(two, &devices), WireError::None);
  ASSERT_EQ(devices.size(), 2u);
  EXPECT_EQ(devices[1].busid, "1-1");
  // Devid puts busnum in the upper 16 bits and devnum in the lower. The second device has busnum 1
  // and devnum 3, hence 0x00010003.
  EXPECT_EQ(devices[1].Devid(), 0x00010003u);
  EXPECT_EQ(devices[0].idVendor, 0xFEED);
  EXPECT_EQ(devices[0].idProduct, 0xCAFE);
  EXPECT_EQ(devices[0].bcdDevice, 0x0100);
  EXPECT_EQ(devices[0].bDeviceClass, 0xEF);
  EXPECT_EQ(devices[0].bNumInterfaces, 2);

  struct Case {
    const char* name;
    Bytes bytes;
    WireError expected;
  };
  Bytes cut = two;
  cut.resize(cut.size() - 1);
  Bytes many = Devlist(0, 0);
  // This is the top byte of the count, making it 0x7F000000 with no records behind it. The
  // expected answer is TooManyDevices, not Truncated, so the count has to be judged before the
  // size it implies.
  many[8] = 0x7F;
  Bytes version = two;
  version[1] = 0x06;
  Bytes code = two;
  code[3] = 0x03;
  Bytes failed = two;
  failed[7] = 1;
  // 34 characters for a 32-byte field, so no terminating zero is found inside it.
  Bytes busid = Devlist(1, 0, "0123456789012345678901234567890123");
  Case cases[] = {{"interface records cut", cut, WireError::Truncated},
                  {"header only", Bytes(two.begin(), two.begin() + 8), WireError::Truncated},
                  {"count out of range", many, WireError::TooManyDevices},
                  {"old version", version, WireError::BadVersion},
                  {"import reply", code, WireError::BadCode},
                  {"status set", failed, WireError::RequestFailed},
                  {"busid fills its field", busid, WireError::BadBusid},
                  {"no devices", Devlist(0, 0), WireError::None}};
  for (const Case& c : cases) EXPECT_EQ(ParseDevlistReply(c.bytes, &devices), c.expected) << c.name;

  // The stream reader agrees with the in-memory parser.
  auto stream = MemoryStream(two);
  EXPECT_EQ(ReadDevlist(*stream, &devices), WireError::None);
  EXPECT_EQ(devices.size(), 2u);
  auto shortStream = MemoryStream(cut);
  EXPECT_EQ(ReadDevlist(*shortStream, &devices), WireError::Truncated);
}

TEST(UsbipParse, ImportReplyAtItsOwnOffsets) {
  Bytes list = Devlist(1, 0);
  // Dropping the first 4 bytes leaves 8 before the record, as an import reply has no device count.
  // bDeviceClass moves from 0x13E to 0x13A.
  Bytes reply(list.begin() + 4, list.begin() + 12 + 312);  // the record moves up by 4 bytes
  reply[0] = 0x01;
  reply[1] = 0x11;
  reply[2] = 0x00;
  reply[3] = 0x03;
  // After the shift the device count lies where the status belongs. Left in place, its value 1
  // would read as a failed request.
  std::memset(&reply[4], 0, 4);
  ASSERT_EQ(reply.size(), 320u);
  EXPECT_EQ(reply[0x13A], 0xEF);  // bDeviceClass where the corrected table puts it
  DeviceRecord device;
  EXPECT_EQ(ParseImportReply(reply, "1-1", &device), WireError::None);
  EXPECT_EQ(device.idProduct, 0xCAFE);
  EXPECT_EQ(device.bDeviceClass, 0xEF);
  EXPECT_EQ(device.bNumInterfaces, 0);
  EXPECT_EQ(ParseImportReply(reply, "1-2", &device), WireError::BadBusid);
  // A refusal is the 8-byte header alone. The status must be looked at before the record's length,
  // or this would come back as Truncated.
  Bytes refused(reply.begin(), reply.begin() + 8);
  refused[7] = 4;
  EXPECT_EQ(ParseImportReply(refused, "1-1", &device), WireError::RequestFailed);
  std::uint32_t status = 0;
  auto stream = MemoryStream(refused);
  EXPECT_EQ(ReadImportReply(*stream, "1-1", &device, &status), WireError::RequestFailed);
  EXPECT_EQ(status, 4u);
}

namespace {

// Writes each entry as four big-endian words: offset, length, actual length and status. A length
// of 1024 becomes 00 00 04 00.
Bytes Descriptors(const std::vector<std::array<std::uint32_t, 4>>& entries) {
  Bytes out;
  for (const auto& e : entries)
    for (std::uint32_t v : e)
      for (int i = 3; i >= 0; --i) out.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
  return out;
}

}  // namespace

TEST(UsbipIso, PackedPacketsGoToTheirPlaces) {
  // The worked example: packets of 12, 1024 and 0 bytes of three 1024-byte packets.
  constexpr std::uint32_t Size = 1024;
  // The 16 bytes past the third packet are a guard that shows any write beyond the buffer.
  Bytes buffer(3 * Size + 16, 0xEE);
  for (std::uint32_t i = 0; i < 1036; ++i) buffer[i] = static_cast<std::uint8_t>(i * 7);
  // Unpacking works in place, so the expected data has to be copied first. The second packet moves
  // from 12..1035 to 1024..2047; the ranges share 12 bytes, and a plain forward copy would
  // overwrite the packet's end before reading it.
  Bytes packed(buffer.begin(), buffer.begin() + 1036);
  Bytes d = Descriptors({{0, Size, 12, 0}, {Size, Size, Size, 0}, {2 * Size, Size, 0, 0}});
  // Starting at 9 shows that the length of the empty packet is really written as 0.
  std::uint16_t lengths[3] = {9, 9, 9};
  IsoUnpackResult r = UnpackIsoReply(d, 1036, Size, 3, buffer.data(), lengths);
  ASSERT_EQ(r.error, WireError::None);
  EXPECT_FALSE(r.anyPacketFailed);
  EXPECT_EQ(lengths[0], 12);
  EXPECT_EQ(lengths[1], Size);
  EXPECT_EQ(lengths[2], 0);
  EXPECT_EQ(Bytes(buffer.begin(), buffer.begin() + 12), Bytes(packed.begin(), packed.begin() + 12));
  EXPECT_EQ(Bytes(buffer.begin() + Size, buffer.begin() + 2 * Size),
            Bytes(packed.begin() + 12, packed.end()));
  for (std::size_t i = 3 * Size; i < buffer.size(); ++i) ASSERT_EQ(buffer[i], 0xEE);
}

TEST(UsbipIso, AnswersThatLieAreRefusedBeforeAnythingMoves) {
  // Two packets of 100 bytes give a 200-byte buffer. The last case has two lengths of 0x80000000,
  // whose 32-bit sum wraps to 0 and so matches the stated total; the check of each packet against
  // its requested length has to catch it.
  constexpr std::uint32_t Size = 100;
  struct Case {
    const char* name;
    Bytes descriptors;
    std::uint32_t actualLength;
    WireError expected;
    // Expected anyPacketFailed. A packet with a non-zero status sets it while the answer as a
    // whole is still accepted.
    bool failed;
  } cases[] = {
      {"good", Descriptors({{0, Size, 50, 0}, {Size, Size, 100, 0}}), 150, WireError::None, false},
      {"packet failed", Descriptors({{0, Size, 50, 0}, {Size, Size, 0, 0xFFFFFFB9}}), 50,
       WireError::None, true},
      {"sum larger", Descriptors({{0, Size, 50, 0}, {Size, Size, 100, 0}}), 149,
       WireError::IsoLengthSum, false},
      {"sum smaller", Descriptors({{0, Size, 50, 0}, {Size, Size, 10, 0}}), 100,
       WireError::IsoLengthSum, false},
      {"packet longer than asked", Descriptors({{0, Size, 101, 0}, {Size, Size, 0, 0}}), 101,
       WireError::IsoDescriptor, false},
      {"offset moved", Descriptors({{0, Size, 10, 0}, {Size + 1, Size, 10, 0}}), 20,
       WireError::IsoDescriptor, false},
      {"length changed", Descriptors({{0, 2 * Size, 10, 0}, {Size, Size, 10, 0}}), 20,
       WireError::IsoDescriptor, false},
      {"beyond the buffer", Descriptors({{0, Size, 100, 0}, {Size, Size, 100, 0}}), 201,
       WireError::LengthTooLarge, false},
      {"descriptors cut", Descriptors({{0, Size, 0, 0}}), 0, WireError::Truncated, false},
      {"huge lengths wrap", Descriptors({{0, Size, 0x80000000u, 0}, {Size, Size, 0x80000000u, 0}}),
       0, WireError::IsoDescriptor, false},
  };
  for (const Case& c : cases) {
    Bytes buffer(2 * Size, 0x11);
    // The second bound is needed for the case that claims 201 bytes, one more than the buffer
    // holds.
    for (std::uint32_t i = 0; i < c.actualLength && i < buffer.size(); ++i)
      buffer[i] = static_cast<std::uint8_t>(i);
    Bytes before = buffer;
    std::uint16_t lengths[2] = {7, 7};
    IsoUnpackResult r =
        UnpackIsoReply(c.descriptors, c.actualLength, Size, 2, buffer.data(), lengths);
    EXPECT_EQ(r.error, c.expected) << c.name;
    EXPECT_EQ(r.anyPacketFailed, c.failed) << c.name;
    // A refused answer must leave the buffer and the first length as they were, so the checks have
    // to be complete before the first byte is moved.
    if (c.expected != WireError::None) {
      EXPECT_EQ(buffer, before) << c.name;
      EXPECT_EQ(lengths[0], 7) << c.name;
    }
  }
}

TEST(UsbipParse, ReplyHeaderCommands) {
  Bytes h(48, 0);
  UrbHeader header;
  h[3] = 3;
  EXPECT_EQ(ParseReplyHeader(std::span<const std::uint8_t, 48>(h.data(), 48), &header),
            WireError::None);
  h[3] = 4;
  // Bytes 20 to 23 hold the status as a big-endian signed number: 0xFFFFFF98 is -104.
  h[20] = 0xFF;
  h[21] = 0xFF;
  h[22] = 0xFF;
  h[23] = 0x98;
  EXPECT_EQ(ParseReplyHeader(std::span<const std::uint8_t, 48>(h.data(), 48), &header),
            WireError::None);
  EXPECT_EQ(header.status, StatusConnReset);
  // 1 and 2 are the submit and unlink requests encoded above, which are not valid as replies; 0
  // and 5 lie just outside the known commands.
  for (std::uint8_t command :
       {std::uint8_t{0}, std::uint8_t{1}, std::uint8_t{2}, std::uint8_t{5}}) {
    h[3] = command;
    EXPECT_EQ(ParseReplyHeader(std::span<const std::uint8_t, 48>(h.data(), 48), &header),
              WireError::BadCommand);
  }
}
