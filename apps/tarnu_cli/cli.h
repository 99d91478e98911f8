// Shared frame of tarnu_cli: parsed options, the run context handed to every
// action, the handler registry and the small routines several actions use.
//
// Each action group lives in its own cmd_*.cpp file and registers its handlers
// with TARNU_CLI_ACTION; the frame (main.cpp) parses, prompts, dispatches and
// turns errors into "❌ …" lines and exit statuses. Which words exist and what
// the frame prepares for each is kept in actions.h.
#pragma once

#include <cstdint>
#include <functional>
#include <iostream>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "actions.h"
#include "crypto/secret.h"
#include "json/json.h"
#include "tarnu/tarnu.h"

namespace tarnu {
class AgentSession;
class DeviceIdentity;
}

namespace tarnu::cli {

struct Options {
  std::string action;
  std::optional<std::string> agent_id;
  std::string scopes;
  std::optional<int64_t> expires_days;
  std::optional<std::string> service;
  std::string username;
  std::string url;
  std::string notes;
  std::optional<std::string> password;
  std::optional<int64_t> rotate_days;
  bool rotate_days_clear = false;
  std::optional<int64_t> set_default_days;
  bool set_default_never = false;
  bool all = false;
  int64_t len = 16;
  std::string kdf = "argon2id";
  std::string vault = "vault.tarnu";
  std::optional<std::string> file;
  std::optional<std::string> format;
  std::string on_conflict = "skip";
  bool dry_run = false;
  std::string query;
  std::optional<std::string> folder;
  std::optional<std::string> card;
  std::optional<std::string> device;
  std::string label;
  std::optional<std::string> device_keys;
  bool self = false;
  bool yes = false;
  bool force = false;
  bool merge = false;
  std::optional<std::string> snapshot;
  std::optional<std::string> expect_fingerprint;
  bool allow_older = false;
  bool recovery = false;
  bool set_master = false;
  std::optional<std::string> payload;
  std::optional<std::string> target;
  std::optional<std::string> pairing_keys;
  std::string pairing_type = "export";
  std::optional<std::string> backup_code;
  std::optional<std::string> id;
  bool json = false;  // one JSON document on standard output (json_output.h)
  std::optional<std::string> tags;
  std::optional<std::string> favourite;
  std::optional<std::string> totp_secret;
  std::optional<std::string> new_service;
  std::optional<std::string> new_username;
  bool reveal = false;
  bool raw = false;
  bool generate = false;
  std::optional<std::string> env;
  // agent-run: the program and its arguments, everything after "--".
  std::vector<std::string> command;

  // "Username or any": the --username value when non-empty, otherwise none.
  std::optional<std::string> username_or_any() const {
    return username.empty() ? std::nullopt : std::optional<std::string>(username);
  }
};

// What a handler gets: the options and, from dispatch step 3 on, the engine.
struct Context {
  Options opts;
  std::unique_ptr<Tarnu> engine;
  Step step = Step::NoMasterPassword;

  // The engine for work on the vault. In the everyday step the first call
  // takes the vault lock, held to the exit, so concurrent runs queue instead of
  // colliding. A handler reads every secret it asks a person for before calling
  // this: nobody else's run waits on someone typing.
  Tarnu& vault();
};

// A handler returns the run's exit status.
using Handler = std::function<int(Context&)>;

// Attaches `handler` to kActions[index]; a second handler for the same entry
// is a fault reported by registry_fault().
void register_handler(std::size_t index, Handler handler);
// The handler of `action` (an entry of kActions), or nullptr while that action
// is not built.
const Handler* find_handler(const ActionSpec& action);
// What is wrong with the registrations, if anything; the frame refuses to run then.
std::optional<std::string> registry_fault();

struct HandlerRegistrar {
  HandlerRegistrar(std::size_t index, Handler handler) { register_handler(index, std::move(handler)); }
};
#define TARNU_CLI_CONCAT2(a, b) a##b
#define TARNU_CLI_CONCAT(a, b) TARNU_CLI_CONCAT2(a, b)
// Registers `fn` (int fn(Context&)) as the handler of the action `word`, which
// must be in kActions (otherwise the build stops). The frame runs it in the
// step kActions gives that word.
#define TARNU_CLI_ACTION(word, fn)                                                         \
  static const ::tarnu::cli::HandlerRegistrar TARNU_CLI_CONCAT(tarnu_cli_action_, __LINE__)( \
      ::tarnu::cli::action_index(word), fn)

// Reads one secret: hidden on a terminal; from piped input otherwise, with the
// prompt on standard error and trailing CR/LF removed. End of input gives "".
// The characters go straight into wiping memory; a caller that must hand the
// engine a std::string makes that copy itself (.str()).
SecretString _prompt_secret(const std::string& prompt);
// The same, but nullopt when input ended before anything was typed, which is
// not the same answer as an empty line.
std::optional<SecretString> _prompt_secret_line(const std::string& prompt);

// A new master password (creating a vault, change-master, recovery-unlock):
// from piped input one line, as any secret; at a terminal typed twice under
// `prompt` and `again_prompt`, and asked afresh when the two differ (a
// ValueError after three mismatches). `check` sees the first typing and
// throws to refuse it before the second is asked. nullopt at end of input.
std::optional<SecretString> prompt_new_master_password(
    const std::string& prompt, const std::string& again_prompt,
    const std::function<void(const SecretString&)>& check = {});

// Actions that read entries or change one already there (list, search, get,
// show, totp, rotation, export, edit, delete, mark-changed): with no vault
// file at --vault they create none.
bool needs_existing_vault(const Options& o);
// VaultMissing "no vault at PATH — add an entry or import to create one" when
// no file is at --vault. The frame calls it before the master password prompt
// for every action of needs_existing_vault, and then tells the engine not to
// create a vault should the file vanish before the unlock.
void require_existing_vault(const Options& o);
// True when this run would make a new vault at --vault (no file is there and
// the action is not one that refuses or never opens one).
bool may_create_vault(const Options& o);
// "ℹ️  Created a new vault at PATH" on standard error when the engine made it.
void report_created_vault(const Tarnu& engine);

// Sets up the process for handling secrets and shared files: no core dumps,
// SIGPIPE ignored (a closed pipe is a write error like any other), closed
// standard streams replaced by ones that fail, and handlers that put the
// terminal back and release the vault lock when the run is interrupted,
// stopped or killed by a catchable signal.
void prepare_process();
// From now on the memory the run's objects give back stays allocated until
// the process exits (their destructors still run and wipe); called once the
// run's work is done (exit_memory.cpp).
void leave_memory_to_exit() noexcept;

// Flushes standard output; false (and errno set) when anything written to it
// was lost.
bool flush_output();
// After flush_output failed: "❌ cannot write output: <reason><consequence>" on
// standard error, once per run however often it is called.
void output_failed(const std::string& consequence = "");

// Stored text (a service, username, URL, notes) as it is shown: control
// characters written as escapes (\n, \t, \x1b, \u009b), so an entry cannot
// move the cursor, clear the screen or retitle the window. Other text is
// unchanged.
std::string shown(std::string_view text);
// The same appended to `out` (no temporary per text: the audit listing shows
// six texts for each of up to hundreds of thousands of records).
void append_shown(std::string& out, std::string_view text);

// A service name typed on the command line that can be stored: refuses a NUL.
void check_service_text(const std::string& service);

// Reads one line of a visible answer (yes/no questions and the like); nullopt at
// end of input.
std::optional<std::string> read_line();

// "never" for absent or 0, otherwise the local date "%Y-%m-%d".
std::string _fmt_expires(const std::optional<int64_t>& when);

// "- service  user=…  url=…[  id=…][  ★][  ⚠️ …|  ⏰ …]" on standard output; the
// short id when `with_id` (the entry shares its service and username with another).
void _print_entry(const Json& entry, const std::optional<Json>& status = std::nullopt,
                  bool with_id = false);

// A failure line "❌ " + message on standard error.
void fail_line(const std::string& message);
// The migration notice, on standard error, when the engine's unlock migrated
// an older vault (the migration retired the agent enrollments).
void report_migration(const Tarnu& engine);
// Asks the engine's coming unlock to prepare agent-audit's report, as lines
// or for --json (cmd_audit.cpp).
void prepare_agent_audit(Tarnu& engine, bool json);
// What the engine's unlock did with agent submissions, on standard error: one
// "ℹ️  Accepted N entries from agent …" line per agent whose entries it
// accepted, then "ℹ️  N agent submission(s) left pending: …" when it left
// any (cmd_agents.cpp).
void report_pending_left(const Tarnu& engine);
// The agent token from TARNU_AGENT_KEY (never from the command line, where
// other users of the machine could read it), or nullopt after the status-2
// line (cmd_agents.cpp).
std::optional<SecretString> agent_token();
// The entry --service (and --username) names, read through the agent's
// session with `use` as its audit reason; nullopt after "❌ Not available for
// this agent." when it is missing or out of the agent's scope, which look
// the same (cmd_agents.cpp).
std::optional<Json> read_for_agent(AgentSession& session, const Options& o, const std::string& use = "");

// The device key file in effect: --device-keys when given, otherwise
// TARNU_DEVICE_KEYS or ~/.tarnu/device-keys.json.
std::string device_keys_path(const Options& o);
// This device's identity, or nullopt after "❌ …" on standard error (the
// caller ends the run with status 2).
std::optional<DeviceIdentity> _load_identity(const Options& o);

}  // namespace tarnu::cli
