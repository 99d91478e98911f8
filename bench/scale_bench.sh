#!/usr/bin/env bash
# Large vaults against their physical floor: tarnu_cli's get, list, search,
# add and edit on 10,000 and 100,000 entries, each taking turns run by run
# (bench/interleave.py) with
#   - the bare derivation (`argon2` tool, the vault's t=3, 64 MiB, p=4),
#   - `floor open` (bench/floor.cpp): derive once, read the file, AES-GCM-open
#     every blob at its real length under its own key on two threads; the
#     read rows' floor,
#   - `floor seal`: derive once, read the file, seal every blob afresh, write
#     and sync a file of that size; the save rows' floor (every save re-seals
#     every record under fresh nonces),
#   - KeePassXC 2.7 (`keepassxc-cli show`) on a database of the same entries
#     with Argon2id at the same cost (bench/make_kdbx.py, pykeepass).
# Then the peak memory of one run of each command.
# Usage: bench/scale_bench.sh [build-dir] [old-build-dir]
#   With an old build, its tarnu_cli takes turns in every round too, so the
#   table shows before and after side by side. RUNS (default 5) rounds.
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
build="$(cd "${1:-$root/build}" && pwd)"
old="${2:+$(cd "$2" && pwd)}"
runs="${RUNS:-5}"
sizes="${SIZES:-10 10000 100000}"
for tool in "$build/tarnu_cli" "$build/bench/make_vault" "$build/bench/floor"; do
  [ -x "$tool" ] || { echo "build first: no $tool" >&2; exit 2; }
done
command -v argon2 >/dev/null || { echo "needs argon2 (scripts/setup.sh installs it)" >&2; exit 2; }
kpx=0
if command -v keepassxc-cli >/dev/null && /usr/bin/python3 -c 'import pykeepass' 2>/dev/null; then kpx=1; fi

# shellcheck source=bench/bench_common.sh
. "$root/bench/bench_common.sh"
for n in $sizes; do
  echo "Preparing $n entries…" >&2
  "$build/bench/make_vault" "v$n.orig" "$n" "$pw"
  rm -f "v$n.orig.bak"
  cp "v$n.orig" "v$n.tarnu"
  # One unlock first, so the audit anchor beside it exists for every run.
  "$build/tarnu_cli" get --vault "v$n.tarnu" --service service-5.example.com < pw > /dev/null
  cp "v$n.tarnu" "v$n.orig"
  if [ "$kpx" = 1 ]; then /usr/bin/python3 "$root/bench/make_kdbx.py" "k$n.kdbx" "$n" "$pw"; fi
done

rows() {  # name, reference, prepare, command (CLI stands for a build's program)
  printf '%s\t%s\t%s\t%s\n' argon2 "" "" "argon2 saltsaltsaltsalt -id -t 3 -k 65536 -p 4 -l 32 -r < pw_raw"
  for n in $sizes; do
    local k=$n keep="cp v$n.orig v$n.tarnu; rm -f v$n.tarnu.bak; sync"
    printf '%s\t%s\t%s\t%s\n' \
      "floor-open-$k" argon2 "" "FLOOR open v$n.orig" \
      "get-$k" "floor-open-$k" "" "CLI get --vault v$n.orig --service service-5.example.com < pw" \
      "list-$k" "floor-open-$k" "" "CLI list --vault v$n.orig < pw" \
      "search-$k" "floor-open-$k" "" "CLI search --query service-99 --vault v$n.orig < pw" \
      "floor-seal-$k" argon2 "rm -f v$n.orig.floor-out; sync" "FLOOR seal v$n.orig" \
      "add-$k" "floor-seal-$k" "$keep" "CLI add --vault v$n.tarnu --service new.example.com < pw_add" \
      "edit-$k" "floor-seal-$k" "$keep" "CLI edit --vault v$n.tarnu --service service-7.example.com --notes changed < pw"
    if [ "$kpx" = 1 ]; then
      printf '%s\t%s\t%s\t%s\n' "keepassxc-show-$k" "get-$k" "" \
        "keepassxc-cli show -q -s k$n.kdbx service-5.example.com < pw"
    fi
  done
}
rows | python3 -c '
import json, sys
new, old, floor = sys.argv[1], sys.argv[2], sys.argv[3]
plan = []
for line in sys.stdin:
    name, ref, prepare, command = line.rstrip("\n").split("\t")
    command = command.replace("FLOOR", floor)
    if "CLI" in command and old:
        plan.append({"name": name + " (old)", "ref": ref, "prepare": prepare,
                     "command": command.replace("CLI", old + "/tarnu_cli")})
    row = {"name": name, "prepare": prepare, "command": command.replace("CLI", new + "/tarnu_cli")}
    if ref:
        row["ref"] = ref
    plan.append(row)
json.dump(plan, open("plan.json", "w"), indent=1)
' "$build" "$old" "$build/bench/floor"
python3 "$root/bench/interleave.py" plan.json "$runs"

echo
echo "Peak memory (largest resident set of one run each):"
python3 - <<'EOF'
import json, resource, subprocess
for row in json.load(open("plan.json")):
    if row.get("prepare"):
        subprocess.run(row["prepare"], shell=True, check=True)
    before = resource.getrusage(resource.RUSAGE_CHILDREN).ru_maxrss
    # Each in a child of its own, so one command's peak is not another's.
    peak = subprocess.run(["python3", "-c",
        "import resource, subprocess, sys\n"
        "subprocess.run(['sh', '-c', 'exec ' + sys.argv[1] + ' > /dev/null 2>&1'])\n"
        "print(resource.getrusage(resource.RUSAGE_CHILDREN).ru_maxrss)", row["command"]],
        capture_output=True, text=True).stdout.strip()
    print("  %-28s %7.1f MiB" % (row["name"], int(peak) / 1024))
EOF
ls -l v*.orig | awk '{ printf "  file %-20s %7.1f MiB\n", $NF, $5 / 1048576 }'
