/*
 * Lays the locked page out as one centred column and turns what the user does there into signals;
 * it checks no password itself. Enter in the field and the Unlock button both raise
 * unlock_clicked, the link-like button raises recovery_clicked. The receiver then fetches the
 * typed text with take_password, which empties the field as well, and can answer through
 * set_progress on the bottom line. Each time the page is shown, the focus goes back to the field.
 */
#include "lock_page.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QTimer>
#include <QPushButton>
#include <QVBoxLayout>

#include "feedback.h"
#include "fonts.h"

namespace tarnu::gui {

namespace {

// The label becomes a child of `page`, so Qt deletes it with the page and the caller need not keep
// the pointer.
QLabel* centred_label(const QString& text, const char* name, const QFont& font, QWidget* page) {
  auto* label = new QLabel(text, page);
  label->setObjectName(QString::fromLatin1(name));
  label->setFont(font);
  label->setAlignment(Qt::AlignCenter);
  return label;
}

}  // namespace

LockPage::LockPage(QWidget* parent) : QWidget(parent) {
  setObjectName(QStringLiteral("lock_page"));
  auto* layout = new QVBoxLayout(this);
  layout->setContentsMargins(14, 14, 14, 14);
  // This stretch of 1 and the closing one of 2 share the spare height, which puts the block a
  // little above the middle: of 300 spare pixels, about 100 go above it and 200 below.
  layout->addStretch(1);
  layout->addWidget(centred_label(QStringLiteral("\U0001F512 ") + Feedback::product() +
                                      QStringLiteral(" is locked"),
                                  "lock_title", arial(14, true), this));
  layout->addSpacing(8);
  QLabel* hint = centred_label(QStringLiteral("Your entries are hidden. Unlock with your master password."),
                               "lock_hint", arial(10), this);
  hint->setWordWrap(true);
  layout->addWidget(hint);
  layout->addSpacing(14);
  password_ = new QLineEdit(this);
  password_->setObjectName(QStringLiteral("lock_password"));
  password_->setEchoMode(QLineEdit::Password);
  password_->setPlaceholderText(QStringLiteral("Master password"));
  password_->setAccessibleName(QStringLiteral("Master password"));
  password_->setFont(arial(11));
  password_->setMinimumWidth(260);
  // One signal is wired straight to the other. Enter therefore works from the field itself and
  // does not depend on the page sitting in a dialog with a default button.
  connect(password_, &QLineEdit::returnPressed, this, &LockPage::unlock_clicked);
  auto* unlock = new QPushButton(QStringLiteral("&Unlock"), this);
  unlock->setObjectName(QStringLiteral("unlock"));
  unlock->setDefault(true);
  connect(unlock, &QPushButton::clicked, this, &LockPage::unlock_clicked);
  auto* row = new QHBoxLayout();
  row->addStretch(1);
  row->addWidget(password_);
  row->addWidget(unlock);
  row->addStretch(1);
  layout->addLayout(row);
  // A forgotten master password is not the end: the recovery phrase opens the
  // vault and sets a new one. Shown as a link, below the usual way in.
  auto* forgot = new QPushButton(
      QStringLiteral("Forgot the master password? Use the recovery phrase"), this);
  forgot->setObjectName(QStringLiteral("use_recovery_phrase"));
  forgot->setFlat(true);
  forgot->setCursor(Qt::PointingHandCursor);
  connect(forgot, &QPushButton::clicked, this, &LockPage::recovery_clicked);
  auto* forgot_row = new QHBoxLayout();
  forgot_row->addStretch(1);
  forgot_row->addWidget(forgot);
  forgot_row->addStretch(1);
  layout->addLayout(forgot_row);
  layout->addSpacing(8);
  progress_ = new QLabel(this);
  progress_->setObjectName(QStringLiteral("lock_status"));
  progress_->setAlignment(Qt::AlignCenter);
  layout->addWidget(progress_);
  layout->addStretch(2);
}

void LockPage::set_progress(const QString& text) { progress_->setText(text); }

// The text is copied before the field is cleared, so the copy keeps it. A second call before
// anything new is typed returns an empty string.
QString LockPage::take_password() {
  QString typed = password_->text();
  password_->clear();
  return typed;
}

void LockPage::focus_password() { password_->setFocus(Qt::OtherFocusReason); }

void LockPage::showEvent(QShowEvent* event) {
  QWidget::showEvent(event);
  // After the page is laid out and the previous focus widget hidden.
  QTimer::singleShot(0, this, [this] { focus_password(); });
}

}  // namespace tarnu::gui
