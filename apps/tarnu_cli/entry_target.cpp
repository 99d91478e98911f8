// Finding the one entry a single-entry action means (entry_target.h).

#include "entry_target.h"

#include <algorithm>

#include "totp/totp.h"

namespace tarnu::cli {
namespace {

// Ids shown shortened carry the ellipsis; one pasted back with it still works.
std::string typed_prefix(std::string prefix) {
  const std::string ellipsis = "…";
  if (prefix.size() >= ellipsis.size() &&
      prefix.compare(prefix.size() - ellipsis.size(), ellipsis.size(), ellipsis) == 0)
    prefix.resize(prefix.size() - ellipsis.size());
  return prefix;
}

std::string pair_key(const Json& e) { return json_str(e, "service") + '\0' + json_str(e, "username"); }

// "github (alice)", or "github" when any username matches.
std::string named(const Options& o) {
  std::string what = shown(*o.service);
  if (o.username_or_any()) what += " (" + shown(o.username) + ")";
  return what;
}

// The lines that list candidates: short id, username and URL, escaped.
std::string candidate_lines(const std::vector<Json>& matches) {
  std::string lines;
  for (const Json& e : matches) {
    const std::string user = json_str(e, "username");
    const std::string url = json_str(e, "url");
    lines += "\n    " + short_id(e) + "  user=" + (user.empty() ? "-" : shown(user)) +
             "  url=" + (url.empty() ? "-" : shown(url));
  }
  return lines;
}

// The entry of --id. --service and --username, when given too, must be that
// entry's: a prefix mistyped into another entry's id must not change it.
Json entry_of_id(Context& ctx) {
  const Options& o = ctx.opts;
  Tarnu& vault = ctx.vault();
  Json e = vault.get_entry_by_id(vault.resolve_entry_id(typed_prefix(*o.id)));
  const bool other_service = o.service && json_str(e, "service") != *o.service;
  const bool other_user = !o.username.empty() && json_str(e, "username") != o.username;
  if (other_service || other_user)
    throw ValueError("entry " + short_id(e) + " is " + shown(json_str(e, "service")) + " (" +
                     shown(json_str(e, "username")) + "), not " +
                     (o.service ? shown(*o.service) : shown(json_str(e, "service"))) + " (" +
                     (o.username.empty() ? shown(json_str(e, "username")) : shown(o.username)) +
                     "); nothing was changed");
  return e;
}

// edit, delete and the rest name an entry by --service; without it (or --id)
// no entry can match, and an entry whose service was edited to "" must not be
// hit by accident.
std::vector<Json> entries_named(Context& ctx) {
  const Options& o = ctx.opts;
  if (!o.service) throw NotFoundError("no --service given");
  std::vector<Json> matches = ctx.vault().matching_entries(*o.service, o.username_or_any());
  if (matches.empty()) throw NotFoundError("no entry for service: " + *o.service);
  return matches;
}

}  // namespace

std::string short_id(const Json& entry) { return json_str(entry, "id").substr(0, 12) + "…"; }

void refuse_ambiguous(const std::vector<Json>& matches, const std::string& what) {
  throw ValueError(std::to_string(matches.size()) + " entries match " + what +
                   " — choose one with --id (nothing was changed):" + candidate_lines(matches));
}

Json entry_to_change(Context& ctx) {
  if (ctx.opts.id) return entry_of_id(ctx);
  std::vector<Json> matches = entries_named(ctx);
  if (matches.size() > 1) refuse_ambiguous(matches, named(ctx.opts));
  return std::move(matches.front());
}

Json entry_to_read(Context& ctx) {
  if (ctx.opts.id) return entry_of_id(ctx);
  std::vector<Json> matches = entries_named(ctx);
  if (matches.size() > 1)
    std::cerr << "ℹ️  " << matches.size() << " entries match " << named(ctx.opts)
              << " — using the first; choose one with --id:" << candidate_lines(matches) << "\n";
  return std::move(matches.front());
}

Json entry_option_fields(const Options& o) {
  Json fields = Json::object();
  if (o.tags) {
    Json tags = Json::array();
    std::size_t from = 0;
    while (from <= o.tags->size()) {
      std::size_t comma = o.tags->find(',', from);
      if (comma == std::string::npos) comma = o.tags->size();
      std::string tag = o.tags->substr(from, comma - from);
      const std::size_t a = tag.find_first_not_of(' ');
      tag = a == std::string::npos ? "" : tag.substr(a, tag.find_last_not_of(' ') - a + 1);
      // "a,,b" and a trailing comma make no empty tag.
      if (!tag.empty() && std::find(tags.begin(), tags.end(), Json(tag)) == tags.end())
        tags.push_back(tag);
      from = comma + 1;
    }
    fields["tags"] = std::move(tags);
  }
  if (o.favourite) fields["favourite"] = *o.favourite == "yes";
  if (o.totp_secret) {
    // A secret typed as an argument would sit in the process list and the
    // shell's history.
    if (*o.totp_secret != "-")
      throw ValueError("--totp-secret takes - and then asks for the secret; it is never given "
                       "on the command line");
    const std::optional<SecretString> typed = _prompt_secret_line("TOTP secret: ");
    if (!typed) throw ValueError("no TOTP secret given: input ended before it; nothing was saved");
    std::string secret = typed->str();
    const std::size_t a = secret.find_first_not_of(" \t");
    secret = a == std::string::npos ? "" : secret.substr(a, secret.find_last_not_of(" \t") - a + 1);
    if (!secret.empty()) {
      SecretBytes key;
      try {
        key = totp::_decode_secret(secret);
      } catch (const std::exception&) {
        throw ValueError("the TOTP secret is neither base32 nor an otpauth:// URI with a base32 "
                         "secret; nothing was saved");
      }
      if (key.empty()) throw ValueError("the TOTP secret holds no key; nothing was saved");
    }
    fields["totp_secret"] = secret;
  }
  return fields;
}

SharedPairs::SharedPairs(const std::vector<Json>& all_entries) {
  std::vector<std::string> keys;
  keys.reserve(all_entries.size());
  for (const Json& e : all_entries) keys.push_back(pair_key(e));
  std::sort(keys.begin(), keys.end());
  for (std::size_t i = 1; i < keys.size(); ++i)
    if (keys[i] == keys[i - 1] && (keys_.empty() || keys_.back() != keys[i])) keys_.push_back(keys[i]);
}

bool SharedPairs::shared(const Json& entry) const {
  return !keys_.empty() && std::binary_search(keys_.begin(), keys_.end(), pair_key(entry));
}

}  // namespace tarnu::cli
