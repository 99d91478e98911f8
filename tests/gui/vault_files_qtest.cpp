// Which vault the window opens: the command line's, else ~/vault.tarnu; its
// path in the title; another one from File > Open or the recent list.
#include <QDir>
#include <QMenu>
#include <QMenuBar>

#include "brand/brand.h"
#include "gui_test_util.h"
#include "preferences.h"
#include "vault_path.h"

using namespace tarnu;
using namespace tarnu::gui;
using namespace tarnu::gui::test;

namespace {

// Looked up by object name at any depth below the window; nullptr when there is none.
QMenu* recent_menu(TarnuGUI& w) { return w.findChild<QMenu*>(QStringLiteral("recent_vaults")); }

QStringList recent_items(TarnuGUI& w) {
  QMenu* m = recent_menu(w);
  // The menu is never popped up in these tests, so it is filled by hand. This also leaves fresh
  // actions in it, which the tests then trigger by index.
  w.menus().vault.fill_recent_menu(m);
  QStringList out;
  for (QAction* a : m->actions()) out << a->text();
  return out;
}

}  // namespace

class VaultFilesTest : public QObject {
  Q_OBJECT

 private slots:
  // Qt Test runs this once before the other slots. The temporary HOME keeps the default vault path
  // and the ~ shortening away from the real home folder.
  void initTestCase() { home_.emplace(); qputenv("HOME", home_->path().toUtf8()); }

  // Each row's values must follow the order and types of the columns. Rows that expect an error
  // leave the vault empty, and it is not compared for them.
  void commandLineArguments_data() {
    QTest::addColumn<QStringList>("args");
    QTest::addColumn<QString>("vault");  // relative to the working directory; empty: none
    QTest::addColumn<bool>("help");
    QTest::addColumn<QString>("error");
    QTest::newRow("none") << QStringList{} << QString() << false << QString();
    QTest::newRow("a vault") << QStringList{"work.tarnu"} << "work.tarnu" << false << QString();
    QTest::newRow("after --") << QStringList{"--", "-odd.tarnu"} << "-odd.tarnu" << false << QString();
    QTest::newRow("help") << QStringList{"--help"} << QString() << true << QString();
    QTest::newRow("two vaults") << QStringList{"a", "b"} << QString() << false
                                << "only one vault file can be given";
    QTest::newRow("unknown option") << QStringList{"--vault=x"} << QString() << false
                                    << "unknown option: --vault=x";
    QTest::newRow("empty name") << QStringList{""} << QString() << false << "the vault file name is empty";
  }
  void commandLineArguments() {
    QFETCH(QStringList, args);
    QFETCH(QString, vault);
    QFETCH(bool, help);
    QFETCH(QString, error);
    const GuiArguments a = parse_gui_arguments(args);
    QCOMPARE(a.error, error);
    QCOMPARE(a.help, help);
    if (error.isEmpty()) {
      QCOMPARE(a.vault.has_value(), !vault.isEmpty());
      // A relative name is resolved against the working directory, so "-odd.tarnu" after --
      // becomes that folder's path plus "/-odd.tarnu".
      if (a.vault) QCOMPARE(QString::fromStdString(*a.vault), QDir::current().absoluteFilePath(vault));
    }
  }

  // Started from the menu the working directory is anything; the vault is
  // the one in the home folder, and the title says which.
  void defaultsToTheHomeFolderAndNamesTheVault() {
    // The options must be built after HOME has been replaced, as the default path is derived from
    // it.
    QCOMPARE(QString::fromStdString(GuiOptions{}.vault_path), home_->path() + QStringLiteral("/vault.tarnu"));
    QCOMPARE(display_vault_path(home_->path().toStdString() + "/sub/v.tarnu"), QStringLiteral("~/sub/v.tarnu"));
    // A path outside the home folder is shown in full, which is also why the scratch vault's title
    // below has no ~.
    QCOMPARE(display_vault_path("/elsewhere/v.tarnu"), QStringLiteral("/elsewhere/v.tarnu"));
    Scratch s;
    OpenWindow w = open_window(s, QString::fromStdString(kPassword));
    QCOMPARE(w.window->windowTitle(),
             QString::fromStdString(s.vault()) + QStringLiteral(" \u2014 Tarnu - ") +
                 QString::fromStdString(brand::brand().PRODUCT_TAGLINE));
  }

  void opensAnotherVaultAndRemembersIt() {
    Scratch s;
    const std::string other = s.file("other.tarnu");
    add(*s.engine(), "first", "", "x");
    {
      // The inner scope destroys this engine before the window opens the same file.
      Tarnu t(kPassword, "argon2id", other);
      t.unlock();
      add(t, "second", "", "y");
    }
    OpenWindow w = open_window(s, QString::fromStdString(kPassword));
    TarnuGUI& win = *w.window;
    QCOMPARE(rows(win), QStringList{"first"});
    QCOMPARE(recent_items(win), QStringList{QString::fromStdString(s.vault())});

    // The scripted answers are used in this order: the file picked, then that vault's master
    // password.
    w.dialogs->files = {QString::fromStdString(other)};
    w.dialogs->texts = {QString::fromStdString(kPassword)};
    win.menus().vault.open_vault_dialog();
    QCOMPARE(w.dialogs->file_dialogs.back().first, QStringLiteral("Open a vault"));
    QVERIFY(!win.is_locked());
    QCOMPARE(rows(win), QStringList{"second"});
    QVERIFY(win.windowTitle().startsWith(QString::fromStdString(other) + QStringLiteral(" \u2014 ")));
    QCOMPARE(QString::fromStdString(win.engine()->vault_file()), QString::fromStdString(other));
    // Newest first, which the indexes used below depend on.
    QCOMPARE(recent_items(win), (QStringList{QString::fromStdString(other), QString::fromStdString(s.vault())}));

    // Back through the recent list; a cancelled password leaves it locked on
    // the vault chosen, its name in the title.
    w.dialogs->texts = {std::nullopt};
    // Index 1 is the first vault, according to the order just checked.
    recent_menu(win)->actions()[1]->trigger();
    QVERIFY(win.is_locked());
    QVERIFY(win.windowTitle().startsWith(QString::fromStdString(s.vault())));

    // A vault that is gone is said so and leaves the list.
    std::filesystem::remove(other);
    // Cleared so that the count below covers only the box for the missing vault.
    w.dialogs->boxes.clear();
    // Index 0 is still other.tarnu, because the test has not refilled the menu since recent_items
    // last ran.
    recent_menu(win)->actions()[0]->trigger();
    QCOMPARE(w.dialogs->boxes.size(), std::size_t{1});
    QCOMPARE(w.dialogs->boxes[0].text,
             QStringLiteral("There is no vault file at ") + QString::fromStdString(other) + '.');
    QCOMPARE(recent_items(win), QStringList{QString::fromStdString(s.vault())});
    // Choosing a missing vault must not create a new, empty one in its place.
    QVERIFY(!std::filesystem::exists(other));
    QVERIFY(w.dialogs->unexpected.empty());
  }

 private:
  // Holds the temporary home for as long as the test object lives; the folder is deleted with it.
  // It is empty until initTestCase runs.
  std::optional<QTemporaryDir> home_;
};

QTEST_MAIN(VaultFilesTest)
#include "vault_files_qtest.moc"
