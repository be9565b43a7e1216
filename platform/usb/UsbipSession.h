// The session of one imported USB/IP device (the URB phase): its control requests and
// isochronous IN pipes. The callers' side is UsbipSession.cpp, the receiver's UsbipReceiver.cpp.
//
// Threads: a started session has one receiver thread of its own (without Start, as in the
// replay fuzzer, the thread that runs ReceiveLoop takes its part). The receiver alone reads the
// replies. It alone writes into the callers' memory: a control request's answer, and an
// isochronous transfer's data area and descriptor (lengths and status word). It posts the
// transfers' events, in queueing order, also when the session ends (the server closes, a reply
// cannot be framed, a send fails), when it completes the transfers still queued with the
// device gone. It writes a caller's memory only while that request is outstanding: a cancel or
// a time-out first waits until the receiver is out of the buffer, after which whatever the
// server still sends for it is read and dropped.
//
// Any other thread may call the session's operations; the callers send their requests
// themselves (one message at a time, under the sending lock) and wait on a condition variable
// for the receiver's answer. A mutex guards the session's tables, a second one the sending
// side. Close ends the receiver thread and waits for it, so the receiver never calls it.
//
// Everything the server sends is untrusted. A reply that cannot be framed (unknown command or
// seqnum, a length beyond the submitted buffer, a packet count that differs from the request)
// ends the session: its transfers complete with an error status and later calls answer
// USB_ERROR_NO_DEVICE. A reply that frames but lies inside (packet descriptors not echoed,
// lengths that do not add up) fails only its own transfer.
#pragma once

#include <array>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "Stream.h"
#include "UsbBackend.h"
#include "UsbipProtocol.h"

namespace usbip {

// Time-outs of a session's waits, in milliseconds.
inline constexpr int ControlTimeoutMs = 5000;  // a control request called with time-out 0
inline constexpr int MessageTimeoutMs = 5000;  // the rest of a message once it has begun; a send
inline constexpr int CancelTimeoutMs = 2000;   // the server's answers to the unlinks of a cancel
inline constexpr int ReleaseTimeoutMs = 1000;  // the server closing an import we gave up

// Pipes and requests a session keeps at once.
inline constexpr std::size_t MaxPipes = 4;
inline constexpr std::size_t MaxTransfersPerPipe = 8;
inline constexpr std::size_t MaxRequests = 48;

class Session {
 public:
  // The stream is connected and imported; devid comes from the import reply.
  Session(std::unique_ptr<Stream> stream, std::uint32_t devid);
  ~Session();
  Session(const Session&) = delete;
  Session& operator=(const Session&) = delete;

  // Starts the receiver thread.
  void Start();
  // Runs the receiver on the calling thread until the stream ends (fuzzing and tests).
  void ReceiveLoop();

  // A control request; *actual (optional) gets the length of a device-to-host answer.
  APIRET Control(const SetupPacket& setup, void* data, ULONG timeoutMs, ULONG* actual = nullptr);
  // Sends a control request without waiting (fuzzing and tests); Wait collects it.
  APIRET SubmitControl(const SetupPacket& setup, void* data, std::uint32_t* seqnum);
  APIRET WaitControl(std::uint32_t seqnum, ULONG timeoutMs, ULONG* actual);

  APIRET OpenIsoPipe(ULONG endpointAddress, ULONG alternateSetting, ULONG bufferCount,
                     ULONG packetSize);
  APIRET QueueIsoTransfer(ULONG endpointAddress, ULONG alternateSetting, HEV event,
                          IsoTransferDescriptor* descriptor, std::uint8_t* data, ULONG packetSize,
                          ULONG packetCount);
  // Waits up to waitMs for the server to answer the unlinks (0: not at all, for the fuzzer,
  // which plays the answers afterwards).
  APIRET CancelIsoTransfers(ULONG endpointAddress, ULONG alternateSetting,
                            int waitMs = CancelTimeoutMs);
  APIRET CloseIsoPipe(ULONG endpointAddress, ULONG alternateSetting);
  // Cancels everything, gives the import up and ends the receiver thread.
  void Close();

  // The reason the session ended, None while it runs (tests).
  WireError EndReason() const;
  bool Alive() const;

 private:
  enum class Kind : std::uint8_t { Free, Control, Iso, Unlink };
  struct Request {
    Kind kind = Kind::Free;
    std::uint32_t seqnum = 0;
    bool discard = false;  // abandoned: its answer is read and dropped
    bool done = false;
    // Control: the caller's buffer (device-to-host) and its size; the answer.
    bool in = false;
    std::uint8_t* buffer = nullptr;
    std::uint32_t capacity = 0;
    std::int32_t status = 0;
    std::uint32_t actual = 0;
    // Iso: where the answer goes.
    std::size_t pipe = 0;
    std::uint32_t packetSize = 0;
    std::uint32_t packetCount = 0;
    IsoTransferDescriptor* descriptor = nullptr;
    // Unlink: the seqnum it cancels.
    std::uint32_t target = 0;
  };
  enum class TransferState : std::uint8_t { InFlight, Ready };
  struct Transfer {
    std::uint32_t seqnum = 0;
    HEV event = 0;
    TransferState state = TransferState::InFlight;
  };
  struct Pipe {
    bool open = false;
    std::uint8_t endpointAddress = 0;
    std::uint8_t alternateSetting = 0;
    std::uint32_t bufferCount = 0;
    std::uint32_t packetSize = 0;
    // Queued transfers in queueing order, as a ring.
    std::array<Transfer, MaxTransfersPerPipe> ring{};
    std::size_t head = 0;
    std::size_t count = 0;
  };

  Request* Find(std::uint32_t seqnum);
  Request* Allocate(Kind kind);
  std::uint32_t NextSeqnum();
  Pipe* FindPipe(ULONG endpointAddress, ULONG alternateSetting, std::size_t* index);
  bool Send(const void* data, std::size_t size);
  bool SendUnlink(std::uint32_t target);
  void WaitUntilNotWriting(std::unique_lock<std::mutex>& lock, std::uint32_t seqnum);
  void DeliverInOrder(Pipe& pipe);
  // Receiver side.
  bool HandleSubmitReply(const UrbHeader& header);
  void HandleUnlinkReply(const UrbHeader& header);
  bool Drop(std::uint32_t size);
  void End(WireError reason);

  std::unique_ptr<Stream> stream_;
  const std::uint32_t devid_;
  std::thread receiver_;

  std::mutex sendMutex_;  // one message at a time on the wire; guards sendBuffer_
  std::vector<std::uint8_t> sendBuffer_;

  mutable std::mutex mutex_;  // guards the fields from here to pipes_
  std::condition_variable changed_;
  std::uint32_t seqnum_ = 0;
  bool alive_ = true;
  bool closing_ = false;
  WireError endReason_ = WireError::None;
  std::uint32_t writing_ = 0;  // seqnum whose caller buffer the receiver is writing, 0 = none
  std::array<Request, MaxRequests> requests_{};
  std::array<Pipe, MaxPipes> pipes_{};

  // Receiver thread only.
  std::vector<std::uint8_t> descriptorScratch_;
};

}  // namespace usbip
