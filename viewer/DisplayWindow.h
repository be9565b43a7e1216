// The viewer's window: a QMainWindow with the two commands directly on its menu bar and a
// client widget that paints displayBitmap at 1:1 or doubled (plain pixel copy). Both take the
// picture's size (the stream's frame size, 320 x 240 unless chosen otherwise) when they are
// made; the size of the frame follows from it.
//
// The frame cannot be resized by dragging: its minimum is the wanted size and any other size
// snaps back. Maximising is decided by ApplyMinMaxFrame: the system's maximised state is undone
// and the frame is given the rule's size, centred in the screen's available area. A second
// maximise while maximised, or a restore, returns to the 1:1 picture. The window system reports
// each state it was asked to take back some time later, possibly after the window has already
// undone it: such a report is recognised as the echo of that request and not taken for one.
//
// GUI thread only; the supply thread reaches the client widget through
// InvalidateClientWindow.
#pragma once

#include <QImage>
#include <QMainWindow>
#include <QPointer>
#include <QWidget>
#include <QWindow>
#include <deque>
#include <optional>

#include "MaximiseRule.h"

class QAction;
class QDialog;

class ClientWindow final : public QWidget {
 public:
  explicit ClientWindow(QWidget* parent, BlitCorner picture = NormalCorner);

  void SetCorner(BlitCorner corner);
  BlitCorner Corner() const { return corner_; }
  // The picture's size at 1:1.
  BlitCorner Picture() const { return picture_; }
  QSize sizeHint() const override;

 protected:
  void paintEvent(QPaintEvent* event) override;

 private:
  BlitCorner picture_;
  BlitCorner corner_;
  QImage painted_;  // the picture as painted last, top row first, at the corner's size
};

class CamShowWindow final : public QMainWindow {
 public:
  CamShowWindow(const char* title, BlitCorner picture = NormalCorner);

  ClientWindow* Client() const { return client_; }
  QAction* SnapshotAction() const { return snapshot_; }
  QAction* TestshotAction() const { return testshot_; }
  // Alt+C: the "Camera settings" dialog, made the first time, shown again afterwards.
  void ShowCameraSettings();
  QDialog* CameraSettings() const { return settings_; }

  // The normal size of the frame, window-system border included.
  ULONG FrameWidth() const;
  ULONG FrameHeight() const;

  // What the maximise button does (also called directly by tests).
  void Maximise();
  void Restore();
  bool IsMaximised() const { return maximised_; }

 protected:
  bool event(QEvent* event) override;
  bool eventFilter(QObject* watched, QEvent* event) override;
  void changeEvent(QEvent* event) override;
  void resizeEvent(QResizeEvent* event) override;
  void moveEvent(QMoveEvent* event) override;
  void closeEvent(QCloseEvent* event) override;

 private:
  void ApplyWantedSize();
  QSize BorderSize() const;
  void WatchWindowHandle();
  void HoldPlace(QPoint place);

  ClientWindow* client_;
  QAction* snapshot_;
  QAction* testshot_;
  QDialog* settings_ = nullptr;
  QSize wanted_;
  QPoint normalPosition_;         // where the frame stood before it was maximised
  std::optional<QPoint> placed_;  // where the frame stands at its wanted size, in any mode
  // Where this window has just moved the frame to, until the window system reports it there.
  std::optional<QPoint> target_;
  int otherPlaces_ = 0;  // reports of the frame elsewhere since
  bool maximised_ = false;
  bool statePending_ = false;  // a state request is queued: its echo is the same request
  bool undoingState_ = false;  // the state change comes from this window itself
  // The window system's side of the frame, whose state reports are watched.
  QPointer<QWindow> watched_;
  // States the frame was asked to take from inside this process (this window's own undo, or any
  // setWindowState call), in order, that the window system has not reported back yet.
  std::deque<Qt::WindowStates> unconfirmed_;
  bool echo_ = false;  // the window system's report being delivered is one of those coming back
};
