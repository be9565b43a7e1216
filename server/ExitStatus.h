// The exit statuses of lensbox: 0 when it was stopped (Ctrl+C, SIGTERM, SIGHUP), otherwise one
// value for each failure that ends it, so that a service manager and a script can tell them
// apart. lensbox(1) lists them; keep the two in step.
#pragma once

enum ExitStatus : int {
  ExitStopped = 0,
  ExitSearchFailed = 2,        // the USB library failed while the camera was looked for
  ExitSelectionFailed = 3,     // the descriptor walk gave no usable stream ("frame size error.")
  ExitNoUsableFormat = 4,      // no frame of the size (320 x 240, /s) of an allowed kind ("Huh?")
  ExitOpenFailed = 5,          // "device driver open error."
  ExitServiceSetupFailed = 6,  // socket, setsockopt, bind or listen failed
  ExitServiceFailed = 7,       // the service loop failed (accept, soclose, the frame ring)
  // A usage error (an unknown "-" option, a malformed long option's value): 2, as GNU programs
  // answer one. It shares the number with ExitSearchFailed; the usage on standard error, and
  // "started." missing from the console, tell the two apart.
  ExitUsage = 2,
};
