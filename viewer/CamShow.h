// The viewer's main thread: option scan, start-up, message loop and shutdown.
#pragma once

// The exit status, one value per cause that ends the viewer (camshow.1 lists them).
enum CamShowExit : int {
  ExitClosed = 0,        // the window was closed, or a stop signal (SIGINT, SIGTERM, SIGHUP)
  ExitNoDisplay = 1,     // no window system to show the window on, or it went away
  ExitNoCamera = 2,      // no camera found (Cancel), or the list of USB devices unreadable
  ExitNoStream = 3,      // no 320 x 240 stream to show: Frame Size, Stream Format error, or
                         // descriptors unreadable
  ExitOpenFailed = 4,    // the camera is there but cannot be opened
  ExitObtainFailed = 5,  // the stream failed: Obtain Thread error, answered Cancel
  ExitSupplyFailed = 6,  // the supply thread failed: Supply Thread error
  // A usage error (an unknown "-" option, a malformed long option's value), as GNU programs
  // answer one; nothing was shown. It shares the number with ExitNoCamera: the usage on standard
  // error tells the two apart.
  ExitUsage = 2,
};

// What must happen while the process still has one thread: the interpreter's helper process is
// started and the stop signals are blocked, so that every thread started later has them
// blocked and only the viewer's own signal thread takes them. CamShowMain calls it itself;
// a program that starts threads of its own before CamShowMain calls it first.
void CamShowEarlySetUp();

struct UsbBackend;

// Runs the viewer on the camera that `usb` reaches (the machine's backends, or a test's fake);
// answers its exit status.
int CamShowMain(int argc, char** argv, const UsbBackend& usb);

// Any thread: the failure that ends the viewer, for its exit status; the first one counts.
void NoteExitCause(CamShowExit cause);
// Takes back `cause` if it is the one noted (a failure the user then recovered from).
void WithdrawExitCause(CamShowExit cause);
int NotedExitCause();
