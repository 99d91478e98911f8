#include <QDesktopServices>
#include <QFileDialog>
#include <QInputDialog>
#include <QLineEdit>
#include <QMessageBox>

#include "dialogs.h"

namespace tarnu::gui {

void QtDialogs::message(BoxKind kind, const QString& title, const QString& text) {
  switch (kind) {
    case BoxKind::Information: QMessageBox::information(parent_, title, text); break;
    case BoxKind::Warning: QMessageBox::warning(parent_, title, text); break;
    case BoxKind::Error: QMessageBox::critical(parent_, title, text); break;
  }
}

bool QtDialogs::question(const QString& title, const QString& text) {
  return QMessageBox::question(parent_, title, text, QMessageBox::Yes | QMessageBox::No,
                               QMessageBox::No) == QMessageBox::Yes;
}

std::optional<QString> QtDialogs::text_input(const QString& title, const QString& prompt,
                                             bool masked) {
  bool ok = false;
  QString answer = QInputDialog::getText(parent_, title, prompt,
                                         masked ? QLineEdit::Password : QLineEdit::Normal,
                                         QString(), &ok);
  if (!ok) return std::nullopt;
  return answer;
}

std::optional<int> QtDialogs::int_input(const QString& title, const QString& prompt, int value,
                                        int min, int max) {
  bool ok = false;
  int answer = QInputDialog::getInt(parent_, title, prompt, value, min, max, 1, &ok);
  if (!ok) return std::nullopt;
  return answer;
}

std::optional<QString> QtDialogs::open_file(const QString& title, const QStringList& filters) {
  QString path = QFileDialog::getOpenFileName(parent_, title, QString(), filters.join(";;"));
  if (path.isEmpty()) return std::nullopt;
  return path;
}

std::optional<QString> QtDialogs::save_file(const QString& title, const QString& default_suffix) {
  QFileDialog dialog(parent_, title);
  dialog.setAcceptMode(QFileDialog::AcceptSave);
  dialog.setFileMode(QFileDialog::AnyFile);
  QString suffix = default_suffix.startsWith('.') ? default_suffix.mid(1) : default_suffix;
  dialog.setDefaultSuffix(suffix);
  if (!suffix.isEmpty())
    dialog.setNameFilters({QStringLiteral("*.") + suffix, QStringLiteral("All files (*)")});
  if (dialog.exec() != QDialog::Accepted || dialog.selectedFiles().isEmpty()) return std::nullopt;
  return dialog.selectedFiles().first();
}

void QtDialogs::open_url(const QUrl& url) { QDesktopServices::openUrl(url); }

}  // namespace tarnu::gui
