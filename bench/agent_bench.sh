#!/usr/bin/env bash
# Agent benchmarks of tarnu_cli on a 10,000-entry vault, taking turns run by
# run (bench/interleave.py) with the bare Argon2id derivation (t=3, m=64 MiB,
# p=4) and a plain human get:
#   agent-get (scope get:*)        target ≤ 1.25 × argon2
#   agent-list (scope list)        target ≤ 1.5 × argon2
#   human get accepting 64 pending target ≤ 1.05 × get on the same vault
#     (measured on the 10,000-entry vault and on a 10-entry one)
# Usage: bench/agent_bench.sh [build-dir]   (default: build); RUNS turns (15)
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
build="$(cd "${1:-$root/build}" && pwd)"
cli="$build/tarnu_cli"
make_vault="$build/bench/make_vault"
make_pending="$build/bench/make_pending"
[ -x "$cli" ] && [ -x "$make_vault" ] && [ -x "$make_pending" ] || { echo "build first (tarnu_cli make_vault make_pending)" >&2; exit 2; }
command -v python3 >/dev/null && command -v argon2 >/dev/null || { echo "needs python3 and argon2" >&2; exit 2; }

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
# The human reads a copy of its own: the agents' calls append to the audit log
# beside theirs, which the next human unlock would seal with a save.
cp v.tarnu human.tarnu; cp v.tarnu.audit-anchor.json human.tarnu.audit-anchor.json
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

# Every command takes turns with the others run by run (bench/interleave.py),
# so the machine's drift falls on all of them alike; standard input comes
# from files, and each acceptance starts from the same 64 pending records
# (copied and written out to the disk before the run, so the run's own sync
# does not wait for the copy's).
export BENCH_GETTER_TOKEN="$getter" BENCH_LISTER_TOKEN="$lister"
cat > agents.json <<EOF
[{"name": "argon2", "command": "argon2 saltsaltsaltsalt -id -t 3 -k 65536 -p 4 -l 32 -r < pw_raw"},
 {"name": "agent-get", "ref": "argon2",
  "env_from": {"TARNU_AGENT_KEY": "BENCH_GETTER_TOKEN"}, "command": "$cli agent-get --vault plain.tarnu --service service-5.example.com"},
 {"name": "agent-list", "ref": "argon2",
  "env_from": {"TARNU_AGENT_KEY": "BENCH_LISTER_TOKEN"}, "command": "$cli agent-list --vault plain.tarnu"},
 {"name": "get", "ref": "argon2",
  "command": "$cli get --vault human.tarnu --service service-5.example.com < pw"},
 {"name": "get-accepting-64", "ref": "get",
  "prepare": "cp pending.orig pending.tarnu; cp anchor.orig pending.tarnu.audit-anchor.json; rm -f pending.tarnu.bak; sync",
  "command": "$cli get --vault pending.tarnu --service service-5.example.com < pw"},
 {"name": "get-small", "ref": "argon2",
  "command": "$cli get --vault small_plain.tarnu --service service-5.example.com < pw"},
 {"name": "get-small-accepting-64", "ref": "get-small",
  "prepare": "cp small_pending.orig small_pending.tarnu; cp small_anchor.orig small_pending.tarnu.audit-anchor.json; rm -f small_pending.tarnu.bak; sync",
  "command": "$cli get --vault small_pending.tarnu --service service-5.example.com < pw"}]
EOF
python3 "$root/bench/interleave.py" agents.json "${RUNS:-15}"
