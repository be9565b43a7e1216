// The viewer's window and client widget (DisplayWindow.h): the menu bar's two commands, the
// painting of the codec's displayBitmap, the size that snaps back and the maximise rule
// applied. GUI thread.
#include "DisplayWindow.h"

#include <QAction>
#include <QCloseEvent>
#include <QCoreApplication>
#include <QImage>
#include <QMenuBar>
#include <QPainter>
#include <QScreen>
#include <QShortcut>
#include <QTimer>
#include <QWindowStateChangeEvent>
#include <algorithm>
#include <cstring>
#include <mutex>
#include <optional>

#include "ControlsDialog.h"
#include "Viewer.h"

ClientWindow::ClientWindow(QWidget* parent, BlitCorner picture)
    : QWidget(parent),
      picture_(picture),
      corner_(picture),
      painted_(picture.x, picture.y, QImage::Format_RGB32) {
  setAttribute(Qt::WA_OpaquePaintEvent);
  setMinimumSize(picture.x, picture.y);
}

void ClientWindow::SetCorner(BlitCorner corner) {
  corner_ = corner;
  if (painted_.width() != corner.x) painted_ = QImage(corner.x, corner.y, QImage::Format_RGB32);
  setMinimumSize(corner.x, corner.y);
  updateGeometry();
  update();
}

QSize ClientWindow::sizeHint() const { return {corner_.x, corner_.y}; }

void ClientWindow::paintEvent(QPaintEvent*) {
  // displayBitmap is bottom-up BGR: it is copied top row first into the window's own pixel
  // format, each pixel doubled in both directions while the corner is at double size, under the
  // lock the supply thread converts under. Qt then draws the copy with a plain 1:1 blit; having
  // Qt flip or scale the shared buffer itself would let its drawing threads read it outside the
  // lock.
  //
  // The picture's rows are those of the stream's frame size, which the codec context holds while
  // the stream runs (a frame of another size is never shown).
  const auto width = static_cast<std::size_t>(picture_.x);
  const auto height = static_cast<std::size_t>(picture_.y);
  const std::size_t factor = static_cast<std::size_t>(corner_.x) / width;
  std::uint8_t* base = painted_.bits();
  const std::size_t stride = static_cast<std::size_t>(painted_.bytesPerLine());
  {
    std::lock_guard lock(displayBitmapLock);
    for (std::size_t row = 0; row < height; ++row) {
      const std::uint8_t* in = codecContext.displayBitmap.bytes + (height - 1 - row) * 3 * width;
      auto* out = reinterpret_cast<QRgb*>(base + row * factor * stride);
      if (factor == 1) {
        for (std::size_t x = 0; x < width; ++x, in += 3) out[x] = qRgb(in[2], in[1], in[0]);
      } else {
        for (std::size_t x = 0; x < width; ++x, in += 3)
          out[2 * x] = out[2 * x + 1] = qRgb(in[2], in[1], in[0]);
        std::memcpy(base + (row * factor + 1) * stride, out, stride);
      }
    }
  }
  QPainter painter(this);
  painter.drawImage(0, 0, painted_);
}

CamShowWindow::CamShowWindow(const char* title, BlitCorner picture) {
  setWindowTitle(QString::fromLatin1(title));
  snapshot_ = menuBar()->addAction(QStringLiteral("&Snapshot"));
  testshot_ = menuBar()->addAction(QStringLiteral("&Testshot"));
  // A later command replaces one the supply thread has not taken yet.
  connect(snapshot_, &QAction::triggered, this,
          [] { ShotRequest.store(ShotSnapshot, std::memory_order_release); });
  connect(testshot_, &QAction::triggered, this,
          [] { ShotRequest.store(ShotTestshot, std::memory_order_release); });
  // The camera's settings are a shortcut of the window, so the menu bar keeps its two items.
  auto* settings = new QShortcut(QKeySequence(Qt::ALT | Qt::Key_C), this);
  connect(settings, &QShortcut::activated, this, &CamShowWindow::ShowCameraSettings);
  client_ = new ClientWindow(this, picture);
  setCentralWidget(client_);
  ApplyWantedSize();
}

void CamShowWindow::ShowCameraSettings() {
  if (settings_ == nullptr) settings_ = new ControlsDialog(captureEngine.controls, this);
  settings_->show();
  settings_->raise();
  settings_->activateWindow();
}

QSize CamShowWindow::BorderSize() const {
  QSize border = frameGeometry().size() - geometry().size();
  return border.isValid() ? border : QSize(0, 0);
}

ULONG CamShowWindow::FrameWidth() const {
  return static_cast<ULONG>(client_->Picture().x + BorderSize().width());
}

ULONG CamShowWindow::FrameHeight() const {
  return static_cast<ULONG>(client_->Picture().y + menuBar()->sizeHint().height() +
                            BorderSize().height());
}

void CamShowWindow::ApplyWantedSize() {
  const BlitCorner corner = client_->Corner();
  wanted_ = QSize(corner.x, corner.y + menuBar()->sizeHint().height());
  setMinimumSize(wanted_);
  resize(wanted_);
}

void CamShowWindow::Maximise() {
  QRect area = screen() != nullptr ? screen()->availableGeometry() : QRect(0, 0, 640, 480);
  Swp swp{SWP_MAXIMIZE, area.height(), area.width(), area.y(), area.x()};
  BlitCorner corner = client_->Corner();
  ApplyMinMaxFrame(swp, FrameWidth(), FrameHeight(), client_->Picture(), corner);
  maximised_ = true;
  client_->SetCorner(corner);
  ApplyWantedSize();
  HoldPlace(QPoint(swp.x, swp.y));  // the frame's corner, border included
}

void CamShowWindow::Restore() {
  Swp swp{SWP_RESTORE, 0, 0, 0, 0};
  BlitCorner corner = client_->Corner();
  ApplyMinMaxFrame(swp, FrameWidth(), FrameHeight(), client_->Picture(), corner);
  const bool wasMaximised = maximised_;
  maximised_ = false;
  client_->SetCorner(corner);
  ApplyWantedSize();
  // Back where the frame stood before it was maximised (the window system may have moved it to
  // the corner of the screen while it held its own maximised state).
  if (wasMaximised) HoldPlace(normalPosition_);
}

void CamShowWindow::HoldPlace(QPoint place) {
  placed_ = place;
  target_ = place;
  otherPlaces_ = 0;
  move(place);
}

// How many of the window system's reports of other places a move of this window's own outlasts.
constexpr int MaxOtherPlaces = 3;

void CamShowWindow::moveEvent(QMoveEvent* event) {
  QMainWindow::moveEvent(event);
  // Where a restore returns to: the last place the frame had at normal size and in no state of
  // the system's own. A window manager that maximises moves the frame (to the corner of the
  // screen) together with its resize, sometimes before the state change arrives; the size,
  // already the maximised one then, tells that move from the user's.
  //
  // While the window system has not yet reported the frame at the place this window moved it to
  // (a maximise or restore of its own), the places it reports are those of its earlier
  // geometries (the maximised one's place at the new size, say): not the user's.
  // A window system that keeps the frame elsewhere (or a user who drags it at once) has the
  // last word after a few such reports.
  if (windowState() == Qt::WindowNoState && size() == wanted_) {
    if (target_ && pos() != *target_ && ++otherPlaces_ <= MaxOtherPlaces) return;
    target_.reset();
    placed_ = pos();
    if (!maximised_ && !statePending_) normalPosition_ = pos();
  }
}

// Enough for every request of one maximise and its undo; a window system that never reports
// some of them back cannot make the list grow.
constexpr std::size_t MaxUnconfirmedStates = 8;

bool CamShowWindow::event(QEvent* event) {
  if (event->type() == QEvent::WinIdChange) WatchWindowHandle();
  return QMainWindow::event(event);
}

void CamShowWindow::WatchWindowHandle() {
  QWindow* handle = windowHandle();
  if (handle == watched_) return;
  if (watched_) watched_->removeEventFilter(this);
  watched_ = handle;
  unconfirmed_.clear();
  echo_ = false;
  if (handle != nullptr) handle->installEventFilter(this);
}

bool CamShowWindow::eventFilter(QObject* watched, QEvent* event) {
  // Every state report of the window system reaches the frame's QWindow (already holding the
  // reported state) before the widget, which hears of it only when it differs from its own
  // state. A report of a state asked for here is that request coming back, however late; the
  // requests before it were merged into it or never reported.
  if (watched == watched_ && event->type() == QEvent::WindowStateChange && event->spontaneous()) {
    const auto asked =
        std::find(unconfirmed_.begin(), unconfirmed_.end(), watched_->windowStates());
    echo_ = asked != unconfirmed_.end();
    if (echo_) unconfirmed_.erase(unconfirmed_.begin(), asked + 1);
  }
  return QMainWindow::eventFilter(watched, event);
}

void CamShowWindow::changeEvent(QEvent* event) {
  QMainWindow::changeEvent(event);
  if (event->type() != QEvent::WindowStateChange) return;
  if (!event->spontaneous()) {
    // setWindowState on this widget: the window system has just been asked for this state and
    // reports it back later.
    WatchWindowHandle();
    unconfirmed_.push_back(windowState() & ~Qt::WindowActive);
    if (unconfirmed_.size() > MaxUnconfirmedStates) unconfirmed_.pop_front();
  } else if (echo_) {
    // A state asked for here, reported back after the window may have undone it already: not a
    // request, and the widget's state follows the reports until the last one comes back.
    return;
  }
  if (undoingState_) return;
  const Qt::WindowStates old = static_cast<QWindowStateChangeEvent*>(event)->oldState();
  const Qt::WindowStates now = windowState();
  const bool maximiseAsked = (now & Qt::WindowMaximized) && !(old & Qt::WindowMaximized);
  const bool restoreAsked =
      !(now & (Qt::WindowMaximized | Qt::WindowMinimized | Qt::WindowFullScreen)) &&
      (old & (Qt::WindowMaximized | Qt::WindowMinimized));
  if (!maximiseAsked && !restoreAsked) return;
  if (statePending_) return;
  statePending_ = true;
  const bool fromMinimised = (old & Qt::WindowMinimized) != 0;
  // Applied from the event loop: a move made from inside the state change (or from a queued
  // call) is lost under some window managers.
  QTimer::singleShot(0, this, [this, maximiseAsked, fromMinimised] {
    statePending_ = false;
    if (windowState() & (Qt::WindowMaximized | Qt::WindowFullScreen)) {
      undoingState_ = true;
      setWindowState(windowState() & ~(Qt::WindowMaximized | Qt::WindowFullScreen));
      undoingState_ = false;
    }
    // The new size and place only once the window system has taken back its own maximised
    // geometry, which it does in answer to the state just undone.
    QTimer::singleShot(0, this, [this, maximiseAsked, fromMinimised] {
      if (maximiseAsked) {
        // The maximise button of a frame that this window keeps out of the system's maximised
        // state asks again while maximised: that is the way back.
        if (maximised_) {
          Restore();
        } else {
          Maximise();
        }
      } else if (!fromMinimised) {
        Restore();
      }
    });
  });
}

void CamShowWindow::resizeEvent(QResizeEvent* event) {
  QMainWindow::resizeEvent(event);
  if (size() == wanted_ || (windowState() & Qt::WindowMinimized)) return;
  QTimer::singleShot(0, this, [this] {
    if (size() == wanted_ || (windowState() & (Qt::WindowMinimized | Qt::WindowMaximized))) return;
    resize(wanted_);
    // A size forced on the frame came with the place of that geometry: a window manager's
    // maximised geometry, reported only after the window has undone the state and restored,
    // would leave the frame in the corner of the screen. Back to where it stood at its size.
    if (placed_ && pos() != *placed_) move(*placed_);
  });
}

void CamShowWindow::closeEvent(QCloseEvent* event) {
  // Closing the window ends the message loop; the shutdown list then destroys the window.
  event->ignore();
  QCoreApplication::quit();
}
