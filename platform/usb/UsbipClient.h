// The USB/IP client: the servers USBCALLS_REMOTE names (UsbipServerList.cpp), their device
// lists and imports (the OP phase, UsbipOp.cpp), each on a connection of its own. An import
// hands its connection to a session (UsbipSession.h).
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "Stream.h"
#include "UsbBackend.h"
#include "UsbipProtocol.h"
#include "UsbipSession.h"

namespace usbip {

// Time-outs of the OP phase's network waits, in milliseconds.
inline constexpr int ConnectTimeoutMs = 2000;  // TCP connect
inline constexpr int OpReplyTimeoutMs = 3000;  // each piece of a device list or import reply
inline constexpr int ImportRetryMs = 3000;     // a listed device the server still calls busy

struct Server {
  std::string host;
  std::uint16_t port = 3240;
};

// Parses USBCALLS_REMOTE's format: host:port entries separated by commas ("[v6addr]:port" for
// IPv6 addresses, a missing port meaning 3240). Malformed entries are left out.
std::vector<Server> ParseServerList(const std::string& text);

// The servers USBCALLS_REMOTE names, read afresh on every call. Unset or empty names none: only
// a server named here is ever asked, since any local user can listen on the protocol's usual
// port and offer a camera that would win over the one on this machine.
std::vector<Server> ConfiguredServers();

// OP_REQ_DEVLIST on a fresh connection. Any failure (no answer, a malformed list) gives false.
bool ListDevices(const Server& server, std::vector<DeviceRecord>* devices);
// The same over an already connected stream (the replay fuzzer drives it from memory).
WireError ReadDevlist(Stream& stream, std::vector<DeviceRecord>* devices);
WireError ReadImportReply(Stream& stream, const std::string& busid, DeviceRecord* device,
                          std::uint32_t* status);

// Imports a device; on success the session runs. Retries for a while when the server answers
// that the device is busy or missing (a server re-exports a device some time after the previous
// import closed). Answers 0 or a USB_ERROR code.
APIRET Import(const Server& server, const std::string& busid, std::unique_ptr<Session>* session);

// The device report (device descriptor, then the whole configuration block) read over an import
// that is given up again before returning, so that a later import finds the device free.
APIRET ReadDeviceReport(const Server& server, const std::string& busid, std::uint8_t* report,
                        ULONG* length);

}  // namespace usbip
