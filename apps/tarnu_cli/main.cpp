// tarnu_cli: one action per run against one vault file.
//
// The frame parses the command line (command_line.h), asks for the master
// password only where the action's dispatch step needs it (actions.h), runs
// the action's handler and turns every error into one "❌ …" line and an exit
// status (0 done, 1 failed, 2 command line cannot be run as typed).

#include <malloc.h>
#include <sys/mman.h>

#include <clocale>
#include <cstdlib>
#include <iostream>

#include "cli.h"
#include "command_line.h"
#include "json_output.h"

namespace tarnu::cli {
namespace {

// Grows the heap once by enough for a run (the key derivation's 64 MiB and a
// large vault's records) and asks for transparent huge pages there. Touching
// memory then costs one fault per 2 MiB instead of one per 4 KiB, which on a
// virtual machine is a large share of opening a big vault. Nothing is touched
// here; memory still only counts once used.
void prepare_heap() {
  constexpr std::size_t kReserve = 192u << 20;
  void* block = std::malloc(kReserve);
  if (block == nullptr) return;
  constexpr uintptr_t kHuge = 2u << 20;
  uintptr_t start = (reinterpret_cast<uintptr_t>(block) + kHuge - 1) & ~(kHuge - 1);
  uintptr_t end = (reinterpret_cast<uintptr_t>(block) + kReserve) & ~(kHuge - 1);
  if (end > start) madvise(reinterpret_cast<void*>(start), end - start, MADV_HUGEPAGE);
  std::free(block);
}

int not_available(const std::string& action) {
  fail_line("The " + action + " action is not available in this version yet.");
  return 1;
}

// Dispatch step 3: the master password and the engine, which keeps it in
// wiping memory. A run that reads entries is refused before the prompt when
// there is no vault; a run that is about to make one asks a person at a
// terminal for the password twice, since a typo there would lock the owner
// out of everything saved under it.
std::unique_ptr<Tarnu> engine_from_master_password(const Options& o) {
  const bool reads_only = needs_existing_vault(o);
  if (reads_only) require_existing_vault(o);
  std::unique_ptr<Tarnu> engine;
  if (may_create_vault(o)) {
    const std::optional<SecretString> password = prompt_new_master_password(
        "Enter Master Password: ", "Repeat Master Password: ",
        [&](const SecretString& typed) { Tarnu(typed, o.kdf, o.vault); });  // the length rule, at once
    engine = std::make_unique<Tarnu>(password.value_or(SecretString()), o.kdf, o.vault);
  } else {
    engine = std::make_unique<Tarnu>(_prompt_secret("Enter Master Password: "), o.kdf, o.vault);
  }
  if (reads_only) engine->set_create_when_missing(false);
  return engine;
}

// Step 4 (agent administration, the audit log, the vault re-key) unlocks
// first, holding the vault lock from the unlock to the exit so an agent's
// append cannot land between what the action reads and what it checks, and
// says so when that unlock migrated an older vault.
void unlock_and_report_migration(Tarnu& engine) {
  engine.hold_vault_lock();
  engine.unlock();
  report_migration(engine);
}

// Steps 3 to 6, the same for every action that works on the vault: build the
// engine from the master password, open the vault as `step` asks, then run.
int open_vault_then_run(Context& ctx, Step step, const Handler& handler) {
  ctx.engine = engine_from_master_password(ctx.opts);
  ctx.step = step;
  switch (step) {
    case Step::AgentAdmin:
      // agent-audit's report comes from the unlock's own reading of the log.
      if (ctx.opts.action == "agent-audit") prepare_agent_audit(*ctx.engine, ctx.opts.json);
      unlock_and_report_migration(*ctx.engine);
      report_pending_left(*ctx.engine);
      return handler(ctx);
    case Step::Unlocked:
      ctx.engine->unlock();
      report_pending_left(*ctx.engine);
      return handler(ctx);
    case Step::Everyday:
      // The handler takes the vault lock (ctx.vault()) once it has read every
      // secret it prompts for, and holds it from its first read to the exit.
      break;
    case Step::EngineOnly:  // the handler opens the vault its own way, if at all
      break;
    case Step::Agent:
    case Step::NoMasterPassword:  // run before the prompt; never sent here
      break;
  }
  // These handlers unlock on the way, if at all: what the unlock left pending
  // is said once they are done, also when they fail.
  const auto report = [&] {
    if (ctx.engine && ctx.engine->is_unlocked()) report_pending_left(*ctx.engine);
  };
  int status = 0;
  try {
    status = handler(ctx);
  } catch (...) {
    report();
    throw;
  }
  report();
  return status;
}

int dispatch(Context& ctx) {
  const ActionSpec& action = *find_action_spec(ctx.opts.action);
  const Handler* handler = find_handler(action);
  // An action this build does not have yet is refused before any prompt.
  if (handler == nullptr) return not_available(ctx.opts.action);
  const Step step = step_for(action, ctx.opts);
  // Steps 1 and 2 ask for no master password through the frame.
  if (step == Step::Agent || step == Step::NoMasterPassword) return (*handler)(ctx);
  return open_vault_then_run(ctx, step, *handler);
}

// Runs the action; every error becomes one "❌ …" line and status 1.
int run_reporting_errors(Context& ctx) {
  // Said whether the action then succeeded or not: the file is there either way.
  struct CreatedNote {
    Context& ctx;
    ~CreatedNote() {
      if (ctx.engine) report_created_vault(*ctx.engine);
    }
  } note{ctx};
  try {
    return dispatch(ctx);
  } catch (const NotFoundError& e) {
    fail_line(std::string("Not Found. '") + e.what() + "'");
  } catch (const TarnuError& e) {
    fail_line(e.what());
  } catch (const ValueError& e) {
    fail_line(e.what());
  } catch (const std::exception& e) {
    // Not one of the engine's kinds (a file that cannot be written, a refused
    // permission): still one line and status 1, never a trace.
    fail_line(e.what());
  }
  return 1;
}

// `status`, or 1 with a failure line when what was written to standard output
// did not arrive (a full disk, a closed pipe or stream): a script must not take
// a password it never got for a finished run.
int checked_output(int status) {
  if (flush_output()) return status;
  output_failed();
  return 1;
}

int run(int argc, char** argv) {
  std::setlocale(LC_CTYPE, "");
  // A run is short and its largest allocation is the key derivation's memory.
  // Keeping freed memory in the heap instead of handing it back to the system
  // lets the vault's records reuse those pages rather than fault in new ones.
  mallopt(M_MMAP_THRESHOLD, 256 << 20);
  mallopt(M_TRIM_THRESHOLD, 512 << 20);
  // The threads that decrypt or seal half of a large vault each keep glibc's
  // arena of their own: sharing one serialised their allocations on its lock.
  prepare_heap();
  std::optional<Options> parsed;
  try {
    parsed = parse_command_line(argc, argv);
  } catch (const UsageError& e) {
    std::cerr << usage_line() << "❌ " << e.message << " (see --help)\n";
    return 2;
  }
  if (!parsed) return 0;  // the help text was printed
  Context ctx;
  ctx.opts = std::move(*parsed);
  if ((ctx.opts.action == "gen" || (ctx.opts.action == "agent-add" && ctx.opts.generate)) &&
      ctx.opts.len < static_cast<int64_t>(MIN_GENERATED_PASSWORD_LENGTH)) {
    fail_line("--len must be at least " + std::to_string(MIN_GENERATED_PASSWORD_LENGTH));
    return 2;
  }
  // Refused before any prompt: a script that asked for a document must not
  // get lines, nor type a password for a run that cannot give one.
  if (ctx.opts.json && !action_has_json(ctx.opts.action)) {
    fail_line("--json is not available for " + ctx.opts.action);
    return 2;
  }
  const int status = run_reporting_errors(ctx);
  // The engine and everything else of the run go next: wiped, not freed.
  leave_memory_to_exit();
  return status;
}

}  // namespace

int main_impl(int argc, char** argv) {
  prepare_process();
  if (auto fault = registry_fault()) {
    fail_line("Internal error: " + *fault);
    return 1;
  }
  return checked_output(run(argc, argv));
}

}  // namespace tarnu::cli

int main(int argc, char** argv) { return tarnu::cli::main_impl(argc, argv); }
