#include "busy_work.h"

#include <QApplication>
#include <QEventLoop>
#include <QMainWindow>
#include <QMenuBar>
#include <QStatusBar>

#include <thread>

namespace tarnu::gui {

namespace {

// The work's failure, or null. The helper thread ends the local event loop
// through a queued call, so the loop quits on this thread after the work.
std::exception_ptr run_on_helper_thread(const std::function<void()>& work) {
  std::exception_ptr failure;
  QEventLoop loop;
  std::thread worker([&] {
    try {
      work();
    } catch (...) {
      failure = std::current_exception();
    }
    QMetaObject::invokeMethod(&loop, [&loop] { loop.quit(); }, Qt::QueuedConnection);
  });
  // Paint and timers go on; keys and clicks wait until the work is done.
  loop.exec(QEventLoop::ExcludeUserInputEvents);
  worker.join();
  return failure;
}

}  // namespace

void BusyWork::run(const QString& what, const std::function<void()>& work) {
  busy_ = true;
  QApplication::setOverrideCursor(Qt::WaitCursor);
  QStatusBar* bar = window_.statusBar();
  const QString before = bar->currentMessage();
  bar->showMessage(what);
  set_window_enabled(false);
  const std::exception_ptr failure = run_on_helper_thread(work);
  set_window_enabled(true);
  bar->showMessage(before);
  QApplication::restoreOverrideCursor();
  busy_ = false;
  if (failure) std::rethrow_exception(failure);
}

void BusyWork::set_window_enabled(bool enabled) {
  if (window_.centralWidget()) window_.centralWidget()->setEnabled(enabled);
  window_.menuBar()->setEnabled(enabled);
}

}  // namespace tarnu::gui
