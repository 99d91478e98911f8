#!/usr/bin/env bash
# Agent benchmarks of tarnu_cli on a 10,000-entry vault, measured with
# hyperfine against the bare Argon2id derivation (t=3, m=64 MiB, p=4) and a
# plain human get:
#   agent-get (scope get:*)        target ≤ 1.25 × argon2
#   agent-list (scope list)        target ≤ 1.5 × argon2
#   human get accepting 64 pending target ≤ 1.05 × get on the same vault
# Usage: bench/agent_bench.sh [build-dir]   (default: build)
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
build="${1:-$root/build}"
cli="$build/tarnu_cli"
make_vault="$build/bench/make_vault"
make_pending="$build/bench/make_pending"
[ -x "$cli" ] && [ -x "$make_vault" ] && [ -x "$make_pending" ] || { echo "build first (tarnu_cli make_vault make_pending)" >&2; exit 2; }
command -v hyperfine >/dev/null && command -v argon2 >/dev/null || { echo "needs hyperfine and argon2" >&2; exit 2; }

work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT
cd "$work"
pw="correct horse battery"
printf '%s\n' "$pw" > pw
printf '%s' "$pw" > pw_raw

echo "Preparing a 10,000-entry vault with agents…" >&2
"$make_vault" v.tarnu 10000 "$pw"
token() { "$cli" agent-enroll --vault v.tarnu --agent-id "$1" --scopes "$2" < pw | tail -n 1; }
getter="$(token getter 'get:*')"
lister="$(token lister list)"
writer="$(token writer write)"
# Every copy takes the anchor along: a vault that has anchored refuses to open
# without it.
cp v.tarnu plain.tarnu; cp v.tarnu.audit-anchor.json plain.tarnu.audit-anchor.json
cp v.tarnu.audit-anchor.json anchor.orig
TARNU_AGENT_KEY="$writer" "$make_pending" v.tarnu 64
rm -f v.tarnu.audit.jsonl
cp v.tarnu pending.orig

runs=(--warmup 1 --runs "${RUNS:-10}" --style basic)
hyperfine "${runs[@]}" --export-csv agent.csv \
  -n argon2 "argon2 saltsaltsaltsalt -id -t 3 -k 65536 -p 4 -l 32 -r < pw_raw" \
  -n agent-get "TARNU_AGENT_KEY=$getter $cli agent-get --vault plain.tarnu --service service-5.example.com" \
  -n agent-list "TARNU_AGENT_KEY=$lister $cli agent-list --vault plain.tarnu > /dev/null" \
  -n get "$cli get --vault plain.tarnu --service service-5.example.com < pw" >&2
hyperfine "${runs[@]}" --export-csv accept.csv --prepare "cp pending.orig pending.tarnu; cp anchor.orig pending.tarnu.audit-anchor.json; rm -f pending.tarnu.bak" \
  -n get-accepting-64 "$cli get --vault pending.tarnu --service service-5.example.com < pw" >&2

tail -q -n +2 agent.csv accept.csv | awk -F, '
  { mean[$1] = $2; order[n++] = $1 }
  END {
    printf "%-18s %10s %10s\n", "command", "mean (s)", "ratio"
    for (i = 0; i < n; i++) {
      c = order[i]; ref = mean["argon2"]; label = "x argon2"
      if (c == "get-accepting-64") { ref = mean["get"]; label = "x get" }
      printf "%-18s %10.3f %10.3f %s\n", c, mean[c], mean[c] / ref, label
    }
  }'
