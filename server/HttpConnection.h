// One HTTP connection of the network thread and its state machine: a request head is read and
// parsed (HttpRequest.h), answered (HttpResponse.h), and the connection then reads the next
// request, lingers until the client closes, or, for the stream, waits for the next picture.
// A connection asks epoll for EPOLLOUT only while its send is blocked and for EPOLLIN only
// while it reads a request, so a waiting client costs no wake-ups.
//
// Threads: the network thread alone.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "HttpAccess.h"
#include "HttpPictureExchange.h"
#include "HttpRequest.h"

struct HttpServiceState;

namespace http {

// A client's address for the limit per address: IPv6, with an IPv4 client as its IPv4-mapped
// address, so that one client counts once whether it came to an IPv4 or a dual-stack socket.
using ClientAddress = std::array<std::uint8_t, 16>;
struct ClientAddressHash {
  std::size_t operator()(const ClientAddress& a) const {
    return std::hash<std::string_view>{}(
        std::string_view(reinterpret_cast<const char*>(a.data()), a.size()));
  }
};

// What a connection is doing.
enum class Phase : std::uint8_t {
  Free,
  Reading,          // a request head is arriving
  Authenticating,   // the request's password is being checked (HttpPasswordCheck.h)
  ReadingBody,      // the form of POST /controls is arriving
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
  bool counted = false;     // admitted: counted against the limits (otherwise being refused)
  ClientAddress peer{};
  bool listenerTakesLocalhost = false;  // it came to a listener on loopback or every address
  std::uint32_t events = 0;
  Clock::time_point deadline{};  // Free and StreamWaiting have none
  Clock::time_point requestAt{};
  Clock::time_point receivedAt{};      // Reading: when the last bytes of input came
  std::uint64_t lastSequence = 0;      // the stream's last picture
  Clock::time_point placeholderDue{};  // in an outage: when the stream's next placeholder is
  RequestAccess access;                // what the request being answered established
  // The request comes from a page of lensbox's own origin, or without an Origin (not from a
  // page): a form another site's page posts is refused.
  bool ownOrigin = true;
  std::size_t bodyWanted = 0;  // ReadingBody: the form's length
  std::string
      generated;  // a body made for this response (the controls' or the state's JSON, a message)
  // While Authenticating: the request, and the ticket its check's result must carry.
  HttpRequestHead pending;
  std::uint64_t ticket = 0;
  // The response's CORS fields: the origin allowed (the configured text) or none, whether the
  // answer varies by origin (origins are configured), whether credentials may go with it.
  const std::string* allowOrigin = nullptr;
  bool varyOrigin = false;
  bool allowCredentials = false;

  // Output: the head in `head`, then `body` (the page, or `picture`), then `trailer`.
  char head[768];  // room for the CORS fields of an origin of 200 characters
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

// A connection just accepted into `slot`: socket options, a clean record, in the epoll set,
// reading its first request. False when epoll would not take it; the socket is then closed.
bool OpenConnection(HttpServiceState& state, std::size_t slot, int fd);

// A connection just opened that is over the limits: it is answered 503 at once, without reading
// a request, and lingers until the client closes.
void Refuse(HttpServiceState& state, std::size_t slot);

// Ends the connection; `reset` when the client must not take what it got for a whole response.
// The slot is reused only after the events of this wait are handled (closedSlots).
void Close(HttpServiceState& state, std::size_t slot, bool reset = false);

// What epoll reported for the connection in `slot`.
void OnConnectionEvent(HttpServiceState& state, std::size_t slot, std::uint32_t events);

// The connection's deadline has passed: a request that began and is not complete is told so
// (408), a snapshot that got no picture is refused (503), a stalled send is reset, an idle or
// lingering connection is closed.
void DeadlinePassed(HttpServiceState& state, std::size_t slot);

// Password checks have finished: each connection that waits for its check is answered.
void PasswordChecksFinished(HttpServiceState& state);

// The stream has ended: every snapshot that waits gets its 503 now, not at its time-out.
void RefuseWaitingSnapshots(HttpServiceState& state);

// A new picture is state.current: every snapshot that waits for it and every stream client
// ready for it gets it.
void HandOutPicture(HttpServiceState& state);

// Whether a stream runs now, and the change into and out of an outage. At its start the
// picture from before it is dropped (no client gets it after a placeholder), waiting snapshots
// get their 503 and every stream client gets a placeholder at once.
void UpdateOutage(HttpServiceState& state, Clock::time_point now);

// In an outage: the stream client in `slot`, waiting for its next part, gets the placeholder
// if it is due. Returns when the next one is due.
Clock::time_point PlaceholderTurn(HttpServiceState& state, std::size_t slot, Clock::time_point now);

}  // namespace http
