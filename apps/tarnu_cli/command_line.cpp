// The option table and the parser built on getopt_long. Each option names the
// Options field it fills; the field's type decides whether the option takes
// text, a whole number or no value at all.

#include "command_line.h"

#include <getopt.h>

#include <cerrno>
#include <cstdlib>
#include <type_traits>
#include <variant>
#include <vector>

#include "brand/brand.h"

namespace tarnu::cli {
namespace {

using Field = std::variant<std::string Options::*, std::optional<std::string> Options::*,
                           int64_t Options::*, std::optional<int64_t> Options::*, bool Options::*>;

// One row of the option table. The parser, the error messages and the help text read the same row,
// so a change here reaches them together.
struct OptionSpec {
  const char* name;
  // The alternative held here decides how the option is parsed: a bool member makes it a flag
  // without a value, an integer member sends the text through int_value, and a string member takes
  // it unchanged.
  Field field;
  const char* metavar;
  const char* help;
  // An empty list accepts any value. Otherwise the value must equal one of these exactly,
  // including case.
  std::vector<std::string> choices;
};

// A row's position is its identity during parsing: long_options derives the getopt code from the
// index and parse_command_line turns the code back into the index. The help lists the rows in this
// same order.
const std::vector<OptionSpec> kOptions = {
    {"agent-id", &Options::agent_id, "AGENT_ID", "Agent id (agent-enroll/-revoke/...)", {}},
    {"scopes", &Options::scopes, "SCOPES", "Comma-separated agent scopes, e.g. list,get:github", {}},
    {"expires-days", &Options::expires_days, "N",
     "Lifetime in days for an agent token or pairing target (minimum 1; omit for no expiry)", {}},
    {"service", &Options::service, "SERVICE", "", {}},
    {"username", &Options::username, "USERNAME", "", {}},
    {"url", &Options::url, "URL", "", {}},
    {"notes", &Options::notes, "NOTES", "", {}},
    {"password", &Options::password, "PASSWORD",
     "New password (edit action); - prompts for it. A value typed here is visible to other "
     "users of this machine (process list, shell history)",
     {}},
    {"rotate-days", &Options::rotate_days, "N",
     "Per-entry rotation period in days (edit action); 0 = never rotate this entry", {}},
    {"rotate-days-clear", &Options::rotate_days_clear, "",
     "Remove the per-entry rotation period (edit action); the vault default applies again", {}},
    {"set-default-days", &Options::set_default_days, "N",
     "Set the vault default rotation period in days (rotation action); 0 = no rotation by default",
     {}},
    {"set-default-never", &Options::set_default_never, "",
     "Turn the vault default rotation off (rotation action)", {}},
    {"all", &Options::all, "",
     "Show every entry, not just due ones (rotation action); every pending agent submission "
     "(agent-pending-drop)",
     {}},
    {"len", &Options::len, "N", "", {}},
    {"kdf", &Options::kdf, "{argon2id,pbkdf2}", "", {"argon2id", "pbkdf2"}},
    {"vault", &Options::vault, "PATH", "", {}},
    {"file", &Options::file, "PATH", "Import/export file path", {}},
    {"format", &Options::format, "FORMAT",
     "Import format (auto-detected if omitted); export format: csv (default) or tarnu-json", {}},
    {"on-conflict", &Options::on_conflict, "{skip,overwrite,keep_both}", "",
     {"skip", "overwrite", "keep_both"}},
    {"dry-run", &Options::dry_run, "", "Import preview only, or what sync-pull --merge would change", {}},
    {"query", &Options::query, "QUERY", "", {}},
    {"folder", &Options::folder, "PATH", "Sync folder (sync-configure)", {}},
    {"card", &Options::card, "PATH", "Device card JSON file (device-enroll)", {}},
    {"device", &Options::device, "DEVICE_ID", "Device id (device-revoke)", {}},
    {"label", &Options::label, "LABEL",
     "Device or pairing target label, at most 64 characters (device-init, pairing-keygen)", {}},
    {"device-keys", &Options::device_keys, "PATH",
     "Device key file path (default: ~/.tarnu/device-keys.json)", {}},
    {"self", &Options::self, "", "Enroll THIS device (device-enroll)", {}},
    {"yes", &Options::yes, "", "Confirm a device enrollment without prompting", {}},
    {"force", &Options::force, "", "Force a sync push/pull/restore (human unlock required)", {}},
    {"merge", &Options::merge, "",
     "Merge this device's vault with the synced copy instead of choosing one (sync-pull; human "
     "unlock required; with --dry-run only shows what would change)",
     {}},
    {"snapshot", &Options::snapshot, "HASH", "Bundle hash to restore (sync-restore)", {}},
    {"expect-fingerprint", &Options::expect_fingerprint, "FINGERPRINT",
     "Fingerprint obtained independently: the source device's (backup-import), or the signing "
     "key's that device-card shows on the device that pushed (sync-pull)",
     {}},
    {"allow-older", &Options::allow_older, "", "Allow importing an older backup package", {}},
    {"recovery", &Options::recovery, "", "Open the package with the recovery phrase (backup-import)",
     {}},
    {"set-master", &Options::set_master, "",
     "Set a new master password once the recovery phrase opens the vault (recovery-unlock); "
     "piped input then gives it on the line after the phrase",
     {}},
    {"payload", &Options::payload, "PATH", "Pairing payload JSON file (pair-enroll)", {}},
    {"target", &Options::target, "TARGET_ID",
     "Pairing target id (pair-revoke/-disable/-enable; sync-configure binds the folder to this "
     "target, empty string unbinds)",
     {}},
    {"pairing-keys", &Options::pairing_keys, "PATH",
     "Pairing target key file (pairing-payload; backup-import opens pairing-wrapped packages)", {}},
    {"pairing-type", &Options::pairing_type, "{device,cloud-folder,export}",
     "Pairing target type (pairing-keygen)", {"device", "cloud-folder", "export"}},
    {"backup-code", &Options::backup_code, "CODE",
     "Backup code for a v2 package (backup-import; prompted when --recovery is used without it)", {}},
    {"id", &Options::id, "PREFIX",
     "An entry by its id or the start of it, at least 6 hex digits (get/show/edit/delete/"
     "mark-changed/totp); a pending agent submission (agent-pending-drop/-accept)",
     {}},
    {"tags", &Options::tags, "TAGS", "Comma-separated tags (add/edit); an empty value clears them", {}},
    {"favourite", &Options::favourite, "{yes,no}", "Mark the entry as a favourite or not (add/edit)",
     {"yes", "no"}},
    {"totp-secret", &Options::totp_secret, "{-}",
     "- prompts for the entry's TOTP secret, base32 or an otpauth:// URI (add/edit); an empty "
     "answer clears it",
     {}},
    {"new-service", &Options::new_service, "SERVICE", "Rename the entry's service (edit)", {}},
    {"new-username", &Options::new_username, "USERNAME", "Change the entry's username (edit)", {}},
    {"reveal", &Options::reveal, "", "Show the password too (show)", {}},
    {"json", &Options::json, "",
     "Print one JSON document on standard output instead of lines (list, search, get, show, "
     "rotation, agents, agent-audit, devices, pairings, sync-status, sync-snapshots, "
     "backup-inspect)",
     {}},
    {"raw", &Options::raw, "", "Print the password alone on its line (agent-get)", {}},
    {"generate", &Options::generate, "",
     "Generate the password (--len characters) instead of reading it from standard input "
     "(agent-add)",
     {}},
    {"env", &Options::env, "NAME",
     "Environment variable that carries the password to the command (agent-run; default "
     "TARNU_SECRET)",
     {}},
};

constexpr const char* kProgram = "tarnu_cli";

// A flag stands alone; every other option takes a value.
bool is_flag(const OptionSpec& spec) { return std::holds_alternative<bool Options::*>(spec.field); }

// Wraps the action words at 78 columns. Each word carries its leading space and trailing comma
// before it is measured, so a comma cannot spill past the limit: a 70-character line and "
// sync-push," (11) would make 81, so the line is printed first and the word starts the next one.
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
  // The loop prints a line only when the next word does not fit, so the last line is still pending
  // here.
  std::cout << line << "\n";
}

// Help texts start at column 30. "  --agent-id AGENT_ID" is 21 characters and gets 9 spaces; "
// --expect-fingerprint FINGERPRINT" is 34, so its help moves to the next line behind 30 spaces.
void print_options() {
  for (const auto& o : kOptions) {
    std::string head = std::string("  --") + o.name;
    if (!is_flag(o)) head += std::string(" ") + o.metavar;
    std::cout << head;
    // Rows with an empty help text, such as --service, end after the metavar, without trailing
    // padding.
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
  // -h and --help are written out by hand because they have no row in kOptions; long_options adds
  // --help separately too.
  std::cout << "\noptions:\n  -h, --help  show this help message and exit\n";
  print_options();
  std::cout << "\nThe master password is read from the terminal with echo off, or as one line\n"
               "of standard input when input is piped. Long options may be shortened to any\n"
               "unambiguous prefix (--serv for --service). Exit status: 0 done, 1 failed or\n"
               "refused, 2 the command line cannot be run as typed.\n";
}

// Accepts an optional sign followed by decimal digits and nothing else, and leaves `out` untouched
// on failure. "+5" gives 5 and "-5" gives -5; "", "-", " 12" and "12x" are refused.
bool parse_int(const std::string& text, int64_t& out) {
  if (text.empty()) return false;
  std::size_t i = (text[0] == '+' || text[0] == '-') ? 1 : 0;
  if (i == text.size()) return false;
  // strtoll alone would skip leading blanks and stop quietly at the first non-digit, reading "12x"
  // as 12, so every character is checked beforehand.
  for (std::size_t k = i; k < text.size(); ++k)
    if (text[k] < '0' || text[k] > '9') return false;
  // strtoll sets errno on overflow but does not clear it on success; a stale ERANGE from an
  // earlier call would make a good number look out of range.
  errno = 0;
  char* end = nullptr;
  long long v = std::strtoll(text.c_str(), &end, 10);
  // 9223372036854775808 is one above the largest 64-bit value: strtoll would return the clamped
  // maximum, and this test refuses it instead.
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

// Runs for each stored option, flags included; those have no choices and return at once.
void check_choice(const OptionSpec& spec, const std::string& value) {
  if (spec.choices.empty()) return;
  for (const auto& ch : spec.choices)
    if (ch == value) return;
  std::string list;
  // The first choice gets only its quote, later ones a comma before it, giving 'skip',
  // 'overwrite', 'keep_both' for --on-conflict.
  for (const auto& ch : spec.choices) list += (list.empty() ? "'" : ", '") + ch + "'";
  throw UsageError{std::string("argument --") + spec.name + ": invalid choice: '" + value +
                   "' (choose from " + list + ")"};
}

// Checks `value` against the option and stores it in the option's field.
void store(Options& o, const OptionSpec& spec, const std::string& value) {
  // Checked before anything is assigned, so a refused value leaves the field as it was.
  check_choice(spec, value);
  // The lambda is instantiated once for each member-pointer type in Field. When an option is
  // repeated, the later value replaces the earlier one.
  std::visit(
      [&](auto field) {
        auto& slot = o.*field;
        using T = std::remove_reference_t<decltype(slot)>;
        // The branches must be chosen at compile time, since assigning a string to an int64_t
        // member would not compile. For an optional string, an empty value still sets the field:
        // --folder= gives a present but empty text, which is different from leaving the option
        // out.
        if constexpr (std::is_same_v<T, bool>)
          slot = true;
        else if constexpr (std::is_same_v<T, int64_t> || std::is_same_v<T, std::optional<int64_t>>)
          slot = int_value(spec, value);
        else
          slot = value;
      },
      spec.field);
}

// getopt_long's table: option i comes back as code 1000 + i.
std::vector<option> long_options() {
  std::vector<option> longopts;
  // Starting at 1000 keeps these codes clear of the others the parse loop handles: 1, 'h', ':' and
  // '?'. The name pointers stay valid because they refer to string literals.
  for (std::size_t i = 0; i < kOptions.size(); ++i)
    longopts.push_back({kOptions[i].name, is_flag(kOptions[i]) ? no_argument : required_argument,
                        nullptr, static_cast<int>(1000 + i)});
  longopts.push_back({"help", no_argument, nullptr, 'h'});
  // getopt_long finds the end of the table by this all-zero row; without it the scan would run
  // past the vector.
  longopts.push_back({nullptr, 0, nullptr, 0});
  return longopts;
}

// The error for an argument getopt_long did not accept: a prefix of more than
// one option, or no option at all.
UsageError unrecognized(const std::string& arg) {
  // Drops an attached value so that only the name is compared: "--set=x" becomes "--set", which
  // begins three option names and is reported as ambiguous.
  std::string name = arg.substr(0, arg.find('='));
  if (arg.rfind("--", 0) == 0) {
    std::string prefix = name.substr(2);
    int matches = 0;
    for (const auto& spec : kOptions)
      if (std::string(spec.name).rfind(prefix, 0) == 0) ++matches;
    // "help" is in getopt's table but not in kOptions, so it has to be counted separately.
    if (std::string("help").rfind(prefix, 0) == 0) ++matches;
    if (matches > 1) return UsageError{"ambiguous option: " + name};
  }
  // Also reached with exactly one match, for instance when a flag is given a value, as in
  // --json=1.
  return UsageError{"unrecognized arguments: " + arg};
}

// The one action word among the positional arguments.
std::string action_word(const std::vector<std::string>& positionals) {
  if (positionals.empty()) throw UsageError{"the following arguments are required: action"};
  // Tested before the word is looked up, so with two words the complaint names the second even if
  // the first is no action either.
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
  // Silences getopt's own messages; errors leave this function as UsageError instead.
  opterr = 0;
  // optind is a global that keeps its position between calls, so it is set back to the first word
  // after the program name.
  optind = 1;
  // Leading "-": non-option arguments come back in order as code 1, so options
  // may stand before or after the action whatever POSIXLY_CORRECT says.
  bool dash_dash = false;
  for (;;) {
    // getopt_long moves optind on, so the index of the word it is about to read is kept for the
    // error messages and the "--" test.
    int prev = optind;
    // The ':' after the '-' makes a missing value come back as ':' instead of '?', which lets the
    // two errors be told apart.
    int c = getopt_long(argc, argv, "-:h", longopts.data(), nullptr);
    if (c == -1) {
      // -1 means either the end of argv or a "--". Only the latter leaves optind one past a word
      // that is literally "--".
      dash_dash = prev < argc && optind == prev + 1 && std::string(argv[prev]) == "--";
      break;
    }
    if (c == 1) {
      positionals.emplace_back(optarg);
      continue;
    }
    if (c == 'h') {
      // Help ends parsing on the spot, so no action is needed with it; a bad option standing
      // before it has already thrown.
      print_help();
      return std::nullopt;
    }
    std::string arg = prev < argc ? argv[prev] : "";
    if (c == ':') throw UsageError{"argument " + arg + ": expected one argument"};
    if (c == '?') throw unrecognized(arg);
    // Only table codes get this far, so the subtraction gives a valid row. optarg is null for a
    // flag, hence the empty text.
    store(o, kOptions[static_cast<std::size_t>(c - 1000)], optarg ? optarg : "");
  }
  std::vector<std::string> after;
  for (int i = optind; i < argc; ++i) after.emplace_back(argv[i]);
  // agent-run's command follows "--" and is the command's own, options and
  // all; for any other action words there are as unexpected as before it.
  if (dash_dash && !positionals.empty() && positionals[0] == "agent-run") {
    // For "agent-run -- env -v" the command becomes env and -v, without the "--" itself.
    o.command = std::move(after);
  } else {
    // Thus "-- list" still runs list, while "list -- x" is refused by action_word as an
    // unrecognized x.
    positionals.insert(positionals.end(), after.begin(), after.end());
  }
  // Checked last, so a faulty option is reported ahead of a missing or unknown action.
  o.action = action_word(positionals);
  return o;
}

}  // namespace tarnu::cli
