// The recovery and credential actions: recovery-setup, recovery-unlock,
// recovery-rotate, change-master and rotate-vault-key.

#include <unistd.h>

#include "cli.h"
#include "recovery/recovery.h"

namespace tarnu::cli {
namespace {

// recovery-unlock holds no master password, but the engine is built with one.
// This text only satisfies the length rule: the recovery path never opens the
// vault with it and never writes a master slot from it.
constexpr const char* kRecoveryPlaceholderPassword = "recovery-only-0000x";
static_assert(std::char_traits<char>::length(kRecoveryPlaceholderPassword) == 19);

std::string trim_blanks(const std::string& s) {
  const char* blanks = " \t\r\n\f\v";
  std::size_t b = s.find_first_not_of(blanks);
  if (b == std::string::npos) return "";
  std::size_t e = s.find_last_not_of(blanks);
  return s.substr(b, e - b + 1);
}

// Shows a new phrase, has it typed back and only then makes it the recovery
// phrase. Until then the vault is untouched and the previous phrase (if any)
// still works: a phrase nobody saw, because the output failed, or nobody wrote
// down correctly must never be the only way back in.
int show_check_and_activate(Context& ctx, const char* heading) {
  // The master password is checked before a phrase is shown. The vault lock is
  // not held while the person writes the phrase down and types it back; the
  // save afterwards still refuses if another run changed the vault meanwhile.
  ctx.engine->unlock();
  const std::string phrase = recovery::generate_mnemonic();
  std::cout << "Type the recovery phrase back to verify it was written down.\n"
            << "\n" << heading << "\n" << phrase << "\n"
            << "Re-type the phrase to verify: ";
  if (!flush_output()) {
    output_failed("; the recovery phrase was not changed");
    return 1;
  }
  // A visible answer: the point is to check what the user wrote down.
  const std::optional<std::string> typed = read_line();
  if (!typed || trim_blanks(*typed) != phrase || !recovery::validate_mnemonic(phrase)) {
    std::cout << "\n";
    fail_line("What you typed does not match the phrase above. Nothing was changed: the "
              "previous recovery phrase, if any, still works.");
    return 1;
  }
  ctx.vault().set_recovery_phrase(phrase);
  std::cout << "✅ Recovery phrase verified and active.\n";
  return 0;
}

int cmd_recovery_setup(Context& ctx) {
  return show_check_and_activate(ctx, "📝 YOUR EMERGENCY RECOVERY PHRASE (shown once):");
}

int cmd_recovery_rotate(Context& ctx) {
  return show_check_and_activate(
      ctx, "📝 NEW RECOVERY PHRASE (replaces the old one once typed back correctly):");
}

// The check every new master password gets before it is typed a second time:
// the engine's own rule (at least 12 characters), said at once.
void check_master_rule(const SecretString& typed) { Tarnu(typed, "argon2id", "unused.tarnu"); }

// At a terminal, once the phrase has opened the vault: the new master
// password to set, or nullopt when the person declines. --set-master skips
// the question.
std::optional<SecretString> ask_new_master_after_recovery(const Options& o) {
  if (!o.set_master) {
    std::cout << "Set a new master password now? [y/N] ";
    if (!flush_output()) return std::nullopt;
    const std::optional<std::string> answer = read_line();
    if (!answer || (*answer != "y" && *answer != "Y" && *answer != "yes" && *answer != "Yes"))
      return std::nullopt;
  }
  std::optional<SecretString> typed = prompt_new_master_password(
      "New Master Password: ", "Repeat New Master Password: ", check_master_rule);
  if (!typed)
    throw ValueError("no new master password given: input ended before it; nothing was changed");
  return typed;
}

void say_master_changed() {
  std::cout << "✅ Master password changed. The old one no longer opens this vault or its "
               "backup copy.\n";
}

int cmd_recovery_unlock(Context& ctx) {
  const Options& o = ctx.opts;
  const bool terminal = isatty(STDIN_FILENO) != 0;
  const SecretString phrase = _prompt_secret("Recovery phrase: ");
  // A script's second line is the new master password. Both lines are read
  // before the phrase costs a derivation, and a new password is checked first.
  std::optional<SecretString> piped;
  if (!terminal) {
    // Without --set-master the line is optional, so no prompt announces it.
    piped = _prompt_secret_line(o.set_master ? "New Master Password: " : "");
    if (piped) check_master_rule(*piped);
    if (!piped && o.set_master)
      throw ValueError("--set-master needs the new master password on the line after the "
                       "recovery phrase; nothing was changed");
  }
  if (piped) {
    // Opens with the phrase and replaces the master slot in one go; the rolling
    // backup is written as the new generation, so no copy beside the vault
    // still opens with the forgotten password.
    const std::unique_ptr<Tarnu> opened = Tarnu::recover(o.vault, phrase.str(), *piped);
    std::cout << "✅ Recovery phrase unlocks this vault (" << opened->list_entries().size()
              << " entries).\n";
    say_master_changed();
    return 0;
  }
  Tarnu engine(kRecoveryPlaceholderPassword, "argon2id", o.vault);
  // A vault still in format 2 would be migrated by this unlock, and with no
  // master password here the migrated vault would have no master slot: the
  // phrase is proven against it, and the file is left for the owner to open
  // with the master password (or migrated by recover() below, which sets one).
  const Tarnu::RecoveryCheck found = engine.check_recovery_phrase(phrase.str());
  // An unlock by the phrase is a human unlock too: what it did with agents'
  // submissions is said as at any other.
  if (engine.is_unlocked()) report_pending_left(engine);
  std::cout << "✅ Recovery phrase unlocks this vault (" << found.entries << " entries).\n";
  const std::optional<SecretString> fresh =
      terminal ? ask_new_master_after_recovery(o) : std::nullopt;
  if (fresh) {
    Tarnu::recover(o.vault, phrase.str(), *fresh);
    say_master_changed();
    return 0;
  }
  if (found.unmigrated_format)
    std::cout << "ℹ️  This vault is still in format v" << *found.unmigrated_format
              << " and was left unchanged: open it with the master password first to migrate "
                 "it to v3.\n";
  return 0;
}

int cmd_change_master(Context& ctx) {
  // Read before the vault lock is taken: nobody else's run waits on the typing.
  const std::optional<SecretString> password = prompt_new_master_password(
      "New Master Password: ", "Repeat New Master Password: ", check_master_rule);
  if (!password) {
    fail_line("no new master password given: input ended before it; nothing was changed");
    return 1;
  }
  ctx.vault().change_master(*password);
  std::cout << "✅ Master password changed.\n";
  return 0;
}

int cmd_rotate_vault_key(Context& ctx) {
  const Json result = ctx.vault().rotate_vault_key();
  const bool recovery_dropped = result.value("recovery_dropped", false);
  std::cout << "🔄 Vault key rotated. All old slots are dead: "
            << result.value("agents_dropped", int64_t{0}) << " agent(s) to re-enroll, recovery "
            << (recovery_dropped ? "must be set up again" : "was not set up")
            << ". Your master password is unchanged.\n";
  return 0;
}

}  // namespace

TARNU_CLI_ACTION("recovery-setup", cmd_recovery_setup);
TARNU_CLI_ACTION("recovery-unlock", cmd_recovery_unlock);
TARNU_CLI_ACTION("recovery-rotate", cmd_recovery_rotate);
TARNU_CLI_ACTION("change-master", cmd_change_master);
TARNU_CLI_ACTION("rotate-vault-key", cmd_rotate_vault_key);

}  // namespace tarnu::cli
