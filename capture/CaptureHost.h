// What the capture engine asks of the program it runs in: the one seam through which the viewer
// and the server differ. The engine itself has no program-specific branches; it calls these
// hooks and reads these flags.
//
// Threads: ReportFailure is called by the main thread (selection) and by the obtain thread (its
// failure path); AskRetry, TraceCode and ConsoleLine by the main thread during discovery and
// selection, ConsoleLine also by the obtain thread ("[open isochronous]") and by the thread that
// runs StopStream ("[close isochronous]"). ObtainThreadBegins and ObtainThreadEnds run on the
// obtain thread. An implementation must therefore be safe to call from those threads.
#pragma once

#include "Dos.h"

// Which failure text goes with a reported code. The viewer shows "[XXXXXXXX] " and the text
// ("Frame Size error!", "Obtain Thread error!") in its error box; the server writes its
// error-code line and then the text ("frame size error.", "obtain thread error.") as a line.
enum class CaptureText {
  FrameSize,     // no usable packet size after the descriptor walk; the code is 0
  ObtainThread,  // a USB or semaphore call of the obtain thread failed; the code is its return
};

// How long a polling camera search goes without a camera before StillNoCamera.
inline constexpr ULONG NoCameraNoticeMs = 3000;

class CaptureHost {
 public:
  virtual ~CaptureHost() = default;

  // A failure that the user is told about. The obtain thread calls this at most once and ends
  // right after it returns; the viewer also ends its message loop from here. It must return
  // even when the main thread is already running StopStream, which waits for the obtain
  // thread.
  virtual void ReportFailure(CaptureText text, APIRET code) = 0;

  // No camera found (only asked when pollForCamera is false): true to search again (Retry),
  // false to give up (Cancel), which makes FindCamera fail.
  virtual bool AskRetry() { return false; }

  // With pollForCamera: the search has found no camera for NoCameraNoticeMs. Called once per
  // search, on the main thread; the server says on standard error that it waits, and why it
  // may not see a camera.
  virtual void StillNoCamera() {}

  // One diagnostic value of the descriptor walk: the server writes it as its error-code line
  // ("[", eight upper-case hexadecimal digits, "]", CR LF); the viewer ignores it.
  virtual void TraceCode(ULONG value) { (void)value; }

  // One console line without its line end: the four letters of the chosen format tag,
  // "[open isochronous]", "[close isochronous]". The server writes it with CR LF; the viewer
  // ignores it.
  virtual void ConsoleLine(const char* text) { (void)text; }

  // A --control assignment that could not be made at the stream start (an unknown control, a
  // value out of range, a request the camera refused), on the obtain thread; the stream goes on.
  // Both programs write it on standard error.
  virtual void ControlFailed(const char* text) { (void)text; }

  // First and last thing on the obtain thread. The viewer sets up and tears down what its
  // error box needs there; returning false ends the thread at once, silently.
  virtual bool ObtainThreadBegins() { return true; }
  virtual void ObtainThreadEnds() {}

  // The server: sleep 100 ms before every search and search again, silently and without end,
  // while no camera is attached. The viewer: search once, then AskRetry.
  bool pollForCamera = false;

  // When not 0: a stream that completes no frame for this long has ended (the obtain thread's
  // failure path, with 640), even though transfers still come back. The server recovers from
  // that; the viewer keeps 0 and waits.
  ULONG frameTimeoutMs = 0;
};
