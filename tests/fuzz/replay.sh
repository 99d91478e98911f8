#!/usr/bin/env bash
# Runs every fuzz target once over each input of its corpus (no mutation, no
# new files written), so an input that once found a fault keeps being checked.
# Usage: tests/fuzz/replay.sh [build-fuzz]   (after the fuzz targets were built)
set -euo pipefail
cd "$(dirname "$0")/../.."
root=$(pwd)
build=$(cd "${1:-build-fuzz}" && pwd)
cd "$build/tests/fuzz"  # the word list the backup target needs sits here
for target in csv bitwarden_json keepass_xml vault backup_package sync_manifest sync_bundle; do
  inputs=("$root/tests/fuzz/corpus/$target"/*)
  echo "fuzz_$target: ${#inputs[@]} inputs"
  "./fuzz_$target" -runs=1 "${inputs[@]}" 2>"$build/replay_$target.log" ||
    { cat "$build/replay_$target.log"; echo "fuzz_$target failed on its corpus" >&2; exit 1; }
done
