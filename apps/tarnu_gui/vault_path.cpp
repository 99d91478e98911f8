/*
 * Turns the command-line arguments into one absolute vault path, and such a path into the text the
 * window title shows. The parser stops at the first error, while a help option only sets a flag
 * and parsing goes on.
 */
#include "vault_path.h"

#include <QDir>
#include <QFileInfo>

#include "brand/brand.h"
#include "qt_strings.h"

namespace tarnu::gui {

std::string default_vault_path() {
  return QDir(QDir::homePath()).filePath(QStringLiteral("vault.tarnu")).toStdString();
}

std::string absolute_vault_path(const QString& path) {
  return QDir::cleanPath(QFileInfo(path).absoluteFilePath()).toStdString();
}

QString display_vault_path(const std::string& path) {
  const QString p = qs(path);
  const QString home = QDir::cleanPath(QDir::homePath());
  // With a home of "/" or none, shortening would hit paths that have nothing to do with a home
  // folder.
  if (home.isEmpty() || home == QStringLiteral("/")) return p;
  if (p == home) return QStringLiteral("~");
  // The added slash keeps /home/annex whole when home is /home/ann, while /home/ann/v.tarnu
  // becomes ~/v.tarnu.
  if (p.startsWith(home + '/')) return QStringLiteral("~") + p.mid(home.size());
  return p;
}

QString window_title(const std::string& vault_path) {
  const auto& b = brand::brand();
  return display_vault_path(vault_path) + QStringLiteral(" \u2014 ") +
         qs(b.PRODUCT_NAME + " - " + b.PRODUCT_TAGLINE);
}

GuiArguments parse_gui_arguments(const QStringList& args) {
  GuiArguments out;
  bool options_done = false;
  for (const QString& a : args) {
    if (!options_done && a == QStringLiteral("--")) {
      options_done = true;
      continue;
    }
    if (!options_done && (a == QStringLiteral("-h") || a == QStringLiteral("--help"))) {
      out.help = true;
      continue;
    }
    // A lone "-" counts as a file name, and so does "-x" once "--" has been seen.
    if (!options_done && a.startsWith('-') && a.size() > 1) {
      out.error = QStringLiteral("unknown option: ") + a;
      return out;
    }
    if (out.vault) {
      out.error = QStringLiteral("only one vault file can be given");
      return out;
    }
    if (a.isEmpty()) {
      out.error = QStringLiteral("the vault file name is empty");
      return out;
    }
    out.vault = absolute_vault_path(a);
  }
  return out;
}

QString gui_usage() {
  return QStringLiteral("usage: tarnu_gui [VAULT]\n\n"
                        "Opens the vault file VAULT (default ~/vault.tarnu; created on first use)\n"
                        "in the desktop window. Qt's own options (such as -platform) are accepted.\n");
}

}  // namespace tarnu::gui
