// Test harness for camsim: starts the tool as a child process on a free loopback port and
// talks to it with a minimal USB/IP client of its own (raw sockets, written from the protocol
// document, sharing no code with camsim). Every wait has a time-out, so a broken camsim fails
// a test instead of hanging it.
#pragma once

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "CamsimProcess.h"
#include "ChildProcess.h"

namespace camsimtest {

using Bytes = std::vector<uint8_t>;

// Generous: the suites also run under sanitizers on a loaded machine.
constexpr int kWaitMs = 30000;

inline uint32_t Be32(const uint8_t* p) {
  return (uint32_t{p[0]} << 24) | (uint32_t{p[1]} << 16) | (uint32_t{p[2]} << 8) | p[3];
}
inline uint16_t Be16(const uint8_t* p) { return static_cast<uint16_t>((p[0] << 8) | p[1]); }
inline uint16_t Le16(const uint8_t* p) { return static_cast<uint16_t>(p[0] | (p[1] << 8)); }
inline uint32_t Le32(const uint8_t* p) {
  return uint32_t{p[0]} | (uint32_t{p[1]} << 8) | (uint32_t{p[2]} << 16) | (uint32_t{p[3]} << 24);
}
inline void PutBe32(Bytes& b, uint32_t v) {
  for (int i = 3; i >= 0; --i) b.push_back(static_cast<uint8_t>(v >> (8 * i)));
}
inline void PutLe32(uint8_t* p, uint32_t v) {
  for (int i = 0; i < 4; ++i) p[i] = static_cast<uint8_t>(v >> (8 * i));
}

inline Bytes ReadFile(const std::string& path) {
  Bytes out;
  FILE* f = std::fopen(path.c_str(), "rb");
  if (!f) return out;
  uint8_t buf[4096];
  size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) out.insert(out.end(), buf, buf + n);
  std::fclose(f);
  return out;
}

// A file name in the test's temporary directory, unique to this process (tests of several
// runs may share the directory).
inline std::string TempPath(const std::string& name) {
  return ::testing::TempDir() + "/camsim-" + std::to_string(getpid()) + "-" + name;
}

inline void WriteFile(const std::string& path, const Bytes& data) {
  FILE* f = std::fopen(path.c_str(), "wb");
  ASSERT_NE(f, nullptr) << path;
  ASSERT_EQ(std::fwrite(data.data(), 1, data.size(), f), data.size());
  std::fclose(f);
}

// camsim as a child process. The constructor waits for its listening line.
class Camsim {
 public:
  explicit Camsim(const std::vector<std::string>& args) : process_(CAMSIM_PATH, args) {}
  // A clean stop exits with 0; a sanitizer report inside camsim makes it non-zero.
  ~Camsim() {
    if (process_.Running()) {
      EXPECT_EQ(process_.Stop(SIGTERM), 0) << "camsim's exit status";
    }
  }
  Camsim(const Camsim&) = delete;
  Camsim& operator=(const Camsim&) = delete;

  uint16_t port() const { return process_.Port(); }
  bool running() const { return process_.Running(); }

  // Sends the signal and waits for the exit; returns the exit status (-1: killed or hung).
  int Stop(int signo) { return process_.Stop(signo); }
  // Sends a signal that camsim takes without ending (SIGUSR1).
  void Signal(int signo) const { kill(process_.Pid(), signo); }

 private:
  testsupport::CamsimProcess process_;
};

// Runs a camsim that is expected to refuse to start; returns its exit status.
inline int RunCamsimExpectingExit(std::vector<std::string> args, std::string* output = nullptr) {
  int pipeFd[2];
  if (pipe2(pipeFd, O_CLOEXEC) != 0) return -1;
  std::vector<std::string> argv = {CAMSIM_PATH, "--listen", "127.0.0.1:0"};
  argv.insert(argv.end(), args.begin(), args.end());
  testsupport::ChildSetup setup;
  setup.stdoutFd = pipeFd[1];
  setup.stderrFd = pipeFd[1];
  const pid_t pid = testsupport::StartChild(argv, setup);
  close(pipeFd[1]);
  std::string text;
  char buf[512];
  while (true) {
    pollfd p{pipeFd[0], POLLIN, 0};
    if (poll(&p, 1, kWaitMs) <= 0) break;
    const ssize_t n = read(pipeFd[0], buf, sizeof buf);
    if (n <= 0) break;
    text.append(buf, static_cast<size_t>(n));
  }
  close(pipeFd[0]);
  if (output) *output = text;
  return testsupport::WaitChild(pid, kWaitMs);
}

struct IsoDesc {
  uint32_t offset, length, actual;
  int32_t status;
};

// A reply of the URB phase, as read off the wire.
struct Ret {
  uint32_t command = 0, seqnum = 0;
  int32_t status = 0, actualLength = 0, startFrame = 0, numberOfPackets = 0, errorCount = 0;
  Bytes data;
  std::vector<IsoDesc> iso;
};

struct ControlResult {
  int32_t status = 0;
  Bytes data;
};

constexpr uint32_t kDevId = 0x00010002;

class Client {
 public:
  explicit Client(uint16_t port) {
    fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    connected_ = connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
    const int one = 1;
    setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  }
  ~Client() { Close(); }
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  bool connected() const { return connected_; }
  void Close() {
    if (fd_ >= 0) close(fd_);
    fd_ = -1;
  }

  bool Send(const Bytes& b) {
    size_t sent = 0;
    while (sent < b.size()) {
      const ssize_t n = send(fd_, b.data() + sent, b.size() - sent, MSG_NOSIGNAL);
      if (n <= 0) return false;
      sent += static_cast<size_t>(n);
    }
    return true;
  }
  // Reads exactly n bytes; false on close or time-out.
  bool Recv(uint8_t* out, size_t n, int timeoutMs = kWaitMs) {
    size_t got = 0;
    while (got < n) {
      pollfd p{fd_, POLLIN, 0};
      if (poll(&p, 1, timeoutMs) <= 0) return false;
      const ssize_t r = recv(fd_, out + got, n - got, 0);
      if (r <= 0) return false;
      got += static_cast<size_t>(r);
    }
    return true;
  }
  // Reads whatever comes until the server closes; false on a time-out or an error.
  bool ReadUntilClose(Bytes& out, int timeoutMs = kWaitMs) {
    uint8_t buf[65536];
    while (true) {
      pollfd p{fd_, POLLIN, 0};
      if (poll(&p, 1, timeoutMs) <= 0) return false;
      const ssize_t r = recv(fd_, buf, sizeof buf, 0);
      if (r == 0 || (r < 0 && errno == ECONNRESET)) return true;
      if (r < 0) return false;
      out.insert(out.end(), buf, buf + r);
    }
  }
  // True when the server closed the connection (within the wait).
  bool SeesClose(int timeoutMs = kWaitMs) {
    pollfd p{fd_, POLLIN, 0};
    if (poll(&p, 1, timeoutMs) <= 0) return false;
    uint8_t b;
    return recv(fd_, &b, 1, 0) == 0;
  }

  static Bytes OpHeader(uint16_t code) {
    return {0x01, 0x11, static_cast<uint8_t>(code >> 8), static_cast<uint8_t>(code), 0, 0, 0, 0};
  }

  // OP_REQ_IMPORT; returns the reply status (or -1), fills the 312-byte record on success.
  int Import(const std::string& busid, Bytes* record = nullptr) {
    Bytes req = OpHeader(0x8003);
    Bytes id(32, 0);
    std::memcpy(id.data(), busid.data(), std::min<size_t>(busid.size(), 31));
    req.insert(req.end(), id.begin(), id.end());
    if (!Send(req)) return -1;
    uint8_t h[8];
    if (!Recv(h, 8)) return -1;
    if (Be16(h) != 0x0111 || Be16(h + 2) != 0x0003) return -1;
    const auto status = static_cast<int>(Be32(h + 4));
    if (status == 0) {
      Bytes rec(312);
      if (!Recv(rec.data(), rec.size())) return -1;
      if (record) *record = rec;
    }
    return status;
  }

  uint32_t NextSeq() { return ++seq_; }

  static void Header(Bytes& b, uint32_t cmd, uint32_t seq, uint32_t dir, uint32_t ep) {
    PutBe32(b, cmd);
    PutBe32(b, seq);
    PutBe32(b, kDevId);
    PutBe32(b, dir);
    PutBe32(b, ep);
  }

  // Control transfer on endpoint 0. data: OUT data (for OUT requests).
  uint32_t SubmitControl(uint8_t bmRequestType, uint8_t bRequest, uint16_t wValue, uint16_t wIndex,
                         uint16_t wLength, const Bytes& data = {}) {
    const bool in = bmRequestType & 0x80;
    const uint32_t seq = NextSeq();
    Bytes b;
    Header(b, 1, seq, in ? 1 : 0, 0);
    PutBe32(b, in ? 0x200 : 0);
    PutBe32(b, wLength);
    PutBe32(b, 0);
    PutBe32(b, 0);
    PutBe32(b, 0);
    const uint8_t setup[8] = {bmRequestType,
                              bRequest,
                              static_cast<uint8_t>(wValue),
                              static_cast<uint8_t>(wValue >> 8),
                              static_cast<uint8_t>(wIndex),
                              static_cast<uint8_t>(wIndex >> 8),
                              static_cast<uint8_t>(wLength),
                              static_cast<uint8_t>(wLength >> 8)};
    b.insert(b.end(), setup, setup + 8);
    if (!in) b.insert(b.end(), data.begin(), data.end());
    pending_.push_back({seq, in, 0});
    Send(b);
    return seq;
  }

  uint32_t SubmitIso(uint8_t ep, uint32_t packets, uint32_t packetSize,
                     std::optional<uint32_t> bufferLength = std::nullopt) {
    const uint32_t seq = NextSeq();
    Bytes b;
    Header(b, 1, seq, 1, ep & 0x0F);
    PutBe32(b, 0x202);
    PutBe32(b, bufferLength.value_or(packets * packetSize));
    PutBe32(b, 0);
    PutBe32(b, packets);
    PutBe32(b, 1);
    b.insert(b.end(), 8, 0);
    for (uint32_t k = 0; k < packets; ++k) {
      PutBe32(b, k * packetSize);
      PutBe32(b, packetSize);
      PutBe32(b, 0);
      PutBe32(b, 0);
    }
    pending_.push_back({seq, true, packets});
    Send(b);
    return seq;
  }

  uint32_t Unlink(uint32_t victim) {
    const uint32_t seq = NextSeq();
    Bytes b;
    Header(b, 2, seq, 0, 0);
    PutBe32(b, victim);
    b.insert(b.end(), 24, 0);
    Send(b);
    return seq;
  }

  // Reads the next URB-phase reply; the payload layout comes from the request it answers.
  std::optional<Ret> Read(int timeoutMs = kWaitMs) {
    uint8_t h[48];
    if (!Recv(h, 48, timeoutMs)) return std::nullopt;
    Ret r;
    r.command = Be32(h);
    r.seqnum = Be32(h + 4);
    r.status = static_cast<int32_t>(Be32(h + 20));
    if (r.command == 4) return r;
    r.actualLength = static_cast<int32_t>(Be32(h + 24));
    r.startFrame = static_cast<int32_t>(Be32(h + 28));
    r.numberOfPackets = static_cast<int32_t>(Be32(h + 32));
    r.errorCount = static_cast<int32_t>(Be32(h + 36));
    bool in = true, iso = false;
    for (auto it = pending_.begin(); it != pending_.end(); ++it)
      if (it->seq == r.seqnum) {
        in = it->in;
        iso = it->packets != 0;
        pending_.erase(it);
        break;
      }
    if (r.actualLength < 0 || r.actualLength > (1 << 24)) return std::nullopt;
    if (in) {
      r.data = Bytes(static_cast<size_t>(r.actualLength));
      if (!Recv(r.data.data(), r.data.size())) return std::nullopt;
    }
    if (iso) {
      if (r.numberOfPackets < 0 || r.numberOfPackets > 65536) return std::nullopt;
      Bytes d(static_cast<size_t>(r.numberOfPackets) * 16);
      if (!Recv(d.data(), d.size())) return std::nullopt;
      for (size_t k = 0; k < d.size(); k += 16)
        r.iso.push_back({Be32(&d[k]), Be32(&d[k + 4]), Be32(&d[k + 8]),
                         static_cast<int32_t>(Be32(&d[k + 12]))});
    }
    return r;
  }

  // A control transfer that waits for its own reply (nothing else may be outstanding).
  ControlResult Control(uint8_t bmRequestType, uint8_t bRequest, uint16_t wValue, uint16_t wIndex,
                        uint16_t wLength, const Bytes& data = {}) {
    const uint32_t seq = SubmitControl(bmRequestType, bRequest, wValue, wIndex, wLength, data);
    auto r = Read();
    if (!r || r->command != 3 || r->seqnum != seq) return {-9999, {}};
    return {r->status, r->data};
  }

 private:
  struct Pending {
    uint32_t seq;
    bool in;
    uint32_t packets;
  };
  int fd_ = -1;
  bool connected_ = false;
  uint32_t seq_ = 0;
  std::vector<Pending> pending_;
};

// The 26-byte probe/commit block with the three fields a host sets.
inline Bytes ProbeBlock(uint8_t format, uint8_t frame, uint32_t interval) {
  Bytes b(26, 0);
  b[2] = format;
  b[3] = frame;
  PutLe32(&b[4], interval);
  return b;
}

// One frame reassembled from the payloads of a stream, with what its headers said.
struct Frame {
  Bytes data;
  std::vector<uint32_t> pts;  // every distinct PTS of its payloads, in order
  uint8_t fid = 0;
  bool fidConsistent = true;
  bool sawErr = false;
  std::vector<uint8_t> headerLengths;  // distinct bHeaderLength values
  bool headerOk = true;                // every 12-byte header had EOH, PTS and SCR set
  size_t payloads = 0;
};

// An imported, configured and streaming session: keeps `depth` iso transfers in flight and
// reassembles frames at the EOF bit of the payload headers.
class Streamer {
 public:
  struct Setup {
    uint8_t interfaceNumber = 1;
    uint8_t alt = 7;
    uint8_t endpoint = 0x81;
    uint32_t packetSize = 3072;
    uint32_t packets = 16;
    uint8_t format = 1, frame = 2;
    uint32_t interval = 333333;
    size_t depth = 8;
  };

  Streamer(uint16_t port, const Setup& setup) : client(port), setup_(setup) {}

  // Imports and negotiates; false (with a failure recorded) when a step fails.
  bool Start() {
    if (!client.connected() || client.Import("1-1") != 0) return false;
    if (client.Control(0x00, 0x09, 1, 0, 0).status != 0) return false;
    const Bytes probe = ProbeBlock(setup_.format, setup_.frame, setup_.interval);
    if (client.Control(0x21, 0x01, 0x0100, setup_.interfaceNumber, 26, probe).status != 0)
      return false;
    auto cur = client.Control(0xA1, 0x81, 0x0100, setup_.interfaceNumber, 26);
    if (cur.status != 0 || cur.data.size() != 26) return false;
    committed = cur.data;
    if (client.Control(0x21, 0x01, 0x0200, setup_.interfaceNumber, 26, cur.data).status != 0)
      return false;
    if (client.Control(0x01, 0x0B, setup_.alt, setup_.interfaceNumber, 0).status != 0) return false;
    for (size_t i = 0; i < setup_.depth; ++i) Submit();
    return true;
  }

  void Submit() {
    inFlight.push_back(client.SubmitIso(setup_.endpoint, setup_.packets, setup_.packetSize));
  }

  // Reads completions (re-queueing each) until `count` frames are complete. Checks the iso
  // reply's own consistency on the way; false when the stream ends or a reply is malformed.
  bool Collect(size_t count, bool requeue = true) {
    while (frames.size() < count) {
      auto r = client.Read();
      if (!r) return false;
      if (!Consume(*r)) return false;
      if (requeue) Submit();
    }
    return true;
  }

  bool Consume(const Ret& r) {
    EXPECT_EQ(r.command, 3u);
    if (inFlight.empty() || r.seqnum != inFlight.front()) {
      ADD_FAILURE() << "completion " << r.seqnum << " out of order";
      return false;
    }
    inFlight.erase(inFlight.begin());
    ++completions;
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.numberOfPackets, static_cast<int32_t>(setup_.packets));
    uint64_t sum = 0;
    int32_t errors = 0;
    for (size_t k = 0; k < r.iso.size(); ++k) {
      EXPECT_EQ(r.iso[k].offset, k * setup_.packetSize);
      EXPECT_EQ(r.iso[k].length, setup_.packetSize);
      EXPECT_LE(r.iso[k].actual, setup_.packetSize);
      sum += r.iso[k].actual;
      if (r.iso[k].status != 0) ++errors;
    }
    EXPECT_EQ(sum, static_cast<uint64_t>(r.actualLength));
    EXPECT_EQ(errors, r.errorCount);
    size_t at = 0;
    for (const auto& d : r.iso) {
      if (d.status != 0) {
        failedPackets.push_back(d.status);
        current.failedPacket = true;
        continue;
      }
      if (d.actual == 0) continue;
      const uint8_t* p = &r.data[at];
      at += d.actual;
      const uint8_t hl = p[0], info = p[1];
      if (hl > d.actual || hl < 2) {
        ADD_FAILURE() << "header length " << int{hl} << " in a packet of " << d.actual;
        return false;
      }
      if (hl == 12 && d.actual == 12 && current.frame.payloads == 0) {
        ++headerOnly;
        continue;
      }
      Frame& f = current.frame;
      if (f.payloads == 0) f.fid = info & 1;
      if ((info & 1) != f.fid) f.fidConsistent = false;
      if (info & 0x40) f.sawErr = true;
      if (std::find(f.headerLengths.begin(), f.headerLengths.end(), hl) == f.headerLengths.end())
        f.headerLengths.push_back(hl);
      if (hl == 12) {
        if ((info & 0x8C) != 0x8C) f.headerOk = false;
        const uint32_t pts = Le32(p + 2);
        if (f.pts.empty() || f.pts.back() != pts) f.pts.push_back(pts);
        scr.push_back(Le32(p + 6));
      }
      f.data.insert(f.data.end(), p + hl, p + d.actual);
      ++f.payloads;
      if (info & 0x02) {
        frames.push_back(std::move(f));
        failedInFrame.push_back(current.failedPacket);
        current = {};
      }
    }
    return true;
  }

  Client client;
  Bytes committed;
  std::vector<uint32_t> inFlight;
  std::vector<Frame> frames;
  std::vector<bool> failedInFrame;  // a packet of this frame came back failed
  std::vector<int32_t> failedPackets;
  std::vector<uint32_t> scr;
  size_t headerOnly = 0;
  size_t completions = 0;

 private:
  struct Assembling {
    Frame frame;
    bool failedPacket = false;
  };
  Setup setup_;
  Assembling current;
};

}  // namespace camsimtest
