// Fuzzes the vault reader: everything an unlock parses before and after the key
// derivation, with fixed keys in place of the derivation (see vault_fixture.h).
//
// The first byte picks what the rest of the input is:
//   'C'  the plaintext of the core record. It is read directly (core_from_text,
//        and its fast keyring path against the general one), then sealed under
//        the fixed vault key into a document with one fixed entry record and
//        unlocked, so the core's checks against the header and the records run.
//   'E'  the plaintexts of one entry record, "meta \0 secret [\0 totp]". They
//        are sealed under the fixed entry keys, the hash goes into a fixed core,
//        and the document is unlocked: the record's fast path and its general
//        normalising path both see fuzzed plaintext, and must agree.
//   else a whole vault file, read as an unlock reads it: the document reader,
//        the master slot and every other slot unwrapped with the fixed wrapping
//        key, then (for a TNVLT v3 document) the core and every record decrypted
//        with the vault key the master slot gave, or the fixed one.
//
// A refusal is one of the engine's error kinds (the TarnuError family,
// ValueError and so JsonParseError). Anything else escaping, a crash or a
// sanitizer report is a finding; so is an opened entry that is not a well-formed
// entry record, or two readers of the same plaintext that disagree.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <initializer_list>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "base/errors.h"
#include "tarnu/entry_record.h"
#include "tarnu/internal.h"
#include "tarnu/vault_document.h"
#include "vault_fixture.h"

using namespace tarnu;
using namespace tarnu::fuzz;

namespace {

[[noreturn]] void finding(const char* what) {
  std::fprintf(stderr, "fuzz finding: %s\n", what);
  std::abort();
}

// The input being run, for observations.
std::string_view g_input;

// A questionable result that is not a crash: reported once per kind and per
// process with the input saved beside the fuzzer's working directory, so that a
// long run keeps going and still shows every kind it met.
void observe(const char* what) {
  static std::set<std::string> seen;
  if (!seen.insert(what).second) return;
  const std::string file = "observation-" + std::to_string(seen.size()) + ".bin";
  std::fprintf(stderr, "fuzz observation: %s (input saved to %s)\n", what, file.c_str());
  if (FILE* f = std::fopen(file.c_str(), "wb")) {
    std::fwrite(g_input.data(), 1, g_input.size(), f);
    std::fclose(f);
  }
}

// Whole numbers the front ends read with get<int64_t>(); nlohmann throws its own
// type_error, outside the engine's error kinds, for anything else.
bool is_whole(const Json& v) { return v.is_number_integer(); }

// Every entry is exactly the thirteen members in order, the texts texts, the
// tags a list of texts, favourite a boolean, the password date and the rotation
// period whole numbers or null (a finding otherwise). The normaliser takes `id`,
// `created` and `updated` from the map as they are, whatever their type; for an
// entry opened from a vault record that is reported as an observation.
void check_entry(const Json& e, bool from_vault) {
  static const char* kMembers[] = {"id",          "service", "username", "password", "url",
                                   "notes",       "totp_secret", "tags", "favourite", "created",
                                   "updated",     "password_set_at", "rotate_days"};
  if (!e.is_object() || e.size() != 13) finding("entry is not an object of thirteen members");
  std::size_t i = 0;
  for (const auto& [k, v] : e.items()) {
    if (k != kMembers[i]) finding("entry members out of order");
    ++i;
  }
  for (std::size_t m = 1; m < 7; ++m)
    if (!e[kMembers[m]].is_string()) finding("entry text member is not a string");
  if (!e["tags"].is_array()) finding("tags is not a list");
  for (const Json& t : e["tags"])
    if (!t.is_string()) finding("tag is not a string");
  if (!e["favourite"].is_boolean()) finding("favourite is not a boolean");
  for (const char* k : {"password_set_at", "rotate_days"})
    if (!e[k].is_null() && !is_whole(e[k])) finding("password date or rotation period is not a whole number");
  if (!from_vault) return;
  if (!e["id"].is_string()) observe("unlocked entry: id is not a text");
  if (!is_whole(e["created"])) observe("unlocked entry: created is not a whole number");
  if (!is_whole(e["updated"])) observe("unlocked entry: updated is not a whole number");
}

void check_entries(const VaultData& data) {
  for (const Json& e : data.entries) check_entry(e, true);
}

// With TARNU_FUZZ_TRACE set, each open says how it ended (to check that seeds
// get past the decryption: `TARNU_FUZZ_TRACE=1 fuzz_vault corpus/vault/*`).
void trace(const std::string& what) {
  static const bool on = std::getenv("TARNU_FUZZ_TRACE") != nullptr;
  if (on) std::fprintf(stderr, "fuzz_vault: %s\n", what.c_str());
}

// The vault reader proper: true when the document opened.
bool open_document(const Json& document, const SecretBytes& key, VaultData& data) {
  data.vault_key = key;
  data.slots = json_member(document, "slots");
  try {
    _decrypt_v3_contents(document, data);
  } catch (const TarnuError& e) {
    trace(std::string("refused: ") + e.what());
    return false;
  } catch (const ValueError& e) {
    trace(std::string("refused: ") + e.what());
    return false;
  }
  trace("opened, " + std::to_string(data.entries.size()) + " entries, " +
        std::to_string(data.raw_pending.size()) + " pending");
  check_entries(data);
  return true;
}


// ---- 'D': a whole vault file

// The unlock's own reading leaves the bundles out as the file is read, in
// pieces (here of a size the input's first byte picks). What it keeps must
// read as the whole text reads with its bundles left out; where it does not
// parse, the unlock reads the whole file instead, so it must never pass a
// text the whole reading refuses.
void check_bundles_left_out(std::string_view bytes) {
  const std::size_t step = bytes.empty() ? 1 : 1 + static_cast<unsigned char>(bytes[0]) % 61;
  BundleDropper dropper;
  std::string kept;
  for (std::size_t at = 0; at < bytes.size(); at += step)
    if (!dropper.feed(bytes.substr(at, step), kept)) return;
  std::optional<VaultDocument> whole, lean;
  try {
    whole.emplace(std::string(bytes), VaultDocument::Bundles::LeaveOut);
  } catch (const JsonParseError&) {
  }
  try {
    lean.emplace(std::move(kept), VaultDocument::Bundles::LeaveOut);
  } catch (const JsonParseError&) {
    return;
  }
  if (!whole) finding("a text the whole reading refuses reads with its bundles left out");
  if (lean->header() != whole->header()) finding("the header differs with the bundles left out");
  if (lean->generation_digest() != whole->generation_digest())
    finding("the generation differs with the bundles left out");
  if (lean->records().size() != whole->records().size()) finding("the records differ with the bundles left out");
  for (std::size_t i = 0; i < lean->records().size(); ++i)
    if (lean->record_json(i) != whole->record_json(i)) finding("a record differs with the bundles left out");
}

void fuzz_document(std::string_view bytes) {
  check_bundles_left_out(bytes);
  std::optional<VaultDocument> doc;
  try {
    doc.emplace(std::string(bytes));
  } catch (const JsonParseError&) {
    return;
  }
  for (const RecordView& rec : doc->records()) (void)doc->record_json(rec.index);
  const Json full = doc->full();
  const Json& head = doc->header();

  // The slots, as an unlock and the credential commands read them.
  std::optional<SecretBytes> master_key;
  const Json& slots = document_slots(head);
  if (slots.is_array()) {
    for (const Json& slot : slots) {
      try {
        (void)_unwrap_slot(slot, wrapping_key());
      } catch (const ValueError&) {
      }
    }
  }
  if (const Json* master = find_slot(json_member(head, "slots"), "master")) {
    try {
      master_key = _unwrap_slot(*master, wrapping_key());
    } catch (const ValueError&) {
    }
  }

  // The dispatch of an unlock: only a TNVLT v3 document reaches the v3 reader.
  if (!head.is_object() || !head.contains("format") || head["format"] != VAULT_FORMAT) return;
  const Json& version = head.contains("version") ? head["version"] : Json();
  if (!version.is_number_integer() || version.get<int64_t>() != 3) return;
  const SecretBytes& key = (master_key && master_key->size() == 32) ? *master_key : vault_key();
  VaultData data;
  open_document(full, key, data);
}

// ---- 'C': the core plaintext

struct CoreRead {
  bool ok = false;
  std::string as_written;  // core_to_json of what was read
};

template <class Read>
CoreRead read_core(Read&& read) {
  CoreRead r;
  VaultCore core;
  Keyring keyring;
  try {
    read(core, keyring);
  } catch (const ValueError&) {
    return r;
  } catch (const TarnuError&) {
    return r;
  }
  r.ok = true;
  r.as_written = dumps(core_to_json(core, keyring));
  return r;
}

void fuzz_core(std::string_view text) {
  // The text exactly as given (repeated members and all): no crash, no stray error kind.
  read_core([&](VaultCore& c, Keyring& k) { core_from_text(text, c, k); });

  // core_from_text takes the per-entry maps straight from the parsed text when
  // they have the written shape; for text without repeated members that must
  // read exactly as the general reader does.
  std::optional<Json> parsed;
  try {
    parsed = json_loads(text);
  } catch (const JsonParseError&) {
  }
  if (parsed) {
    const std::string canonical = dumps(*parsed);
    const CoreRead fast = read_core([&](VaultCore& c, Keyring& k) { core_from_text(canonical, c, k); });
    const CoreRead general = read_core([&](VaultCore& c, Keyring& k) { core_from_json(*parsed, c, k); });
    if (fast.ok != general.ok) finding("core fast path and general path disagree on refusal");
    if (fast.ok && fast.as_written != general.as_written)
      finding("core fast path and general path read different cores");
  }

  // Sealed into a vault with the fixed entry record.
  SealedRecord rec = written_fixed_record();
  VaultData data;
  open_document(fixed_document(text, Json::array({rec.record})), vault_key(), data);
}

// ---- 'E': the plaintexts of one entry record

std::vector<std::string_view> split_nul(std::string_view s, std::size_t max_parts) {
  std::vector<std::string_view> parts;
  while (parts.size() + 1 < max_parts) {
    const std::size_t at = s.find('\0');
    if (at == std::string_view::npos) break;
    parts.push_back(s.substr(0, at));
    s.remove_prefix(at + 1);
  }
  parts.push_back(s);
  return parts;
}

// The general reader of a record's plaintexts (what the engine falls back to
// when they are not in the written shape), or nullopt when it refuses them.
// `created` and `updated` absent from the plaintexts are the clock's reading,
// which differs from run to run: they are named in `from_clock`.
std::optional<Json> general_entry(std::string_view meta, std::string_view secret,
                                  const std::string_view* totp,
                                  std::vector<const char*>& from_clock) {
  try {
    Json m = json_loads(meta);
    Json s = json_loads(secret);
    if (!m.is_object() || !s.is_object()) return std::nullopt;
    for (auto& [k, v] : s.items()) m[k] = v;
    for (const char* k : {"created", "updated"})
      if (!m.contains(k)) from_clock.push_back(k);
    Json e = _normalize_entry_with_id(m, kEntryId);
    std::string totp_secret;
    if (totp != nullptr) {
      Json t = json_loads(*totp);
      if (!t.is_object()) return std::nullopt;
      totp_secret = json_text(json_member(t, "totp_secret"));
    }
    e["totp_secret"] = totp_secret;
    return e;
  } catch (const ValueError&) {
    return std::nullopt;
  }
}

void fuzz_entry(std::string_view input) {
  const std::vector<std::string_view> parts = split_nul(input, 3);
  const std::string_view meta = parts[0];
  const std::string_view secret = parts.size() > 1 ? parts[1] : std::string_view();
  const std::string_view* totp = parts.size() > 2 ? &parts[2] : nullptr;

  // Straight into the normaliser, as imports and callers hand it maps.
  try {
    Json raw = json_loads(meta);
    check_entry(_normalize_entry(raw), false);
  } catch (const ValueError&) {
  }

  SealedRecord rec = seal_fixed_record(meta, secret, totp);
  VaultData data;
  const bool opened =
      open_document(fixed_document(fixed_core_text(rec.hash), Json::array({rec.record})),
                    vault_key(), data);
  std::vector<const char*> from_clock;
  std::optional<Json> expected = general_entry(meta, secret, totp, from_clock);
  if (opened != expected.has_value()) finding("record reader and general reader disagree on refusal");
  if (opened) {
    if (data.entries.size() != 1) finding("one record did not give one entry");
    for (const char* k : from_clock) {
      if (!is_whole(data.entries[0][k])) finding("a date the clock gave is not a whole number");
      (*expected)[k] = data.entries[0][k];
    }
    if (dumps(data.entries[0]) != dumps(*expected))
      finding("record fast path and general path read different entries");
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  g_input = std::string_view(reinterpret_cast<const char*>(data), size);
  const std::string_view rest(reinterpret_cast<const char*>(data) + 1, size - 1);
  switch (data[0]) {
    case 'C': fuzz_core(rest); break;
    case 'E': fuzz_entry(rest); break;
    default: fuzz_document(rest); break;
  }
  return 0;
}
