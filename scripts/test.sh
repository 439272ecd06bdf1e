#!/usr/bin/env bash
# Installs the dependencies, builds, and runs the whole test suite.
# Usage: scripts/test.sh [--sanitize] [--no-deps]
#   --sanitize  the ASan+UBSan build of the suite (build-asan/)
#   --no-deps   skip the package installation, for the edit-build-test loop
set -euo pipefail
cd "$(dirname "$0")/.."

build_args=()
deps=yes
dir=build
for arg in "$@"; do
  case "$arg" in
    --sanitize) build_args+=(--sanitize); dir=build-asan ;;
    --no-deps) deps=no ;;
    *) echo "usage: scripts/test.sh [--sanitize] [--no-deps]" >&2; exit 2 ;;
  esac
done

if [ "$deps" = yes ]; then bash scripts/install-deps.sh; fi
bash scripts/build.sh "${build_args[@]}"
ctest_args=()
if [ "$dir" = build-asan ]; then
  export ASAN_OPTIONS=detect_leaks=1:abort_on_error=0
  export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1
  # The generated Rust is built and run, and the Debian package judged, once, in the normal pass.
  ctest_args+=(-LE 'cargo|package')
fi
# Outside the clone, so that later runs reuse the compiled crates.
export CARGO_TARGET_DIR="${CARGO_TARGET_DIR:-${XDG_CACHE_HOME:-$HOME/.cache}/tamsel-cargo-target}"
ctest --test-dir "$dir" --output-on-failure -j2 "${ctest_args[@]}"
