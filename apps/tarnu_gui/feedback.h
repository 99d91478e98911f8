// How the window speaks to its user: message boxes and yes/no questions, each
// titled with the product's name, and the line in the status bar. Every part
// of the window speaks through one of these, so all boxes look alike and the
// tests' scripted dialogs see every one of them.
#pragma once

#include <QString>

#include <exception>
#include <iostream>

class QMainWindow;

namespace tarnu::gui {

class Dialogs;

// The text an error box shows for a failure: its message, in single quotes
// for a not-found error.
QString error_text(const std::exception& e);

// Handlers the design leaves uncaught (list refresh and selection, saving the
// clipboard delay) must still never take the program down: their failures are
// reported on standard error and the window stays usable.
template <typename F>
void report_uncaught(const char* what, F&& f) {
  try {
    f();
  } catch (const std::exception& e) {
    std::cerr << "tarnu_gui: " << what << " failed: " << e.what() << "\n";
  }
}

class Feedback {
 public:
  Feedback(Dialogs& dialogs, QMainWindow& window) : dialogs_(dialogs), window_(window) {}

  // For the prompts and file choosers that are not plain boxes.
  Dialogs& dialogs() const { return dialogs_; }
  // The brand's product name: the title of every box.
  static QString product();

  void info(const QString& text) const;
  void warn(const QString& text) const;
  void error(const QString& text) const;
  void error(const std::exception& e) const { error(error_text(e)); }
  // True for yes.
  bool ask(const QString& question) const;

  // Shown for 15 seconds, long enough to read after a dialog closes.
  void status(const QString& text) const;
  QString status_text() const;

 private:
  Dialogs& dialogs_;
  QMainWindow& window_;
};

}  // namespace tarnu::gui
