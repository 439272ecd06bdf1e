#!/usr/bin/env bash
# Fails, naming the file, when a C++ source or a pytest file is not in the explicit list of the
# CMakeLists.txt that owns its folder: a file left out would not be built, or its tests not run.
set -euo pipefail
cd "$(dirname "$0")/.."
missing=0
check() {  # check <CMakeLists folder> <file paths relative to it...>
  local dir="$1"; shift
  for f in "$@"; do
    if ! grep -qE "^\s*${f//./\\.}(\s|\)|$)" "$dir/CMakeLists.txt"; then
      echo "source lists: $dir/$f is not listed in $dir/CMakeLists.txt" >&2
      missing=1
    fi
  done
}
for lib in lib/*/; do
  lib="${lib%/}"
  mapfile -t files < <(cd "$lib" && git ls-files 'src/*.cpp')
  check "$lib" "${files[@]}"
done
mapfile -t files < <(cd src && git ls-files '*.cpp' | grep -vx main.cpp)
check src "${files[@]}"
mapfile -t files < <(cd tests && git ls-files 'unit/*.cpp')
check tests "${files[@]}"
mapfile -t files < <(cd tests/cli && git ls-files 'test_*.py')
check tests "${files[@]}"
exit "$missing"
