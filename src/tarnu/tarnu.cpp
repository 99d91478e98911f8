// Construction, the instance's plain accessors, and finding and adding entries.

#include "tarnu/tarnu.h"

#include <algorithm>
#include <cctype>

#include "tarnu/internal.h"
#include "tarnu/sealed_entries.h"
#include "vaultfile/vault_lock.h"

namespace tarnu {

// Builds the engine object from checked inputs, then finds entries and adds new ones. The lookups
// and add_entry go through _require_unlocked, so the first of them may open the vault. After that
// the entry list has one of two forms: while entries.sealed() is non-null the records are still
// encrypted, otherwise they are plain Json objects. Searches branch on that form and yield
// positions in vault order that hold for both, which _entry_copy turns into an entry. Adding runs
// inside _commit.
EngineState::~EngineState() = default;

Tarnu::Tarnu(SecretString master_password, std::string algo, std::string vault_path)
    : _s(std::make_unique<EngineState>()) {
  // Checked here, before any file function turns it into a path of its own.
  if (vault_path.empty()) throw ValueError("no vault path given");
  if (master_password.empty()) throw ValueError("master password must be a non-empty string");
  // Checked before the length, because utf8_length counts code points and that count only means
  // something for well-formed text.
  if (!is_valid_utf8(master_password)) throw ValueError("master password is not valid UTF-8 text");
  // Code points, not bytes: six two-byte letters fill 12 bytes but count as 6 and are refused.
  if (utf8_length(master_password) < MIN_MASTER_PASSWORD_LENGTH)
    throw ValueError("master password must be at least " +
                     std::to_string(MIN_MASTER_PASSWORD_LENGTH) + " characters");
  if (algo != "argon2id" && algo != "pbkdf2")
    throw ValueError("unsupported KDF algorithm: " + repr(algo));
  // State is filled only after every check has passed; a throw above abandons the whole object.
  _s->secret_input = std::move(master_password);
  _s->algo = std::move(algo);
  _s->vault_file = std::move(vault_path);
}

// Only the path is checked here. The password and algorithm are stored as given, so the caller
// answers for both.
Tarnu::Tarnu(Unchecked, SecretString master_password, std::string algo, std::string vault_path)
    : _s(std::make_unique<EngineState>()) {
  if (vault_path.empty()) throw ValueError("no vault path given");
  _s->secret_input = std::move(master_password);
  _s->algo = std::move(algo);
  _s->vault_file = std::move(vault_path);
}

// The entry list, keys and password wipe themselves as the state goes away.
Tarnu::~Tarnu() = default;

bool Tarnu::is_unlocked() const { return _s->unlocked; }
const std::string& Tarnu::vault_file() const { return _s->vault_file; }
std::optional<int> Tarnu::migrated_from() const { return _s->migrated_from; }

void Tarnu::set_anchor_recovery(bool on) { _s->anchor_recovery = on; }

void Tarnu::set_create_when_missing(bool on) { _s->create_when_missing = on; }

bool Tarnu::created_vault() const { return _s->created_vault; }

// Calling it again keeps the lock already held instead of trying to take a second one on the same
// file.
void Tarnu::hold_vault_lock() {
  if (!_s->held_lock) _s->held_lock = std::make_unique<VaultLock>(_s->vault_file);
}

// An absent principal passes just as "human" does; _register_new_entry reads absence the same way.
void _require_human(const EngineState& s, const std::string& action) {
  if (s.principal && *s.principal != "human")
    throw PermissionError("agent sessions cannot perform " + action);
}

// ---------------------------------------------------------------- lookup

std::vector<Json> Tarnu::list_entries() { return _require_unlocked(*_s).entries.items(); }

// Without a username the first entry of the service wins, whatever its username.
long _find_index(EngineState& s, const std::string& service,
                 const std::optional<std::string>& username) {
  const EntryList& entries = _require_unlocked(s).entries;
  // Still sealed: the records' metadata tells, and the rest stays sealed.
  if (const SealedEntries* sealed = entries.sealed()) return sealed->find(service, username);
  for (std::size_t i = 0; i < entries.size(); ++i) {
    const Json& e = entries[i];
    if (e["service"] != service) continue;
    if (username && e["username"] != *username) continue;
    return static_cast<long>(i);
  }
  return -1;
}

long _find_id_index(EngineState& s, const std::string& id) {
  const EntryList& entries = _require_unlocked(s).entries;
  if (const SealedEntries* sealed = entries.sealed()) {
    for (std::size_t i = 0; i < sealed->size(); ++i)
      if (sealed->id_at(i) == id) return static_cast<long>(i);
    return -1;
  }
  for (std::size_t i = 0; i < entries.size(); ++i) {
    // An id that is not a string is passed over, so the reference below is only taken from a
    // string.
    const Json& v = json_member(entries[i], "id");
    if (v.is_string() && v.get_ref<const std::string&>() == id) return static_cast<long>(i);
  }
  return -1;
}

// Turns -1 into an exception before the cast, which would otherwise make it a huge index.
std::size_t _require_id_index(EngineState& s, const std::string& id) {
  const long i = _find_id_index(s, id);
  if (i < 0) throw NotFoundError("no entry with id: " + id);
  return static_cast<std::size_t>(i);
}

std::vector<Json> Tarnu::matching_entries(const std::string& service,
                                          const std::optional<std::string>& username) {
  std::vector<Json> found;
  const EntryList& entries = _require_unlocked(*_s).entries;
  if (const SealedEntries* sealed = entries.sealed()) {
    // Still sealed: the metadata tells which, and only those are opened.
    for (std::size_t i : sealed->find_all(service, username)) found.push_back(sealed->open(i));
    return found;
  }
  for (const Json& e : entries) {
    if (e["service"] != service) continue;
    if (username && e["username"] != *username) continue;
    found.push_back(e);
  }
  return found;
}

// Normalizes and checks the prefix before touching the vault, so a malformed one is refused
// without an unlock. Then every id is compared, since one match is only good if no second exists.
std::string Tarnu::resolve_entry_id(const std::string& prefix) {
  // Ids are 32 lowercase hex digits; six digits (16.7 million values) keep a
  // typed prefix short while a clash stays rare in any one person's vault.
  constexpr std::size_t kMinDigits = 6;
  // For "  3FA9C1 " the first non-blank is at 2 and the last at 7, so 7 - 2 + 1 = 6 characters are
  // kept. An all-blank prefix becomes empty and fails the length check.
  const std::size_t from = prefix.find_first_not_of(" \t");
  std::string p =
      from == std::string::npos ? "" : prefix.substr(from, prefix.find_last_not_of(" \t") - from + 1);
  // The cast to unsigned char matters: tolower is undefined for negative values, which a plain
  // char can hold.
  for (char& c : p) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  const bool hex = std::all_of(p.begin(), p.end(), [](char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
  });
  if (p.size() < kMinDigits || p.size() > 32 || !hex)
    throw ValueError("an entry id is given as at least " + std::to_string(kMinDigits) +
                     " and at most 32 hex digits");
  std::string match;
  std::size_t count = 0;
  const auto consider = [&](std::string_view id) {
    // substr clamps to the id's length, so an id shorter than the prefix simply compares unequal.
    if (id.substr(0, p.size()) != p) return;
    // Keeps the first match but goes on counting, as the error for an ambiguous prefix states how
    // many there are.
    if (count++ == 0) match = std::string(id);
  };
  const EntryList& entries = _require_unlocked(*_s).entries;
  if (const SealedEntries* sealed = entries.sealed()) {
    // The ids are the records' own: no record needs opening to find one.
    for (std::size_t i = 0; i < sealed->size(); ++i) consider(sealed->id_at(i));
  } else {
    for (const Json& e : entries) {
      const Json& v = json_member(e, "id");
      if (v.is_string()) consider(v.get_ref<const std::string&>());
    }
  }
  if (count == 0) throw NotFoundError("no entry with id: " + p);
  if (count > 1)
    throw ValueError("entry id " + p + " matches " + std::to_string(count) +
                     " entries — give more of its digits");
  return match;
}

// _require_id_index does the unlocking and the bounds check that _entry_copy relies on.
Json Tarnu::get_entry_by_id(const std::string& id) {
  return _entry_copy(*_s, _require_id_index(*_s, id));
}

std::string Tarnu::get_password_by_id(const std::string& id) {
  return json_str(get_entry_by_id(id), "password");
}

std::string Tarnu::entry_origin(const std::string& entry_id) {
  const std::string* origin = _require_unlocked(*_s).keyring.origins().find(entry_id);
  return origin ? *origin : std::string();
}

Json Tarnu::get_entry(const std::string& service, const std::optional<std::string>& username) {
  long i = _find_index(*_s, service, username);
  if (i < 0) throw NotFoundError("no entry for service: " + service);
  return _entry_copy(*_s, static_cast<std::size_t>(i));
}

// Reads the state directly, with no unlock or range check: `i` must come from a search on this
// same state. A sealed list stays sealed, as only the one record is opened.
Json _entry_copy(EngineState& s, std::size_t i) {
  const EntryList& entries = s.data.entries;
  if (const SealedEntries* sealed = entries.sealed()) return sealed->open(i);
  return entries[i];
}

// ---------------------------------------------------------------- adding

void _register_new_entry(EngineState& s, const Json& record,
                         const std::optional<std::string>& given_origin) {
  // An explicit origin wins; otherwise it is "human" when no principal is set, or the principal's
  // own string.
  const std::string origin = given_origin ? *given_origin
                             : (!s.principal || *s.principal == "human") ? std::string("human")
                                                                         : *s.principal;
  s.data.keyring.add(record["id"].get<std::string>(), !json_str(record, "totp_secret").empty(),
                     origin);
}

Json Tarnu::add_entry(const Json& entry) {
  _require_unlocked(*_s);
  Json rec = _normalize_entry(entry);
  // Registration reads the id as a string, and lookups in an opened list skip ids of other types.
  if (!rec["id"].is_string()) rec["id"] = json_text(rec["id"]);
  const std::string service = rec["service"].get<std::string>();
  const std::string username = rec["username"].get<std::string>();
  _check_service_name(service);
  // The username is always passed, even when empty, so only the exact pair clashes: "mail" with
  // "ann" does not block "mail" with "bob".
  if (_find_index(*_s, service, username) >= 0)
    throw ValueError("entry already exists: " + service + " (" + username + ")");
  // Registration in the keyring and the new record belong to one commit, so the entry is not saved
  // without its origin.
  _commit(*_s, [&](VaultData& data) {
    _register_new_entry(*_s, rec);
    data.entries.push_back(rec);
  });
  return rec;
}

}  // namespace tarnu
