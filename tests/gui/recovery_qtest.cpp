// A forgotten master password in the desktop program: the recovery phrase
// opens the vault and a new master password (typed twice) replaces the old
// one, from the start-up prompt and from the locked page. Afterwards a fresh
// engine proves which passwords open the vault file and its rolling backup.
#include <QPushButton>

#include <filesystem>

#include "gui_test_util.h"

using namespace tarnu;
using namespace tarnu::gui;
using namespace tarnu::gui::test;

namespace {

const QString kNew = QStringLiteral("a brand new master pw");
// A valid phrase (words and checksum) that belongs to no vault here.
const QString kOtherPhrase =
    QStringLiteral("legal winner thank year wave sausage worth useful legal winner thank yellow");

// Whether `password` opens the vault file at `path`.
bool opens(const std::string& path, const QString& password) {
  try {
    Tarnu t(password.toStdString(), "argon2id", path);
    t.set_create_when_missing(false);
    t.unlock();
    return true;
  } catch (const WrongPassword&) {
    return false;
  }
}

struct Started {
  std::unique_ptr<TarnuGUI> window;
  ScriptedDialogs* dialogs = nullptr;
  bool started = false;
};

// The window over the scratch vault, every prompt and question answered from
// the given queues from the very first one.
Started start(const Scratch& s, std::vector<std::optional<QString>> texts, std::deque<bool> yes_no) {
  auto dialogs = std::make_unique<ScriptedDialogs>();
  for (auto& t : texts) dialogs->texts.push_back(std::move(t));
  dialogs->yes_no = std::move(yes_no);
  Started w;
  w.dialogs = dialogs.get();
  GuiOptions o;
  o.vault_path = s.vault();
  o.preferences_path = s.prefs();
  w.window = std::make_unique<TarnuGUI>(std::move(dialogs), std::move(o));
  w.started = w.window->start();
  return w;
}

// What the window asked that no answer was queued for.
QString unexpected(const ScriptedDialogs& d) {
  QStringList out;
  for (const QString& u : d.unexpected) out << u;
  return out.join(QStringLiteral("; "));
}

QStringList box_texts(const ScriptedDialogs& d) {
  QStringList out;
  for (const Box& b : d.boxes) out << b.text;
  return out;
}

}  // namespace

class RecoveryTest : public QObject {
  Q_OBJECT

  // A vault with two entries and a recovery phrase, saved again after the
  // phrase was set so that its rolling backup opens with the old password.
  QString make_vault(const Scratch& s, bool with_phrase = true) {
    auto t = s.engine();
    add(*t, "github", "alice", "hunter2");
    QString phrase;
    if (with_phrase) phrase = QString::fromStdString(t->setup_recovery());
    add(*t, "mail", "bob", "pw");
    return phrase;
  }

  void expect_only_new_password_opens(const Scratch& s) {
    QVERIFY(!opens(s.vault(), QString::fromStdString(kPassword)));
    QVERIFY(opens(s.vault(), kNew));
    QVERIFY(!opens(s.vault() + ".bak", QString::fromStdString(kPassword)));
    QVERIFY(opens(s.vault() + ".bak", kNew));
  }

 private slots:
  void wrongPasswordAtStartOffersThePhrase() {
    Scratch s;
    const QString phrase = make_vault(s);
    QVERIFY(opens(s.vault() + ".bak", QString::fromStdString(kPassword)));
    auto w = start(s,
                   {QStringLiteral("not my password!"),
                    // a phrase of another vault, then this one pasted with stray blanks
                    kOtherPhrase, QStringLiteral("  ") + QString(phrase).replace(' ', "  ") + "\n",
                    // too short, then a mismatch, then the same twice
                    QStringLiteral("short"), kNew, kNew + "x", kNew, kNew},
                   {true});
    QVERIFY2(w.dialogs->unexpected.empty(), qPrintable(unexpected(*w.dialogs)));
    QVERIFY(w.started);
    QVERIFY(!w.window->is_locked());
    QCOMPARE(w.dialogs->questions.size(), size_t(1));
    QCOMPARE(w.dialogs->questions[0].second,
             QStringLiteral("master password does not match this vault\n\nForgot the master "
                            "password? Use the recovery phrase to open the vault and choose a new "
                            "master password."));
    QCOMPARE(box_texts(*w.dialogs),
             (QStringList{QStringLiteral("recovery phrase does not match this vault"),
                          QStringLiteral("master password must be at least 12 characters"),
                          QStringLiteral("The two passwords differ, so nothing was changed. Please "
                                         "choose the new master password again."),
                          QStringLiteral("The master password was changed. Unlock with the new one "
                                         "from now on: the old one no longer opens this vault or "
                                         "its backup copy. Your recovery phrase still works.")}));
    // The phrase is shown as typed; the new passwords are masked.
    const auto& p = w.dialogs->prompts;
    QCOMPARE(p.size(), size_t(8));
    QVERIFY(!p[1].masked);
    QVERIFY(p[1].prompt.startsWith(QStringLiteral("Recovery phrase")));
    QVERIFY(p[4].masked && p[5].masked);
    QCOMPARE(p[5].prompt, QStringLiteral("Type the new master password again to confirm:"));
    QCOMPARE(rows(*w.window).size(), 2);
    expect_only_new_password_opens(s);
    // The phrase still opens the vault.
    Tarnu t(kNew.toStdString(), "argon2id", s.vault());
    QCOMPARE(t.unlock_via_recovery(phrase.toStdString()).size(), size_t(2));
  }

  void declinedOfferAsksForThePasswordAgain() {
    Scratch s;
    make_vault(s);
    auto w = start(s, {QStringLiteral("not my password!"), QString::fromStdString(kPassword)},
                   {false});
    QVERIFY(w.started);
    QVERIFY(w.dialogs->unexpected.empty());
    QCOMPARE(w.dialogs->questions.size(), size_t(1));
    QVERIFY(w.dialogs->boxes.empty());  // the question said what was wrong
    QVERIFY(opens(s.vault(), QString::fromStdString(kPassword)));

    // Taken, then cancelled at the phrase: back at the password prompt.
    auto u = start(s, {QStringLiteral("not my password!"), std::nullopt,
                       QString::fromStdString(kPassword)},
                   {true});
    QVERIFY(u.started);
    QVERIFY2(u.dialogs->unexpected.empty(), qPrintable(unexpected(*u.dialogs)));
    QCOMPARE(u.dialogs->prompts.size(), size_t(3));
    QVERIFY(opens(s.vault(), QString::fromStdString(kPassword)));

    // Without a phrase set up there is nothing to offer: the error box, as ever.
    Scratch plain;
    make_vault(plain, false);
    auto v = start(plain, {QStringLiteral("not my password!"), QString::fromStdString(kPassword)}, {});
    QVERIFY(v.started);
    QVERIFY(v.dialogs->unexpected.empty());
    QVERIFY(v.dialogs->questions.empty());
    QCOMPARE(box_texts(*v.dialogs),
             QStringList{QStringLiteral("master password does not match this vault")});
  }

  void lockedPageOffersThePhrase() {
    Scratch s;
    const QString phrase = make_vault(s);
    auto w = start(s, {QString::fromStdString(kPassword)}, {});
    QVERIFY(w.started);
    w.window->locker().lock();
    QVERIFY(w.window->is_locked());
    auto* forgot = button(*w.window, "use_recovery_phrase");
    QVERIFY(forgot != nullptr);
    QCOMPARE(forgot->text(), QStringLiteral("Forgot the master password? Use the recovery phrase"));

    // Cancelled at the phrase: still locked, nothing changed.
    const std::string before = *read_file(s.vault());
    w.dialogs->texts = {std::nullopt};
    click(*w.window, "use_recovery_phrase");
    QVERIFY(w.window->is_locked());
    QCOMPARE(*read_file(s.vault()), before);

    w.dialogs->texts = {phrase, kNew, kNew};
    click(*w.window, "use_recovery_phrase");
    QVERIFY2(w.dialogs->unexpected.empty(), qPrintable(unexpected(*w.dialogs)));
    QVERIFY(!w.window->is_locked());
    QCOMPARE(rows(*w.window).size(), 2);
    QCOMPARE(w.window->status_text(), QStringLiteral("Unlocked with the recovery phrase"));
    expect_only_new_password_opens(s);

    // Locked again, the new password is the one the window asks for.
    w.window->locker().lock();
    w.dialogs->texts = {kNew};
    click(*w.window, "unlock");
    QVERIFY(!w.window->is_locked());
  }

  void vaultWithoutAPhraseSaysSo() {
    Scratch s;
    make_vault(s, false);
    auto w = start(s, {QString::fromStdString(kPassword)}, {});
    w.window->locker().lock();
    w.dialogs->boxes.clear();
    click(*w.window, "use_recovery_phrase");
    QVERIFY(w.window->is_locked());
    QVERIFY(w.dialogs->unexpected.empty());
    QCOMPARE(box_texts(*w.dialogs),
             QStringList{QStringLiteral("this vault has no recovery phrase set up")});
  }
};

QTEST_MAIN(RecoveryTest)
#include "recovery_qtest.moc"
