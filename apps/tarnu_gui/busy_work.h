// Slow engine work (unlocking, saving, importing: each a key derivation or a
// whole-vault write) runs on a helper thread while the window keeps painting
// under a busy cursor, its input held back until the work is done. The engine
// is touched by nothing else meanwhile: every handler, and every timer of the
// window, checks busy() and does nothing while it is true.
#pragma once

#include <QString>

#include <exception>
#include <functional>

class QMainWindow;

namespace tarnu::gui {

class BusyWork {
 public:
  explicit BusyWork(QMainWindow& window) : window_(window) {}

  bool busy() const { return busy_; }
  // Runs `work` on a helper thread, showing `what` in the status bar until it
  // is done; rethrows the work's failure.
  void run(const QString& what, const std::function<void()>& work);

 private:
  // The form and the menus: greyed out while the work runs.
  void set_window_enabled(bool enabled);

  QMainWindow& window_;
  bool busy_ = false;
};

}  // namespace tarnu::gui
