#!/usr/bin/env bash
# The merge of two diverged 10,000-entry vaults, 100 entries changed on each
# side (a tenth of them the same entries, changed differently: conflict
# copies), taking turns run by run with a plain `get` of the same vault.
# Usage: bench/merge_bench.sh [build-dir]   RUNS (default 10) runs per command.
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
build="$(cd "${1:-$root/build}" && pwd)"
cli="$build/tarnu_cli" make_vault="$build/bench/make_vault"
for tool in "$cli" "$make_vault" "$(command -v python3)"; do
  [ -x "$tool" ] || { echo "needs tarnu_cli and make_vault built, and python3" >&2; exit 2; }
done
work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT
cd "$work"
pw="correct horse battery"
printf '%s\n' "$pw" > pw
mkdir -p a b shared
on() {  # on DEVICE ARGS...: the CLI with that device's vault and key file
  local d=$1; shift
  TARNU_DEVICE_KEYS="$work/$d/keys.json" "$cli" "$@" --vault "$work/$d/v.tarnu"
}
echo "Preparing two devices sharing a 10,000-entry vault…" >&2
"$make_vault" a/v.tarnu 10000 "$pw"; rm -f a/v.tarnu.bak
on a device-init >/dev/null 2>&1
on a device-enroll --self < pw >/dev/null 2>&1
on b device-init >/dev/null 2>&1
TARNU_DEVICE_KEYS="$work/b/keys.json" "$cli" device-card --file b.card >/dev/null 2>&1
on a device-enroll --card b.card --yes < pw >/dev/null 2>&1
on a sync-configure --folder "$work/shared" >/dev/null
on a sync-push >/dev/null
on b sync-configure --folder "$work/shared" >/dev/null
on b sync-pull >/dev/null
on b sync-pin < pw >/dev/null 2>&1
# 100 changed entries on each side, 10 of them the same ones.
csv() {  # csv FIRST LAST TAG
  echo "name,url,username,password"
  for i in $(seq "$1" "$2"); do
    echo "service-$i.example.com,https://service-$i.example.com/login,user$i@example.com,$3-$i-xq!"
  done
}
csv 0 99 laptop > a.csv
csv 90 189 desk > b.csv
on a import --file a.csv --on-conflict overwrite < pw >/dev/null 2>&1
on a sync-push >/dev/null
on b import --file b.csv --on-conflict overwrite < pw >/dev/null 2>&1
tar cf diverged.tar a b shared
# Once untimed, to be sure the timed command merges (and what it merges).
on b sync-pull --merge < pw 2>/dev/null | grep -E "Merged|Kept from|Taken from|conflict copy" | cut -c1-100 >&2 ||
  { echo "the merge failed" >&2; exit 1; }
cat > merge.json <<EOF
[{"name": "get", "command": "$cli get --vault $work/b/v.tarnu --service service-5.example.com < pw"},
 {"name": "merge", "ref": "get", "prepare": "rm -rf a b shared && tar xf diverged.tar && sync",
  "command": "env TARNU_DEVICE_KEYS=$work/b/keys.json $cli sync-pull --merge --vault $work/b/v.tarnu < pw"}]
EOF
python3 "$root/bench/interleave.py" merge.json "${RUNS:-10}" 1
