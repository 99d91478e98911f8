#include "tarnu/vault_document.h"

#include "json/json_dom.h"

namespace tarnu {
namespace {

std::string_view text_of(simdjson::dom::element el) {
  std::string_view v;
  if (el.get_string().get(v)) return {};
  return v;
}

BlobView blob_of(simdjson::dom::object rec, const char* key) {
  BlobView b;
  simdjson::dom::element el;
  if (rec.at_key(key).get(el) || el.is_null()) return b;
  b.null = false;
  simdjson::dom::object obj;
  if (el.get_object().get(obj)) {
    b.valid = false;
    return b;
  }
  simdjson::dom::element n, c;
  if (obj.at_key("nonce").get(n) || obj.at_key("ciphertext").get(c) || !n.is_string() ||
      !c.is_string()) {
    b.valid = false;
    return b;
  }
  b.nonce = text_of(n);
  b.ciphertext = text_of(c);
  return b;
}

}  // namespace

VaultDocument::VaultDocument(std::string bytes) : bytes_(std::move(bytes)) {
  const bool padded = bytes_.capacity() >= bytes_.size() + simdjson::SIMDJSON_PADDING;
  if (auto err = parser_.parse(bytes_.data(), bytes_.size(), !padded).get(root_))
    throw JsonParseError(simdjson::error_message(err));
  simdjson::dom::object top;
  if (root_.get_object().get(top)) {
    header_ = json_from_dom(root_);
    return;
  }
  // Header members through the common converter (one object without `entries`
  // keeps the repeated-key rule); the entry list is walked in place.
  header_ = Json::object();
  simdjson::dom::element entries;
  bool have_entries = false;
  for (simdjson::dom::key_value_pair kv : top) {
    if (kv.key == "entries") {
      entries = kv.value;  // a repeated member: the last one wins
      have_entries = true;
      continue;
    }
    Json value = json_from_dom(kv.value);
    auto it = header_.find(std::string(kv.key));
    if (it != header_.end()) *it = std::move(value);
    else json_append(header_, std::string(kv.key), std::move(value));
  }
  if (!have_entries) return;
  simdjson::dom::array list;
  if (entries.get_array().get(list)) {
    // Anything but a list (or null, read as an empty list) is kept for the
    // caller to refuse.
    if (!entries.is_null()) header_["entries"] = json_from_dom(entries);
    return;
  }
  record_elements_.reserve(list.size());
  records_.reserve(list.size());
  for (simdjson::dom::element el : list) {
    RecordView v;
    v.index = record_elements_.size();
    record_elements_.push_back(el);
    simdjson::dom::object rec;
    if (!el.get_object().get(rec)) {
      simdjson::dom::element id, pending;
      if (!rec.at_key("id").get(id) && id.is_string()) {
        v.id = text_of(id);
        v.id_is_text = true;
      }
      v.pending = !rec.at_key("pending").get(pending) && !pending.is_null();
      v.meta = blob_of(rec, "meta");
      v.secret = blob_of(rec, "secret");
      v.totp = blob_of(rec, "totp");
    } else {
      v.meta.null = false;
      v.meta.valid = false;
    }
    records_.push_back(v);
  }
}

Json VaultDocument::record_json(std::size_t index) const {
  return json_from_dom(record_elements_.at(index));
}

Json VaultDocument::full() const { return json_from_dom(root_); }

}  // namespace tarnu
