// A window onto the running viewer for its tests: what boxes it shows, its window, and the
// outcome of every pass of the supply thread. The program itself installs no observer.
#pragma once

class QMessageBox;
class QMainWindow;

enum class PassOutcome {
  Shown,        // the frame was converted and a repaint requested
  Dropped,      // the frame failed a check or did not decode
  Unsupported,  // a whole MJPEG frame of a layout the decoder does not take
};

enum class ShotKind { Snapshot, Testshot };

class ViewerObserver {
 public:
  virtual ~ViewerObserver() = default;
  // GUI thread, once the box is on screen; the observer may answer it (click a button).
  virtual void BoxShown(QMessageBox& box) { (void)box; }
  // GUI thread, once the window has been shown.
  virtual void WindowShown(QMainWindow& window) { (void)window; }
  // Supply thread, at the end of each pass, before the slot is given back.
  virtual void PassDone(PassOutcome outcome) { (void)outcome; }
  // Supply thread, when a test shot or a snapshot (files, script, result box) is done.
  virtual void ShotDone(ShotKind kind) { (void)kind; }
};

// Installed before CamShowMain runs, or while it runs (an atomic pointer: release store,
// acquire loads); read by every thread.
void SetViewerObserver(ViewerObserver* observer);
ViewerObserver* CurrentViewerObserver();
