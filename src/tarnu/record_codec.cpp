#include "tarnu/record_codec.h"

#include <simdjson.h>

#include "base/errors.h"
#include "tarnu/entry_record.h"
#include "tarnu/envelope.h"

namespace tarnu {

namespace {

void append_b64(std::string& out, const Bytes& bytes) {
  const std::size_t at = out.size();
  out.resize(at + crypto::b64_length(bytes.size()));
  crypto::b64encode_into(bytes.data(), bytes.size(), out.data() + at);
}

// Encrypts one record member into `out` as `{"nonce": "…", "ciphertext": "…"}`
// and feeds its nonce and ciphertext to the entry hash while the raw bytes are
// at hand.
void seal_member_into(std::string& out, const SecretBytes& key, std::string_view plaintext,
                      std::string_view kind, const std::string& id, EntryHasher& hash) {
  const Bytes nonce = crypto::fresh_nonce();
  const Bytes aad = _aad(kind, id);
  const Bytes ct = crypto::aes_gcm_seal(key.data(), key.size(), nonce,
                                        reinterpret_cast<const uint8_t*>(plaintext.data()),
                                        plaintext.size(), aad.data(), aad.size());
  hash.add_blob(nonce, ct);
  out += "{\"nonce\": \"";
  append_b64(out, nonce);
  out += "\", \"ciphertext\": \"";
  append_b64(out, ct);
  out += "\"}";
}

// The object of the entry's members `keys` in that order (null for an absent
// one), as the writer prints it. The keys are plain ASCII names, written as
// they are.
void members_into(std::string& out, const Json& entry, const std::vector<std::string>& keys) {
  out += '{';
  bool first = true;
  for (const std::string& k : keys) {
    if (!first) out += ", ";
    first = false;
    out += '"';
    out += k;
    out += "\": ";
    dumps_into(out, json_member(entry, k.c_str()));
  }
  out += '}';
}

// A plaintext buffer per thread, reused from record to record and wiped after
// each use.
struct Plaintext {
  std::string& text;
  Plaintext() : text(buffer()) { text.clear(); }
  ~Plaintext() {
    secure_wipe(text.data(), text.size());
    text.clear();
  }
  static std::string& buffer() {
    thread_local std::string b;
    return b;
  }
};

// Decoded blob: nonce and ciphertext, or nothing for an absent member.
struct DecodedBlob {
  bool absent = true;
  Bytes nonce;
  Bytes ciphertext;
};

DecodedBlob decode_blob(const BlobView& v) {
  DecodedBlob b;
  if (v.null) return b;
  if (!v.valid) throw ValueError("malformed blob");
  b.absent = false;
  b.nonce = _b64d(v.nonce);
  b.ciphertext = _b64d(v.ciphertext);
  return b;
}

void hash_blob(EntryHasher& h, const DecodedBlob& b) {
  if (b.absent)
    h.add_absent();
  else
    h.add_blob(b.nonce, b.ciphertext);
}

SecretBytes open_plain(const SecretBytes& key, const DecodedBlob& b, std::string_view kind,
                       std::string_view id) {
  if (b.nonce.size() != 12) throw ValueError("bad nonce");
  Bytes aad = _aad(kind, id);
  auto pt = crypto::aes_gcm_open(key.data(), key.size(), b.nonce, b.ciphertext.data(),
                                 b.ciphertext.size(), aad.data(), aad.size());
  if (!pt) throw InvalidTag();
  return std::move(*pt);
}

Json parse_object(const SecretBytes& plain) {
  Json v = json_loads(std::string_view(reinterpret_cast<const char*>(plain.data()), plain.size()));
  if (!v.is_object()) throw ValueError("record is not an object");
  return v;
}

// Builds the entry straight from the two plaintexts when they have exactly the
// shape this program writes (the seven metadata members and the four secret
// members, with their usual types); returns false for anything else, which
// then takes the general normalising path. Same result, without building two
// intermediate JSON values per entry.
bool entry_from_written_shape(const SecretBytes& meta_text, const SecretBytes& secret_text,
                              const std::string& id, Json& out) {
  thread_local simdjson::dom::parser meta_parser, secret_parser;
  simdjson::dom::object meta, secret;
  // Empty plaintexts are never in the written shape (and carry a null pointer).
  if (meta_text.empty() || secret_text.empty()) return false;
  if (meta_parser.parse(meta_text.data(), meta_text.size()).get(meta) ||
      secret_parser.parse(secret_text.data(), secret_text.size()).get(secret))
    return false;
  if (meta.size() != METADATA_FIELDS.size() || secret.size() != SECRET_FIELDS.size()) return false;
  std::string_view service, username, url, password, notes;
  simdjson::dom::array tags;
  bool favourite = false;
  int64_t created = 0, updated = 0;
  if (meta["service"].get(service) || meta["username"].get(username) || meta["url"].get(url) ||
      meta["tags"].get(tags) || meta["favourite"].get(favourite) ||
      meta["created"].get(created) || meta["updated"].get(updated) ||
      secret["password"].get(password) || secret["notes"].get(notes))
    return false;
  auto int_or_null = [&](const char* key, Json& v) {
    simdjson::dom::element el;
    if (secret[key].get(el)) return false;
    if (el.is_null()) {
      v = nullptr;
      return true;
    }
    int64_t n;
    if (el.get(n)) return false;
    v = n;
    return true;
  };
  Json set_at, rotate_days;
  if (!int_or_null("password_set_at", set_at) || !int_or_null("rotate_days", rotate_days))
    return false;
  Json tag_list = Json::array();
  for (simdjson::dom::element t : tags) {
    std::string_view tag;
    if (t.get(tag)) return false;
    tag_list.push_back(std::string(tag));
  }
  out = json_object_with_room(ENTRY_MEMBERS);
  json_append(out, "id", id);
  json_append(out, "service", std::string(service));
  json_append(out, "username", std::string(username));
  json_append(out, "password", std::string(password));
  json_append(out, "url", std::string(url));
  json_append(out, "notes", std::string(notes));
  json_append(out, "totp_secret", "");
  json_append(out, "tags", std::move(tag_list));
  json_append(out, "favourite", favourite);
  json_append(out, "created", created);
  json_append(out, "updated", updated);
  // A password date never recorded reads as the creation time.
  json_append(out, "password_set_at", set_at.is_null() ? Json(created) : std::move(set_at));
  json_append(out, "rotate_days", std::move(rotate_days));
  return true;
}

}  // namespace

std::string seal_entry_record_into(std::string& out, const Json& entry, const EntryKeys& keys,
                                  const SecretBytes& kmeta,
                                  const std::function<void(std::string_view)>* meta_text) {
  const Json& id_value = entry["id"];
  const std::string& id = id_value.get_ref<const std::string&>();
  EntryHasher hash;
  out += "{\"id\": ";
  dumps_into(out, id_value);
  out += ", \"meta\": ";
  {
    Plaintext meta;
    members_into(meta.text, entry, METADATA_FIELDS);
    seal_member_into(out, kmeta, meta.text, "meta", id, hash);
    if (meta_text != nullptr) (*meta_text)(meta.text);
  }
  out += ", \"secret\": ";
  {
    Plaintext secret;
    members_into(secret.text, entry, SECRET_FIELDS);
    seal_member_into(out, keys.pw, secret.text, "secret", id, hash);
  }
  out += ", \"totp\": ";
  const Json& totp_value = json_member(entry, "totp_secret");
  if (totp_value.is_string() && !totp_value.get_ref<const std::string&>().empty()) {
    if (!keys.totp) throw TarnuError("entry " + id + " has no TOTP key");
    Plaintext totp;
    totp.text += "{\"totp_secret\": ";
    dumps_into(totp.text, totp_value);
    totp.text += '}';
    seal_member_into(out, *keys.totp, totp.text, "totp", id, hash);
  } else {
    hash.add_absent();
    out += "null";
  }
  out += ", \"pending\": null}";
  return hash.finish();
}

void metadata_text_into(std::string& out, const Json& entry) {
  members_into(out, entry, METADATA_FIELDS);
}

SealedRecord seal_entry_record(const Json& entry, const EntryKeys& keys, const SecretBytes& kmeta) {
  std::string text;
  std::string hash = seal_entry_record_into(text, entry, keys, kmeta);
  return {json_loads(text), std::move(hash)};
}

Json open_entry_record(const RecordView& rec, const std::string* sealed_hash,
                       const EntryKeys* keys, const SecretBytes& kmeta) {
  const std::string eid(rec.id);
  DecodedBlob meta, secret, totp;
  std::string actual;
  try {
    meta = decode_blob(rec.meta);
    secret = decode_blob(rec.secret);
    totp = decode_blob(rec.totp);
    EntryHasher h;
    hash_blob(h, meta);
    hash_blob(h, secret);
    hash_blob(h, totp);
    actual = h.finish();
  } catch (const std::exception&) {
    actual.clear();
  }
  if (sealed_hash == nullptr || actual.empty() || !crypto::ct_equal(*sealed_hash, actual))
    throw VaultCorrupt("entry " + eid +
                       " ciphertext does not match the hash sealed in the vault core — it was "
                       "changed outside a human session");
  try {
    if (keys == nullptr || meta.absent || secret.absent) throw ValueError("missing key or record");
    const SecretBytes meta_text = open_plain(kmeta, meta, "meta", eid);
    const SecretBytes secret_text = open_plain(keys->pw, secret, "secret", eid);
    std::string totp_secret;
    if (!totp.absent) {
      if (!keys->totp) throw ValueError("no TOTP key");
      Json t = parse_object(open_plain(*keys->totp, totp, "totp", eid));
      totp_secret = json_text(json_member(t, "totp_secret"));
      wipe_entry_secrets(t);
    }
    Json entry;
    if (!entry_from_written_shape(meta_text, secret_text, eid, entry)) {
      // Normalising the metadata and secret members together lets a password
      // date that was never recorded (null) read as the entry's creation time.
      Json m = parse_object(meta_text);
      Json secret_members = parse_object(secret_text);
      for (auto& [k, v] : secret_members.items()) m[k] = std::move(v);
      entry = _normalize_entry_with_id(m, eid);
      wipe_entry_secrets(m);
    }
    entry["totp_secret"] = std::move(totp_secret);
    return entry;
  } catch (const std::exception&) {
    throw VaultCorrupt("entry " + eid + " failed to decrypt");
  }
}

}  // namespace tarnu
