// Which entry a single-entry action means. Two entries may share a service and
// username (an import's keep_both makes them), so an action names one by --id
// PREFIX, or by --service (and --username) when that names exactly one.
#pragma once

#include <string>
#include <vector>

#include "cli.h"

namespace tarnu::cli {

// The first 12 digits of the entry's id and "…": how lists and refusals show it.
std::string short_id(const Json& entry);

// The entry a change (edit, delete, mark-changed) is about: the entry of --id,
// or the one entry --service (and --username, or any) names. Several matches
// are refused before anything is written, with the candidates listed and the
// --id hint (ValueError); none is NotFoundError.
Json entry_to_change(Context& ctx);

// The entry a read (get, totp, show) is about: the entry of --id, or the first
// that --service (and --username, or any) names; with several, a note on
// standard error says so and lists them.
Json entry_to_read(Context& ctx);

// A refusal for several entries sharing a name: "{n} entries match {what} —
// choose one with --id:" and one line per candidate (short id, username, URL).
[[noreturn]] void refuse_ambiguous(const std::vector<Json>& matches, const std::string& what);

// The entry members --tags, --favourite and --totp-secret set (add and edit),
// as fields for the engine. --totp-secret takes only "-": the secret is then
// read here (hidden on a terminal, one line of piped input), before the vault
// is locked, and checked to be base32 or an otpauth:// URI; an empty answer is
// the empty secret. ValueError for a bad value or input that ended first.
Json entry_option_fields(const Options& o);

// For list and search: the entries of the whole vault whose service and
// username another entry shares, as a predicate over one entry.
class SharedPairs {
 public:
  explicit SharedPairs(const std::vector<Json>& all_entries);
  bool shared(const Json& entry) const;

 private:
  std::vector<std::string> keys_;  // sorted "service\0username" of shared pairs
};

}  // namespace tarnu::cli
