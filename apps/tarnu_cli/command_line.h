// The command line of tarnu_cli: the option table, the parser that fills
// Options from argv, and the help text built from the same tables.
#pragma once

#include <optional>
#include <string>

#include "cli.h"

namespace tarnu::cli {

// A command line that cannot be run as typed (exit status 2).
struct UsageError {
  std::string message;
};

// "usage: tarnu_cli [options] ACTION\n", the first line of help and of every
// usage error.
std::string usage_line();

// Long options with unambiguous prefixes and `--opt=value`, before or after
// the one action word. Returns the options, or nullopt after printing the help
// text for -h/--help; throws UsageError.
std::optional<Options> parse_command_line(int argc, char** argv);

}  // namespace tarnu::cli
