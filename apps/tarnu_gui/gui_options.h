// What a desktop window is opened over: the vault file, the preferences file,
// the folder of the help documents and the clipboard the guard uses. Tests and
// the benchmarks point these at scratch files; the program takes the defaults.
#pragma once

#include <QString>

#include <optional>
#include <string>

#include "clipboard_guard/clipboard_guard.h"
#include "vault_path.h"

namespace tarnu::gui {

struct GuiOptions {
  // The vault opened first: the command line's, else ~/vault.tarnu. File >
  // Open switches to another.
  std::string vault_path = default_vault_path();
  // nullopt: $TARNU_PREFERENCES_FILE or ~/.tarnu/preferences.json.
  std::optional<std::string> preferences_path;
  // Where HELP.md, FAQ.md and project.toml are read; empty: application_folder().
  QString app_folder;
  // Clipboard and timer of the guard; the delay always comes from the preferences.
  ClipboardGuardOptions clipboard;
};

}  // namespace tarnu::gui
