#!/usr/bin/env bash
# Builds (installing what is missing) and runs the whole test suite.
# Usage: scripts/test.sh [--sanitize | --tsan]
#   --sanitize  the ASan+UBSan build
#   --tsan      the ThreadSanitizer build, running the tests labelled "threads"
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/setup.sh "$@"
build=build
labels=()
case "${1:-}" in
  --sanitize) build=build-asan ;;
  --tsan)
    build=build-tsan
    labels=(-L threads)
    # A race is a failure, reported with both stacks.
    export TSAN_OPTIONS="halt_on_error=1 second_deadlock_stack=1 ${TSAN_OPTIONS:-}"
    ;;
esac
export QT_QPA_PLATFORM=offscreen
ctest --test-dir "$build" --output-on-failure -j "$(nproc)" "${labels[@]}"
