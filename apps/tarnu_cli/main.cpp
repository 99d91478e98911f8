// tarnu_cli: one action per run against one vault file.
//
// The frame parses the command line (long options with unambiguous prefixes,
// `--opt=value`, options before or after the action), asks for the master
// password only where the dispatch order needs it, runs the action's handler and
// turns every error into one "❌ …" line and an exit status (0 done, 1 failed,
// 2 command line cannot be run as typed).

#include <getopt.h>
#include <malloc.h>
#include <sys/mman.h>

#include <cerrno>
#include <clocale>
#include <cstdlib>
#include <iostream>
#include <set>
#include <vector>

#include "brand/brand.h"
#include "cli.h"

namespace tarnu::cli {
namespace {

const std::vector<std::string> kActions = {
    "gen", "get", "add", "list", "search", "edit", "delete", "import", "export", "totp",
    "recovery-setup", "recovery-unlock", "recovery-rotate", "change-master", "rotation",
    "mark-changed", "agent-get", "agent-list", "agent-enroll", "agent-revoke", "agent-disable",
    "agent-enable", "agents", "agent-audit", "agent-audit-reset", "rotate-vault-key",
    "device-init", "device-card", "device-enroll", "devices", "device-revoke", "sync-configure",
    "sync-status", "sync-push", "sync-pull", "sync-snapshots", "sync-restore", "sync-pin",
    "backup-export", "backup-import", "backup-inspect", "pairing-keygen", "pairing-payload",
    "pair-enroll", "pairings", "pair-revoke", "pair-disable", "pair-enable"};

enum class Kind { Text, Int, Flag };

struct OptionSpec {
  const char* name;
  Kind kind;
  const char* metavar;
  const char* help;
  std::vector<std::string> choices;
};

const std::vector<OptionSpec> kOptions = {
    {"agent-id", Kind::Text, "AGENT_ID", "Agent id (agent-enroll/-revoke/...)", {}},
    {"scopes", Kind::Text, "SCOPES", "Comma-separated agent scopes, e.g. list,get:github", {}},
    {"expires-days", Kind::Int, "N",
     "Lifetime in days for an agent token or pairing target (minimum 1; omit for no expiry)", {}},
    {"service", Kind::Text, "SERVICE", "", {}},
    {"username", Kind::Text, "USERNAME", "", {}},
    {"url", Kind::Text, "URL", "", {}},
    {"notes", Kind::Text, "NOTES", "", {}},
    {"password", Kind::Text, "PASSWORD", "New password value (edit action)", {}},
    {"rotate-days", Kind::Int, "N",
     "Per-entry rotation period in days (edit action); 0 = never rotate this entry", {}},
    {"rotate-days-clear", Kind::Flag, "",
     "Remove the per-entry rotation period (edit action); the vault default applies again", {}},
    {"set-default-days", Kind::Int, "N",
     "Set the vault default rotation period in days (rotation action); 0 = no rotation by default",
     {}},
    {"set-default-never", Kind::Flag, "", "Turn the vault default rotation off (rotation action)", {}},
    {"all", Kind::Flag, "", "Show every entry, not just due ones (rotation action)", {}},
    {"len", Kind::Int, "N", "", {}},
    {"kdf", Kind::Text, "{argon2id,pbkdf2}", "", {"argon2id", "pbkdf2"}},
    {"vault", Kind::Text, "PATH", "", {}},
    {"file", Kind::Text, "PATH", "Import/export file path", {}},
    {"format", Kind::Text, "FORMAT", "Import format (auto-detected if omitted)", {}},
    {"on-conflict", Kind::Text, "{skip,overwrite,keep_both}", "", {"skip", "overwrite", "keep_both"}},
    {"dry-run", Kind::Flag, "", "Import preview only", {}},
    {"query", Kind::Text, "QUERY", "", {}},
    {"folder", Kind::Text, "PATH", "Sync folder (sync-configure)", {}},
    {"card", Kind::Text, "PATH", "Device card JSON file (device-enroll)", {}},
    {"device", Kind::Text, "DEVICE_ID", "Device id (device-revoke)", {}},
    {"label", Kind::Text, "LABEL", "Device label (device-init)", {}},
    {"device-keys", Kind::Text, "PATH", "Device key file path (default: ~/.tarnu/device-keys.json)", {}},
    {"self", Kind::Flag, "", "Enroll THIS device (device-enroll)", {}},
    {"yes", Kind::Flag, "", "Confirm a device enrollment without prompting", {}},
    {"force", Kind::Flag, "", "Force a sync push/pull/restore (human unlock required)", {}},
    {"snapshot", Kind::Text, "HASH", "Bundle hash to restore (sync-restore)", {}},
    {"expect-fingerprint", Kind::Text, "FINGERPRINT",
     "Source fingerprint obtained independently (backup-import)", {}},
    {"allow-older", Kind::Flag, "", "Allow importing an older backup package", {}},
    {"recovery", Kind::Flag, "", "Open the package with the recovery phrase (backup-import)", {}},
    {"payload", Kind::Text, "PATH", "Pairing payload JSON file (pair-enroll)", {}},
    {"target", Kind::Text, "TARGET_ID",
     "Pairing target id (pair-revoke/-disable/-enable; sync-configure binds the folder to this "
     "target, empty string unbinds)",
     {}},
    {"pairing-keys", Kind::Text, "PATH",
     "Pairing target key file (pairing-payload; backup-import opens pairing-wrapped packages)", {}},
    {"pairing-type", Kind::Text, "{device,cloud-folder,export}", "Pairing target type (pairing-keygen)",
     {"device", "cloud-folder", "export"}},
    {"backup-code", Kind::Text, "CODE",
     "Backup code for a v2 package (backup-import; prompted when --recovery is used without it)", {}},
};

constexpr const char* kProgram = "tarnu_cli";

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

std::string usage_line() {
  return std::string("usage: ") + kProgram + " [options] ACTION\n";
}

void print_help() {
  std::cout << usage_line() << "\n"
            << brand::cli_description() << "\n\n"
            << "actions:\n";
  std::string line = " ";
  for (std::size_t i = 0; i < kActions.size(); ++i) {
    std::string word(" ");
    word += kActions[i];
    if (i + 1 < kActions.size()) word += ',';
    if (line.size() + word.size() > 78) {
      std::cout << line << "\n";
      line = " ";
    }
    line += word;
  }
  std::cout << line << "\n\noptions:\n  -h, --help  show this help message and exit\n";
  for (const auto& o : kOptions) {
    std::string head = std::string("  --") + o.name;
    if (o.kind != Kind::Flag) head += std::string(" ") + o.metavar;
    std::cout << head;
    if (*o.help) {
      if (head.size() < 30) std::cout << std::string(30 - head.size(), ' ');
      else std::cout << "\n" << std::string(30, ' ');
      std::cout << o.help;
    }
    std::cout << "\n";
  }
  std::cout << "\nThe master password is read from the terminal with echo off, or as one line\n"
               "of standard input when input is piped. Long options may be shortened to any\n"
               "unambiguous prefix (--serv for --service). Exit status: 0 done, 1 failed or\n"
               "refused, 2 the command line cannot be run as typed.\n";
}

struct UsageError {
  std::string message;
};

bool parse_int(const std::string& text, int64_t& out) {
  if (text.empty()) return false;
  std::size_t i = (text[0] == '+' || text[0] == '-') ? 1 : 0;
  if (i == text.size()) return false;
  for (std::size_t k = i; k < text.size(); ++k)
    if (text[k] < '0' || text[k] > '9') return false;
  errno = 0;
  char* end = nullptr;
  long long v = std::strtoll(text.c_str(), &end, 10);
  if (errno == ERANGE) return false;
  out = v;
  return true;
}

void assign(Options& o, const std::string& name, const std::string& value, int64_t number) {
  auto& text = value;
  if (name == "agent-id") o.agent_id = text;
  else if (name == "scopes") o.scopes = text;
  else if (name == "expires-days") o.expires_days = number;
  else if (name == "service") o.service = text;
  else if (name == "username") o.username = text;
  else if (name == "url") o.url = text;
  else if (name == "notes") o.notes = text;
  else if (name == "password") o.password = text;
  else if (name == "rotate-days") o.rotate_days = number;
  else if (name == "rotate-days-clear") o.rotate_days_clear = true;
  else if (name == "set-default-days") o.set_default_days = number;
  else if (name == "set-default-never") o.set_default_never = true;
  else if (name == "all") o.all = true;
  else if (name == "len") o.len = number;
  else if (name == "kdf") o.kdf = text;
  else if (name == "vault") o.vault = text;
  else if (name == "file") o.file = text;
  else if (name == "format") o.format = text;
  else if (name == "on-conflict") o.on_conflict = text;
  else if (name == "dry-run") o.dry_run = true;
  else if (name == "query") o.query = text;
  else if (name == "folder") o.folder = text;
  else if (name == "card") o.card = text;
  else if (name == "device") o.device = text;
  else if (name == "label") o.label = text;
  else if (name == "device-keys") o.device_keys = text;
  else if (name == "self") o.self = true;
  else if (name == "yes") o.yes = true;
  else if (name == "force") o.force = true;
  else if (name == "snapshot") o.snapshot = text;
  else if (name == "expect-fingerprint") o.expect_fingerprint = text;
  else if (name == "allow-older") o.allow_older = true;
  else if (name == "recovery") o.recovery = true;
  else if (name == "payload") o.payload = text;
  else if (name == "target") o.target = text;
  else if (name == "pairing-keys") o.pairing_keys = text;
  else if (name == "pairing-type") o.pairing_type = text;
  else if (name == "backup-code") o.backup_code = text;
}

// Returns the options, or nullopt after printing help (status 0).
std::optional<Options> parse(int argc, char** argv) {
  std::vector<option> longopts;
  for (std::size_t i = 0; i < kOptions.size(); ++i)
    longopts.push_back({kOptions[i].name, kOptions[i].kind == Kind::Flag ? no_argument : required_argument,
                        nullptr, static_cast<int>(1000 + i)});
  longopts.push_back({"help", no_argument, nullptr, 'h'});
  longopts.push_back({nullptr, 0, nullptr, 0});

  Options o;
  std::vector<std::string> positionals;
  opterr = 0;
  optind = 1;
  // Leading "-": non-option arguments come back in order as code 1, so options
  // may stand before or after the action whatever POSIXLY_CORRECT says.
  for (;;) {
    int prev = optind;
    int c = getopt_long(argc, argv, "-:h", longopts.data(), nullptr);
    if (c == -1) break;
    if (c == 1) {
      positionals.emplace_back(optarg);
      continue;
    }
    if (c == 'h') {
      print_help();
      return std::nullopt;
    }
    std::string arg = prev < argc ? argv[prev] : "";
    if (c == ':') throw UsageError{"argument " + arg + ": expected one argument"};
    if (c == '?') {
      std::string name = arg.substr(0, arg.find('='));
      if (arg.rfind("--", 0) == 0) {
        std::string prefix = name.substr(2);
        int matches = 0;
        for (const auto& spec : kOptions)
          if (std::string(spec.name).rfind(prefix, 0) == 0) ++matches;
        if (std::string("help").rfind(prefix, 0) == 0) ++matches;
        if (matches > 1) throw UsageError{"ambiguous option: " + name};
      }
      throw UsageError{"unrecognized arguments: " + arg};
    }
    const OptionSpec& spec = kOptions[static_cast<std::size_t>(c - 1000)];
    std::string value = optarg ? optarg : "";
    int64_t number = 0;
    if (spec.kind == Kind::Int && !parse_int(value, number))
      throw UsageError{std::string("argument --") + spec.name + ": invalid int value: '" + value + "'"};
    if (!spec.choices.empty()) {
      bool ok = false;
      for (const auto& ch : spec.choices) ok = ok || ch == value;
      if (!ok) {
        std::string list;
        for (const auto& ch : spec.choices) list += (list.empty() ? "'" : ", '") + ch + "'";
        throw UsageError{std::string("argument --") + spec.name + ": invalid choice: '" + value +
                         "' (choose from " + list + ")"};
      }
    }
    assign(o, spec.name, value, number);
  }
  for (int i = optind; i < argc; ++i) positionals.emplace_back(argv[i]);
  if (positionals.empty()) throw UsageError{"the following arguments are required: action"};
  if (positionals.size() > 1) throw UsageError{"unrecognized arguments: " + positionals[1]};
  bool known = false;
  for (const auto& a : kActions) known = known || a == positionals[0];
  if (!known) throw UsageError{"argument action: invalid choice: '" + positionals[0] + "'"};
  o.action = positionals[0];
  return o;
}

bool in(const std::string& action, std::initializer_list<const char*> group) {
  for (const char* a : group)
    if (action == a) return true;
  return false;
}

int not_available(const std::string& action) {
  fail_line("The " + action + " action is not available in this version yet.");
  return 1;
}

int run_handler(Context& ctx) {
  const Handler* h = find_action(ctx.opts.action);
  if (h == nullptr) return not_available(ctx.opts.action);
  return (*h)(ctx);
}

int dispatch(Context& ctx) {
  const Options& o = ctx.opts;
  const std::string& a = o.action;
  // Step 1: agent actions; the token comes from the environment.
  if (in(a, {"agent-get", "agent-list"})) return run_handler(ctx);
  // Step 2: actions that ask for no master password through the frame.
  if (in(a, {"device-init", "device-card", "pairing-keygen", "pairing-payload", "backup-inspect",
             "sync-configure", "sync-status", "sync-snapshots", "backup-import",
             "recovery-unlock"}) ||
      (in(a, {"sync-push", "sync-pull"}) && !o.force))
    return run_handler(ctx);
  // An action this build does not have yet is refused before any prompt.
  if (find_action(a) == nullptr) return not_available(a);
  // Step 3: the master password and the engine.
  std::string password = _prompt_secret("Enter Master Password: ");
  ctx.engine = std::make_unique<Tarnu>(std::move(password), o.kdf, o.vault);
  // Step 4: agent administration and the vault re-key unlock first.
  if (in(a, {"agent-enroll", "agent-revoke", "agent-disable", "agent-enable", "agents",
             "agent-audit", "agent-audit-reset", "rotate-vault-key"})) {
    if (a != "agent-audit-reset") {
      ctx.engine->unlock();
      if (ctx.engine->migrated_from())
        std::cerr << "ℹ️  Vault migrated from format v" << *ctx.engine->migrated_from()
                  << " to v3 on this unlock. Agent enrollments were retired — re-enroll agents; "
                     "if you migrated with the master password, set up the recovery phrase again "
                     "too.\n";
    }
    return run_handler(ctx);
  }
  // Step 5: devices, pairings, backup export and forced sync.
  if (in(a, {"device-enroll", "devices", "device-revoke", "backup-export", "sync-pin",
             "sync-restore", "pair-enroll", "pairings", "pair-revoke", "pair-disable",
             "pair-enable", "sync-push", "sync-pull"})) {
    ctx.engine->unlock();
    return run_handler(ctx);
  }
  // Step 6: everyday vault and entry actions. The run keeps the vault lock from
  // its first read to its exit, so concurrent runs queue rather than collide.
  // (`gen` without --service opens no vault and needs no lock.)
  if (!(a == "gen" && !o.service)) ctx.engine->hold_vault_lock();
  return run_handler(ctx);
}

}  // namespace

int main_impl(int argc, char** argv) {
  std::setlocale(LC_CTYPE, "");
  // A run is short and its largest allocation is the key derivation's memory.
  // Keeping freed memory in the heap instead of handing it back to the system
  // lets the vault's records reuse those pages rather than fault in new ones.
  mallopt(M_MMAP_THRESHOLD, 256 << 20);
  mallopt(M_TRIM_THRESHOLD, 512 << 20);
  prepare_heap();
  std::optional<Options> parsed;
  try {
    parsed = parse(argc, argv);
  } catch (const UsageError& e) {
    std::cerr << usage_line() << "❌ " << e.message << " (see --help)\n";
    return 2;
  }
  if (!parsed) return 0;
  Context ctx;
  ctx.opts = std::move(*parsed);
  if (ctx.opts.action == "gen" && ctx.opts.len < static_cast<int64_t>(MIN_GENERATED_PASSWORD_LENGTH)) {
    fail_line("--len must be at least " + std::to_string(MIN_GENERATED_PASSWORD_LENGTH));
    return 2;
  }
  int status = 1;
  try {
    status = dispatch(ctx);
  } catch (const NotFoundError& e) {
    fail_line(std::string("Not Found. '") + e.what() + "'");
    status = 1;
  } catch (const TarnuError& e) {
    fail_line(e.what());
    status = 1;
  } catch (const ValueError& e) {
    fail_line(e.what());
    status = 1;
  } catch (const std::exception& e) {
    // Not one of the engine's kinds (a file that cannot be written, a refused
    // permission): still one line and status 1, never a trace.
    fail_line(e.what());
    status = 1;
  }
  std::cout.flush();
  return status;
}

}  // namespace tarnu::cli

int main(int argc, char** argv) { return tarnu::cli::main_impl(argc, argv); }
