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

// One blob's nonce and ciphertext decoded into `buf` (nonce first), with
// room after them for the JSON parser's padding, so the plaintext decrypted
// where it lies is parsed without a copy. False for text that is not base64.
// Each thread reuses its buffers from record to record.
bool decode_blob_into(const BlobView& v, Bytes& buf, std::size_t& nonce_len, std::size_t& ct_len) {
  const std::optional<std::size_t> n = crypto::b64decoded_length(v.nonce);
  const std::optional<std::size_t> c = crypto::b64decoded_length(v.ciphertext);
  if (!n || !c) return false;
  buf.resize(*n + *c + simdjson::SIMDJSON_PADDING);
  if (!crypto::b64decode_into(v.nonce, buf.data()) || !crypto::b64decode_into(v.ciphertext, buf.data() + *n))
    return false;
  nonce_len = *n;
  ct_len = *c;
  return true;
}

// The entry hash of a record's three blobs; empty when one is malformed.
std::string record_hash(const RecordView& rec) {
  thread_local Bytes buf;
  EntryHasher h;
  for (const BlobView* b : {&rec.meta, &rec.secret, &rec.totp}) {
    if (b->null) {
      h.add_absent();
      continue;
    }
    std::size_t n = 0, c = 0;
    if (!b->valid || !decode_blob_into(*b, buf, n, c)) return {};
    h.add_blob(buf.data(), n, buf.data() + n, c);
  }
  return h.finish();
}

// Wipes a reused plaintext buffer when the record it held is done with.
struct WipeAfter {
  Bytes& buf;
  ~WipeAfter() { secure_wipe(buf.data(), buf.size()); }
};

// Decrypts a blob into `buf` and returns its plaintext there.
std::string_view open_blob(const uint8_t* key, std::size_t key_len, const BlobView& v,
                           std::string_view kind, std::string_view id, Bytes& buf) {
  std::size_t n = 0, c = 0;
  if (v.null || !v.valid || !decode_blob_into(v, buf, n, c)) throw ValueError("malformed blob");
  if (n != 12) throw ValueError("bad nonce");
  const Bytes aad = _aad(kind, id);
  if (!crypto::aes_gcm_open_in_place(key, key_len, buf.data(), buf.data() + n, c, aad.data(), aad.size()))
    throw InvalidTag();
  return {reinterpret_cast<const char*>(buf.data() + n), c - 16};
}

Json parse_object(std::string_view plain) {
  Json v = json_loads(plain);
  if (!v.is_object()) throw ValueError("record is not an object");
  return v;
}

// A plaintext of open_blob's, which has the parser's padding after it.
simdjson::error_code parse_padded(simdjson::dom::parser& parser, std::string_view text,
                                  simdjson::dom::object& out) {
  return parser.parse(reinterpret_cast<const uint8_t*>(text.data()), text.size(), false).get(out);
}

// Builds the entry straight from the two plaintexts when they have exactly the
// shape this program writes (the seven metadata members and the four secret
// members, with their usual types); returns false for anything else, which
// then takes the general normalising path. Same result, without building two
// intermediate JSON values per entry.
bool entry_from_written_shape(std::string_view meta_text, std::string_view secret_text,
                              const std::string& id, Json& out) {
  thread_local simdjson::dom::parser meta_parser, secret_parser;
  simdjson::dom::object meta, secret;
  // Empty plaintexts are never in the written shape.
  if (meta_text.empty() || secret_text.empty()) return false;
  if (parse_padded(meta_parser, meta_text, meta) || parse_padded(secret_parser, secret_text, secret))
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

void check_entry_record(const RecordView& rec, const std::string* sealed_hash) {
  std::string actual;
  try {
    actual = record_hash(rec);
  } catch (const std::exception&) {
    actual.clear();
  }
  if (sealed_hash == nullptr || actual.empty() || !crypto::ct_equal(*sealed_hash, actual))
    throw VaultCorrupt("entry " + std::string(rec.id) +
                       " ciphertext does not match the hash sealed in the vault core — it was "
                       "changed outside a human session");
}

Json open_checked_entry_record(const RecordView& rec, const RecordKeys& keys, const SecretBytes& kmeta) {
  const std::string eid(rec.id);
  try {
    if (keys.pw == nullptr || rec.meta.null || rec.secret.null) throw ValueError("missing key or record");
    thread_local Bytes meta_buf, secret_buf, totp_buf;
    const WipeAfter wipe_meta{meta_buf}, wipe_secret{secret_buf}, wipe_totp{totp_buf};
    const std::string_view meta_text = open_blob(kmeta.data(), kmeta.size(), rec.meta, "meta", eid, meta_buf);
    const std::string_view secret_text = open_blob(keys.pw, keys.pw_len, rec.secret, "secret", eid, secret_buf);
    std::string totp_secret;
    if (!rec.totp.null) {
      if (keys.totp == nullptr) throw ValueError("no TOTP key");
      Json t = parse_object(open_blob(keys.totp, keys.totp_len, rec.totp, "totp", eid, totp_buf));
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

RecordKeys record_keys(const EntryKeys* keys) {
  RecordKeys k;
  if (keys == nullptr) return k;
  k.pw = keys->pw.data();
  k.pw_len = keys->pw.size();
  if (keys->totp) {
    k.totp = keys->totp->data();
    k.totp_len = keys->totp->size();
  }
  return k;
}

Json open_entry_record(const RecordView& rec, const std::string* sealed_hash,
                       const EntryKeys* keys, const SecretBytes& kmeta) {
  check_entry_record(rec, sealed_hash);
  return open_checked_entry_record(rec, record_keys(keys), kmeta);
}

MetadataMatch match_entry_metadata(const RecordView& rec, const SecretBytes& kmeta,
                                   std::string_view service, const std::optional<std::string>& username) {
  thread_local Bytes buf;
  thread_local simdjson::dom::parser parser;
  const WipeAfter wipe{buf};
  std::string_view text;
  try {
    text = open_blob(kmeta.data(), kmeta.size(), rec.meta, "meta", rec.id, buf);
  } catch (const std::exception&) {
    return MetadataMatch::Unknown;  // opening the whole record says what is wrong
  }
  simdjson::dom::object meta;
  std::string_view s, u;
  if (text.empty() || parse_padded(parser, text, meta) || meta.size() != METADATA_FIELDS.size() ||
      meta["service"].get(s) || meta["username"].get(u))
    return MetadataMatch::Unknown;
  return s == service && (!username || u == *username) ? MetadataMatch::Yes : MetadataMatch::No;
}

}  // namespace tarnu
