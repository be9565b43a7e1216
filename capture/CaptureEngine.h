// The capture engine: finds the UVC camera, walks its descriptors once to choose a 320 x 240
// stream (UVC 1.0, sections 3.9 and 4.3.1), negotiates it with probe and commit, runs it over an
// isochronous endpoint and reassembles whole frames straight into the frame ring's slots.
//
// All state of one program lives in one CaptureEngine, which the program keeps in static
// storage (tests make one per case). Nothing is allocated after construction. The main thread
// fills options, runs FindCamera and SelectStream, opens the camera and creates the events;
// from then on the selection is read-only. The obtain thread is the ring's producer and owns
// the transfer buffers and the assembly state; StopStream runs on whichever thread shuts down.
//
// Untrusted input: the device report and every transfer the library completes. The walk never
// reads outside a descriptor or the report, and a packet length beyond the packet size is
// ignored.
#pragma once

#include <atomic>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "CaptureHost.h"
#include "Controls.h"
#include "Descriptors.h"
#include "Dos.h"
#include "FrameCheck.h"
#include "FrameRing.h"
#include "UsbBackend.h"

// ---- Options and selection ----------------------------------------------------------------

// Set by the command-line parser before FindCamera; read-only afterwards. The three flags hold
// the characters '1' and '0'.
struct CaptureOptions {
  ULONG alternateSettingLimit = 0xFFFFFFFF;  // /i n
  ULONG frameIntervalChoice = 0;             // /f n: 0 = the frame's default interval
  char rawPacketMode = '1';                  // '0' = on (/x): whole packets are captured
  char mjpegAllowed = '1';                   // /m sets it and clears uncompressedAllowed
  char uncompressedAllowed = '1';            // /u sets it and clears mjpegAllowed
  // /s<W>x<H>: the frame size chosen, 320 x 240 unless the option asks for another.
  ULONG frameWidth = 320;
  ULONG frameHeight = 240;
  bool frameSizeGiven = false;  // /s was given: a missing size is told with the sizes offered
  // --control NAME=VALUE, in the order given: set at every stream start, after the camera is
  // configured and before the transfers begin. Empty: no control request is made.
  std::vector<ControlAssignment> controls;
  // --control values that could not be read (AddControlOption), for the host to tell.
  std::vector<std::string> controlErrors;
};

// The value of /s<W>x<H> from `text` (just behind the letter) on: decimal width, "x", decimal
// height, each modulo 2^32 and 0 when missing (as with /f and /i), into frameWidth and
// frameHeight; marks the size as given. Returns the first character after what it read.
const char* ScanFrameSizeOption(const char* text, CaptureOptions& options);
// The value of a long option's frame size, strictly: "WxH", each 1 to 65535 in decimal. False,
// leaving options as they were, for anything else.
bool ReadFrameSizeValue(std::string_view text, CaptureOptions& options);

inline constexpr ULONG FormatTagMjpeg = 0x4D4A5047;    // "MJPG", most significant byte first
inline constexpr ULONG FormatTagYuyv = 0x59555956;     // "YUYV"
inline constexpr ULONG FormatTagInitial = 0x4875683F;  // "Huh?": no frame of the size chosen

// The 26-byte Video Probe and Commit Control of UVC 1.0 (section 4.3.1.1), little-endian.
// Only bFormatIndex, bFrameIndex and dwFrameInterval are ever written by the engine.
inline constexpr ULONG ProbeCommitSize = 26;
struct ProbeCommitBlock {
  static constexpr ULONG bFormatIndexOffset = 2;
  static constexpr ULONG bFrameIndexOffset = 3;
  static constexpr ULONG dwFrameIntervalOffset = 4;
  static constexpr ULONG dwMaxVideoFrameSizeOffset = 18;

  std::uint8_t bytes[ProbeCommitSize] = {};

  std::uint8_t FormatIndex() const { return bytes[bFormatIndexOffset]; }
  std::uint8_t FrameIndex() const { return bytes[bFrameIndexOffset]; }
  ULONG FrameInterval() const {
    const std::uint8_t* b = bytes + dwFrameIntervalOffset;
    return ULONG{b[0]} | ULONG{b[1]} << 8 | ULONG{b[2]} << 16 | ULONG{b[3]} << 24;
  }
  ULONG MaxVideoFrameSize() const {
    const std::uint8_t* b = bytes + dwMaxVideoFrameSizeOffset;
    return ULONG{b[0]} | ULONG{b[1]} << 8 | ULONG{b[2]} << 16 | ULONG{b[3]} << 24;
  }
  void SetFrameInterval(ULONG interval) {
    for (ULONG i = 0; i < 4; ++i)
      bytes[dwFrameIntervalOffset + i] = static_cast<std::uint8_t>(interval >> (8 * i));
  }
};
using ProbeBlock = ProbeCommitBlock;
using CommitBlock = ProbeCommitBlock;

// The result of discovery and the descriptor walk. Every field holds its USB value
// zero-extended to 32 bits.
struct StreamSelection {
  ULONG deviceRelease = 0;     // bcdDevice
  ULONG productId = 0;         // idProduct
  ULONG vendorId = 0;          // idVendor
  ULONG alternateSetting = 0;  // the streaming alternate setting taken; 0 = none
  ULONG interfaceNumber = 0;   // its bInterfaceNumber
  ULONG endpointAddress = 0;   // the endpoint that follows it
  ULONG packetSize = 0;        // raw wMaxPacketSize during the walk, bytes per packet after it
  ULONG packetsPerBuffer = 0;  // packets per IsoBuffer transfer, a multiple of 8
  ULONG formatTag = FormatTagInitial;
  ProbeBlock probe;    // sent as the probe
  CommitBlock commit;  // the camera's answer to the probe, sent back as the commit
  // wWidth and wHeight of the chosen frame descriptor; 0 while none is chosen.
  ULONG frameWidth = 0;
  ULONG frameHeight = 0;
};

// The device report of the device being examined; after FindCamera succeeded, the camera's.
struct DeviceReport {
  std::uint8_t bytes[DeviceReportCapacity] = {};
  ULONG length = 0;
};

// ---- Transfer buffers -----------------------------------------------------------------------

// One isochronous transfer buffer: packet k of a transfer lands at data + k x packetSize, and
// the library writes the status and the received lengths into the descriptor behind the data.
inline constexpr ULONG IsoBufferCount = 8;
inline constexpr ULONG IsoDataSize = 0xF000;  // 61,440
// The descriptor area holds 2,046 lengths; the packet count stays a multiple of 8.
inline constexpr ULONG MaxPacketsPerBuffer = MaxIsoPackets / 8 * 8;  // 2,040

struct alignas(65536) IsoBuffer {
  std::uint8_t data[IsoDataSize];
  IsoTransferDescriptor descriptor;
};
static_assert(sizeof(IsoBuffer) == 65536);

// ---- The engine's state ---------------------------------------------------------------------

struct CaptureEngine {
  // Defined out of line, so that a static engine lies in zeroed storage and is not carried in
  // the program file.
  CaptureEngine();
  CaptureEngine(const CaptureEngine&) = delete;
  CaptureEngine& operator=(const CaptureEngine&) = delete;

  // Wired up by the host before FindCamera; fixed afterwards.
  CaptureHost* host = nullptr;
  // The USB operations every camera call of the engine goes through: the machine's backends or
  // a test's fake. Needed by FindCamera and OpenCamera and from then on; a program that only
  // hands the engine packets (the fuzzers, the bench) may leave it null.
  const UsbBackend* usb = nullptr;
  FrameRing* ring = nullptr;
  // The consumer's stop flag (also given to the ring as its consumerStopFlag); StopStream sets
  // it. May stay null when there is no consumer.
  std::atomic<std::uint8_t>* consumerStopFlag = nullptr;

  CaptureOptions options;       // main thread, before FindCamera
  DeviceReport report;          // main thread: FindCamera, SelectStream
  DescriptorModel descriptors;  // main thread: SelectStream parses the report into it
  StreamSelection selection;    // main thread: FindCamera, SelectStream; then read-only

  // Main thread: the device (1..count) whose report FindCamera could not read, which made it
  // fail (a camera that is there but held by another program, for one); 0 otherwise.
  ULONG unreadableDevice = 0;
  APIRET unreadableCode = 0;  // main thread: the device report call's code for that device
  USBHANDLE device = 0;       // main thread: OpenCamera, before the obtain thread starts
  // The open camera's controls: attached by OpenCamera, detached before the camera is closed;
  // any thread may read and set them (their own mutex).
  CameraControls controls;
  HEV isoDoneEvent = 0;  // main thread: CreateCaptureEvents; posted by the USB library
  // StartObtainThread writes it, StopStream takes it (possibly on the exit routine's thread).
  std::atomic<TID> obtainThread{0};

  // Set once to 1 by StopStream; any value other than 0 stops the obtain thread. Stored with
  // release and loaded with acquire, so a call that fails because StopStream cancelled or
  // closed something under the thread is always seen with the flag set.
  std::atomic<std::uint8_t> obtainStopFlag{0};

  // The obtain thread's own state.
  ULONG pendingBuffers = IsoBufferCount;  // buffers to process and queue before the next wait
  ULONG currentIsoBuffer = 0;             // index of the buffer to process next
  ULONG lastPresentationTime = 0;         // dwPresentationTime of the last payload taken
  // False after packets were lost whose presentation time is unknown (a buffer with a non-zero
  // status, a packet cut short): the next payload may continue a frame or begin one.
  bool presentationTimeKnown = true;
  // The frame being assembled lost data on the way (a payload with the ERR bit, a lost or cut
  // packet, its beginning); at its end it is abandoned instead of published.
  bool frameDamaged = false;
  // The last payload taken had a header of another length: the run it belongs to is counted.
  bool inHeaderLengthRun = false;
  std::uint8_t* writePosition = nullptr;  // where the next payload byte goes
  std::uint8_t* limit = nullptr;          // end of the frame's room in the producer slot
  // The room of one frame in a slot (FrameRoom), set by the stream start from the committed
  // block; a YUYV frame is complete when it fills it.
  ULONG frameBytes = FrameBufferSize;
  // Frames handed to the ring, published or dropped, and of those the ones the ring dropped
  // because the consumer held every other slot. The obtain thread alone writes them (relaxed
  // loads and stores: counts, which carry no data); any thread reads them.
  std::atomic<std::uint64_t> framesCompleted{0};
  std::atomic<std::uint64_t> framesDroppedByRing{0};
  // Obtain thread: frames abandoned for lost data, payloads of another header length; the
  // consumer: the frames its checks reject (AcceptFrame). Any thread reads them.
  RejectionCounts rejections;

  IsoBuffer isoBuffers[IsoBufferCount] = {};
};

// The engine's host, or a silent stand-in when none was wired up.
CaptureHost& HostOf(CaptureEngine& engine);

// ---- Discovery and selection (main thread) --------------------------------------------------

// Finds the camera (device class EF/02/01), examining devices from the highest number down.
// On success report holds its device report and vendorId, productId and deviceRelease are set.
// Without a camera it asks the host (AskRetry) or, with pollForCamera, polls every 100 ms.
// Fails silently when the count or report call fails, or on Cancel.
bool FindCamera(CaptureEngine& engine);

enum class SelectOutcome {
  Selected,
  NoPacketSize,     // no alternate setting, endpoint or packet size: reported (FrameSize, 0)
  Overrun,          // the last descriptor claims more bytes than the report holds
  ZeroLength,       // a descriptor with bLength 0, which would keep the walk in place
  ShortDescriptor,  // a descriptor too short for a field the walk has to read
};

// Parses report into descriptors, then chooses from them with options and fills the rest of
// selection. Only NoPacketSize is reported to the host; the other failures are silent. The
// host's TraceCode and ConsoleLine receive the trace of the choice.
SelectOutcome SelectStream(CaptureEngine& engine);

// The frame sizes the model offers, per uncompressed and MJPEG format in report order, whatever
// /m and /u allow, for a host to tell a user who asked for a size the camera lacks:
// "YUYV (format 1) 640x480 320x240; MJPG (format 2) 1280x720 640x480". "none" without any.
std::string OfferedFrameSizes(const DescriptorModel& model);

// The frame interval (100 ns units) for a frame descriptor of the model under /f; no value when
// the descriptor is too short for the interval that would be read.
struct FrameIntervalChoice {
  bool found;
  ULONG interval;
};
FrameIntervalChoice ChooseFrameInterval(const CaptureOptions& options, const DescriptorModel& model,
                                        const FrameDescriptor& frame);

// The bytes of a YUYV frame of the chosen size, W x H x 2, which also bounds an MJPEG frame of
// that size from below; 320 x 240's 153,600 while no frame is chosen. 64 bits: sides up to 65535.
std::uint64_t FrameBytesOfSize(const StreamSelection& selection);

// Whether frames of the chosen size fit a ring slot (FrameSlotCapacity); a host refuses a
// stream whose frames do not.
bool FrameFitsSlot(const StreamSelection& selection);

// The room of one frame in a ring slot, once the camera has answered the probe: a YUYV frame
// exactly W x H x 2 bytes; an MJPEG frame at 320 x 240 the same 153,600 bytes as ever, at any
// other size the committed dwMaxVideoFrameSize, at least W x H x 2; never beyond a slot.
ULONG FrameRoom(const StreamSelection& selection);

// ---- Start-up helpers (main thread) ---------------------------------------------------------

// Opens the selected camera (enumeration index 0 of its vendor, product and release) into
// engine.device, and attaches its controls (nothing is sent for them).
APIRET OpenCamera(CaptureEngine& engine);

// Creates isoDoneEvent (shared, for the USB library), then the ring's freeEvent and readyEvent
// (private), all reset.
APIRET CreateCaptureEvents(CaptureEngine& engine);

// Starts the obtain thread (8 KiB stack, at once) on engine; one obtain thread per process at a
// time.
APIRET StartObtainThread(CaptureEngine& engine);

// The obtain thread's entry for DosCreateThread; it runs the engine given to StartObtainThread.
void ObtainThread(ULONG param);

// The obtain thread's body: stream start, then the transfer loop until the stop flag or a
// failure. Returns how it ended (0 after a stop; else the failing code, already reported unless
// the stop flag was set).
APIRET RunObtainThread(CaptureEngine& engine);

// ---- Stop (main thread or exit routine) -----------------------------------------------------

// After the obtain thread has ended by itself (a reported failure): cancels what is still
// queued, waits for the thread, writes "[close isochronous]", closes the pipe, sets the
// streaming interface back to alternate setting 0 and closes the camera. The events stay, for
// the next run on the same engine and ring; the host may then find, select and open a camera
// again and start the next run. No result is looked at.
void EndStream(CaptureEngine& engine);

// Closes readyEvent, freeEvent and isoDoneEvent, which wakes a consumer blocked on the ring.
// StopStream does it; a host whose stream has already ended (EndStream) does it alone.
void CloseCaptureEvents(CaptureEngine& engine);

// Sets the consumer's and the obtain thread's stop flags, pauses 1,024 ms, cancels the queued
// transfers, waits for the obtain thread to end, closes the pipe, sets the streaming interface
// back to alternate setting 0, closes readyEvent, freeEvent and isoDoneEvent and closes the
// camera. No result is looked at.
void StopStream(CaptureEngine& engine);

// ---- Packet handling (obtain thread; also driven directly by the fuzzer and the bench) -----

enum class PacketOutcome {
  Ignored,    // empty, another header length (counted), or flags other than PTS+SCR (ERR aside)
  Lost,       // data of the frame was lost: the ERR bit, or a packet shorter than its header
  Appended,   // payload copied, frame not complete
  Published,  // the frame was complete and handed to the ring
  Dropped,    // the frame was complete and dropped by the ring (no free slot)
  Discarded,  // the frame reached its end but had lost data on the way: not handed on (counted)
  Failed,     // PublishFrame failed; code holds its return
};
struct PacketResult {
  PacketOutcome outcome;
  APIRET code;
};

// Sets the write position and limit to the ring's producer slot and clears the presentation
// time and the damage mark; done by the stream start.
void BeginAssembly(CaptureEngine& engine);

// One packet of `length` received bytes, with its 12-byte payload header. A frame that lost
// data on the way (a payload with ERR set, a packet of 1 to 11 bytes, a payload longer than a
// frame, a lost buffer) is never published: at its end it is abandoned like a frame without its
// end marker.
PacketResult HandlePacket(CaptureEngine& engine, const std::uint8_t* packet, ULONG length);
// One packet in raw packet mode: copied whole, headers included.
PacketResult HandleRawPacket(CaptureEngine& engine, const std::uint8_t* packet, ULONG length);

// The packets of one completed buffer, in order, by options.rawPacketMode; a non-zero status
// abandons the frame instead, which then is not published even if the rest of it arrives, nor
// is a frame seen next whose first payload cannot be a frame's beginning (an MJPEG payload
// without the start-of-image marker). A packet length above the packet size is a lost packet as
// well. Returns 0 or the code of a failed publication.
APIRET ProcessIsoBuffer(CaptureEngine& engine, const IsoBuffer& buffer);
