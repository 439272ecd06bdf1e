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
step doctor || echo "(the doctor found a problem; see above)"

# Scaffold a new corvel workspace and check it against the structure standard.
step scaffold new-corvel myCorvel "Edge relay" -o myCorvel
step validate corvel myCorvel

# Pack the bundled stand-in flintBins into a cradleBin, then check it.
step cradlebin create --corvel alpha --version 1.0.0 --flintbins "$root/tests/fixtures/example/flintbins" -o alpha.cradle
step cradlebin test alpha.cradle
# Sign the cradleBin and check the signature.
step sign --generate-key alpha.cradle
step sign alpha.cradle
step verify alpha.cradle
# A corvel source tree that meets the structure standard.
cp -r "$root/tests/fixtures/example/corvel" example-corvel
step validate corvel example-corvel
# Built binaries laid out one directory per target triple: check the layout, then how fresh they are.
step layout "$root/tests/fixtures/example/corvels"
step validate depot "$root/tests/fixtures/example/corvels"
