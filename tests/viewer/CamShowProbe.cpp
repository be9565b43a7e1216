// camshow with a test observer: the program itself (CamShowMain), reporting what it shows on
// standard output, one event per line, and taking commands from standard input, one per line.
//
// Events:   BOX <icon> <buttons> <caption>|<text>     a message box is on screen (a line
//                                                     break in the text as \n)
//           WINDOW <title>|<menu item>|<menu item>    the window is shown
//           PASS shown|dropped                         the supply thread finished a frame
//           SHOT snapshot|testshot                     a menu command has been carried out
//           GRABBED <path>                             the client area was saved as PNG
//           GEOMETRY <available area x y w h> <frame x y w h> <clientW> <clientH>
//           BOXSIZE <w> <h> <available w> <available h>  the box on screen
//           SETTINGS <title>|<name>=<value>|...           the camera settings dialog is shown,
//                                                     with each control's value ("refused"
//                                                     for a control the camera refused)
//           STATUS <text>                              what the dialog says after a change
//           EXIT                                       CamShowMain returned
// Commands: answer Retry|Cancel|Ok, snapshot, testshot, grab <path>, maximise (what the
//           system's maximise button asks for), wmmaximise (the same, the move and resize to
//           the whole area coming first), latemaximise (the same, the window system's report of
//           it arriving only after the window has done the work it queued for itself),
//           wmresize (the move and resize to the whole area alone, as a window manager's late
//           maximised geometry), move <x> <y>, minimise, unminimise, geometry, boxsize,
//           settings (Alt+C pressed on the window), set <control> <value> (a slider or check
//           box of the dialog moved), reset (its Reset button), close
#include <QAbstractButton>
#include <QAbstractEventDispatcher>
#include <QAction>
#include <QApplication>
#include <QCheckBox>
#include <QComboBox>
#include <QDialog>
#include <QFormLayout>
#include <QLabel>
#include <QMainWindow>
#include <QMenuBar>
#include <QMessageBox>
#include <QPointer>
#include <QScreen>
#include <QSlider>
#include <QTest>
#include <QTimer>
#include <atomic>
#include <cstdio>
#include <iostream>
#include <mutex>
#include <string>
#include <thread>

#include "CamShow.h"
#ifdef CAMSHOW_FAKE_USB
#include <fstream>
#include <iterator>

#include "FakeUsb.h"
#else
#include "UsbCalls.h"
#endif
#include "DisplayWindow.h"
#include "ViewerObserver.h"

namespace {

std::mutex outputLock;

void Emit(const std::string& line) {
  std::lock_guard lock(outputLock);
  std::fputs((line + "\n").c_str(), stdout);
  std::fflush(stdout);
}

std::string ButtonNames(QMessageBox& box) {
  std::string names;
  const std::pair<QMessageBox::StandardButton, const char*> known[] = {
      {QMessageBox::Ok, "Ok"}, {QMessageBox::Retry, "Retry"}, {QMessageBox::Cancel, "Cancel"}};
  for (const auto& [button, name] : known) {
    if (box.standardButtons() & button) {
      if (!names.empty()) names += ",";
      names += name;
    }
  }
  // Buttons that are not among the standard ones would show up in the count.
  return names + "/" + std::to_string(box.buttons().size());
}

const char* IconName(QMessageBox::Icon icon) {
  switch (icon) {
    case QMessageBox::Information:
      return "Information";
    case QMessageBox::Warning:
      return "Warning";
    case QMessageBox::Critical:
      return "Critical";
    case QMessageBox::Question:
      return "Question";
    default:
      return "NoIcon";
  }
}

// Set by the GUI thread at its first event; the command reader posts to it from then on.
std::atomic<QCoreApplication*> application{nullptr};

QPointer<QMessageBox> currentBox;
QPointer<CamShowWindow> window;

class ProbeObserver final : public ViewerObserver {
 public:
  void BoxShown(QMessageBox& box) override {
    application.store(QCoreApplication::instance(), std::memory_order_release);
    currentBox = &box;
    // One line per event: a line break in the text is written as \n.
    std::string text;
    for (char c : box.text().toStdString())
      text += c == '\n' ? std::string("\\n") : std::string(1, c);
    Emit(std::string("BOX ") + IconName(box.icon()) + " " + ButtonNames(box) + " " +
         box.windowTitle().toStdString() + "|" + text);
  }
  void WindowShown(QMainWindow& shown) override {
    application.store(QCoreApplication::instance(), std::memory_order_release);
    window = dynamic_cast<CamShowWindow*>(&shown);
    std::string line = "WINDOW " + shown.windowTitle().toStdString();
    for (QAction* action : shown.menuBar()->actions()) line += "|" + action->text().toStdString();
    Emit(line);
  }
  void PassDone(PassOutcome outcome) override {
    Emit(outcome == PassOutcome::Shown         ? "PASS shown"
         : outcome == PassOutcome::Unsupported ? "PASS unsupported"
                                               : "PASS dropped");
  }
  void ShotDone(ShotKind kind) override {
    Emit(kind == ShotKind::Snapshot ? "SHOT snapshot" : "SHOT testshot");
  }
};

ProbeObserver observer;

void EmitGeometry() {
  if (!window) return;
  QRect g = window->frameGeometry();
  QRect a = window->screen()->availableGeometry();
  Emit("GEOMETRY " + std::to_string(a.x()) + " " + std::to_string(a.y()) + " " +
       std::to_string(a.width()) + " " + std::to_string(a.height()) + " " + std::to_string(g.x()) +
       " " + std::to_string(g.y()) + " " + std::to_string(g.width()) + " " +
       std::to_string(g.height()) + " " + std::to_string(window->Client()->width()) + " " +
       std::to_string(window->Client()->height()));
}

// The dialog's rows, each "name=value" as its widget shows it.
void EmitSettings(QDialog& dialog) {
  std::string line = "SETTINGS " + dialog.windowTitle().toStdString();
  for (QFormLayout* form : dialog.findChildren<QFormLayout*>()) {
    for (int row = 0; row < form->rowCount(); ++row) {
      QLayoutItem* label = form->itemAt(row, QFormLayout::LabelRole);
      QLayoutItem* field = form->itemAt(row, QFormLayout::FieldRole);
      if (label == nullptr || field == nullptr || field->widget() == nullptr) continue;
      QWidget* w = field->widget();
      std::string value;
      if (auto* box = qobject_cast<QCheckBox*>(w)) {
        value = box->isChecked() ? "1" : "0";
      } else if (auto* list = qobject_cast<QComboBox*>(w)) {
        value = std::to_string(list->currentData().toInt());
      } else if (auto* slider = w->findChild<QSlider*>()) {
        value = std::to_string(slider->value());
      } else {
        value = "refused";
      }
      const std::string name = w->objectName().isEmpty()
                                   ? qobject_cast<QLabel*>(label->widget())->text().toStdString()
                                   : w->objectName().toStdString();
      line += "|" + name + "=" + value;
    }
  }
  Emit(line);
}

void EmitStatus(QDialog& dialog) {
  QLabel* status = dialog.findChild<QLabel*>(QStringLiteral("status"));
  Emit("STATUS " + (status ? status->text().toStdString() : std::string()));
}

// GUI thread.
void Execute(const std::string& line) {
  std::string command = line.substr(0, line.find(' '));
  std::string argument = line.find(' ') == std::string::npos ? "" : line.substr(line.find(' ') + 1);
  if (command == "answer" && currentBox) {
    QMessageBox::StandardButton button = argument == "Retry" ? QMessageBox::Retry
                                         : argument == "Ok"  ? QMessageBox::Ok
                                                             : QMessageBox::Cancel;
    if (QAbstractButton* b = currentBox->button(button)) b->click();
  } else if (command == "snapshot" && window) {
    window->SnapshotAction()->trigger();
  } else if (command == "testshot" && window) {
    window->TestshotAction()->trigger();
  } else if (command == "grab" && window) {
    window->Client()->grab().save(QString::fromStdString(argument), "PNG");
    Emit("GRABBED " + argument);
  } else if (command == "maximise" && window) {
    window->setWindowState(window->windowState() | Qt::WindowMaximized);
  } else if (command == "move" && window) {
    int x = 0, y = 0;
    if (std::sscanf(argument.c_str(), "%d %d", &x, &y) == 2) window->move(x, y);
  } else if (command == "wmmaximise" && window) {
    // As a window manager may do it: the frame is moved and sized to the whole available area
    // first, and its state says maximised only afterwards.
    window->setGeometry(window->screen()->availableGeometry());
    window->setWindowState(window->windowState() | Qt::WindowMaximized);
  } else if (command == "wmresize" && window) {
    window->setGeometry(window->screen()->availableGeometry());
  } else if (command == "latemaximise" && window) {
    // As a slow window system (or a loaded machine) may deliver it: the window's own queued
    // calls, a few turns deep, run before the window system's events, among them the report
    // of this very state change.
    window->setWindowState(window->windowState() | Qt::WindowMaximized);
    for (int turn = 0; turn < 4; ++turn)
      QCoreApplication::sendPostedEvents(window, QEvent::MetaCall);
  } else if (command == "minimise" && window) {
    window->setWindowState(window->windowState() | Qt::WindowMinimized);
  } else if (command == "unminimise" && window) {
    window->setWindowState(window->windowState() & ~Qt::WindowMinimized);
  } else if (command == "geometry") {
    // Once the window has done what it has to: the window system's reports still queued (each
    // arrives some turns after its change) and whatever the window queues for itself in
    // answer, a few turns deep. Each turn delivers every posted call, then what the window
    // system has queued; a nested turn of the event loop alone may leave posted calls waiting.
    QAbstractEventDispatcher* dispatcher = QAbstractEventDispatcher::instance();
    for (int turn = 0; turn < 32; ++turn) {
      QCoreApplication::sendPostedEvents();
      dispatcher->processEvents(QEventLoop::AllEvents);
    }
    EmitGeometry();
  } else if (command == "boxsize" && currentBox) {
    // The box as laid out on screen, and the screen's available area.
    QTimer::singleShot(0, [] {
      if (!currentBox) return;
      const QRect a = currentBox->screen()->availableGeometry();
      Emit("BOXSIZE " + std::to_string(currentBox->width()) + " " +
           std::to_string(currentBox->height()) + " " + std::to_string(a.width()) + " " +
           std::to_string(a.height()));
    });
  } else if (command == "settings" && window) {
    window->activateWindow();
    QTest::keyClick(window, Qt::Key_C, Qt::AltModifier);
    if (QDialog* dialog = window->CameraSettings(); dialog && dialog->isVisible())
      EmitSettings(*dialog);
    else
      Emit("SETTINGS none");
  } else if (command == "set" && window && window->CameraSettings()) {
    QDialog& dialog = *window->CameraSettings();
    const std::string name = argument.substr(0, argument.find(' '));
    const int value = std::atoi(argument.substr(argument.find(' ') + 1).c_str());
    if (auto* slider = dialog.findChild<QSlider*>(QString::fromStdString(name)))
      slider->setValue(value);
    else if (auto* box = dialog.findChild<QCheckBox*>(QString::fromStdString(name)))
      box->setChecked(value != 0);
    EmitStatus(dialog);
  } else if (command == "reset" && window && window->CameraSettings()) {
    QDialog& dialog = *window->CameraSettings();
    if (auto* reset = dialog.findChild<QAbstractButton*>(QStringLiteral("reset"))) reset->click();
    EmitStatus(dialog);
    EmitSettings(dialog);
  } else if (command == "close" && window) {
    window->close();
  }
}

}  // namespace

#ifdef CAMSHOW_FAKE_USB
// The probe on the scripted USB fake: --fake-report=FILE attaches one device with that report,
// --fake-open-result=N makes opening it answer N. Both are taken out of the command line.
void ScriptFakeUsb(int& argc, char** argv) {
  int kept = 1;
  for (int i = 1; i < argc; ++i) {
    std::string arg = argv[i];
    if (arg.rfind("--fake-report=", 0) == 0) {
      std::ifstream in(arg.substr(14), std::ios::binary);
      FakeUsb::Instance().AddDevice(
          {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()});
    } else if (arg.rfind("--fake-open-result=", 0) == 0) {
      FakeUsb::Instance().ScriptResults(
          UsbOp::OpenDevice, {static_cast<APIRET>(std::stoul(arg.substr(19), nullptr, 0))});
    } else {
      argv[kept++] = argv[i];
    }
  }
  argc = kept;
  argv[argc] = nullptr;
}
#endif

int main(int argc, char** argv) {
  CamShowEarlySetUp();  // before the command reader's thread
#ifdef CAMSHOW_FAKE_USB
  ScriptFakeUsb(argc, argv);
#endif
  SetViewerObserver(&observer);
  std::thread([] {
    std::string line;
    while (std::getline(std::cin, line)) {
      QCoreApplication* app = application.load(std::memory_order_acquire);
      if (app == nullptr) continue;
      QMetaObject::invokeMethod(
          app, [line] { Execute(line); }, Qt::QueuedConnection);
    }
  }).detach();
#ifdef CAMSHOW_FAKE_USB
  int rc = CamShowMain(argc, argv, FakeUsb::Backend());
#else
  int rc = CamShowMain(argc, argv, SystemUsb());
#endif
  Emit("EXIT");
  std::fflush(stdout);
  return rc;
}
