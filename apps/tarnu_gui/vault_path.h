// Which vault file the window opens and how it is named: the path given on
// the command line (`tarnu_gui [VAULT]`), else ~/vault.tarnu — started from
// the desktop menu the working directory means nothing — and the path in the
// window's title with the home folder shortened to "~", so two windows on two
// vaults can be told apart.
#pragma once

#include <QString>
#include <QStringList>

#include <optional>
#include <string>

namespace tarnu::gui {

// ~/vault.tarnu.
std::string default_vault_path();
// An absolute form of `path` (relative to the working directory), without
// resolving symbolic links.
std::string absolute_vault_path(const QString& path);
// `path` with the home folder shortened to "~".
QString display_vault_path(const std::string& path);
// The main window's title: the vault, then the product and its tagline.
QString window_title(const std::string& vault_path);

struct GuiArguments {
  std::optional<std::string> vault;  // absolute
  bool help = false;
  QString error;  // non-empty: a usage error
};
// The program's own arguments (after Qt took its options), without the
// program name.
GuiArguments parse_gui_arguments(const QStringList& args);
// What --help prints.
QString gui_usage();

}  // namespace tarnu::gui
