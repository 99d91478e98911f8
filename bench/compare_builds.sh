#!/usr/bin/env bash
# The rows a change to saving or unlocking moves, timed for two builds side by
# side: each round runs every command of both builds once, in turn
# (bench/interleave.py), so the machine's drift falls on both alike. Then the
# peak memory of each command, once per build.
# Usage: bench/compare_builds.sh OLD_BUILD NEW_BUILD [RUNS]   (RUNS default 15)
# Both builds need tarnu_cli; the fixtures are made with NEW_BUILD's generators
# (the file format is the same for both).
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
old="$(cd "$1" && pwd)"
new="$(cd "$2" && pwd)"
runs="${3:-15}"
for b in "$old" "$new"; do
  [ -x "$b/tarnu_cli" ] || { echo "no tarnu_cli in $b" >&2; exit 2; }
done
[ -x "$new/bench/make_vault" ] && [ -x "$new/bench/make_v2_vault" ] || {
  echo "build the bench generators in $new first" >&2; exit 2; }

# shellcheck source=bench/bench_common.sh
. "$root/bench/bench_common.sh"
echo "Preparing a 10,000-entry vault, the same with ten \"get:*\" agents, and a format-2 one…" >&2
"$new/bench/make_vault" v10000.orig 10000 "$pw"
"$new/bench/make_vault" agents10.orig 10000 "$pw" 10
"$new/bench/make_v2_vault" v2_10000.orig 10000 "$pw"
rm -f ./*.bak

rows() {  # name, prepare, command (with CLI standing for the build's program)
  printf '%s\t%s\t%s\n' \
    get-10000 "cp v10000.orig v.tarnu; sync" "CLI get --vault v.tarnu --service service-5.example.com < pw" \
    add-10000 "cp v10000.orig v.tarnu; rm -f v.tarnu.bak; sync" "CLI add --vault v.tarnu --service new.example.com < pw_add" \
    add-10000-agents10 "cp agents10.orig a.tarnu; rm -f a.tarnu.bak; sync" "CLI add --vault a.tarnu --service new.example.com < pw_add" \
    migrate-v2-10000 "cp v2_10000.orig m.tarnu; rm -f m.tarnu.bak m.tarnu.v2.bak m.tarnu.audit-anchor.json; sync" \
      "CLI get --vault m.tarnu --service service-5.example.com < pw"
}
rows | python3 -c '
import json, sys
old, new = sys.argv[1], sys.argv[2]
spec = []
for line in sys.stdin:
    name, prepare, command = line.rstrip("\n").split("\t")
    spec.append({"name": name + " (old)", "prepare": prepare, "command": command.replace("CLI", old + "/tarnu_cli")})
    spec.append({"name": name + " (new)", "ref": name + " (old)", "prepare": prepare,
                 "command": command.replace("CLI", new + "/tarnu_cli")})
json.dump(spec, open("spec.json", "w"), indent=1)
' "$old" "$new"
python3 "$root/bench/interleave.py" spec.json "$runs"

echo
echo "Peak memory (largest resident set of one run each):"
rows | while IFS=$'\t' read -r name prepare command; do
  for b in old new; do
    dir=$old; [ "$b" = new ] && dir=$new
    sh -c "$prepare"
    python3 -c '
import resource, subprocess, sys
subprocess.run(["sh", "-c", "exec " + sys.argv[1] + " > /dev/null 2>&1"])
print("  %-22s %s  %6.1f MB" % (sys.argv[2], sys.argv[3], resource.getrusage(resource.RUSAGE_CHILDREN).ru_maxrss / 1024))
' "${command//CLI/$dir/tarnu_cli}" "$name" "$b"
  done
done
