// The page the window shows while its vault is locked: what is hidden, an
// Unlock button, the way in for a forgotten master password, and a line for
// the progress of an unlock.
#pragma once

#include <QWidget>

class QLabel;

namespace tarnu::gui {

class LockPage : public QWidget {
  Q_OBJECT
 public:
  explicit LockPage(QWidget* parent = nullptr);
  void set_progress(const QString& text);

 signals:
  void unlock_clicked();
  void recovery_clicked();

 private:
  QLabel* progress_ = nullptr;
};

}  // namespace tarnu::gui
