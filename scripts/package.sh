#!/usr/bin/env bash
# Builds the Debian package tamsel_{version}_{arch}.deb with CPack and prints its path.
# Usage: scripts/package.sh [OUT_DIR]          (default: the build folder)
#   TAMSEL_BUILD_DIR   the build folder to package (default: build/); configured first if it is not
#   SOURCE_DATE_EPOCH  the time of every file in the package; CPack's configuration defaults it to the date
#                      of CHANGELOG's newest entry, as dpkg-buildpackage does, so two builds give the same bytes
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
build="${TAMSEL_BUILD_DIR:-$root/build}"
out="$(mkdir -p "${1:-$build}" && cd "${1:-$build}" && pwd)"

if [ ! -f "$build/CMakeCache.txt" ]; then cmake -S "$root" -B "$build" -G Ninja >/dev/null; fi
# Only what the package holds: the binary, its manual pages and completion scripts.
cmake --build "$build" --target tamsel tamsel-docs >/dev/null
cpack --config "$build/CPackConfig.cmake" -B "$out" >/dev/null
rm -rf "$out/_CPack_Packages"
version="$(dpkg-parsechangelog -l "$root/CHANGELOG" -S Version)"
echo "$out/tamsel_${version}_$(dpkg --print-architecture).deb"
