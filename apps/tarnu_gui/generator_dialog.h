// Settings > Password generator: the length and character classes of
// generated passwords, or a passphrase of words, with a sample to look at.
#pragma once

#include <QDialog>

#include "password_generator.h"

class QCheckBox;
class QLabel;
class QLineEdit;
class QRadioButton;
class QSpinBox;

namespace tarnu::gui {

class GeneratorDialog : public QDialog {
  Q_OBJECT
 public:
  GeneratorDialog(const GeneratorOptions& options, QWidget* parent);
  GeneratorOptions options() const;

 private:
  void update_sample();

  QRadioButton* characters_ = nullptr;
  QRadioButton* passphrase_ = nullptr;
  QSpinBox* length_ = nullptr;
  QCheckBox* lower_ = nullptr;
  QCheckBox* upper_ = nullptr;
  QCheckBox* digits_ = nullptr;
  QCheckBox* symbols_ = nullptr;
  QSpinBox* words_ = nullptr;
  QLineEdit* separator_ = nullptr;
  QLabel* sample_ = nullptr;
};

}  // namespace tarnu::gui
