// The entry record: the in-memory map of one entry with exactly its thirteen
// members (id, service, username, password, url, notes, totp_secret, tags,
// favourite, created, updated, password_set_at, rotate_days), how one is made
// and how any map read from a file or a caller becomes one.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

#include "json/json.h"

namespace tarnu {

// The metadata members of an entry, in the order they are encrypted under KMETA.
inline const std::vector<std::string> METADATA_FIELDS = {"service", "username", "url", "tags",
                                                         "favourite", "created", "updated"};
// The members of an entry's secret record, in the order they are encrypted.
inline const std::vector<std::string> SECRET_FIELDS = {"password", "notes", "password_set_at",
                                                       "rotate_days"};
// How many members an entry record has.
constexpr std::size_t ENTRY_MEMBERS = 13;
// The members an edit may change.
inline const std::vector<std::string> ENTRY_FIELDS = {"service",     "username", "password",
                                                      "url",         "notes",    "totp_secret",
                                                      "tags",        "favourite", "rotate_days"};

// Builds an entry record with a fresh id and the current time. `fields` may hold
// password, username, url, notes, totp_secret, tags and favourite, plus extra
// members, which are added only under names the record does not already have.
Json make_entry(const std::string& service, const Json& fields = Json::object());

// Any map → a record with exactly the thirteen entry members (a fresh id when
// it has none; a password date never recorded reads as the creation time).
Json _normalize_entry(const Json& raw);
// The same, with the given id instead of raw's.
Json _normalize_entry_with_id(const Json& raw, const std::string& id);

// Reads a value as a whole number the way stored records are read: null stays
// null; booleans, integers, floats (truncated) and decimal texts are accepted;
// anything else is a ValueError.
Json _as_int_or_null(const Json& v);

// Overwrites the secret members of an entry (password, notes, TOTP secret) in
// place, so they do not linger in freed memory.
void wipe_entry_secrets(Json& entry) noexcept;

}  // namespace tarnu
