// The request head of lensbox's HTTP mode (HTTP/1.0 and HTTP/1.1, RFC 9112 section 2 to 5 and
// RFC 9110 section 7.2, 7.6.1, 8.6): the request line and the header fields up to the empty line,
// read from untrusted bytes as they arrive.
//
// The parser works on the connection's own input buffer and resumes where it stopped, so a
// request that trickles in byte by byte is scanned once in all. It keeps offsets, never pointers
// or copies, and allocates nothing. Bytes that no request may contain (a control character, a
// CR that is not followed by LF, a method with a non-token character) are refused as soon as
// they arrive, so garbage is answered before the head is complete.
//
// What the service needs is all it learns: GET, HEAD, OPTIONS, POST, another method or one it
// does not know, which resource, whether the connection may stay open afterwards, where the
// values of the fields that decide access lie (Host, Authorization, Origin), and the body's
// length. Only the form of POST /controls is read (by the connection, HttpControls.h); any other
// request that announces a body (a chunked one too) ends its connection after the response,
// and one whose body has no length that could be found (a last transfer coding other than
// chunked) is refused.
//
// Used by one thread at a time (each connection has its own parser).
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

// A head (request line and header fields, the empty line included) may not be longer.
inline constexpr std::size_t MaxRequestHeadBytes = 8 * 1024;

enum class HttpMethod : std::uint8_t {
  Get,
  Head,
  Options,
  Post,
  Other,    // a method of HTTP that no resource here takes (405)
  Unknown,  // not a method this server knows (501)
};
// Page: "/"; Snapshot: "/snapshot.jpg", "/snapshot", "/?action=snapshot"; Stream: "/stream",
// "/stream.mjpg", "/?action=stream"; Controls: "/controls"; State: "/state". A query is ignored
// on every other path.
enum class HttpResource : std::uint8_t { Page, Snapshot, Stream, Controls, State, Unknown };

enum class HeadOutcome : std::uint8_t {
  NeedMore,             // no complete head yet, and nothing wrong so far
  Complete,             // the head ends at RequestParser::headLength
  Malformed,            // 400
  TargetTooLong,        // 414: the request line does not end within MaxRequestHeadBytes
  HeadTooLarge,         // 431: the header fields do not end within MaxRequestHeadBytes
  VersionNotSupported,  // 505: HTTP/2 and later on an HTTP/1 connection
  NotImplemented,       // 501: the method is longer than any this server knows
};

// Where a field's value lies in the input (blanks around it left out); empty when absent.
struct FieldSpan {
  std::uint16_t at = 0;
  std::uint16_t length = 0;
};
static_assert(MaxRequestHeadBytes <= 0xFFFF, "a FieldSpan holds offsets into the head");

struct HttpRequestHead {
  HttpMethod method = HttpMethod::Other;
  HttpResource resource = HttpResource::Unknown;
  std::uint8_t minorVersion = 0;  // HTTP/1.0 or HTTP/1.1 (a later 1.x is answered as 1.1)
  bool keepAlive = false;         // the connection may carry another request afterwards
  // The authority the request is for: the target's own in absolute form (RFC 9112 section
  // 3.2.2), otherwise the Host field's; sawAuthority tells an absent one from an empty one.
  FieldSpan authority;
  bool sawAuthority = false;
  FieldSpan authorization;     // the Authorization field's value
  FieldSpan origin;            // the Origin field's value
  bool sawOrigin = false;      // an Origin field, even an empty one
  bool asksPreflight = false;  // an Access-Control-Request-Method field
  // The body behind the head: announced (Content-Length above 0, or a transfer coding), and
  // the Content-Length when one was given. Only POST /controls reads one.
  bool announcesBody = false;
  bool sawContentLength = false;
  std::uint64_t contentLength = 0;
};

struct RequestParser {
  // How far the input has been looked at, and where the line being read starts.
  std::size_t scanned = 0;
  std::size_t lineStart = 0;
  // The request line's two spaces, counted while it arrives (0: not seen yet).
  std::size_t firstSpace = 0;
  std::size_t secondSpace = 0;
  bool requestLineDone = false;
  // What the header fields said so far.
  bool sawHost = false;
  bool sawAuthorization = false;
  bool saysClose = false;
  bool saysKeepAlive = false;
  bool announcesBody = false;
  // Transfer-Encoding: seen at all, its last coding so far is chunked, a coding follows chunked.
  bool sawTransferEncoding = false;
  bool lastCodingChunked = false;
  bool codingAfterChunked = false;
  bool sawContentLength = false;
  std::uint64_t contentLength = 0;

  HeadOutcome outcome = HeadOutcome::NeedMore;
  std::size_t headLength = 0;  // on Complete: the head's bytes, empty line included
  HttpRequestHead head;
};

// The text of a field span of the head that was parsed from `bytes`.
inline std::string_view FieldText(const std::uint8_t* bytes, FieldSpan span) {
  return {reinterpret_cast<const char*>(bytes) + span.at, span.length};
}

// Looks at bytes[0, size), the connection's input from the first byte of this request on; each
// call passes the same bytes again with more behind them (size never above
// MaxRequestHeadBytes) and goes on from where the last call stopped. Once the outcome is not
// NeedMore it stays so: reset the parser (RequestParser{}) for the next request.
HeadOutcome ParseRequestHead(RequestParser& parser, const std::uint8_t* bytes, std::size_t size);
