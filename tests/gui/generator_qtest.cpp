// Generate & Save makes passwords as Settings > Password generator says:
// length and character classes, or words of the BIP-39 list; the choice is
// kept in the preferences file, read back with its bounds.
#include <QCheckBox>
#include <QLineEdit>
#include <QRadioButton>
#include <QRegularExpression>
#include <QSpinBox>

#include "base/fileio.h"
#include "generator_dialog.h"
#include "gui_test_util.h"
#include "password_generator.h"
#include "recovery/recovery.h"

using namespace tarnu;
using namespace tarnu::gui;
using namespace tarnu::gui::test;

namespace {

// The dialog is looked up by object name after the menu call returns, so that call must not block
// until the dialog closes. A null result means no such child exists.
GeneratorDialog* open_generator(TarnuGUI& win) {
  win.menus().settings.generator_dialog();
  return win.findChild<GeneratorDialog*>(QStringLiteral("generator_dialog"));
}

// Each call needs a service name not yet stored: a question about replacing a password would find
// the scripted yes_no queue empty and be answered no.
QString generate_for(TarnuGUI& win, const char* service) {
  type(win, "service", QString::fromLatin1(service));
  click(win, "generate");
  return field_text(win, "password");
}

}  // namespace

class GeneratorTest : public QObject {
  Q_OBJECT

 private slots:
  void generateAndSaveFollowsTheGeneratorSettings() {
    Scratch s;
    OpenWindow w = open_window(s, QString::fromStdString(kPassword));
    TarnuGUI& win = *w.window;
    // No preferences file exists yet, so this is the default length.
    QCOMPARE(generate_for(win, "first").size(), 16);

    GeneratorDialog* d = open_generator(win);
    QVERIFY(d != nullptr);
    d->findChild<QSpinBox*>(QStringLiteral("length"))->setValue(24);
    d->findChild<QCheckBox*>(QStringLiteral("upper"))->setChecked(false);
    d->findChild<QCheckBox*>(QStringLiteral("symbols"))->setChecked(false);
    d->accept();
    const QString pw = generate_for(win, "second");
    QCOMPARE(pw.size(), 24);
    QVERIFY2(QRegularExpression(QStringLiteral("^[a-z0-9]+$")).match(pw).hasMatch(), qPrintable(pw));
    // The pattern above would also accept letters alone. These two checks need each chosen class
    // to be present: 24 plain random draws from 36 characters would lack a digit about once in
    // 2,500 runs.
    QVERIFY(pw.contains(QRegularExpression(QStringLiteral("[a-z]"))));
    QVERIFY(pw.contains(QRegularExpression(QStringLiteral("[0-9]"))));
    // A fresh engine reads the vault itself, so this proves the password was saved and not just
    // shown in the form.
    QCOMPARE(QString::fromStdString(json_str(s.engine()->get_entry("second"), "password")), pw);

    d = open_generator(win);
    QCOMPARE(d->findChild<QSpinBox*>(QStringLiteral("length"))->value(), 24);  // remembered
    d->findChild<QRadioButton*>(QStringLiteral("mode_passphrase"))->setChecked(true);
    d->findChild<QSpinBox*>(QStringLiteral("words"))->setValue(5);
    d->findChild<QLineEdit*>(QStringLiteral("separator"))->setText(QStringLiteral("."));
    d->accept();
    // BIP-39 words hold only the letters a to z, so splitting at the dot gives exactly the words;
    // with another separator the result would be one piece.
    const QStringList words = generate_for(win, "third").split('.');
    QCOMPARE(words.size(), 5);
    const std::vector<std::string>& list = recovery::wordlist();
    for (const QString& word : words)
      QVERIFY2(std::find(list.begin(), list.end(), word.toStdString()) != list.end(), qPrintable(word));

    // Cancel keeps what was stored.
    d = open_generator(win);
    d->findChild<QSpinBox*>(QStringLiteral("words"))->setValue(9);
    d->reject();
    QCOMPARE(load_generator_options(s.prefs()).words, 5);
    QVERIFY(w.dialogs->boxes.empty());
  }

  void storedSettingsAreReadWithinTheirBounds() {
    // Inside the raw string, \n is a JSON escape, so the separator decodes to two line breaks. The
    // string given for "lower" is no boolean, and the default of true stands.
    const Json stored = json_loads(
        R"({"mode": "passphrase", "length": 9999, "lower": "yes", "words": 1, "separator": "\n\n"})");
    const GeneratorOptions o = generator_options_from(stored);
    QVERIFY(o.passphrase);
    QCOMPARE(o.length, GENERATOR_MAX_LENGTH);
    QVERIFY(o.lower);
    QCOMPARE(o.words, GENERATOR_MIN_WORDS);
    QCOMPARE(QString::fromStdString(o.separator), QStringLiteral("-"));
    // Stored JSON that is not an object gives the defaults.
    QCOMPARE(generator_options_from(Json::array()).length, 16);
    // No class chosen: all of them rather than nothing.
    GeneratorOptions none;
    none.lower = none.upper = none.digits = none.symbols = false;
    QCOMPARE(generate(none).size(), std::size_t{16});
  }
};

QTEST_MAIN(GeneratorTest)
#include "generator_qtest.moc"
