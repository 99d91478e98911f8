#!/usr/bin/env bash
# Backup package benchmarks on a 10,000-entry vault, taking turns run by run
# with the bare Argon2id derivation (t=3, m=64 MiB, p=4) so that a shared
# machine's drift hits all alike. Usage: bench/backup_bench.sh [build-dir] [work-dir]
# RUNS (default 20) runs per command; with a work dir the fixture is kept and
# reused by later calls.
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
build="$(cd "${1:-$root/build}" && pwd)"
cli="$build/tarnu_cli"
make_vault="$build/bench/make_vault"
[ -x "$cli" ] && [ -x "$make_vault" ] || { echo "build tarnu_cli and make_vault first" >&2; exit 2; }
command -v python3 >/dev/null && command -v argon2 >/dev/null || {
  echo "needs python3 and argon2" >&2; exit 2; }
if [ -n "${2:-}" ]; then
  mkdir -p "$2"; work="$(cd "$2" && pwd)"
else
  work="$(mktemp -d)"; trap 'rm -rf "$work"' EXIT
fi
cd "$work"
pw="correct horse battery"
export TARNU_DEVICE_KEYS="$work/device-keys.json"
if [ ! -f bak10000.tarnubak ]; then
  printf '%s\n' "$pw" > pw
  printf '%s' "$pw" > pw_raw
  "$make_vault" bak10000.tarnu 10000 "$pw"; rm -f bak10000.tarnu.bak
  "$cli" device-init >/dev/null 2>&1
  "$cli" device-enroll --self --vault bak10000.tarnu < pw >/dev/null 2>&1
  coproc SETUP { "$cli" recovery-setup --vault bak10000.tarnu 2>/dev/null; }
  printf '%s\n' "$pw" >&"${SETUP[1]}"
  for _ in 1 2 3 4; do IFS= read -r phrase <&"${SETUP[0]}"; done
  printf '%s\n' "$phrase" >&"${SETUP[1]}"
  wait "$SETUP_PID" || { echo "recovery set-up failed" >&2; exit 1; }
  "$cli" backup-export --vault bak10000.tarnu --file bak10000.tarnubak < pw >/dev/null
  "$cli" device-card 2>&1 >/dev/null | sed -n 's/^Fingerprint (compare out-of-band): //p' > fp
fi
fp="$(cat fp)"
# The three actions and the bare derivation take turns run by run
# (bench/interleave.py), so a shared machine's drift falls on all alike.
cat > backup.json <<EOF
[{"name": "argon2", "command": "argon2 saltsaltsaltsalt -id -t 3 -k 65536 -p 4 -l 32 -r < pw_raw"},
 {"name": "backup-inspect", "ref": "argon2", "command": "$cli backup-inspect --file bak10000.tarnubak"},
 {"name": "backup-import", "ref": "argon2", "prepare": "rm -rf fresh; mkdir fresh",
  "command": "$cli backup-import --file bak10000.tarnubak --vault fresh/v.tarnu --expect-fingerprint $fp"},
 {"name": "backup-export", "ref": "argon2",
  "command": "$cli backup-export --vault bak10000.tarnu --file out.tarnubak < pw"}]
EOF
python3 "$root/bench/interleave.py" backup.json "${RUNS:-20}" 2
