#!/usr/bin/env bash
# Builds (installing what is missing) and runs tarnu_cli with the given
# arguments against the vault in the current directory; --help when none.
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
"$root/scripts/setup.sh" --no-tests >&2
[ $# -gt 0 ] || set -- --help
exec "$root/build/tarnu_cli" "$@"
