// The guard's default clipboard and timer, over Qt. The Qt clipboard may only be
// used from the GUI thread, so the timer's background thread never touches it:
// each expiry is posted to the GUI thread's event loop, where the generation
// check and the clear run together with every copy and clear_now.
#pragma once

#include <string>

#include "clipboard_guard/clipboard_guard.h"

class QMimeData;

namespace tarnu {

// The text as clipboard data marked for clipboard managers as a secret that
// no history should keep. The caller owns it.
QMimeData* secret_mime_data(const std::string& text);

// Write (as secret_mime_data) and plain-text read of the system clipboard
// (QGuiApplication); the guard copies only secrets. They throw TarnuError when
// no GUI application exists or when called off the GUI thread.
void system_clipboard_write(const std::string& text);
std::string system_clipboard_read();

// Background timers whose action is posted to the thread of the running
// QCoreApplication (run on the timer thread when there is none). A posted action
// that arrives after the application is gone is dropped.
TimerFactory gui_thread_timer_factory();

}  // namespace tarnu
