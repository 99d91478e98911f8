/*
 * Copies secrets and plain values out of the entry page, or hands its web address to the browser.
 * Each public action does nothing until the workspace is ready and returns quietly when there is
 * no value. Secrets go through the workspace's guard and plain text through copy_plain(); an
 * exception from either ends in one error box, so the status line reports a copy only after it
 * succeeded.
 */
#include "copy_actions.h"

#include <QClipboard>
#include <QGuiApplication>
#include <QLineEdit>
#include <QUrl>

#include "dialogs.h"
#include "entry_model.h"
#include "entry_page.h"
#include "qt_strings.h"
#include "totp/totp.h"
#include "workspace.h"

namespace tarnu::gui {

void CopyActions::copy_failed(const std::exception& e) {
  ws_.feedback.error(QStringLiteral("Copy failed: ") + qs(e.what()));
}

void CopyActions::copy_password() {
  if (!ws_.ready()) return;
  // Read from the field itself because read_form() trims: " ab " would be copied as "ab".
  std::string value = page_.field("password")->text().toStdString();  // exactly as typed
  if (value.empty()) value = page_.current_password();
  if (value.empty()) return;
  // Kept so that a later copy with the field empty yields this same password, until the form is
  // cleared or shows another entry.
  page_.set_current_password(value);
  try {
    ws_.guard->copy(value);
  } catch (const std::exception& e) {
    copy_failed(e);
    return;
  }
  ws_.feedback.status(QStringLiteral("Copied \u2014 clears in %1 s").arg(ws_.guard->clear_seconds()));
}

void CopyActions::copy_listed_password(int row) {
  if (!ws_.ready()) return;
  // The row is not checked here, so it must be one the list holds now.
  const Json& entry = page_.listed_entry(row);
  const std::string pw = json_str(entry, "password");
  if (pw.empty()) return;
  page_.set_current_password(pw);
  try {
    ws_.guard->copy(pw);
    ws_.feedback.status(QStringLiteral("Copied the password of ") + entry_label(entry) +
                        QStringLiteral(" \u2014 clears in %1 s").arg(ws_.guard->clear_seconds()));
  } catch (const std::exception& e) {
    copy_failed(e);
  }
}

void CopyActions::copy_totp_code() {
  // The code comes from the entry as last shown, so a TOTP secret typed but not yet saved is not
  // used.
  const std::optional<Json>& shown = page_.shown_entry();
  if (!ws_.ready() || !shown) return;
  const std::string secret = json_str(*shown, "totp_secret");
  if (secret.empty()) return;
  try {
    const std::string code = totp::totp_now(secret);
    ws_.guard->copy(code);
    ws_.feedback.status(
        QStringLiteral("One-time code copied \u2014 clears in %1 s").arg(ws_.guard->clear_seconds()));
  } catch (const std::exception& e) {
    copy_failed(e);
  }
}

// Usernames and addresses are not secrets: they go to the clipboard as they
// are, without the guard's timer (and leave a pending password's timer alone).
void CopyActions::copy_plain(const std::string& text, const QString& what) {
  if (text.empty()) return;
  try {
    // A write function set in the options takes the place of Qt's clipboard.
    if (ws_.options.clipboard.write)
      ws_.options.clipboard.write(text);
    else
      QGuiApplication::clipboard()->setText(qs(text));
  } catch (const std::exception& e) {
    copy_failed(e);
    return;
  }
  ws_.feedback.status(what + QStringLiteral(" copied"));
}

void CopyActions::copy_username() {
  if (!ws_.ready()) return;
  copy_plain(page_.read_form().at("username"), QStringLiteral("Username"));
}

void CopyActions::copy_url() {
  if (!ws_.ready()) return;
  copy_plain(page_.read_form().at("url"), QStringLiteral("URL"));
}

void CopyActions::open_url() {
  if (!ws_.ready()) return;
  QString text = qs(page_.read_form().at("url"));
  if (text.isEmpty()) return;
  // "github.com" alone is meant as a web address, not a local file.
  if (!text.contains(QStringLiteral("://"))) text = QStringLiteral("https://") + text;
  const QUrl url(text, QUrl::StrictMode);
  const QString scheme = url.scheme().toLower();
  if (!url.isValid() || (scheme != QStringLiteral("https") && scheme != QStringLiteral("http"))) {
    ws_.feedback.warn(QStringLiteral("Only web addresses (http or https) are opened from here."));
    return;
  }
  ws_.feedback.dialogs().open_url(url);
  ws_.feedback.status(QStringLiteral("Opened ") + url.toString());
}

}  // namespace tarnu::gui
