// The request head parser: one pass over the bytes, line by line. Every byte is checked when it
// is first scanned (RFC 9112 section 2.2: a line ends in CRLF or a bare LF; a CR elsewhere is
// refused); a complete line is then read as the request line (section 3) or a header field
// (section 5, RFC 9110 section 5.1).
#include "HttpRequest.h"

#include <string_view>

namespace {

// RFC 9110 section 5.6.2: the characters of a token.
bool IsTokenChar(std::uint8_t c) {
  if ((c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z')) return true;
  switch (c) {
    case '!':
    case '#':
    case '$':
    case '%':
    case '&':
    case '\'':
    case '*':
    case '+':
    case '-':
    case '.':
    case '^':
    case '_':
    case '`':
    case '|':
    case '~':
      return true;
    default:
      return false;
  }
}

bool IsVisible(std::uint8_t c) { return c >= 0x21 && c <= 0x7E; }
bool IsBlank(std::uint8_t c) { return c == ' ' || c == '\t'; }

std::uint8_t Lower(std::uint8_t c) {
  return c >= 'A' && c <= 'Z' ? static_cast<std::uint8_t>(c - 'A' + 'a') : c;
}

bool EqualsIgnoringCase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i)
    if (Lower(static_cast<std::uint8_t>(a[i])) != Lower(static_cast<std::uint8_t>(b[i])))
      return false;
  return true;
}

std::string_view Trim(std::string_view text) {
  while (!text.empty() && IsBlank(static_cast<std::uint8_t>(text.front()))) text.remove_prefix(1);
  while (!text.empty() && IsBlank(static_cast<std::uint8_t>(text.back()))) text.remove_suffix(1);
  return text;
}

FieldSpan SpanOf(const std::uint8_t* base, std::string_view text) {
  return {static_cast<std::uint16_t>(reinterpret_cast<const std::uint8_t*>(text.data()) - base),
          static_cast<std::uint16_t>(text.size())};
}

// The methods of HTTP besides GET and HEAD (RFC 9110 section 9.3, RFC 5789): known, so a
// resource answers them with 405 and the methods it allows (OPTIONS, for CORS, and POST, for
// the controls, have values of their own); any other token is 501.
constexpr std::string_view OtherMethods[] = {"POST",    "PUT",   "DELETE", "CONNECT",
                                             "OPTIONS", "TRACE", "PATCH"};

constexpr std::size_t LongestMethodLength() {
  std::size_t longest = 4;  // HEAD
  for (std::string_view method : OtherMethods)
    if (method.size() > longest) longest = method.size();
  return longest;
}

// Methods are case-sensitive (RFC 9110 section 9.1).
HttpMethod MethodOf(std::string_view method) {
  if (method == "GET") return HttpMethod::Get;
  if (method == "HEAD") return HttpMethod::Head;
  if (method == "OPTIONS") return HttpMethod::Options;
  if (method == "POST") return HttpMethod::Post;
  for (std::string_view known : OtherMethods)
    if (method == known) return HttpMethod::Other;
  return HttpMethod::Unknown;
}

// The query of "/": the first action parameter names the snapshot or the stream, as the
// network camera clients in the field ask for them; another action names nothing of ours, and
// without one it is the page. Parameters are compared as they stand, without decoding.
HttpResource ResourceOfRootQuery(std::string_view query) {
  constexpr std::string_view action = "action=";
  while (!query.empty()) {
    const std::size_t amp = query.find('&');
    const std::string_view parameter = query.substr(0, amp);
    if (parameter.substr(0, action.size()) == action) {
      const std::string_view value = parameter.substr(action.size());
      if (value == "snapshot") return HttpResource::Snapshot;
      if (value == "stream") return HttpResource::Stream;
      return HttpResource::Unknown;
    }
    if (amp == std::string_view::npos) break;
    query.remove_prefix(amp + 1);
  }
  return HttpResource::Page;
}

// The resource of an origin-form target ("/snapshot.jpg?x") or an absolute-form one
// ("http://host:14225/stream"); an absolute form's authority goes to the head. Other forms name
// no resource of ours.
HttpResource ResourceOf(std::string_view target, const std::uint8_t* base, HttpRequestHead& head) {
  constexpr std::string_view scheme = "http://";
  if (target.size() >= scheme.size() &&
      EqualsIgnoringCase(target.substr(0, scheme.size()), scheme)) {
    target.remove_prefix(scheme.size());
    const std::size_t pathStart = target.find_first_of("/?");
    head.authority = SpanOf(base, target.substr(0, pathStart));
    head.sawAuthority = true;
    target = pathStart == std::string_view::npos ? std::string_view{} : target.substr(pathStart);
    if (target.empty()) return HttpResource::Page;  // an empty path is "/"
    if (target.front() == '?') return ResourceOfRootQuery(target.substr(1));
  }
  if (target.empty() || target.front() != '/') return HttpResource::Unknown;
  const std::size_t queryStart = target.find('?');
  const std::string_view path = target.substr(0, queryStart);
  if (path == "/")
    return queryStart == std::string_view::npos
               ? HttpResource::Page
               : ResourceOfRootQuery(target.substr(queryStart + 1));
  if (path == "/snapshot.jpg" || path == "/snapshot") return HttpResource::Snapshot;
  if (path == "/stream" || path == "/stream.mjpg") return HttpResource::Stream;
  if (path == "/controls") return HttpResource::Controls;
  if (path == "/state") return HttpResource::State;
  return HttpResource::Unknown;
}

HeadOutcome ReadRequestLine(RequestParser& parser, std::string_view line,
                            const std::uint8_t* base) {
  // The spaces were placed while the line arrived: both present, with a method and a target.
  if (parser.secondSpace == 0) return HeadOutcome::Malformed;
  const std::size_t first = parser.firstSpace - parser.lineStart;
  const std::size_t second = parser.secondSpace - parser.lineStart;
  const std::string_view method = line.substr(0, first);
  const std::string_view target = line.substr(first + 1, second - first - 1);
  const std::string_view version = line.substr(second + 1);

  // HTTP-version = "HTTP/" DIGIT "." DIGIT, case-sensitive.
  if (version.size() != 8 || version.substr(0, 5) != "HTTP/" || version[6] != '.' ||
      version[5] < '0' || version[5] > '9' || version[7] < '0' || version[7] > '9')
    return HeadOutcome::Malformed;
  if (version[5] != '1') return HeadOutcome::VersionNotSupported;
  parser.head.minorVersion = version[7] == '0' ? 0 : 1;

  parser.head.method = MethodOf(method);
  parser.head.resource = ResourceOf(target, base, parser.head);
  parser.requestLineDone = true;
  return HeadOutcome::NeedMore;
}

// Connection = #connection-option: comma-separated tokens, any case.
void ReadConnectionOptions(RequestParser& parser, std::string_view value) {
  while (!value.empty()) {
    const std::size_t comma = value.find(',');
    const std::string_view option = Trim(value.substr(0, comma));
    if (EqualsIgnoringCase(option, "close")) parser.saysClose = true;
    if (EqualsIgnoringCase(option, "keep-alive")) parser.saysKeepAlive = true;
    if (comma == std::string_view::npos) break;
    value.remove_prefix(comma + 1);
  }
}

// Transfer-Encoding = #transfer-coding, over every such field in order. Only a body whose last
// coding is chunked (once) has a length that can be found (RFC 9112 section 6.1 and 6.3).
void ReadTransferCodings(RequestParser& parser, std::string_view value) {
  parser.announcesBody = true;
  parser.sawTransferEncoding = true;
  while (!value.empty()) {
    const std::size_t comma = value.find(',');
    const std::string_view coding = Trim(value.substr(0, comma));
    if (!coding.empty()) {  // empty list elements do not count (RFC 9110 section 5.6.1)
      if (parser.lastCodingChunked) parser.codingAfterChunked = true;
      parser.lastCodingChunked = EqualsIgnoringCase(coding, "chunked");
    }
    if (comma == std::string_view::npos) break;
    value.remove_prefix(comma + 1);
  }
}

HeadOutcome ReadHeaderField(RequestParser& parser, std::string_view line,
                            const std::uint8_t* base) {
  // A line that starts with white space folds the previous one (obsolete) or precedes the
  // first field; both are refused (RFC 9112 section 2.2 and 5.2).
  const std::size_t colon = line.find(':');
  if (colon == 0 || colon == std::string_view::npos) return HeadOutcome::Malformed;
  const std::string_view name = line.substr(0, colon);
  for (char c : name)  // no white space between the name and the colon either
    if (!IsTokenChar(static_cast<std::uint8_t>(c))) return HeadOutcome::Malformed;
  const std::string_view value = Trim(line.substr(colon + 1));

  HttpRequestHead& head = parser.head;
  if (EqualsIgnoringCase(name, "Host")) {
    if (parser.sawHost) return HeadOutcome::Malformed;  // RFC 9112 section 3.2
    parser.sawHost = true;
    if (!head.sawAuthority) {  // an absolute-form target's authority wins (section 3.2.2)
      head.authority = SpanOf(base, value);
      head.sawAuthority = true;
    }
  } else if (EqualsIgnoringCase(name, "Authorization")) {
    // One set of credentials (RFC 9110 section 11.6.2): two are refused, not chosen between.
    if (parser.sawAuthorization) return HeadOutcome::Malformed;
    parser.sawAuthorization = true;
    head.authorization = SpanOf(base, value);
  } else if (EqualsIgnoringCase(name, "Origin")) {
    if (head.sawOrigin) return HeadOutcome::Malformed;  // RFC 6454 section 7.3: one origin
    head.sawOrigin = true;
    head.origin = SpanOf(base, value);
  } else if (EqualsIgnoringCase(name, "Access-Control-Request-Method")) {
    head.asksPreflight = true;
  } else if (EqualsIgnoringCase(name, "Connection")) {
    ReadConnectionOptions(parser, value);
  } else if (EqualsIgnoringCase(name, "Transfer-Encoding")) {
    ReadTransferCodings(parser, value);
  } else if (EqualsIgnoringCase(name, "Content-Length")) {
    // One decimal number; a second field must repeat it (RFC 9110 section 8.6).
    if (value.empty() || value.size() > 18) return HeadOutcome::Malformed;
    std::uint64_t length = 0;
    for (char c : value) {
      if (c < '0' || c > '9') return HeadOutcome::Malformed;
      length = length * 10 + static_cast<std::uint64_t>(c - '0');
    }
    if (parser.sawContentLength && length != parser.contentLength) return HeadOutcome::Malformed;
    parser.sawContentLength = true;
    parser.contentLength = length;
    if (length != 0) parser.announcesBody = true;
  }
  return HeadOutcome::NeedMore;
}

HeadOutcome FinishHead(RequestParser& parser) {
  HttpRequestHead& head = parser.head;
  if (head.minorVersion == 1 && !parser.sawHost) return HeadOutcome::Malformed;
  // The body's end could not be found, so neither could the next request's start: 400 and a
  // close (RFC 9112 section 6.3).
  if (parser.sawTransferEncoding && (!parser.lastCodingChunked || parser.codingAfterChunked))
    return HeadOutcome::Malformed;
  // HTTP/1.1 stays open unless told to close, HTTP/1.0 closes unless asked to stay open. A
  // body is read only for POST /controls, so elsewhere its bytes could not be told from the
  // next request: close then, always.
  head.keepAlive =
      head.minorVersion == 1 ? !parser.saysClose : parser.saysKeepAlive && !parser.saysClose;
  if (parser.announcesBody) head.keepAlive = false;
  head.announcesBody = parser.announcesBody;
  head.sawContentLength = parser.sawContentLength;
  head.contentLength = parser.contentLength;
  return HeadOutcome::Complete;
}

// A byte of a line not yet complete: refused at once if no request could contain it there.
bool ByteAllowed(RequestParser& parser, std::size_t at, std::uint8_t c) {
  if (parser.requestLineDone) return c == '\t' || (c >= 0x20 && c != 0x7F);
  // method SP request-target SP HTTP-version, each space single.
  if (c == ' ') {
    if (parser.firstSpace == 0) {
      if (at == parser.lineStart) return false;
      parser.firstSpace = at;
      return true;
    }
    if (parser.secondSpace == 0 && at > parser.firstSpace + 1) {
      parser.secondSpace = at;
      return true;
    }
    return false;
  }
  if (parser.firstSpace == 0) return IsTokenChar(c);
  return IsVisible(c);
}

}  // namespace

HeadOutcome ParseRequestHead(RequestParser& parser, const std::uint8_t* bytes, std::size_t size) {
  if (parser.outcome != HeadOutcome::NeedMore) return parser.outcome;
  const std::size_t limit = size < MaxRequestHeadBytes ? size : MaxRequestHeadBytes;
  HeadOutcome outcome = HeadOutcome::NeedMore;
  while (parser.scanned < limit && outcome == HeadOutcome::NeedMore) {
    const std::size_t at = parser.scanned;
    const std::uint8_t c = bytes[at];
    if (c == '\r') {
      if (at + 1 == limit) break;  // its LF may come with the next bytes
      if (bytes[at + 1] != '\n') {
        outcome = HeadOutcome::Malformed;
        break;
      }
      ++parser.scanned;
      continue;
    }
    if (c != '\n') {
      if (!ByteAllowed(parser, at, c))
        outcome = HeadOutcome::Malformed;
      else if (!parser.requestLineDone && parser.firstSpace == 0 &&
               at - parser.lineStart >= LongestMethodLength())
        outcome = HeadOutcome::NotImplemented;  // known already: no need to wait for more
      ++parser.scanned;
      continue;
    }
    // A whole line, without its CR LF.
    const std::size_t end = at > parser.lineStart && bytes[at - 1] == '\r' ? at - 1 : at;
    const std::string_view line(reinterpret_cast<const char*>(bytes) + parser.lineStart,
                                end - parser.lineStart);
    if (!parser.requestLineDone) {
      // Empty lines before the request line are skipped (RFC 9112 section 2.2).
      if (!line.empty()) outcome = ReadRequestLine(parser, line, bytes);
    } else if (line.empty()) {
      outcome = FinishHead(parser);
      parser.headLength = at + 1;
    } else {
      outcome = ReadHeaderField(parser, line, bytes);
    }
    parser.scanned = at + 1;
    parser.lineStart = at + 1;
  }
  if (outcome == HeadOutcome::NeedMore && size >= MaxRequestHeadBytes)
    outcome = parser.requestLineDone ? HeadOutcome::HeadTooLarge : HeadOutcome::TargetTooLong;
  parser.outcome = outcome;
  return outcome;
}
