// The sync actions: sync-configure, sync-status, sync-push and sync-pull
// (plain and --force), sync-snapshots, sync-restore and sync-pin. Plain push,
// pull, status and the listing need no master password; a forced push or
// pull, a restore and the pin refresh run after a human unlock.

#include "cli.h"
#include "devices/devices.h"
#include "json_output.h"
#include "sync/state.h"
#include "sync/vault_sync.h"
#include "tarnu/vault_merge.h"
#include "vaultfile/vault_lock.h"

namespace tarnu::cli {
namespace {

// Registry changes made by the device and pairing actions refresh the sync
// pins through this hook.
[[maybe_unused]] const bool kPinRefresherInstalled = (install_sync_pin_refresher(), true);

// Sync messages quote what the folder holds (device ids, names), and the
// folder is anyone's: control characters are shown as escapes.
template <class Body>
int reporting_sync_errors(Body&& body) {
  try {
    return body();
  } catch (const SyncError& e) {
    fail_line(shown(e.what()));
    return 1;
  }
}

int cmd_sync_configure(Context& ctx) {
  const Options& o = ctx.opts;
  if (!o.folder || o.folder->empty()) {
    fail_line("--folder required");
    return 2;
  }
  if (!_load_identity(o)) return 2;
  return reporting_sync_errors([&] {
    VaultSync(o.vault).configure(*o.folder, device_keys_path(o), o.target);
    std::cout << "🔄 Sync configured: folder " << shown(*o.folder) << "\n";
    return 0;
  });
}

int cmd_sync_status(Context& ctx) {
  return reporting_sync_errors([&] {
    const Json report = VaultSync(ctx.opts.vault).status();
    if (ctx.opts.json) {
      print_json(report);
      return 0;
    }
    for (auto it = report.begin(); it != report.end(); ++it)
      std::cout << it.key() << ": " << shown(display_text(it.value())) << "\n";
    // What to run next, and an exit status by which a script can tell a
    // folder that needs a person from one that does not.
    const std::string state = json_str(report, "state");
    const char* advice = state == "diverged" ? "run sync-pull --merge (asks for the master password) to keep the edits of both sides"
                         : state == "behind" || state == "no-local" ? "run sync-pull"
                         : state == "ahead" || state == "no-remote" ? "run sync-push"
                         : state == "error" ? "nothing was changed; the detail above says what to run"
                                            : "";
    if (*advice != '\0') std::cout << "ℹ️  " << advice << "\n";
    return state == "error" || state == "diverged" ? 1 : 0;
  });
}

int cmd_sync_push(Context& ctx) {
  const std::optional<DeviceIdentity> identity = _load_identity(ctx.opts);
  if (!identity) return 2;
  // --force reaches here only after the frame's human unlock (Step::Unlocked).
  const bool forced = ctx.opts.force && ctx.engine != nullptr && ctx.engine->is_unlocked();
  return reporting_sync_errors([&] {
    const Json result = VaultSync(ctx.opts.vault).push(*identity, forced, forced);
    std::cout << "🔄 sync-push: " << dumps(result, JsonForm::Default) << "\n";
    return 0;
  });
}

// The merge's summary as lines under the result, every name escaped: they
// come from the other device's vault.
void print_merge_summary(const Json& summary) {
  for (const std::string& line : merge_summary_lines(merge_summary_from_json(summary)))
    std::cout << "    " << shown(line) << "\n";
}

int cmd_sync_merge(Context& ctx) {
  const std::optional<DeviceIdentity> identity = _load_identity(ctx.opts);
  if (!identity) return 2;
  const bool write = !ctx.opts.dry_run;
  std::optional<SecretString> other_password;
  return reporting_sync_errors([&] {
    for (;;) {
      Json result;
      try {
        result = VaultSync(ctx.opts.vault).merge(*ctx.engine, *identity, write, other_password);
      } catch (const WrongPassword& e) {
        if (!other_password) {
          // The other device changed the master password: its copy opens
          // only with the new one, asked for once.
          other_password = _prompt_secret_line("Master password of the synced copy: ");
          if (other_password && !other_password->view().empty()) continue;
        }
        fail_line(e.what());
        return 1;
      }
      const std::string r = json_str(result, "result");
      if (r == "nothing-to-merge") {
        std::cout << "ℹ️  Nothing to merge: " << shown(json_str(result, "detail")) << "\n";
        return 0;
      }
      if (r == "preview") {
        std::cout << "🔄 Merge preview (nothing was written), other side: generation "
                  << display_text(json_member(result["other"], "generation")) << " from "
                  << shown(json_str(result["other"], "source")) << "\n";
        print_merge_summary(result["summary"]);
        return 0;
      }
      std::cout << "🔄 Merged and pushed as generation " << display_text(result["generation"]) << " ("
                << json_str(result, "bundle_hash").substr(0, 12) << "…)\n";
      print_merge_summary(result["summary"]);
      if (result["snapshot"].is_string())
        std::cout << "ℹ️  This device's vault before the merge is kept as snapshot "
                  << shown(result["snapshot"].get<std::string>()) << "\n";
      for (const Json& name : result["set_aside"])
        std::cout << "ℹ️  Set aside in the sync folder: " << shown(json_text(name)) << "\n";
      return 0;
    }
  });
}

int cmd_sync_pull(Context& ctx) {
  if (ctx.opts.merge) {
    if (ctx.opts.force) {
      fail_line("--merge and --force exclude each other: merge keeps both sides, force takes one");
      return 2;
    }
    return cmd_sync_merge(ctx);
  }
  const std::optional<std::string>& expected = ctx.opts.expect_fingerprint;
  if (expected && expected->empty()) {
    fail_line("--expect-fingerprint needs the signing-key fingerprint that device-card shows on "
              "the device that pushed");
    return 2;
  }
  // --force reaches here only after the frame's human unlock (Step::Unlocked).
  const bool forced = ctx.opts.force && ctx.engine != nullptr && ctx.engine->is_unlocked();
  return reporting_sync_errors([&] {
    Json result = VaultSync(ctx.opts.vault).pull(forced, forced, expected);
    const Json first = json_member(result, "first_contact");
    result.erase("first_contact");
    std::cout << "🔄 sync-pull: " << dumps(result, JsonForm::Default) << "\n";
    // Anyone who can write the folder can sign a chain of their own: a signer
    // trusted on first sight is named, to be compared on the device itself.
    for (const Json& signer : first)
      std::cout << "🔏 Trusted on first contact: device " << shown(json_str(signer, "device_id"))
                << ", signing-key fingerprint " << json_str(signer, "signing_key_fingerprint") << "\n";
    if (!first.empty())
      std::cout << "   Compare it with the signing-key fingerprint device-card shows on that device; "
                   "if it differs, do not use this vault. sync-pull --expect-fingerprint refuses "
                   "any other signer before anything is written.\n";
    return 0;
  });
}

// sync-snapshots --json: the folder's commits as the manifest gives them
// (whatever their types: the document escapes them), with the commit time in
// UTC, and the local snapshot file names.
void print_snapshots_json(const Json& listing) {
  Json remote = Json::array();
  for (const Json& c : listing["provider"]) {
    Json row = Json::object();
    for (const char* key : {"generation", "bundle_hash", "kind", "device_id"})
      json_append(row, key, json_member(c, key));
    json_append(row, "ts", iso_time(json_member(c, "ts")));
    remote.push_back(std::move(row));
  }
  Json doc = Json::object();
  json_append(doc, "remote", std::move(remote));
  json_append(doc, "local", listing["local"]);
  print_json(doc);
}

int cmd_sync_snapshots(Context& ctx) {
  return reporting_sync_errors([&] {
    const Json listing = VaultSync(ctx.opts.vault).list_snapshots();
    if (ctx.opts.json) {
      print_snapshots_json(listing);
      return 0;
    }
    // The commits come from the folder unchecked: every text is escaped.
    for (const Json& c : listing["provider"])
      std::cout << "remote  gen=" << shown(display_text(c["generation"])) << "  "
                << shown(json_text(c["bundle_hash"]).substr(0, 16)) << "…  kind="
                << shown(display_text(c["kind"])) << "  device="
                << shown(json_text(c["device_id"]).substr(0, 8)) << "…\n";
    for (const Json& name : listing["local"])
      std::cout << "local   " << shown(name.get<std::string>()) << "\n";
    return 0;
  });
}

int cmd_sync_restore(Context& ctx) {
  if (!ctx.opts.snapshot || ctx.opts.snapshot->empty()) {
    fail_line("--snapshot BUNDLE_HASH required");
    return 2;
  }
  return reporting_sync_errors([&] {
    const Json result = VaultSync(ctx.opts.vault).restore(*ctx.opts.snapshot, true);
    std::cout << "🔄 Restored snapshot " << json_str(result, "bundle_hash").substr(0, 16)
              << "… Publishing it again needs sync-push --force.\n";
    return 0;
  });
}

int cmd_sync_pin(Context& ctx) {
  return reporting_sync_errors([&] {
    VaultLock lock(ctx.opts.vault);
    std::optional<Json> state = load_state(ctx.opts.vault);
    if (!state) {
      fail_line("sync is not configured");
      return 2;
    }
    refresh_pins(*ctx.engine, *state);
    refresh_pairing_pins(*ctx.engine, *state);
    save_state(ctx.opts.vault, *state);
    std::cout << "📌 Signer keys + pairing pins refreshed from the vault registry.\n";
    return 0;
  });
}

}  // namespace

TARNU_CLI_ACTION("sync-configure", cmd_sync_configure);
TARNU_CLI_ACTION("sync-status", cmd_sync_status);
TARNU_CLI_ACTION("sync-push", cmd_sync_push);
TARNU_CLI_ACTION("sync-pull", cmd_sync_pull);
TARNU_CLI_ACTION("sync-snapshots", cmd_sync_snapshots);
TARNU_CLI_ACTION("sync-restore", cmd_sync_restore);
TARNU_CLI_ACTION("sync-pin", cmd_sync_pin);

}  // namespace tarnu::cli
