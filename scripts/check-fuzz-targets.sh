#!/usr/bin/env bash
# Fails, naming the difference, unless every list of fuzz targets names the same ones: the `_targets` list of
# fuzz/CMakeLists.txt, the fuzz/*_fuzz.cpp sources, the seed folders fuzz/corpus/*, the default targets of
# scripts/fuzz.sh and the list in CONTRIBUTING.md's Fuzzing section.
set -euo pipefail
cd "$(dirname "$0")/.."

# Words, one a line, sorted; duplicates kept so that a name listed twice shows.
words() { tr -s '[:space:]' '\n' | sed '/^$/d' | sort; }

from_cmake() { grep -Pzo 'set\(_targets\s+\K[^)]*' fuzz/CMakeLists.txt | tr '\0' '\n' | words; }
from_sources() { for f in fuzz/*_fuzz.cpp; do [ -f "$f" ] && basename "$f" _fuzz.cpp; done | words; }
from_corpus() { for d in fuzz/corpus/*/; do [ -d "$d" ] && basename "$d"; done | words; }
from_script() { grep -Pzo '\|\| targets=\(\K[^)]*' scripts/fuzz.sh | tr '\0' '\n' | words; }
# The first parenthesised list of `names` in the section, which may run over several lines.
from_contributing() {
  # shellcheck disable=SC2016 # the backquotes are Markdown's, matched literally
  sed -n '/^## Fuzzing/,/^## /p' CONTRIBUTING.md | grep -Pzo '\(\s*`\w+`(\s*,\s*(and\s+)?`\w+`)*\s*\)' \
    | head -zn1 | tr '\0' '\n' | grep -o '`\w*`' | tr -d '`' | words
}

reference="$(from_cmake || true)"
if [ -z "$reference" ]; then
  echo "fuzz targets: no _targets list found in fuzz/CMakeLists.txt" >&2
  exit 1
fi
status=0
compare() {
  local what="$1" list="$2" missing extra twice
  if [ -z "$list" ]; then
    echo "fuzz targets: none found in $what" >&2
    status=1
    return
  fi
  missing="$(comm -23 <(sort -u <<<"$reference") <(sort -u <<<"$list") | paste -sd' ')"
  extra="$(comm -13 <(sort -u <<<"$reference") <(sort -u <<<"$list") | paste -sd' ')"
  twice="$(uniq -d <<<"$list" | paste -sd' ')"
  if [ -n "$missing" ]; then
    echo "fuzz targets: $missing in fuzz/CMakeLists.txt's _targets but not in $what" >&2
    status=1
  fi
  if [ -n "$extra" ]; then
    echo "fuzz targets: $extra in $what but not in fuzz/CMakeLists.txt's _targets" >&2
    status=1
  fi
  if [ -n "$twice" ]; then
    echo "fuzz targets: $twice more than once in $what" >&2
    status=1
  fi
}
# A name listed twice in CMake is its own fault: compare the others against the names, once each.
compare "fuzz/CMakeLists.txt's _targets" "$reference"
reference="$(sort -u <<<"$reference")"
compare "the fuzz/*_fuzz.cpp files" "$(from_sources || true)"
compare "the fuzz/corpus/ folders" "$(from_corpus || true)"
compare "scripts/fuzz.sh's default targets" "$(from_script || true)"
compare "CONTRIBUTING.md's Fuzzing section" "$(from_contributing || true)"
exit "$status"
