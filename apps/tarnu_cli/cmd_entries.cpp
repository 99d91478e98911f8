// Everyday entry actions: gen, list, search, edit, delete, totp, export,
// rotation and mark-changed.

#include "cli.h"

namespace tarnu::cli {
namespace {

// edit, delete and totp address an entry by --service; without it no entry can
// match, and an entry whose service was edited to "" must not be hit by accident.
const std::string& required_service(const Options& o) {
  if (!o.service) throw NotFoundError("no --service given");
  return *o.service;
}

// --password - : read the new password from a prompt instead of the command line.
constexpr const char* kPromptForPassword = "-";

bool rotation_off(const Json& days) { return days.is_null() || days == 0; }

std::string days_text(const Json& days) { return display_text(days); }

// list and search print the same lines; the rotation marker uses the vault
// default and one clock reading for the whole run.
void print_with_status(const std::vector<Json>& entries, const Json& vault_default) {
  const int64_t now = _now();
  for (const Json& e : entries) _print_entry(e, rotation_status(e, vault_default, now));
}

int cmd_gen(Context& ctx) {
  const Options& o = ctx.opts;
  const SecretString password = Tarnu::generate_password(o.len);
  if (o.service && !o.service->empty()) {
    check_service_text(*o.service);
    // URL and notes only when given, so an existing entry keeps its own.
    Json fields = Json::object();
    fields["username"] = o.username;
    if (!o.url.empty()) fields["url"] = o.url;
    if (!o.notes.empty()) fields["notes"] = o.notes;
    ctx.vault().save_password(*o.service, password.str(), fields);
    std::cout << "✅ Generated and saved for " << shown(*o.service) << ".\n";
    return 0;
  }
  // No vault is opened: the typed master password was only length-checked.
  std::cout << "✨ Generated: " << password.view() << "\n";
  return 0;
}

int cmd_list(Context& ctx) {
  // Only printed, so the live list serves; copying ten thousand records would
  // cost more than printing them.
  Tarnu& vault = ctx.vault();
  const std::vector<Json>& entries = vault.unlock();
  const Json vault_default = vault.vault_settings()["default_rotate_days"];
  print_with_status(entries, vault_default);
  std::cout << "(" << entries.size() << " entries)\n";
  return 0;
}

int cmd_search(Context& ctx) {
  Tarnu& vault = ctx.vault();
  const Json vault_default = vault.vault_settings()["default_rotate_days"];
  print_with_status(vault.search_entries(ctx.opts.query), vault_default);
  return 0;
}

int cmd_edit(Context& ctx) {
  const Options& o = ctx.opts;
  const std::string& service = required_service(o);
  check_service_text(service);
  Json fields = Json::object();
  if (o.password && *o.password == kPromptForPassword) {
    // Prompted before the vault lock is taken, like every secret.
    const std::optional<SecretString> typed = _prompt_secret_line("New Password: ");
    if (!typed) {
      fail_line("no new password given: input ended before it; nothing was changed");
      return 1;
    }
    fields["password"] = typed->str();
  } else if (o.password) {
    if (!o.password->empty())
      std::cerr << "⚠️  --password on the command line is visible to other users of this machine; "
                   "use --password - to be prompted\n";
    fields["password"] = *o.password;  // "" is a change to the empty password
  }
  if (!o.url.empty()) fields["url"] = o.url;
  if (!o.notes.empty()) fields["notes"] = o.notes;
  if (o.rotate_days) fields["rotate_days"] = *o.rotate_days;
  if (o.rotate_days_clear) fields["rotate_days"] = nullptr;  // wins over --rotate-days
  ctx.vault().update_entry(service, o.username_or_any(), fields);
  std::cout << "✅ Updated " << shown(service) << ".\n";
  return 0;
}

int cmd_delete(Context& ctx) {
  const Options& o = ctx.opts;
  const std::string& service = required_service(o);
  ctx.vault().delete_entry(service, o.username_or_any());
  std::cout << "🗑 Deleted " << shown(service) << ".\n";
  return 0;
}

int cmd_totp(Context& ctx) {
  const Options& o = ctx.opts;
  std::cout << ctx.vault().totp_for(required_service(o), o.username_or_any()) << "\n";
  return 0;
}

int cmd_export(Context& ctx) {
  const Options& o = ctx.opts;
  // The five-column CSV stays the default; tarnu-json carries every member
  // (TOTP secrets, tags, favourites, dates) for moving out or back in.
  const std::string format = o.format.value_or("csv");
  if (format != "csv" && format != "tarnu-json") {
    fail_line("unknown export format " + shown(format) + ": choose csv or tarnu-json");
    return 2;
  }
  const bool json = format == "tarnu-json";
  auto [ok, message] = json ? ctx.vault().export_vault_to_json(o.file.value_or("tarnu_export.json"))
                            : ctx.vault().export_vault_to_csv(o.file.value_or("tarnu_export.csv"));
  // Both outcomes are the action's result, so both go to standard output.
  std::cout << (ok ? "✅ " : "❌ ") << message << "\n";
  if (!ok) return 1;
  if (json)
    std::cout << "⚠️  The export is plaintext JSON with every secret, TOTP secrets included. Guard it "
                 "and delete it.\n";
  else
    std::cout << "⚠️  The export is plaintext CSV. Guard it and delete it.\n";
  return 0;
}

int cmd_rotation(Context& ctx) {
  const Options& o = ctx.opts;
  Tarnu& vault = ctx.vault();
  if (o.set_default_never || o.set_default_days) {
    Json days = o.set_default_never ? Json(nullptr) : Json(*o.set_default_days);
    vault.set_default_rotate_days(days);
    std::cout << "✅ Vault default updated: "
              << (rotation_off(days) ? std::string("no rotation by default.")
                                     : "change passwords every " + days_text(days) + " days.")
              << "\n";
  }
  const Json vault_default = vault.vault_settings()["default_rotate_days"];
  std::cout << "Default: "
            << (rotation_off(vault_default) ? std::string("no rotation by default")
                                            : "change every " + days_text(vault_default) + " days")
            << " (per-entry settings win over the default)\n";

  const int64_t now = _now();
  const std::vector<Json> rows = vault.rotation_report(now);
  std::size_t due = 0, listed = 0;
  for (const Json& row : rows) {
    const std::string state = json_str(row, "state");
    const bool is_due = state == "overdue" || state == "due_soon";
    if (is_due) ++due;
    if (!o.all && !is_due && state != "unknown") continue;
    ++listed;
    Json record = Json::object();
    json_append(record, "password_set_at", row["password_set_at"]);
    json_append(record, "rotate_days", row["rotate_days"]);
    const std::string user = json_str(row, "username");
    std::cout << "- " << shown(json_str(row, "service"))
              << "  user=" << (user.empty() ? "-" : shown(user))
              << "  " << rotation_line(record, nullptr, now)
              << (state == "overdue" ? " — overdue" : state == "due_soon" ? " — due soon" : "")
              << "\n";
  }
  if (listed == 0) std::cout << "Nothing needs changing right now.\n";
  std::cout << "(" << due << " of " << rows.size() << " passwords due for a change)\n";
  return 0;
}

int cmd_mark_changed(Context& ctx) {
  const Options& o = ctx.opts;
  if (!o.service) {
    fail_line("--service required");
    return 2;
  }
  ctx.vault().mark_password_changed(*o.service, o.username_or_any());
  std::cout << "✅ " << shown(*o.service) << ": marked as changed today.\n";
  return 0;
}

}  // namespace

TARNU_CLI_ACTION("gen", cmd_gen);
TARNU_CLI_ACTION("list", cmd_list);
TARNU_CLI_ACTION("search", cmd_search);
TARNU_CLI_ACTION("edit", cmd_edit);
TARNU_CLI_ACTION("delete", cmd_delete);
TARNU_CLI_ACTION("totp", cmd_totp);
TARNU_CLI_ACTION("export", cmd_export);
TARNU_CLI_ACTION("rotation", cmd_rotation);
TARNU_CLI_ACTION("mark-changed", cmd_mark_changed);

}  // namespace tarnu::cli
