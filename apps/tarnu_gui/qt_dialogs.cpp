/*
 * Puts the window's questions to the user through modal Qt dialogs. Each of them blocks until it
 * is answered, and the answer comes back as a plain value. The inputs and file choosers return
 * nullopt on Cancel, which lets callers tell it from an empty text, and choose returns the
 * position of the clicked button. message and question share run_box, while recovery_phrase and
 * save_file build their dialogs by hand because they need more than the ready-made calls offer.
 */
#include <QDesktopServices>
#include <QDialog>
#include <QDialogButtonBox>
#include <QFontDatabase>
#include <QGridLayout>
#include <QLabel>
#include <QVBoxLayout>
#include <QFileDialog>
#include <QInputDialog>
#include <QLineEdit>
#include <QMessageBox>
#include <QPushButton>

#include <vector>

#include "dialogs.h"

namespace tarnu::gui {

namespace {

// Messages carry text from files (an import's titles and headers): shown as
// plain text always, so a title that looks like markup is not rendered as it.
bool run_box(QWidget* parent, QMessageBox::Icon icon, const QString& title, const QString& text,
             QMessageBox::StandardButtons buttons, QMessageBox::StandardButton default_button) {
  QMessageBox box(icon, title, text, buttons, parent);
  box.setTextFormat(Qt::PlainText);
  box.setDefaultButton(default_button);
  // True for Yes alone, so closing the box counts as a refusal. A box with only an OK button gives
  // false, which message ignores.
  return box.exec() == QMessageBox::Yes;
}

}  // namespace

void QtDialogs::message(BoxKind kind, const QString& title, const QString& text) {
  // Any kind besides Information and Warning is shown as Critical.
  const QMessageBox::Icon icon = kind == BoxKind::Information ? QMessageBox::Information
                                 : kind == BoxKind::Warning   ? QMessageBox::Warning
                                                              : QMessageBox::Critical;
  run_box(parent_, icon, title, text, QMessageBox::Ok, QMessageBox::Ok);
}

bool QtDialogs::question(const QString& title, const QString& text) {
  // No is the default button, so pressing Enter by reflex does not agree to anything.
  return run_box(parent_, QMessageBox::Question, title, text, QMessageBox::Yes | QMessageBox::No,
                 QMessageBox::No);
}

int QtDialogs::choose(const QString& title, const QString& text, const QStringList& buttons) {
  QMessageBox box(QMessageBox::Question, title, text, QMessageBox::NoButton, parent_);
  // Kept in the order of the labels, to turn the clicked button back into its index. The box owns
  // the buttons, so these pointers are valid only while it lives.
  std::vector<QAbstractButton*> made;
  for (const QString& label : buttons) {
    made.push_back(box.addButton(label, QMessageBox::ActionRole));
    // Named by position, for the screenshot tool and assistive technology.
    made.back()->setObjectName(QStringLiteral("choice_%1").arg(made.size() - 1));
  }
  if (!made.empty()) {
    // Enter picks the first label and Escape, or closing the box, the last. Callers should
    // therefore put the choice that changes nothing at the end. With a single label it is both.
    box.setDefaultButton(static_cast<QPushButton*>(made.front()));
    box.setEscapeButton(made.back());
  }
  box.exec();
  // For buttons added by label, the result of exec does not give their position, so the clicked
  // button is looked up among those made above.
  for (std::size_t i = 0; i < made.size(); ++i)
    if (box.clickedButton() == made[i]) return static_cast<int>(i);
  return -1;
}

std::optional<QString> QtDialogs::text_input(const QString& title, const QString& prompt,
                                             bool masked) {
  // Cancel and an accepted empty text both give an empty string; only this flag tells them apart.
  bool ok = false;
  QString answer = QInputDialog::getText(parent_, title, prompt,
                                         masked ? QLineEdit::Password : QLineEdit::Normal,
                                         QString(), &ok);
  if (!ok) return std::nullopt;
  return answer;
}

std::optional<QString> QtDialogs::recovery_phrase(const QString& title, const QString& heading,
                                                  const QStringList& words, const QString& prompt) {
  // On the stack, and parent of the widgets below, so they are destroyed with it on every return.
  QDialog dialog(parent_);
  dialog.setWindowTitle(title);
  auto* layout = new QVBoxLayout(&dialog);
  auto* head = new QLabel(heading, &dialog);
  QFont bold = head->font();
  bold.setBold(true);
  head->setFont(bold);
  layout->addWidget(head);
  // Numbered words in columns read top to bottom, the way a phrase is written
  // down on a recovery sheet; selectable so a password printer can be used.
  auto* grid = new QGridLayout();
  grid->setHorizontalSpacing(24);
  const int columns = 3;
  // Rounded up so a partly filled column still fits: 12 words take 4 rows, 13 take 5.
  const int rows = static_cast<int>((words.size() + columns - 1) / columns);
  QFont mono = QFontDatabase::systemFont(QFontDatabase::FixedFont);
  mono.setPointSize(mono.pointSize() + 2);
  for (int i = 0; i < words.size(); ++i) {
    // The number is padded to two characters, which lines up 9 and 10 in the fixed-width font.
    auto* word = new QLabel(QStringLiteral("%1. %2").arg(i + 1, 2).arg(words[i]), &dialog);
    word->setObjectName(QStringLiteral("word_%1").arg(i + 1));
    word->setFont(mono);
    word->setTextInteractionFlags(Qt::TextSelectableByMouse);
    // Fills one column before the next: with 4 rows, the fifth word (i = 4) lands in row 0 of
    // column 1. With no words rows is 0, but then the loop does not run.
    grid->addWidget(word, i % rows, i / rows);
  }
  layout->addLayout(grid);
  layout->addSpacing(12);
  layout->addWidget(new QLabel(prompt, &dialog));
  auto* typed = new QLineEdit(&dialog);
  typed->setObjectName(QStringLiteral("typed_back"));
  layout->addWidget(typed);
  auto* buttons = new QDialogButtonBox(QDialogButtonBox::Ok | QDialogButtonBox::Cancel, &dialog);
  QObject::connect(buttons, &QDialogButtonBox::accepted, &dialog, &QDialog::accept);
  QObject::connect(buttons, &QDialogButtonBox::rejected, &dialog, &QDialog::reject);
  layout->addWidget(buttons);
  typed->setFocus();
  // The text goes back exactly as typed; comparing it with the words is up to the caller.
  if (dialog.exec() != QDialog::Accepted) return std::nullopt;
  return typed->text();
}

std::optional<int> QtDialogs::int_input(const QString& title, const QString& prompt, int value,
                                        int min, int max) {
  bool ok = false;
  // The 1 is the step of the arrows; min and max are enforced by the dialog.
  int answer = QInputDialog::getInt(parent_, title, prompt, value, min, max, 1, &ok);
  if (!ok) return std::nullopt;
  return answer;
}

std::optional<QString> QtDialogs::open_file(const QString& title, const QStringList& filters) {
  // Qt takes several filters as one string separated by two semicolons. An empty path means the
  // user cancelled.
  QString path = QFileDialog::getOpenFileName(parent_, title, QString(), filters.join(";;"));
  if (path.isEmpty()) return std::nullopt;
  return path;
}

std::optional<QString> QtDialogs::open_folder(const QString& title) {
  QString path = QFileDialog::getExistingDirectory(parent_, title);
  if (path.isEmpty()) return std::nullopt;
  return path;
}

std::optional<QString> QtDialogs::save_file(const QString& title, const QString& default_suffix) {
  QFileDialog dialog(parent_, title);
  dialog.setAcceptMode(QFileDialog::AcceptSave);
  dialog.setFileMode(QFileDialog::AnyFile);
  // Callers may pass the suffix with or without its dot. Left in, ".csv" would give the filter
  // "*..csv", which matches no ordinary name.
  QString suffix = default_suffix.startsWith('.') ? default_suffix.mid(1) : default_suffix;
  dialog.setDefaultSuffix(suffix);
  // Without a suffix the filter would be "*.", so none is set.
  if (!suffix.isEmpty())
    dialog.setNameFilters({QStringLiteral("*.") + suffix, QStringLiteral("All files (*)")});
  if (dialog.exec() != QDialog::Accepted || dialog.selectedFiles().isEmpty()) return std::nullopt;
  return dialog.selectedFiles().first();
}

void QtDialogs::open_url(const QUrl& url) { QDesktopServices::openUrl(url); }

}  // namespace tarnu::gui
