// Construction, the instance's plain accessors, and finding and adding entries.

#include "tarnu/tarnu.h"

#include "tarnu/internal.h"
#include "tarnu/sealed_entries.h"
#include "vaultfile/vault_lock.h"

namespace tarnu {

EngineState::~EngineState() = default;

Tarnu::Tarnu(SecretString master_password, std::string algo, std::string vault_path)
    : _s(std::make_unique<EngineState>()) {
  // Checked here, before any file function turns it into a path of its own.
  if (vault_path.empty()) throw ValueError("no vault path given");
  if (master_password.empty()) throw ValueError("master password must be a non-empty string");
  if (!is_valid_utf8(master_password)) throw ValueError("master password is not valid UTF-8 text");
  if (utf8_length(master_password) < MIN_MASTER_PASSWORD_LENGTH)
    throw ValueError("master password must be at least " +
                     std::to_string(MIN_MASTER_PASSWORD_LENGTH) + " characters");
  if (algo != "argon2id" && algo != "pbkdf2")
    throw ValueError("unsupported KDF algorithm: " + repr(algo));
  _s->secret_input = std::move(master_password);
  _s->algo = std::move(algo);
  _s->vault_file = std::move(vault_path);
}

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

void Tarnu::hold_vault_lock() {
  if (!_s->held_lock) _s->held_lock = std::make_unique<VaultLock>(_s->vault_file);
}

void _require_human(const EngineState& s, const std::string& action) {
  if (s.principal && *s.principal != "human")
    throw PermissionError("agent sessions cannot perform " + action);
}

// ---------------------------------------------------------------- lookup

std::vector<Json> Tarnu::list_entries() { return _require_unlocked(*_s).entries.items(); }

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

Json Tarnu::get_entry(const std::string& service, const std::optional<std::string>& username) {
  long i = _find_index(*_s, service, username);
  if (i < 0) throw NotFoundError("no entry for service: " + service);
  return _entry_copy(*_s, static_cast<std::size_t>(i));
}

Json _entry_copy(EngineState& s, std::size_t i) {
  const EntryList& entries = s.data.entries;
  if (const SealedEntries* sealed = entries.sealed()) return sealed->open(i);
  return entries[i];
}

// ---------------------------------------------------------------- adding

void _register_new_entry(EngineState& s, const Json& record) {
  const std::string origin =
      (!s.principal || *s.principal == "human") ? std::string("human") : *s.principal;
  s.data.keyring.add(record["id"].get<std::string>(), !json_str(record, "totp_secret").empty(),
                     origin);
}

Json Tarnu::add_entry(const Json& entry) {
  _require_unlocked(*_s);
  Json rec = _normalize_entry(entry);
  if (!rec["id"].is_string()) rec["id"] = json_text(rec["id"]);
  const std::string service = rec["service"].get<std::string>();
  const std::string username = rec["username"].get<std::string>();
  _check_service_name(service);
  if (_find_index(*_s, service, username) >= 0)
    throw ValueError("entry already exists: " + service + " (" + username + ")");
  _commit(*_s, [&](VaultData& data) {
    _register_new_entry(*_s, rec);
    data.entries.push_back(rec);
  });
  return rec;
}

}  // namespace tarnu
