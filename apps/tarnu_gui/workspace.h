// What every part of the window works with: its options, the boxes and status
// line, the helper thread for slow work, the lock controller that holds the
// open vault, and the clipboard guard. The window owns one and hands it to the
// entry page, the form's handlers and the menus, so none of them reaches into
// another's widgets.
#pragma once

#include <memory>

#include "busy_work.h"
#include "clipboard_guard/clipboard_guard.h"
#include "feedback.h"
#include "gui_options.h"
#include "json/json.h"
#include "lock_controller.h"

class QMainWindow;

namespace tarnu {
class Tarnu;
}

namespace tarnu::gui {

struct Workspace {
  Workspace(const GuiOptions& gui_options, Dialogs& dialogs, QMainWindow& window, LockView& view)
      : options(gui_options), feedback(dialogs, window), work(window),
        locker(view, feedback, work, gui_options.vault_path) {}

  Tarnu* engine() const { return locker.engine(); }
  // Handlers act only on an open vault that no slow work is using.
  bool ready() const { return engine() != nullptr && !work.busy(); }

  const GuiOptions& options;
  Feedback feedback;
  BusyWork work;
  LockController locker;
  // Made by the window once start() opened the vault, with the delay the
  // preferences hold.
  std::unique_ptr<ClipboardGuard> guard;
};

// The vault's default rotation period in days (null when none is set), as
// the rotation lines and the rotation report show it.
Json vault_rotation_default(Tarnu& engine);

}  // namespace tarnu::gui
