// The HTTP mode on Linux: a frame thread on the ring, and one epoll loop over non-blocking
// sockets (level-triggered; a connection asks for EPOLLOUT only while its send is blocked and
// for EPOLLIN only while it reads a request, so a waiting client costs no wake-ups). Responses
// go out with one sendmsg of up to three pieces (head, picture, part end) and MSG_NOSIGNAL.
#include "HttpService.h"

#include <fcntl.h>
#include <netinet/tcp.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <mutex>
#include <string_view>
#include <vector>

#include "CaptureEngine.h"
#include "Console.h"
#include "HttpRequest.h"
#include "PictureService.h"

namespace {

using Clock = std::chrono::steady_clock;

constexpr std::string_view Boundary = "lensboxframe";

constexpr std::string_view Page =
    "<!DOCTYPE html>\n"
    "<html lang=\"en\"><head><meta charset=\"utf-8\"><title>lensbox</title>\n"
    "<meta name=\"viewport\" content=\"width=device-width\">\n"
    "<style>body{margin:0;background:#202020;color:#d0d0d0;font:14px sans-serif}"
    "img{display:block;width:320px;height:240px}p{margin:8px}a{color:#80b0ff}</style>\n"
    "</head><body>\n"
    "<img src=\"/stream\" width=\"320\" height=\"240\" alt=\"the camera, live\">\n"
    "<p><a href=\"/snapshot.jpg\">Snapshot</a> (one picture, taken when you ask)</p>\n"
    "</body></html>\n";

// One picture for the clients: a copy of the frame (MJPEG) or its encoded stream (YUYV).
struct PictureBuffer {
  // Not cleared: pages that no picture has reached yet stay unmapped.
  std::unique_ptr<std::uint8_t[]> bytes{new std::uint8_t[FrameBufferSize]};
  std::size_t length = 0;
  std::uint64_t sequence = 0;       // frame thread: 1, 2, 3, ... in the order taken
  Clock::time_point completedAt{};  // frame thread: when the camera's frame was complete
  std::uint32_t users = 0;          // network thread: connections sending from it
  bool retired = false;             // network thread: a newer one came; free when unused
};

// What a connection is doing.
enum class Phase : std::uint8_t {
  Free,
  Reading,          // a request head is arriving
  AwaitingPicture,  // a snapshot waits for a frame complete after its request
  Sending,          // a response (or one part of the stream) is going out
  StreamWaiting,    // a stream client has had the newest picture and waits for the next
  Lingering,        // the response is out; what the client still sends is read and dropped
};

struct Connection {
  int fd = -1;
  Phase phase = Phase::Free;
  bool streaming = false;   // the response is the stream: parts follow its head
  bool keepAlive = false;   // after the response, the next request is read
  bool peerClosed = false;  // the client shut its sending side
  bool served = false;      // a response went out on this connection before
  std::uint32_t events = 0;
  Clock::time_point deadline{};  // Free and StreamWaiting have none
  Clock::time_point requestAt{};
  std::uint64_t lastSequence = 0;  // the stream's last picture

  // Output: the head in `head`, then `body` (the page, or `picture`), then `trailer`.
  char head[512];
  std::size_t headLength = 0;
  const std::uint8_t* body = nullptr;
  std::size_t bodyLength = 0;
  std::string_view trailer;
  std::size_t sent = 0;
  PictureBuffer* picture = nullptr;

  RequestParser parser;
  std::size_t inputLength = 0;
  std::uint8_t input[MaxRequestHeadBytes];  // not cleared, as above
};

constexpr std::uint64_t ListenerKey = 0;
constexpr std::uint64_t WakeKey = 1;
constexpr std::uint64_t FirstConnectionKey = 2;
constexpr int MaxEventsPerWait = 64;
constexpr int LongestWaitMs = 1000;
constexpr int OutOfFilesPauseMs = 200;
constexpr int UnsentBytesLimit = 64 * 1024;
constexpr std::size_t MostBuffers =
    MaxHttpConnections + 3;  // one per client, newest, pending, filling

}  // namespace

struct HttpServiceState {
  // Shared by the two threads, under `mutex`.
  std::mutex mutex;
  std::vector<std::unique_ptr<PictureBuffer>> buffers;  // grows to MostBuffers at most
  std::vector<PictureBuffer*> freeBuffers;
  PictureBuffer* newest = nullptr;  // published by the frame thread, not yet taken by the loop

  int wakeFd = -1;                          // eventfd: a picture is ready, or stop
  std::atomic<bool> picturesWanted{false};  // network thread writes, frame thread reads
  std::atomic<Clock::rep> lastFrameAt{0};   // frame thread writes: any frame taken from the ring
  std::atomic<TID> frameThread{0};
  std::atomic<TID> networkThread{0};

  // Frame thread only.
  std::uint64_t sequence = 0;

  HttpService* owner = nullptr;  // fixed before the threads start

  // Network thread only.
  int epoll = -1;
  int listener = -1;
  bool acceptPaused = false;
  Clock::time_point acceptAgainAt{};  // while paused: not before this, and only with a free slot
  std::vector<std::unique_ptr<Connection>> connections;  // grows to MaxHttpConnections at most
  std::vector<std::size_t> freeSlots;
  std::vector<std::size_t> closedSlots;  // closed during this wait
  PictureBuffer* current = nullptr;      // the newest picture the loop has
  std::size_t waitingSnapshots = 0;
  std::size_t streamClients = 0;
};

namespace {

HttpService* threadService = nullptr;  // main thread, before the threads start

bool Stopping(const HttpService& service) {
  return service.serverStopFlag.load(std::memory_order_relaxed) != 0;
}

// ---- frame thread ------------------------------------------------------------------------

PictureBuffer* TakeFreeBuffer(HttpServiceState& state) {
  std::lock_guard lock(state.mutex);
  if (!state.freeBuffers.empty()) {
    PictureBuffer* buffer = state.freeBuffers.back();
    state.freeBuffers.pop_back();
    return buffer;
  }
  if (state.buffers.size() >= MostBuffers) return nullptr;
  state.buffers.push_back(std::make_unique<PictureBuffer>());
  return state.buffers.back().get();
}

void PublishPicture(HttpServiceState& state, PictureBuffer* buffer) {
  {
    std::lock_guard lock(state.mutex);
    if (state.newest != nullptr) state.freeBuffers.push_back(state.newest);  // never taken
    state.newest = buffer;
  }
  const std::uint64_t one = 1;
  (void)!write(state.wakeFd, &one, sizeof one);
}

// Copies or encodes the frame into a free buffer and hands it to the loop. False: no buffer.
bool PassFrameOn(HttpService& service, const FrameSlot& slot) {
  HttpServiceState& state = *service.state;
  Picture picture{};
  if (!PreparePicture(*service.codec, service.formatTag.load(), slot.start, slot.end, picture))
    return true;  // dropped
  PictureBuffer* buffer = TakeFreeBuffer(state);
  if (buffer == nullptr) return false;
  buffer->length = static_cast<std::size_t>(picture.end - picture.start);
  std::memcpy(buffer->bytes.get(), picture.start, buffer->length);
  buffer->sequence = ++state.sequence;
  buffer->completedAt = slot.completedAt;
  PublishPicture(state, buffer);
  return true;
}

// Tells the program that the service cannot go on, unless the exit routine caused the failure.
void ReportEnd(HttpService& service, ServiceEnd how) {
  if (!Stopping(service) && service.ended != nullptr) service.ended(how);
}

void RunFrameThread(HttpService& service) {
  HttpServiceState& state = *service.state;
  FrameRing& ring = *service.ring;
  for (;;) {
    const AcquireResult taken = AcquireFrame(ring);
    if (taken.outcome == AcquireOutcome::Stop) return;
    if (taken.outcome == AcquireOutcome::Failed) {
      if (Stopping(service)) return;
      ErrorCodeLine(taken.code);
      return ReportEnd(service, ServiceEnd::Failed);
    }
    // Frames of an earlier stream, and the one that only wakes this thread after the stream
    // ended, are never served.
    const ULONG live = service.liveGeneration.load();
    if (live != NoStream && taken.slot->generation == live) {
      state.lastFrameAt.store(Clock::now().time_since_epoch().count(), std::memory_order_relaxed);
      if (state.picturesWanted.load(std::memory_order_relaxed))
        (void)PassFrameOn(service, *taken.slot);  // without a free buffer the frame is skipped
    }
    const APIRET released = ReleaseFrame(ring);
    if (released != NO_ERROR) {
      if (Stopping(service)) return;
      ErrorCodeLine(released);
      return ReportEnd(service, ServiceEnd::Failed);
    }
  }
}

void FrameThread(ULONG) {
  RunFrameThread(*threadService);
  DosExit(EXIT_THREAD, 0);
}

// ---- network thread: connections ---------------------------------------------------------

int MsUntil(Clock::time_point when, Clock::time_point now) {
  const auto ms = std::chrono::ceil<std::chrono::milliseconds>(when - now).count();
  return ms < 0 ? 0 : static_cast<int>(ms);
}

void GiveBufferBack(HttpServiceState& state, PictureBuffer* buffer) {
  std::lock_guard lock(state.mutex);
  state.freeBuffers.push_back(buffer);
}

void DropPicture(HttpServiceState& state, Connection& c) {
  if (c.picture == nullptr) return;
  PictureBuffer* buffer = c.picture;
  c.picture = nullptr;
  if (--buffer->users == 0 && buffer->retired) GiveBufferBack(state, buffer);
}

void UpdateWanted(HttpServiceState& state) {
  state.picturesWanted.store(state.waitingSnapshots + state.streamClients > 0,
                             std::memory_order_relaxed);
}

void SetEvents(HttpServiceState& state, std::size_t slot, std::uint32_t events) {
  Connection& c = *state.connections[slot];
  if (c.events == events) return;
  epoll_event event{};
  event.events = events;
  event.data.u64 = FirstConnectionKey + slot;
  (void)epoll_ctl(state.epoll, EPOLL_CTL_MOD, c.fd, &event);
  c.events = events;
}

void ResumeAccepting(HttpServiceState& state) {
  if (!state.acceptPaused) return;
  epoll_event event{};
  event.events = EPOLLIN;
  event.data.u64 = ListenerKey;
  (void)epoll_ctl(state.epoll, EPOLL_CTL_MOD, state.listener, &event);
  state.acceptPaused = false;
}

void PauseAccepting(HttpServiceState& state, Clock::time_point until) {
  state.acceptAgainAt = until;
  if (state.acceptPaused) return;
  epoll_event event{};
  event.data.u64 = ListenerKey;
  (void)epoll_ctl(state.epoll, EPOLL_CTL_MOD, state.listener, &event);
  state.acceptPaused = true;
}

// Ends the connection; `reset` when the client must not take what it got for a whole response.
void Close(HttpServiceState& state, std::size_t slot, bool reset = false) {
  Connection& c = *state.connections[slot];
  if (c.phase == Phase::AwaitingPicture) --state.waitingSnapshots;
  if (c.streaming) --state.streamClients;
  UpdateWanted(state);
  DropPicture(state, c);
  if (reset) {
    const linger now{1, 0};
    (void)setsockopt(c.fd, SOL_SOCKET, SO_LINGER, &now, sizeof now);
  }
  (void)close(c.fd);  // also takes it out of the epoll set
  c.fd = -1;
  c.phase = Phase::Free;
  c.streaming = false;
  // Reused only after the events of this wait are handled, so that none of them meets a new
  // connection in the slot.
  state.closedSlots.push_back(slot);
  state.acceptAgainAt = Clock::time_point{};  // a descriptor is free again
}

void FormatDate(char (&out)[40]) {
  const std::time_t now = std::time(nullptr);
  std::tm utc{};
  gmtime_r(&now, &utc);
  std::strftime(out, sizeof out, "%a, %d %b %Y %H:%M:%S GMT", &utc);
}

// The status line and fields of a response; `fields` are the ones that differ per response,
// each ending in CR LF.
void WriteHead(Connection& c, int status, const char* reason, const char* fields) {
  char date[40];
  FormatDate(date);
  const int n =
      std::snprintf(c.head, sizeof c.head,
                    "HTTP/1.1 %d %s\r\nDate: %s\r\nServer: lensbox\r\n%sConnection: %s\r\n\r\n",
                    status, reason, date, fields, c.keepAlive ? "keep-alive" : "close");
  c.headLength = n < 0                                         ? 0
                 : static_cast<std::size_t>(n) < sizeof c.head ? static_cast<std::size_t>(n)
                                                               : sizeof c.head - 1;
  c.body = nullptr;
  c.bodyLength = 0;
  c.trailer = {};
  c.sent = 0;
}

enum class Flushed { Done, Blocked, Failed };

Flushed Flush(Connection& c) {
  for (;;) {
    const std::size_t total = c.headLength + c.bodyLength + c.trailer.size();
    if (c.sent >= total) return Flushed::Done;
    iovec pieces[3];
    int count = 0;
    std::size_t skip = c.sent;
    auto add = [&](const void* data, std::size_t length) {
      if (skip >= length) {
        skip -= length;
        return;
      }
      pieces[count].iov_base =
          const_cast<std::uint8_t*>(static_cast<const std::uint8_t*>(data) + skip);
      pieces[count].iov_len = length - skip;
      skip = 0;
      ++count;
    };
    add(c.head, c.headLength);
    add(c.body, c.bodyLength);
    add(c.trailer.data(), c.trailer.size());
    msghdr message{};
    message.msg_iov = pieces;
    message.msg_iovlen = static_cast<std::size_t>(count);
    const ssize_t n = sendmsg(c.fd, &message, MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n > 0) {
      c.sent += static_cast<std::size_t>(n);
      continue;
    }
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return Flushed::Blocked;
    if (n < 0 && errno == EINTR) continue;
    return Flushed::Failed;
  }
}

void Finished(HttpServiceState& state, std::size_t slot);

// Sends what is queued: at once as far as the socket takes it, the rest when it is writable.
void Transmit(HttpServiceState& state, std::size_t slot) {
  Connection& c = *state.connections[slot];
  c.phase = Phase::Sending;
  switch (Flush(c)) {
    case Flushed::Done:
      Finished(state, slot);
      return;
    case Flushed::Blocked:
      c.deadline = Clock::now() + std::chrono::milliseconds(SendStallTimeoutMs);
      SetEvents(state, slot, EPOLLOUT | (c.peerClosed ? 0u : EPOLLRDHUP));
      return;
    case Flushed::Failed:
      Close(state, slot, true);
      return;
  }
}

void StartPart(HttpServiceState& state, std::size_t slot) {
  Connection& c = *state.connections[slot];
  PictureBuffer* picture = state.current;
  const int n = std::snprintf(c.head, sizeof c.head,
                              "--%.*s\r\nContent-Type: image/jpeg\r\nContent-Length: %zu\r\n\r\n",
                              static_cast<int>(Boundary.size()), Boundary.data(), picture->length);
  c.headLength = static_cast<std::size_t>(n);
  c.picture = picture;
  ++picture->users;
  c.body = picture->bytes.get();
  c.bodyLength = picture->length;
  c.trailer = "\r\n";
  c.sent = 0;
  c.lastSequence = picture->sequence;
  Transmit(state, slot);
}

bool StreamCanTake(const Connection& c, const PictureBuffer* picture) {
  if (picture == nullptr || picture->sequence <= c.lastSequence) return false;
  return c.lastSequence != 0 || picture->completedAt >= c.requestAt;
}

void StartSnapshot(HttpServiceState& state, std::size_t slot) {
  Connection& c = *state.connections[slot];
  --state.waitingSnapshots;
  UpdateWanted(state);
  PictureBuffer* picture = state.current;
  char fields[160];
  std::snprintf(fields, sizeof fields,
                "Content-Type: image/jpeg\r\nContent-Length: %zu\r\nCache-Control: no-store\r\n",
                picture->length);
  WriteHead(c, 200, "OK", fields);
  c.picture = picture;
  ++picture->users;
  c.body = picture->bytes.get();
  c.bodyLength = picture->length;
  Transmit(state, slot);
}

void StartReading(HttpServiceState& state, std::size_t slot) {
  Connection& c = *state.connections[slot];
  c.phase = Phase::Reading;
  c.deadline = Clock::now() + std::chrono::milliseconds(RequestTimeoutMs);
  SetEvents(state, slot, EPOLLIN | EPOLLRDHUP);
}

// The response is out: shut our side and read, unread, until the client closes, so that its
// unread bytes cannot make the kernel reset the connection before it has the response.
void StartLingering(HttpServiceState& state, std::size_t slot) {
  Connection& c = *state.connections[slot];
  (void)shutdown(c.fd, SHUT_WR);
  c.phase = Phase::Lingering;
  c.deadline = Clock::now() + std::chrono::milliseconds(LingerAfterCloseMs);
  SetEvents(state, slot, EPOLLIN | EPOLLRDHUP);
}

void Finished(HttpServiceState& state, std::size_t slot) {
  Connection& c = *state.connections[slot];
  DropPicture(state, c);
  c.served = true;
  if (c.streaming) {
    if (StreamCanTake(c, state.current)) {
      StartPart(state, slot);  // the newest; those in between are skipped
    } else {
      c.phase = Phase::StreamWaiting;
      SetEvents(state, slot, EPOLLRDHUP);
    }
    return;
  }
  if (c.keepAlive && !c.peerClosed)
    StartReading(state, slot);
  else
    StartLingering(state, slot);
}

void RespondError(HttpServiceState& state, std::size_t slot, int status, const char* reason,
                  bool withBody = true) {
  Connection& c = *state.connections[slot];
  c.keepAlive = false;
  char fields[160];
  char text[64];
  const int textLength = std::snprintf(text, sizeof text, "%d %s\n", status, reason);
  std::snprintf(fields, sizeof fields,
                "Content-Type: text/plain; charset=utf-8\r\nContent-Length: %d\r\n%s%s", textLength,
                status == 405 ? "Allow: GET, HEAD\r\n" : "",
                status == 503 ? "Retry-After: 1\r\n" : "");
  WriteHead(c, status, reason, fields);
  // The text goes into the head's buffer behind the head, so it is sent from there.
  if (withBody && c.headLength + static_cast<std::size_t>(textLength) < sizeof c.head) {
    std::memcpy(c.head + c.headLength, text, static_cast<std::size_t>(textLength));
    c.headLength += static_cast<std::size_t>(textLength);
  }
  Transmit(state, slot);
}

bool StreamRuns(const HttpServiceState& state, Clock::time_point now) {
  if (state.owner->liveGeneration.load() == NoStream) return false;
  const Clock::time_point last{Clock::duration{state.lastFrameAt.load(std::memory_order_relaxed)}};
  return now - last < std::chrono::milliseconds(StreamIdleTimeoutMs);
}

// A complete head, or a refused one: answer it.
void Dispatch(HttpServiceState& state, std::size_t slot, HeadOutcome outcome) {
  Connection& c = *state.connections[slot];
  switch (outcome) {
    case HeadOutcome::Complete:
      break;
    case HeadOutcome::TargetTooLong:
      return RespondError(state, slot, 414, "URI Too Long");
    case HeadOutcome::HeadTooLarge:
      return RespondError(state, slot, 431, "Request Header Fields Too Large");
    case HeadOutcome::VersionNotSupported:
      return RespondError(state, slot, 505, "HTTP Version Not Supported");
    default:
      return RespondError(state, slot, 400, "Bad Request");
  }
  const HttpRequestHead head = c.parser.head;
  // What follows the head stays in the buffer for the next request.
  const std::size_t rest = c.inputLength - c.parser.headLength;
  std::memmove(c.input, c.input + c.parser.headLength, rest);
  c.inputLength = rest;
  c.parser = RequestParser{};

  const bool withBody = head.method != HttpMethod::Head;
  if (head.resource == HttpResource::Unknown)
    return RespondError(state, slot, 404, "Not Found", withBody);
  if (head.method == HttpMethod::Other)
    return RespondError(state, slot, 405, "Method Not Allowed", withBody);
  const Clock::time_point now = Clock::now();
  c.keepAlive = head.keepAlive;

  switch (head.resource) {
    case HttpResource::Page: {
      char fields[160];
      std::snprintf(fields, sizeof fields,
                    "Content-Type: text/html; charset=utf-8\r\nContent-Length: %zu\r\n"
                    "Cache-Control: no-cache\r\n",
                    Page.size());
      WriteHead(c, 200, "OK", fields);
      if (withBody) {
        c.body = reinterpret_cast<const std::uint8_t*>(Page.data());
        c.bodyLength = Page.size();
      }
      return Transmit(state, slot);
    }
    case HttpResource::Snapshot:
      if (!StreamRuns(state, now))
        return RespondError(state, slot, 503, "Service Unavailable", withBody);
      if (!withBody) {
        // The length of a picture not yet taken is unknown, so a HEAD answer leaves it out.
        WriteHead(c, 200, "OK", "Content-Type: image/jpeg\r\nCache-Control: no-store\r\n");
        return Transmit(state, slot);
      }
      c.phase = Phase::AwaitingPicture;
      c.requestAt = now;
      c.deadline = now + std::chrono::milliseconds(StreamIdleTimeoutMs);
      SetEvents(state, slot, c.peerClosed ? 0u : EPOLLRDHUP);
      ++state.waitingSnapshots;
      UpdateWanted(state);
      return;
    case HttpResource::Stream: {
      if (!StreamRuns(state, now))
        return RespondError(state, slot, 503, "Service Unavailable", withBody);
      c.keepAlive = false;  // the stream ends with the connection
      char fields[160];
      std::snprintf(fields, sizeof fields,
                    "Content-Type: multipart/x-mixed-replace; boundary=%.*s\r\n"
                    "Cache-Control: no-store\r\n",
                    static_cast<int>(Boundary.size()), Boundary.data());
      WriteHead(c, 200, "OK", fields);
      if (withBody) {
        c.streaming = true;
        c.requestAt = now;
        c.lastSequence = 0;
        ++state.streamClients;
        UpdateWanted(state);
      }
      return Transmit(state, slot);
    }
    default:
      return;
  }
}

// Answers every complete request in the input, one after the other, while the connection
// reads requests.
void ProcessInput(HttpServiceState& state, std::size_t slot) {
  Connection& c = *state.connections[slot];
  while (c.phase == Phase::Reading) {
    const HeadOutcome outcome = ParseRequestHead(c.parser, c.input, c.inputLength);
    if (outcome == HeadOutcome::NeedMore) return;
    Dispatch(state, slot, outcome);
  }
}

void Drain(HttpServiceState& state, std::size_t slot) {
  Connection& c = *state.connections[slot];
  for (;;) {
    // MSG_TRUNC on a stream socket discards the bytes without copying them anywhere.
    const ssize_t n = recv(c.fd, nullptr, 1 << 16, MSG_TRUNC | MSG_DONTWAIT);
    if (n > 0) continue;
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return;
    return Close(state, slot);
  }
}

void OnConnectionEvent(HttpServiceState& state, std::size_t slot, std::uint32_t events) {
  Connection& c = *state.connections[slot];
  if (c.phase == Phase::Free) return;
  if ((events & EPOLLERR) != 0) return Close(state, slot);
  switch (c.phase) {
    case Phase::Reading: {
      if ((events & (EPOLLIN | EPOLLRDHUP | EPOLLHUP)) == 0) return;
      const std::size_t room = MaxRequestHeadBytes - c.inputLength;
      if (room == 0) return ProcessInput(state, slot);  // the parser decides on a full buffer
      const ssize_t n = recv(c.fd, c.input + c.inputLength, room, MSG_DONTWAIT);
      if (n < 0) {
        if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) return;
        return Close(state, slot);
      }
      if (n == 0) {
        // The client sent all it will: what it sent is answered, an unfinished head ends it.
        c.peerClosed = true;
        ProcessInput(state, slot);
        if (c.phase == Phase::Reading) Close(state, slot);
        return;
      }
      c.inputLength += static_cast<std::size_t>(n);
      return ProcessInput(state, slot);
    }
    case Phase::Sending:
      if ((events & EPOLLHUP) != 0) return Close(state, slot, true);
      if ((events & EPOLLOUT) != 0) {
        switch (Flush(c)) {
          case Flushed::Done:
            Finished(state, slot);
            if (c.phase == Phase::Reading) ProcessInput(state, slot);
            return;
          case Flushed::Blocked:
            c.deadline = Clock::now() + std::chrono::milliseconds(SendStallTimeoutMs);
            break;
          case Flushed::Failed:
            return Close(state, slot, true);
        }
      }
      [[fallthrough]];
    case Phase::AwaitingPicture:
    case Phase::StreamWaiting:
      if ((events & EPOLLHUP) != 0) return Close(state, slot);
      if ((events & EPOLLRDHUP) != 0) {
        // A stream client that shuts its side has gone; any other still gets its response.
        if (c.streaming) return Close(state, slot);
        c.peerClosed = true;
        SetEvents(state, slot, c.events & ~static_cast<std::uint32_t>(EPOLLRDHUP));
      }
      return;
    case Phase::Lingering:
      return Drain(state, slot);
    case Phase::Free:
      return;
  }
}

void AcceptClients(HttpServiceState& state) {
  for (;;) {
    if (state.freeSlots.empty() && state.connections.size() >= MaxHttpConnections)
      return PauseAccepting(state, Clock::time_point{});  // resumed when a connection ends
    const int fd = accept4(state.listener, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
    if (fd < 0) {
      switch (errno) {
        case EAGAIN:
#if EAGAIN != EWOULDBLOCK
        case EWOULDBLOCK:
#endif
          return;
        case EMFILE:
        case ENFILE:
        case ENOBUFS:
        case ENOMEM:
          // Out of descriptors: tried again when a connection ends, or after a while.
          return PauseAccepting(state, Clock::now() + std::chrono::milliseconds(OutOfFilesPauseMs));
        default:
          continue;  // a client that failed in the backlog (accept(2)) or a signal
      }
    }
    std::size_t slot;
    if (!state.freeSlots.empty()) {
      slot = state.freeSlots.back();
      state.freeSlots.pop_back();
    } else {
      slot = state.connections.size();
      state.connections.push_back(std::make_unique<Connection>());
    }
    Connection& c = *state.connections[slot];
    const int on = 1;
    (void)setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
    // The kernel grows a socket's send buffer to megabytes, which for a client that reads
    // slowly would be a queue of old pictures. Bytes not yet sent are kept to about one part,
    // so such a client gets the newest picture when it has read the last one.
    const int unsent = UnsentBytesLimit;
    (void)setsockopt(fd, IPPROTO_TCP, TCP_NOTSENT_LOWAT, &unsent, sizeof unsent);
    c.fd = fd;
    c.streaming = c.keepAlive = c.peerClosed = c.served = false;
    c.picture = nullptr;
    c.inputLength = 0;
    c.parser = RequestParser{};
    c.events = EPOLLIN | EPOLLRDHUP;
    epoll_event event{};
    event.events = c.events;
    event.data.u64 = FirstConnectionKey + slot;
    if (epoll_ctl(state.epoll, EPOLL_CTL_ADD, fd, &event) != 0) {
      (void)close(fd);
      c.fd = -1;
      state.freeSlots.push_back(slot);
      continue;
    }
    c.phase = Phase::Reading;
    c.deadline = Clock::now() + std::chrono::milliseconds(RequestTimeoutMs);
  }
}

// The newest picture from the frame thread: it replaces the current one, and every client that
// waits for a picture gets it.
void TakeNewPicture(HttpServiceState& state) {
  std::uint64_t count;
  (void)!read(state.wakeFd, &count, sizeof count);
  PictureBuffer* picture;
  {
    std::lock_guard lock(state.mutex);
    picture = state.newest;
    state.newest = nullptr;
  }
  if (state.owner->liveGeneration.load() == NoStream) {
    // The stream has ended: a snapshot that waits gets its answer now, not at its time-out.
    for (std::size_t slot = 0; slot < state.connections.size(); ++slot) {
      Connection& c = *state.connections[slot];
      if (c.phase != Phase::AwaitingPicture) continue;
      --state.waitingSnapshots;
      UpdateWanted(state);
      c.phase = Phase::Sending;
      RespondError(state, slot, 503, "Service Unavailable");
    }
  }
  if (picture == nullptr) return;
  if (state.current != nullptr) {
    state.current->retired = true;
    if (state.current->users == 0) GiveBufferBack(state, state.current);
  }
  picture->retired = false;
  picture->users = 0;
  state.current = picture;
  for (std::size_t slot = 0; slot < state.connections.size(); ++slot) {
    Connection& c = *state.connections[slot];
    if (c.phase == Phase::AwaitingPicture && picture->completedAt >= c.requestAt) {
      StartSnapshot(state, slot);
      if (c.phase == Phase::Reading) ProcessInput(state, slot);
    } else if (c.phase == Phase::StreamWaiting && StreamCanTake(c, picture)) {
      StartPart(state, slot);
    }
  }
}

// Deadlines that passed, and the wait until the next one.
int CheckDeadlines(HttpServiceState& state) {
  const Clock::time_point now = Clock::now();
  Clock::time_point next = now + std::chrono::milliseconds(LongestWaitMs);
  if (state.acceptPaused && state.acceptAgainAt > now && state.acceptAgainAt < next)
    next = state.acceptAgainAt;
  for (std::size_t slot = 0; slot < state.connections.size(); ++slot) {
    Connection& c = *state.connections[slot];
    if (c.phase == Phase::Free || c.phase == Phase::StreamWaiting) continue;
    if (c.phase == Phase::Sending && (c.events & EPOLLOUT) == 0) continue;  // not blocked
    if (c.deadline > now) {
      if (c.deadline < next) next = c.deadline;
      continue;
    }
    switch (c.phase) {
      case Phase::Reading:
        // An idle connection kept open ends quietly; a request that does not finish in time
        // (a slow sender holding the connection) is told so.
        if (c.served && c.inputLength == 0)
          Close(state, slot);
        else
          RespondError(state, slot, 408, "Request Timeout");
        break;
      case Phase::AwaitingPicture:
        // Frames came, but none whole in time: no stream runs.
        --state.waitingSnapshots;
        UpdateWanted(state);
        c.phase = Phase::Sending;
        RespondError(state, slot, 503, "Service Unavailable");
        break;
      case Phase::Sending:
        Close(state, slot, true);  // a client that reads nothing
        break;
      default:
        Close(state, slot);
        break;
    }
    if (c.phase != Phase::Free && c.phase != Phase::StreamWaiting && c.deadline > now &&
        c.deadline < next)
      next = c.deadline;
  }
  return MsUntil(next, now);
}

int OpenListeningSocket(HttpService& service) {
  if (service.passedSocket != NoSocket) {
    const int flags = fcntl(service.passedSocket, F_GETFL);
    if (flags == -1 || fcntl(service.passedSocket, F_SETFL, flags | O_NONBLOCK) == -1) {
      if (!Stopping(service)) SocketErrorReport("fcntl", errno);
      return -1;
    }
    return service.passedSocket;
  }
  const int listener = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, IPPROTO_TCP);
  if (listener == -1) {
    if (!Stopping(service)) SocketErrorReport("socket", errno);
    return -1;
  }
  const int on = 1;
  const char* failed = nullptr;
  if (setsockopt(listener, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on) == -1)
    failed = "setsockopt";
  else if (bind(listener, reinterpret_cast<const sockaddr*>(&service.bindAddress),
                sizeof service.bindAddress) == -1)
    failed = "bind";
  else if (listen(listener, HttpListenBacklog) == -1)
    failed = "listen";
  if (failed != nullptr) {
    const int error = errno;
    if (!Stopping(service)) SocketErrorReport(failed, error);
    if (!Stopping(service) && std::strcmp(failed, "bind") == 0)
      BindFailureLine(reinterpret_cast<const sockaddr*>(&service.bindAddress),
                      sizeof service.bindAddress, error);
    (void)close(listener);
    return -1;
  }
  return listener;
}

void CloseEverything(HttpServiceState& state) {
  for (std::size_t slot = 0; slot < state.connections.size(); ++slot)
    if (state.connections[slot]->phase != Phase::Free) Close(state, slot);
  if (state.listener >= 0) (void)close(state.listener);
  state.listener = -1;
  if (state.epoll >= 0) (void)close(state.epoll);
  state.epoll = -1;
}

void RunNetworkThread(HttpService& service) {
  HttpServiceState& state = *service.state;
  state.listener = OpenListeningSocket(service);
  if (state.listener < 0) return ReportEnd(service, ServiceEnd::SetupFailed);
  state.epoll = epoll_create1(EPOLL_CLOEXEC);
  if (state.epoll < 0) {
    if (!Stopping(service)) SocketErrorReport("epoll_create1", errno);
    CloseEverything(state);
    return ReportEnd(service, ServiceEnd::SetupFailed);
  }
  epoll_event event{};
  event.events = EPOLLIN;
  event.data.u64 = ListenerKey;
  (void)epoll_ctl(state.epoll, EPOLL_CTL_ADD, state.listener, &event);
  event.data.u64 = WakeKey;
  (void)epoll_ctl(state.epoll, EPOLL_CTL_ADD, state.wakeFd, &event);
  ConsoleLine("On-line. Use Ctrl+Break to end.");
  ServingLine(state.listener, true);

  epoll_event ready[MaxEventsPerWait];
  int waitMs = LongestWaitMs;
  while (!Stopping(service)) {
    const int n = epoll_wait(state.epoll, ready, MaxEventsPerWait, waitMs);
    if (n < 0 && errno != EINTR) {
      if (!Stopping(service)) SocketErrorReport("epoll_wait", errno);
      CloseEverything(state);
      return ReportEnd(service, ServiceEnd::Failed);
    }
    for (int i = 0; i < n && !Stopping(service); ++i) {
      const std::uint64_t key = ready[i].data.u64;
      if (key == ListenerKey)
        AcceptClients(state);
      else if (key == WakeKey)
        TakeNewPicture(state);
      else
        OnConnectionEvent(state, static_cast<std::size_t>(key - FirstConnectionKey),
                          ready[i].events);
    }
    waitMs = CheckDeadlines(state);
    state.freeSlots.insert(state.freeSlots.end(), state.closedSlots.begin(),
                           state.closedSlots.end());
    state.closedSlots.clear();
    if (state.acceptPaused && Clock::now() >= state.acceptAgainAt &&
        (!state.freeSlots.empty() || state.connections.size() < MaxHttpConnections))
      ResumeAccepting(state);
  }
  CloseEverything(state);
}

void NetworkThread(ULONG) {
  RunNetworkThread(*threadService);
  DosExit(EXIT_THREAD, 0);
}

// A thousand clients need a thousand descriptors: the soft limit is raised as far as needed
// and the hard limit allows.
void RaiseDescriptorLimit() {
  rlimit limit{};
  if (getrlimit(RLIMIT_NOFILE, &limit) != 0) return;
  const rlim_t wanted = MaxHttpConnections + 64;
  if (limit.rlim_cur >= wanted) return;
  limit.rlim_cur =
      limit.rlim_max == RLIM_INFINITY || limit.rlim_max >= wanted ? wanted : limit.rlim_max;
  (void)setrlimit(RLIMIT_NOFILE, &limit);
}

}  // namespace

HttpService::HttpService() : state(std::make_unique<HttpServiceState>()) {}
HttpService::~HttpService() = default;

APIRET StartHttpService(HttpService& service) {
  HttpServiceState& state = *service.state;
  state.owner = &service;
  RaiseDescriptorLimit();
  state.wakeFd = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
  if (state.wakeFd < 0) {
    SocketErrorReport("eventfd", errno);
    return ERROR_NOT_ENOUGH_MEMORY;
  }
  state.lastFrameAt.store(Clock::now().time_since_epoch().count(), std::memory_order_relaxed);
  threadService = &service;
  TID tid = 0;
  APIRET rc = DosCreateThread(&tid, FrameThread, 0, CREATE_READY | STACK_COMMITTED, 8192);
  if (rc != NO_ERROR) return rc;
  state.frameThread.store(tid, std::memory_order_release);
  rc = DosCreateThread(&tid, NetworkThread, 0, CREATE_READY | STACK_COMMITTED, 8192);
  if (rc != NO_ERROR) return rc;
  state.networkThread.store(tid, std::memory_order_release);
  return NO_ERROR;
}

void WakeHttpService(HttpService& service) {
  const int wakeFd = service.state->wakeFd;
  if (wakeFd < 0) return;
  const std::uint64_t one = 1;
  (void)!write(wakeFd, &one, sizeof one);
}

void StopHttpService(HttpService& service) {
  HttpServiceState& state = *service.state;
  service.serverStopFlag.store(1, std::memory_order_relaxed);
  if (state.wakeFd >= 0) {
    const std::uint64_t one = 1;
    (void)!write(state.wakeFd, &one, sizeof one);
  }
  TID network = state.networkThread.exchange(0, std::memory_order_acq_rel);
  if (network != 0) (void)DosWaitThread(&network, DCWW_WAIT);
  TID frames = state.frameThread.exchange(0, std::memory_order_acq_rel);
  if (frames != 0) (void)DosWaitThread(&frames, DCWW_WAIT);
}
