#!/usr/bin/env bash
# Installs the Debian packages the build needs (only those missing), then
# configures and builds. Usage: scripts/setup.sh [--sanitize | --tsan] [--no-tests]
# Build trees: build/ (Release), build-asan/ (ASan+UBSan) and build-tsan/
# (ThreadSanitizer: only the programs the threaded tests run, no desktop program).
# TARNU_WERROR=ON in the environment turns warnings into errors (CI sets it).
set -euo pipefail
cd "$(dirname "$0")/.."

sanitize=OFF
tsan=OFF
tests=ON
for arg in "$@"; do
  case "$arg" in
    --sanitize) sanitize=ON ;;
    --tsan) tsan=ON ;;
    --no-tests) tests=OFF ;;
    *) echo "setup.sh: unknown argument $arg" >&2; exit 2 ;;
  esac
done

packages=(build-essential cmake ninja-build pkg-config libssl-dev libargon2-dev argon2
          libicu-dev nlohmann-json3-dev libsimdjson-dev libpugixml-dev qt6-base-dev libgl-dev
          libgtest-dev libgmock-dev xvfb xauth fonts-noto-color-emoji hyperfine clang libclang-rt-14-dev
          desktop-file-utils zsh python3)
# The tests talk to the real programs on the other side: KeePassXC's own
# exports, two Syncthing instances, oathtool's codes.
if [ "$tests" = ON ]; then
  packages+=(keepassxc syncthing oathtool)
fi
# The benchmarks' comparison row (bench/scale_bench.sh) times KeePassXC on a
# database pykeepass gives Tarnu's Argon2id cost; only builds that bench.
if [ "$sanitize" = OFF ] && [ "$tsan" = OFF ]; then
  packages+=(keepassxc python3-pykeepass)
fi
missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
if [ ${#missing[@]} -gt 0 ]; then
  echo "Installing: ${missing[*]}"
  sudo_cmd=()
  [ "$(id -u)" -eq 0 ] || sudo_cmd=(sudo)
  export DEBIAN_FRONTEND=noninteractive
  "${sudo_cmd[@]}" apt-get update -qq
  "${sudo_cmd[@]}" apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi

# The MCP server's test drives it with the official TypeScript SDK's client,
# pinned by tests/mcp/package-lock.json; without Node.js that test is skipped.
if [ "$tests" = ON ] && command -v npm >/dev/null 2>&1; then
  stamp=tests/mcp/node_modules/.tarnu-lock-sha256
  want=$(sha256sum tests/mcp/package-lock.json | cut -d' ' -f1)
  if [ "$(cat "$stamp" 2>/dev/null)" != "$want" ]; then
    echo "Installing the MCP SDK for the tests (npm ci in tests/mcp)"
    # Without the registry (offline) the test is skipped, not the build stopped.
    if (cd tests/mcp && npm ci --no-audit --no-fund --loglevel=error); then
      echo "$want" >"$stamp"
    else
      echo "setup.sh: npm ci failed in tests/mcp; the MCP client test will be skipped" >&2
    fi
  fi
fi

if [ "$tsan" = ON ]; then
  cmake -S . -B build-tsan -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DTARNU_TSAN=ON \
    -DTARNU_BUILD_GUI=OFF -DTARNU_BUILD_BENCH=OFF -DTARNU_BUILD_TESTS=ON -DTARNU_WERROR="${TARNU_WERROR:-OFF}" >/dev/null
  cmake --build build-tsan -j "$(nproc)" --target threaded_tests
  exit 0
fi
if [ "$sanitize" = ON ]; then build=build-asan; type=RelWithDebInfo; else build=build; type=Release; fi
# The sanitizer build runs the tests; the benchmarks are timed in build/ only.
bench=ON
[ "$sanitize" = ON ] && bench=OFF
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE="$type" -DTARNU_BUILD_BENCH="$bench" \
  -DTARNU_SANITIZE="$sanitize" -DTARNU_BUILD_TESTS="$tests" -DTARNU_WERROR="${TARNU_WERROR:-OFF}" >/dev/null
cmake --build "$build" -j "$(nproc)"
