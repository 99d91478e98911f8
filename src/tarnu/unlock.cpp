// Opening a vault: creating one when no file exists, dispatching on the file's
// format version, the v3 unlock, and the unlock tail that every human unlock
// ends with.

#include <unistd.h>

#include <exception>
#include <functional>
#include <string_view>
#include <unordered_set>

#include "base/fileio.h"
#include "tarnu/envelope.h"
#include "tarnu/internal.h"
#include "tarnu/key_slots.h"
#include "tarnu/record_codec.h"
#include "tarnu/sealed_entries.h"
#include "tarnu/vault_document.h"
#include "vaultfile/vault_files.h"
#include "vaultfile/vault_lock.h"

namespace tarnu {

namespace {

// The vault file's text, or nullopt when there is none; unreadable files are
// damaged vaults as far as the user is concerned.
std::optional<std::string> read_vault_text(const std::string& path, FileIdentity* identity = nullptr,
                                           const std::function<void(std::string_view)>& on_head = {},
                                           const ReadFilter& keep = {}) {
  try {
    // Without `on_head` and `keep` this is read_file.
    return read_file_after_head(path, MAX_VAULT_FILE_BYTES, identity, VAULT_HEAD_SCAN_BYTES, on_head,
                                keep);
  } catch (const FileError& e) {
    throw VaultCorrupt("vault file is not readable JSON: " + e.reason());
  }
}

// Parses the vault text. A byte-order mark is named as such: the parser's own
// words for it ("improper structure") tell the user nothing.
void parse_vault_text(std::string text, std::shared_ptr<const VaultDocument>& out,
                      VaultDocument::Bundles bundles = VaultDocument::Bundles::Read) {
  if (text.rfind("\xEF\xBB\xBF", 0) == 0)
    throw VaultCorrupt("vault file is not readable JSON: it starts with a byte-order mark");
  try {
    out = std::make_shared<const VaultDocument>(std::move(text), bundles);
  } catch (const JsonParseError& e) {
    throw VaultCorrupt(std::string("vault file is not readable JSON: ") + e.what());
  }
}

// Decrypts the core into `data` and checks it against the header.
void open_core(const Json& header, VaultData& data) {
  const std::string header_id = json_str(header, "vault_id");
  try {
    // Decoded and decrypted in one buffer with the parser's padding: on a
    // large vault the core is tens of megabytes, held once instead of thrice.
    std::size_t size = 0;
    SecretBytes plain = _dec_with_room(*data.vault_key, json_member(header, "core"),
                                             _aad("core", header_id), simdjson::SIMDJSON_PADDING, size);
    core_from_padded_text(std::move(plain), size, data.core, data.keyring);
  } catch (const std::exception&) {
    throw VaultCorrupt("vault core failed to decrypt");
  }
  if (header_id != data.core.vault_id) throw VaultCorrupt("vault id mismatch between header and core");

  Bytes computed, header_pub;
  try {
    computed = crypto::x25519_public_from_private(*data.core.inbox_priv);
    header_pub = _b64d(json_str(header, "inbox_pub"));
  } catch (const std::exception&) {
    throw VaultCorrupt("vault inbox key does not match its core");
  }
  if (!crypto::ct_equal(computed.data(), computed.size(), header_pub.data(), header_pub.size()))
    throw VaultCorrupt("vault inbox key does not match its core");
  data.inbox_pub = std::move(computed);
}

// Decrypts the core and checks every committed record against its sealed
// hash; the records are decrypted when the entries are first read (only the
// one asked for, by a lookup of one entry). Pending records are kept as they
// are.
void decrypt_records(std::shared_ptr<const VaultDocument> doc, VaultData& data) {
  const VaultDocument& file = *doc;
  const Json& header = file.header();
  open_core(header, data);
  // The reader leaves `entries` in the header only when it is not a list.
  if (header.is_object() && header.contains("entries"))
    throw VaultCorrupt("vault entries are not a list");

  data.raw_pending.clear();
  std::vector<const RecordView*> committed;
  committed.reserve(file.records().size());
  std::unordered_set<std::string_view> seen;
  seen.reserve(file.records().size());
  for (const RecordView& rec : file.records()) {
    if (rec.pending) {
      data.raw_pending.push_back(file.record_json(rec.index));
      continue;
    }
    if (!rec.id_is_text || rec.id.empty()) throw VaultCorrupt("entry record has no text id");
    if (!seen.insert(rec.id).second)
      throw VaultCorrupt("entry " + std::string(rec.id) + " appears twice in the vault file");
    committed.push_back(&rec);
  }
  // The core lists the hash of every committed entry, so a record taken out of
  // the file is noticed here instead of being lost for good at the next save.
  for (const auto& [id, hash] : data.keyring.hashes())
    if (seen.count(id) == 0)
      throw VaultCorrupt("entry " + id +
                         " is missing from the vault file — it was removed outside a human session");
  data.entries = EntryList(
      std::make_unique<SealedEntries>(std::move(doc), std::move(committed), data.keyring, *data.core.kmeta));
}

std::optional<SecretBytes> open_master_slot(const EngineState& s, const Json& master, bool& weaker) {
  try {
    return _open_password_slot(s.secret_input, master, &weaker);
  } catch (const TarnuError&) {
    throw;
  } catch (const std::exception&) {
    throw VaultCorrupt("vault has a damaged master slot");
  }
}

// The master slot opened before the document is parsed: the derivation's
// 64 MiB are then given back before the parse and the records need theirs,
// instead of adding to them. What the derivation raised waits for its turn,
// so a file that is also unreadable still says so first.
struct EarlyKey {
  Json slot;  // the slot it was opened with
  std::optional<SecretBytes> vk;
  bool weaker = false;
  std::exception_ptr failure;
};

// The master slot of a current-format text, found by the header scan and
// opened before the parse; nullopt when the scan does not find one (the
// parse then decides alone).
std::optional<EarlyKey> open_master_before_parse(const EngineState& s, std::string_view text) {
  const std::optional<HeaderSpans> spans = scan_vault_header(text);
  if (!spans || spans->format != "\"" + std::string(VAULT_FORMAT) + "\"" || spans->version != "3")
    return std::nullopt;
  EarlyKey early;
  try {
    const Json slots = json_loads(spans->slots);
    const Json* master = find_slot(slots, "master");
    if (master == nullptr) return std::nullopt;
    early.slot = *master;
  } catch (const JsonParseError&) {
    return std::nullopt;
  }
  try {
    early.vk = open_master_slot(s, early.slot, early.weaker);
  } catch (...) {
    early.failure = std::current_exception();
  }
  return early;
}

void unlock_v3(EngineState& s, std::shared_ptr<const VaultDocument> doc, std::optional<EarlyKey>& early) {
  const VaultDocument& file = *doc;
  const Json* master = find_slot(json_member(file.header(), "slots"), "master");
  if (master == nullptr) throw VaultCorrupt("vault has no master slot");
  std::optional<SecretBytes> vk;
  bool weaker = false;
  // The slot the whole document gives is the one that counts; the early
  // opening stands only when it was made with that very slot.
  if (early && early->slot == *master) {
    if (early->failure) std::rethrow_exception(early->failure);
    vk = std::move(early->vk);
    weaker = early->weaker;
  } else {
    vk = open_master_slot(s, *master, weaker);
  }
  early.reset();
  if (!vk || vk->size() != 32) throw WrongPassword("master password does not match this vault");
  VaultData data;
  data.vault_key = std::move(*vk);
  data.slots = file.header()["slots"];
  // A slot made with less than today's costs (by hand, or by an older
  // program) still opens; the next save wraps VK again with the defaults.
  data.rewrap_master = weaker;
  decrypt_records(std::move(doc), data);
  s.legacy = false;
  _install_unlocked(s, std::move(data), "human");
}

void create_vault(EngineState& s) {
  if (!s.create_when_missing) throw VaultMissing("no vault file at " + s.vault_file);
  std::optional<VaultLock> lock;
  if (!s.held_lock) lock.emplace(s.vault_file);
  // Another process may have created the vault while this one was waiting.
  if (path_exists(s.vault_file)) throw VaultChanged(VAULT_CHANGED_MESSAGE);
  // An audit log or anchor at this path belongs to a vault that was here
  // before: the new vault's first anchor must not vouch for that log, and
  // that vault's anchor would refuse the new one at its next unlock.
  _move_audit_files_aside(s);
  s.disk.reset();
  s.data = VaultData{};
  s.data.vault_key = crypto::random_key(32);
  s.data.slots = Json::array({_master_slot(s.secret_input, s.algo, *s.data.vault_key)});
  _init_v3_material(s.data);
  s.legacy = false;
  s.principal = "human";
  s.unlocked = true;
  try {
    _persist(s);
  } catch (...) {
    s.unlocked = false;
    throw;
  }
  s.created_vault = true;
}

// The header's format and version: whether this is the current format.
bool is_v3(const Json& head) {
  if (!head.is_object() || json_member(head, "format") != VAULT_FORMAT) return false;
  const Json& version = json_member(head, "version");
  return version.is_number_integer() && version.get<int64_t>() == 3;
}

void unlock_from_file(EngineState& s) {
  // What a migration reports belongs to the unlock that made it.
  s.migrated_from.reset();
  s.migration_backup.reset();
  FileIdentity identity;
  std::optional<EarlyKey> early;
  // The derivation runs on the file's first bytes, before the whole file is
  // read, so the text then lands in the memory the derivation gave back (an
  // older format derives after the parse, as it always did).
  // The agents' bundles (most of a file with agents) are left out as the file
  // is read: a human unlock has no use for them, and every save issues them
  // afresh.
  BundleDropper dropper;
  const ReadFilter drop_bundles = [&](std::string_view bytes, std::string& kept) {
    return dropper.feed(bytes, kept);
  };
  std::optional<std::string> text = read_vault_text(s.vault_file, &identity, [&](std::string_view head) {
    if (head.rfind("\xEF\xBB\xBF", 0) != 0) early = open_master_before_parse(s, head);
  }, drop_bundles);
  if (!text) return create_vault(s);
  std::shared_ptr<const VaultDocument> doc;
  try {
    parse_vault_text(std::move(*text), doc, VaultDocument::Bundles::LeaveOut);
  } catch (const VaultCorrupt&) {
    if (!dropper.dropped()) throw;
    doc.reset();
  }
  if (dropper.dropped() && !(doc && is_v3(doc->header()))) {
    // A text that does not parse is refused for what the whole file holds,
    // and the older formats read their bundles: the whole file, once more.
    doc.reset();
    text = read_vault_text(s.vault_file, &identity);
    if (!text) throw VaultChanged(VAULT_CHANGED_MESSAGE);
    parse_vault_text(std::move(*text), doc, VaultDocument::Bundles::LeaveOut);
  }
  s.disk = DiskGeneration{doc->generation_digest(), doc->records().size(), identity};
  s.text_bytes = doc->bytes().size();
  const Json& head = doc->header();
  if (is_v3(head)) return unlock_v3(s, std::move(doc), early);
  if (head.is_object() && json_member(head, "format") == VAULT_FORMAT) {
    const Json& version = json_member(head, "version");
    if (version.is_number_integer() && version.get<int64_t>() == 2) {
      Json document = doc->full();
      doc.reset();
      return _unlock_v2(s, std::move(document));
    }
    throw VaultCorrupt("unsupported vault version: " + repr(version));
  }
  _unlock_legacy(s, doc->full());
}

}  // namespace

const std::vector<Json>& Tarnu::unlock() { return _require_unlocked(*_s).entries.items(); }

VaultData& _require_unlocked(EngineState& s) {
  if (!s.unlocked) unlock_from_file(s);
  return s.data;
}

Json _vault_json(const std::string& text) {
  if (text.rfind("\xEF\xBB\xBF", 0) == 0)
    throw VaultCorrupt("vault file is not readable JSON: it starts with a byte-order mark");
  try {
    return json_loads(text);
  } catch (const JsonParseError& e) {
    throw VaultCorrupt(std::string("vault file is not readable JSON: ") + e.what());
  }
}

void _check_service_name(const std::string& service) {
  if (service.empty()) throw ValueError("entry service must be non-empty");
  // A NUL would cut the name short wherever it meets a C string (the clipboard,
  // the terminal, another program's import), so it never enters a vault.
  if (service.find('\0') != std::string::npos)
    throw ValueError("service must not contain a NUL character");
}

Json _read_raw_file(EngineState& s) {
  std::optional<std::string> text = read_vault_text(s.vault_file);
  if (!text) throw VaultMissing("no vault file at " + s.vault_file);
  Json doc = _vault_json(*text);
  const Json& records = json_member(doc, "entries");
  s.disk = DiskGeneration{generation_digest(*text), records.is_array() ? records.size() : 0, std::nullopt};
  return doc;
}

void _decrypt_v3_contents(const Json& document, VaultData& data) {
  // Callers that already hold the document (the recovery unlock) go through the
  // same reader as a file: one way of visiting records, not two.
  std::shared_ptr<const VaultDocument> file;
  parse_vault_text(dumps(document), file);
  decrypt_records(std::move(file), data);
  // These callers decide on the whole contents at once (the recovery unlock,
  // the reader's fuzz target): every record is opened here, and one that does
  // not open refuses the document now rather than at its first reading.
  static_cast<void>(data.entries.items());
}

void _rewrap_weak_master(const EngineState& s, VaultData& data) {
  if (!data.rewrap_master || !data.vault_key) return;
  if (s.principal && *s.principal != "human") return;
  Json& slots = data.slots;
  if (!slots.is_array()) return;
  for (Json& slot : slots) {
    if (!(slot.is_object() && slot.contains("id") && slot["id"] == "master")) continue;
    // Same algorithm as before, this program's costs and a fresh salt; the
    // slot keeps its place in the list.
    slot = _master_slot(s.secret_input, json_str(slot, "algo", "argon2id"), *data.vault_key);
    return;
  }
}

void _init_v3_material(VaultData& data) {
  data.core.kmeta = crypto::random_key(32);
  data.core.vault_id = crypto::uuid4_hex();
  auto pair = crypto::x25519_generate();
  data.core.inbox_priv = std::move(pair.priv);
  data.inbox_pub = std::move(pair.pub);
  std::vector<std::pair<std::string, bool>> ids;
  ids.reserve(data.entries.size());
  for (const Json& e : data.entries)
    ids.emplace_back(e["id"].get<std::string>(), !json_str(e, "totp_secret").empty());
  data.keyring.reset(ids);
}

void _install_unlocked(EngineState& s, VaultData data, const std::string& principal) {
  s.unlocked = false;
  s.data = std::move(data);
  s.principal = principal;
  if (principal != "human") {
    s.unlocked = true;
    return;
  }
  // The unlock tail, in order: the audit chain and the seal, then the anchor;
  // the entries become visible; agents' sealed entries are accepted; expired
  // agents are retired; what was left is noted (for the bundles too); anything
  // changed is saved, otherwise only the anchor is refreshed; and a human
  // unlock clears all agent back-off.
  const AuditAtUnlock audit = _verify_audit_at_unlock(s);
  s.unlocked = true;
  const std::size_t entries_before = s.data.entries.size();
  PendingPass pending = _process_pending(s);
  const bool accepted = !pending.accepted.empty();
  const bool retired = _retire_expired_agents(s);
  _note_accepted_at_unlock(s, entries_before);
  const bool judged = _settle_pending_left(s, std::move(pending.left));
  if (s.migrated_from || accepted || retired || judged || s.legacy || audit.recovered ||
      audit.head != s.data.core.audit_head) {
    // This save is the human's too: a weak master slot is replaced with it.
    Json slots_before = s.data.slots;
    const std::string sealed_before = s.data.core.audit_head;
    const std::optional<DiskGeneration> generation = s.disk;
    _rewrap_weak_master(s, s.data);
    s.data.core.audit_head = audit.head;
    try {
      _persist(s);
    } catch (...) {
      if (s.disk == generation) {
        s.data.slots = std::move(slots_before);
        s.data.core.audit_head = sealed_before;
      }
      throw;
    }
    s.data.rewrap_master = false;
  } else {
    _anchor_checkpoint(s, &audit.scan);
  }
  ::unlink(vault_files::agent_guard(sidecar_base(s.vault_file)).c_str());  // errors ignored: nothing to clear
}

}  // namespace tarnu
