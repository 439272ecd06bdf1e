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

cp -r "$root/tests/fixtures/example/corvel" example-corvel
step validate corvel example-corvel
# Sign the cradleBin (or, without one, a small file) and check the signature.
artifact=alpha.cradle
[ -f "$artifact" ] || { artifact=notes.txt; printf 'alpha 1.0.0\n' >"$artifact"; }
step sign --generate-key "$artifact"
step sign "$artifact"
step verify "$artifact"
# Built binaries laid out one directory per target triple: check the layout, then how fresh they are.
step layout "$root/tests/fixtures/example/corvels"
step validate depot "$root/tests/fixtures/example/corvels"
