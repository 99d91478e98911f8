// The backup package actions: backup-export, backup-inspect and backup-import.

#include <iostream>

#include "backup/backup_pkg.h"
#include "base/fileio.h"
#include "cli.h"
#include "devices/devices.h"
#include "devices/pairings.h"
#include "json_output.h"

namespace tarnu::cli {
namespace {

// Turns parsed options into calls on the backup library and prints what comes back; each handler
// returns the exit status, 0 for success. Export unlocks the vault, loads the device identity,
// writes the package and then reads the recipient names back out of the result. Inspect needs
// nothing but the file. Import first collects identity, registries, recovery secrets, pairing key
// and fingerprint into one ImportRequest, and the target is replaced only by the single
// import_package call at the end. PairingError is the one exception caught here.
std::string short_id(const std::string& id) { return id.substr(0, 12) + "…"; }

// Strips blanks from both ends and keeps those inside, so the spaces between the words of a typed
// code survive. For "  a b\n" the first kept index is 2 and the last is 4, giving a length of 3:
// "a b".
std::string trimmed(const std::string& s) {
  const char* blanks = " \t\r\n\f\v";
  const std::size_t b = s.find_first_not_of(blanks);
  // Text made only of blanks has no start index, and substr with npos would throw out_of_range.
  if (b == std::string::npos) return "";
  return s.substr(b, s.find_last_not_of(blanks) - b + 1);
}

// Writes status only on failure, so the caller sets it to 0 beforehand. The status here is 2,
// while inspect and import answer a missing --file with 1 and their own text.
bool require_file(const Options& o, int& status) {
  if (o.file && !o.file->empty()) return true;
  fail_line("--file required");
  status = 2;
  return false;
}

// ---- backup-export (the unlock first) ----

int cmd_backup_export(Context& ctx) {
  // The backup code's key needs nothing of the vault: its derivation runs
  // while the vault unlocks, which comes first as in every unlocked action.
  backup::PendingBackupCode code;
  ctx.engine->unlock();
  int status = 0;
  if (!require_file(ctx.opts, status)) return status;
  const std::optional<DeviceIdentity> identity = _load_identity(ctx.opts);
  if (!identity) return 2;
  const backup::ExportResult result = backup::export_package(
      *ctx.engine, *identity, *ctx.opts.file, code, device_keys_path(ctx.opts));
  std::string names;
  // The names come from the package that was written, not from the options, so the list shows who
  // can really open it. Any type other than device or pairing is named as the recovery slot.
  for (const Json& r : result.package["recipients"]) {
    if (!names.empty()) names += ", ";
    const std::string type = json_str(r, "type");
    if (type == "device")
      names += short_id(json_str(r, "device_id"));
    else if (type == "pairing")
      names += "paired:" + short_id(json_str(r, "target_id"));
    else
      names += "recovery (phrase + backup code)";
  }
  std::cout << "📦 Backup package written: " << shown(*ctx.opts.file) << "\n"
            << "    Recipients: " << names << "\n"
            << "    The package is ciphertext — safe to store or send. Keep it like a vault copy.\n";
  // The result holds a code only when the export made one; otherwise the whole notice is left out.
  if (result.backup_code) {
    std::cout << "\n"
              << "🔑 YOUR BACKUP CODE (shown ONCE — it is not stored anywhere):\n"
              << "    " << *result.backup_code << "\n"
              << "    Opening this backup outside the app needs BOTH your recovery phrase AND this "
                 "code. Write the code down and keep it somewhere DIFFERENT from the phrase.\n";
  }
  return 0;
}

// ---- backup-inspect (no master password) ----

int cmd_backup_inspect(Context& ctx) {
  if (!ctx.opts.file || ctx.opts.file->empty()) {
    fail_line("--file required (the backup package to inspect)");
    return 1;
  }
  const Json report = backup::inspect_package(*ctx.opts.file);
  if (ctx.opts.json) {
    Json doc = report;
    doc["created_at"] = iso_time(report["created_at"]);
    print_json(doc);
  } else {
    // Every value came from the package: escaped before it reaches the terminal.
    for (const auto& [key, value] : report.items())
      std::cout << key << ": " << shown(display_text(value)) << "\n";
  }
  // With --json the warning goes with the other notes, to standard error.
  if (report["legacy"].get<bool>())
    (ctx.opts.json ? std::cerr : std::cout)
        << "⚠️  LEGACY package: its recovery slot opens with the recovery phrase alone (no "
           "backup code). New exports use two-factor recovery.\n";
  return report["signature_valid"].get<bool>() ? 0 : 1;
}

// ---- backup-import (no master password from the frame) ----

int cmd_backup_import(Context& ctx) {
  const Options& o = ctx.opts;
  if (!o.file || o.file->empty()) {
    fail_line("--file required (the backup package to import)");
    return 1;
  }
  backup::ImportRequest req;
  // Declared outside the block because the request keeps a pointer to it, which must stay valid
  // until import_package returns.
  std::optional<DeviceIdentity> identity;
  // Having no device key file is fine, since the package may open by another route. A file that
  // exists but gives no identity ends the import.
  if (path_exists(device_keys_path(o))) {
    identity = _load_identity(o);
    if (!identity) return 2;
    req.identity = &*identity;
  }
  const bool vault_exists = path_exists(o.vault);
  if (vault_exists) {
    std::cout << "A vault exists at the target — unlocking it to check the package's source "
                 "against its registry.\n"
              << std::flush;
    const SecretString password = _prompt_secret("Enter Master Password: ");
    // Read only: a refused import must leave the target exactly as it was,
    // so nothing is migrated, accepted or saved on the way to the registries.
    const backup::TargetRegistries registries = backup::read_target_registries(o.vault, password);
    req.device_registry = registries.devices;
    req.pairing_registry = registries.pairings;
  }
  if (o.recovery) {
    req.recovery_phrase = std::string(_prompt_secret("Recovery phrase: ").view());
    // The phrase is asked for first, and the code only when the command line did not bring one. A
    // blank answer leaves backup_code unset.
    if (!o.backup_code) {
      const std::string code = trimmed(std::string(
          _prompt_secret("Backup code (8 words — needed for newer backups; leave empty for older "
                         "ones): ")
              .view()));
      if (!code.empty()) req.backup_code = code;
    }
  }
  if (o.backup_code) {
    // Accepted for scripts, but a command line is readable by every user of
    // the machine (ps, /proc): say so, as --password does.
    if (!o.backup_code->empty())
      std::cerr << "⚠️  --backup-code on the command line is visible to other users of this machine; "
                   "leave it out to be prompted\n";
    req.backup_code = *o.backup_code;
  }
  if (o.pairing_keys && !o.pairing_keys->empty()) {
    try {
      req.pairing_private_key = PairingTargetIdentity::load(*o.pairing_keys).x_priv_raw();
    } catch (const PairingError& e) {
      fail_line(e.what());
      return 2;
    }
  }
  if (o.expect_fingerprint) req.expected_fingerprint = *o.expect_fingerprint;
  // Without a vault at the target there is no registry to check the source against, so the person
  // has to supply the fingerprint. Input that ends early is passed on as an empty fingerprint, and
  // import_package decides what to do with it.
  if (!vault_exists && (!req.expected_fingerprint || req.expected_fingerprint->empty())) {
    std::cout << "Source device fingerprint (read it on the source device, not from the package): "
              << std::flush;
    const std::optional<std::string> answer = read_line();
    req.expected_fingerprint = trimmed(answer.value_or(""));
  }
  req.allow_older = o.allow_older;
  const Json result = backup::import_package(*o.file, o.vault, req);
  std::cout << "📦 Backup imported via " << json_str(result, "via") << " — vault "
            << json_str(result, "vault_id").substr(0, 12)
            << "… is in place. Unlock it with its master password as usual.";
  if (result["legacy"].get<bool>()) std::cout << " (LEGACY package — phrase-only recovery)";
  std::cout << "\n";
  // Holds a path only when an earlier vault was set aside; any value that is not a string prints
  // nothing.
  if (result["snapshot_of_previous"].is_string())
    std::cout << "    Previous vault preserved at: "
              << shown(result["snapshot_of_previous"].get<std::string>()) << "\n";
  return 0;
}

}  // namespace

// The handlers have internal linkage, so these registrations are how the rest of the program
// reaches them.
TARNU_CLI_ACTION("backup-export", cmd_backup_export);
TARNU_CLI_ACTION("backup-inspect", cmd_backup_inspect);
TARNU_CLI_ACTION("backup-import", cmd_backup_import);

}  // namespace tarnu::cli
