// The Sync & Backup menu's backup items, driven through their menu actions with
// scripted answers; packages and vaults are checked on disk afterwards.
#include <QDate>
#include <QLocale>
#include <QMenuBar>

#include <cstdlib>
#include <filesystem>
#include <map>

#include "backup/backup_pkg.h"
#include "base/fileio.h"
#include "devices/devices.h"
#include "gui_test_util.h"

using namespace tarnu;
using namespace tarnu::gui;
using namespace tarnu::gui::test;
namespace fs = std::filesystem;

namespace {

// Gives a menu label as the user reads it, without the mnemonic marks Qt keeps in the text. A
// doubled ampersand stands for a real one, so it is parked as \x01 while the single ones are
// removed, then put back: "Sync && &Backup" becomes "Sync & Backup". Removing the single marks
// first would lose the real ampersand too.
QString plain(QString text) {
  return text.replace(QStringLiteral("&&"), QStringLiteral("\x01")).remove('&').replace('\x01', '&');
}

// Finds an action by its visible menu title and item label, both compared exactly after plain().
// Only direct items of the menu are looked at, not those of submenus. The result is null when
// nothing matches, which callers must check.
QAction* menu_item(TarnuGUI& w, const QString& menu, const QString& item) {
  for (QAction* m : w.menuBar()->actions())
    if (plain(m->text()) == menu)
      for (QAction* a : m->menu()->actions())
        if (plain(a->text()) == item) return a;
  return nullptr;
}

// Runs a menu item as a click would. A label that is not found fails the test here, before the
// null pointer is used. QVERIFY2 returns from this helper only, so the calling test function still
// runs on.
void trigger(TarnuGUI& w, const QString& item) {
  QAction* a = menu_item(w, QStringLiteral("Sync & Backup"), item);
  QVERIFY2(a != nullptr, qPrintable(item));
  a->trigger();
}

// Both labels end in the single character U+2026. Since menu_item() compares exactly, three
// separate dots would not match.
const QString kExport = QStringLiteral("Export backup package\u2026");
const QString kImport = QStringLiteral("Import backup package\u2026");

// A scratch vault with a recovery phrase and this device (the key file that
// TARNU_DEVICE_KEYS names) enrolled; `other` is a second enrolled device.
struct BackupScratch {
  Scratch s;
  std::string phrase;
  std::optional<DeviceIdentity> self, other;
  // With enroll_self false the device key file still exists and the variable still names it, but
  // the vault does not list the device. That separates "no identity" from "identity not enrolled"
  // in the tests below.
  BackupScratch(bool enroll_self = true) {
    self.emplace(DeviceIdentity::generate("this"));
    self->save(keys());
    other.emplace(DeviceIdentity::generate("other"));
    // Set afresh for each scratch vault, which also undoes a test that pointed the variable at
    // another path.
    qputenv("TARNU_DEVICE_KEYS", QByteArray::fromStdString(keys()));
    auto t = s.engine();
    // The phrase is set up before any export, so packages made from this vault also get a recovery
    // recipient besides the enrolled devices.
    phrase = t->setup_recovery();
    enroll_device(*t, other->card());
    if (enroll_self) enroll_device(*t, self->card());
  }
  std::string keys() const { return s.file("keys/device-keys.json"); }
  std::string pkg(const char* name = "b.tarnubak") const { return s.file(name); }
};

}  // namespace

// Each test builds its own BackupScratch, opens a window over it, queues answers in the scripted
// dialogs and triggers a menu item. It then checks the recorded boxes, prompts and questions.
// Where nothing may change, it compares file_tree() snapshots taken before and after, which hold
// paths and contents, so a stray new file fails as well as an altered one.
class BackupTest : public QObject {
  Q_OBJECT

 private slots:
  void itemsFollowTheSyncSlotAndNeedAnOpenVault() {
    BackupScratch b;
    OpenWindow w = open_window(b.s, QString::fromStdString(kPassword));
    QAction* ex = menu_item(*w.window, QStringLiteral("Sync & Backup"), kExport);
    QAction* im = menu_item(*w.window, QStringLiteral("Sync & Backup"), kImport);
    QVERIFY(ex && im);
    QCOMPARE(ex->objectName(), QStringLiteral("backup_export"));
    QVERIFY(ex->isEnabled());
    // The same action objects are checked again after locking, so the window must disable them in
    // place.
    w.window->locker().lock();
    QVERIFY(!ex->isEnabled());
    QVERIFY(!im->isEnabled());
  }

  void noDeviceIdentityWarnsAndTouchesNothing() {
    BackupScratch b;
    OpenWindow w = open_window(b.s, QString::fromStdString(kPassword));
    // Changed after the window has opened: the test passes only if the key file is looked up when
    // the item is triggered, not once at the start.
    qputenv("TARNU_DEVICE_KEYS", QByteArray::fromStdString(b.s.file("missing.json")));
    const auto before = file_tree(b.s.dir.path().toStdString());
    for (const QString& item : {kExport, kImport}) {
      w.dialogs->boxes.clear();
      trigger(*w.window, item);
      QCOMPARE(w.dialogs->boxes.size(), std::size_t{1});
      QCOMPARE(w.dialogs->boxes[0].kind, BoxKind::Warning);
      QCOMPARE(w.dialogs->boxes[0].text,
               QStringLiteral("No device identity yet. Create one from the command line first "
                              "(device-init), then enroll this device."));
    }
    // No file dialog was recorded, so the missing identity is reported before the user is asked to
    // pick a path.
    QVERIFY(w.dialogs->file_dialogs.empty());
    QCOMPARE(file_tree(b.s.dir.path().toStdString()), before);
  }

  void exportWritesThePackageAndShowsTheCodeOnce() {
    BackupScratch b;
    OpenWindow w = open_window(b.s, QString::fromStdString(kPassword));
    // Cancel: nothing shown, nothing written.
    w.dialogs->files = {std::nullopt};
    trigger(*w.window, kExport);
    QCOMPARE(w.dialogs->file_dialogs.back(),
             qMakePair(QStringLiteral("Export encrypted backup package"), QStringLiteral(".tarnubak")));
    QVERIFY(w.dialogs->boxes.empty());

    w.dialogs->files = {QString::fromStdString(b.pkg())};
    // The code is shown once and typed back: a slip first, then right.
    int shown = 0;
    // Answers each request to type the code back. The first answer leaves out the first of the
    // eight words and must be rejected. The second has all of them in capitals with doubled spaces
    // and must be accepted, so the comparison has to ignore case and the width of gaps.
    w.dialogs->text_responder = [&](const QString&) -> std::optional<QString> {
      ++shown;
      const QStringList words = w.dialogs->phrase_words.back();
      return shown == 1 ? QStringList(words.mid(1)).join(' ') : words.join(QStringLiteral("  ")).toUpper();
    };
    trigger(*w.window, kExport);
    QCOMPARE(shown, 2);
    // The boxes come in order: package written, mismatch, confirmed. The three recipients are this
    // device, the other enrolled device and the recovery phrase.
    QCOMPARE(w.dialogs->boxes.size(), std::size_t{3});
    QCOMPARE(w.dialogs->boxes[0].text,
             QStringLiteral("Backup package written with 3 recipients. It is ciphertext \u2014 store "
                            "or send it like a vault copy."));
    QCOMPARE(w.dialogs->boxes[1].text, QStringLiteral("That did not match. Type the eight words exactly as shown."));
    QCOMPARE(w.dialogs->boxes[2].text, QStringLiteral("Backup code confirmed."));
    const QString code_box = w.dialogs->prompts.back().prompt;
    QVERIFY(code_box.startsWith(QStringLiteral("YOUR BACKUP CODE \u2014 shown once, not stored anywhere:\n\n")));
    // Joined with single spaces, as in the form searched for on disk below.
    const QString code = w.dialogs->phrase_words.back().join(' ');
    QCOMPARE(code.split(' ').size(), 8);
    QVERIFY(code_box.endsWith(QStringLiteral(
        "\n\nOpening this backup outside the app needs BOTH your recovery phrase AND this code. Write "
        "the code down and keep it somewhere different from the phrase.\n\nNow type it back to confirm:")));
    // The responder is dropped once the code is confirmed, so later prompts are not answered with
    // backup words.
    w.dialogs->text_responder = nullptr;
    // Looks through the contents of each file in the scratch directory, the new package and the
    // vault among them, to hold the dialog to its words "not stored anywhere".
    for (const auto& [path, bytes] : file_tree(b.s.dir.path().toStdString()))
      QVERIFY2(bytes.find(code.toStdString()) == std::string::npos, path.c_str());
    // The package is inspected from its path alone, with no phrase, code or device key passed in.
    const Json report = backup::inspect_package(b.pkg());
    QCOMPARE(report["signature_valid"].get<bool>(), true);
    QCOMPARE(report["source_device_id"].get<std::string>(), b.self->device_id());

    // Over the vault itself: refused in an error box, the vault untouched.
    const auto before = file_tree(b.s.dir.path().toStdString());
    // Emptied so that the count below covers this attempt alone and not the three boxes of the
    // successful export.
    w.dialogs->boxes.clear();
    w.dialogs->files = {QString::fromStdString(b.s.vault())};
    trigger(*w.window, kExport);
    QCOMPARE(w.dialogs->boxes.size(), std::size_t{1});
    QCOMPARE(w.dialogs->boxes[0].kind, BoxKind::Error);
    QVERIFY(w.dialogs->boxes[0].text.startsWith(QStringLiteral("refusing to write the backup package to")));
    QCOMPARE(file_tree(b.s.dir.path().toStdString()), before);
  }

  void exportFromAnUnenrolledDeviceShowsTheRefusal() {
    // The key file is there, so the missing-identity warning does not apply; the refusal must come
    // from the vault's own list of devices.
    BackupScratch b(false);
    OpenWindow w = open_window(b.s, QString::fromStdString(kPassword));
    w.dialogs->files = {QString::fromStdString(b.pkg())};
    trigger(*w.window, kExport);
    QCOMPARE(w.dialogs->boxes.size(), std::size_t{1});
    QCOMPARE(w.dialogs->boxes[0].kind, BoxKind::Error);
    QVERIFY(w.dialogs->boxes[0].text.startsWith(QStringLiteral("this device is not enrolled in the vault")));
    // A refused export must not leave a partial or empty package at the chosen path.
    QVERIFY(!path_exists(b.pkg()));
  }

  void importByThisDeviceReplacesTheVaultOnDisk() {
    BackupScratch b;
    {
      // The entry "later" is added after the export, so the package lacks it. Its absence at the
      // end is what shows that the restored vault is really in place.
      auto t = b.s.engine();
      (void)backup::export_package(*t, *b.self, b.pkg());
      add(*t, "later", "", "x");
    }
    // The vault's bytes just before the import, to be compared with the copy the import must keep
    // beside it.
    const std::string replaced = *read_file(b.s.vault());
    OpenWindow w = open_window(b.s, QString::fromStdString(kPassword));
    w.dialogs->files = {std::nullopt};
    trigger(*w.window, kImport);
    QCOMPARE(w.dialogs->file_dialogs.back(),
             qMakePair(QStringLiteral("Import encrypted backup package"),
                       QStringLiteral("Tarnu backup package (*.tarnubak);;All files (*.*)")));
    QVERIFY(w.dialogs->boxes.empty());

    w.dialogs->files = {QString::fromStdString(b.pkg())};
    w.dialogs->yes_no = {true};  // replace the vault
    trigger(*w.window, kImport);
    // One prompt in total means the package was opened with this device's key, without asking for
    // the recovery phrase.
    QVERIFY(w.dialogs->prompts.size() == 1);  // only the start's password prompt
    QCOMPARE(w.dialogs->boxes.size(), std::size_t{1});
    QCOMPARE(w.dialogs->boxes[0].text,
             QStringLiteral("Backup imported (via device:") + QString::fromStdString(b.self->device_id()) +
                 QStringLiteral("). The vault on disk has been replaced \u2014 restart the app to use "
                                "the restored vault."));
    // Exactly one file must carry the pre-import name and hold the old vault byte for byte, so the
    // replaced state can still be recovered.
    int kept = 0;
    for (const auto& [path, bytes] : file_tree(b.s.dir.path().toStdString()))
      if (path.find("vault.tarnu.pre-import-") != std::string::npos && bytes == replaced) ++kept;
    QCOMPARE(kept, 1);
    // Opened afresh from disk, since the running window still has the earlier vault loaded and is
    // told to restart.
    Tarnu reopened(kPassword, "argon2id", b.s.vault());
    QVERIFY_THROWS_EXCEPTION(NotFoundError, reopened.get_entry("later"));
  }

  void importAsksForThePhraseOnlyWhenThisDeviceIsNoRecipient() {
    // Exported by the other device before this one was enrolled: the source
    // checks pass, but this device holds no key for it.
    BackupScratch b(false);
    std::string code;
    {
      auto t = b.s.engine();
      code = *backup::export_package(*t, *b.other, b.pkg()).backup_code;
      // Enrolled only after the export. The device is now known to the vault, yet the package was
      // sealed without a recipient entry for it.
      enroll_device(*t, b.self->card());
    }
    OpenWindow w = open_window(b.s, QString::fromStdString(kPassword));
    const std::size_t start_prompts = w.dialogs->prompts.size();

    // A cancelled phrase prompt ends quietly.
    w.dialogs->files = {QString::fromStdString(b.pkg())};
    // A cancelled phrase must end the import at once: one more prompt than at the start, so the
    // backup code is not asked for.
    w.dialogs->texts = {std::nullopt};
    const auto before = file_tree(b.s.dir.path().toStdString());
    trigger(*w.window, kImport);
    QCOMPARE(w.dialogs->prompts.size(), start_prompts + 1);
    QCOMPARE(w.dialogs->prompts.back().prompt,
             QStringLiteral("This device cannot open that package directly.\nRecovery phrase:"));
    QVERIFY(w.dialogs->prompts.back().masked);
    QVERIFY(w.dialogs->boxes.empty());
    QCOMPARE(file_tree(b.s.dir.path().toStdString()), before);

    // Phrase and code: imported by the recovery recipient.
    w.dialogs->files = {QString::fromStdString(b.pkg())};
    // Two answers in the order of the prompts, phrase and then code. The code is given in capitals
    // to check that import, like the confirmation at export, accepts either case.
    w.dialogs->texts = {QString::fromStdString(b.phrase), QString::fromStdString(code).toUpper()};
    w.dialogs->yes_no = {true};
    trigger(*w.window, kImport);
    QCOMPARE(w.dialogs->prompts.back().prompt,
             QStringLiteral("Backup code (8 words \u2014 needed for newer backups; leave empty for older ones):"));
    // The phrase prompt is masked and the code prompt is not, so both settings are pinned.
    QVERIFY(!w.dialogs->prompts.back().masked);
    QCOMPARE(w.dialogs->boxes.size(), std::size_t{1});
    QVERIFY2(w.dialogs->boxes[0].text.startsWith(QStringLiteral("Backup imported (via recovery).")),
             qPrintable(w.dialogs->boxes[0].text));
    QVERIFY(w.dialogs->unexpected.empty());
  }

  // A package replaces the whole vault: before it does, the user sees what
  // each side holds, and No leaves every file as it was.
  void importAsksBeforeReplacingTheVault() {
    BackupScratch b;
    {
      auto t = b.s.engine();
      add(*t, "one", "", "x");
      add(*t, "two", "", "x");
      (void)backup::export_package(*t, *b.self, b.pkg());
      // Added after the export, so the two sides differ: four entries in the vault against two in
      // the package. The question must show each number on the right side.
      add(*t, "three", "", "x");
      add(*t, "four", "", "x");
    }
    OpenWindow w = open_window(b.s, QString::fromStdString(kPassword));
    const auto before = file_tree(b.s.dir.path().toStdString());
    // The C locale keeps the month name in English whatever the machine's language, matching the
    // text the dialog shows.
    const QString today = QLocale::c().toString(QDate::currentDate(), QStringLiteral("d MMM yyyy"));
    w.dialogs->files = {QString::fromStdString(b.pkg())};
    w.dialogs->yes_no = {false};
    trigger(*w.window, kImport);
    QCOMPARE(w.dialogs->questions.size(), std::size_t{1});
    QCOMPARE(w.dialogs->questions[0].second,
             QStringLiteral("Replace this vault (4 entries, changed today) with the backup of ") + today +
                 QStringLiteral(" (2 entries)?"));
    QVERIFY(w.dialogs->boxes.empty());
    QCOMPARE(file_tree(b.s.dir.path().toStdString()), before);
    QCOMPARE(w.window->status_text(), QStringLiteral("Nothing imported"));

    // The file is queued again because the first run used up its answer. This time Yes goes
    // through, and the reopened vault holds the package's two entries.
    w.dialogs->files = {QString::fromStdString(b.pkg())};
    w.dialogs->yes_no = {true};
    trigger(*w.window, kImport);
    QCOMPARE(w.dialogs->boxes.size(), std::size_t{1});
    QVERIFY(w.dialogs->boxes[0].text.startsWith(QStringLiteral("Backup imported")));
    Tarnu reopened(kPassword, "argon2id", b.s.vault());
    QCOMPARE(reopened.list_entries().size(), std::size_t{2});
    QVERIFY(w.dialogs->unexpected.empty());
  }

  void tamperedOrRevokedPackagesAreRefusedWithoutAskingForThePhrase() {
    BackupScratch b;
    {
      // Both packages are made while both devices are still enrolled, so the later refusal of the
      // other device's package comes from the revocation and not from a bad export.
      auto t = b.s.engine();
      (void)backup::export_package(*t, *b.other, b.pkg("other.tarnubak"));
      (void)backup::export_package(*t, *b.self, b.pkg());
    }
    Json p = json_loads(*read_file(b.pkg()));
    // One second is added to a signed value. The file stays well-formed JSON of the right shape,
    // so only the signature check can catch it.
    p["created_at"] = p["created_at"].get<int64_t>() + 1;
    atomic_replace(b.pkg("t.tarnubak"), dumps(p, JsonForm::Indented));
    {
      auto t = b.s.engine();
      revoke_device(*t, b.other->device_id());
    }
    OpenWindow w = open_window(b.s, QString::fromStdString(kPassword));
    const std::size_t start_prompts = w.dialogs->prompts.size();
    const auto before = file_tree(b.s.dir.path().toStdString());
    struct Case {
      const char* file;
      QString message;
    };
    const Case cases[] = {
        {"t.tarnubak", QStringLiteral("package signature does not verify \u2014 it was tampered with or "
                                      "re-signed by another key")},
        {"other.tarnubak", QStringLiteral("the package's source device has been REVOKED \u2014 refusing its packages")},
    };
    for (const Case& c : cases) {
      w.dialogs->boxes.clear();
      w.dialogs->files = {QString::fromStdString(b.pkg(c.file))};
      trigger(*w.window, kImport);
      // The prompt count has not moved: the checks on the package come before any request for the
      // phrase, so a refused package cannot get the user to type it.
      QCOMPARE(w.dialogs->prompts.size(), start_prompts);
      QCOMPARE(w.dialogs->boxes.size(), std::size_t{1});
      QCOMPARE(w.dialogs->boxes[0].kind, BoxKind::Error);
      QCOMPARE(w.dialogs->boxes[0].text, c.message);
    }
    QCOMPARE(file_tree(b.s.dir.path().toStdString()), before);
  }
};

// Generates main(), which creates the application object and runs the private slots as tests. The
// moc include after it is needed because the Q_OBJECT class is defined in this source file rather
// than in a header.
QTEST_MAIN(BackupTest)
#include "backup_qtest.moc"
