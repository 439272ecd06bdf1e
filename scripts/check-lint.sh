#!/usr/bin/env bash
# Fails on a finding of shellcheck in the project's own shell scripts (scripts/, bench/, .ci/) or of ruff
# (ruff.toml) in its Python (tests/cli/, bench/). scripts/install-deps.sh installs both.
set -euo pipefail
cd "$(dirname "$0")/.."
mapfile -t shell_files < <(git ls-files 'scripts/*.sh' 'bench/*.sh' '.ci/run')
shellcheck --external-sources "${shell_files[@]}"
ruff="${XDG_CACHE_HOME:-$HOME/.cache}/tamsel-lint/bin/ruff"
"$ruff" check --quiet .
