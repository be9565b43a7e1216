// The responses of the HTTP mode (HttpResponse.h).
#include "HttpResponse.h"

#include <sys/socket.h>
#include <sys/uio.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <string>

#include "Sys.h"

namespace http {

namespace {

constexpr std::string_view Boundary = "lensboxframe";

// The page, with the picture's width and height (the style's, then the img element's).
constexpr const char* PageFormat =
    "<!DOCTYPE html>\n"
    "<html lang=\"en\"><head><meta charset=\"utf-8\"><title>lensbox</title>\n"
    "<meta name=\"viewport\" content=\"width=device-width\">\n"
    "<style>body{margin:0;background:#202020;color:#d0d0d0;font:14px sans-serif}"
    "img{display:block;width:%upx;height:%upx}p{margin:8px}a{color:#80b0ff}</style>\n"
    "</head><body>\n"
    "<img src=\"/stream\" width=\"%u\" height=\"%u\" alt=\"the camera, live\">\n"
    "<p><a href=\"/snapshot.jpg\">Snapshot</a> (one picture, taken when you ask)</p>\n"
    "<form id=\"controls\"></form>\n"
    // A row per control of GET /controls, each sent to POST /controls as it moves: a list for a
    // menu, a check box for 0..1, a slider otherwise. No "%" in it: this is a printf format.
    "<script>\n"
    "fetch('/controls').then(function(r){return r.ok?r.json():[];}).then(function(list){\n"
    " var form=document.getElementById('controls');\n"
    " list.forEach(function(c){\n"
    "  var p=document.createElement('p'),l=document.createElement('label'),i;\n"
    "  if(c.menu){i=document.createElement('select');c.menu.forEach(function(m){\n"
    "   var o=document.createElement('option');o.value=m.value;o.textContent=m.name;"
    "i.appendChild(o);});}\n"
    "  else{i=document.createElement('input');"
    "i.type=c.min===0&&c.max===1?'checkbox':'range';\n"
    "   i.min=c.min;i.max=c.max;i.step=c.step;}\n"
    "  i.name=c.name;if(i.type==='checkbox')i.checked=c.value===1;else i.value=c.value;\n"
    "  i.onchange=i.oninput=function(){fetch('/controls',{method:'POST',headers:"
    "{'Content-Type':'application/x-www-form-urlencoded'},\n"
    "   body:c.name+'='+(i.type==='checkbox'?(i.checked?1:0):i.value)});};\n"
    "  l.textContent=c.name.replace(/_/g,' ')+' ';l.appendChild(i);p.appendChild(l);"
    "form.appendChild(p);});\n"
    "});\n"
    "</script>\n"
    "</body></html>\n";

void FormatDate(char (&out)[40]) {
  const std::time_t now = std::time(nullptr);
  std::tm utc{};
  gmtime_r(&now, &utc);
  std::strftime(out, sizeof out, "%a, %d %b %Y %H:%M:%S GMT", &utc);
}

// The X-Timestamp field: the picture's capture time, seconds since the epoch with
// microseconds; none for a picture that no camera took (one with the epoch as its time).
void FormatTimestampField(std::chrono::system_clock::time_point at, char (&out)[64]) {
  out[0] = '\0';
  if (at == std::chrono::system_clock::time_point{}) return;
  const auto seconds = std::chrono::floor<std::chrono::seconds>(at);
  const auto micros = std::chrono::duration_cast<std::chrono::microseconds>(at - seconds);
  std::snprintf(out, sizeof out, "X-Timestamp: %lld.%06lld\r\n",
                static_cast<long long>(seconds.time_since_epoch().count()),
                static_cast<long long>(micros.count()));
}

}  // namespace

void WriteHead(Connection& c, int status, const char* reason, const char* fields) {
  char date[40];
  FormatDate(date);
  // An allowed origin is named back; the answer then depends on the request's Origin, which
  // caches are told whenever origins are configured.
  char cors[320] = "";
  if (c.allowOrigin != nullptr || c.varyOrigin)
    std::snprintf(cors, sizeof cors, "%s%.*s%s%s%s",
                  c.allowOrigin != nullptr ? "Access-Control-Allow-Origin: " : "",
                  c.allowOrigin != nullptr ? static_cast<int>(c.allowOrigin->size()) : 0,
                  c.allowOrigin != nullptr ? c.allowOrigin->data() : "",
                  c.allowOrigin != nullptr ? "\r\n" : "",
                  c.allowOrigin != nullptr && c.allowCredentials
                      ? "Access-Control-Allow-Credentials: true\r\n"
                      : "",
                  c.varyOrigin ? "Vary: Origin\r\n" : "");
  const int n =
      std::snprintf(c.head, sizeof c.head,
                    "HTTP/1.1 %d %s\r\nDate: %s\r\nServer: lensbox\r\n%s%sConnection: %s\r\n\r\n",
                    status, reason, date, fields, cors, c.keepAlive ? "keep-alive" : "close");
  c.headLength = n < 0                                         ? 0
                 : static_cast<std::size_t>(n) < sizeof c.head ? static_cast<std::size_t>(n)
                                                               : sizeof c.head - 1;
  c.body = nullptr;
  c.bodyLength = 0;
  c.trailer = {};
  c.sent = 0;
}

void WritePreflight(Connection& c) {
  WriteHead(c, 204, "No Content",
            "Access-Control-Allow-Methods: GET, HEAD\r\n"
            "Access-Control-Allow-Headers: Authorization\r\nAccess-Control-Max-Age: 600\r\n");
}

std::string MakePage(ULONG width, ULONG height) {
  char page[4096];
  const int n = std::snprintf(page, sizeof page, PageFormat, width, height, width, height);
  return std::string(page, n < 0 ? 0 : static_cast<std::size_t>(n));
}

void WritePage(Connection& c, const std::string& page, bool withBody) {
  char fields[160];
  std::snprintf(fields, sizeof fields,
                "Content-Type: text/html; charset=utf-8\r\nContent-Length: %zu\r\n"
                "Cache-Control: no-cache\r\n",
                page.size());
  WriteHead(c, 200, "OK", fields);
  if (withBody) {
    c.body = reinterpret_cast<const std::uint8_t*>(page.data());
    c.bodyLength = page.size();
  }
}

void WriteSnapshot(Connection& c, const PictureBuffer& picture) {
  char fields[192];
  char timestamp[64];
  FormatTimestampField(picture.capturedAt, timestamp);
  std::snprintf(fields, sizeof fields,
                "Content-Type: image/jpeg\r\nContent-Length: %zu\r\nCache-Control: no-store\r\n%s",
                picture.length, timestamp);
  WriteHead(c, 200, "OK", fields);
  c.body = picture.bytes.get();
  c.bodyLength = picture.length;
}

void WriteGenerated(Connection& c, int status, const char* reason, const char* contentType,
                    bool withBody, const char* fields) {
  char all[200];
  std::snprintf(all, sizeof all,
                "Content-Type: %s\r\nContent-Length: %zu\r\nCache-Control: no-store\r\n%s",
                contentType, c.generated.size(), fields);
  WriteHead(c, status, reason, all);
  if (withBody) {
    c.body = reinterpret_cast<const std::uint8_t*>(c.generated.data());
    c.bodyLength = c.generated.size();
  }
}

void WriteSnapshotHeadOnly(Connection& c) {
  WriteHead(c, 200, "OK", "Content-Type: image/jpeg\r\nCache-Control: no-store\r\n");
}

void WriteStreamHead(Connection& c) {
  char fields[160];
  std::snprintf(fields, sizeof fields,
                "Content-Type: multipart/x-mixed-replace; boundary=%.*s\r\n"
                "Cache-Control: no-store\r\n",
                static_cast<int>(Boundary.size()), Boundary.data());
  WriteHead(c, 200, "OK", fields);
}

void WriteStreamPart(Connection& c, const PictureBuffer& picture) {
  char timestamp[64];
  FormatTimestampField(picture.capturedAt, timestamp);
  const int n = std::snprintf(
      c.head, sizeof c.head, "--%.*s\r\nContent-Type: image/jpeg\r\nContent-Length: %zu\r\n%s\r\n",
      static_cast<int>(Boundary.size()), Boundary.data(), picture.length, timestamp);
  c.headLength = static_cast<std::size_t>(n);
  c.body = picture.bytes.get();
  c.bodyLength = picture.length;
  c.trailer = "\r\n";
  c.sent = 0;
}

namespace {

const char* ErrorFields(int status) {
  switch (status) {
    case 401:
      return "WWW-Authenticate: Basic realm=\"lensbox\", charset=\"UTF-8\"\r\n";
    case 405:
      return "Allow: GET, HEAD\r\n";
    case 429:
    case 503:
      return "Retry-After: 1\r\n";
    default:
      return "";
  }
}

}  // namespace

void WriteError(Connection& c, int status, const char* reason, bool withBody) {
  char fields[200];
  char text[64];
  const int textLength = std::snprintf(text, sizeof text, "%d %s\n", status, reason);
  std::snprintf(fields, sizeof fields,
                "Content-Type: text/plain; charset=utf-8\r\nContent-Length: %d\r\n%s", textLength,
                ErrorFields(status));
  WriteHead(c, status, reason, fields);
  // The text goes into the head's buffer behind the head, so it is sent from there.
  if (withBody && c.headLength + static_cast<std::size_t>(textLength) < sizeof c.head) {
    std::memcpy(c.head + c.headLength, text, static_cast<std::size_t>(textLength));
    c.headLength += static_cast<std::size_t>(textLength);
  }
}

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
    const ssize_t n = sys::SendMsg(c.fd, &message, MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n > 0) {
      c.sent += static_cast<std::size_t>(n);
      continue;
    }
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return Flushed::Blocked;
    return Flushed::Failed;
  }
}

}  // namespace http
