#include "DisplayWindow.h"

#include <QAction>
#include <QCloseEvent>
#include <QCoreApplication>
#include <QImage>
#include <QMenuBar>
#include <QPainter>
#include <QScreen>
#include <QTimer>
#include <QWindowStateChangeEvent>
#include <mutex>

#include "DisplayBitmap.h"
#include "Viewer.h"

ClientWindow::ClientWindow(QWidget* parent) : QWidget(parent) {
  setAttribute(Qt::WA_OpaquePaintEvent);
  setMinimumSize(NormalCorner.x, NormalCorner.y);
}

void ClientWindow::SetCorner(BlitCorner corner) {
  corner_ = corner;
  setMinimumSize(corner.x, corner.y);
  updateGeometry();
  update();
}

QSize ClientWindow::sizeHint() const { return {corner_.x, corner_.y}; }

void ClientWindow::paintEvent(QPaintEvent*) {
  QPainter painter(this);
  painter.setRenderHint(QPainter::SmoothPixmapTransform, false);
  // displayBitmap is bottom-up: its first row in memory is the picture's bottom row, so it is
  // drawn upside down; the whole picture on every paint, stretched only by plain pixel copy.
  const qreal scale = corner_.x / qreal{DisplayWidth};
  painter.translate(0, corner_.y);
  painter.scale(scale, -scale);
  std::lock_guard lock(displayBitmapLock);
  QImage picture(displayBitmap.bytes, int{DisplayWidth}, int{DisplayHeight},
                 qsizetype{DisplayRowBytes}, QImage::Format_BGR888);
  painter.drawImage(0, 0, picture);
}

CamShowWindow::CamShowWindow(const char* title) {
  setWindowTitle(QString::fromLatin1(title));
  snapshot_ = menuBar()->addAction(QStringLiteral("&Snapshot"));
  testshot_ = menuBar()->addAction(QStringLiteral("&Testshot"));
  // A later command replaces one the supply thread has not taken yet.
  connect(snapshot_, &QAction::triggered, this,
          [] { ShotRequest.store(ShotSnapshot, std::memory_order_release); });
  connect(testshot_, &QAction::triggered, this,
          [] { ShotRequest.store(ShotTestshot, std::memory_order_release); });
  client_ = new ClientWindow(this);
  setCentralWidget(client_);
  ApplyWantedSize();
}

QSize CamShowWindow::BorderSize() const {
  QSize border = frameGeometry().size() - geometry().size();
  return border.isValid() ? border : QSize(0, 0);
}

ULONG CamShowWindow::FrameWidth() const {
  return static_cast<ULONG>(NormalCorner.x + BorderSize().width());
}

ULONG CamShowWindow::FrameHeight() const {
  return static_cast<ULONG>(NormalCorner.y + menuBar()->sizeHint().height() +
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
  ApplyMinMaxFrame(swp, FrameWidth(), FrameHeight(), corner);
  maximised_ = true;
  client_->SetCorner(corner);
  ApplyWantedSize();
  move(swp.x, swp.y);  // the frame's corner, border included
}

void CamShowWindow::Restore() {
  Swp swp{SWP_RESTORE, 0, 0, 0, 0};
  BlitCorner corner = client_->Corner();
  ApplyMinMaxFrame(swp, FrameWidth(), FrameHeight(), corner);
  maximised_ = false;
  client_->SetCorner(corner);
  ApplyWantedSize();
}

void CamShowWindow::changeEvent(QEvent* event) {
  QMainWindow::changeEvent(event);
  if (event->type() != QEvent::WindowStateChange || undoingState_) return;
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
}

void CamShowWindow::resizeEvent(QResizeEvent* event) {
  QMainWindow::resizeEvent(event);
  if (size() == wanted_ || (windowState() & Qt::WindowMinimized)) return;
  QTimer::singleShot(0, this, [this] {
    if (size() != wanted_ && !(windowState() & (Qt::WindowMinimized | Qt::WindowMaximized)))
      resize(wanted_);
  });
}

void CamShowWindow::closeEvent(QCloseEvent* event) {
  // Closing the window ends the message loop; the shutdown list then destroys the window.
  event->ignore();
  QCoreApplication::quit();
}
