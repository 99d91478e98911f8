// The engine's calls for its sibling modules: registries, core facts and the
// import's commit, each over the one commit path.

#include "tarnu/registry.h"

#include "base/fileio.h"
#include "tarnu/agent_rules.h"
#include "tarnu/envelope.h"
#include "tarnu/internal.h"
#include "tarnu/key_slots.h"
#include "tarnu/vault_document.h"

namespace tarnu {

namespace {

Json& registry_of(VaultCore& core, Registry which) {
  return which == Registry::devices ? core.devices : core.pairings;
}

}  // namespace

void refuse_agent(const Tarnu& vault, const std::string& action) {
  _require_human(state_of(vault), action);
}

void require_human(Tarnu& vault, const std::string& action) {
  EngineState& s = state_of(vault);
  _require_unlocked(s);
  _require_human(s, action);
}

const Json& registry(Tarnu& vault, Registry which) {
  return registry_of(_require_unlocked(state_of(vault)).core, which);
}

void change_registry(Tarnu& vault, Registry which, const std::function<void(Json&)>& change) {
  _commit(state_of(vault), [&](VaultData& d) {
    Json& reg = registry_of(d.core, which);
    if (!reg.is_object()) reg = Json::object();
    change(reg);
  });
}

const std::string& vault_id(Tarnu& vault) { return _require_unlocked(state_of(vault)).core.vault_id; }

const std::optional<Bytes>& backup_recovery_pub(Tarnu& vault) {
  return _require_unlocked(state_of(vault)).core.backup_recovery_pub;
}

void require_disk_generation(Tarnu& vault) { _require_disk_generation(state_of(vault)); }

Registries read_registries(const std::string& vault_path, const SecretString& master_password) {
  const std::optional<std::string> text = read_file(vault_path, MAX_VAULT_FILE_BYTES);
  if (!text) throw VaultMissing("no vault file at " + vault_path);
  std::optional<VaultDocument> doc;
  try {
    doc.emplace(*text);
  } catch (const std::exception& e) {
    throw VaultCorrupt(std::string("vault file is not readable JSON: ") + e.what());
  }
  const Json& header = doc->header();
  const Json& version = json_member(header, "version");
  if (json_member(header, "format") != VAULT_FORMAT ||
      !(version.is_number_integer() && version.get<int64_t>() == 3))
    return Registries{};
  const Json* master = find_slot(json_member(header, "slots"), "master");
  if (master == nullptr) throw VaultCorrupt("vault has no master slot");
  std::optional<SecretBytes> vk;
  try {
    vk = _open_password_slot(master_password.view(), *master);
  } catch (const TarnuError&) {
    throw;
  } catch (const std::exception&) {
    throw VaultCorrupt("vault has a damaged master slot");
  }
  if (!vk || vk->size() != 32) throw WrongPassword("master password does not match this vault");
  VaultCore core;
  Keyring keyring;
  const std::string header_id = json_str(header, "vault_id");
  try {
    const SecretBytes plain = _dec(*vk, json_member(header, "core"), _aad("core", header_id));
    core_from_text(std::string_view(reinterpret_cast<const char*>(plain.data()), plain.size()),
                   core, keyring);
  } catch (const std::exception&) {
    throw VaultCorrupt("vault core failed to decrypt");
  }
  if (core.vault_id != header_id) throw VaultCorrupt("vault id mismatch between header and core");
  return Registries{core.devices, core.pairings};
}

void commit_import(Tarnu& vault, const EntryMerge& merge) {
  EngineState& s = state_of(vault);
  _require_unlocked(s);
  _require_human(s, "import entries");
  struct NothingToSave {};
  try {
    _commit(s, [&](VaultData& data) {
      // The merge runs on the live list itself (copying ten thousand entries
      // only to throw the copy away is most of an import's own cost) and
      // reports what it changed, so a failed save puts everything back.
      std::vector<Json>& live = data.entries.bulk();
      const std::size_t current_count = live.size();
      std::vector<std::pair<std::size_t, Json>> originals;
      auto note_changes = [&] {
        for (auto& [i, before] : originals) data.entries.note_edited(i, before);
        data.entries.note_appended_from(current_count);
      };
      bool changed = false;
      try {
        changed = merge(live, originals);
      } catch (...) {
        note_changes();
        throw;
      }
      note_changes();
      if (!changed) throw NothingToSave{};
      // Overwritten entries keep their ids and dates. An overwritten password's
      // date is unknown, so it is cleared (the next unlock reads it as the
      // creation time). Untouched entries are already in normal form.
      for (const auto& [i, before] : originals) {
        const bool password_changed = live[i]["password"] != before["password"];
        live[i] = _normalize_entry(live[i]);
        if (password_changed) live[i]["password_set_at"] = nullptr;
        // A secret brought to an entry that had none gets its own key, as an edit would.
        if (!live[i]["totp_secret"].get_ref<const std::string&>().empty())
          data.keyring.match_totp(live[i]["id"].get<std::string>(), true);
        // An overwrite is an edit: new tags or a new service can take the
        // entry out of an agent's reach, and then it gets fresh keys.
        _rotate_if_uncovered(s, before, live[i]);
      }
      // Appended records become new entries with fresh ids, keys and dates.
      for (std::size_t i = current_count; i < live.size(); ++i) {
        live[i] = _normalize_entry(live[i]);
        _register_new_entry(s, live[i], std::string("import"));
      }
    });
  } catch (const NothingToSave&) {
  }
}

}  // namespace tarnu
