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
if [ -n "${CI:-}" ]; then args+=(-DTAMSEL_WERROR=ON); fi

cmake -S . -B "$dir" -G Ninja "${args[@]}" "$@" >/dev/null
cmake --build "$dir"
