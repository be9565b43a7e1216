// Who may use the HTTP mode, request by request: the name a request is addressed to (its Host,
// against DNS rebinding: a page of another site whose name was pointed at this machine gets
// 421), the origins whose pages may read the responses (CORS, off unless configured), and, with
// a credentials file in force, the user of each request (Basic authentication; the checks
// themselves are HttpPasswordCheck.h).
//
// The settings are fixed on the main thread before the service starts; the network thread
// only reads them.
#pragma once

#include <sys/socket.h>

#include <string>
#include <string_view>
#include <vector>

#include "Credentials.h"

struct HttpAccessSettings {
  std::vector<std::string> allowedHosts;    // --allow-host, as given
  std::vector<std::string> allowedOrigins;  // --allow-origin, as given
  std::vector<Credential> users;            // the credentials file's; none: no file in force
  std::string hostName;                     // this machine's name (gethostname), or empty
};

// What a request's credentials established, for the handlers whose rules go further than
// being let in (a change of the camera's settings, say). Set for every request that got past
// the checks, before it is answered (Connection::access).
struct RequestAccess {
  bool credentialsInForce = false;  // a credentials file is in force
  bool authenticated = false;       // ... and this request named a user of it and the password
};

// Whether a request for `authority` (its Host, "name[:port]", "[v6][:port]") may be answered:
// a name given with --allow-host or this machine's own name (also with ".local"), any case,
// one final dot ignored; a literal address that the connection was accepted on (`local`, its
// own end); "localhost" when the listener is on a loopback address or on every address. The
// port is not compared (a proxy or a forwarded port may change it). A request without any
// authority (HTTP/1.0 without Host) is not from a browser and passes.
bool AuthorityAllowed(std::string_view authority, bool sawAuthority,
                      const HttpAccessSettings& settings, const sockaddr_storage& local,
                      bool listenerTakesLocalhost);

// Whether a listening address (the listener's own end) is loopback or the wildcard.
bool TakesLocalhost(const sockaddr_storage& listener);

// The configured origin an Origin value matches (ASCII case ignored), or nullptr.
const std::string* AllowedOrigin(std::string_view origin, const HttpAccessSettings& settings);

// Whether an --allow-origin value is an origin: "http://" or "https://", a host, maybe a port;
// no path, at most 200 characters.
bool IsOrigin(std::string_view text);

// Whether the peer of the connection `fd` is on a loopback address (127.0.0.0/8, ::1, or
// either mapped into IPv6).
bool FromLoopback(int fd);
