// The shared pieces of --json (json_output.h).

#include "json_output.h"

#include <array>
#include <ctime>
#include <limits>

#include "crypto/secret.h"

namespace tarnu::cli {

namespace {

// Every action with a document. Listed here rather than in kActions so that
// adding an action's document touches this file and that action's handler only.
constexpr auto kJsonActions = std::to_array<std::string_view>({
    "list", "search", "get", "show", "rotation", "agents", "agent-audit", "devices", "pairings",
    "sync-status", "sync-snapshots", "backup-inspect",
});

// Stored whole numbers only; a period kept as a float or text by an older
// file is shown as null rather than guessed at.
Json whole_or_null(const Json& v) { return v.is_number_integer() ? v : Json(nullptr); }

}  // namespace

// The match is exact and case-sensitive. run() in main.cpp asks this only when --json was given,
// and ends with status 2 on false, so a word missing from the table makes --json unusable for that
// action even if its handler can print a document.
bool action_has_json(std::string_view action) {
  for (std::string_view word : kJsonActions)
    if (word == action) return true;
  return false;
}

std::optional<std::string> iso_time_text(int64_t seconds) {
  const std::time_t t = static_cast<std::time_t>(seconds);
  struct tm utc {};
  // gmtime_r gives null when the year does not fit the int in tm, as with the largest int64_t.
  // tm_year counts from 1900, which is why the bounds below are shifted by that much.
  if (gmtime_r(&t, &utc) == nullptr) return std::nullopt;
  // ISO 8601 without an expanded year has four digits.
  if (utc.tm_year < -1900 || utc.tm_year > 9999 - 1900) return std::nullopt;
  // With the year capped at 9999 the text needs at most 20 characters and its terminator, so 32
  // bytes are enough.
  char buf[32];
  if (std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%SZ", &utc) == 0) return std::nullopt;
  return std::string(buf);
}

Json iso_time(const Json& seconds) {
  if (!seconds.is_number_integer()) return nullptr;
  // An unsigned value above the int64_t maximum would wrap when read as signed: 2^64 - 1 would
  // become -1 and print as 1969-12-31T23:59:59Z. It becomes null instead.
  if (seconds.is_number_unsigned() &&
      seconds.get<uint64_t>() > static_cast<uint64_t>(std::numeric_limits<int64_t>::max()))
    return nullptr;
  const std::optional<std::string> text = iso_time_text(seconds.get<int64_t>());
  return text ? Json(*text) : Json(nullptr);
}

Json entry_json(const Json& entry, const Json& vault_default, int64_t now,
                const EntryJsonParts& parts) {
  // Sixteen is the member count with notes, password and both origin members present. Raise it
  // when adding a member.
  Json doc = json_object_with_room(16);
  json_append(doc, "id", json_str(entry, "id"));
  json_append(doc, "service", json_str(entry, "service"));
  json_append(doc, "username", json_str(entry, "username"));
  json_append(doc, "url", json_str(entry, "url"));
  if (parts.notes) json_append(doc, "notes", json_str(entry, "notes"));
  if (parts.password) json_append(doc, "password", json_str(entry, "password"));
  const Json& tags = json_member(entry, "tags");
  json_append(doc, "tags", tags.is_array() ? tags : Json::array());
  // Only a stored boolean true counts; a number 1 or the text "true" gives false.
  json_append(doc, "favourite", json_member(entry, "favourite") == true);
  json_append(doc, "created", iso_time(json_member(entry, "created")));
  json_append(doc, "updated", iso_time(json_member(entry, "updated")));
  json_append(doc, "password_set_at", iso_time(json_member(entry, "password_set_at")));
  json_append(doc, "rotate_days", whole_or_null(json_member(entry, "rotate_days")));
  // The period in force is worked out here from the entry and the vault default, so the nested
  // rotate_days can hold a number while the outer one is null.
  const Json status = rotation_status(entry, vault_default, now);
  Json rotation = Json::object();
  json_append(rotation, "rotate_days", status["rotate_days"]);
  json_append(rotation, "due_at", iso_time(status["due_at"]));
  json_append(rotation, "days_left", status["days_left"]);
  json_append(rotation, "state", status["state"]);
  json_append(doc, "rotation", std::move(rotation));
  json_append(doc, "has_totp", !json_str(entry, "totp_secret").empty());
  if (parts.origin) append_origin(doc, *parts.origin);
  return doc;
}

void append_origin(Json& doc, const std::string& stored_origin) {
  const std::string agent_prefix = "agent:";
  // rfind from position 0 tests only the start of the text. "agent:ab12" gives origin "agent" and
  // origin_agent "ab12"; a bare "agent:" gives an empty id, not null.
  if (stored_origin.rfind(agent_prefix, 0) == 0) {
    json_append(doc, "origin", "agent");
    json_append(doc, "origin_agent", stored_origin.substr(agent_prefix.size()));
  } else {
    // Unrecognised text is reported as "unknown" and not passed through, so scripts meet only the
    // four documented values.
    const bool known = stored_origin == "human" || stored_origin == "import";
    json_append(doc, "origin", known ? stored_origin : "unknown");
    json_append(doc, "origin_agent", nullptr);
  }
}

Json entries_document(Tarnu& vault, const std::vector<Json>& entries, const Json& vault_default,
                      int64_t now) {
  Json list = Json::array();
  // Reserving needs the underlying array, so `list` must already be one, not null. It spares
  // moving the finished entry documents as the list grows.
  list.get_ref<Json::array_t&>().reserve(entries.size());
  for (const Json& e : entries)
    list.push_back(
        entry_json(e, vault_default, now, {.origin = vault.entry_origin(json_str(e, "id"))}));
  Json doc = Json::object();
  json_append(doc, "count", entries.size());
  json_append(doc, "entries", std::move(list));
  return doc;
}

// The row arrives with its rotation already worked out, so nothing is computed here and no vault
// default is needed; a period or day count that is not a whole number becomes null.
Json rotation_row_json(const Json& row) {
  Json doc = json_object_with_room(8);
  json_append(doc, "id", json_str(row, "id"));
  json_append(doc, "service", json_str(row, "service"));
  json_append(doc, "username", json_str(row, "username"));
  json_append(doc, "password_set_at", iso_time(json_member(row, "password_set_at")));
  json_append(doc, "rotate_days", whole_or_null(json_member(row, "rotate_days")));
  json_append(doc, "due_at", iso_time(json_member(row, "due_at")));
  json_append(doc, "days_left", whole_or_null(json_member(row, "days_left")));
  json_append(doc, "state", json_str(row, "state"));
  return doc;
}

void print_json(const Json& doc) {
  std::string text = dumps(doc, JsonForm::Indented);
  // A document may carry a password (get): its buffer does not outlive the write.
  const auto wipe = wipe_on_exit(text);
  // A failed write raises nothing here; checked_output in main.cpp finds it after the run and
  // turns the status into 1.
  std::cout << text << '\n';
}

}  // namespace tarnu::cli
