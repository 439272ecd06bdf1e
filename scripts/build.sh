#!/usr/bin/env bash
# Configures and builds tamsel. Usage: scripts/build.sh [--sanitize] [extra cmake args...]
set -euo pipefail
cd "$(dirname "$0")/.."

dir=build
args=()
if [ "${1:-}" = "--sanitize" ]; then
  shift
  dir=build-asan
  args+=(-DTAMSEL_SANITIZE=ON -DCMAKE_BUILD_TYPE=Debug)
fi
# CI also insists on ISA-L: a missing package fails the run rather than leave the ISA-L reader untested.
if [ -n "${CI:-}" ]; then args+=(-DTAMSEL_WERROR=ON -DTAMSEL_INFLATE=isal); fi

cmake -S . -B "$dir" -G Ninja "${args[@]}" "$@" >/dev/null
cmake --build "$dir"
