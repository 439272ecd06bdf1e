#!/usr/bin/env bash
# Runs tamsel's main job on the bundled example, in a scratch directory.
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
tamsel="$root/build/src/tamsel"
work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT
cd "$work"

step() { printf '\n$ tamsel %s\n' "$*"; "$tamsel" "$@"; }

step --version
step --help

# Pack the bundled stand-in flintBins into a cradleBin, then check it.
step cradlebin create --corvel alpha --version 1.0.0 --flintbins "$root/tests/fixtures/example/flintbins" -o alpha.cradle
step cradlebin test alpha.cradle
