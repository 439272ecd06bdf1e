#!/usr/bin/env bash
# Fresh Debian 12 machine: install the dependencies, build, and run the bundled example.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/install-deps.sh
bash scripts/build.sh
bash scripts/example.sh
