/*
 * Fills a form of widgets from the given options and reads the options back from those widgets on
 * request. A change to an input runs update_sample(), which greys out the fields of the other mode
 * and generates a fresh example from options(). The widgets are the only state, so there is no
 * second copy to keep in step. OK and Cancel just close the dialog with a result; nothing here
 * saves the settings.
 */
#include "generator_dialog.h"

#include <QCheckBox>
#include <QDialogButtonBox>
#include <QFontDatabase>
#include <QFormLayout>
#include <QLabel>
#include <QLineEdit>
#include <QRadioButton>
#include <QSpinBox>
#include <QVBoxLayout>

#include "feedback.h"

namespace tarnu::gui {

namespace {

// Hands back the pointer with its own type, so a widget can be created, named and stored in one
// expression.
template <typename W>
W* named(W* widget, const char* name) {
  widget->setObjectName(QString::fromLatin1(name));
  return widget;
}

}  // namespace

GeneratorDialog::GeneratorDialog(const GeneratorOptions& o, QWidget* parent) : QDialog(parent) {
  setObjectName(QStringLiteral("generator_dialog"));
  setWindowTitle(QStringLiteral("Password generator"));
  auto* layout = new QVBoxLayout(this);
  // Radio buttons with the same parent exclude each other, so both get the dialog as parent and
  // need no button group.
  characters_ = named(new QRadioButton(QStringLiteral("&Characters"), this), "mode_characters");
  passphrase_ = named(new QRadioButton(QStringLiteral("&Passphrase of words"), this), "mode_passphrase");
  (o.passphrase ? passphrase_ : characters_)->setChecked(true);
  auto* form = new QFormLayout();
  form->addRow(characters_);
  length_ = named(new QSpinBox(this), "length");
  // The range comes before the value: a spin box starts at 0 to 99 and setValue() cuts to the
  // range in force, so a length above 99 set first would be lost.
  length_->setRange(GENERATOR_MIN_LENGTH, GENERATOR_MAX_LENGTH);
  length_->setValue(o.length);
  form->addRow(QStringLiteral("&Length:"), length_);
  lower_ = named(new QCheckBox(QStringLiteral("a\u2013z"), this), "lower");
  upper_ = named(new QCheckBox(QStringLiteral("A\u2013Z"), this), "upper");
  digits_ = named(new QCheckBox(QStringLiteral("0\u20139"), this), "digits");
  symbols_ = named(new QCheckBox(QStringLiteral("!@#\u2026"), this), "symbols");
  lower_->setChecked(o.lower);
  upper_->setChecked(o.upper);
  digits_->setChecked(o.digits);
  symbols_->setChecked(o.symbols);
  auto* classes = new QHBoxLayout();
  for (QCheckBox* c : {lower_, upper_, digits_, symbols_}) classes->addWidget(c);
  form->addRow(QStringLiteral("Characters:"), classes);
  form->addRow(passphrase_);
  words_ = named(new QSpinBox(this), "words");
  words_->setRange(GENERATOR_MIN_WORDS, GENERATOR_MAX_WORDS);
  words_->setValue(o.words);
  form->addRow(QStringLiteral("&Words:"), words_);
  separator_ = named(new QLineEdit(QString::fromStdString(o.separator), this), "separator");
  // Also shortens a longer separator already placed in the field.
  separator_->setMaxLength(static_cast<int>(GENERATOR_MAX_SEPARATOR));
  form->addRow(QStringLiteral("&Separator:"), separator_);
  layout->addLayout(form);
  sample_ = named(new QLabel(this), "sample");
  sample_->setFont(QFontDatabase::systemFont(QFontDatabase::FixedFont));
  // The separator is free text and may hold characters such as <, which automatic detection could
  // take for markup.
  sample_->setTextFormat(Qt::PlainText);
  sample_->setWordWrap(true);
  layout->addWidget(sample_);
  auto* buttons = new QDialogButtonBox(QDialogButtonBox::Ok | QDialogButtonBox::Cancel, this);
  connect(buttons, &QDialogButtonBox::accepted, this, &QDialog::accept);
  connect(buttons, &QDialogButtonBox::rejected, this, &QDialog::reject);
  layout->addWidget(buttons);
  // Connected only after the fields are filled: an earlier signal would reach update_sample()
  // while sample_ is still null. The call at the end makes the first example.
  for (QRadioButton* r : {characters_, passphrase_}) connect(r, &QRadioButton::toggled, this, [this] { update_sample(); });
  for (QCheckBox* c : {lower_, upper_, digits_, symbols_}) connect(c, &QCheckBox::toggled, this, [this] { update_sample(); });
  for (QSpinBox* s : {length_, words_}) connect(s, &QSpinBox::valueChanged, this, [this] { update_sample(); });
  connect(separator_, &QLineEdit::textChanged, this, [this] { update_sample(); });
  update_sample();
}

// Reads the fields of both modes, disabled ones included, so switching modes loses nothing. The
// trip through JSON and back means callers get what generator_options_from() makes of the values,
// not the raw widget state.
GeneratorOptions GeneratorDialog::options() const {
  GeneratorOptions o;
  o.passphrase = passphrase_->isChecked();
  o.length = length_->value();
  o.lower = lower_->isChecked();
  o.upper = upper_->isChecked();
  o.digits = digits_->isChecked();
  o.symbols = symbols_->isChecked();
  o.words = words_->value();
  o.separator = separator_->text().toStdString();
  return generator_options_from(generator_options_json(o));
}

void GeneratorDialog::update_sample() {
  const bool words = passphrase_->isChecked();
  // The list type is spelled out because the pointers are of different widget classes and no
  // common type would be deduced.
  for (QWidget* w : std::initializer_list<QWidget*>{length_, lower_, upper_, digits_, symbols_}) w->setEnabled(!words);
  words_->setEnabled(words);
  separator_->setEnabled(words);
  try {
    sample_->setText(QStringLiteral("For example: ") + QString::fromStdString(generate(options()).str()));
  } catch (const std::exception& e) {
    // A failure is shown where the example would stand, so no box interrupts someone who is still
    // changing the fields.
    sample_->setText(error_text(e));
  }
}

}  // namespace tarnu::gui
