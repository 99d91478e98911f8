// A first start on a new machine after the old one was lost: the window
// offers to restore the vault from a backup package, and does it with the
// old device's fingerprint, the recovery phrase and code, then the master
// password, making this machine's device identity on the way.
#include "backup/backup_pkg.h"
#include "devices/devices.h"
#include "gui_test_util.h"

using namespace tarnu;
using namespace tarnu::gui;
using namespace tarnu::gui::test;

namespace {

// The lost machine: its vault with a recovery phrase, its device enrolled,
// and the package it exported.
struct LostMachine {
  Scratch s;
  std::string phrase, code, fingerprint;
  LostMachine() {
    DeviceIdentity old = DeviceIdentity::generate("old laptop");
    auto t = s.engine();
    phrase = t->setup_recovery();
    enroll_device(*t, old.card());
    add(*t, "github", "me", "pw-1");
    add(*t, "mail", "", "pw-2");
    code = *backup::export_package(*t, old, package()).backup_code;
    fingerprint = old.fingerprint();
  }
  std::string package() const { return s.file("lost.tarnubak"); }
};

}  // namespace

class RestoreTest : public QObject {
  Q_OBJECT

 private slots:
  void firstStartRestoresFromABackupPackage_data() {
    QTest::addColumn<QString>("typed");  // "right", "empty" or "wrong"
    QTest::newRow("fingerprint typed") << "right";
    QTest::newRow("the package's own, after the warning") << "empty";
    QTest::newRow("a wrong fingerprint") << "wrong";
  }
  void firstStartRestoresFromABackupPackage() {
    QFETCH(QString, typed);
    LostMachine lost;
    Scratch fresh;
    const std::string keys = fresh.file("keys/device-keys.json");
    qputenv("TARNU_DEVICE_KEYS", QByteArray::fromStdString(keys));
    auto dialogs = std::make_unique<ScriptedDialogs>();
    ScriptedDialogs* d = dialogs.get();
    d->choices = {1};  // Restore from a backup package
    d->files = {QString::fromStdString(lost.package())};
    QString fingerprint = QString::fromStdString(lost.fingerprint);
    if (typed == "empty") {
      fingerprint.clear();
      d->yes_no = {true};
    }
    if (typed == "wrong") fingerprint = QString(fingerprint).replace(0, 4, QStringLiteral("0000"));
    d->texts = {fingerprint, QString::fromStdString(lost.phrase), QString::fromStdString(lost.code),
                QString::fromStdString(kPassword)};
    if (typed == "wrong") d->choices.push_back(2);  // offered again: Cancel
    GuiOptions o;
    o.vault_path = fresh.vault();
    o.preferences_path = fresh.prefs();
    TarnuGUI win(std::move(dialogs), std::move(o));
    const bool started = win.start();

    QCOMPARE(d->choice_questions[0].second,
             QStringLiteral("There is no vault at ") + QString::fromStdString(fresh.vault()) +
                 QStringLiteral(" yet.\n\nCreate a new, empty vault, or restore one from a backup "
                                "package (after losing a device, say)? [Create a new vault/Restore "
                                "from a backup package/Cancel]"));
    QCOMPARE(d->file_dialogs[0].first, QStringLiteral("Choose the backup package to restore"));
    if (typed == "wrong") {
      QVERIFY(!started);
      QCOMPARE(d->boxes.size(), std::size_t{1});
      QCOMPARE(d->boxes[0].text, QStringLiteral("source fingerprint does not match the one supplied "
                                                "independently \u2014 refusing the package"));
      QVERIFY(!path_exists(fresh.vault()));
      QCOMPARE(d->choice_questions.size(), std::size_t{2});
      return;
    }
    QVERIFY(started);
    if (typed == "empty") {
      QCOMPARE(d->questions.size(), std::size_t{1});
      QVERIFY(d->questions[0].second.contains(QString::fromStdString(lost.fingerprint)));
      QVERIFY(d->questions[0].second.contains(QStringLiteral("Anyone can make a package")));
    }
    QCOMPARE(d->prompts[1].prompt, QStringLiteral("Open the backup with your recovery phrase.\nRecovery phrase:"));
    QVERIFY(d->prompts[1].masked);
    QCOMPARE(d->prompts[3].prompt, QStringLiteral("Enter Master Password:"));
    QCOMPARE(d->boxes.size(), std::size_t{1});
    QCOMPARE(d->boxes[0].text, QStringLiteral("Backup restored (via recovery). Next, enter the master "
                                              "password of the restored vault."));
    QCOMPARE(rows(win), (QStringList{"github (me)", "mail"}));
    // This machine now has an identity of its own, ready to be enrolled.
    const DeviceIdentity made = DeviceIdentity::load(keys);
    QVERIFY(made.fingerprint() != lost.fingerprint);
    QVERIFY(d->unexpected.empty());
  }
};

QTEST_MAIN(RestoreTest)
#include "restore_qtest.moc"
