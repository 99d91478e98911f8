#!/usr/bin/env bash
# Whole-process benchmarks of tarnu_cli against the bare Argon2id derivation
# with the vault's parameters (t=3, m=64 MiB, p=4), measured with hyperfine.
# Usage: bench/run_bench.sh [build-dir]   (default: build)
# Prints a table of mean times and ratios; run it on a quiet machine.
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
build="$(cd "${1:-$root/build}" && pwd)"
cli="$build/tarnu_cli"
make_vault="$build/bench/make_vault"
make_audit_log="$build/bench/make_audit_log"
make_v2_vault="$build/bench/make_v2_vault"
[ -x "$cli" ] && [ -x "$make_vault" ] && [ -x "$make_audit_log" ] && [ -x "$make_v2_vault" ] || { echo "build first: scripts/setup.sh" >&2; exit 2; }
command -v hyperfine >/dev/null && command -v argon2 >/dev/null || {
  echo "needs hyperfine and argon2 (scripts/setup.sh installs them)" >&2; exit 2; }

# shellcheck source=bench/bench_common.sh
. "$root/bench/bench_common.sh"

echo "Preparing vaults of 10, 1000 and 10000 entries…" >&2
for n in 10 1000 10000; do "$make_vault" "v$n.tarnu" "$n" "$pw"; rm -f "v$n.tarnu.bak"; done
cp v10000.tarnu v10000.orig
# The same size of vault with ten "get:*" agents: every save issues ten bundles
# that each hold every entry's password key and metadata.
"$make_vault" agents10.tarnu 10000 "$pw" 10; rm -f agents10.tarnu.bak
cp agents10.tarnu agents10.orig
# The same vault beside agent audit logs of 10,000 and 100,000 records; one
# unlock seals each log's head, as the first human unlock after agents ran would.
# agent-audit is measured beside the 100,000-record log on the 10-entry vault,
# so the figure is the log's cost rather than the unlock of a large vault.
cp v10.tarnu audit100k.tarnu
for lines in 10000 100000; do
  cp v10000.orig "log$lines.tarnu"
  "$make_audit_log" "log$lines.tarnu" "$lines" "$pw"
  "$cli" get --vault "log$lines.tarnu" --service service-5.example.com < pw >/dev/null 2>&1
done
"$make_audit_log" audit100k.tarnu 100000 "$pw"
"$cli" get --vault audit100k.tarnu --service service-5.example.com < pw >/dev/null 2>&1

# A Chrome export of 10,000 rows that do not collide with the vault's entries.
{
  echo "name,url,username,password,note"
  for i in $(seq 1 10000); do
    echo "site$i.example.org,https://site$i.example.org/login,user$i@example.org,Pw-$i-xq!,\"note, $i\""
  done
} > chrome.csv

# Backup packages of the 10,000-entry vault: this device enrolled and a
# recovery phrase set (typed back through a coprocess), one package exported.
export TARNU_DEVICE_KEYS="$work/device-keys.json"
cp v10000.orig bak10000.tarnu
"$cli" device-init >/dev/null 2>&1
"$cli" device-enroll --self --vault bak10000.tarnu < pw >/dev/null 2>&1
coproc SETUP { "$cli" recovery-setup --vault bak10000.tarnu 2>/dev/null; }
printf '%s\n' "$pw" >&"${SETUP[1]}"
for _ in 1 2 3 4; do IFS= read -r phrase <&"${SETUP[0]}"; done
printf '%s\n' "$phrase" >&"${SETUP[1]}"
wait "$SETUP_PID" || { echo "recovery set-up for the backup benchmark failed" >&2; exit 1; }
"$cli" backup-export --vault bak10000.tarnu --file bak10000.tarnubak < pw >/dev/null
fp=$("$cli" device-card 2>&1 >/dev/null | sed -n 's/^Fingerprint (compare out-of-band): //p')
mkdir -p fresh

runs=(--warmup 1 --runs "${RUNS:-10}" --style basic)
hyperfine "${runs[@]}" --export-csv times.csv \
  -n argon2 "argon2 saltsaltsaltsalt -id -t 3 -k 65536 -p 4 -l 32 -r < pw_raw" \
  -n get-10 "$cli get --vault v10.tarnu --service service-5.example.com < pw" \
  -n get-1000 "$cli get --vault v1000.tarnu --service service-5.example.com < pw" \
  -n get-10000 "$cli get --vault v10000.tarnu --service service-5.example.com < pw" \
  -n list-10000 "$cli list --vault v10000.tarnu < pw" \
  -n search-10000 "$cli search --query 'service-99' --vault v10000.tarnu < pw" \
  -n get-10000-log10k "$cli get --vault log10000.tarnu --service service-5.example.com < pw" \
  -n get-10000-log100k "$cli get --vault log100000.tarnu --service service-5.example.com < pw" \
  -n agent-audit-100k "$cli agent-audit --vault audit100k.tarnu < pw > /dev/null" \
  -n backup-export-10000 "$cli backup-export --vault bak10000.tarnu --file out.tarnubak < pw > /dev/null" \
  -n backup-inspect-10000 "$cli backup-inspect --file bak10000.tarnubak > /dev/null" >&2
hyperfine "${runs[@]}" --export-csv backup_import.csv --prepare "rm -rf fresh; mkdir fresh" \
  -n backup-import-10000 "$cli backup-import --file bak10000.tarnubak --vault fresh/v.tarnu --expect-fingerprint $fp > /dev/null" >&2
# `add` with and without the ten agents, and the bare derivation, taking
# turns run by run (bench/interleave.py), so a shared machine's drift falls
# on all three alike. Each copy of a fixture is written out to the disk before
# the run (`sync`), so the run's own sync does not wait for the copy's.
cat > add_pair.json <<EOF
[{"name": "argon2", "command": "argon2 saltsaltsaltsalt -id -t 3 -k 65536 -p 4 -l 32 -r < pw_raw"},
 {"name": "add-10000", "ref": "argon2", "prepare": "cp v10000.orig v10000.tarnu; sync",
  "command": "$cli add --vault v10000.tarnu --service new.example.com < pw_add"},
 {"name": "add-10000-agents10", "ref": "add-10000",
  "prepare": "cp agents10.orig agents10.tarnu; rm -f agents10.tarnu.bak; sync",
  "command": "$cli add --vault agents10.tarnu --service new.example.com < pw_add"}]
EOF
python3 "$root/bench/interleave.py" add_pair.json "${ADD_RUNS:-15}" > add_pair.txt
hyperfine "${runs[@]}" --export-csv import.csv --prepare "cp v10000.orig v10000.tarnu" \
  -n import-10000 "$cli import --vault v10000.tarnu --file chrome.csv < pw" >&2
# list on the vault the import produced (20,000 entries)
cp v10000.orig v10000.tarnu && "$cli" import --vault v10000.tarnu --file chrome.csv < pw >/dev/null 2>&1
hyperfine "${runs[@]}" --export-csv list20k.csv \
  -n list-after-import "$cli list --vault v10000.tarnu < pw" >&2

# Migration of a 10,000-entry vault of the older format 2 by its first unlock
# (`get`): one Argon2id with the vault's parameters, the old contents read,
# fresh v3 keys for every entry, ".v2.bak" and the first v3 file written. The
# file is put back before every run; the bare derivation takes turns with it.
"$make_v2_vault" v2_10000.orig 10000 "$pw"
cat > migrate.json <<EOF
[{"name": "argon2", "command": "argon2 saltsaltsaltsalt -id -t 3 -k 65536 -p 4 -l 32 -r < pw_raw"},
 {"name": "migrate-v2-10000", "ref": "argon2",
  "prepare": "cp v2_10000.orig v2_10000.tarnu; rm -f v2_10000.tarnu.bak v2_10000.tarnu.v2.bak v2_10000.tarnu.audit-anchor.json; sync",
  "command": "$cli get --vault v2_10000.tarnu --service service-5.example.com < pw"}]
EOF
python3 "$root/bench/interleave.py" migrate.json "${MIGRATE_RUNS:-15}" > migrate.txt
# Folder sync over the 10,000-entry vault: a push of a changed vault (each run
# publishes the other of two vault states), and a status once in step. The
# chain's cost: status of a 10-entry vault whose folder holds 1 commit and one
# whose folder holds 1,000 (made by pushing the log-only changes of a 10-entry
# vault, which needs no key derivation).
# The device identity made for the backup rows above signs the pushes too.
cp v10000.orig sync.tarnu
cp v10000.orig sync.changed && "$cli" add --vault sync.changed --service changed.example.com < pw_add >/dev/null 2>&1
rm -f sync.changed.bak
mkdir -p folder10k folder1 folder1000
"$cli" sync-configure --vault sync.tarnu --folder folder10k >/dev/null
"$cli" sync-push --vault sync.tarnu >/dev/null
# The copy's dirty pages are written out before each run (`sync`), so a run's
# own fsync does not wait for the preparation's.
toggle="if cmp -s sync.tarnu v10000.orig; then cp sync.changed sync.tarnu; else cp v10000.orig sync.tarnu; fi; sync"
hyperfine "${runs[@]}" --export-csv sync_push.csv --prepare "$toggle" \
  -n sync-push-10000 "$cli sync-push --vault sync.tarnu" >&2
"$cli" sync-push --vault sync.tarnu >/dev/null
for n in 1 1000; do
  cp v10.tarnu "chain$n.tarnu"
  "$cli" sync-configure --vault "chain$n.tarnu" --folder "folder$n" >/dev/null
  for i in $(seq 1 "$n"); do
    echo "$i" >> "chain$n.tarnu.audit.jsonl"
    "$cli" sync-push --vault "chain$n.tarnu" >/dev/null
  done
done
hyperfine "${runs[@]}" --export-csv sync_status.csv \
  -n sync-status-10000 "$cli sync-status --vault sync.tarnu" \
  -n sync-status-chain1 "$cli sync-status --vault chain1.tarnu" \
  -n sync-status-chain1000 "$cli sync-status --vault chain1000.tarnu" >&2
# Pull of a changed 10,000-entry vault by a second installation: before each
# run the first one publishes the other of its two vault states, so every run
# verifies a new head bundle against its commit, snapshots the local files and
# installs it. The bare derivation is measured beside it in alternating
# rounds.
"$cli" sync-configure --vault pull.tarnu --folder folder10k >/dev/null
"$cli" sync-pull --vault pull.tarnu >/dev/null
printf '#!/bin/sh\n%s\nexec "%s" sync-push --vault sync.tarnu >/dev/null\n' "$toggle" "$cli" > next_head
chmod +x next_head
for round in $(seq 1 "${PULL_ROUNDS:-5}"); do
  hyperfine -N --warmup 1 --runs "${PULL_RUNS:-4}" --style basic --export-csv "pull$round.csv" \
    --prepare true --prepare "$work/next_head" \
    -n argon2-sh "sh -c 'exec argon2 saltsaltsaltsalt -id -t 3 -k 65536 -p 4 -l 32 -r < pw_raw'" \
    -n sync-pull-10000 "sh -c 'exec \"$cli\" sync-pull --vault pull.tarnu > /dev/null'" >&2
done

# The desktop window over 10,000 entries (built with -DTARNU_BUILD_GUI=ON).
if [ -x "$build/bench/gui_bench" ]; then
  echo "Desktop window, 10,000 entries:" >&2
  QT_QPA_PLATFORM=offscreen "$build/bench/gui_bench" 10000 1>&2 2>/dev/null
fi

tail -q -n +2 times.csv import.csv list20k.csv backup_import.csv sync_push.csv sync_status.csv | awk -F, '
  { mean[$1] = $2; order[n++] = $1 }
  END {
    base = mean["argon2"]
    printf "%-18s %10s %10s\n", "command", "mean (s)", "ratio"
    for (i = 0; i < n; i++) {
      c = order[i]; ref = base; label = "x argon2"
      if (c == "list-10000" || c == "search-10000" || c ~ /^get-10000-log/) { ref = mean["get-10000"]; label = "x get-10000" }
      if (c == "import-10000") { ref = mean["list-after-import"]; label = "x list-after-import" }
      if (c == "sync-status-chain1000") {
        printf "%-18s %10.3f %10.3f %s\n", c, mean[c], mean[c] - mean["sync-status-chain1"], "s over sync-status-chain1"
        continue
      }
      printf "%-18s %10.3f %10.3f %s\n", c, mean[c], mean[c] / ref, label
    }
  }'
echo "Taking turns run by run:"
cat add_pair.txt
tail -n +2 migrate.txt
# The pull rounds, the same way.
tail -q -n +2 pull*.csv | awk -F, '
  { sum[$1] += $2; n[$1]++ }
  END {
    base = sum["argon2-sh"] / n["argon2-sh"]
    printf "%-18s %10.3f %10.3f %s\n", "argon2-sh", base, 1, "(beside sync-pull)"
    m = sum["sync-pull-10000"] / n["sync-pull-10000"]
    printf "%-18s %10.3f %10.3f %s\n", "sync-pull-10000", m, m / base, "x argon2-sh"
  }'
