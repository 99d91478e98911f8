// The sync items beyond status, push and pull: choosing the sync folder,
// refreshing the pins from the vault registry, merging a diverged vault (the
// summary of what the merge will change comes first, and nothing is written
// unless the user agrees), the snapshots with their time, device label and
// entry count, and restore. Every item that changes the vault file re-opens
// the window on the new copy.
#include <QDateTime>
#include <QMainWindow>

#include "devices/devices.h"
#include "dialogs.h"
#include "menus.h"
#include "qt_strings.h"
#include "sync/state.h"
#include "sync/vault_sync.h"
#include "tarnu/registry.h"
#include "tarnu/tarnu.h"
#include "tarnu/vault_merge.h"
#include "workspace.h"

namespace tarnu::gui {

namespace {

// Seconds since the epoch, shown in this machine's local time. A missing time must not be read as
// 0, which would show a date around the start of 1970.
QString when(const Json& ts) {
  if (!ts.is_number_integer()) return QStringLiteral("(no time)");
  return QDateTime::fromSecsSinceEpoch(ts.get<int64_t>()).toString(QStringLiteral("yyyy-MM-dd HH:mm:ss"));
}

// An unknown count is kept apart from a real 0, which reads "0 entries".
QString entries_text(const Json& n) {
  if (!n.is_number_integer()) return QStringLiteral("entries unknown");
  return QString::number(n.get<int64_t>()) + (n.get<int64_t>() == 1 ? QStringLiteral(" entry") : QStringLiteral(" entries"));
}

}  // namespace

void SyncBackupMenu::sync_configure_dialog() {
  if (!ws_.ready()) return;
  const std::optional<QString> folder =
      ws_.feedback.dialogs().open_folder(QStringLiteral("Choose the sync folder (one your sync client carries)"));
  if (!folder) return;
  try {
    // Only the path of the device keys is handed over. Unlike push and merge, this item does not
    // call device_identity() first, so it does not stop there when no identity can be loaded.
    VaultSync(ws_.engine()->vault_file()).configure(folder->toStdString(), default_device_keys_path());
  } catch (const std::exception& e) {
    ws_.feedback.error(e);
    return;
  }
  ws_.feedback.info(QStringLiteral("Sync configured: folder ") + *folder +
                    QStringLiteral("\n\nNext: Refresh sync pins, then Sync pull (a second device) or Sync "
                                   "push (the first one)."));
}

void SyncBackupMenu::sync_pin_dialog() {
  if (!ws_.ready()) return;
  if (!load_state(ws_.engine()->vault_file())) {
    ws_.feedback.warn(QStringLiteral("Sync is not configured \u2014 choose a sync folder first."));
    return;
  }
  try {
    refresh_sync_pins(*ws_.engine());
  } catch (const std::exception& e) {
    ws_.feedback.error(e);
    return;
  }
  ws_.feedback.info(QStringLiteral("Signer keys and pairing pins refreshed from the vault registry."));
}

// Push and pull come here when they are refused with SyncConflict. Saying yes writes nothing yet,
// as the merge dialog starts with a preview and asks again. Saying no shows the refusal itself in
// the error box, so the user still learns why the push or pull did not happen.
void SyncBackupMenu::offer_merge(const std::exception& refusal) {
  const QString text = qs(refusal.what()) +
                       QStringLiteral("\n\nMerge the two sides instead? You see what the merge will change "
                                      "before anything is written.");
  if (ws_.feedback.dialogs().question(Feedback::product(), text))
    sync_merge_dialog();
  else
    ws_.feedback.error(refusal);
}

// Runs the same engine call twice: first with write false, to get the summary the user decides on,
// then with write true once the user agreed. Each pass that fails or is cancelled ends the dialog,
// and the window is re-opened only after the writing pass succeeded.
void SyncBackupMenu::sync_merge_dialog() {
  if (!ws_.ready()) return;
  const std::optional<DeviceIdentity> identity = device_identity();
  if (!identity) return;
  // Kept outside the lambda so that a password typed during the preview serves the writing pass
  // too, without a second prompt. It starts empty, and the prompt appears only when the engine
  // reports a wrong password.
  std::optional<SecretString> other_password;
  auto merge = [&](bool write, Json& result) {
    // The loop goes round again only after a password was typed. The first WrongPassword asks for
    // it; one that comes when a password is already set shows the error and gives up, so there is
    // one prompt at most.
    for (;;) {
      try {
        ws_.work.run(write ? QStringLiteral("Merging and pushing\u2026") : QStringLiteral("Comparing with the synced copy\u2026"),
                     [&] { result = VaultSync(ws_.engine()->vault_file()).merge(*ws_.engine(), *identity, write, other_password); });
        // True means that result was filled by the call above; after false the callers must return
        // without reading it.
        return true;
      } catch (const WrongPassword& e) {
        if (other_password) {
          ws_.feedback.error(e);
          return false;
        }
        const std::optional<QString> typed = ws_.feedback.dialogs().text_input(
            Feedback::product(),
            QStringLiteral("The synced copy opens with another master password (it was changed on "
                           "another device).\nThat master password:"),
            true);
        // Cancel and an empty password both end the merge quietly, with no error box.
        if (!typed || typed->isEmpty()) return false;
        other_password.emplace(typed->toStdString());
      } catch (const std::exception& e) {
        ws_.feedback.error(e);
        return false;
      }
    }
  };
  Json preview;
  if (!merge(false, preview)) return;
  // The two sides need no merge, so the dialog ends before the question and the writing pass is
  // not run.
  if (json_str(preview, "result") == "nothing-to-merge") {
    ws_.feedback.info(QStringLiteral("Nothing to merge: ") + qs(json_str(preview, "detail")));
    return;
  }
  const Json& other = json_member(preview, "other");
  QString text = QStringLiteral("Merge with the synced copy (generation ") +
                 qs(display_text(json_member(other, "generation"))) + QStringLiteral(", from ") +
                 qs(json_str(other, "source")) + QStringLiteral("):\n");
  for (const std::string& line : merge_summary_lines(merge_summary_from_json(json_member(preview, "summary"))))
    text += QStringLiteral("\n\u2022 ") + qs(line);
  text += QStringLiteral("\n\nThis device's vault is kept as a snapshot first and its audit log is set "
                         "aside. Merge and push now?");
  if (!ws_.feedback.dialogs().question(Feedback::product(), text)) return;
  Json result;
  if (!merge(true, result)) return;
  // The open engine still holds the vault from before the merge, so the window must be re-opened
  // on the new file before anything is saved from it.
  reopen_after(QStringLiteral("Merged and pushed as generation ") + qs(display_text(result["generation"])) +
                   QStringLiteral("."),
               QStringLiteral("merged"));
}

void SyncBackupMenu::sync_snapshots_dialog() {
  if (!ws_.ready()) return;
  Json details;
  Json devices = Json::object();
  // Both reads are done before any text is built: if either fails, the user gets one error box and
  // no half-filled list.
  try {
    details = VaultSync(ws_.engine()->vault_file()).snapshot_details();
    devices = registry(*ws_.engine(), Registry::devices);
  } catch (const std::exception& e) {
    ws_.feedback.error(e);
    return;
  }
  QString text = QStringLiteral("Snapshots\n\nIn the sync folder (newest last):");
  if (details["provider"].empty()) text += QStringLiteral("\n  none");
  for (const Json& c : details["provider"]) {
    const std::string device = json_str(c, "device_id");
    // The device registry is keyed by device id. A device it does not know, or one without a
    // label, gives an empty label here and is shown by the first 12 characters of its id instead.
    const std::string label = json_str(json_member(devices, device.c_str()), "label");
    // substr from position 0 is valid for any length, so a short or empty id or hash is shown
    // whole and does not throw. The hash prefix stands last in the row because the closing hint
    // tells the user to copy it from there.
    text += QStringLiteral("\n  ") + qs(display_text(c["generation"])) + QStringLiteral(" \u00b7 ") + when(c["ts"]) +
            QStringLiteral(" \u00b7 ") + (label.empty() ? qs(device.substr(0, 12)) + QStringLiteral("\u2026") : qs(label)) +
            QStringLiteral(" \u00b7 ") + qs(json_str(c, "kind")) + QStringLiteral(" \u00b7 ") + entries_text(c["entries"]) +
            QStringLiteral(" \u00b7 ") + qs(json_str(c, "bundle_hash").substr(0, 12));
  }
  text += QStringLiteral("\n\nOn this device (taken before each overwrite):");
  if (details["local"].empty()) text += QStringLiteral("\n  none");
  for (const Json& l : details["local"])
    text += QStringLiteral("\n  ") + when(l["ts"]) + QStringLiteral(" \u00b7 ") + entries_text(l["entries"]) +
            QStringLiteral(" \u00b7 ") + qs(json_str(l, "identifier"));
  text += QStringLiteral("\n\nRestore one with \u201cRestore snapshot\u2026\u201d and the 12 digits shown last.");
  ws_.feedback.info(text);
}

void SyncBackupMenu::sync_restore_dialog() {
  if (!ws_.ready()) return;
  const std::optional<QString> id = ws_.feedback.dialogs().text_input(
      Feedback::product(),
      QStringLiteral("Snapshot to restore (at least 12 hex digits, as Snapshots\u2026 shows them):"), false);
  // Blanks alone count as Cancel. The text is trimmed at each use, so spaces pasted around the
  // digits reach neither the question nor restore().
  if (!id || id->trimmed().isEmpty()) return;
  if (!ws_.feedback.dialogs().question(
          Feedback::product(),
          QStringLiteral("Restore snapshot ") + id->trimmed() +
              QStringLiteral(" over this vault? The current vault is kept as a snapshot first.")))
    return;
  Json result;
  try {
    ws_.work.run(QStringLiteral("Restoring the snapshot\u2026"), [&] {
      result = VaultSync(ws_.engine()->vault_file()).restore(id->trimmed().toStdString(), true);
    });
  } catch (const std::exception& e) {
    ws_.feedback.error(e);
    return;
  }
  // As after a merge, the file on disk is no longer the copy the engine has open, so the window is
  // re-opened. The message shows the first 16 characters of the hash, 4 more than the snapshot
  // list, so the two can be matched by their beginning.
  reopen_after(QStringLiteral("Restored snapshot ") + qs(json_str(result, "bundle_hash").substr(0, 16)) +
                   QStringLiteral("\u2026 Publishing it again needs a forced push (sync-push --force)."),
               QStringLiteral("restored"));
}

}  // namespace tarnu::gui
