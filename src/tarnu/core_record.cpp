#include "tarnu/core_record.h"

#include <algorithm>

#include <simdjson.h>

#include "base/errors.h"
#include "json/json_dom.h"
#include "tarnu/entry_record.h"
#include "tarnu/envelope.h"

namespace tarnu {

namespace {

// The per-entry maps while a core is being read.
struct KeyringParts {
  // Filled by the member readers and moved into the keyring in a single load, so a read that
  // throws before that leaves the caller's keyring as it was.
  OrderedMap<EntryKeys> deks;
  OrderedMap<std::string> origins, hashes;
};

// A key's base64 text decoded straight into wiping memory.
SecretBytes b64_key(std::string_view text) {
  const std::optional<std::size_t> size = crypto::b64decoded_length(text);
  if (!size) throw ValueError("invalid base64 text");
  SecretBytes key(*size);
  if (!crypto::b64decode_into(text, key.data())) throw ValueError("invalid base64 text");
  return key;
}

SecretBytes b64_key(const Json& v, const char* what) {
  if (!v.is_string()) throw ValueError(std::string(what) + " is missing");
  return b64_key(v.get_ref<const std::string&>());
}

// A key's base64 text appended to `out` (which the caller wipes), with no
// copy of its own.
void append_b64_key(std::string& out, const SecretBytes& key) {
  const std::size_t at = out.size();
  out.resize(at + crypto::b64_length(key.size()));
  crypto::b64encode_into(key.data(), key.size(), out.data() + at);
}

// Every text in a value: a core's values hold keys as base64 (its own, and
// the agents' and retired MAC keys), and the copies made on the way in and
// out are wiped before they are freed.
void wipe_texts(Json& v) noexcept {
  if (v.is_string()) {
    std::string& s = v.get_ref<std::string&>();
    secure_wipe(s.data(), s.capacity());
  } else if (v.is_structured()) {
    for (Json& child : v) wipe_texts(child);
  }
}

auto wipe_on_exit(Json& v) noexcept {
  return WipeOnExit([&v]() noexcept { wipe_texts(v); });
}

// Null and wrong types count as an empty registry, so neither fails a read.
Json object_or_empty(const Json& v) { return v.is_object() ? v : Json::object(); }

int64_t int_or_zero(const Json& v) {
  Json n = _as_int_or_null(v);
  return n.is_null() ? 0 : n.get<int64_t>();
}

// Null stands for an unset key. The totp reader takes it back as unset, but the readers of kmeta
// and inbox_priv throw on it, so a core written without those two cannot be read again.
Json key_text(const std::optional<SecretBytes>& k) { return k ? Json(_b64e(*k)) : Json(nullptr); }

Json text_map(const OrderedMap<std::string>& map) {
  Json out = Json::object();
  for (const auto& [id, v] : map) json_append(out, id, v);
  return out;
}

void read_text_map(const Json& v, OrderedMap<std::string>& into) {
  into.clear();
  // items() refers to the object it is called on, so the copy needs a name to outlive the loop.
  const Json map = object_or_empty(v);
  for (const auto& [id, text] : map.items()) into.set(id, json_text(text));
}

// One member of the core: its name, how it is written and how it is read
// (`value` is null when the member is absent), and, for a member added after
// the format was settled, when it is left out: a core that has nothing to say
// there is written exactly as before.
struct CoreMember {
  const char* name;
  Json (*write)(const VaultCore&, const Keyring&);
  void (*read)(const Json& value, VaultCore&, KeyringParts&);
  bool (*omitted)(const VaultCore&) = nullptr;
};

bool written(const CoreMember& m, const VaultCore& core) { return m.omitted == nullptr || !m.omitted(core); }

// clang-format off
const CoreMember kCoreMembers[] = {
  {"agents",
   [](const VaultCore& c, const Keyring&) { return c.agents; },
   [](const Json& v, VaultCore& c, KeyringParts&) { c.agents = object_or_empty(v); }},
  {"audit_head",
   [](const VaultCore& c, const Keyring&) { return Json(c.audit_head); },
   [](const Json& v, VaultCore& c, KeyringParts&) { c.audit_head = v.is_string() ? v.get<std::string>() : ""; }},
  {"kmeta",
   [](const VaultCore& c, const Keyring&) { return key_text(c.kmeta); },
   [](const Json& v, VaultCore& c, KeyringParts&) { c.kmeta = b64_key(v, "kmeta"); }},
  {"deks",
   [](const VaultCore&, const Keyring& k) {
     Json deks = Json::object();
     for (const auto& [id, keys] : k.deks()) {
       // core_text_into spells this same pair by hand, pw before totp; a change here has to be
       // made there as well.
       Json pair = Json::object();
       json_append(pair, "pw", _b64e(keys.pw));
       json_append(pair, "totp", key_text(keys.totp));
       json_append(deks, id, std::move(pair));
     }
     return deks;
   },
   [](const Json& v, VaultCore&, KeyringParts& p) {
     p.deks.clear();
     if (!v.is_object()) return;
     for (const auto& [id, keys] : v.items()) {
       EntryKeys k{b64_key(json_member(keys, "pw"), "entry key"), std::nullopt};
       const Json& totp = json_member(keys, "totp");
       if (totp.is_string() && !totp.get_ref<const std::string&>().empty())
         k.totp = b64_key(totp, "entry totp key");
       p.deks.set(id, std::move(k));
     }
   }},
  {"origins",
   [](const VaultCore&, const Keyring& k) { return text_map(k.origins()); },
   [](const Json& v, VaultCore&, KeyringParts& p) { read_text_map(v, p.origins); }},
  {"entry_hashes",
   [](const VaultCore&, const Keyring& k) { return text_map(k.hashes()); },
   [](const Json& v, VaultCore&, KeyringParts& p) { read_text_map(v, p.hashes); }},
  {"inbox_priv",
   [](const VaultCore& c, const Keyring&) { return key_text(c.inbox_priv); },
   [](const Json& v, VaultCore& c, KeyringParts&) { c.inbox_priv = b64_key(v, "inbox_priv"); }},
  {"vault_id",
   [](const VaultCore& c, const Keyring&) { return Json(c.vault_id); },
   [](const Json& v, VaultCore& c, KeyringParts&) { c.vault_id = v.is_string() ? v.get<std::string>() : ""; }},
  {"anchor_seq",
   [](const VaultCore& c, const Keyring&) { return Json(c.anchor_seq); },
   [](const Json& v, VaultCore& c, KeyringParts&) { c.anchor_seq = int_or_zero(v); }},
  {"retired_audit_keys",
   [](const VaultCore& c, const Keyring&) { return c.retired_audit_keys; },
   [](const Json& v, VaultCore& c, KeyringParts&) { c.retired_audit_keys = object_or_empty(v); }},
  {"retired_pending_keys",
   [](const VaultCore& c, const Keyring&) { return c.retired_pending_keys; },
   [](const Json& v, VaultCore& c, KeyringParts&) { c.retired_pending_keys = object_or_empty(v); }},
  {"audit_mac_since",
   [](const VaultCore& c, const Keyring&) { return Json(c.audit_mac_since); },
   [](const Json& v, VaultCore& c, KeyringParts&) { c.audit_mac_since = int_or_zero(v); }},
  {"devices",
   [](const VaultCore& c, const Keyring&) { return c.devices; },
   [](const Json& v, VaultCore& c, KeyringParts&) { c.devices = object_or_empty(v); }},
  {"pairings",
   [](const VaultCore& c, const Keyring&) { return c.pairings; },
   [](const Json& v, VaultCore& c, KeyringParts&) { c.pairings = object_or_empty(v); }},
  {"backup_recovery_pub",
   [](const VaultCore& c, const Keyring&) {
     return c.backup_recovery_pub ? Json(_b64e(*c.backup_recovery_pub)) : Json(nullptr);
   },
   [](const Json& v, VaultCore& c, KeyringParts&) {
     if (v.is_string() && !v.get_ref<const std::string&>().empty())
       c.backup_recovery_pub = _b64d(v.get_ref<const std::string&>());
     else
       c.backup_recovery_pub.reset();
   }},
  {"settings",
   [](const VaultCore& c, const Keyring&) {
     Json settings = Json::object();
     json_append(settings, "default_rotate_days", json_member(c.settings, "default_rotate_days"));
     return settings;
   },
   [](const Json& v, VaultCore& c, KeyringParts&) {
     // The default is for an absent setting. One that is present goes through _as_int_or_null, so
     // it can end up null instead of the default.
     if (v.is_object() && v.contains("default_rotate_days"))
       c.settings = Json{{"default_rotate_days", _as_int_or_null(v["default_rotate_days"])}};
     else
       c.settings = Json{{"default_rotate_days", DEFAULT_ROTATE_DAYS}};
   }},
  {"pending_left",
   [](const VaultCore& c, const Keyring&) { return Json(c.pending_left); },
   [](const Json& v, VaultCore& c, KeyringParts&) {
     c.pending_left.clear();
     if (!v.is_array()) return;
     for (const Json& id : v)
       if (id.is_string()) c.pending_left.push_back(id.get<std::string>());
   },
   [](const VaultCore& c) { return c.pending_left.empty(); }},
};
// clang-format on

bool is_keyring_member(std::string_view name) {
  // These have to be the members read_keyring_fast diverts into its parts. One named here but left
  // in `rest` would be skipped by read_members and lost.
  return name == "deks" || name == "origins" || name == "entry_hashes";
}

// Reads every member from `record`; the keyring maps only when `with_keyring`.
void read_members(const Json& record, VaultCore& core, KeyringParts& parts, bool with_keyring) {
  if (!record.is_object()) throw ValueError("core is not an object");
  // Reading into a fresh core means a throwing member reader leaves the caller's core untouched,
  // and no old value carries over.
  VaultCore fresh;
  for (const CoreMember& m : kCoreMembers) {
    // The fast path has already filled these maps and left them out of `record`. Their readers
    // would see null and clear them, emptying the keyring.
    if (!with_keyring && is_keyring_member(m.name)) continue;
    m.read(json_member(record, m.name), fresh, parts);
  }
  core = std::move(fresh);
}

// The per-entry maps straight from the parsed text; false when they are not in
// the shape this program writes.
bool read_keyring_fast(simdjson::dom::object root, KeyringParts& parts, Json& rest) {
  auto text_map_of = [](simdjson::dom::element el, OrderedMap<std::string>& into) {
    simdjson::dom::object obj;
    if (el.get(obj)) return false;
    into.reserve(obj.size());
    for (auto kv : obj) {
      std::string_view v;
      if (kv.value.get(v)) return false;
      into.set(std::string(kv.key), std::string(v));
    }
    return true;
  };
  for (auto kv : root) {
    // A repeated member replaces the earlier one, as the general reader does.
    if (kv.key == "deks") {
      parts.deks.clear();
      simdjson::dom::object obj;
      if (kv.value.get(obj)) return false;
      parts.deks.reserve(obj.size());
      for (auto d : obj) {
        std::string_view pw;
        simdjson::dom::element totp;
        if (d.value["pw"].get(pw) || d.value["totp"].get(totp)) return false;
        EntryKeys k{b64_key(pw), std::nullopt};
        if (!totp.is_null()) {
          std::string_view t;
          if (totp.get(t)) return false;
          if (!t.empty()) k.totp = b64_key(t);
        }
        parts.deks.set(std::string(d.key), std::move(k));
      }
    } else if (kv.key == "origins") {
      parts.origins.clear();
      if (!text_map_of(kv.value, parts.origins)) return false;
    } else if (kv.key == "entry_hashes") {
      parts.hashes.clear();
      if (!text_map_of(kv.value, parts.hashes)) return false;
    } else {
      Json& value = rest[std::string(kv.key)];
      wipe_texts(value);  // a repeated member's earlier value
      value = json_from_dom(kv.value);
    }
  }
  return true;
}

}  // namespace

Json core_to_json(const VaultCore& core, const Keyring& keyring) {
  Json out = Json::object();
  for (const CoreMember& m : kCoreMembers)
    if (written(m, core)) json_append(out, m.name, m.write(core, keyring));
  return out;
}

void core_text_into(std::string& out, const VaultCore& core, const Keyring& keyring) {
  // A quoted text as the default form writes it.
  const auto text = [&out](std::string_view v) {
    out += '"';
    append_json_text_body(out, v);
    out += '"';
  };
  // `"id": "value", …` for a per-entry text map.
  const auto text_map_into = [&](const OrderedMap<std::string>& map) {
    out += '{';
    bool first = true;
    for (const auto& [id, v] : map) {
      if (!first) out += ", ";
      first = false;
      text(id);
      out += ": ";
      text(v);
    }
    out += '}';
  };
  // Three members per entry: room for them at once (two keys of 44 characters
  // of base64, a hash of 64 of hex, an origin, the ids), so the text holding
  // the keys is not moved (and an unwiped copy left behind) as it grows.
  out.reserve(out.size() + keyring.deks().size() * 400 + (std::size_t{64} << 10));
  out += '{';
  bool first = true;
  for (const CoreMember& m : kCoreMembers) {
    if (!written(m, core)) continue;
    if (!first) out += ", ";
    first = false;
    text(m.name);
    out += ": ";
    const std::string_view name = m.name;
    if (name == "deks") {
      out += '{';
      bool first_dek = true;
      for (const auto& [id, keys] : keyring.deks()) {
        if (!first_dek) out += ", ";
        first_dek = false;
        text(id);
        out += ": {\"pw\": \"";
        append_b64_key(out, keys.pw);
        out += "\", \"totp\": ";
        if (keys.totp) {
          out += '"';
          append_b64_key(out, *keys.totp);
          out += '"';
        } else {
          out += "null";
        }
        out += '}';
      }
      out += '}';
    } else if (name == "origins") {
      text_map_into(keyring.origins());
    } else if (name == "entry_hashes") {
      text_map_into(keyring.hashes());
    } else {
      Json value = m.write(core, keyring);
      const auto wipe_value = wipe_on_exit(value);
      dumps_into(out, value);
    }
  }
  out += '}';
}

void core_from_json(const Json& record, VaultCore& core, Keyring& keyring) {
  KeyringParts parts;
  read_members(record, core, parts, true);
  keyring.load(std::move(parts.deks), std::move(parts.origins), std::move(parts.hashes));
}

void core_from_text(std::string_view text, VaultCore& core, Keyring& keyring) {
  // The text is mostly keys. The parser reads it from a wiping copy with room
  // for its padding, instead of a copy of its own that nobody wipes, and its
  // copy of the strings is wiped when this is done, as is every value read
  // on the way.
  SecretBytes padded;
  padded.reserve(text.size() + simdjson::SIMDJSON_PADDING);
  padded.assign(text.begin(), text.end());
  padded.resize(text.size() + simdjson::SIMDJSON_PADDING);
  core_from_padded_text(std::move(padded), text.size(), core, keyring);
}

void core_from_padded_text(SecretBytes&& text, std::size_t size, VaultCore& core, Keyring& keyring) {
  SecretBytes padded = std::move(text);
  if (padded.size() < size + simdjson::SIMDJSON_PADDING) throw ValueError("core text lacks its padding");
  const std::size_t quotes = static_cast<std::size_t>(std::count(padded.begin(), padded.begin() + static_cast<long>(size), '"'));
  simdjson::dom::parser parser;
  const auto wipe_parser = WipeOnExit([&]() noexcept { wipe_parser_strings(parser, size, quotes); });
  simdjson::dom::element root;
  if (auto err = parser.parse(padded.data(), size, false).get(root))
    throw JsonParseError(simdjson::error_message(err));
  // The parser holds its own copy of every string from here on.
  SecretBytes().swap(padded);
  simdjson::dom::object obj;
  KeyringParts parts;
  Json rest;
  const auto wipe_rest = wipe_on_exit(rest);
  bool fast = !root.get(obj);
  if (fast) {
    // Room for every member first: members moved as the list grew would be
    // copied (their names are const), and the copies freed unwiped.
    rest = json_object_with_room(obj.size());
    fast = read_keyring_fast(obj, parts, rest);
  }
  if (!fast) {
    Json whole = json_from_dom(root);
    const auto wipe_whole = wipe_on_exit(whole);
    return core_from_json(whole, core, keyring);
  }
  read_members(rest, core, parts, false);
  keyring.load(std::move(parts.deks), std::move(parts.origins), std::move(parts.hashes));
}

}  // namespace tarnu
