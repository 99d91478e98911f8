// The action words of tarnu_cli, in the order the help text lists them, each
// with the dispatch step that decides what the frame does before the action's
// handler runs.
//
// Every word the command line accepts is here, built or not: an action without
// a handler is still a valid word and is refused before any prompt, and once a
// handler registers for it (TARNU_CLI_ACTION in cli.h), the step it will run
// in is already settled here and nowhere else.
#pragma once

#include <array>
#include <cstddef>
#include <string_view>

namespace tarnu::cli {

struct Options;

// What the frame prepares before a handler runs, in dispatch order. Between
// NoMasterPassword and EngineOnly the frame asks for the master password and
// builds the engine (dispatch step 3); every later step starts from there.
enum class Step {
  Agent,             // 1: an agent's own actions; its token comes from the environment
  NoMasterPassword,  // 2: the handler reads whatever secret it needs itself
  EngineOnly,        // 4 without unlocking: the handler opens the vault its own way
  AgentAdmin,        // 4: unlocked first, with a notice when the unlock migrated the vault
  Unlocked,          // 5: unlocked first (devices, pairings, forced sync)
  Everyday,          // 6: the vault lock is held from the handler's first use of the vault
                     //    (after its prompts, ctx.vault()) to the exit
};

// A step that depends on the options of the run; gets the action's usual step.
using StepChooser = Step (*)(const Options&, Step usual);

// sync-push and sync-pull: --force (and sync-pull --merge) ask for a human unlock first.
Step unlocked_when_forced(const Options& o, Step usual);
// gen: without --service it only prints a password, so no vault is opened or locked.
Step engine_only_without_service(const Options& o, Step usual);

struct ActionSpec {
  std::string_view word;
  Step step;
  StepChooser choose = nullptr;  // only for actions whose step depends on options
};

inline constexpr auto kActions = std::to_array<ActionSpec>({
    {"gen", Step::Everyday, engine_only_without_service},
    {"get", Step::Everyday},
    {"show", Step::Everyday},
    {"add", Step::Everyday},
    {"list", Step::Everyday},
    {"search", Step::Everyday},
    {"edit", Step::Everyday},
    {"delete", Step::Everyday},
    {"import", Step::Everyday},
    {"export", Step::Everyday},
    {"totp", Step::Everyday},
    {"recovery-setup", Step::Everyday},
    {"recovery-unlock", Step::NoMasterPassword},
    {"recovery-rotate", Step::Everyday},
    {"change-master", Step::Everyday},
    {"rotation", Step::Everyday},
    {"mark-changed", Step::Everyday},
    {"agent-get", Step::Agent},
    {"agent-list", Step::Agent},
    {"agent-add", Step::Agent},
    {"agent-run", Step::Agent},
    {"agent-mcp", Step::Agent},
    {"agent-enroll", Step::AgentAdmin},
    {"agent-revoke", Step::AgentAdmin},
    {"agent-disable", Step::AgentAdmin},
    {"agent-enable", Step::AgentAdmin},
    {"agents", Step::AgentAdmin},
    {"agent-pending", Step::AgentAdmin},
    {"agent-pending-drop", Step::AgentAdmin},
    {"agent-pending-accept", Step::AgentAdmin},
    {"agent-audit", Step::AgentAdmin},
    {"agent-audit-reset", Step::EngineOnly},
    {"rotate-vault-key", Step::AgentAdmin},
    {"device-init", Step::NoMasterPassword},
    {"device-card", Step::NoMasterPassword},
    {"device-enroll", Step::Unlocked},
    {"devices", Step::Unlocked},
    {"device-revoke", Step::Unlocked},
    {"sync-configure", Step::NoMasterPassword},
    {"sync-status", Step::NoMasterPassword},
    {"sync-push", Step::NoMasterPassword, unlocked_when_forced},
    {"sync-pull", Step::NoMasterPassword, unlocked_when_forced},
    {"sync-snapshots", Step::NoMasterPassword},
    {"sync-restore", Step::Unlocked},
    {"sync-pin", Step::Unlocked},
    // Unlocked first, by its handler: the backup code's derivation starts before.
    {"backup-export", Step::EngineOnly},
    {"backup-import", Step::NoMasterPassword},
    {"backup-inspect", Step::NoMasterPassword},
    {"pairing-keygen", Step::NoMasterPassword},
    {"pairing-payload", Step::NoMasterPassword},
    {"pair-enroll", Step::Unlocked},
    {"pairings", Step::Unlocked},
    {"pair-revoke", Step::Unlocked},
    {"pair-disable", Step::Unlocked},
    {"pair-enable", Step::Unlocked},
});

// The action's step for this run.
Step step_for(const ActionSpec& action, const Options& o);

// The entry for `word`, or nullptr when the command line has no such action.
const ActionSpec* find_action_spec(std::string_view word);

// Never defined and not constexpr: reaching it while the compiler evaluates
// action_index stops the build, and the error message names it.
void handler_registered_for_a_word_missing_from_kActions();

// Position of `word` in kActions, computed while compiling: a handler
// registered under a word the table does not have is a build error.
consteval std::size_t action_index(std::string_view word) {
  for (std::size_t i = 0; i < kActions.size(); ++i)
    if (kActions[i].word == word) return i;
  handler_registered_for_a_word_missing_from_kActions();
  return kActions.size();
}

}  // namespace tarnu::cli
