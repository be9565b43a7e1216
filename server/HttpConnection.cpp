// The HTTP connection's state machine (HttpConnection.h).
#include "HttpConnection.h"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "HttpControls.h"
#include "HttpResponse.h"
#include "HttpServiceState.h"
#include "HttpState.h"
#include "Sys.h"

namespace http {

namespace {

constexpr int UnsentBytesLimit = 64 * 1024;

void DropPicture(HttpServiceState& state, Connection& c) {
  if (c.picture == nullptr) return;
  PictureBuffer* buffer = c.picture;
  c.picture = nullptr;
  if (--buffer->users == 0 && buffer->retired) GiveBufferBack(state.exchange, buffer);
}

void UpdateWanted(HttpServiceState& state) {
  state.exchange.picturesWanted.store(state.waitingSnapshots + state.streamClients > 0,
                                      std::memory_order_relaxed);
}

void SetEvents(HttpServiceState& state, std::size_t slot, std::uint32_t events) {
  Connection& c = *state.connections[slot];
  if (c.events == events) return;
  epoll_event event{};
  event.events = events;
  event.data.u64 = FirstConnectionKey + slot;
  (void)sys::EpollCtl(state.epoll, EPOLL_CTL_MOD, c.fd, &event);
  c.events = events;
}

}  // namespace

void Close(HttpServiceState& state, std::size_t slot, bool reset) {
  Connection& c = *state.connections[slot];
  if (c.counted) {
    --state.admitted;
    const auto held = state.perAddress.find(c.peer);
    if (held != state.perAddress.end() && --held->second == 0) state.perAddress.erase(held);
    c.counted = false;
  } else {
    --state.refusing;
  }
  if (c.phase == Phase::AwaitingPicture) --state.waitingSnapshots;
  if (c.streaming) --state.streamClients;
  UpdateWanted(state);
  DropPicture(state, c);
  if (reset) {
    const linger now{1, 0};
    (void)sys::SetSockOpt(c.fd, SOL_SOCKET, SO_LINGER, &now, sizeof now);
  }
  (void)sys::Close(c.fd);  // also takes it out of the epoll set
  c.fd = -1;
  c.phase = Phase::Free;
  c.streaming = false;
  // Reused only after the events of this wait are handled, so that none of them meets a new
  // connection in the slot.
  state.closedSlots.push_back(slot);
  state.acceptAgainAt = Clock::time_point{};  // a descriptor is free again
}

namespace {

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
  WriteStreamPart(c, *picture);
  c.picture = picture;
  ++picture->users;
  c.lastSequence = picture->sequence;
  Transmit(state, slot);
}

bool StreamCanTake(const Connection& c, const PictureBuffer* picture) {
  if (picture == nullptr || picture->sequence <= c.lastSequence) return false;
  return c.lastSequence != 0 || picture->completedAt >= c.requestAt;
}

void StartStreamWaiting(HttpServiceState& state, std::size_t slot) {
  state.connections[slot]->phase = Phase::StreamWaiting;
  SetEvents(state, slot, EPOLLRDHUP);
}

// One part of the stream with the placeholder at the stream's size; the next one is due a
// second later. Without a placeholder (a size the codec cannot make) the client just waits.
void StartPlaceholder(HttpServiceState& state, std::size_t slot, Clock::time_point now) {
  Connection& c = *state.connections[slot];
  c.placeholderDue = now + std::chrono::milliseconds(PlaceholderIntervalMs);
  const HttpService& owner = *state.owner;
  PictureBuffer* picture =
      state.placeholders.Get(owner.streamWidth.load(std::memory_order_relaxed),
                             owner.streamHeight.load(std::memory_order_relaxed));
  if (picture == nullptr) return StartStreamWaiting(state, slot);
  WriteStreamPart(c, *picture);
  c.picture = picture;  // never retired, so never given back to the exchange
  ++picture->users;
  Transmit(state, slot);
}

void StartSnapshot(HttpServiceState& state, std::size_t slot) {
  Connection& c = *state.connections[slot];
  --state.waitingSnapshots;
  UpdateWanted(state);
  PictureBuffer* picture = state.current;
  WriteSnapshot(c, *picture);
  c.picture = picture;
  ++picture->users;
  Transmit(state, slot);
}

// The time a request has runs from its first byte. Bytes already there (a request sent behind
// the last one) came at the last read at the latest; without any, the connection is idle.
void StartReading(HttpServiceState& state, std::size_t slot) {
  Connection& c = *state.connections[slot];
  c.phase = Phase::Reading;
  c.deadline = c.inputLength > 0
                   ? c.receivedAt + std::chrono::milliseconds(state.owner->requestTimeoutMs)
                   : Clock::now() + std::chrono::milliseconds(state.owner->idleTimeoutMs);
  SetEvents(state, slot, EPOLLIN | EPOLLRDHUP);
}

// The response is out: shut our side and read, unread, until the client closes, so that its
// unread bytes cannot make the kernel reset the connection before it has the response.
void StartLingering(HttpServiceState& state, std::size_t slot) {
  Connection& c = *state.connections[slot];
  (void)sys::Shutdown(c.fd, SHUT_WR);
  c.phase = Phase::Lingering;
  c.deadline = Clock::now() + std::chrono::milliseconds(LingerAfterCloseMs);
  SetEvents(state, slot, EPOLLIN | EPOLLRDHUP);
}

void Finished(HttpServiceState& state, std::size_t slot) {
  Connection& c = *state.connections[slot];
  DropPicture(state, c);
  if (c.streaming) {
    const Clock::time_point now = Clock::now();
    if (StreamCanTake(c, state.current))
      StartPart(state, slot);  // the newest; those in between are skipped
    else if (state.outage && now >= c.placeholderDue)
      StartPlaceholder(state, slot, now);
    else
      StartStreamWaiting(state, slot);
    return;
  }
  // A client that has shut its side may have sent more requests before it did: they are read
  // and answered up to its end, and only then is the connection closed.
  if (c.keepAlive)
    StartReading(state, slot);
  else
    StartLingering(state, slot);
}

void RespondError(HttpServiceState& state, std::size_t slot, int status, const char* reason,
                  bool withBody = true) {
  Connection& c = *state.connections[slot];
  c.keepAlive = false;
  WriteError(c, status, reason, withBody);
  Transmit(state, slot);
}

// A stream runs from its start until no frame has come for StreamIdleTimeoutMs (its first
// frame included, so a snapshot right after a camera came back waits for that frame).
bool StreamRuns(HttpServiceState& state, Clock::time_point now) {
  const ULONG live = state.owner->liveGeneration.load();
  if (live == NoStream) return false;
  if (live != state.liveSeen) {
    state.liveSeen = live;
    state.liveSince = now;
  }
  const Clock::time_point last{
      Clock::duration{state.exchange.lastFrameAt.load(std::memory_order_relaxed)}};
  return now - std::max(last, state.liveSince) < std::chrono::milliseconds(StreamIdleTimeoutMs);
}

// The form of POST /controls is whole in the input: set the controls it names and answer.
void AnswerControlsForm(HttpServiceState& state, std::size_t slot) {
  Connection& c = *state.connections[slot];
  const std::string_view form(reinterpret_cast<const char*>(c.input), c.bodyWanted);
  CameraControls* controls = state.owner->controls;
  const FormOutcome outcome =
      controls != nullptr ? ApplyControlsForm(*controls, form) : FormOutcome{503, "no camera"};
  // What follows the form stays for the next request.
  std::memmove(c.input, c.input + c.bodyWanted, c.inputLength - c.bodyWanted);
  c.inputLength -= c.bodyWanted;
  c.bodyWanted = 0;
  if (outcome.status == 204) {
    WriteHead(c, 204, "No Content", "");
  } else {
    c.generated = outcome.message + "\n";
    WriteGenerated(c, outcome.status, outcome.status == 503 ? "Service Unavailable" : "Bad Request",
                   "text/plain; charset=utf-8", true);
  }
  Transmit(state, slot);
}

// GET (or HEAD) /controls: the controls as JSON; POST /controls: a form that sets them, for a
// client ControlChangeAllowed lets change them, from lensbox's own page or no page.
void ServeControls(HttpServiceState& state, std::size_t slot, const HttpRequestHead& head) {
  Connection& c = *state.connections[slot];
  CameraControls* controls = state.owner->controls;
  const bool withBody = head.method != HttpMethod::Head;
  if (head.method == HttpMethod::Get || head.method == HttpMethod::Head) {
    c.keepAlive = head.keepAlive;
    c.generated =
        ControlsJson(controls != nullptr ? ReadControls(*controls) : std::vector<ControlState>{});
    WriteGenerated(c, 200, "OK", "application/json", withBody);
    return Transmit(state, slot);
  }
  if (head.method != HttpMethod::Post) {
    // The 405 of the other resources names GET and HEAD only.
    c.keepAlive = false;
    c.generated = "405 Method Not Allowed\n";
    WriteGenerated(c, 405, "Method Not Allowed", "text/plain; charset=utf-8", withBody,
                   "Allow: GET, HEAD, POST\r\n");
    return Transmit(state, slot);
  }
  if (!c.ownOrigin || !ControlChangeAllowed(c.access.credentialsInForce, c.access.authenticated,
                                            FromLoopback(c.fd)))
    return RespondError(state, slot, 403, "Forbidden");
  if (!head.sawContentLength && head.announcesBody)
    return RespondError(state, slot, 411, "Length Required");
  if (head.contentLength > MaxControlsFormBytes)
    return RespondError(state, slot, 413, "Content Too Large");
  c.keepAlive = head.keepAlive;
  c.bodyWanted = static_cast<std::size_t>(head.contentLength);
  if (c.inputLength >= c.bodyWanted) return AnswerControlsForm(state, slot);
  c.phase = Phase::ReadingBody;
  c.deadline = Clock::now() + std::chrono::milliseconds(RequestTimeoutMs);
  SetEvents(state, slot, EPOLLIN | EPOLLRDHUP);
}

// A request that may be answered: its resource, by its method.
void Serve(HttpServiceState& state, std::size_t slot, const HttpRequestHead& head,
           Clock::time_point now) {
  Connection& c = *state.connections[slot];
  const bool withBody = head.method != HttpMethod::Head;
  // A method this server does not know is refused whatever the resource (RFC 9110 section
  // 15.6.2); a known one that the resource does not take is 405 with the methods it does.
  if (head.method == HttpMethod::Unknown) return RespondError(state, slot, 501, "Not Implemented");
  if (head.resource == HttpResource::Unknown)
    return RespondError(state, slot, 404, "Not Found", withBody);
  if (head.resource == HttpResource::Controls) return ServeControls(state, slot, head);
  if (head.method != HttpMethod::Get && head.method != HttpMethod::Head)
    return RespondError(state, slot, 405, "Method Not Allowed", withBody);
  c.keepAlive = head.keepAlive;

  switch (head.resource) {
    case HttpResource::Page:
      WritePage(c, state.page, withBody);
      return Transmit(state, slot);
    case HttpResource::Snapshot:
      if (!StreamRuns(state, now))
        return RespondError(state, slot, 503, "Service Unavailable", withBody);
      if (!withBody) {
        WriteSnapshotHeadOnly(c);
        return Transmit(state, slot);
      }
      c.phase = Phase::AwaitingPicture;
      c.requestAt = now;
      c.deadline = now + std::chrono::milliseconds(StreamIdleTimeoutMs);
      SetEvents(state, slot, c.peerClosed ? 0u : EPOLLRDHUP);
      ++state.waitingSnapshots;
      UpdateWanted(state);
      return;
    case HttpResource::State:
      c.generated = StateDocument(state, now);
      WriteGenerated(c, 200, "OK", "application/json", withBody);
      return Transmit(state, slot);
    case HttpResource::Stream: {
      // Also while no stream runs: the viewer keeps its connection and gets the placeholder
      // (right after the head, then once a second) until the camera is back.
      c.keepAlive = false;  // the stream ends with the connection
      WriteStreamHead(c);
      if (withBody) {
        c.streaming = true;
        c.requestAt = now;
        c.lastSequence = 0;
        c.placeholderDue = now;
        ++state.streamClients;
        UpdateWanted(state);
      }
      return Transmit(state, slot);
    }
    default:
      return;
  }
}

sockaddr_storage LocalAddress(int fd) {
  sockaddr_storage address{};
  socklen_t length = sizeof address;
  (void)getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
  return address;
}

sockaddr_storage PeerAddress(int fd) {
  sockaddr_storage address{};
  socklen_t length = sizeof address;
  (void)getpeername(fd, reinterpret_cast<sockaddr*>(&address), &length);
  return address;
}

// A complete head, or a refused one: answer it. A complete one passes, in this order, the
// check of the name it is addressed to (421), a CORS preflight (answered here, before any
// password: a browser sends none with it), and with a credentials file in force the check of
// its user (401, or 429 and 503 when too many checks are asked for); then it is served.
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
    case HeadOutcome::NotImplemented:
      return RespondError(state, slot, 501, "Not Implemented");
    default:
      return RespondError(state, slot, 400, "Bad Request");
  }
  const HttpRequestHead head = c.parser.head;
  const HttpAccessSettings& access = state.owner->access;
  const Clock::time_point now = Clock::now();
  // The field values lie in the input, which the next request's bytes replace below.
  c.allowOrigin = head.sawOrigin ? AllowedOrigin(FieldText(c.input, head.origin), access) : nullptr;
  c.varyOrigin = !access.allowedOrigins.empty();
  c.ownOrigin = !head.sawOrigin ||
                OriginIsOwn(FieldText(c.input, head.origin), FieldText(c.input, head.authority));
  c.allowCredentials = !access.users.empty();
  const bool addressedHere = AuthorityAllowed(FieldText(c.input, head.authority), head.sawAuthority,
                                              access, LocalAddress(c.fd), c.listenerTakesLocalhost);
  const bool preflight =
      head.method == HttpMethod::Options && head.asksPreflight && c.allowOrigin != nullptr;
  Verdict verdict = Verdict::Granted;
  if (addressedHere && !preflight && !access.users.empty()) {
    const std::string_view authorization = FieldText(c.input, head.authorization);
    verdict = authorization.empty() ? Verdict::Refused
                                    : state.gate.Check(authorization, PeerAddress(c.fd), slot,
                                                       state.lastTicket + 1, now);
  }
  // What follows the head stays in the buffer for the next request.
  const std::size_t rest = c.inputLength - c.parser.headLength;
  std::memmove(c.input, c.input + c.parser.headLength, rest);
  c.inputLength = rest;
  c.parser = RequestParser{};

  const bool withBody = head.method != HttpMethod::Head;
  if (!addressedHere) return RespondError(state, slot, 421, "Misdirected Request", withBody);
  if (preflight) {
    c.keepAlive = head.keepAlive;
    WritePreflight(c);
    return Transmit(state, slot);
  }
  switch (verdict) {
    case Verdict::Granted:
      break;
    case Verdict::Refused:
      return RespondError(state, slot, 401, "Unauthorized", withBody);
    case Verdict::AddressBusy:
      return RespondError(state, slot, 429, "Too Many Requests", withBody);
    case Verdict::ServiceBusy:
      return RespondError(state, slot, 503, "Service Unavailable", withBody);
    case Verdict::Pending:
      c.phase = Phase::Authenticating;
      c.pending = head;
      c.ticket = ++state.lastTicket;
      c.deadline = now + std::chrono::milliseconds(RequestTimeoutMs);
      SetEvents(state, slot, c.peerClosed ? 0u : EPOLLRDHUP);
      return;
  }
  c.access = RequestAccess{!access.users.empty(), !access.users.empty()};
  Serve(state, slot, head, now);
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
    const ssize_t n = sys::Recv(c.fd, nullptr, 1 << 16, MSG_TRUNC | MSG_DONTWAIT);
    if (n > 0) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return;
    return Close(state, slot);
  }
}

}  // namespace

void OnConnectionEvent(HttpServiceState& state, std::size_t slot, std::uint32_t events) {
  Connection& c = *state.connections[slot];
  if (c.phase == Phase::Free) return;
  if ((events & EPOLLERR) != 0) return Close(state, slot);
  switch (c.phase) {
    case Phase::Reading: {
      if ((events & (EPOLLIN | EPOLLRDHUP | EPOLLHUP)) == 0) return;
      const std::size_t room = MaxRequestHeadBytes - c.inputLength;
      if (room == 0) return ProcessInput(state, slot);  // the parser decides on a full buffer
      const ssize_t n = sys::Recv(c.fd, c.input + c.inputLength, room, MSG_DONTWAIT);
      if (n < 0) {
        if (errno == EAGAIN || errno == EWOULDBLOCK) return;
        return Close(state, slot);
      }
      if (n == 0) {
        // The client sent all it will: what it sent is answered, an unfinished head ends it.
        c.peerClosed = true;
        ProcessInput(state, slot);
        if (c.phase == Phase::Reading) Close(state, slot);
        return;
      }
      const bool requestBegins = c.inputLength == 0;
      c.inputLength += static_cast<std::size_t>(n);
      c.receivedAt = Clock::now();
      if (requestBegins)
        c.deadline = c.receivedAt + std::chrono::milliseconds(state.owner->requestTimeoutMs);
      return ProcessInput(state, slot);
    }
    case Phase::ReadingBody: {
      if ((events & (EPOLLIN | EPOLLRDHUP | EPOLLHUP)) == 0) return;
      const ssize_t n =
          sys::Recv(c.fd, c.input + c.inputLength, sizeof c.input - c.inputLength, MSG_DONTWAIT);
      if (n < 0) {
        if (errno == EAGAIN || errno == EWOULDBLOCK) return;
        return Close(state, slot);
      }
      if (n == 0) return Close(state, slot);  // the form never came whole
      c.inputLength += static_cast<std::size_t>(n);
      if (c.inputLength >= c.bodyWanted) AnswerControlsForm(state, slot);
      return;
    }
    case Phase::Sending:
      if ((events & EPOLLHUP) != 0) return Close(state, slot, true);
      if ((events & EPOLLOUT) != 0) {
        const std::size_t sentBefore = c.sent;
        switch (Flush(c)) {
          case Flushed::Done:
            Finished(state, slot);
            if (c.phase == Phase::Reading) ProcessInput(state, slot);
            return;
          case Flushed::Blocked:
            // The deadline runs from the last byte the client took, not from the last wake-up.
            if (c.sent != sentBefore)
              c.deadline = Clock::now() + std::chrono::milliseconds(SendStallTimeoutMs);
            break;
          case Flushed::Failed:
            return Close(state, slot, true);
        }
      }
      [[fallthrough]];
    case Phase::Authenticating:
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

bool OpenConnection(HttpServiceState& state, std::size_t slot, int fd) {
  Connection& c = *state.connections[slot];
  const int on = 1;
  (void)sys::SetSockOpt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
  // The kernel grows a socket's send buffer to megabytes, which for a client that reads
  // slowly would be a queue of old pictures. Bytes not yet sent are kept to about one part,
  // so such a client gets the newest picture when it has read the last one.
  const int unsent = UnsentBytesLimit;
  (void)sys::SetSockOpt(fd, IPPROTO_TCP, TCP_NOTSENT_LOWAT, &unsent, sizeof unsent);
  c.fd = fd;
  c.streaming = c.keepAlive = c.peerClosed = c.counted = false;
  c.ticket = 0;
  c.allowOrigin = nullptr;
  c.varyOrigin = c.allowCredentials = false;
  c.picture = nullptr;
  c.inputLength = 0;
  c.parser = RequestParser{};
  c.events = EPOLLIN | EPOLLRDHUP;
  epoll_event event{};
  event.events = c.events;
  event.data.u64 = FirstConnectionKey + slot;
  if (sys::EpollCtl(state.epoll, EPOLL_CTL_ADD, fd, &event) != 0) {
    (void)sys::Close(fd);
    c.fd = -1;
    return false;
  }
  c.phase = Phase::Reading;
  c.deadline = Clock::now() + std::chrono::milliseconds(state.owner->idleTimeoutMs);
  return true;
}

void DeadlinePassed(HttpServiceState& state, std::size_t slot) {
  Connection& c = *state.connections[slot];
  switch (c.phase) {
    case Phase::Reading:
      // A connection on which no request began ends quietly; a request that does not finish
      // in time (a slow sender holding the connection) is told so.
      if (c.inputLength == 0)
        Close(state, slot);
      else
        RespondError(state, slot, 408, "Request Timeout");
      break;
    case Phase::ReadingBody:
      RespondError(state, slot, 408, "Request Timeout");
      break;
    case Phase::Authenticating:
      // The checks that wait before it took too long.
      c.phase = Phase::Sending;
      RespondError(state, slot, 503, "Service Unavailable");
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
}

void PasswordChecksFinished(HttpServiceState& state) {
  for (const FinishedCheck& check : state.gate.TakeFinished()) {
    if (check.slot >= state.connections.size()) continue;
    Connection& c = *state.connections[check.slot];
    // A connection that has gone (its slot maybe taken again) has another ticket or none.
    if (c.phase != Phase::Authenticating || c.ticket != check.ticket) continue;
    const bool withBody = c.pending.method != HttpMethod::Head;
    c.phase = Phase::Sending;
    if (!check.granted) {
      RespondError(state, check.slot, 401, "Unauthorized", withBody);
    } else {
      c.access = RequestAccess{true, true};
      Serve(state, check.slot, c.pending, Clock::now());
    }
    if (c.phase == Phase::Reading) ProcessInput(state, check.slot);
  }
}

void Refuse(HttpServiceState& state, std::size_t slot) {
  RespondError(state, slot, 503, "Service Unavailable");
}

void RefuseWaitingSnapshots(HttpServiceState& state) {
  for (std::size_t slot = 0; slot < state.connections.size(); ++slot) {
    Connection& c = *state.connections[slot];
    if (c.phase != Phase::AwaitingPicture) continue;
    --state.waitingSnapshots;
    UpdateWanted(state);
    c.phase = Phase::Sending;
    RespondError(state, slot, 503, "Service Unavailable");
  }
}

void UpdateOutage(HttpServiceState& state, Clock::time_point now) {
  const bool runs = StreamRuns(state, now);
  if (runs || state.outage) {
    state.outage = !runs;
    return;
  }
  state.outage = true;
  if (state.current != nullptr) {
    state.current->retired = true;
    if (state.current->users == 0) GiveBufferBack(state.exchange, state.current);
    state.current = nullptr;
  }
  RefuseWaitingSnapshots(state);
  for (std::size_t slot = 0; slot < state.connections.size(); ++slot) {
    Connection& c = *state.connections[slot];
    if (!c.streaming) continue;
    c.placeholderDue = now;
    if (c.phase == Phase::StreamWaiting) StartPlaceholder(state, slot, now);
  }
}

Clock::time_point PlaceholderTurn(HttpServiceState& state, std::size_t slot,
                                  Clock::time_point now) {
  Connection& c = *state.connections[slot];
  if (now >= c.placeholderDue) StartPlaceholder(state, slot, now);
  return c.placeholderDue;
}

void HandOutPicture(HttpServiceState& state) {
  const PictureBuffer* picture = state.current;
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

}  // namespace http
