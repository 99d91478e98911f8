/*
 * Rehearses a package import on throwaway copies, so the figures in the confirmation question come
 * from a vault the import really wrote. The preview copies the files into a temporary folder,
 * imports there, counts the entries read back, and takes the creation time from a separate
 * inspection of the package. The question builder touches no files: it only words that preview
 * beside the open vault's own count and change time. Failures leave as exceptions, so a caller
 * gets either a complete preview or none.
 */
#include "backup_replace.h"

#include <QDateTime>
#include <QLocale>
#include <QTemporaryDir>

#include <cerrno>
#include <filesystem>

#include "base/fileio.h"
#include "devices/devices.h"
#include "json/json.h"
#include "tarnu/tarnu.h"

namespace tarnu::gui {

namespace {

namespace fs = std::filesystem;

// Committed entries of a vault file's bytes (pending agent records are not
// entries yet). The import has already probed the file.
int64_t committed_entries(const std::string& vault_bytes) {
  const Json vault = json_loads(vault_bytes);
  const auto it = vault.find("entries");
  if (it == vault.end() || !it->is_array()) return 0;
  int64_t n = 0;
  // An absent or null "pending" counts as committed; any other value, even false, excludes the
  // record. Items that are not objects are skipped.
  for (const Json& record : *it)
    if (record.is_object() && record.value("pending", Json()).is_null()) ++n;
  return n;
}

void copy_if_present(const std::string& from, const std::string& to) {
  std::error_code ec;
  // symlink_status does not follow links, so a symbolic link is skipped just like an absent file.
  // The copy below has no error code and therefore throws when it fails.
  if (!fs::is_regular_file(fs::symlink_status(from, ec))) return;
  fs::copy_file(from, to, fs::copy_options::overwrite_existing);
}

QDate local_date(int64_t seconds) { return QDateTime::fromSecsSinceEpoch(seconds).date(); }

// The C locale keeps the month names English, matching the fixed English wording around them,
// whatever the system's language.
QString day_text(int64_t seconds) { return QLocale::c().toString(local_date(seconds), QStringLiteral("d MMM yyyy")); }

QString entries_text(int64_t n) {
  return QString::number(n) + (n == 1 ? QStringLiteral(" entry") : QStringLiteral(" entries"));
}

}  // namespace

PackagePreview preview_package_import(const std::string& package_path, const std::string& vault_path,
                                      const backup::ImportRequest& request) {
  QTemporaryDir scratch;  // owner-only, removed with everything in it
  if (!scratch.isValid()) throw FileError(EIO, "cannot make a temporary folder to check the package");
  const std::string copy = (scratch.path() + QStringLiteral("/vault.tarnu")).toStdString();
  // The files the import's checks read: the vault, the revocation record and
  // the newest backup seen.
  copy_if_present(vault_path, copy);
  // Both side paths are derived from the copy's path, so the import looks for them in the scratch
  // folder and not beside the open vault.
  copy_if_present(revocation_record_path(vault_path), revocation_record_path(copy));
  copy_if_present(backup::_state_path(vault_path), backup::_state_path(copy));
  (void)backup::import_package(package_path, copy, request);
  PackagePreview preview;
  const std::optional<std::string> written = read_file(copy);
  if (!written) throw FileError(ENOENT, "the package's vault could not be read back");
  preview.entries = committed_entries(*written);
  const Json report = backup::inspect_package(package_path);
  preview.created_at = report.value("created_at", Json(0)).is_number_integer()
                           ? report["created_at"].get<int64_t>()
                           : 0;
  return preview;
}

QString replace_question(int64_t entries, int64_t changed_at, const PackagePreview& package,
                         int64_t now) {
  // Calendar days in local time are compared, not spans of 24 hours: a change at 23:50 asked about
  // at 00:10 reads "changed yesterday".
  const QDate today = local_date(now);
  const QDate changed = local_date(changed_at);
  QString when;
  if (changed == today)
    when = QStringLiteral("changed today");
  else if (changed == today.addDays(-1))
    when = QStringLiteral("changed yesterday");
  else
    when = QStringLiteral("changed ") + day_text(changed_at);
  return QStringLiteral("Replace this vault (") + entries_text(entries) + QStringLiteral(", ") + when +
         QStringLiteral(") with the backup of ") + day_text(package.created_at) + QStringLiteral(" (") +
         entries_text(package.entries) + QStringLiteral(")?");
}

}  // namespace tarnu::gui
