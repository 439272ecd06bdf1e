#!/usr/bin/env bash
# Installs everything tamsel needs to build and test on Debian 12.
set -euo pipefail

packages=(
  build-essential cmake ninja-build pkg-config
  libcli11-dev libspdlog-dev libfmt-dev
  libtomlplusplus-dev nlohmann-json3-dev
  libdeflate-dev zlib1g-dev libsodium-dev libicu-dev librust-blake3-dev
  libgtest-dev libgmock-dev
  # fuzzing (scripts/fuzz.sh): clang with libFuzzer and its sanitizer runtimes, llvm-symbolizer for traces
  clang-19 libfuzzer-19-dev libclang-rt-19-dev llvm-19
  # test oracles and benchmark peers
  file tar gzip pigz b3sum systemd iproute2 util-linux python3 python3-pytest python3-cryptography musl-tools hyperfine time ripgrep
  # the Debian package (scripts/package.sh) and its judges; the shells and man that the completion
  # scripts and manual pages are tested in
  dpkg-dev lintian bash-completion zsh fish groff man-db
)

sudo_cmd=()
if [ "$(id -u)" -ne 0 ]; then sudo_cmd=(sudo); fi

export DEBIAN_FRONTEND=noninteractive
"${sudo_cmd[@]}" apt-get update -qq
"${sudo_cmd[@]}" apt-get install -y -qq --no-install-recommends "${packages[@]}"

# The tests build the Rust workspaces tamsel generates (edition 2024): that needs rustup's toolchain with
# rustfmt and clippy, not Debian's older rustc. Without cargo those tests are skipped with a reason.
if command -v rustup >/dev/null 2>&1; then
  rustup component add rustfmt clippy >/dev/null 2>&1 || true
elif ! command -v cargo >/dev/null 2>&1; then
  echo "note: cargo not found; install a Rust toolchain with rustup to test the generated workspaces" >&2
fi
