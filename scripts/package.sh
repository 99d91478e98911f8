#!/usr/bin/env bash
# Builds the Debian package tarnu_VERSION_ARCH.deb (tarnu_cli, tarnu_gui, their
# data files, manual pages, completions and desktop entry) and prints its path.
#
#   scripts/package.sh               configure build-pkg/ for the prefix /usr
#                                    (Release, desktop program, no tests), build
#                                    it and package it
#   scripts/package.sh --reuse DIR   package the programs already built in DIR
#                                    (CI: no second build)
#
# Install it with `sudo apt install ./build-pkg/package/tarnu_*.deb`. The build
# needs the packages scripts/setup.sh installs; the runtime dependencies are
# read from the programs by dpkg-shlibdeps (from dpkg-dev).
#
# A tree configured for another prefix (build/ is for /usr/local) packages
# fine: the programs look for their data in ../share/tarnu beside their bin
# directory first; only the last fallback, the prefix compiled in, then names
# that tree's prefix.
set -euo pipefail
cd "$(dirname "$0")/.."

build=build-pkg
reuse=0
case "${1:-}" in
  "") ;;
  --reuse)
    [ $# -eq 2 ] || { echo "usage: scripts/package.sh [--reuse BUILD_DIR]" >&2; exit 2; }
    build=$2
    reuse=1
    ;;
  *) echo "usage: scripts/package.sh [--reuse BUILD_DIR]" >&2; exit 2 ;;
esac

if [ "$reuse" = 0 ]; then
  cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DCMAKE_INSTALL_PREFIX=/usr \
    -DTARNU_BUILD_GUI=ON -DTARNU_BUILD_TESTS=OFF -DTARNU_WERROR="${TARNU_WERROR:-OFF}" >&2
  cmake --build "$build" -j "$(nproc)" >&2
fi
[ -f "$build/CPackConfig.cmake" ] || { echo "package.sh: $build is not a configured build tree" >&2; exit 1; }

rm -rf "$build/package"
(cd "$build" && cpack -G DEB -B "$PWD/package") >&2
deb=$(ls "$build"/package/tarnu_*.deb)
echo "$deb"
