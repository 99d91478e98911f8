#!/usr/bin/env bash
# Backup package benchmarks on a 10,000-entry vault, interleaved with the bare
# Argon2id derivation (t=3, m=64 MiB, p=4) so that a shared machine's drift
# hits both alike. Usage: bench/backup_bench.sh [build-dir] [work-dir]
# RUNS (default 20) runs per command; with a work dir the fixture is kept and
# reused by later calls.
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
build="$(cd "${1:-$root/build}" && pwd)"
cli="$build/tarnu_cli"
make_vault="$build/bench/make_vault"
[ -x "$cli" ] && [ -x "$make_vault" ] || { echo "build tarnu_cli and make_vault first" >&2; exit 2; }
command -v hyperfine >/dev/null && command -v argon2 >/dev/null || {
  echo "needs hyperfine and argon2" >&2; exit 2; }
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
runs=(-N --warmup 2 --runs "${RUNS:-20}" --style basic)
argon=(-n argon2 "sh -c 'exec argon2 saltsaltsaltsalt -id -t 3 -k 65536 -p 4 -l 32 -r < pw_raw'")
hyperfine "${runs[@]}" --export-json inspect.json "${argon[@]}" \
  -n backup-inspect "sh -c 'exec \"$cli\" backup-inspect --file bak10000.tarnubak > /dev/null'"
hyperfine "${runs[@]}" --export-json import.json --prepare "rm -rf fresh; mkdir fresh" "${argon[@]}" \
  -n backup-import "sh -c 'exec \"$cli\" backup-import --file bak10000.tarnubak --vault fresh/v.tarnu --expect-fingerprint $fp > /dev/null'"
hyperfine "${runs[@]}" --export-json export.json "${argon[@]}" \
  -n backup-export "sh -c 'exec \"$cli\" backup-export --vault bak10000.tarnu --file out.tarnubak < pw > /dev/null'"
for f in inspect import export; do
  python3 - "$f.json" <<'PY'
import json, statistics, sys
r = {x["command"]: x for x in json.load(open(sys.argv[1]))["results"]}
a = r.pop("argon2")
for name, x in r.items():
    print(f"{name}: mean {x['mean']:.3f} s median {x['median']:.3f} s; argon2 mean {a['mean']:.3f} "
          f"median {a['median']:.3f}; ratio of means {x['mean']/a['mean']:.2f}, of medians {x['median']/a['median']:.2f}")
PY
done
