// The "Camera settings" dialog (ControlsDialog.h). GUI thread.
#include "ControlsDialog.h"

#include <QCheckBox>
#include <QComboBox>
#include <QDialogButtonBox>
#include <QFormLayout>
#include <QLabel>
#include <QPushButton>
#include <QSlider>
#include <QVBoxLayout>

namespace {

// "white_balance_temperature" as "White balance temperature".
QString Label(const std::string& name) {
  QString text = QString::fromStdString(name).replace(QLatin1Char('_'), QLatin1Char(' '));
  // The test for empty is needed because indexing the first character of an empty QString is out
  // of range.
  if (!text.isEmpty()) text[0] = text[0].toUpper();
  return text;
}

// A slider's value on the control's step, counted from its minimum.
int OnStep(const ControlState& state, int value) {
  // Widened first, so that a range spanning most of int cannot overflow the subtraction. Adding
  // half a step rounds to the nearest one: with minimum 0 and step 5, 13 gives (13 + 2) / 5 = 3
  // and so 15, while 12 gives 10. The step must not be 0.
  const long long offset = static_cast<long long>(value) - state.minimum;
  const long long steps = (offset + state.step / 2) / state.step;
  // Rounding up can pass a maximum that is off the step: with 0 to 10 by 4, 10 gives 12, cut back
  // to 10.
  return static_cast<int>(std::min<long long>(state.minimum + steps * state.step, state.maximum));
}

}  // namespace

// No control is read here; the rows are first made by showEvent. The controls are held by
// reference and must outlive the dialog.
ControlsDialog::ControlsDialog(CameraControls& controls, QWidget* parent)
    : QDialog(parent), controls_(controls) {
  setWindowTitle(QStringLiteral("Camera settings"));
  outer_ = new QVBoxLayout(this);
  status_ = new QLabel(this);
  status_->setObjectName(QStringLiteral("status"));
  status_->setWordWrap(true);
  outer_->addWidget(status_);
  auto* buttons = new QDialogButtonBox(this);
  QPushButton* reset = buttons->addButton(QStringLiteral("&Reset"), QDialogButtonBox::ResetRole);
  reset->setObjectName(QStringLiteral("reset"));
  QPushButton* close = buttons->addButton(QDialogButtonBox::Close);
  connect(reset, &QPushButton::clicked, this, [this] {
    const SetResult result = ResetControls(controls_);
    // Comes before the message is set, since Reload clears the status line.
    Reload();
    status_->setText(QString::fromStdString(result.message));
  });
  connect(close, &QPushButton::clicked, this, &QDialog::close);
  outer_->addWidget(buttons);
}

void ControlsDialog::showEvent(QShowEvent* event) {
  Reload();
  QDialog::showEvent(event);
}

void ControlsDialog::Apply(const std::string& name, int value) {
  const SetResult result = SetControl(controls_, name, value);
  status_->setText(QString::fromStdString(result.message));
}

void ControlsDialog::Reload() {
  // Takes the old row widgets and their connections with it, so no signal handler of a row may
  // call Reload. Reset may, as its button lies outside rows_.
  delete rows_;
  rows_ = new QWidget(this);
  outer_->insertWidget(0, rows_);
  auto* form = new QFormLayout(rows_);
  status_->clear();
  const std::vector<ControlState> states = ReadControls(controls_);
  if (states.empty())
    form->addRow(new QLabel(QStringLiteral("No camera is open, or it has no controls."), rows_));
  for (const ControlState& state : states) {
    const std::string name = state.name;
    if (state.error != NO_ERROR) {
      form->addRow(Label(name), new QLabel(QStringLiteral("refused by the camera"), rows_));
      continue;
    }
    QWidget* widget = nullptr;
    if (state.type == ControlType::Boolean) {
      auto* box = new QCheckBox(rows_);
      // Set before the signal is connected, here and in the other rows, so that filling a row
      // sends nothing to the camera.
      box->setChecked(state.value != 0);
      connect(box, &QCheckBox::toggled, this, [this, name](bool on) { Apply(name, on ? 1 : 0); });
      widget = box;
    } else if (state.type == ControlType::Menu) {
      auto* list = new QComboBox(rows_);
      for (const auto& [value, text] : state.menu) {
        list->addItem(QString::fromStdString(text), value);
        // A value that matches no entry leaves the first one selected.
        if (value == state.value) list->setCurrentIndex(list->count() - 1);
      }
      connect(list, &QComboBox::currentIndexChanged, this,
              [this, name, list](int index) { Apply(name, list->itemData(index).toInt()); });
      widget = list;
    } else {
      auto* row = new QWidget(rows_);
      auto* line = new QHBoxLayout(row);
      line->setContentsMargins(0, 0, 0, 0);
      auto* slider = new QSlider(Qt::Horizontal, row);
      slider->setObjectName(QString::fromStdString(name));
      // The range goes before the value, which QSlider clamps to the range it has at that moment.
      slider->setRange(state.minimum, state.maximum);
      slider->setSingleStep(state.step);
      slider->setPageStep(state.step * 10);
      slider->setValue(state.value);
      auto* shown = new QLabel(QString::number(state.value), row);
      shown->setMinimumWidth(shown->fontMetrics().horizontalAdvance(QStringLiteral("-000000")));
      connect(slider, &QSlider::valueChanged, this, [this, name, state, slider, shown](int value) {
        const int stepped = OnStep(state, value);
        // setValue emits valueChanged again, and that nested call updates the label and the
        // camera, so 13 on a step of 5 sends only 15. It ends there because OnStep leaves its own
        // results unchanged.
        if (stepped != value) return slider->setValue(stepped);  // comes back on the step
        shown->setText(QString::number(value));
        Apply(name, value);
      });
      line->addWidget(slider, 1);
      line->addWidget(shown);
      widget = row;
    }
    widget->setEnabled(state.settable);
    // A slider's container gets the same name as the slider inside it, so a lookup must ask for
    // the type too.
    if (widget->objectName().isEmpty()) widget->setObjectName(QString::fromStdString(name));
    form->addRow(Label(name), widget);
  }
}
