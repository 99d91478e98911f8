/*
 * Subscribes to D-Bus signals in the constructor and passes them on as one signal, lock_requested.
 * The session bus is used for the screen savers and the system bus for logind; each is tested
 * alone, so the loss of one leaves the other's subscriptions. Without TARNU_HAVE_DBUS nothing is
 * subscribed and watched_ stays 0.
 */
#include "session_watch.h"

#ifdef TARNU_HAVE_DBUS
#include <QDBusConnection>
#endif

namespace tarnu::gui {

SessionWatch::SessionWatch(QObject* parent) : QObject(parent) {
#ifdef TARNU_HAVE_DBUS
  QDBusConnection session = QDBusConnection::sessionBus();
  if (session.isConnected()) {
    // KDE, GNOME (through its compatibility name), Xfce and others.
    for (const char* service : {"org.freedesktop.ScreenSaver", "org.gnome.ScreenSaver"}) {
      const QString name = QString::fromLatin1(service);
      // org.gnome.ScreenSaver gives /org/gnome/ScreenSaver. replace edits in place, so it works on
      // a copy and name keeps its dots.
      const QString path = QStringLiteral("/") + QString(name).replace('.', '/');
      if (session.connect(name, path, name, QStringLiteral("ActiveChanged"), this,
                          SLOT(screen_saver_active_changed(bool))))
        ++watched_;
    }
  }
  QDBusConnection system = QDBusConnection::systemBus();
  if (system.isConnected()) {
    const QString login1 = QStringLiteral("org.freedesktop.login1");
    if (system.connect(login1, QStringLiteral("/org/freedesktop/login1/session/auto"),
                       QStringLiteral("org.freedesktop.login1.Session"), QStringLiteral("Lock"), this,
                       SLOT(session_lock())))
      ++watched_;
    if (system.connect(login1, QStringLiteral("/org/freedesktop/login1"),
                       QStringLiteral("org.freedesktop.login1.Manager"), QStringLiteral("PrepareForSleep"),
                       this, SLOT(prepare_for_sleep(bool))))
      ++watched_;
  }
#endif
}

void SessionWatch::screen_saver_active_changed(bool active) {
  if (active) emit lock_requested();
}

void SessionWatch::session_lock() { emit lock_requested(); }

// logind sends true before sleep and false after waking; only the first asks for a lock.
void SessionWatch::prepare_for_sleep(bool sleeping) {
  if (sleeping) emit lock_requested();
}

}  // namespace tarnu::gui
