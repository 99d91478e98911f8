// The show action: every member of one entry, the password only on request.

#include <ctime>

#include "entry_details.h"
#include "entry_target.h"
#include "json_output.h"
#include "totp/totp.h"

namespace tarnu::cli {

// Gathers what can be told about one entry into a JSON document and prints it as labelled lines,
// or as JSON on request. cmd_show picks the entry with entry_to_read, and entry_details combines
// its stored members with the vault's default rotation period, the TOTP code at the given time and
// the entry's origin. The text output is formatted entirely from that document, while the JSON
// output starts from entry_json and takes over just the totp member. The reveal option is passed
// down both paths and decides about the password.
Json entry_details(Tarnu& vault, const Json& entry, bool reveal, int64_t now) {
  const std::string id = json_str(entry, "id");
  Json d = Json::object();
  for (const char* k : {"id", "service", "username", "url", "notes"})
    json_append(d, k, json_str(entry, k));
  // Missing or malformed tags become an empty array, so cmd_show can loop over them without a
  // check. The contains test comes first because a const lookup of an absent key is not allowed.
  json_append(d, "tags", entry.contains("tags") && entry["tags"].is_array() ? entry["tags"]
                                                                            : Json::array());
  json_append(d, "favourite", entry.value("favourite", false) == true);
  // Kept as JSON values, not text: rotation_text must tell a rotate_days of null (follow the vault
  // default) from 0 (never for this entry).
  for (const char* k : {"created", "updated", "password_set_at", "rotate_days"})
    json_append(d, k, json_member(entry, k));

  const Json status = rotation_status(entry, vault.vault_settings()["default_rotate_days"], now);
  Json rotation = Json::object();
  for (const char* k : {"rotate_days", "due_at", "days_left", "state"})
    json_append(rotation, k, status[k]);
  json_append(d, "rotation", std::move(rotation));

  Json totp = Json::object();
  const std::string secret = json_str(entry, "totp_secret");
  json_append(totp, "set", !secret.empty());
  // These stay null without a secret. If decoding or code generation throws, only error is filled,
  // since the other members are assigned after both calls succeed.
  Json code = nullptr, error = nullptr, algorithm = nullptr, digits = nullptr, period = nullptr;
  if (!secret.empty()) {
    // An imported secret may not decode; the rest of the entry still shows.
    try {
      const totp::TotpParams params = totp::totp_params(secret);
      code = totp::totp_now(secret, static_cast<double>(now), params);
      algorithm = params.algorithm;
      digits = params.digits;
      period = params.period;
    } catch (const std::exception& e) {
      error = e.what();
    }
  }
  json_append(totp, "code", std::move(code));
  json_append(totp, "error", std::move(error));
  json_append(totp, "algorithm", std::move(algorithm));
  json_append(totp, "digits", std::move(digits));
  json_append(totp, "period", std::move(period));
  json_append(d, "totp", std::move(totp));

  append_origin(d, vault.entry_origin(id));
  // Without reveal the key is absent altogether, not empty.
  if (reveal) json_append(d, "password", json_str(entry, "password"));
  return d;
}

namespace {

// Formats Unix seconds in the machine's time zone, as in "2025-03-01 14:07". rotation_text relies
// on the date being the first ten characters.
std::string local_time(const Json& seconds) {
  if (!seconds.is_number_integer()) return "not recorded";
  const std::time_t t = static_cast<std::time_t>(seconds.get<int64_t>());
  struct tm local {};
  localtime_r(&t, &local);
  char buf[64];
  std::strftime(buf, sizeof buf, "%Y-%m-%d %H:%M", &local);
  return buf;
}

std::string or_dash(const std::string& text) { return text.empty() ? "-" : shown(text); }

// Two rotate_days values are compared: the one under rotation is the period in force, the
// top-level one is the entry's own. With null on the entry and 90 in force, the text starts "every
// 90 days (vault default)".
std::string rotation_text(const Json& d) {
  const Json& r = d["rotation"];
  const Json& period = r["rotate_days"];
  if (period.is_null() || period == 0)
    return d["rotate_days"] == 0 ? "never (this entry)" : "off";
  std::string text = "every " + display_text(period) + " days" +
                     (d["rotate_days"].is_null() ? " (vault default)" : " (this entry)");
  const std::string state = json_str(r, "state");
  // Returns before due_at is used, as there is no password date to count from.
  if (state == "unknown") return text + " · password date not recorded";
  text += " · change by " + local_time(r["due_at"]).substr(0, 10);
  if (state == "overdue") text += " — overdue";
  if (state == "due_soon") text += " — due soon";
  return text;
}

int cmd_show(Context& ctx) {
  const Options& o = ctx.opts;
  if (!o.service && !o.id) {
    fail_line("--service or --id required");
    return 2;
  }
  Tarnu& vault = ctx.vault();
  const Json entry = entry_to_read(ctx);
  if (o.json) {
    // The document of get and list, with the TOTP state and the notes.
    Json doc = entry_json(entry, vault.vault_settings()["default_rotate_days"], _now(),
                          {.password = o.reveal,
                           .notes = true,
                           .origin = vault.entry_origin(json_str(entry, "id"))});
    // Called with reveal false because only the TOTP part is used; the password, if asked for, is
    // already in doc.
    json_append(doc, "totp", entry_details(vault, entry, false, _now())["totp"]);
    print_json(doc);
    // Must follow print_json, which still needs the values.
    wipe_entry_secrets(doc);
    return 0;
  }
  const Json d = entry_details(vault, entry, o.reveal, _now());

  std::string tags;
  // The separator is added only once tags has text, so "work" and "home" give "work, home".
  for (const Json& t : d["tags"]) tags += (tags.empty() ? "" : ", ") + shown(json_text(t));
  const Json& totp = d["totp"];
  std::string totp_text = "not set";
  // A stored secret may still yield no code; then the error text is shown instead.
  if (totp["set"] == true)
    totp_text = totp["code"].is_string()
                    ? "set · current code " + totp["code"].get<std::string>() + " (" +
                          json_str(totp, "algorithm") + ", " + display_text(totp["digits"]) +
                          " digits, every " + display_text(totp["period"]) + " s)"
                    : "set · no code: " + shown(json_str(totp, "error"));
  std::string origin = json_str(d, "origin");
  if (origin == "agent") origin += " " + shown(json_str(d, "origin_agent"));

  std::cout << "Service:      " << or_dash(json_str(d, "service")) << "\n"
            << "Username:     " << or_dash(json_str(d, "username")) << "\n"
            << "URL:          " << or_dash(json_str(d, "url")) << "\n"
            << "Notes:        " << or_dash(json_str(d, "notes")) << "\n"
            << "Tags:         " << (tags.empty() ? "-" : tags) << "\n"
            << "Favourite:    " << (d["favourite"] == true ? "yes ★" : "no") << "\n"
            << "Created:      " << local_time(d["created"]) << "\n"
            << "Updated:      " << local_time(d["updated"]) << "\n"
            << "Password set: " << local_time(d["password_set_at"]) << "\n"
            << "Rotation:     " << rotation_text(d) << "\n"
            << "TOTP:         " << totp_text << "\n"
            << "Origin:       " << origin << "\n"
            << "Id:           " << json_str(d, "id") << "\n";
  // Exactly as stored, like get: a script may take it from this line.
  if (o.reveal)
    std::cout << "Password:     " << json_str(d, "password") << "\n";
  else
    std::cout << "Password:     (hidden; --reveal shows it)\n";
  return 0;
}

}  // namespace

TARNU_CLI_ACTION("show", cmd_show);

}  // namespace tarnu::cli
