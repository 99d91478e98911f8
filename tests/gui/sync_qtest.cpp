// The Sync & Backup menu's sync items (status, push, pull), driven through
// their menu actions with scripted dialogs; two vault folders share one sync
// folder and the files are checked on disk afterwards.
#include <QMenuBar>

#include <filesystem>
#include <map>

#include "base/fileio.h"
#include "devices/devices.h"
#include "gui_test_util.h"

#include <QMessageBox>
#include "sync/state.h"
#include "sync/vault_sync.h"

using namespace tarnu;
using namespace tarnu::gui;
using namespace tarnu::gui::test;
namespace fs = std::filesystem;

namespace {

// Strips the mnemonic marks from a menu text. In Qt a single & marks the shortcut letter and &&
// stands for a real ampersand, so the doubled ones are parked as \x01 while the single ones are
// removed. "Sync && &Backup" becomes "Sync \x01 &Backup", then "Sync \x01 Backup", then "Sync &
// Backup".
QString plain(QString text) {
  return text.replace(QStringLiteral("&&"), QStringLiteral("\x01")).remove('&').replace('\x01', '&');
}

// Finds an item by the text a person reads, so a moved shortcut letter does not break the tests.
// Gives nullptr when the menu or the item is missing; the action stays owned by the window.
QAction* sync_item(TarnuGUI& w, const QString& item) {
  for (QAction* m : w.menuBar()->actions())
    if (plain(m->text()) == QStringLiteral("Sync & Backup"))
      for (QAction* a : m->menu()->actions())
        if (plain(a->text()) == item) return a;
  return nullptr;
}

// These must equal the menu texts after plain() has run. The ellipsis is the single character
// U+2026; three dots would not match.
const QString kStatus = QStringLiteral("Sync status\u2026");
const QString kPush = QStringLiteral("Sync push");
const QString kPull = QStringLiteral("Sync pull");
const QString kMerge = QStringLiteral("Merge with synced copy\u2026");
const QString kSnapshots = QStringLiteral("Snapshots\u2026");
const QString kConfigure = QStringLiteral("Configure sync folder\u2026");

// Runs a menu item and returns the one box it showed.
Box run_item(OpenWindow& w, const QString& item) {
  // The box list grows over the life of the window, so only the difference tells what this one
  // item showed.
  const std::size_t before = w.dialogs->boxes.size();
  QAction* a = sync_item(*w.window, item);
  // A missing item comes back as an Error box naming it, so the caller's comparison fails with a
  // readable text instead of a null dereference.
  if (a == nullptr) return {BoxKind::Error, {}, QStringLiteral("no item ") + item};
  a->trigger();
  // Both no box and several boxes count as a failure. Yes/no questions are recorded in a separate
  // list and do not count here.
  if (w.dialogs->boxes.size() != before + 1)
    return {BoxKind::Error, {}, QStringLiteral("boxes shown: ") + QString::number(w.dialogs->boxes.size() - before)};
  return w.dialogs->boxes.back();
}

// Device A: a vault with one entry, its device key file, configured on the
// shared folder and pushed. Device B: configured on the same folder with no
// vault yet; its first pull brings A's.
struct TwoDevices {
  Scratch a, b;
  QTemporaryDir shared;
  // Device A's identity, empty until the constructor body fills it; a_publishes pushes with it
  // again.
  std::optional<DeviceIdentity> id;
  TwoDevices() {
    id.emplace(DeviceIdentity::generate("a"));
    id->save(a.file("keys/device-keys.json"));
    // The variable belongs to the whole process. Setting it in each fixture also undoes what an
    // earlier test left there; a test that wants another key file must set it after building the
    // fixture.
    qputenv("TARNU_DEVICE_KEYS", QByteArray::fromStdString(a.file("keys/device-keys.json")));
    // The order matters from here on: the entry must be in the vault before the push so that
    // generation 1 holds it, and the folder must hold a generation before B can pull one. Both
    // devices end up at generation 1.
    add(*a.engine(), "mail", "me", "pw-one-1234");
    VaultSync(a.vault()).configure(folder());
    VaultSync(a.vault()).push(*id);
    VaultSync(b.vault()).configure(folder());
    VaultSync(b.vault()).pull();  // into an empty folder: takes A's vault, pins A's key
  }
  std::string folder() const { return shared.path().toStdString(); }
  // A publishes one more entry.
  void a_publishes(const std::string& service) {
    // Goes through a fresh engine on A's file, not through a window. The first call after the
    // fixture makes generation 2, and "bank" gets the password "pw-bank-1234".
    add(*a.engine(), service, "me", "pw-" + service + "-1234");
    VaultSync(a.vault()).push(*id);
  }
};

}  // namespace

// Each test builds its own scratch folders, so no vault or sync folder is carried over; the key
// file variable is the one setting they share.
class SyncTest : public QObject {
  Q_OBJECT

 private slots:
  void itemsComeBeforeTheBackupItemsAndNeedAnOpenVault() {
    Scratch s;
    OpenWindow w = open_window(s, QString::fromStdString(kPassword));
    QVERIFY(w.started);
    for (const QString& item : {kStatus, kPush, kPull}) {
      QAction* a = sync_item(*w.window, item);
      // A failed check returns from the test, so the next line never sees a null action.
      QVERIFY2(a != nullptr, qPrintable(item));
      QVERIFY(a->isEnabled());
    }
    // Locking must leave the items in the menu but disabled. The loop below may dereference the
    // result because the loop above has already found all three.
    w.window->locker().lock();
    for (const QString& item : {kStatus, kPush, kPull}) QVERIFY(!sync_item(*w.window, item)->isEnabled());
  }

  void statusOfAnUnconfiguredVaultShowsTheSingleLine() {
    Scratch s;
    OpenWindow w = open_window(s, QString::fromStdString(kPassword));
    const Box box = run_item(w, kStatus);
    // An unconfigured vault is an ordinary answer for status, hence Information, while pull cannot
    // do its work and reports an Error.
    QCOMPARE(box.kind, BoxKind::Information);
    QCOMPARE(box.title, QStringLiteral("Tarnu"));
    QCOMPARE(box.text, QStringLiteral("Sync is not set up: choose a sync folder first."));
    // Pull and push refuse with the driver's message.
    const Box pull = run_item(w, kPull);
    QCOMPARE(pull.kind, BoxKind::Error);
    QCOMPARE(pull.text, QStringLiteral("sync is not configured \u2014 run sync-configure"));
    QVERIFY(w.dialogs->unexpected.empty());
  }

  void pushWithoutADeviceIdentityWarnsAndTouchesNothing() {
    TwoDevices d;
    // Nothing creates this path. It has to be set after the fixture, whose constructor needs A's
    // real key file for its own push.
    qputenv("TARNU_DEVICE_KEYS", QByteArray::fromStdString(d.a.file("nowhere/keys.json")));
    OpenWindow w = open_window(d.a, QString::fromStdString(kPassword));
    // Gives the push something to publish; without it an untouched folder would prove nothing.
    add(*w.window->engine(), "bank", "me", "pw-two-1234");
    const std::map<std::string, std::string> folder = file_tree(d.folder());
    const Box box = run_item(w, kPush);
    QCOMPARE(box.kind, BoxKind::Warning);
    QCOMPARE(box.text, QStringLiteral("No device identity yet. Create one from the command line "
                                      "first (device-init), then enroll this device."));
    QVERIFY(file_tree(d.folder()) == folder);
  }

  void pushAndStatusAreSaidInSentences() {
    TwoDevices d;
    OpenWindow w = open_window(d.a, QString::fromStdString(kPassword));
    add(*w.window->engine(), "bank", "me", "pw-two-1234");
    const Box ahead = run_item(w, kStatus);
    // Only the beginning is compared, because the text goes on with the shared folder's path,
    // which differs on every run.
    QVERIFY2(ahead.text.startsWith(QStringLiteral("Ahead: this vault has changes to push.\n\n"
                                                  "This device last took generation 1; the folder is "
                                                  "at generation 1.\nFolder: ")),
             qPrintable(ahead.text));
    for (const char* member : {"provider_root", "accepted_generation", "state:", "{"})
      QVERIFY2(!ahead.text.contains(QLatin1String(member)), qPrintable(ahead.text));  // no raw map

    const Box pushed = run_item(w, kPush);
    QCOMPARE(pushed.kind, BoxKind::Information);
    // The fixture pushed generation 1, so the window's push makes the next one.
    QCOMPARE(pushed.text, QStringLiteral("Pushed generation 2."));
    QVERIFY(run_item(w, kStatus).text.startsWith(QStringLiteral("In sync: this vault is the synced copy.")));
    QVERIFY(w.dialogs->unexpected.empty());
  }

  void pullReopensTheWindowOnThePulledVault() {
    TwoDevices d;
    // The window must unlock B's vault before A publishes, so that it holds generation 1 in memory
    // while the pull replaces the file beneath it.
    OpenWindow w = open_window(d.b, QString::fromStdString(kPassword));
    QCOMPARE(rows(*w.window).size(), 1);
    d.a_publishes("bank");
    const Box pulled = run_item(w, kPull);
    QCOMPARE(pulled.kind, BoxKind::Information);
    // The snapshot's name stands between the two checked parts and is not known beforehand, so the
    // text is compared from both ends.
    QVERIFY2(pulled.text.startsWith(QStringLiteral("Pulled generation 2. This device's previous copy "
                                                   "was kept as snapshot ")),
             qPrintable(pulled.text));
    QVERIFY2(pulled.text.endsWith(QStringLiteral("\n\nThe vault changed on disk "
                                                 "\u2014 the window now shows the pulled copy.")),
             qPrintable(pulled.text));
    // The list shows A's new entry, and a save from the window keeps it: the
    // engine that unlocked the old copy is gone.
    QCOMPARE(rows(*w.window).size(), 2);
    const Box again = run_item(w, kPull);
    QCOMPARE(again.text, QStringLiteral("Nothing new: this vault already is generation 2 of the synced copy."));
    add(*w.window->engine(), "shop", "me", "pw-three-1234");
    // Read from disk by a fresh engine: mail, bank and shop. Had the save come from the engine
    // with the old copy, bank would be missing and the count would be 2.
    QCOMPARE(d.b.engine()->list_entries().size(), std::size_t{3});
    QVERIFY(w.dialogs->unexpected.empty());
  }

  void pullOverALocalChangeRefusesAndOverwritesNothing() {
    TwoDevices d;
    OpenWindow w = open_window(d.b, QString::fromStdString(kPassword));
    add(*w.window->engine(), "local-only", "me", "pw-local-1234");
    d.a_publishes("bank");
    // Taken after the local entry is saved, since that save itself changes B's folder. Both sides
    // have now moved on from generation 1.
    const std::map<std::string, std::string> before = file_tree(d.b.dir.path().toStdString());
    w.dialogs->yes_no = {false};  // the merge it offers is declined
    const Box box = run_item(w, kPull);
    QCOMPARE(w.dialogs->questions.size(), std::size_t{1});
    QVERIFY(w.dialogs->questions.back().second.endsWith(QStringLiteral("Merge the two sides instead? You see what the "
                                                                       "merge will change before anything is written.")));
    // Declining the merge still ends in the refusal, which is the one box run_item expects.
    QCOMPARE(box.kind, BoxKind::Error);
    QCOMPARE(box.text, QStringLiteral("this device's vault changed since the last accepted sync \u2014 "
                                      "pulling would overwrite it. Push first, or force with a human "
                                      "unlock (the current copy is snapshotted before any overwrite)."));
    QVERIFY(file_tree(d.b.dir.path().toStdString()) == before);
    w.window->page().refresh();
    // The rows are mail and local-only; A's bank has not come in.
    QCOMPARE(rows(*w.window).size(), 2);
  }

  void aDivergedPullOffersTheMergeWhichShowsWhatChangesThenKeepsBothSides() {
    TwoDevices d;
    const DeviceIdentity b_id = DeviceIdentity::generate("b");
    b_id.save(d.b.file("keys/device-keys.json"));
    // The fixture left the variable on A's key file. B needs its own identity here because the
    // merge also pushes.
    qputenv("TARNU_DEVICE_KEYS", QByteArray::fromStdString(d.b.file("keys/device-keys.json")));
    OpenWindow w = open_window(d.b, QString::fromStdString(kPassword));
    add(*w.window->engine(), "desk-only", "me", "pw-desk-1234");
    d.a_publishes("laptop-only");
    // Declined at the summary: nothing is written anywhere.
    const std::map<std::string, std::string> vault_before = file_tree(d.b.dir.path().toStdString());
    const std::map<std::string, std::string> folder_before = file_tree(d.folder());
    // The first answer accepts the merge offered by the pull, the second declines at the summary.
    w.dialogs->yes_no = {true, false};
    // Triggered directly because this step checks the questions, and run_item would insist on
    // exactly one box.
    sync_item(*w.window, kPull)->trigger();
    QCOMPARE(w.dialogs->questions.size(), std::size_t{2});
    const QString summary = w.dialogs->questions.back().second;
    QVERIFY2(summary.contains(QStringLiteral("Kept from this device 1: desk-only (me)")), qPrintable(summary));
    QVERIFY2(summary.contains(QStringLiteral("Taken from the synced copy 1: laptop-only (me)")), qPrintable(summary));
    QVERIFY2(summary.endsWith(QStringLiteral("Merge and push now?")), qPrintable(summary));
    QVERIFY(file_tree(d.b.dir.path().toStdString()) == vault_before);
    QVERIFY(file_tree(d.folder()) == folder_before);
    // Runs only when the variable names a folder. That folder must already exist, or saving the
    // picture fails the test.
    if (const QByteArray dir = qgetenv("TARNU_SCREENSHOT_DIR"); !dir.isEmpty()) {
      // What a person sees, rendered by the real message box.
      QMessageBox box(QMessageBox::Question, QStringLiteral("Tarnu"), summary, QMessageBox::Yes | QMessageBox::No);
      box.show();
      // Keeps the event loop running so the box is painted before it is grabbed.
      QTest::qWait(300);
      QVERIFY(box.grab().save(QString::fromUtf8(dir) + QStringLiteral("/merge_summary.png")));
    }
    // Accepted from the menu item: merged, pushed, and the window shows it.
    w.dialogs->yes_no = {true};
    const Box merged = run_item(w, kMerge);
    QCOMPARE(merged.kind, BoxKind::Information);
    // Generation 1 came from the fixture and 2 from A's laptop-only entry, so the merge is
    // published as 3.
    QVERIFY2(merged.text.startsWith(QStringLiteral("Merged and pushed as generation 3.")), qPrintable(merged.text));
    QVERIFY2(merged.text.endsWith(QStringLiteral("the window now shows the merged copy.")), qPrintable(merged.text));
    // The shared mail plus desk-only and laptop-only.
    QCOMPARE(rows(*w.window).size(), 3);
    QCOMPARE(json_str(VaultSync(d.b.vault()).status(), "state"), std::string("in-sync"));
    // The laptop can follow plainly (its pull would first need the desktop enrolled).
    QCOMPARE(json_str(VaultSync(d.a.vault()).status(), "state"), std::string("behind"));
    // Snapshots show time, device and entry count.
    const Box shots = run_item(w, kSnapshots);
    QVERIFY2(shots.text.contains(QStringLiteral(" \u00b7 3 entries \u00b7 ")), qPrintable(shots.text));
    // The line break and indent after the heading require at least one snapshot to be listed under
    // it.
    QVERIFY2(shots.text.contains(QStringLiteral("On this device (taken before each overwrite):\n  ")), qPrintable(shots.text));
    QVERIFY(w.dialogs->unexpected.empty());
  }

  void configureTakesTheFolderFromThePicker() {
    Scratch s;
    QTemporaryDir shared;
    OpenWindow w = open_window(s, QString::fromStdString(kPassword));
    w.dialogs->files = {shared.path()};
    const Box box = run_item(w, kConfigure);
    QCOMPARE(box.kind, BoxKind::Information);
    QVERIFY2(box.text.startsWith(QStringLiteral("Sync configured: folder ") + shared.path()), qPrintable(box.text));
    // The state keeps the resolved path, while the box repeats the path as picked. The two differ
    // when the temporary folder is reached through a symbolic link, so the expected value is made
    // canonical too.
    QCOMPARE(json_str(json_member(*load_state(s.vault()), "provider"), "root"),
             fs::canonical(shared.path().toStdString()).string());
    QVERIFY(w.dialogs->unexpected.empty());
  }
};

// Supplies main() with a QApplication. The moc output is included below because the Q_OBJECT class
// is declared in this source file.
QTEST_MAIN(SyncTest)
#include "sync_qtest.moc"
