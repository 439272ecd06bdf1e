#!/usr/bin/env bash
# Installs everything tamsel needs to build and test on Debian 12.
set -euo pipefail

RUFF_VERSION=0.17.8

packages=(
  build-essential cmake ninja-build pkg-config
  libcli11-dev libspdlog-dev libfmt-dev
  libtomlplusplus-dev nlohmann-json3-dev
  libdeflate-dev zlib1g-dev libisal-dev libsodium-dev libicu-dev librust-blake3-dev
  libgtest-dev libgmock-dev
  # fuzzing (scripts/fuzz.sh): clang with libFuzzer and its sanitizer runtimes, llvm-symbolizer for traces
  clang-19 libfuzzer-19-dev libclang-rt-19-dev llvm-19
  # formatting and lint (scripts/check-format.sh; shellcheck for scripts/check-lint.sh and the bash completion)
  clang-format shellcheck python3-venv
  # test oracles and benchmark peers
  file tar gzip pigz isal b3sum systemd iproute2 util-linux strace python3 python3-pytest python3-cryptography musl-tools hyperfine time ripgrep
  # the Debian package (scripts/package.sh) and its judges (hardening-check is in devscripts, the reader of
  # machine-readable copyright files in python3-debian); the shells and man that the completion scripts and
  # manual pages are tested in
  dpkg-dev lintian devscripts python3-debian bash-completion zsh fish groff man-db
  # a terminal that reflows its rows when resized, for the progress line (tests/cli/test_progress.py)
  tmux
)

sudo_cmd=()
if [ "$(id -u)" -ne 0 ]; then sudo_cmd=(sudo); fi

export DEBIAN_FRONTEND=noninteractive
"${sudo_cmd[@]}" apt-get update -qq
"${sudo_cmd[@]}" apt-get install -y -qq --no-install-recommends "${packages[@]}"

# ruff, the lint of the Python tests (scripts/check-lint.sh), is not in Debian 12: from PyPI, pinned, into a
# virtual environment of its own outside the clone.
lint_env="${XDG_CACHE_HOME:-$HOME/.cache}/tamsel-lint"
if [ ! -x "$lint_env/bin/ruff" ] || [ "$("$lint_env/bin/ruff" --version)" != "ruff $RUFF_VERSION" ]; then
  python3 -m venv "$lint_env"
  "$lint_env/bin/pip" install --quiet --disable-pip-version-check "ruff==$RUFF_VERSION"
fi

# The Rust toolchain comes from rustup (stable, in ~/.cargo/bin, with rustfmt and clippy), not from Debian:
# the tests build the workspaces tamsel generates, which use edition 2024 (Rust 1.85 or later), and Debian 12's
# cargo and rustc are 1.63. This script does not install rustup. Without cargo those tests are skipped with a
# reason, and under CI=true they fail (tests/cli/cargo_support.py).
cargo_bin="$(command -v cargo || true)"
if [ -z "$cargo_bin" ] && [ -x "$HOME/.cargo/bin/cargo" ]; then cargo_bin="$HOME/.cargo/bin/cargo"; fi
if [ -z "$cargo_bin" ]; then
  echo "note: cargo not found; the Rust toolchain comes from rustup, not Debian: install rustup's stable" \
    "toolchain with rustfmt and clippy to test the generated workspaces (CI fails without it)" >&2
elif [ -x "$(dirname "$cargo_bin")/rustup" ]; then
  "$(dirname "$cargo_bin")/rustup" component add rustfmt clippy >/dev/null 2>&1 || true
  echo "Rust toolchain from rustup: $("$cargo_bin" --version) ($cargo_bin)"
else
  echo "note: $cargo_bin ($("$cargo_bin" --version)) is not rustup's; the generated workspaces need rustup's" \
    "stable toolchain (Rust 1.85 or later) with rustfmt and clippy" >&2
fi
