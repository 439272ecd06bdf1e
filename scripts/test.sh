#!/usr/bin/env bash
# Installs the dependencies, builds, and runs the whole test suite.
# Usage: scripts/test.sh [--sanitize]   (--sanitize: the ASan+UBSan build of the suite)
set -euo pipefail
cd "$(dirname "$0")/.."

bash scripts/install-deps.sh
bash scripts/build.sh "$@"
dir=build
if [ "${1:-}" = "--sanitize" ]; then
  dir=build-asan
  export ASAN_OPTIONS=detect_leaks=1:abort_on_error=0
  export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1
fi
ctest --test-dir "$dir" --output-on-failure -j2
