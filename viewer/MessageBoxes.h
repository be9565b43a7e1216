// Message boxes and the other ways the worker threads reach the GUI thread: a repaint request
// and the end of the message loop.
//
// A box asked for on the GUI thread runs a local event loop until it is answered. A box asked
// for by a worker thread is shown on the GUI thread, non-modal, while the worker waits for the
// answer, so the main window stays usable. CloseGuiLink, called by the main thread before the
// window and the application go away, answers every waiting box with Cancel and makes later
// requests fail at once, so no worker ever waits on a GUI thread that no longer listens.
#pragma once

#include <atomic>
#include <cstddef>
#include <string>

#include "Dos.h"

class QObject;
class QString;
class QWidget;

inline constexpr ULONG MB_OK = 0x0000;
inline constexpr ULONG MB_RETRYCANCEL = 0x0002;
inline constexpr ULONG MB_CANCEL = 0x0006;
inline constexpr ULONG MB_WARNING = 0x0020;
inline constexpr ULONG MB_INFORMATION = 0x0030;
inline constexpr ULONG MB_ERROR = 0x0040;
inline constexpr ULONG MB_MOVEABLE = 0x4000;

inline constexpr ULONG MBID_OK = 1;
inline constexpr ULONG MBID_CANCEL = 2;
inline constexpr ULONG MBID_RETRY = 4;
inline constexpr ULONG MBID_ERROR = 0xFFFF;  // no box could be shown

inline constexpr ULONG StyleRetryQuestion = MB_RETRYCANCEL | MB_WARNING | MB_MOVEABLE;  // 0x4022
inline constexpr ULONG StyleErrorBox = MB_CANCEL | MB_ERROR | MB_MOVEABLE;              // 0x4046
inline constexpr ULONG StyleResultBox = MB_OK | MB_INFORMATION | MB_MOVEABLE;           // 0x4030

// Main thread, once the application object exists / before it goes.
void OpenGuiLink();
void CloseGuiLink();

// The client window that repaint requests go to; nullptr when it is about to go (main thread).
void SetClientWindow(QWidget* client);

// Shows a box with `text`, `caption` and the buttons and icon of `style`; answers the MBID_ of
// the button pressed (MBID_CANCEL for a box closed otherwise, MBID_ERROR when the GUI is gone).
// Any thread; the texts are copied before the call returns to the GUI thread.
ULONG WinMessageBox(const char* text, const char* caption, ULONG style);
// Shows a box without waiting for its answer (any thread): `open` is true from now until the
// box is answered or gone. False when the GUI is gone (or not open yet).
bool WinPostMessageBox(const char* text, const char* caption, ULONG style, std::atomic<bool>* open);
// The same with a counted text of `length` bytes, which needs no terminating zero, read as
// ResultText does.
ULONG WinMessageBox(const char* text, std::size_t length, const char* caption, ULONG style);

// A counted text from outside the program (the script's result): UTF-8 when it is valid UTF-8,
// otherwise Latin-1, which keeps every byte visible.
QString ResultText(const char* bytes, std::size_t length);

// The snapshot's box: the script's result as ResultText reads it, a mark when the interpreter
// binding cut it, then the lines of `failures` (files not saved); an information box, a warning
// box when a file was not saved. A text too long for the screen scrolls.
ULONG ShowResultBox(const std::string& result, bool cut, const std::string& failures,
                    const char* caption);

// Queues a repaint of the whole client window. False when there is no client window.
bool InvalidateClientWindow();

// Queues `call` to run on the GUI thread inside its message loop. False when the GUI is gone.
bool PostGuiCall(void (*call)());

// Queues the end of the main message loop (WM_QUIT); it also ends a box the GUI thread shows
// meanwhile (answered Cancel), also one shown before the message loop runs. False when the GUI
// is gone (or not open yet).
bool PostQuitMessage();
