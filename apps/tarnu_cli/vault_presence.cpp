// Whether a run may make a vault, and the new master password a person sets:
// the one line of a script, or typed twice at a terminal.

#include <unistd.h>

#include <algorithm>
#include <array>

#include "cli.h"
#include "base/fileio.h"

namespace tarnu::cli {
namespace {

// Every word whose action can do nothing useful without a vault: it reads
// entries, or changes one that must already be there. Run in the wrong folder,
// such an action used to leave an empty vault behind under whatever password
// was typed. "show" is here for the entry view built beside these.
constexpr auto kNeedsVault = std::to_array<std::string_view>(
    {"get", "list", "search", "show", "totp", "rotation", "export", "edit", "delete",
     "mark-changed"});

// A typo in a password typed twice is caught at the second try; three
// mismatches in a row are more likely two different passwords in mind.
constexpr int kNewPasswordTries = 3;

}  // namespace

bool needs_existing_vault(const Options& o) {
  return std::find(kNeedsVault.begin(), kNeedsVault.end(), o.action) != kNeedsVault.end();
}

void require_existing_vault(const Options& o) {
  // An empty path is no path at all, which the engine names as such.
  if (!o.vault.empty() && !path_exists(o.vault))
    throw VaultMissing("no vault at " + shown(o.vault) +
                       " — add an entry or import to create one");
}

bool may_create_vault(const Options& o) {
  if (needs_existing_vault(o)) return false;
  if (o.action == "gen" && !o.service) return false;  // prints a password, opens nothing
  if (o.action == "import" && o.dry_run) return false;
  return !path_exists(o.vault);
}

void report_created_vault(const Tarnu& engine) {
  if (engine.created_vault())
    std::cerr << "ℹ️  Created a new vault at " << shown(engine.vault_file()) << "\n";
}

std::optional<SecretString> prompt_new_master_password(
    const std::string& prompt, const std::string& again_prompt,
    const std::function<void(const SecretString&)>& check) {
  // A script gives the password once; only a person at a terminal can mistype
  // it unseen.
  if (!isatty(STDIN_FILENO)) return _prompt_secret_line(prompt);
  for (int attempt = 0; attempt < kNewPasswordTries; ++attempt) {
    std::optional<SecretString> first = _prompt_secret_line(prompt);
    if (!first) return std::nullopt;
    // Too short or otherwise refused: said now, not after the second typing.
    if (check) check(*first);
    std::optional<SecretString> again = _prompt_secret_line(again_prompt);
    if (!again) return std::nullopt;
    if (again->view() == first->view()) return first;
    std::cerr << "⚠️  The two passwords differ. Type the new master password again.\n";
  }
  throw ValueError("the new master password was typed differently " +
                   std::to_string(kNewPasswordTries) + " times; nothing was changed");
}

}  // namespace tarnu::cli
