// The device and pairing actions: device-init, device-card, device-enroll,
// devices, device-revoke, pairing-keygen, pairing-payload, pair-enroll,
// pairings, pair-revoke, pair-disable and pair-enable.

#include <cerrno>
#include <cstdint>

#include "base/fileio.h"
#include "base/text.h"
#include "cli.h"
#include "devices/devices.h"
#include "devices/pairings.h"
#include "json_output.h"

namespace tarnu::cli {
namespace {

// substr clamps its length, so an id shorter than twelve bytes comes back whole, though still with
// the ellipsis. The result is for messages and listings only; registry calls take the full id.
std::string short_id(const std::string& id) { return id.substr(0, 12) + "…"; }

std::string or_dash(const std::string& text) { return text.empty() ? "-" : shown(text); }

// A stored label as listings show it: labels are capped when a card, payload
// or identity is made, but a registry written by an earlier build may hold a
// longer one, which is cut at a character boundary.
std::string shown_label(const std::string& label) {
  // A label exactly at the cap is still shown whole; only a longer one reaches the loop below.
  if (label_chars(label) <= MAX_LABEL_CHARS) return or_dash(label);
  std::size_t chars = 0, at = 0;
  // A UTF-8 continuation byte has the form 10xxxxxx, so the mask test holds only at the first byte
  // of a character, and continuation bytes are passed over uncounted. The postfix increment
  // compares the count before this character: with a cap of 3, "abcd" stops at at == 3 and "abc"
  // is kept. A multi-byte last character keeps all its bytes, because the loop stops only at the
  // next first byte.
  for (; at < label.size(); ++at)
    if ((static_cast<unsigned char>(label[at]) & 0xC0) != 0x80 && chars++ == MAX_LABEL_CHARS) break;
  // Cut first and escaped after: cutting the output of shown could split an escape, and escapes
  // would count towards the cap.
  return shown(label.substr(0, at)) + "…";
}

// Strips both ends and leaves inner blanks alone: in " yes\r\n" the first kept byte is 1 and the
// last is 3, so substr(1, 3) gives "yes".
std::string trim_blanks(const std::string& s) {
  const char* blanks = " \t\r\n\f\v";
  const std::size_t b = s.find_first_not_of(blanks);
  // Text that is empty or all blanks stops here; passing npos on to substr as a position would
  // throw std::out_of_range.
  if (b == std::string::npos) return "";
  return s.substr(b, s.find_last_not_of(blanks) - b + 1);
}

// A card or payload as the people exchanging it read it: indented JSON and a
// final line feed.
std::string shareable_text(const Json& value) { return dumps(value, JsonForm::Indented) + "\n"; }

// Written through a fresh private file renamed into place: an existing link or
// another user's file at the path is refused rather than written through.
void write_shareable(const std::string& path, const Json& value) {
  // The text is the one the commands print when no --file is given, so a written card and a
  // redirected one read the same.
  write_private_file(path, shareable_text(value));
}

// A card or payload file named on the command line (untrusted, capped).
Json read_shared_json(const std::string& path) {
  // Cards and payloads are a few hundred bytes; a megabyte is plenty.
  const std::optional<std::string> text = read_file(path, std::size_t{1} << 20);
  // Failures leave as exceptions, and neither enroll command catches them, so both stop before
  // they verify or enroll anything.
  if (!text) throw FileError(ENOENT, "cannot read " + path);
  // Tested before parsing, so that a wrong encoding is reported with the file's path instead of as
  // a JSON error.
  if (!is_valid_utf8(*text)) throw ValueError(path + " is not valid UTF-8 text");
  return json_loads(*text);
}

// Where a key file is about to be replaced with --force, the old one is kept.
void say_kept(const std::optional<std::string>& aside) {
  if (aside)
    std::cout << "ℹ️  The previous key file is kept at " << *aside
              << " — it still opens what was sealed to the old key.\n";
}

// A yes/no question answered on a visible line; true only for exactly "yes".
bool confirmed(const std::string& question) {
  // The question has no line feed, so it is flushed by hand to be on screen before read_line
  // waits.
  std::cout << question << std::flush;
  const std::optional<std::string> answer = read_line();
  // Blanks around the answer are forgiven, case is not: "Yes" and "y" both abort. No answer at all
  // also counts as a refusal, so a run without input cannot confirm by accident.
  if (answer && trim_blanks(*answer) == "yes") return true;
  std::cout << "Aborted.\n";
  return false;
}

// After a saved registry change: the sync pins follow it. The change stands
// whatever happens here, so a failure is a warning, never a "❌" that would
// send the person to repeat a change that is already made.
void refresh_pins(Context& ctx) {
  // The optional carries the text of a failure and is empty on success. Nothing is returned, so
  // callers go on to their success message and exit status 0 even after the warning.
  if (const std::optional<std::string> failure = refresh_pins_after_change(*ctx.engine))
    std::cout << "⚠️  The change is saved, but the sync pins were not refreshed: " << *failure
              << " — run sync-pin before the next sync.\n";
}

// ---- Device identity (no master password) ----

int cmd_device_init(Context& ctx) {
  const std::string path = device_keys_path(ctx.opts);
  // Without --force an existing file ends the command here, before a key is generated or anything
  // on disk is touched.
  if (path_exists(path) && !ctx.opts.force) {
    fail_line("A device identity already exists at " + path +
              ". Use --force to replace it — the new identity cannot open backups wrapped to the "
              "old one.");
    return 2;
  }
  // Made first, so that a refused label leaves no kept copy behind.
  const DeviceIdentity identity = DeviceIdentity::generate(ctx.opts.label);
  // Has to run before save, which writes to the same path; afterwards the old keys would no longer
  // be there to keep.
  const std::optional<std::string> aside = keep_replaced_key_file(path);
  identity.save(path);
  std::cout << "🖥  Device identity created: " << identity.device_id() << "\n"
            << "    Fingerprint: " << identity.fingerprint() << "\n"
            << "    Keys: " << path << " (mode 0600 — protect this file; it is never synced)\n";
  say_kept(aside);
  return 0;
}

int cmd_device_card(Context& ctx) {
  const std::optional<DeviceIdentity> identity = _load_identity(ctx.opts);
  if (!identity) return 2;
  if (ctx.opts.file) {
    if (same_file(*ctx.opts.file, device_keys_path(ctx.opts))) {
      fail_line("--file names the device key file itself — writing the card there would destroy "
                "the private keys; choose another path");
      return 2;
    }
    // Only reached once the path is known not to be the key file, since this write replaces what
    // is there.
    write_shareable(*ctx.opts.file, identity->card());
    std::cout << "📇 Card written to " << *ctx.opts.file << "\n";
  } else {
    std::cout << shareable_text(identity->card());
  }
  // Standard output is flushed before the fingerprints go to standard error, so on a terminal the
  // card comes first. The split also keeps redirected output to the card alone, which can then be
  // parsed as JSON.
  std::cout << std::flush;
  std::cerr << "Fingerprint (compare out-of-band): " << identity->fingerprint() << "\n"
            << "Signing-key fingerprint (what a first sync-pull shows): "
            << identity->signing_fingerprint() << "\n";
  return 0;
}

// ---- Pairing target identity (no master password) ----

int cmd_pairing_keygen(Context& ctx) {
  const Options& o = ctx.opts;
  if (!o.pairing_keys || o.pairing_keys->empty()) {
    fail_line("--pairing-keys FILE required (where the new target key file will be stored)");
    return 2;
  }
  const std::string path = *o.pairing_keys;
  // Tested before a key is made or an old one set aside, so a refusal leaves the disk as it was.
  // Later, the key would be saved and then overwritten by its own payload.
  if (o.file && same_file(*o.file, path)) {
    fail_line("--file names the pairing key file itself — writing the payload there would "
              "destroy the private key; choose another path");
    return 2;
  }
  if (path_exists(path) && !o.force) {
    fail_line("A pairing target key already exists at " + path +
              ". Use --force to replace it — packages wrapped to the old key cannot be opened by "
              "the new one.");
    return 2;
  }
  // Generated in memory before the old file is touched: if this throws, the existing key file
  // stays in place.
  const PairingTargetIdentity target = PairingTargetIdentity::generate(o.pairing_type, o.label);
  const std::optional<std::string> aside = keep_replaced_key_file(path);
  target.save(path);
  std::cout << "🎯 Pairing target created: " << target.target_id() << "\n"
            << "    Type: " << target.target_type() << "  Fingerprint: " << target.fingerprint()
            << "\n"
            << "    Keys: " << path << " (mode 0600 — protect this file; it is never synced)\n";
  say_kept(aside);
  // The payload goes out only after save has returned, so nobody is handed a payload whose private
  // key failed to reach the disk.
  if (o.file) {
    write_shareable(*o.file, target.payload());
    std::cout << "📇 Pairing payload written to " << *o.file
              << " — give it to the vault owner to enroll (pair-enroll). It carries no secrets.\n";
  } else {
    std::cout << "Pairing payload (give it to the vault owner; it carries no secrets):\n"
              << shareable_text(target.payload());
  }
  return 0;
}

int cmd_pairing_payload(Context& ctx) {
  const Options& o = ctx.opts;
  if (!o.pairing_keys || o.pairing_keys->empty()) {
    fail_line("--pairing-keys FILE required");
    return 2;
  }
  // The optional lets the target outlive the try block that fills it. Only a PairingError from
  // loading becomes exit status 2; errors from writing the payload further down are not caught
  // here.
  std::optional<PairingTargetIdentity> target;
  try {
    target.emplace(PairingTargetIdentity::load(*o.pairing_keys));
  } catch (const PairingError& e) {
    fail_line(e.what());
    return 2;
  }
  if (o.file) {
    if (same_file(*o.file, *o.pairing_keys)) {
      fail_line("--file names the pairing key file itself — writing the payload there would "
                "destroy the private key; choose another path");
      return 2;
    }
    write_shareable(*o.file, target->payload());
    std::cout << "📇 Pairing payload written to " << *o.file << "\n";
  } else {
    std::cout << shareable_text(target->payload());
  }
  // As in cmd_device_card, the payload is flushed first and the fingerprint goes to standard
  // error, which leaves redirected output as plain JSON.
  std::cout << std::flush;
  std::cerr << "Fingerprint (compare out-of-band): " << target->fingerprint() << "\n";
  return 0;
}

// ---- The device registry (unlocked) ----

int cmd_device_enroll(Context& ctx) {
  const Options& o = ctx.opts;
  Json card;
  // When both options are given, --self wins and the --card file is not read.
  if (o.self) {
    const std::optional<DeviceIdentity> identity = _load_identity(o);
    if (!identity) return 2;
    card = identity->card();
  } else if (o.card) {
    card = read_shared_json(*o.card);
  } else {
    fail_line("--self or --card FILE required");
    return 2;
  }
  // Verified before anything is shown, so the person compares values from the checked record and
  // not from the raw card. The enrolment below is still given the card itself.
  const Json record = verify_card(card);
  std::cout << "Enrolling device " << record["device_id"].get<std::string>() << "\n"
            << "    Fingerprint: " << record["fingerprint"].get<std::string>() << "\n"
            << "    Only proceed if that fingerprint matches what the device itself shows.\n";
  // The question is skipped with --yes, and with --self because the card then comes from this
  // machine's own key file. A refusal exits with 1, where a missing option exits with 2, and
  // leaves the registry unchanged.
  if (!o.yes && !o.self && !confirmed("Type 'yes' to enroll: ")) return 1;
  enroll_device(*ctx.engine, card);
  refresh_pins(ctx);
  std::cout << "✅ Device enrolled. It becomes a recipient of new backup packages, and its sync "
               "commits can be verified against the registry.\n";
  return 0;
}

// devices --json: the whole label (the document escapes what a terminal
// would obey), the times in UTC.
Json device_json(const Json& d) {
  Json row = Json::object();
  for (const char* key : {"device_id", "label", "fingerprint", "signing_fingerprint"})
    json_append(row, key, json_str(d, key));
  json_append(row, "enrolled_at", iso_time(json_member(d, "enrolled_at")));
  json_append(row, "revoked_at", iso_time(json_member(d, "revoked_at")));
  // The state rests on revoked_at alone, the same test the text listing makes: null gives
  // "active", a recorded time gives "revoked".
  json_append(row, "state", json_member(d, "revoked_at").is_null() ? "active" : "revoked");
  return row;
}

int cmd_devices(Context& ctx) {
  if (ctx.opts.json) {
    print_list_json("devices", list_devices(*ctx.engine), device_json);
    return 0;
  }
  for (const Json& d : list_devices(*ctx.engine)) {
    const bool is_revoked = !json_member(d, "revoked_at").is_null();
    // The fingerprints come before the label, so that no label can push
    // them out of sight.
    std::cout << "- " << short_id(json_str(d, "device_id")) << "  ["
              << (is_revoked ? "REVOKED" : "active") << "]  fp=" << shown(json_str(d, "fingerprint"))
              << "  signing=" << or_dash(json_str(d, "signing_fingerprint")) << "  "
              << shown_label(json_str(d, "label")) << "\n";
  }
  return 0;
}

// Keeps the order of the rows and any duplicates; an empty registry gives an empty list. The
// result is what resolve_id_prefix matches a typed id against.
std::vector<std::string> ids_of(const std::vector<Json>& rows, const char* key) {
  std::vector<std::string> ids;
  for (const Json& r : rows) ids.push_back(json_str(r, key));
  return ids;
}

int cmd_device_revoke(Context& ctx) {
  // An empty value is refused as well as a missing one, because an empty prefix matches every id.
  if (!ctx.opts.device || ctx.opts.device->empty()) {
    fail_line("--device required");
    return 2;
  }
  // list_devices also returns revoked devices, as the listing shows, so their ids take part in the
  // match too. The revocation then uses the resolved id, not the text that was typed.
  const std::string id = resolve_id_prefix(ids_of(list_devices(*ctx.engine), "device_id"),
                                           *ctx.opts.device, "device");
  revoke_device(*ctx.engine, id);
  refresh_pins(ctx);
  std::cout << "🗑 Device " << short_id(id)
            << " revoked. New backup packages exclude it; packages already exported stay openable "
               "by a key it retained (see SYNC_BACKUP.md).\n";
  return 0;
}

// ---- The pairing registry (unlocked) ----

std::vector<std::string> typed_scopes(const std::string& text) {
  std::vector<std::string> out;
  // Only truly empty text falls back to "export". Text made of blanks and commas, such as " , ",
  // is not empty and yields no scopes at all.
  const std::string source = text.empty() ? "export" : text;
  std::size_t start = 0;
  // For "export, sync," the first comma is at 6 and gives "export"; the next is at 12 and gives "
  // sync", trimmed to "sync". start is then 13, the size of the text, which substr accepts: the
  // last item is empty and dropped, and the missing comma ends the loop.
  for (;;) {
    const std::size_t comma = source.find(',', start);
    const std::string item =
        trim_blanks(source.substr(start, comma == std::string::npos ? std::string::npos : comma - start));
    if (!item.empty()) out.push_back(item);
    if (comma == std::string::npos) break;
    start = comma + 1;
  }
  return out;
}

int cmd_pair_enroll(Context& ctx) {
  const Options& o = ctx.opts;
  if (!o.payload) {
    fail_line("--payload FILE required (the pairing payload the target presented)");
    return 2;
  }
  const Json payload = read_shared_json(*o.payload);
  const Json record = verify_payload(payload);
  const std::vector<std::string> scopes = typed_scopes(o.scopes);
  std::string scopes_line;
  // Built from the same vector that is enrolled below, so the person agrees to the scopes as they
  // were split, not to the raw option text.
  for (const std::string& s : scopes) scopes_line += (scopes_line.empty() ? "" : ", ") + shown(s);
  std::cout << "Pairing target " << record["target_id"].get<std::string>() << "\n"
            << "    Type: " << record["type"].get<std::string>()
            << "  Label: " << or_dash(record["label"].get<std::string>()) << "\n"
            << "    Fingerprint: " << record["fingerprint"].get<std::string>() << "\n"
            << "    Scopes: " << scopes_line << "\n"
            << "    Only proceed if that fingerprint matches what the target itself shows.\n";
  // Unlike device-enroll there is no --self here: only --yes skips the question.
  if (!o.yes && !confirmed("Type 'yes' to pair: ")) return 1;
  // Without --expires-days a null is passed. The expiry printed afterwards is read from the stored
  // record, so it shows what was recorded and not what was asked for.
  const Json stored = enroll_pairing(*ctx.engine, payload, Json(scopes),
                                     o.expires_days ? Json(*o.expires_days) : Json(nullptr));
  refresh_pins(ctx);
  const Json& expires = stored["expires_at"];
  std::cout << "    Expires: "
            << _fmt_expires(expires.is_number_integer() ? std::optional<int64_t>(expires.get<int64_t>())
                                                        : std::nullopt)
            << "\n"
            << "✅ Target paired. It receives backup packages and sync access only within its "
               "scopes.\n";
  return 0;
}

// What pairings shows in brackets: revoked wins over disabled, which wins
// over expired.
std::string pairing_state(const Json& p) {
  // The order of the tests decides what is shown: a pairing that is both revoked and disabled
  // reads REVOKED.
  if (!json_member(p, "revoked_at").is_null()) return "REVOKED";
  if (!p["enabled"].get<bool>()) return "DISABLED";
  // EXPIRED is reached by elimination: an inactive pairing is called expired only once revocation
  // and disabling have been ruled out, so this test must stay last.
  if (!p["active"].get<bool>()) return "EXPIRED";
  return "active";
}

Json pairing_json(const Json& p) {
  Json row = Json::object();
  for (const char* key : {"target_id", "type", "label", "fingerprint"})
    json_append(row, key, json_str(p, key));
  json_append(row, "scopes", p["scopes"]);
  json_append(row, "enabled", p["enabled"]);
  json_append(row, "active", p["active"]);
  // Lowered from the word the text listing shows, "REVOKED" to "revoked", so the two forms cannot
  // disagree on a pairing's state.
  json_append(row, "state", unicode_lower(pairing_state(p)));
  for (const char* key : {"enrolled_at", "expires_at", "revoked_at"})
    json_append(row, key, iso_time(json_member(p, key)));
  return row;
}

int cmd_pairings(Context& ctx) {
  if (ctx.opts.json) {
    print_list_json("pairings", list_pairings(*ctx.engine), pairing_json);
    return 0;
  }
  for (const Json& p : list_pairings(*ctx.engine)) {
    const std::string state = pairing_state(p);
    std::string scopes;
    // The right-hand side is worked out before the append, so the first scope gets no comma:
    // "export" and "sync" become "export,sync".
    for (const Json& s : p["scopes"]) scopes += (scopes.empty() ? "" : ",") + shown(json_text(s));
    std::cout << "- " << short_id(json_str(p, "target_id")) << "  [" << state << "]  "
              << shown(json_str(p, "type")) << "  fp=" << shown(json_str(p, "fingerprint"))
              << "  scopes=" << (scopes.empty() ? "-" : scopes) << "  "
              << shown_label(json_str(p, "label")) << "\n";
  }
  return 0;
}

// The full target id for --target, or nullopt after "❌ --target required".
std::optional<std::string> target_id(Context& ctx) {
  if (!ctx.opts.target || ctx.opts.target->empty()) {
    fail_line("--target required");
    return std::nullopt;
  }
  // Disabled pairings are in this list too, which is what lets pair-enable find the one it should
  // switch back on.
  return resolve_id_prefix(ids_of(list_pairings(*ctx.engine), "target_id"), *ctx.opts.target,
                           "pairing target");
}

int cmd_pair_revoke(Context& ctx) {
  const std::optional<std::string> id = target_id(ctx);
  if (!id) return 2;
  // The registry change comes first and the pins follow it; refreshed earlier, they would still
  // reflect the pairing as it was before.
  revoke_pairing(*ctx.engine, *id);
  refresh_pins(ctx);
  std::cout << "🗑 Pairing " << short_id(*id)
            << " revoked. New backup packages give it no slot and sync to its folder stops; "
               "packages already exported stay openable by a key it retained (see "
               "SYNC_BACKUP.md).\n";
  return 0;
}

int cmd_pair_disable(Context& ctx) {
  const std::optional<std::string> id = target_id(ctx);
  if (!id) return 2;
  set_pairing_enabled(*ctx.engine, *id, false);
  refresh_pins(ctx);
  std::cout << "⏸ Pairing " << short_id(*id) << " disabled.\n";
  return 0;
}

int cmd_pair_enable(Context& ctx) {
  const std::optional<std::string> id = target_id(ctx);
  if (!id) return 2;
  // The enabled flag is only part of a pairing's state: while revoked_at is set, the listing says
  // REVOKED whatever this flag holds.
  set_pairing_enabled(*ctx.engine, *id, true);
  refresh_pins(ctx);
  std::cout << "▶️ Pairing " << short_id(*id) << " enabled.\n";
  return 0;
}

}  // namespace

// The handlers sit in an unnamed namespace and cannot be called by name from another file; these
// lines tie them to the action names, so a new action needs a line here as well.
TARNU_CLI_ACTION("device-init", cmd_device_init);
TARNU_CLI_ACTION("device-card", cmd_device_card);
TARNU_CLI_ACTION("device-enroll", cmd_device_enroll);
TARNU_CLI_ACTION("devices", cmd_devices);
TARNU_CLI_ACTION("device-revoke", cmd_device_revoke);
TARNU_CLI_ACTION("pairing-keygen", cmd_pairing_keygen);
TARNU_CLI_ACTION("pairing-payload", cmd_pairing_payload);
TARNU_CLI_ACTION("pair-enroll", cmd_pair_enroll);
TARNU_CLI_ACTION("pairings", cmd_pairings);
TARNU_CLI_ACTION("pair-revoke", cmd_pair_revoke);
TARNU_CLI_ACTION("pair-disable", cmd_pair_disable);
TARNU_CLI_ACTION("pair-enable", cmd_pair_enable);

}  // namespace tarnu::cli
