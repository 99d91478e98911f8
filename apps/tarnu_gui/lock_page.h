// The page the window shows while its vault is locked: what is hidden, a
// password field that holds the focus (typing and Enter unlock, as on a
// screen locker), an Unlock button, the way in for a forgotten master
// password, and a line for the progress of an unlock or the reason it failed.
#pragma once

#include <QWidget>

class QLabel;
class QLineEdit;

namespace tarnu::gui {

class LockPage : public QWidget {
  Q_OBJECT
 public:
  explicit LockPage(QWidget* parent = nullptr);
  void set_progress(const QString& text);
  // The typed password, taken out of the field (which is left empty).
  QString take_password();
  // Puts the keyboard focus in the password field.
  void focus_password();

 signals:
  // Enter in the field, or the button. With the field empty the button asks
  // for the password in a box instead.
  void unlock_clicked();
  void recovery_clicked();

 protected:
  void showEvent(QShowEvent* event) override;

 private:
  QLabel* progress_ = nullptr;
  QLineEdit* password_ = nullptr;
};

}  // namespace tarnu::gui
