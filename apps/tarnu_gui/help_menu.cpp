// The Help and About menus: the help documents shipped beside the program, and
// the About window with its version, vendor and credits.
#include <QFile>
#include <QMainWindow>
#include <QMenu>
#include <QMenuBar>
#include <QTextBrowser>
#include <QTextCharFormat>
#include <QTextCursor>

#include <iostream>
#include <string_view>

#include "brand/brand.h"
#include "dialogs.h"
#include "json/json.h"
#include "menus.h"
#include "qt_strings.h"
#include "text_window.h"
#include "workspace.h"

namespace tarnu::gui {

// The actions' handlers capture this object, so it must live as long as they can be triggered. The
// product name is a local and is therefore captured by copy.
void HelpMenu::add_to(QMenuBar* bar) {
  const QString name = Feedback::product();
  QMenu* help = bar->addMenu(QStringLiteral("&Help"));
  help->addAction(QStringLiteral("&How Tarnu works\u2026"), &window_, [this, name] {
    show_help(QStringLiteral("HELP.md"), QStringLiteral("How ") + name + QStringLiteral(" works"));
  });
  help->addAction(QStringLiteral("&Common questions\u2026"), &window_,
                  [this] { show_help(QStringLiteral("FAQ.md"), QStringLiteral("Common questions")); });

  QMenu* about = bar->addMenu(QStringLiteral("&About"));
  about->addAction(QStringLiteral("&About ") + name, &window_, [this] { show_about(); });
}

// Serves both the help documents and the version lookup, so pointing the option at a scratch
// folder moves the two together.
QString HelpMenu::app_folder() const {
  return ws_.options.app_folder.isEmpty() ? application_folder() : ws_.options.app_folder;
}

// Reads and checks the whole document before creating a window, so a failure never leaves an empty
// one open.
void HelpMenu::show_help(const QString& file_name, const QString& title) {
  QFile file(app_folder() + '/' + file_name);
  const bool opened = file.open(QIODevice::ReadOnly);
  const QByteArray bytes = opened ? file.readAll() : QByteArray();
  // readAll() has no failure result of its own and returns whatever it got, so error() is checked
  // too; otherwise a read that broke off would show as a shortened document.
  if (!opened || file.error() != QFileDevice::NoError) {
    ws_.feedback.error(QStringLiteral("The help file ") + file_name +
                       QStringLiteral(" is missing from this install. It ships with the app \u2014 "
                                      "reinstalling restores it."));
    return;
  }
  // fromUtf8() would quietly put replacement characters in place of bad bytes. Such a file is
  // reported on standard error only, and no window opens.
  if (!is_valid_utf8(std::string_view(bytes.constData(), static_cast<std::size_t>(bytes.size())))) {
    std::cerr << "tarnu_gui: " << file_name.toStdString() << " is not valid UTF-8 text\n";
    return;
  }
  // On the heap because show() returns at once and the window has to outlive this call.
  auto* window = new TextWindow(&window_, title);
  // Gives each document its own name, such as help:HELP.md.
  window->setObjectName(QStringLiteral("help:") + file_name);
  window->text_area()->setPlainText(markdown_to_text(QString::fromUtf8(bytes)));
  window->text_area()->setReadOnly(true);
  window->show();
}

// Writes the page piece by piece through one cursor, so the order of the calls below is the order
// of the text on screen.
void HelpMenu::show_about() {
  const auto& b = brand::brand();
  auto* window = new TextWindow(&window_, QStringLiteral("About ") + qs(b.PRODUCT_NAME), 520, 560);
  window->setObjectName(QStringLiteral("about"));
  QTextBrowser* area = window->text_area();
  // Links go through Dialogs like the prompts do, so scripted dialogs see them as well.
  QObject::connect(area, &QTextBrowser::anchorClicked, &window_,
                   [this](const QUrl& url) { ws_.feedback.dialogs().open_url(url); });

  QTextCursor cursor(area->document());
  // Passed with every plain piece: without a format, insertText() goes on in the cursor's current
  // one, and the words after a link would be links too.
  const QTextCharFormat plain;
  auto text = [&](const QString& s) { cursor.insertText(s, plain); };
  // The anchor and its address make the word clickable; colour and underline are set separately
  // because the anchor flag does not style the text.
  auto link = [&](const QString& word, const QString& href) {
    QTextCharFormat f;
    f.setAnchor(true);
    f.setAnchorHref(href);
    f.setForeground(QColor(QStringLiteral("#0b5cad")));
    f.setFontUnderline(true);
    cursor.insertText(word, f);
  };

  text(qs(b.PRODUCT_NAME + " \u2014 " + b.PRODUCT_TAGLINE + "\n"));
  // The lookup gets both the installed version and the app folder to work from.
  text(QStringLiteral("Version ") + find_version(installed_version(), app_folder()) + '\n');
  text(QStringLiteral("\n"));
  text(qs("Sold by " + b.VENDOR_NAME + " \u00B7 " + b.DOMAIN + "\n"));
  text(qs("Support: " + b.SUPPORT_EMAIL + "\n"));
  text(QStringLiteral("\n"));
  text(QStringLiteral("Credits and licence\n"));
  // The credits are written out by hand, not taken from the build, so adding, dropping or
  // relicensing a library means editing them here.
  text(qs(b.PRODUCT_NAME + " stands on the work of open-source projects: "));
  link(QStringLiteral("Qt"), QStringLiteral("https://www.qt.io/"));
  text(QStringLiteral(" (LGPL 3) for the windows, "));
  link(QStringLiteral("OpenSSL"), QStringLiteral("https://www.openssl.org/"));
  text(QStringLiteral(" (Apache 2.0) for the encryption, the "));
  link(QStringLiteral("Argon2"), QStringLiteral("https://github.com/P-H-C/phc-winner-argon2"));
  text(QStringLiteral(" reference library (CC0) for key derivation, "));
  link(QStringLiteral("nlohmann/json"), QStringLiteral("https://github.com/nlohmann/json"));
  text(QStringLiteral(" and "));
  link(QStringLiteral("pugixml"), QStringLiteral("https://pugixml.org/"));
  text(QStringLiteral(" (MIT) for reading files, and "));
  link(QStringLiteral("ICU"), QStringLiteral("https://icu.unicode.org/"));
  text(QStringLiteral(" (Unicode licence) for text handling. Each keeps its own licence; "
                      "thank you to their authors.\n"));
  text(qs("Your copy of " + b.PRODUCT_NAME + " is licensed to you by " + b.VENDOR_NAME +
          " for use on your own devices.\n"));
  text(QStringLiteral("\n"));
  text(QStringLiteral("What is in this version: see CHANGELOG.md in the app folder."));
  area->setReadOnly(true);
  window->show();
}

}  // namespace tarnu::gui
