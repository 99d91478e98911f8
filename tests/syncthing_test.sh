#!/usr/bin/env bash
# Two devices, two real Syncthing instances on loopback, one shared folder:
#   - both devices edit while Syncthing is paused and both push; Syncthing
#     keeps one manifest and a conflict copy; one device merges and pushes,
#     the other pulls, and both vaults hold every edit;
#   - a device revoked on the other keeps pushing; the good device's forced
#     push cuts that off and it syncs again.
# Discovery, relays and NAT traversal are off; GUI/REST listen on 127.0.0.1
# at free ports; each device has its own HOME. Exit 77 (skipped) without
# Syncthing.
#
# usage: syncthing_test.sh TARNU_CLI
set -euo pipefail

cli=$1
if ! command -v syncthing >/dev/null 2>&1 || ! command -v python3 >/dev/null 2>&1; then
  echo "SKIPPED: syncthing (and python3 for its REST calls) is not installed — scripts/setup.sh installs it for the test profile"
  exit 77
fi

work=$(mktemp -d)
pids=()
cleanup() {
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
  for p in "${pids[@]}"; do wait "$p" 2>/dev/null || true; done
  rm -rf "$work"
}
trap cleanup EXIT

pw='correct horse battery'
fail() { echo "FAIL: $*" >&2; echo "--- tarnu_cli errors" >&2; tail -5 "$work/cli.err" >&2 || true; for d in a b; do echo "--- syncthing $d log" >&2; tail -20 "$work/$d/st.log" >&2 || true; done; exit 1; }

free_port() { python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1]); s.close()'; }

# rest DEVICE METHOD PATH: one call to that instance's REST API.
rest() {
  local d=$1 method=$2 path=$3
  python3 -c '
import sys, urllib.request
port, key, method, path = sys.argv[1:5]
req = urllib.request.Request(f"http://127.0.0.1:{port}{path}", method=method, headers={"X-API-Key": key})
print(urllib.request.urlopen(req, timeout=10).read().decode())
' "$(cat "$work/$d/gui.port")" "$(cat "$work/$d/apikey")" "$method" "$path"
}

# tarnu DEVICE ARGS...: the CLI in that device's vault folder and HOME.
tarnu() {
  local d=$1; shift
  (cd "$work/$d/vault" && HOME="$work/$d/home" TARNU_DEVICE_KEYS="$work/$d/home/.tarnu/device-keys.json" "$cli" "$@" 2>>"$work/cli.err")
}

for d in a b; do
  mkdir -p "$work/$d/home" "$work/$d/vault" "$work/$d/folder" "$work/$d/st"
  syncthing generate --home="$work/$d/st" --no-default-folder --skip-port-probing >/dev/null 2>&1
  syncthing serve --home="$work/$d/st" --device-id 2>/dev/null | tail -1 > "$work/$d/id"
  free_port > "$work/$d/gui.port"
  free_port > "$work/$d/sync.port"
  python3 -c 'import secrets; print(secrets.token_hex(16))' > "$work/$d/apikey"
done
id_a=$(cat "$work/a/id"); id_b=$(cat "$work/b/id")
[[ $id_a =~ ^[A-Z0-9-]{63}$ && $id_b =~ ^[A-Z0-9-]{63}$ ]] || fail "no device ids ($id_a / $id_b)"

for d in a b; do
  other=$([ $d = a ] && echo b || echo a)
  cat > "$work/$d/st/config.xml" <<EOF
<configuration version="36">
  <folder id="tarnu" label="tarnu" path="$work/$d/folder" type="sendreceive" rescanIntervalS="3600" fsWatcherEnabled="true" fsWatcherDelayS="1" ignorePerms="false" autoNormalize="true">
    <device id="$id_a"></device>
    <device id="$id_b"></device>
    <minDiskFree unit="%">0</minDiskFree>
    <maxConflicts>10</maxConflicts>
  </folder>
  <device id="$id_a" name="a" compression="metadata" introducer="false"><address>tcp://127.0.0.1:$(cat "$work/a/sync.port")</address></device>
  <device id="$id_b" name="b" compression="metadata" introducer="false"><address>tcp://127.0.0.1:$(cat "$work/b/sync.port")</address></device>
  <gui enabled="true" tls="false"><address>127.0.0.1:$(cat "$work/$d/gui.port")</address><apikey>$(cat "$work/$d/apikey")</apikey></gui>
  <options>
    <listenAddress>tcp://127.0.0.1:$(cat "$work/$d/sync.port")</listenAddress>
    <globalAnnounceEnabled>false</globalAnnounceEnabled>
    <localAnnounceEnabled>false</localAnnounceEnabled>
    <relaysEnabled>false</relaysEnabled>
    <natEnabled>false</natEnabled>
    <startBrowser>false</startBrowser>
    <urAccepted>-1</urAccepted>
    <autoUpgradeIntervalH>0</autoUpgradeIntervalH>
    <crashReportingEnabled>false</crashReportingEnabled>
    <minHomeDiskFree unit="%">0</minHomeDiskFree>
  </options>
</configuration>
EOF
  : "$other"
  STNOUPGRADE=1 syncthing serve --home="$work/$d/st" --no-browser --no-restart --logfile="$work/$d/st.log" >/dev/null 2>&1 &
  pids+=($!)
done

wait_for() {  # wait_for SECONDS WHAT COMMAND...
  local secs=$1 what=$2; shift 2
  local end=$((SECONDS + secs))
  until "$@" >/dev/null 2>&1; do
    [ $SECONDS -lt $end ] || fail "timed out waiting for $what"
    sleep 0.2
  done
}
connected() { rest a GET /rest/system/connections | python3 -c 'import json,sys; c=json.load(sys.stdin)["connections"]; sys.exit(0 if any(v["connected"] for v in c.values()) else 1)'; }
wait_for 30 "the Syncthing instances to start" rest a GET /rest/system/ping
wait_for 30 "the Syncthing instances to start" rest b GET /rest/system/ping
wait_for 30 "the two instances to connect" connected

same_folders() { diff -rq -x .stfolder -x '.syncthing.*' -x '.stversions' "$work/a/folder" "$work/b/folder"; }
# After a change on DEVICE: scan its folder and wait for the other to match.
synced_from() {
  rest "$1" POST "/rest/db/scan?folder=tarnu" >/dev/null
  wait_for 30 "the folders to match" same_folders
}
# A pull that waits while Syncthing is still bringing the bundle in.
pull() {
  local d=$1; shift
  local end=$((SECONDS + 20)) out
  while :; do
    if out=$(tarnu "$d" sync-pull "$@"); then echo "$out"; return 0; fi
    out=$(tail -1 "$work/cli.err")
    [[ $out == *"incomplete sync"* && $SECONDS -lt $end ]] || { echo "$out" >&2; return 1; }
    sleep 0.3
  done
}
has() { tarnu "$1" list <<<"$pw" | grep -q -- "$2"; }

# ---- The second device joins in the order README gives ----
tarnu a add --service mail --username me <<<"$pw
pw-mail-1234" >/dev/null
tarnu a device-init --label laptop >/dev/null
tarnu a device-enroll --self <<<"$pw" >/dev/null
tarnu a sync-configure --folder "$work/a/folder" >/dev/null
tarnu a sync-push >/dev/null
tarnu b device-init --label desktop >/dev/null
tarnu b device-card --file "$work/b.card" >/dev/null
tarnu a device-enroll --card "$work/b.card" --yes <<<"$pw" >/dev/null
tarnu a sync-push >/dev/null
synced_from a
tarnu b sync-configure --folder "$work/b/folder" >/dev/null
pull b >/dev/null || fail "first pull on the desktop"
tarnu b sync-pin <<<"$pw" >/dev/null
has b mail || fail "the desktop has no mail entry after its first pull"

# ---- Edits on both while Syncthing is paused ----
rest a POST /rest/system/pause >/dev/null
rest b POST /rest/system/pause >/dev/null
tarnu a add --service laptop-only <<<"$pw
pw-laptop-12" >/dev/null
tarnu a sync-push >/dev/null || fail "laptop push while apart"
tarnu b add --service desk-only <<<"$pw
pw-desk-1234" >/dev/null
tarnu b sync-push >/dev/null || fail "desktop push while apart"
rest a POST "/rest/db/scan?folder=tarnu" >/dev/null
rest b POST "/rest/db/scan?folder=tarnu" >/dev/null
rest a POST /rest/system/resume >/dev/null
rest b POST /rest/system/resume >/dev/null
conflict_kept() { ls "$work/a/folder" "$work/b/folder" | grep -q '^manifest\.sync-conflict-.*\.json$'; }
wait_for 30 "Syncthing's conflict copy" conflict_kept
wait_for 30 "the folders to match" same_folders
status_b=$(tarnu b sync-status || true)
[[ $status_b == *"state: diverged"* ]] || fail "desktop status after the conflict: $status_b"
status_a=$(tarnu a sync-status || true)
[[ $status_a == *"state: diverged"* ]] || fail "laptop status after the conflict: $status_a"

merged=$(tarnu b sync-pull --merge <<<"$pw") || fail "merge on the desktop"
[[ $merged == *"Merged and pushed"* ]] || fail "merge said: $merged"
synced_from b
pull a >/dev/null || fail "the laptop's pull of the merge"
for d in a b; do
  for s in mail laptop-only desk-only; do has $d "$s" || fail "$d lacks $s after the merge"; done
  st=$(tarnu $d sync-status) || fail "$d status after the merge: $st"
  [[ $st == *"state: in-sync"* && $st != *conflict_copies* ]] || fail "$d status after the merge: $st"
done

# ---- A revoked device keeps pushing; the good one cuts it off ----
tarnu a device-revoke --device "$(tarnu b device-card --file "$work/b2.card" >/dev/null; python3 -c 'import json,sys; print(json.load(open(sys.argv[1]))["device_id"])' "$work/b2.card")" <<<"$pw" >/dev/null
tarnu b add --service after-revocation <<<"$pw
pw-revoked-12" >/dev/null
tarnu b sync-push >/dev/null || fail "the revoked device, not yet told, pushes"
synced_from b
if tarnu a sync-status >/dev/null; then fail "sync-status exits 0 on a rejected chain"; fi
tarnu a add --service after-cut <<<"$pw
pw-after-cut" >/dev/null
tarnu a sync-push --force <<<"$pw" | grep -q '"rejected_manifest": "manifest.rejected-' || fail "forced push past the revoked device"
synced_from a
tarnu a sync-status >/dev/null || fail "laptop not in sync after cutting off the revoked device"
ls "$work/b/folder" | grep -q '^manifest\.rejected-' || fail "the rejected manifest did not reach the other folder"
if tarnu b sync-push >/dev/null 2>&1; then fail "the revoked device could push again"; fi
echo "ok: merge through Syncthing's conflict copy and past a revoked device, in ${SECONDS}s"
