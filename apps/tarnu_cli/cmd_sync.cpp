// The sync actions: sync-configure, sync-status, sync-push (plain and
// --force) and sync-pin. Plain push and status need no master password; a
// forced push and the pin refresh run after a human unlock.

#include "cli.h"
#include "devices/devices.h"
#include "sync/state.h"
#include "sync/vault_sync.h"
#include "tarnu/vault_lock.h"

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
    for (auto it = report.begin(); it != report.end(); ++it)
      std::cout << it.key() << ": " << shown(display_text(it.value())) << "\n";
    return 0;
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
TARNU_CLI_ACTION("sync-pin", cmd_sync_pin);

}  // namespace tarnu::cli
