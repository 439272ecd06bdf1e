#!/usr/bin/env bash
# Fails on a finding of shellcheck in the project's own shell scripts (scripts/, bench/, .ci/).
set -euo pipefail
cd "$(dirname "$0")/.."
mapfile -t shell_files < <(git ls-files 'scripts/*.sh' 'bench/*.sh' '.ci/run')
shellcheck --external-sources "${shell_files[@]}"
