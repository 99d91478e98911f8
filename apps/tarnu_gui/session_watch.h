// Locks with the desktop session: when the screen locker comes on
// (org.freedesktop.ScreenSaver's ActiveChanged), when logind asks the session
// to lock (its Lock signal) and before the machine sleeps (PrepareForSleep).
// Where there is no D-Bus, or none of these services, nothing is watched and
// nothing is said: the idle timer still locks.
#pragma once

#include <QObject>

namespace tarnu::gui {

class SessionWatch : public QObject {
  Q_OBJECT
 public:
  explicit SessionWatch(QObject* parent = nullptr);
  // How many of the signals above are being listened to.
  int watched() const { return watched_; }

 signals:
  void lock_requested();

 public slots:
  // The services' signals land here (public, so tests can send them).
  void screen_saver_active_changed(bool active);
  void session_lock();
  void prepare_for_sleep(bool sleeping);

 private:
  int watched_ = 0;
};

}  // namespace tarnu::gui
