// --json: the listing and reading actions print one JSON document on standard
// output instead of their lines, for scripts. The pieces several actions share
// live here: which actions have the form, UTC times, the entry document and
// the one writer of the document.
//
// Member names are part of the program's interface (documented in the manual
// page, section JSON OUTPUT): add members, never rename or drop one.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "cli.h"

namespace tarnu::cli {

// True for the actions that print a document with --json. Any other action
// refuses --json before it prompts for anything: a script asking for a
// document must not be handed lines it would misread.
bool action_has_json(std::string_view action);

// "2027-01-02T06:19:55Z" for a whole number of seconds since the epoch, in
// UTC whatever the local zone. Null for anything else (absent, a text, a
// fraction, a moment outside the years 0000..9999): stored values come from
// files, and a document never carries a date that is not one.
Json iso_time(const Json& seconds);
std::optional<std::string> iso_time_text(int64_t seconds);

// What an entry document holds besides the metadata every listing shows.
struct EntryJsonParts {
  // Only where the plain form prints the password too (get; show --reveal).
  bool password = false;
  // The notes can hold secrets of their own (recovery codes): not in listings.
  bool notes = false;
  // The entry's origin as the vault records it (Tarnu::entry_origin); when
  // given, the document carries "origin" and "origin_agent".
  std::optional<std::string> origin;
};

// Appends "origin" ("human", "import", "agent" or "unknown") and
// "origin_agent" (the agent's id, or null) for a stored origin text.
void append_origin(Json& doc, const std::string& stored_origin);

// One entry as a document: id, service, username, url, [notes], [password],
// tags, favourite, created, updated, password_set_at, rotate_days (the
// entry's own period, null when the vault default applies), rotation (the
// effective period, due_at, days_left, state under `vault_default` at `now`),
// has_totp, and origin/origin_agent when parts.origin is given. The TOTP
// secret itself is never included.
Json entry_json(const Json& entry, const Json& vault_default, int64_t now,
                const EntryJsonParts& parts = {});

// list and search: {"count": n, "entries": [entry_json of each, in order,
// with its origin read from `vault`]}.
Json entries_document(Tarnu& vault, const std::vector<Json>& entries, const Json& vault_default,
                      int64_t now);

// One row of the rotation report (id, service, username, password_set_at,
// rotate_days as in effect, due_at, days_left, state) with its times in UTC.
Json rotation_row_json(const Json& row);

// Writes `doc` as the run's only standard output: indented, every character
// outside printable ASCII escaped (so no stored text can reach the terminal
// as a control sequence), a final line feed. Built whole before the first
// byte goes out, so a failure while building leaves standard output empty.
void print_json(const Json& doc);

// Prints {name: [row(item) for each item, in order]}: the registry listings
// (agents, devices, pairings).
template <class Items, class Row>
void print_list_json(const char* name, const Items& items, Row row) {
  Json list = Json::array();
  for (const auto& item : items) list.push_back(row(item));
  Json doc = Json::object();
  json_append(doc, name, std::move(list));
  print_json(doc);
}

}  // namespace tarnu::cli
