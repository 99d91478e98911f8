// The add and get actions.

#include "cli.h"
#include "json_output.h"
#include "entry_target.h"

namespace tarnu::cli {
namespace {

int cmd_add(Context& ctx) {
  const Options& o = ctx.opts;
  if (!o.service) {
    fail_line("--service required");
    return 2;
  }
  check_service_text(*o.service);
  // Read before the vault lock is taken: nobody else's run waits on the typing.
  const std::optional<SecretString> password =
      _prompt_secret_line("Password for " + shown(*o.service) + " (your existing one): ");
  // Input that ends before the password is not an empty password.
  if (!password) {
    fail_line("no password given for " + shown(*o.service) +
              ": input ended before it; nothing was saved");
    return 1;
  }
  Json fields = {
      {"password", password->str()}, {"username", o.username}, {"url", o.url}, {"notes", o.notes}};
  fields.update(entry_option_fields(o));  // a TOTP secret is asked before the lock too
  ctx.vault().add_entry(make_entry(*o.service, fields));
  std::cout << "💾 Saved " << shown(*o.service) << " to vault.\n";
  return 0;
}

int cmd_get(Context& ctx) {
  const Options& o = ctx.opts;
  if (!o.service && !o.id) {
    fail_line("--service required");
    return 2;
  }
  Json e = entry_to_read(ctx);
  if (o.json) {
    const Json vault_default = ctx.vault().vault_settings()["default_rotate_days"];
    Json doc = entry_json(e, vault_default, _now(), {.password = true,
                                                               .notes = true,
                                                               .origin = ctx.vault().entry_origin(
                                                                   json_str(e, "id"))});
    print_json(doc);
    wipe_entry_secrets(doc);
    wipe_entry_secrets(e);
    return 0;
  }
  // The password exactly as stored: scripts take it from this line.
  std::cout << "🔑 " << shown(json_str(e, "service")) << " (" << shown(json_str(e, "username"))
            << "): " << json_str(e, "password") << "\n";
  return 0;
}

}  // namespace

TARNU_CLI_ACTION("add", cmd_add);
TARNU_CLI_ACTION("get", cmd_get);

}  // namespace tarnu::cli
