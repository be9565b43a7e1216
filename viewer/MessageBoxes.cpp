// Boxes: QMessageBox with the buttons and icon the style asks for, the caption as window title.
// Worker threads hand the box to the GUI thread with a queued call and wait on a BoxWait, which
// is answered by the box's finished signal, by its destruction (a box that dies without being
// answered never emits finished) or by CloseGuiLink.
#include "MessageBoxes.h"

#include <QAbstractButton>
#include <QApplication>
#include <QEventLoop>
#include <QGridLayout>
#include <QLabel>
#include <QMessageBox>
#include <QPointer>
#include <QScreen>
#include <QScrollArea>
#include <QStringDecoder>
#include <QThread>
#include <QTimer>
#include <QWidget>
#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <vector>

#include "ViewerObserver.h"

namespace {

class BoxWait {
 public:
  // The first answer counts; later ones are ignored.
  void Finish(ULONG answer) {
    std::lock_guard lock(mutex_);
    if (done_) return;
    done_ = true;
    answer_ = answer;
    cv_.notify_all();
  }
  ULONG Wait() {
    std::unique_lock lock(mutex_);
    cv_.wait(lock, [this] { return done_; });
    return answer_;
  }

 private:
  std::mutex mutex_;
  std::condition_variable cv_;
  bool done_ = false;
  ULONG answer_ = MBID_CANCEL;
};

// Everything below is guarded by linkLock. Workers hold it only while they queue a call, never
// while they wait, so the GUI thread can always take it.
std::mutex linkLock;
bool guiOpen = false;
QWidget* clientWindow = nullptr;
std::vector<std::shared_ptr<BoxWait>> waitingBoxes;

// GUI thread only: the local loops of the boxes it shows itself, innermost last. They run before
// the message loop does, where the application's quit does not reach them.
std::vector<QEventLoop*> boxLoops;

// Set by a test before the program starts its threads (and possibly again later), read by the
// GUI and supply threads: the release store publishes the observer the acquire loads then use.
std::atomic<ViewerObserver*> observer{nullptr};

ULONG AnswerOf(QMessageBox& box) {
  switch (box.standardButton(box.clickedButton())) {
    case QMessageBox::Ok:
      return MBID_OK;
    case QMessageBox::Retry:
      return MBID_RETRY;
    default:
      return MBID_CANCEL;
  }
}

// A text too large for the screen goes into a scroll area in the label's place, so that the box
// never grows beyond the screen's available area.
void FitToScreen(QMessageBox& box) {
  const QScreen* screen = QGuiApplication::primaryScreen();
  if (screen == nullptr) return;
  const QSize area = screen->availableGeometry().size();
  const QSize room(area.width() * 3 / 4, area.height() * 2 / 3);  // the rest: frame, buttons
  auto* label = box.findChild<QLabel*>(QStringLiteral("qt_msgbox_label"));
  auto* grid = qobject_cast<QGridLayout*>(box.layout());
  if (label != nullptr && grid != nullptr) {
    label->setWordWrap(true);
    const QSize wanted(std::min(label->sizeHint().width(), room.width()),
                       label->heightForWidth(std::min(label->sizeHint().width(), room.width())));
    if (wanted.height() > room.height()) {
      int row = 0, column = 0, rows = 0, columns = 0;
      grid->getItemPosition(grid->indexOf(label), &row, &column, &rows, &columns);
      grid->removeWidget(label);
      auto* scroll = new QScrollArea(&box);
      scroll->setObjectName(QStringLiteral("resultScroll"));
      scroll->setFrameShape(QFrame::NoFrame);
      scroll->setWidgetResizable(true);
      scroll->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
      scroll->setWidget(label);
      scroll->setMinimumSize(room.width(), room.height());
      scroll->setMaximumSize(room.width(), room.height());
      grid->addWidget(scroll, row, column, rows, columns);
    }
  }
  box.setMaximumSize(area);
}

// GUI thread: builds and shows the box; `answered` gets its answer once.
template <typename Answered>
QMessageBox* ShowBox(const QString& text, const QString& caption, ULONG style, Answered answered) {
  auto* box = new QMessageBox();
  box->setAttribute(Qt::WA_DeleteOnClose);
  box->setWindowTitle(caption);
  box->setText(text);
  box->setTextFormat(Qt::PlainText);
  switch (style & 0x000F) {
    case MB_RETRYCANCEL:
      box->setStandardButtons(QMessageBox::Retry | QMessageBox::Cancel);
      box->setDefaultButton(QMessageBox::Retry);
      box->setEscapeButton(QMessageBox::Cancel);
      break;
    case MB_CANCEL:
      box->setStandardButtons(QMessageBox::Cancel);
      box->setEscapeButton(QMessageBox::Cancel);
      break;
    default:
      box->setStandardButtons(QMessageBox::Ok);
      box->setEscapeButton(QMessageBox::Ok);
      break;
  }
  switch (style & 0x00F0) {
    case MB_WARNING:
      box->setIcon(QMessageBox::Warning);
      break;
    case MB_ERROR:
      box->setIcon(QMessageBox::Critical);
      break;
    case MB_INFORMATION:
      box->setIcon(QMessageBox::Information);
      break;
    default:
      box->setIcon(QMessageBox::NoIcon);
      break;
  }
  FitToScreen(*box);
  box->setModal(false);
  QObject::connect(box, &QDialog::finished, box, [box, answered] { answered(AnswerOf(*box)); });
  QObject::connect(box, &QObject::destroyed, [answered] { answered(MBID_CANCEL); });
  box->show();
  if (observer.load(std::memory_order_acquire) != nullptr) {
    QTimer::singleShot(0, box, [box] {
      if (ViewerObserver* o = observer.load(std::memory_order_acquire)) o->BoxShown(*box);
    });
  }
  return box;
}

bool OnGuiThread() {
  QCoreApplication* app = QCoreApplication::instance();
  return app != nullptr && QThread::currentThread() == app->thread();
}

}  // namespace

void SetViewerObserver(ViewerObserver* o) { observer.store(o, std::memory_order_release); }
ViewerObserver* CurrentViewerObserver() { return observer.load(std::memory_order_acquire); }

void OpenGuiLink() {
  std::lock_guard lock(linkLock);
  guiOpen = true;
}

void CloseGuiLink() {
  std::lock_guard lock(linkLock);
  guiOpen = false;
  clientWindow = nullptr;
  for (auto& wait : waitingBoxes) wait->Finish(MBID_CANCEL);
  waitingBoxes.clear();
}

void SetClientWindow(QWidget* client) {
  std::lock_guard lock(linkLock);
  clientWindow = client;
}

namespace {

ULONG ShowMessageBox(const QString& qText, const QString& qCaption, ULONG style) {
  if (OnGuiThread()) {
    {
      std::lock_guard lock(linkLock);
      if (!guiOpen) return MBID_ERROR;
    }
    auto wait = std::make_shared<BoxWait>();
    QEventLoop loop;
    QPointer<QEventLoop> loopGuard(&loop);
    QPointer<QMessageBox> box = ShowBox(qText, qCaption, style, [wait, loopGuard](ULONG answer) {
      wait->Finish(answer);
      if (loopGuard) loopGuard->quit();
    });
    boxLoops.push_back(&loop);
    loop.exec();
    boxLoops.pop_back();
    // The loop also ends with the end of the message loop (a stop signal): the box then counts
    // as cancelled and goes.
    wait->Finish(MBID_CANCEL);
    if (box) box->close();
    return wait->Wait();
  }

  auto wait = std::make_shared<BoxWait>();
  {
    std::lock_guard lock(linkLock);
    if (!guiOpen) return MBID_ERROR;
    waitingBoxes.push_back(wait);
    QMetaObject::invokeMethod(
        QCoreApplication::instance(),
        [wait, qText, qCaption, style] {
          ShowBox(qText, qCaption, style, [wait](ULONG answer) { wait->Finish(answer); });
        },
        Qt::QueuedConnection);
  }
  ULONG answer = wait->Wait();
  std::lock_guard lock(linkLock);
  waitingBoxes.erase(std::remove(waitingBoxes.begin(), waitingBoxes.end(), wait),
                     waitingBoxes.end());
  return answer;
}

}  // namespace

// The texts of this program are plain ASCII.
ULONG WinMessageBox(const char* text, const char* caption, ULONG style) {
  return ShowMessageBox(QString::fromLatin1(text), QString::fromLatin1(caption), style);
}

bool WinPostMessageBox(const char* text, const char* caption, ULONG style,
                       std::atomic<bool>* open) {
  const QString qText = QString::fromLatin1(text), qCaption = QString::fromLatin1(caption);
  std::lock_guard lock(linkLock);
  if (!guiOpen) return false;
  open->store(true, std::memory_order_relaxed);
  return QMetaObject::invokeMethod(
      QCoreApplication::instance(),
      [qText, qCaption, style, open] {
        ShowBox(qText, qCaption, style,
                [open](ULONG) { open->store(false, std::memory_order_relaxed); });
      },
      Qt::QueuedConnection);
}

ULONG WinMessageBox(const char* text, std::size_t length, const char* caption, ULONG style) {
  return ShowMessageBox(ResultText(text, length), QString::fromLatin1(caption), style);
}

QString ResultText(const char* bytes, std::size_t length) {
  const QByteArrayView view(bytes, static_cast<qsizetype>(length));
  QStringDecoder utf8(QStringDecoder::Utf8, QStringDecoder::Flag::Stateless);
  QString text = utf8.decode(view);
  if (!utf8.hasError()) return text;
  return QString::fromLatin1(view);
}

ULONG ShowResultBox(const std::string& result, bool cut, const std::string& failures,
                    const char* caption) {
  QString text = ResultText(result.data(), result.size());
  if (cut)
    text += QStringLiteral("\n[cut after %1 bytes]").arg(static_cast<qulonglong>(result.size()));
  if (!failures.empty()) {
    if (!text.isEmpty()) text += QLatin1Char('\n');
    text += QString::fromLatin1(failures.data(), static_cast<qsizetype>(failures.size())).trimmed();
  }
  const ULONG style = failures.empty() ? StyleResultBox : (MB_OK | MB_WARNING | MB_MOVEABLE);
  return ShowMessageBox(text, QString::fromLatin1(caption), style);
}

bool InvalidateClientWindow() {
  std::lock_guard lock(linkLock);
  if (clientWindow == nullptr) return false;
  // Queued: update() itself must run on the GUI thread. A pending call dies with the widget.
  QWidget* client = clientWindow;
  return QMetaObject::invokeMethod(
      client, [client] { client->update(); }, Qt::QueuedConnection);
}

bool PostGuiCall(void (*call)()) {
  std::lock_guard lock(linkLock);
  if (!guiOpen) return false;
  return QMetaObject::invokeMethod(QCoreApplication::instance(), call, Qt::QueuedConnection);
}

bool PostQuitMessage() {
  std::lock_guard lock(linkLock);
  if (!guiOpen) return false;
  return QMetaObject::invokeMethod(
      QCoreApplication::instance(),
      [] {
        for (QEventLoop* loop : boxLoops) loop->quit();
        QCoreApplication::quit();
      },
      Qt::QueuedConnection);
}
