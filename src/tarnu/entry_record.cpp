/*
 * Turns loosely typed JSON maps into entry records with a fixed member order, and overwrites the
 * secrets of a record. make_entry and the normalisers share build_entry, which coerces the values
 * and stamps the current time; they then lay their own members over that base. A stored password
 * date or rotation period that cannot be read as an integer raises ValueError, so no record
 * results.
 */
#include "tarnu/entry_record.h"

#include <cerrno>
#include <cmath>
#include <cstdlib>

#include "base/errors.h"
#include "crypto/crypto.h"
#include "tarnu/envelope.h"

namespace tarnu {

namespace {

Json tags_list(const Json& v) {
  Json out = Json::array();
  if (v.is_array())
    for (const auto& t : v) out.push_back(json_text(t));
  return out;
}

// Dates and rotate_days are not taken from `fields`: the three dates share one `now` and the
// period is null, so a caller wanting stored values sets them afterwards.
Json build_entry(const std::string& service, const Json& fields, std::string id, int64_t now) {
  Json e = json_object_with_room(ENTRY_MEMBERS);
  json_append(e, "id", std::move(id));
  json_append(e, "service", service);
  json_append(e, "username", json_text(json_member(fields, "username")));
  json_append(e, "password", json_text(json_member(fields, "password")));
  json_append(e, "url", json_text(json_member(fields, "url")));
  json_append(e, "notes", json_text(json_member(fields, "notes")));
  json_append(e, "totp_secret", json_text(json_member(fields, "totp_secret")));
  json_append(e, "tags", tags_list(json_member(fields, "tags")));
  json_append(e, "favourite", json_truthy(json_member(fields, "favourite")));
  json_append(e, "created", now);
  json_append(e, "updated", now);
  json_append(e, "password_set_at", now);
  json_append(e, "rotate_days", nullptr);
  return e;
}

}  // namespace

Json _as_int_or_null(const Json& v) {
  switch (v.type()) {
    case Json::value_t::null: return nullptr;
    case Json::value_t::boolean: return v.get<bool>() ? 1 : 0;
    case Json::value_t::number_integer:
    case Json::value_t::number_unsigned: return v.get<int64_t>();
    case Json::value_t::number_float: {
      double d = v.get<double>();
      // 9.2e18 lies just under 2^63 (about 9.223e18), so the cast below stays in range. -2.7
      // becomes -2.
      if (!std::isfinite(d) || std::fabs(d) > 9.2e18)
        throw ValueError("cannot read " + dumps(v) + " as an integer");
      return static_cast<int64_t>(std::trunc(d));
    }
    case Json::value_t::string: {
      // Decimal digits with an optional sign, surrounding white space allowed.
      const std::string& s = v.get_ref<const std::string&>();
      std::size_t b = s.find_first_not_of(" \t\n\r\f\v");
      std::size_t e = s.find_last_not_of(" \t\n\r\f\v");
      if (b != std::string::npos) {
        std::string t = s.substr(b, e - b + 1);
        // strtoll signals overflow through errno but does not clear it on success, so a stale
        // value must go first. "\t-7 " is trimmed and gives -7; "7 days" stops at the space and is
        // refused.
        errno = 0;
        char* end = nullptr;
        long long n = std::strtoll(t.c_str(), &end, 10);
        if (errno == 0 && end != nullptr && *end == '\0' && !t.empty() &&
            t.find_first_of("0123456789") != std::string::npos)
          return static_cast<int64_t>(n);
      }
      throw ValueError("not a whole number: " + repr(s));
    }
    default: throw ValueError("cannot read " + dumps(v) + " as an integer");
  }
}

Json make_entry(const std::string& service, const Json& fields) {
  Json e = build_entry(service, fields, crypto::uuid4_hex(), _now());
  if (fields.is_object()) {
    static const char* standard[] = {"service", "username", "password", "url",
                                     "notes", "totp_secret", "tags", "favourite"};
    for (const auto& [k, v] : fields.items()) {
      bool is_standard = false;
      for (const char* s : standard) is_standard = is_standard || k == s;
      // id, the dates and rotate_days are already in `e`, so `fields` cannot override them here.
      if (!is_standard && !e.contains(k)) e[k] = v;
    }
  }
  return e;
}

Json _normalize_entry_with_id(const Json& raw, const std::string& id) {
  Json e = build_entry(json_text(json_member(raw, "service")), raw, id, _now());
  for (const char* k : {"created", "updated"})
    if (raw.is_object() && raw.contains(k)) e[k] = raw[k];
  Json set_at = json_member(raw, "password_set_at");
  // With neither date in raw this stays null and replaces the current time that build_entry put
  // there.
  if (set_at.is_null()) set_at = json_member(raw, "created");
  e["password_set_at"] = _as_int_or_null(set_at);
  e["rotate_days"] = _as_int_or_null(json_member(raw, "rotate_days"));
  return e;
}

Json _normalize_entry(const Json& raw) {
  const Json& id = json_member(raw, "id");
  // The empty id is a placeholder; raw's own id replaces it with its JSON type unchanged.
  Json e = _normalize_entry_with_id(raw, id.is_null() ? crypto::uuid4_hex() : std::string());
  if (!id.is_null()) e["id"] = id;
  return e;
}

void wipe_entry_secrets(Json& entry) noexcept {
  if (!entry.is_object()) return;
  for (const char* k : {"password", "notes", "totp_secret"}) {
    auto it = entry.find(k);
    if (it != entry.end() && it->is_string()) {
      auto& s = it->get_ref<std::string&>();
      // Covers the capacity, not just size(), since a shorter value assigned over a longer one can
      // leave the old tail past the end.
      secure_wipe(s.data(), s.capacity());
    }
  }
}

}  // namespace tarnu
