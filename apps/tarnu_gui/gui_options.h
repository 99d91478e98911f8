// What a desktop window is opened over: the vault file, the preferences file,
// the folder of the help documents and the clipboard the guard uses. Tests and
// the benchmarks point these at scratch files; the program takes the defaults.
#pragma once

#include <QString>

#include <optional>
#include <string>

#include "clipboard_guard/clipboard_guard.h"

namespace tarnu::gui {

struct GuiOptions {
  // The desktop program always opens "vault.tarnu" in the working directory.
  std::string vault_path = "vault.tarnu";
  // nullopt: $TARNU_PREFERENCES_FILE or ~/.tarnu/preferences.json.
  std::optional<std::string> preferences_path;
  // Where HELP.md, FAQ.md and project.toml are read; empty: application_folder().
  QString app_folder;
  // Clipboard and timer of the guard; the delay always comes from the preferences.
  ClipboardGuardOptions clipboard;
};

}  // namespace tarnu::gui
