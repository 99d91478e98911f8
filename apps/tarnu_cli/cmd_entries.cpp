// Everyday entry actions: gen, list, search, edit, delete, totp, export,
// rotation and mark-changed.

#include "cli.h"
#include "json_output.h"
#include "entry_target.h"

namespace tarnu::cli {
namespace {

// --password - : read the new password from a prompt instead of the command line.
constexpr const char* kPromptForPassword = "-";

bool rotation_off(const Json& days) { return days.is_null() || days == 0; }

std::string days_text(const Json& days) { return display_text(days); }

// list and search print the same lines; the rotation marker uses the vault
// default and one clock reading for the whole run. An entry that shares its
// service and username with another in the vault shows its short id, the
// only way to tell the two apart.
void print_with_status(const std::vector<Json>& entries, const Json& vault_default,
                       const SharedPairs& shared) {
  const int64_t now = _now();
  for (const Json& e : entries)
    _print_entry(e, rotation_status(e, vault_default, now), shared.shared(e));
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
    Tarnu& vault = ctx.vault();
    // Without --username the only entry of the service is meant, whatever its
    // username; several are refused rather than one picked (or a new one
    // added beside them).
    const std::vector<Json> matches = vault.matching_entries(*o.service, o.username_or_any());
    if (matches.size() > 1)
      refuse_ambiguous(matches, shown(*o.service) +
                                    (o.username.empty() ? "" : " (" + shown(o.username) + ")"));
    if (matches.size() == 1) {
      fields.erase("username");
      fields["password"] = password.str();
      vault.update_entry_by_id(json_str(matches.front(), "id"), fields);
    } else {
      vault.save_password(*o.service, password.str(), fields);
    }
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
  const SharedPairs shared(entries);
  if (ctx.opts.json) {
    print_json(entries_document(vault, entries, vault_default, _now()));
    return 0;
  }
  print_with_status(entries, vault_default, shared);
  std::cout << "(" << entries.size() << " entries)\n";
  return 0;
}

int cmd_search(Context& ctx) {
  Tarnu& vault = ctx.vault();
  const Json vault_default = vault.vault_settings()["default_rotate_days"];
  if (ctx.opts.json) {
    print_json(entries_document(vault, vault.search_entries(ctx.opts.query), vault_default, _now()));
    return 0;
  }
  const SharedPairs shared(vault.unlock());
  print_with_status(vault.search_entries(ctx.opts.query), vault_default, shared);
  return 0;
}

int cmd_edit(Context& ctx) {
  const Options& o = ctx.opts;
  if (o.service) check_service_text(*o.service);
  if (o.new_service) check_service_text(*o.new_service);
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
  fields.update(entry_option_fields(o));  // prompts for a TOTP secret before the lock
  if (o.new_service) fields["service"] = *o.new_service;
  if (o.new_username) fields["username"] = *o.new_username;
  const Json target = entry_to_change(ctx);
  Tarnu& vault = ctx.vault();
  const std::string service = o.new_service.value_or(json_str(target, "service"));
  const std::string username = o.new_username.value_or(json_str(target, "username"));
  const bool renamed =
      service != json_str(target, "service") || username != json_str(target, "username");
  // A rename onto a pair that exists would make two entries nobody can tell apart.
  if (renamed && !vault.matching_entries(service, username).empty())
    throw ValueError("entry already exists: " + shown(service) + " (" + shown(username) +
                     "); nothing was changed");
  vault.update_entry_by_id(json_str(target, "id"), fields);
  std::cout << "✅ Updated " << shown(service) << ".\n";
  return 0;
}

int cmd_delete(Context& ctx) {
  const Json target = entry_to_change(ctx);
  ctx.vault().delete_entry_by_id(json_str(target, "id"));
  std::cout << "🗑 Deleted " << shown(json_str(target, "service")) << ".\n";
  return 0;
}

int cmd_totp(Context& ctx) {
  const Json target = entry_to_read(ctx);
  std::cout << ctx.vault().totp_for_id(json_str(target, "id")) << "\n";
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

// The rows the report shows: all with --all, otherwise those that need a
// look (due, overdue, or with no password date to go by).
bool shown_in_report(const std::string& state, bool all) {
  return all || state == "overdue" || state == "due_soon" || state == "unknown";
}

int print_rotation_json(Tarnu& vault, const Json& vault_default, bool all) {
  const std::vector<Json> rows = vault.rotation_report(_now());
  Json listed = Json::array();
  std::size_t due = 0;
  for (const Json& row : rows) {
    const std::string state = json_str(row, "state");
    if (state == "overdue" || state == "due_soon") ++due;
    if (shown_in_report(state, all)) listed.push_back(rotation_row_json(row));
  }
  Json doc = Json::object();
  json_append(doc, "default_rotate_days", vault_default.is_number_integer() ? vault_default : Json());
  json_append(doc, "due", due);
  json_append(doc, "total", rows.size());
  json_append(doc, "entries", std::move(listed));
  print_json(doc);
  return 0;
}

int cmd_rotation(Context& ctx) {
  const Options& o = ctx.opts;
  Tarnu& vault = ctx.vault();
  if (o.set_default_never || o.set_default_days) {
    Json days = o.set_default_never ? Json(nullptr) : Json(*o.set_default_days);
    vault.set_default_rotate_days(days);
    // With --json standard output holds the document alone; the confirmation
    // still reaches the person.
    (o.json ? std::cerr : std::cout) << "✅ Vault default updated: "
              << (rotation_off(days) ? std::string("no rotation by default.")
                                     : "change passwords every " + days_text(days) + " days.")
              << "\n";
  }
  const Json vault_default = vault.vault_settings()["default_rotate_days"];
  if (o.json) return print_rotation_json(vault, vault_default, o.all);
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
    if (!shown_in_report(state, o.all)) continue;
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
  if (!o.service && !o.id) {
    fail_line("--service required");
    return 2;
  }
  const Json target = entry_to_change(ctx);
  ctx.vault().mark_password_changed_by_id(json_str(target, "id"));
  std::cout << "✅ " << shown(json_str(target, "service")) << ": marked as changed today.\n";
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
