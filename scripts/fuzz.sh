#!/usr/bin/env bash
# Builds the libFuzzer targets with clang (ASan+UBSan) and runs each for a fixed time.
# Usage: scripts/fuzz.sh [seconds per target] [target...]     (default: 30 s, every target)
# New inputs go to a scratch directory, not to the seed corpora in fuzz/corpus/. A crash
# leaves its input in build-fuzz/artifacts/ and fails the script; add it to the target's
# corpus once it is fixed.
set -euo pipefail
cd "$(dirname "$0")/.."

seconds="${1:-30}"
shift || true
targets=("$@")
[ ${#targets[@]} -gt 0 ] || targets=(toml cradlebin key_files manifest command_line pattern_set main_rs members)

CC=clang-19 CXX=clang++-19 cmake -S . -B build-fuzz -G Ninja -DTAMSEL_FUZZ=ON -DTAMSEL_TESTS=OFF \
  -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build build-fuzz --target "${targets[@]/%/_fuzz}"

mkdir -p build-fuzz/artifacts
export ASAN_OPTIONS=detect_leaks=1:abort_on_error=1
export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1
if [ -x /usr/lib/llvm-19/bin/llvm-symbolizer ]; then export ASAN_SYMBOLIZER_PATH=/usr/lib/llvm-19/bin/llvm-symbolizer; fi
for t in "${targets[@]}"; do
  work="$(mktemp -d)"
  echo "== $t: ${seconds} s"
  # The filter never fails the pipeline, so under pipefail its status is the fuzzer's.
  status=0
  # Long inputs are what deep nesting needs.
  ./build-fuzz/fuzz/"${t}"_fuzz -max_total_time="$seconds" -timeout=20 -rss_limit_mb=4096 -max_len=262144 \
    -print_final_stats=1 -artifact_prefix="build-fuzz/artifacts/${t}-" "$work" "fuzz/corpus/$t" 2>&1 \
    | { grep -E '^(#[0-9]+[[:space:]]+DONE|stat::number_of_executed_units|stat::peak_rss_mb|==[0-9]+==|SUMMARY|Done )|cov:.*DONE' || true; } \
    || status=$?
  rm -rf "$work"
  if [ "$status" -ne 0 ]; then
    echo "fuzz target $t failed (status $status); the input is in build-fuzz/artifacts/" >&2
    exit 1
  fi
done
