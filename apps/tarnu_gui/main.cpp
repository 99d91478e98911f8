// tarnu_gui [VAULT]: the desktop program. Shows its window locked, asks for
// the master password, unlocks VAULT (default ~/vault.tarnu; created on first
// start) and runs the main window until it is closed.
#include <QApplication>

#include <cstdio>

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
  // Qt has taken its own options (-platform and the like) out by now.
  QStringList args = QCoreApplication::arguments();
  if (!args.isEmpty()) args.removeFirst();
  const tarnu::gui::GuiArguments parsed = tarnu::gui::parse_gui_arguments(args);
  if (!parsed.error.isEmpty()) {
    std::fprintf(stderr, "tarnu_gui: %s\n%s", qPrintable(parsed.error),
                 qPrintable(tarnu::gui::gui_usage()));
    return 2;
  }
  if (parsed.help) {
    std::fputs(qPrintable(tarnu::gui::gui_usage()), stdout);
    return 0;
  }
  QApplication::setStyle(new tarnu::gui::StarPasswordStyle);
  tarnu::gui::GuiOptions options;
  if (parsed.vault) options.vault_path = *parsed.vault;
  tarnu::gui::TarnuGUI window(std::make_unique<tarnu::gui::QtDialogs>(), std::move(options));
  // Shown first, so the window paints (busy) while the vault is unlocked.
  window.show();
  if (!window.start()) return window.unlock_failed() ? 1 : 0;
  return QApplication::exec();
}
