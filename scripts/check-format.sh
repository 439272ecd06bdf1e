#!/usr/bin/env bash
# Fails, listing the files, unless every C++ source is as clang-format (.clang-format) lays it out,
# include blocks in their order too. To fix: clang-format -i $(git ls-files '*.cpp' '*.hpp')
set -euo pipefail
cd "$(dirname "$0")/.."
mapfile -t files < <(git ls-files '*.cpp' '*.hpp')
clang-format --dry-run -Werror "${files[@]}"
