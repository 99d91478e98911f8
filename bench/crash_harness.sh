#!/usr/bin/env bash
# Kills real `tarnu_cli add` processes at random moments of their saves and
# counts what the kills leave behind.
#
# Usage: bench/crash_harness.sh TARNU_CLI [ROUNDS=200] [SEED_ENTRIES=2000] [RANDOM_SEED]
#
# Each round starts `tarnu_cli add` on one vault V, sends it SIGKILL after a
# random delay drawn around the time an uninterrupted add takes (so most kills
# land in or near the save), and then checks:
#   - V opens (`tarnu_cli list --vault V`),
#   - V.bak opens (`tarnu_cli list --vault V.bak`), when it exists,
#   - the entry is in V whenever the killed process had printed "Saved",
#   - whether V.lock was left behind (counted, then removed so the next round
#     does not wait for it to go stale),
#   - how many .vault-*.tmp temporaries are in V's directory.
# At the end every entry any round reported saved must be in V.
# SEED_ENTRIES entries are put in first (with bench/make_vault from the same
# build, when it was built) so that a save takes long enough to be hit.
# Exit status: 0 when the vault, the backup and every reported entry were always
# fine; 1 otherwise. Leftover locks and temporaries are reported, not judged.
set -uo pipefail

cli="${1:?usage: crash_harness.sh TARNU_CLI [ROUNDS] [SEED_ENTRIES] [RANDOM_SEED]}"
rounds="${2:-200}"
seed_entries="${3:-2000}"
RANDOM="${4:-$$}"
cli="$(cd "$(dirname "$cli")" && pwd)/$(basename "$cli")"
[ -x "$cli" ] || { echo "not an executable: $cli" >&2; exit 2; }
make_vault="$(dirname "$cli")/bench/make_vault"

work="$(mktemp -d)"
# CRASH_HARNESS_KEEP=1 keeps the working directory for a look afterwards.
if [ "${CRASH_HARNESS_KEEP:-0}" = 1 ]; then echo "working in $work" >&2; else trap 'rm -rf "$work"' EXIT; fi
cd "$work" || exit 2
pw="correct horse battery"
vault="$work/vault.tarnu"
printf '%s\n' "$pw" > pw

now_ms() { date +%s%3N; }
opens() { "$cli" list --vault "$1" < pw > /dev/null 2>&1; }

if [ "$seed_entries" -gt 0 ] && [ -x "$make_vault" ]; then
  "$make_vault" "$vault" "$seed_entries" "$pw" || exit 2
else
  seed_entries=0
fi
printf '%s\nseed\n' "$pw" > in_seed
"$cli" add --vault "$vault" --service seed < in_seed > /dev/null 2>&1 || { echo "cannot create the vault" >&2; exit 2; }

# The time an uninterrupted add takes (the middle of three), to aim the kills.
times=()
for t in 1 2 3; do
  printf '%s\ntiming%s\n' "$pw" "$t" > in_timing
  start=$(now_ms)
  "$cli" add --vault "$vault" --service "timing$t" < in_timing > /dev/null 2>&1 || {
    echo "an uninterrupted add failed" >&2; exit 2; }
  times+=($(( $(now_ms) - start )))
done
full=$(printf '%s\n' "${times[@]}" | sort -n | sed -n 2p)
[ "$full" -gt 0 ] || full=1
# "Saved" must reach the file the moment it is printed, or a kill just after
# the save would hide it.
linebuf=()
command -v stdbuf > /dev/null && linebuf=(stdbuf -oL -eL)

vault_ok=0 vault_bad=0 bak_ok=0 bak_bad=0 bak_missing=0
saved=0 saved_missing=0 killed_before_saved=0 finished=0
locks_left=0 rounds_with_tmp=0 max_tmp=0 kills_leaving_tmp=0
saved_names=()

for ((i = 1; i <= rounds; i++)); do
  svc="crash$i"
  printf '%s\npw%s\n' "$pw" "$i" > in_add
  tmp_before=$(find "$work" -maxdepth 1 -name '.vault-*.tmp' | sort)
  "${linebuf[@]}" "$cli" add --vault "$vault" --service "$svc" < in_add > out 2>&1 &
  pid=$!
  # Uniform over 30%..130% of an uninterrupted add, in milliseconds.
  delay=$(( full * 3 / 10 + (RANDOM * 32768 + RANDOM) % (full + 1) ))
  sleep "$(printf '%d.%03d' $((delay / 1000)) $((delay % 1000)))"
  if kill -KILL "$pid" 2>/dev/null; then :; fi
  wait "$pid" 2>/dev/null
  status=$?
  [ "$status" -eq 0 ] && finished=$((finished + 1))

  if [ -e "$vault.lock" ]; then
    locks_left=$((locks_left + 1))
    rm -f "$vault.lock"
  fi
  ntmp=$(find "$work" -maxdepth 1 -name '.vault-*.tmp' | wc -l)
  [ "$ntmp" -gt 0 ] && rounds_with_tmp=$((rounds_with_tmp + 1))
  if [ -n "$(comm -13 <(printf '%s\n' "$tmp_before") <(find "$work" -maxdepth 1 -name '.vault-*.tmp' | sort))" ]; then
    kills_leaving_tmp=$((kills_leaving_tmp + 1))
  fi
  [ "$ntmp" -gt "$max_tmp" ] && max_tmp=$ntmp

  if opens "$vault"; then vault_ok=$((vault_ok + 1)); else
    vault_bad=$((vault_bad + 1)); echo "round $i: the vault does not open" >&2; fi
  if [ -e "$vault.bak" ]; then
    if opens "$vault.bak"; then bak_ok=$((bak_ok + 1)); else
      bak_bad=$((bak_bad + 1)); echo "round $i: the backup does not open" >&2; fi
  else
    bak_missing=$((bak_missing + 1))
  fi
  if grep -q "Saved $svc" out; then
    saved=$((saved + 1))
    saved_names+=("$svc")
    if ! "$cli" get --vault "$vault" --service "$svc" < pw > /dev/null 2>&1; then
      saved_missing=$((saved_missing + 1)); echo "round $i: $svc reported saved but missing" >&2
    fi
  else
    killed_before_saved=$((killed_before_saved + 1))
  fi
done

"$cli" list --vault "$vault" < pw > final_list 2>&1
final_missing=0
for svc in "${saved_names[@]}"; do
  grep -q "$svc\b" final_list || { final_missing=$((final_missing + 1)); echo "at the end: $svc missing" >&2; }
done
left_tmp=$(find "$work" -maxdepth 1 -name '.vault-*.tmp' | wc -l)

cat <<EOF
rounds:                           $rounds (seed entries $seed_entries, uninterrupted add ${full} ms, kills at $((full * 3 / 10))..$((full * 13 / 10)) ms)
vault opens after the round:      $vault_ok / $rounds   (does not open: $vault_bad)
V.bak opens after the round:      $bak_ok   (does not open: $bak_bad, absent: $bak_missing)
processes that printed "Saved":   $saved   (missing from the vault: $saved_missing)
killed before "Saved":            $killed_before_saved   (exited on their own: $finished)
reported entries at the end:      $(( ${#saved_names[@]} - final_missing )) / ${#saved_names[@]} present
V.lock left by a kill:            $locks_left rounds
kills that left a new .vault-*.tmp: $kills_leaving_tmp
.vault-*.tmp present after round: $rounds_with_tmp rounds (most at once: $max_tmp, at the end: $left_tmp;
                                  a later save removes them once older than the stale-lock time)
EOF
[ "$vault_bad" -eq 0 ] && [ "$bak_bad" -eq 0 ] && [ "$saved_missing" -eq 0 ] && [ "$final_missing" -eq 0 ]
