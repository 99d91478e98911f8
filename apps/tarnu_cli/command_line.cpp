// The option table and the parser built on getopt_long.

#include "command_line.h"

#include <getopt.h>

#include <cerrno>
#include <cstdlib>
#include <vector>

#include "brand/brand.h"

namespace tarnu::cli {
namespace {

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

// A flag stands alone; every other option takes a value.
bool is_flag(const OptionSpec& spec) { return spec.kind == Kind::Flag; }

void print_actions() {
  std::string line = " ";
  for (std::size_t i = 0; i < kActions.size(); ++i) {
    std::string word(" ");
    word += kActions[i].word;
    if (i + 1 < kActions.size()) word += ',';
    if (line.size() + word.size() > 78) {
      std::cout << line << "\n";
      line = " ";
    }
    line += word;
  }
  std::cout << line << "\n";
}

void print_options() {
  for (const auto& o : kOptions) {
    std::string head = std::string("  --") + o.name;
    if (!is_flag(o)) head += std::string(" ") + o.metavar;
    std::cout << head;
    if (*o.help) {
      if (head.size() < 30) std::cout << std::string(30 - head.size(), ' ');
      else std::cout << "\n" << std::string(30, ' ');
      std::cout << o.help;
    }
    std::cout << "\n";
  }
}

void print_help() {
  std::cout << usage_line() << "\n"
            << brand::cli_description() << "\n\n"
            << "actions:\n";
  print_actions();
  std::cout << "\noptions:\n  -h, --help  show this help message and exit\n";
  print_options();
  std::cout << "\nThe master password is read from the terminal with echo off, or as one line\n"
               "of standard input when input is piped. Long options may be shortened to any\n"
               "unambiguous prefix (--serv for --service). Exit status: 0 done, 1 failed or\n"
               "refused, 2 the command line cannot be run as typed.\n";
}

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

int64_t int_value(const OptionSpec& spec, const std::string& value) {
  int64_t number = 0;
  if (!parse_int(value, number))
    throw UsageError{std::string("argument --") + spec.name + ": invalid int value: '" + value + "'"};
  return number;
}

void check_choice(const OptionSpec& spec, const std::string& value) {
  if (spec.choices.empty()) return;
  for (const auto& ch : spec.choices)
    if (ch == value) return;
  std::string list;
  for (const auto& ch : spec.choices) list += (list.empty() ? "'" : ", '") + ch + "'";
  throw UsageError{std::string("argument --") + spec.name + ": invalid choice: '" + value +
                   "' (choose from " + list + ")"};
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

// Checks `value` against the option and stores it in Options.
void store(Options& o, const OptionSpec& spec, const std::string& value) {
  const int64_t number = spec.kind == Kind::Int ? int_value(spec, value) : 0;
  check_choice(spec, value);
  assign(o, spec.name, value, number);
}

// getopt_long's table: option i comes back as code 1000 + i.
std::vector<option> long_options() {
  std::vector<option> longopts;
  for (std::size_t i = 0; i < kOptions.size(); ++i)
    longopts.push_back({kOptions[i].name, is_flag(kOptions[i]) ? no_argument : required_argument,
                        nullptr, static_cast<int>(1000 + i)});
  longopts.push_back({"help", no_argument, nullptr, 'h'});
  longopts.push_back({nullptr, 0, nullptr, 0});
  return longopts;
}

// The error for an argument getopt_long did not accept: a prefix of more than
// one option, or no option at all.
UsageError unrecognized(const std::string& arg) {
  std::string name = arg.substr(0, arg.find('='));
  if (arg.rfind("--", 0) == 0) {
    std::string prefix = name.substr(2);
    int matches = 0;
    for (const auto& spec : kOptions)
      if (std::string(spec.name).rfind(prefix, 0) == 0) ++matches;
    if (std::string("help").rfind(prefix, 0) == 0) ++matches;
    if (matches > 1) return UsageError{"ambiguous option: " + name};
  }
  return UsageError{"unrecognized arguments: " + arg};
}

// The one action word among the positional arguments.
std::string action_word(const std::vector<std::string>& positionals) {
  if (positionals.empty()) throw UsageError{"the following arguments are required: action"};
  if (positionals.size() > 1) throw UsageError{"unrecognized arguments: " + positionals[1]};
  if (find_action_spec(positionals[0]) == nullptr)
    throw UsageError{"argument action: invalid choice: '" + positionals[0] + "'"};
  return positionals[0];
}

}  // namespace

std::string usage_line() { return std::string("usage: ") + kProgram + " [options] ACTION\n"; }

std::optional<Options> parse_command_line(int argc, char** argv) {
  const std::vector<option> longopts = long_options();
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
    if (c == '?') throw unrecognized(arg);
    store(o, kOptions[static_cast<std::size_t>(c - 1000)], optarg ? optarg : "");
  }
  for (int i = optind; i < argc; ++i) positionals.emplace_back(argv[i]);
  o.action = action_word(positionals);
  return o;
}

}  // namespace tarnu::cli
