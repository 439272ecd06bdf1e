# shellcheck shell=bash
# Sourced by the cradleBin benchmarks: four large ELF executables from the Rust toolchain (about 80 MB) as
# flintBins in $work/dist, and three times each in $work/big, a byte changed between the copies so that
# they do not compress away. Sets `work` (removed on exit) and `sources`.
toolchain="$(rustc --print sysroot 2>/dev/null || true)"
[ -n "$toolchain" ] || toolchain="$(find "$HOME/.rustup/toolchains" -mindepth 1 -maxdepth 1 -type d | sort | head -n1)"
sources=(
  "$toolchain/bin/cargo"
  "$toolchain/bin/clippy-driver"
  "$toolchain/bin/rustdoc"
  "$(find "$toolchain/lib/rustlib" -path '*/bin/rust-lld' | sort | head -n1)"
)

work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT
mkdir "$work/dist" "$work/big"
targets=(x86_64-unknown-linux-musl aarch64-unknown-linux-musl x86_64-unknown-linux-gnu armv7-unknown-linux-musleabihf)
for i in "${!sources[@]}"; do
  cp "${sources[$i]}" "$work/dist/bench-${targets[$i]}"
  { cat "${sources[$i]}"; printf x; cat "${sources[$i]}"; printf y; cat "${sources[$i]}"; } > "$work/big/bench-${targets[$i]}"
done
