// The camera's controls over HTTP (/h): GET /controls as a JSON array, and POST /controls with
// an application/x-www-form-urlencoded body of NAME=VALUE pairs, and who may change them.
//
// The bodies are untrusted: a form is percent-decoded into bounded text, every pair is checked
// (name, number, the camera's range) before any is set, and the answer names the first pair
// that failed. The requests to the camera go through the capture engine's controls
// (Controls.h), whose own lock orders them with the other threads'.
//
// Threads: the network thread.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "Controls.h"

// The longest form body taken; a longer one is refused (413) without being read.
inline constexpr std::size_t MaxControlsFormBytes = 4096;

// [{"name":"brightness","min":-64,"max":64,"step":1,"default":0,"value":0}, ...]; a menu control
// also has "menu":[{"value":1,"name":"Manual Mode"}, ...]. Controls the camera refused are left
// out, since nothing can be done with them.
std::string ControlsJson(const std::vector<ControlState>& controls);

struct FormOutcome {
  int status;           // 204, 400, or 503 while no camera is open
  std::string message;  // for 400: the first bad pair and why ("brightness=300: out of range ...")
};

// Checks every pair of `body`, then sets them in order (nothing while no camera is attached). A
// SET_CUR the camera refuses ends it with a 400 that names that pair; the pairs before it stay set.
FormOutcome ApplyControlsForm(CameraControls& controls, std::string_view body);

// Who may change the controls: with a credentials file in force, an authenticated request;
// without one, a client on a loopback address.
bool ControlChangeAllowed(bool credentialsInForce, bool authenticated, bool fromLoopback);

// Whether a request's Origin is lensbox's own page ("http://" and the authority the request
// is addressed to, ASCII case ignored). A form that another site's page makes the browser post
// carries that site's origin: with the browser's stored password, or from the user's own
// machine, it would otherwise change the camera on the site's behalf.
bool OriginIsOwn(std::string_view origin, std::string_view authority);
