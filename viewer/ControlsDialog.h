// The "Camera settings" dialog (Alt+C): a slider per control of the camera, a check box per
// on/off control, a list per menu control, each applied to the camera as it moves; Reset sets
// every control to the camera's default. What the camera refuses is shown under the controls.
//
// GUI thread. The requests go through the capture engine's controls (Controls.h), whose lock
// orders them with the obtain thread's --control assignments; a camera not open (between two
// streams) answers "no camera is open", and the dialog reads the controls again when it is
// shown.
#pragma once

#include <QDialog>
#include <vector>

#include "Controls.h"

class QLabel;
class QVBoxLayout;
class QWidget;

class ControlsDialog final : public QDialog {
 public:
  ControlsDialog(CameraControls& controls, QWidget* parent);

  // Reads the controls and makes their rows anew.
  void Reload();

 protected:
  void showEvent(QShowEvent* event) override;

 private:
  void Apply(const std::string& name, int value);

  CameraControls& controls_;
  QWidget* rows_ = nullptr;
  QVBoxLayout* outer_ = nullptr;
  QLabel* status_ = nullptr;
};
