// tarnu_gui: the desktop program. Shows its window locked, asks for the master
// password, unlocks vault.tarnu in the working directory (creating it on first
// start) and runs the main window until it is closed.
#include <QApplication>

#include "crypto/secret.h"
#include "dialogs.h"
#include "star_style.h"
#include "sync/state.h"
#include "tarnu_gui.h"

int main(int argc, char** argv) {
  // Before anything holds a secret: a crash must not write one to disk.
  tarnu::keep_secrets_out_of_core_dumps();
  // Device and pairing changes made here refresh the sync pins, as the
  // command line's do.
  tarnu::install_sync_pin_refresher();
  QApplication app(argc, argv);
  QApplication::setStyle(new tarnu::gui::StarPasswordStyle);
  tarnu::gui::TarnuGUI window(std::make_unique<tarnu::gui::QtDialogs>());
  // Shown first, so the window paints (busy) while the vault is unlocked.
  window.show();
  if (!window.start()) return window.unlock_failed() ? 1 : 0;
  return QApplication::exec();
}
