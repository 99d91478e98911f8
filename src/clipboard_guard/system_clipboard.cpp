#include "clipboard_guard/system_clipboard.h"

#include <QClipboard>
#include <QCoreApplication>
#include <QGuiApplication>
#include <QMetaObject>
#include <QMimeData>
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

QMimeData* secret_mime_data(const std::string& text) {
  auto* data = new QMimeData;
  data->setText(QString::fromUtf8(text.data(), static_cast<qsizetype>(text.size())));
  // Clipboard histories keep whatever passes through the clipboard, past the
  // guard's clear; these are the marks they read as "a secret, do not keep":
  // KDE's Klipper and the GNOME and wlroots managers that follow it, and the
  // concealed type of the nspasteboard.org convention.
  data->setData(QStringLiteral("x-kde-passwordManagerHint"), QByteArrayLiteral("secret"));
  data->setData(QStringLiteral("application/x-nspasteboard-concealed-type"), QByteArrayLiteral("secret"));
#ifdef Q_OS_WIN
  // Windows' clipboard history and cloud clipboard skip content that carries
  // these formats (the last two as a zero DWORD).
  data->setData(QStringLiteral("ExcludeClipboardContentFromMonitorProcessing"), QByteArray(1, '\0'));
  data->setData(QStringLiteral("CanIncludeInClipboardHistory"), QByteArray(4, '\0'));
  data->setData(QStringLiteral("CanUploadToCloudClipboard"), QByteArray(4, '\0'));
#endif
  return data;
}

void system_clipboard_write(const std::string& text) {
  // The clipboard takes ownership of the data.
  gui_clipboard()->setMimeData(secret_mime_data(text));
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
