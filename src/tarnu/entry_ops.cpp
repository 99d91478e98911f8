// Everyday entry operations: edit, delete, search, generate, save, look up,
// TOTP codes and the plaintext CSV export.
//
// Every mutation goes through _commit: when the save fails (the disk is full,
// another process replaced the file) the change is taken back in memory too, so
// the instance never holds a state that is not on disk and a later save cannot
// write a change the user saw refused.

#include <sys/stat.h>

#include <algorithm>

#include "base/fileio.h"
#include "base/text.h"
#include "tarnu/envelope.h"
#include "tarnu/internal.h"
#include "vaultfile/vault_files.h"
#include "totp/totp.h"

namespace tarnu {

namespace {

// 26 + 26 + 10 letters and digits, then the 32 ASCII punctuation characters.
constexpr std::string_view kAlphabet =
    "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789"
    "!\"#$%&'()*+,-./:;<=>?@[\\]^_`{|}~";
static_assert(kAlphabet.size() == 94);

// A generous ceiling: far beyond any site's limit, and small enough that a
// mistyped length cannot exhaust memory.
constexpr int64_t kMaxGeneratedLength = 4096;

bool is_entry_field(const std::string& name) {
  return std::find(ENTRY_FIELDS.begin(), ENTRY_FIELDS.end(), name) != ENTRY_FIELDS.end();
}

// Field values keep the types of a normalised record: texts stay texts (null is
// the empty text), tags a fresh list of texts, favourite a boolean.
Json field_value(const std::string& name, const Json& v) {
  if (name == "tags") {
    Json tags = Json::array();
    if (v.is_array())
      for (const Json& t : v) tags.push_back(json_text(t));
    return tags;
  }
  if (name == "favourite") {
    return json_truthy(v);
  }
  return json_text(v);
}

// One CSV field: quoted only when it holds a comma, a double quote, CR or LF.
void csv_field(SecretString& out, std::string_view value) {
  if (value.find_first_of(",\"\r\n") == std::string_view::npos) {
    out += value;
    return;
  }
  out += '"';
  for (char c : value) {
    if (c == '"') out += '"';
    out += c;
  }
  out += '"';
}

void csv_record(SecretString& out, std::initializer_list<std::string_view> fields) {
  bool first = true;
  for (std::string_view f : fields) {
    if (!first) out += ',';
    first = false;
    csv_field(out, f);
  }
  out += "\r\n";
}

// A text member as a view into the record (empty when absent or not a text), so
// no copy of a password is left behind.
std::string_view text_of(const Json& e, const char* key) {
  const Json& v = json_member(e, key);
  return v.is_string() ? std::string_view(v.get_ref<const std::string&>()) : std::string_view();
}

bool same_file(const std::string& a, const std::string& b) {
  struct stat sa {}, sb {};
  if (stat(a.c_str(), &sa) != 0 || stat(b.c_str(), &sb) != 0) return false;
  return sa.st_dev == sb.st_dev && sa.st_ino == sb.st_ino;
}

}  // namespace

namespace {

// The edit of the entry at index i; every way of naming an entry ends here.
Json update_at(EngineState& s, std::size_t i, const Json& fields) {
  Json rotate_days;
  const bool has_rotate = fields.is_object() && fields.contains("rotate_days");
  if (has_rotate) rotate_days = _validate_rotate_days(fields["rotate_days"], "entry rotation period");
  if (fields.is_object() && fields.contains("service"))
    _check_service_name(json_text(fields["service"]));

  _commit(s, [&](VaultData& data) {
    Json& entry = data.entries.edit(i);
    const Json password_before = entry["password"];
    // What decides agents' coverage, to see whether this edit takes the entry
    // out of some agent's reach.
    const Json coverage_before = {{"id", entry["id"]}, {"service", entry["service"]}, {"tags", entry["tags"]}};
    const int64_t now = _now();
    if (fields.is_object())
      for (const auto& [name, value] : fields.items()) {
        if (!is_entry_field(name)) continue;  // id, dates and unknown names are never set by an edit
        entry[name] = name == "rotate_days" ? rotate_days : field_value(name, value);
      }
    if (fields.is_object() && fields.contains("password") && entry["password"] != password_before)
      entry["password_set_at"] = now;
    entry["updated"] = now;
    // A TOTP secret is encrypted under its own key: a newly added secret gets
    // a key, a cleared one loses it, a changed one keeps it.
    data.keyring.match_totp(entry["id"].get<std::string>(), !json_str(entry, "totp_secret").empty());
    // An agent that no longer covers the entry must not decrypt what it holds
    // from now on: fresh keys, as when the agent's scopes are narrowed.
    _rotate_if_uncovered(s, coverage_before, entry);
  });
  return s.data.entries[i];
}

Json delete_at(EngineState& s, std::size_t i) {
  Json removed;
  _commit(s, [&](VaultData& data) {
    removed = data.entries.erase(i);
    data.keyring.remove(json_str(removed, "id"));
  });
  return removed;
}

// `use` applied to the TOTP secret of the entry at `i`, opened alone (not the
// whole list) and wiped afterwards. ValueError, naming the entry's service,
// when it has no secret.
template <class Use>
auto with_totp_secret(EngineState& s, std::size_t i, Use&& use) {
  Json entry = _entry_copy(s, i);
  const auto wipe = WipeOnExit([&entry]() noexcept { wipe_entry_secrets(entry); });
  const std::string_view secret = text_of(entry, "totp_secret");
  if (secret.empty()) throw ValueError("entry has no TOTP secret: " + json_str(entry, "service"));
  return use(secret);
}

std::string totp_at(EngineState& s, std::size_t i, std::optional<int64_t> at) {
  std::optional<double> when;
  if (at) when = static_cast<double>(*at);
  return with_totp_secret(s, i, [&](std::string_view secret) { return totp::totp_now(secret, when); });
}

std::size_t require_index(EngineState& s, const std::string& service,
                          const std::optional<std::string>& username) {
  const long found = _find_index(s, service, username);
  if (found < 0) throw NotFoundError("no entry for service: " + service);
  return static_cast<std::size_t>(found);
}

}  // namespace

Json Tarnu::update_entry(const std::string& service, const std::optional<std::string>& username,
                         const Json& fields) {
  return update_at(*_s, require_index(*_s, service, username), fields);
}

Json Tarnu::update_entry_by_id(const std::string& id, const Json& fields) {
  return update_at(*_s, _require_id_index(*_s, id), fields);
}

Json Tarnu::delete_entry(const std::string& service, const std::optional<std::string>& username) {
  _require_human(*_s, "delete entries");
  return delete_at(*_s, require_index(*_s, service, username));
}

Json Tarnu::delete_entry_by_id(const std::string& id) {
  _require_human(*_s, "delete entries");
  return delete_at(*_s, _require_id_index(*_s, id));
}

std::vector<Json> Tarnu::search_entries(const std::optional<std::string>& query) {
  const EntryList& entries = _require_unlocked(*_s).entries;
  const std::string needle = unicode_lower(query.value_or(""));
  if (needle.empty()) return entries.items();
  std::vector<Json> found;
  for (const Json& e : entries) {
    // Passwords and TOTP secrets are never searched.
    bool match = false;
    for (const char* k : {"service", "username", "url", "notes"}) {
      auto it = e.find(k);
      if (it != e.end() && it->is_string() &&
          contains_lowered(it->get_ref<const std::string&>(), needle)) {
        match = true;
        break;
      }
    }
    if (!match && e.contains("tags") && e["tags"].is_array())
      for (const Json& tag : e["tags"])
        if (tag.is_string() && contains_lowered(tag.get_ref<const std::string&>(), needle)) {
          match = true;
          break;
        }
    if (match) found.push_back(e);
  }
  return found;
}

SecretString Tarnu::generate_password(int64_t length) {
  if (length < static_cast<int64_t>(MIN_GENERATED_PASSWORD_LENGTH))
    throw ValueError("generated passwords must be at least " +
                     std::to_string(MIN_GENERATED_PASSWORD_LENGTH) + " characters");
  if (length > kMaxGeneratedLength)
    throw ValueError("generated passwords must be at most " + std::to_string(kMaxGeneratedLength) +
                     " characters");
  // Rejection sampling: a byte below 188 (= 2 × 94) maps to the alphabet by
  // b mod 94 with every character exactly twice; bytes 188–255 are thrown
  // away. Taking every byte mod 94 would favour the first 68 characters.
  constexpr unsigned kLimit = 2 * kAlphabet.size();
  SecretString out;
  out.reserve(static_cast<std::size_t>(length));
  while (out.size() < static_cast<std::size_t>(length)) {
    const std::size_t need = static_cast<std::size_t>(length) - out.size();
    Bytes pool = crypto::random_bytes(need + need / 2 + 8);
    for (uint8_t b : pool) {
      if (out.size() == static_cast<std::size_t>(length)) break;
      if (b < kLimit) out.push_back(kAlphabet[b % kAlphabet.size()]);
    }
    secure_wipe(pool.data(), pool.size());
  }
  return out;
}

void Tarnu::save_password(const std::string& service, const std::string& password,
                          const Json& fields) {
  if (service.empty()) throw ValueError("service must be non-empty");
  _require_unlocked(*_s);
  std::optional<std::string> username;
  if (fields.is_object() && fields.contains("username")) username = json_text(fields["username"]);
  if (_find_index(*_s, service, username) >= 0) {
    Json changes = Json::object();
    if (fields.is_object())
      for (const auto& [name, value] : fields.items())
        if (name != "username" && name != "password") changes[name] = value;
    changes["password"] = password;
    update_entry(service, username, changes);
    return;
  }
  Json all = fields.is_object() ? fields : Json::object();
  all["password"] = password;
  add_entry(make_entry(service, all));
}

std::string Tarnu::get_password(const std::string& service) {
  return json_str(get_entry(service), "password");
}

std::string Tarnu::totp_for(const std::string& service, const std::optional<std::string>& username,
                            std::optional<int64_t> at) {
  return totp_at(*_s, require_index(*_s, service, username), at);
}

std::string Tarnu::totp_for_id(const std::string& id, std::optional<int64_t> at) {
  return totp_at(*_s, _require_id_index(*_s, id), at);
}

totp::TotpParams Tarnu::totp_parameters(const std::string& service,
                                        const std::optional<std::string>& username) {
  return with_totp_secret(*_s, require_index(*_s, service, username),
                          [](std::string_view secret) { return totp::totp_params(secret); });
}

namespace {

// Truncating the vault (or its backup) to write plaintext over it would
// destroy the only encrypted copy.
void refuse_vault_as_export_target(const EngineState& s, const std::string& path) {
  const std::string backup_beside_target =
      vault_files::rolling_backup(resolve_write_target(s.vault_file));
  if (same_file(path, s.vault_file) || same_file(path, vault_files::rolling_backup(s.vault_file)) ||
      same_file(path, backup_beside_target))
    throw ValueError("refusing to overwrite the vault file with a plaintext export");
}

// Every member an entry record has, in record order: what the lossless export writes.
constexpr const char* kExportedMembers[] = {
    "id",          "service", "username",  "password", "url",     "notes",          "totp_secret",
    "tags",        "favourite", "created", "updated",  "password_set_at", "rotate_days"};

}  // namespace

std::pair<bool, std::string> Tarnu::export_vault_to_json(const std::string& path) {
  _require_human(*_s, "export the vault");
  const EntryList& entries = _require_unlocked(*_s).entries;
  if (entries.empty()) return {false, "Auth Failed"};
  refuse_vault_as_export_target(*_s, path);
  Json doc = Json::object();
  json_append(doc, "format", EXPORT_FORMAT);
  json_append(doc, "version", EXPORT_VERSION);
  Json list = Json::array();
  for (const Json& e : entries) {
    Json out = Json::object();
    for (const char* k : kExportedMembers) json_append(out, k, json_member(e, k));
    list.push_back(std::move(out));
  }
  json_append(doc, "entries", std::move(list));
  std::string text;
  // The plaintext copies are wiped however this ends.
  struct Wipe {
    Json& doc;
    std::string& text;
    ~Wipe() {
      for (Json& e : doc["entries"]) wipe_entry_secrets(e);
      secure_wipe(text.data(), text.capacity());
    }
  } wipe{doc, text};
  dumps_into(text, doc, JsonForm::Indented);
  text += '\n';
  // A new owner-only file renamed into place, as for the CSV export.
  write_private_file(path, text);
  return {true, "Exported!"};
}

std::pair<bool, std::string> Tarnu::export_vault_to_csv(const std::string& path) {
  _require_human(*_s, "export the vault");
  const EntryList& entries = _require_unlocked(*_s).entries;
  if (entries.empty()) return {false, "Auth Failed"};
  refuse_vault_as_export_target(*_s, path);
  SecretString csv;
  csv_record(csv, {"Service", "Username", "Password", "URL", "Notes"});
  for (const Json& e : entries)
    csv_record(csv, {text_of(e, "service"), text_of(e, "username"), text_of(e, "password"),
                     text_of(e, "url"), text_of(e, "notes")});
  // A new owner-only file renamed into place: never written through a link or
  // into a file someone else owns and could read.
  write_private_file(path, csv);
  return {true, "Exported!"};
}

}  // namespace tarnu
