#!/usr/bin/env bash
# The importers against KeePassXC itself, run now: the committed database is
# exported afresh by this machine's keepassxc-cli, in CSV and in XML, and each
# fresh export must come into a vault exactly as the committed export of the
# same database does (every member but the ids and the import's own dates).
# The committed exports keep the importer tests independent of KeePassXC;
# this test catches a KeePassXC whose exports moved away from them.
# Usage: keepassxc_live_test.sh TARNU_CLI FIXTURE_DIR
set -euo pipefail
cli=$1
fixtures=$2
if ! command -v keepassxc-cli >/dev/null 2>&1; then
  echo "SKIPPED: keepassxc-cli is not installed (scripts/setup.sh installs it for the tests)"
  exit 77
fi
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
pw=vault-password-123
for fmt in csv xml; do
  printf 'fixture-password\n' | keepassxc-cli export -q -f "$fmt" "$fixtures/database.kdbx" >"$work/fresh.$fmt"
  for which in fresh committed; do
    file="$work/fresh.$fmt"
    [ "$which" = committed ] && file="$fixtures/export.$fmt"
    printf '%s\n' "$pw" | "$cli" import --vault "$work/$which-$fmt.tarnu" --file "$file" >/dev/null 2>&1
    printf '%s\n' "$pw" | "$cli" export --vault "$work/$which-$fmt.tarnu" --format tarnu-json \
      --file "$work/$which-$fmt.json" >/dev/null 2>&1
  done
  python3 - "$work/fresh-$fmt.json" "$work/committed-$fmt.json" "$fmt" <<'PY'
import json, sys
volatile = {"id", "created", "updated", "password_set_at"}
def load(path):
    with open(path, encoding="utf-8") as f:
        entries = json.load(f)["entries"]
    return [{k: v for k, v in e.items() if k not in volatile} for e in entries]
fresh, committed = load(sys.argv[1]), load(sys.argv[2])
fmt = sys.argv[3]
if not committed:
    sys.exit(f"{fmt}: the committed export imported nothing")
if fresh != committed:
    for a, b in zip(fresh, committed):
        if a != b:
            print(f"{fmt}: first difference:\n fresh:     {a}\n committed: {b}")
            break
    sys.exit(f"{fmt}: {len(fresh)} entries from the fresh export, {len(committed)} from the committed one")
totp = sum(1 for e in fresh if e["totp_secret"])
print(f"{fmt}: {len(fresh)} entries alike ({totp} with a TOTP secret)")
PY
done
