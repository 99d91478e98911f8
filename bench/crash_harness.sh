#!/usr/bin/env bash
# Kills real tarnu_cli processes (and the agent submitter bench/make_pending)
# at random moments of their writes and counts what the kills leave behind.
#
# Usage: bench/crash_harness.sh TARNU_CLI [KILLS=200] [SEED_ENTRIES=2000] [RANDOM_SEED] [OPERATIONS]
#
# OPERATIONS is a comma-separated list; by default all of them, the kills
# spread over them in turn:
#   add               `add` of one entry
#   sync-pull         a pull that takes a newer vault from the sync folder
#   backup-import     `backup-import` of a package over an existing vault
#   migration         the first human unlock (`list`) of a format-2 vault
#   agent-submit      an agent with "write" submitting an entry (make_pending)
#   agent-enroll      `agent-enroll` of an agent with get:*
#   agent-revoke      `agent-revoke` of an agent with get:*
#   unlock-seal       a human unlock (`list`) that seals what an agent logged
#   agent-audit-reset `agent-audit-reset`
#
# Each operation's starting files are made once (a vault of SEED_ENTRIES
# entries, from bench/make_vault of the same build, so that a write takes long
# enough to be hit) and copied afresh for every kill. An uninterrupted run on
# three copies gives the time the kills aim at (30–130 % of it) and what the
# vault holds after the operation; every later run that ends before its kill
# moves that time towards its own, as the machine's load drifts. The process
# runs under `timeout -s KILL`. Each kill is then followed by:
#   1. every file's times set back by twice the stale-lock time, as if the
#      next program started that much later (what a save removes must be older
#      than that; the harness does not wait the minute out), and a count of
#      the files the kill left that the program does not keep (as in 5, the
#      lock aside),
#   2. `list` of V: does the vault open, and does it hold every entry of the
#      state before or of the state after the operation (all of the latter when
#      the killed process had reported its success)? The entries missing from
#      the nearer of the two are "lost",
#   3. `list` of a copy of V.bak, when there is one (outside the vault's
#      folder, so that reading it writes nothing there; a generation that had
#      sealed an audit log opens there only after `agent-audit-reset`),
#   4. the next save, `add` of another entry,
#   5. the files left in V's folder and in V.snapshots/ that are none of the
#      program's named files (the vault, its backup, sidecars, snapshots, files
#      set aside): stray temporaries, locks, anything else.
# It prints one table row per operation. Exit status: 0 when every vault and
# backup opened, no entry was lost and nothing stray was left; 1 otherwise.
# CRASH_HARNESS_KEEP=1 keeps the working directory.
set -uo pipefail

cli="${1:?usage: crash_harness.sh TARNU_CLI [KILLS] [SEED_ENTRIES] [RANDOM_SEED] [OPERATIONS]}"
kills="${2:-200}"
seed_entries="${3:-2000}"
RANDOM="${4:-$$}"
all_ops="add,sync-pull,backup-import,migration,agent-submit,agent-enroll,agent-revoke,unlock-seal,agent-audit-reset"
IFS=, read -r -a ops <<< "${5:-$all_ops}"
cli="$(cd "$(dirname "$cli")" && pwd)/$(basename "$cli")"
[ -x "$cli" ] || { echo "not an executable: $cli" >&2; exit 2; }
bench_bin="$(dirname "$cli")/bench"
command -v timeout > /dev/null || { echo "needs timeout (coreutils)" >&2; exit 2; }
for tool in make_vault make_v2_vault make_pending; do
  [ -x "$bench_bin/$tool" ] || { echo "needs $bench_bin/$tool (built with the CLI)" >&2; exit 2; }
done

work="$(mktemp -d)"
if [ "${CRASH_HARNESS_KEEP:-0}" = 1 ]; then echo "working in $work" >&2; else trap 'rm -rf "$work"' EXIT; fi
cd "$work" || exit 2
pw="correct horse battery"
printf '%s\n' "$pw" > pw
printf '%s\ncrash-pw\n' "$pw" > in_add
stale_back=120  # seconds: twice VAULT_LOCK_STALE
linebuf=()
command -v stdbuf > /dev/null && linebuf=(stdbuf -oL -eL)

now_ms() { date +%s%3N; }
die() { echo "setup: $*" >&2; exit 2; }
# The services a vault lists, sorted; status 1 when it does not open.
services() { "$cli" list --vault "$1" < pw 2> "${2:-/dev/null}" | sed -n 's/^- \([^ ]*\) .*/\1/p' | sort; return "${PIPESTATUS[0]}"; }
# Runs the CLI for a template being made, with its own device keys.
tcli() { local t="$1"; shift; TARNU_DEVICE_KEYS="$t/home/keys.json" HOME="$t/home" "$cli" "$@"; }
token_of() { sed -n 's/^\(tnag1\.[^ ]*\)$/\1/p' "$1" | head -1; }

# recovery-setup through a FIFO: the phrase is read from what the CLI shows
# and typed back.
recovery_setup() {
  local t="$1" fifo="$work/rs_in"
  rm -f "$fifo" rs_out
  mkfifo "$fifo"
  tcli "$t" recovery-setup --vault "$t/v/vault.tarnu" < "$fifo" > rs_out 2> rs_err &
  local pid=$!
  exec 3> "$fifo"
  printf '%s\n' "$pw" >&3
  for _ in $(seq 1 400); do grep -q "Re-type the phrase to verify" rs_out && break; sleep 0.05; done
  printf '%s\n' "$(sed -n '/RECOVERY PHRASE (shown once):/{n;p;q}' rs_out)" >&3
  exec 3>&-
  wait "$pid" || die "recovery-setup: $(cat rs_err)"
}

# ---- The operations, each with the files it starts from ($work/tpl/OP/v/vault.tarnu
# and its home/). run_OP ROUND_DIR replaces the shell it runs in (call it in a
# subshell) with the process, started through "${killer[@]}": nothing, or
# `timeout -s KILL DELAY`, which SIGKILLs it after DELAY seconds. done_OP is
# what the process prints once its work is done, besides ending with status 0.
killer=()

seeded_vault() {  # $1 template dir, [$2 agents with get:*]
  mkdir -p "$1/v" "$1/home"
  "$bench_bin/make_vault" "$1/v/vault.tarnu" "$seed_entries" "$pw" ${2:+"$2"} || die "make_vault"
}

setup_add() { seeded_vault "$1"; }
run_add() { exec "${killer[@]}" "${linebuf[@]}" "$cli" add --vault "$1/v/vault.tarnu" --service crash < in_add; }
done_add="Saved crash"

setup_sync-pull() {
  local t="$1" a="$work/sync-a"
  mkdir -p "$work/shared" "$t/v" "$t/home"
  seeded_vault "$a"
  tcli "$a" device-init --label a > /dev/null 2>&1 || die "device-init a"
  tcli "$a" sync-configure --vault "$a/v/vault.tarnu" --folder "$work/shared" > /dev/null 2>&1 || die "sync-configure a"
  tcli "$a" sync-push --vault "$a/v/vault.tarnu" > /dev/null 2>&1 || die "sync-push a"
  tcli "$t" device-init --label b > /dev/null 2>&1 || die "device-init b"
  tcli "$t" sync-configure --vault "$t/v/vault.tarnu" --folder "$work/shared" > /dev/null 2>&1 || die "sync-configure b"
  tcli "$t" sync-pull --vault "$t/v/vault.tarnu" > /dev/null 2>&1 || die "first sync-pull b"
  printf '%s\nremote-pw\n' "$pw" | tcli "$a" add --vault "$a/v/vault.tarnu" --service remote-new > /dev/null 2>&1 || die "add a"
  tcli "$a" sync-push --vault "$a/v/vault.tarnu" > /dev/null 2>&1 || die "second sync-push a"
}
run_sync-pull() { TARNU_DEVICE_KEYS="$1/home/keys.json" HOME="$1/home" exec "${killer[@]}" "${linebuf[@]}" "$cli" sync-pull --vault "$1/v/vault.tarnu" < /dev/null; }
done_sync_pull='"result": "pulled"'

setup_backup-import() {
  local t="$1" v="$1/v/vault.tarnu"
  seeded_vault "$t"
  tcli "$t" device-init --label here > /dev/null 2>&1 || die "device-init"
  tcli "$t" device-enroll --vault "$v" --self < pw > /dev/null 2>&1 || die "device-enroll"
  recovery_setup "$t"
  tcli "$t" backup-export --vault "$v" --file "$work/package.tarnubak" < pw > /dev/null 2>&1 || die "backup-export"
  printf '%s\nlater-pw\n' "$pw" | tcli "$t" add --vault "$v" --service after-export > /dev/null 2>&1 || die "add"
}
run_backup-import() {
  TARNU_DEVICE_KEYS="$1/home/keys.json" HOME="$1/home" exec "${killer[@]}" "${linebuf[@]}" "$cli" backup-import \
    --vault "$1/v/vault.tarnu" --file "$work/package.tarnubak" < pw
}
done_backup_import="Backup imported"

setup_migration() {
  mkdir -p "$1/v" "$1/home"
  "$bench_bin/make_v2_vault" "$1/v/vault.tarnu" "$seed_entries" "$pw" || die "make_v2_vault"
}
run_migration() { exec "${killer[@]}" "${linebuf[@]}" "$cli" list --vault "$1/v/vault.tarnu" < pw; }
done_migration="entries)"

setup_agent-submit() {
  seeded_vault "$1"
  tcli "$1" agent-enroll --vault "$1/v/vault.tarnu" --agent-id writer --scopes write < pw > enroll_out 2>&1 || die "agent-enroll"
  token_of enroll_out > "$1/token"
  [ -s "$1/token" ] || die "no token"
}
run_agent-submit() { TARNU_AGENT_KEY="$(cat "$1/token")" exec "${killer[@]}" "$bench_bin/make_pending" "$1/v/vault.tarnu" 1; }
done_agent_submit=""

setup_agent-enroll() { seeded_vault "$1"; }
run_agent-enroll() { exec "${killer[@]}" "${linebuf[@]}" "$cli" agent-enroll --vault "$1/v/vault.tarnu" --agent-id crash-bot --scopes 'list,get:*' < pw; }
done_agent_enroll="enrolled"

setup_agent-revoke() { seeded_vault "$1" 1; }
run_agent-revoke() { exec "${killer[@]}" "${linebuf[@]}" "$cli" agent-revoke --vault "$1/v/vault.tarnu" --agent-id bench-agent-0 < pw; }
done_agent_revoke="revoked"

# A vault whose agent has read since the last human unlock: the next one
# seals the log's head into the vault and refreshes the anchor.
agent_has_read() {
  local t="$1" v="$1/v/vault.tarnu"
  seeded_vault "$t"
  tcli "$t" agent-enroll --vault "$v" --agent-id reader --scopes 'list,get:*' < pw > enroll_out 2>&1 || die "agent-enroll"
  TARNU_AGENT_KEY="$(token_of enroll_out)" "$cli" agent-get --vault "$v" --service service-1.example.com \
    > /dev/null 2>&1 || die "agent-get"
}
setup_unlock-seal() { agent_has_read "$1"; }
run_unlock-seal() { exec "${killer[@]}" "${linebuf[@]}" "$cli" list --vault "$1/v/vault.tarnu" < pw; }
done_unlock_seal="entries)"

setup_agent-audit-reset() {
  agent_has_read "$1"
  "$cli" list --vault "$1/v/vault.tarnu" < pw > /dev/null 2>&1 || die "list"
}
run_agent-audit-reset() { exec "${killer[@]}" "${linebuf[@]}" "$cli" agent-audit-reset --vault "$1/v/vault.tarnu" < pw; }
done_agent_audit_reset="Audit log reset"

# The names the program gives the files it keeps beside V and in V.snapshots/.
kept_name='^vault\.tarnu(\.bak|\.audit\.jsonl|\.audit-anchor\.json|\.agentguard\.json|\.v2\.bak(\.[0-9]+)?|\.revocations\.json|\.sync\.json|\.backup-state\.json|\.pre-import-[0-9]+(\.[0-9]+)?|\.snapshots|(\.audit\.jsonl|\.audit-anchor\.json|\.sync\.json)\.suspect-[0-9]+(\.[0-9]+)?)?$'
snapshot_name='^[0-9]+-[0-9a-f]{12}(_[0-9]+)?\.json$'
strays_in() {  # prints the stray files of the vault folder $1
  find "$1" -mindepth 1 -maxdepth 1 -printf '%f\n' | grep -Ev "$kept_name"
  [ -d "$1/vault.tarnu.snapshots" ] &&
    find "$1/vault.tarnu.snapshots" -mindepth 1 -maxdepth 1 -printf 'vault.tarnu.snapshots/%f\n' |
      grep -Ev "^vault\.tarnu\.snapshots/${snapshot_name#^}"
  return 0
}

fresh_copy() { rm -rf "$work/round"; cp -a "$work/tpl/$1" "$work/round"; }
marker_of() { local m="done_${1//-/_}"; printf '%s' "${!m}"; }

declare -A full before_file after_file
echo "setting up: ${ops[*]} (seed entries $seed_entries)" >&2
for op in "${ops[@]}"; do
  declare -F "setup_$op" > /dev/null || { echo "unknown operation: $op" >&2; exit 2; }
  mkdir -p "$work/tpl/$op"
  "setup_$op" "$work/tpl/$op"
  fresh_copy "$op"
  services "$work/round/v/vault.tarnu" > "$work/tpl/$op.before" || die "$op: the starting vault does not open"
  times=()
  for t in 1 2 3; do
    fresh_copy "$op"
    start=$(now_ms)
    ( "run_$op" "$work/round" ) > out 2>&1 || die "$op: an uninterrupted run failed: $(tail -3 out)"
    times+=($(( $(now_ms) - start )))
    [ "$t" = 1 ] && { services "$work/round/v/vault.tarnu" > "$work/tpl/$op.after" || die "$op: no vault after a run"; }
  done
  full[$op]=$(printf '%s\n' "${times[@]}" | sort -n | sed -n 2p)
  [ "${full[$op]}" -gt 0 ] || full[$op]=1
  echo "  $op: uninterrupted ${full[$op]} ms, $(wc -l < "$work/tpl/$op.before") → $(wc -l < "$work/tpl/$op.after") entries" >&2
done

declare -A n_kills n_finished n_left n_bad n_bak_bad n_lost n_stray n_next_bad
for op in "${ops[@]}"; do
  n_kills[$op]=0 n_finished[$op]=0 n_left[$op]=0 n_bad[$op]=0 n_bak_bad[$op]=0 n_lost[$op]=0 n_stray[$op]=0 n_next_bad[$op]=0
done
missing() { comm -23 "$1" "$2" | wc -l; }  # lines of sorted $1 not in sorted $2

for ((i = 0; i < kills; i++)); do
  op="${ops[i % ${#ops[@]}]}"
  r="$work/round" v="$work/round/v/vault.tarnu"
  fresh_copy "$op"
  f=${full[$op]}
  delay=$(( f * 3 / 10 + (RANDOM * 32768 + RANDOM) % (f + 1) ))
  killer=(timeout -s KILL "$(printf '%d.%03d' $((delay / 1000)) $((delay % 1000)))")
  start=$(now_ms)
  # timeout ends itself with the same signal: the shell's report of that is
  # not wanted.
  { ( "run_$op" "$r" ) > out 2>&1; } 2> /dev/null
  status=$?
  elapsed=$(( $(now_ms) - start ))
  killer=()
  # A run that ended on its own says how long this operation takes now: the
  # machine's load drifts, and kills aimed at a stale time miss the writes.
  [ "$status" -ne 137 ] && full[$op]=$(( (3 * f + elapsed) / 4 ))
  n_kills[$op]=$(( n_kills[$op] + 1 ))
  marker="$(marker_of "$op")"
  reported=0
  [ "$status" -ne 137 ] && n_finished[$op]=$(( n_finished[$op] + 1 ))
  [ "$status" -eq 0 ] && reported=1
  [ -n "$marker" ] && grep -qF "$marker" out && reported=1

  # 1. The stale time passes. What the kill left besides a lock is counted.
  find "$r" -exec touch -h -d "@$(( $(date +%s) - stale_back ))" {} +
  left=$(strays_in "$r/v" | grep -cvx 'vault\.tarnu\.lock')
  n_left[$op]=$(( n_left[$op] + left ))
  # 2. The vault, and what it holds.
  if services "$v" list_err > now_list; then
    lost_after=$(missing "$work/tpl/$op.after" now_list)
    lost_before=$(missing "$work/tpl/$op.before" now_list)
    if [ "$reported" = 1 ] || [ "$lost_after" -lt "$lost_before" ]; then lost=$lost_after; else lost=$lost_before; fi
    if [ "$lost" -gt 0 ]; then
      n_lost[$op]=$(( n_lost[$op] + lost ))
      echo "kill $i ($op, ${delay} ms): $lost entries lost (reported done: $reported)" >&2
    fi
  else
    n_bad[$op]=$(( n_bad[$op] + 1 ))
    echo "kill $i ($op, ${delay} ms): the vault does not open: $(tr -d '\n' < list_err)" >&2
  fi
  # 3. The backup, read from a copy. The copy has no audit log beside it: a
  # generation that sealed one is opened the way a person opens it then, by
  # starting the log afresh (agent-audit-reset), which needs the whole file.
  if [ -e "$v.bak" ]; then
    rm -rf "$work/bakcheck" && mkdir "$work/bakcheck" && cp "$v.bak" "$work/bakcheck/vault.tarnu"
    if ! services "$work/bakcheck/vault.tarnu" list_err > /dev/null &&
       ! { "$cli" agent-audit-reset --vault "$work/bakcheck/vault.tarnu" < pw > /dev/null 2> list_err &&
           services "$work/bakcheck/vault.tarnu" list_err > /dev/null; }; then
      n_bak_bad[$op]=$(( n_bak_bad[$op] + 1 ))
      echo "kill $i ($op, ${delay} ms): V.bak does not open: $(tr -d '\n' < list_err)" >&2
    fi
  fi
  # 4. The next save.
  if ! printf '%s\nnext-pw\n' "$pw" | "$cli" add --vault "$v" --service next > next_out 2>&1; then
    n_next_bad[$op]=$(( n_next_bad[$op] + 1 ))
    echo "kill $i ($op, ${delay} ms): the next save failed: $(tail -1 next_out)" >&2
  fi
  # 5. What is left that the program does not keep.
  strays_in "$r/v" > strays
  if [ -s strays ]; then
    n_stray[$op]=$(( n_stray[$op] + $(wc -l < strays) ))
    echo "kill $i ($op, ${delay} ms): left after the next save: $(tr '\n' ' ' < strays)" >&2
  fi
done

echo
echo "$kills kills, $seed_entries seed entries, kills at 30–130 % of an uninterrupted run (the column: its time at the end)"
echo
echo "| operation | uninterrupted run | kills | finished before the kill | temporaries the kills left | vault does not open | V.bak does not open | lost entries | next save failed | stray files after the next save |"
echo "|---|---|---|---|---|---|---|---|---|---|"
failed=0
for op in "${ops[@]}"; do
  echo "| $op | ${full[$op]} ms | ${n_kills[$op]} | ${n_finished[$op]} | ${n_left[$op]} | ${n_bad[$op]} | ${n_bak_bad[$op]} | ${n_lost[$op]} | ${n_next_bad[$op]} | ${n_stray[$op]} |"
  [ $(( n_bad[$op] + n_bak_bad[$op] + n_lost[$op] + n_next_bad[$op] + n_stray[$op] )) -eq 0 ] || failed=1
done
exit "$failed"
