// Reader of format-2 vault files, and the migration that turns any older
// vault into version 3 on its first human unlock.
//
// Format 2 had the same key slots as version 3 but kept every entry in one
// blob under VK, and its agent slots wrapped VK itself: any token an agent
// ever held opens the whole old file. A migration therefore never keeps the
// old VK. It re-encrypts every entry under fresh keys, replaces VK, rebuilds
// only the credential slots whose secret it holds, and drops every agent. The
// old file is kept once as ".v2.bak", without its agent slots, so that no
// copy an old token opens is left beside the vault.

#include <sys/stat.h>
#include <unistd.h>

#include <simdjson.h>

#include <cstring>
#include <exception>
#include <filesystem>
#include <optional>
#include <string_view>
#include <thread>
#include <unordered_set>

#include "base/fileio.h"
#include "json/json_dom.h"
#include "tarnu/envelope.h"
#include "tarnu/internal.h"
#include "tarnu/key_slots.h"
#include "tarnu/parallel.h"
#include "vaultfile/vault_files.h"

namespace tarnu {

namespace {

// The associated data of the format-2 contents blob: the format token.
constexpr std::string_view kV2ContentsAad = "TNVLT";

// How many ".v2.bak.N" names beside the vault a migration looks at.
constexpr int kMaxBackupNames = 1000;

// Entry ids are 32 lowercase hex digits (a version-4 UUID without dashes).
bool is_entry_id(std::string_view s) {
  if (s.size() != 32) return false;
  for (char c : s)
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  return true;
}

// A time read from an old record, as the whole number v3 records carry; a
// missing one is the migration's own time.
Json whole_seconds(const Json& v, int64_t now) {
  Json n = _as_int_or_null(v);
  return n.is_null() ? Json(now) : n;
}

// A member read as text the way records are read: a text as it is, any other
// value as its JSON text.
std::string text_of(simdjson::dom::element v) {
  std::string_view text;
  if (!v.get_string().get(text)) return std::string(text);
  return json_text(json_from_dom(v));
}

// One entry map of the old contents, read where the parser holds it, as an
// entry record with exactly the thirteen members, read as _normalize_entry
// reads a map, with `id` and with whole-second creation and change times.
// One pass over the map's members (a repeated one: the last counts), and
// only members that are not texts become values first; no intermediate value
// of the whole map is made, so no second copy of a secret is left in one.
Json entry_from_v2(simdjson::dom::object raw, std::string id, int64_t now) {
  static constexpr const char* kNames[12] = {"service", "username", "password", "url",
                                             "notes", "totp_secret", "tags", "favourite",
                                             "created", "updated", "password_set_at", "rotate_days"};
  simdjson::dom::element m[12];
  bool have[12] = {};
  for (simdjson::dom::key_value_pair kv : raw)
    for (std::size_t i = 0; i < 12; ++i)
      if (kv.key == kNames[i]) {
        m[i] = kv.value;
        have[i] = true;
        break;
      }
  const auto value = [&](std::size_t i) { return have[i] ? json_from_dom(m[i]) : Json(); };
  Json tags = Json::array();
  simdjson::dom::array list;
  if (have[6] && !m[6].get_array().get(list))
    for (simdjson::dom::element t : list) tags.push_back(text_of(t));
  const std::size_t set_at = have[10] && !m[10].is_null() ? 10 : 8;
  Json e = json_object_with_room(ENTRY_MEMBERS);
  json_append(e, "id", std::move(id));
  for (std::size_t i = 0; i < 6; ++i) json_append(e, kNames[i], have[i] ? text_of(m[i]) : std::string());
  json_append(e, "tags", std::move(tags));
  json_append(e, "favourite", have[7] && json_truthy(value(7)));
  json_append(e, "created", have[8] ? whole_seconds(value(8), now) : Json(now));
  json_append(e, "updated", have[9] ? whole_seconds(value(9), now) : Json(now));
  json_append(e, "password_set_at", have[set_at] ? _as_int_or_null(value(set_at)) : Json());
  json_append(e, "rotate_days", have[11] ? _as_int_or_null(value(11)) : Json());
  return e;
}

bool is_agent_slot(const Json& slot) {
  const Json& id = json_member(slot, "id");
  return id.is_string() && id.get_ref<const std::string&>().rfind("agent:", 0) == 0;
}

// The document as read with every agent slot left out, in the default form.
// Written member by member instead of from a copy of the document, whose
// contents blob is megabytes.
std::string without_agent_slots_text(const Json& document) {
  if (!document.is_object()) return dumps(document);
  std::string out = "{";
  bool first = true;
  for (const auto& [key, value] : document.items()) {
    if (!first) out += ", ";
    first = false;
    dumps_into(out, Json(key));
    out += ": ";
    if (key != "slots" || !value.is_array()) {
      dumps_into(out, value);
      continue;
    }
    out += '[';
    bool first_slot = true;
    for (const Json& slot : value) {
      if (is_agent_slot(slot)) continue;
      if (!first_slot) out += ", ";
      first_slot = false;
      dumps_into(out, slot);
    }
    out += ']';
  }
  out += '}';
  return out;
}

bool name_taken(const std::string& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0;
}

// A regular file (not a link, not a device) at `path` holding exactly `text`.
bool holds_exactly(const std::string& path, const std::string& text) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return false;
  if (static_cast<std::size_t>(st.st_size) != text.size()) return false;
  try {
    const std::optional<std::string> got = read_file(path, text.size() + 1);
    return got && *got == text;
  } catch (const FileError&) {
    return false;
  }
}

}  // namespace

MasterOpening _open_old_master(std::string_view password, const std::string& algo, const Json& slot) {
  MasterOpening out;
  // A slot with exactly the salt size and costs this program gives a new one,
  // for the algorithm the new slot will use: its derived key is kept, and the
  // new master slot wraps the new VK under it (same salt, fresh nonce), so a
  // migration by password costs one derivation instead of two.
  const Json& salt_text = json_member(slot, "salt");
  const bool argon = algo == "argon2id";
  auto is = [&](const char* key, uint64_t want) {
    const Json& v = json_member(slot, key);
    return v.is_number_integer() && !v.is_boolean() && v.get<int64_t>() >= 0 &&
           static_cast<uint64_t>(v.get<int64_t>()) == want;
  };
  Bytes salt;
  bool fresh_like = json_str(slot, "algo", "argon2id") == algo && salt_text.is_string() &&
                    (argon ? is("time_cost", ARGON2_TIME_COST) && is("memory_cost", ARGON2_MEMORY_COST) &&
                                 is("parallelism", ARGON2_PARALLELISM) && !slot.contains("iterations")
                           : is("iterations", PBKDF2_ITERATIONS) && !slot.contains("time_cost") &&
                                 !slot.contains("memory_cost") && !slot.contains("parallelism"));
  if (fresh_like) {
    try {
      salt = _b64d(salt_text.get_ref<const std::string&>());
    } catch (const ValueError&) {
      fresh_like = false;
    }
    fresh_like = fresh_like && salt.size() == SLOT_SALT_BYTES;
  }
  if (!fresh_like) {
    out.vault_key = _open_password_slot(password, slot);
    return out;
  }
  Json params = Json::object();
  json_append(params, "salt", salt_text);
  if (argon) {
    json_append(params, "time_cost", ARGON2_TIME_COST);
    json_append(params, "memory_cost", ARGON2_MEMORY_COST);
    json_append(params, "parallelism", ARGON2_PARALLELISM);
  } else {
    json_append(params, "iterations", PBKDF2_ITERATIONS);
  }
  SecretBytes wrapping = _derive_key(password, salt, algo, params);
  out.vault_key = _unwrap_slot(slot, wrapping);
  if (out.vault_key) {
    out.wrapping_key = std::move(wrapping);
    out.params = std::move(params);
  }
  return out;
}

std::optional<std::string> Tarnu::migration_backup() const { return _s->migration_backup; }

std::vector<Json> _decrypt_v2_contents(const Json& document, const SecretBytes& vault_key) {
  std::vector<Json> entries;
  // The parser's own copy of the strings holds every password: wiped when
  // this is done, whichever way.
  simdjson::dom::parser parser;
  const auto wipe_parser = wipe_on_exit(parser);
  try {
    // The document's own `nonce` and `ciphertext` members are the blob. The
    // plaintext goes into a wiping buffer with the parser's padding, so the
    // parser reads it where it is instead of making a copy of its own.
    SecretBytes plain;
    std::size_t size = 0;
    {
      const SecretBytes opened =
          _dec(vault_key, document, Bytes(kV2ContentsAad.begin(), kV2ContentsAad.end()));
      size = opened.size();
      plain.resize(size + simdjson::SIMDJSON_PADDING);
      if (size != 0) std::memcpy(plain.data(), opened.data(), size);
    }
    simdjson::dom::element root;
    simdjson::dom::object top;
    if (size == 0 || parser.parse(plain.data(), size, false).get(root) || root.get(top))
      throw ValueError("contents are not an object");
    // A repeated member: the last one counts, as everywhere a file is read.
    std::optional<simdjson::dom::element> list_el;
    for (auto kv : top)
      if (kv.key == "entries") list_el = kv.value;
    simdjson::dom::array list;
    if (!list_el || list_el->get(list)) throw ValueError("entries is not a list");
    // The v3 file keys every record's hash and keys by its id, so each entry
    // needs an id of the one form, used once; the old program did not
    // enforce that, and an entry without one gets a fresh id. Ids are given
    // in order first; then the ten thousand entry maps, most of the work,
    // become records on two threads, each in its place.
    std::vector<simdjson::dom::object> maps;
    std::vector<std::string> eids;
    std::unordered_set<std::string> ids;
    for (simdjson::dom::element item : list) {
      simdjson::dom::object map;
      if (item.get_object().get(map)) continue;
      std::string_view id;
      bool have_id = false;
      for (simdjson::dom::key_value_pair kv : map)
        if (kv.key == "id") have_id = !kv.value.get_string().get(id);  // the last one counts
      std::string eid;
      if (have_id && is_entry_id(id) && ids.count(std::string(id)) == 0) {
        eid = std::string(id);
      } else {
        do eid = crypto::uuid4_hex();
        while (ids.count(eid) != 0);
      }
      ids.insert(eid);
      maps.push_back(map);
      eids.push_back(std::move(eid));
    }
    const int64_t now = _now();
    entries.resize(maps.size());
    split_in_two(maps.size(), [&](std::size_t from, std::size_t to) {
      for (std::size_t i = from; i < to; ++i) entries[i] = entry_from_v2(maps[i], std::move(eids[i]), now);
    });
  } catch (const std::exception&) {
    for (Json& e : entries) wipe_entry_secrets(e);
    throw VaultCorrupt("vault contents failed to decrypt");
  }
  return entries;
}

std::string _write_migration_backup(const EngineState& s, const Json& document, bool* created) {
  if (created != nullptr) *created = false;
  const std::string wanted = vault_files::migration_backup(sidecar_base(s.vault_file));
  const std::string text = without_agent_slots_text(document);
  // A copy from an earlier attempt (which failed later on) is kept as it is.
  for (int n = 0; n < kMaxBackupNames; ++n) {
    const std::string name = n == 0 ? wanted : wanted + "." + std::to_string(n);
    if (!name_taken(name)) break;
    if (holds_exactly(name, text)) return name;
  }
  // Anything else under the name (another vault's migration backup, a link)
  // is never overwritten: the copy goes to the first free name after it, so
  // the only copy of this v2 file cannot vanish behind a stale one.
  std::filesystem::path dir = std::filesystem::path(wanted).parent_path();
  if (dir.empty()) dir = ".";
  const std::string staged = (dir / temporary_name()).string();
  try {
    atomic_replace(staged, text);
    std::string name = move_aside(staged, wanted);
    if (created != nullptr) *created = true;
    return name;
  } catch (...) {
    ::unlink(staged.c_str());
    throw;
  }
}

void _rotate_vk_for_migration(EngineState& s, VaultData& data, const Json& document,
                              const SecretBytes& old_vault_key,
                              const std::optional<RecoveryWrapping>& recovery,
                              const MasterOpening* master_opened) {
  SecretBytes vault_key = crypto::random_key(32);
  Json slots = Json::array();
  if (const Json* master = find_slot(document_slots(document), "master")) {
    // On the password path the master slot has just given this very key; the
    // recovery path tries the instance's password once, and a password that
    // does not fit (or a damaged slot) only means no master slot is made.
    MasterOpening tried;
    const MasterOpening* opening = master_opened;
    if (opening == nullptr) {
      try {
        tried = _open_old_master(s.secret_input, s.algo, *master);
        const bool fits = tried.vault_key &&
                          crypto::ct_equal(tried.vault_key->data(), tried.vault_key->size(),
                                           old_vault_key.data(), old_vault_key.size());
        if (fits) opening = &tried;
      } catch (const std::exception&) {
        opening = nullptr;
      }
    }
    if (opening != nullptr && opening->wrapping_key) {
      Json slot = _wrap_key_slot("master", *opening->wrapping_key, vault_key, opening->params);
      slot["algo"] = s.algo;
      slots.push_back(std::move(slot));
    } else if (opening != nullptr) {
      slots.push_back(_master_slot(s.secret_input, s.algo, vault_key));
    }
  }
  if (recovery) {
    Json params = Json::object();
    json_append(params, "salt", recovery->salt_text);
    json_append(params, "time_cost", ARGON2_TIME_COST);
    json_append(params, "memory_cost", ARGON2_MEMORY_COST);
    json_append(params, "parallelism", ARGON2_PARALLELISM);
    slots.push_back(_wrap_key_slot("recovery", recovery->wrapping_key, vault_key, params));
  }
  data.vault_key = std::move(vault_key);
  data.slots = std::move(slots);
  // The master slot, if any, has today's parameters.
  data.rewrap_master = false;
}

void _migrate_to_v3(EngineState& s, VaultData data, int source_version) {
  // Nothing of the old registries survives: agents, the seal, retired keys,
  // devices, pairings, the anchor sequence and the backup recipient start
  // empty, and every entry gets keys of its own.
  data.core = VaultCore{};
  data.keyring = Keyring{};
  data.raw_pending.clear();
  data.anchored_head.clear();
  _init_v3_material(data);
  s.migrated_from = source_version;
  // The rolling backup would otherwise hold the old file, whose agent slots
  // open the old VK; ".v2.bak" is the copy kept of it, without them.
  if (source_version == 2) s.backup_same_as_new_on_next_save = true;
  try {
    _install_unlocked(s, std::move(data), "human");
  } catch (...) {
    s.backup_same_as_new_on_next_save = false;
    s.migrated_from.reset();
    throw;
  }
}

void _unlock_v2(EngineState& s, Json document) {
  const Json* master = find_slot(document_slots(document), "master");
  if (master == nullptr) throw VaultCorrupt("vault has no master slot");
  MasterOpening opened;
  try {
    opened = _open_old_master(s.secret_input, s.algo, *master);
  } catch (const TarnuError&) {
    throw;
  } catch (const std::exception&) {
    throw VaultCorrupt("vault has a damaged master slot");
  }
  if (!opened.vault_key || opened.vault_key->size() != 32)
    throw WrongPassword("master password does not match this vault");
  VaultData data;
  {
    // The migration backup is written while the old contents are decrypted:
    // the one waits on the disk, the other on the processor. Interrupts are
    // held meanwhile (the writing thread inherits the hold), so neither is
    // cut short alone. Contents that turn out unreadable keep no backup this
    // unlock wrote, as when it was written after them.
    InterruptHold hold_signals;
    std::optional<std::string> backup;
    bool created = false;
    std::exception_ptr backup_error;
    const auto write_backup = [&] {
      try {
        backup = _write_migration_backup(s, document, &created);
      } catch (...) {
        backup_error = std::current_exception();
      }
    };
    std::optional<std::thread> writer;
    try {
      writer.emplace(write_backup);
    } catch (const std::system_error&) {
    }
    try {
      data.entries = EntryList(_decrypt_v2_contents(document, *opened.vault_key));
    } catch (...) {
      if (writer) writer->join();
      if (backup && created) ::unlink(backup->c_str());
      throw;
    }
    if (writer)
      writer->join();
    else
      write_backup();  // no thread to be had: one after the other
    if (backup_error) std::rethrow_exception(backup_error);
    s.migration_backup = std::move(backup);
  }
  _rotate_vk_for_migration(s, data, document, *opened.vault_key, std::nullopt, &opened);
  // The old document is done with: its memory goes to the save.
  document = Json();
  s.legacy = false;
  _migrate_to_v3(s, std::move(data), 2);
}

}  // namespace tarnu
