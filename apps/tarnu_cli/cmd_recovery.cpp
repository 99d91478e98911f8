// The recovery and credential actions: recovery-setup, recovery-unlock,
// recovery-rotate, change-master and rotate-vault-key.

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

int cmd_recovery_setup(Context& ctx) {
  Tarnu& engine = *ctx.engine;
  engine.unlock();
  std::cout << "Type the recovery phrase back to verify it was written down.\n";
  const std::string phrase = engine.setup_recovery();
  std::cout << "\n📝 YOUR EMERGENCY RECOVERY PHRASE (shown once):\n" << phrase << "\n";
  // A visible answer: the point is to check what the user wrote down.
  std::cout << "Re-type the phrase to verify: " << std::flush;
  const std::string typed = trim_blanks(read_line().value_or(""));
  if (typed != phrase || !recovery::validate_mnemonic(typed))
    std::cout << "⚠️  What you typed does not match. Write the phrase above down exactly, in "
                 "order, before closing this terminal.\n";
  else
    std::cout << "✅ Recovery phrase verified and active.\n";
  return 0;
}

int cmd_recovery_rotate(Context& ctx) {
  const std::string phrase = ctx.engine->rotate_recovery();
  std::cout << "📝 NEW RECOVERY PHRASE (the old one no longer works):\n" << phrase << "\n";
  return 0;
}

int cmd_recovery_unlock(Context& ctx) {
  const SecretString phrase = _prompt_secret("Recovery phrase: ");
  Tarnu engine(kRecoveryPlaceholderPassword, "argon2id", ctx.opts.vault);
  const std::vector<Json>& entries = engine.unlock_via_recovery(phrase.str());
  std::cout << "✅ Recovery phrase unlocks this vault (" << entries.size() << " entries).\n";
  return 0;
}

int cmd_change_master(Context& ctx) {
  const SecretString password = _prompt_secret("New Master Password: ");
  ctx.engine->change_master(password);
  std::cout << "✅ Master password changed.\n";
  return 0;
}

int cmd_rotate_vault_key(Context& ctx) {
  const Json result = ctx.engine->rotate_vault_key();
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
