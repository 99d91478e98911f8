/*
 * Connects the clipboard guard to Qt, with read and write functions that work only on the GUI
 * thread and a timer factory that brings expiries back to that thread.
 */
#include "clipboard_guard/system_clipboard.h"

#include <QClipboard>
#include <QCoreApplication>
#include <QGuiApplication>
#include <QMetaObject>
#include <QPointer>
#include <QThread>

#include "base/errors.h"

namespace tarnu {

namespace {

QClipboard* gui_clipboard() {
  // The cast gives null both when no application object exists and when it is a plain
  // QCoreApplication without a GUI.
  auto* app = qobject_cast<QGuiApplication*>(QCoreApplication::instance());
  if (app == nullptr) throw TarnuError("no desktop session: the clipboard is unavailable");
  if (QThread::currentThread() != app->thread())
    throw TarnuError("the clipboard can only be used from the GUI thread");
  QClipboard* clipboard = QGuiApplication::clipboard();
  if (clipboard == nullptr) throw TarnuError("the clipboard is unavailable");
  return clipboard;
}

}  // namespace

void system_clipboard_write(const std::string& text) {
  // Passing the length keeps text after an embedded NUL.
  gui_clipboard()->setText(QString::fromUtf8(text.data(), static_cast<qsizetype>(text.size())));
}

std::string system_clipboard_read() {
  return gui_clipboard()->text().toStdString();
}

TimerFactory gui_thread_timer_factory() {
  return [](int seconds, std::function<void()> action) {
    // The countdown runs on a background thread, where gui_clipboard would throw, so the action is
    // posted to the application's thread instead of being called here.
    return make_thread_timer(seconds, [action = std::move(action)] {
      QPointer<QCoreApplication> app = QCoreApplication::instance();
      if (app.isNull()) {
        action();
        return;
      }
      // Queued to the application object: the event is dropped if the
      // application is destroyed first.
      QMetaObject::invokeMethod(app.data(), action, Qt::QueuedConnection);
    });
  };
}

}  // namespace tarnu
