#!/usr/bin/env bash
# Agent benchmarks of tarnu_cli on a 10,000-entry vault, measured with
# hyperfine against the bare Argon2id derivation (t=3, m=64 MiB, p=4) and a
# plain human get:
#   agent-get (scope get:*)        target ≤ 1.25 × argon2
#   agent-list (scope list)        target ≤ 1.5 × argon2
#   human get accepting 64 pending target ≤ 1.05 × get on the same vault
#     (measured on the 10,000-entry vault and on a 10-entry one)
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

# The same human acceptance on a 10-entry vault: there the save that every
# acceptance ends with is small, so the figure is the acceptance's own cost.
"$make_vault" small.tarnu 10 "$pw"
small_writer="$("$cli" agent-enroll --vault small.tarnu --agent-id writer --scopes write < pw | tail -n 1)"
cp small.tarnu small_plain.tarnu; cp small.tarnu.audit-anchor.json small_plain.tarnu.audit-anchor.json
cp small.tarnu.audit-anchor.json small_anchor.orig
TARNU_AGENT_KEY="$small_writer" "$make_pending" small.tarnu 64
rm -f small.tarnu.audit.jsonl
cp small.tarnu small_pending.orig

# Every command through `sh -c 'exec …'` with -N (the same start-up for all,
# no shell left running), interleaved in rounds so the machine's drift falls
# on all of them alike; standard input comes from files.
printf '#!/bin/sh\ncp pending.orig pending.tarnu; cp anchor.orig pending.tarnu.audit-anchor.json; rm -f pending.tarnu.bak\ncp small_pending.orig small_pending.tarnu; cp small_anchor.orig small_pending.tarnu.audit-anchor.json; rm -f small_pending.tarnu.bak\n' > restore
chmod +x restore
for round in $(seq 1 "${ROUNDS:-3}"); do
  hyperfine -N --warmup 1 --runs "${RUNS:-6}" --style basic --export-csv "agent$round.csv" --prepare "$work/restore" \
    -n argon2 "sh -c 'exec argon2 saltsaltsaltsalt -id -t 3 -k 65536 -p 4 -l 32 -r < pw_raw'" \
    -n agent-get "sh -c 'TARNU_AGENT_KEY=$getter exec \"$cli\" agent-get --vault plain.tarnu --service service-5.example.com'" \
    -n agent-list "sh -c 'TARNU_AGENT_KEY=$lister exec \"$cli\" agent-list --vault plain.tarnu > /dev/null'" \
    -n get "sh -c 'exec \"$cli\" get --vault plain.tarnu --service service-5.example.com < pw'" \
    -n get-accepting-64 "sh -c 'exec \"$cli\" get --vault pending.tarnu --service service-5.example.com < pw'" \
    -n get-small "sh -c 'exec \"$cli\" get --vault small_plain.tarnu --service service-5.example.com < pw'" \
    -n get-small-accepting-64 "sh -c 'exec \"$cli\" get --vault small_pending.tarnu --service service-5.example.com < pw'" >&2
done

# Means and medians over every round (hyperfine's median of each round,
# averaged), each against its reference.
tail -q -n +2 agent*.csv | awk -F, '
  { if (!($1 in sum)) order[n++] = $1; sum[$1] += $2; med[$1] += $4; k[$1]++ }
  END {
    printf "%-24s %9s %9s %9s %s\n", "command", "mean (s)", "median", "ratio", "(of means; of medians)"
    for (i = 0; i < n; i++) {
      c = order[i]; ref = "argon2"
      if (c == "get-accepting-64") ref = "get"
      if (c == "get-small-accepting-64") ref = "get-small"
      m = sum[c] / k[c]; d = med[c] / k[c]
      printf "%-24s %9.3f %9.3f %9.3f %.3f x %s\n", c, m, d, m / (sum[ref] / k[ref]), d / (med[ref] / k[ref]), ref
    }
  }'
