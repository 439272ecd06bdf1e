#!/usr/bin/env bash
# Compares `tamsel cradlebin test`, which reads a cradleBin once and checks its payload
# through gzip and tar, with `gzip -t` and, if installed, ISA-L's `igzip -t` on the same
# payload alone (hyperfine medians and their ratios), then peak memory of `cradlebin test`
# at this size and at three times it.
# Input: a cradleBin of four large ELF executables from the Rust toolchain (about 80 MB).
# Usage: bench/cradlebin-test.sh [runs]    (needs hyperfine, gzip, GNU time; a Release-like build in build/)
# For one core: taskset -c 3 bench/cradlebin-test.sh
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
tamsel="${TAMSEL_BIN:-$root/build/src/tamsel}"
runs="${1:-10}"

source "$root/bench/toolchain-inputs.sh"
cd "$work"
export SOURCE_DATE_EPOCH=1700000000
"$tamsel" -q cradlebin create --corvel bench --version 1.0.0 --flintbins dist -o out.cradle >/dev/null
"$tamsel" -q cradlebin create --corvel bench --version 1.0.0 --flintbins big -o big.cradle >/dev/null
payload_line=$(grep -a -n '^__EMBEDDED_PAYLOAD__$' out.cradle | head -n1 | cut -d: -f1)
tail -n +"$((payload_line + 1))" out.cradle > payload.gz
# Both must pass before their times mean anything.
"$tamsel" -q cradlebin test out.cradle >/dev/null
"$tamsel" -q cradlebin test big.cradle >/dev/null
gzip -t payload.gz
peers=(-n "gzip -t" "gzip -t payload.gz")
if command -v igzip >/dev/null; then
  igzip -t payload.gz
  peers+=(-n "igzip -t" "igzip -t payload.gz")
fi
echo "cradleBin: $(stat -c %s out.cradle) bytes, payload $(stat -c %s payload.gz) bytes," \
  "$(gzip -dc payload.gz | wc -c) bytes uncompressed; $(nproc) cores; load $(cut -d' ' -f1-3 /proc/loadavg)"

hyperfine --warmup 2 --runs "$runs" --export-json result.json \
  -n tamsel "$tamsel -q cradlebin test out.cradle" "${peers[@]}"

rss() { /usr/bin/time -f '%M' "$@" 2>&1 >/dev/null | tail -n1; }
rss_normal="$(rss "$tamsel" -q cradlebin test out.cradle)"
rss_big="$(rss "$tamsel" -q cradlebin test big.cradle)"
rss_gzip="$(rss gzip -t payload.gz)"

RSS_NORMAL="$rss_normal" RSS_BIG="$rss_big" RSS_GZIP="$rss_gzip" python3 - <<'PY'
import json, os
r = {x["command"]: x for x in json.load(open("result.json"))["results"]}
med = {k: v["median"] for k, v in r.items()}
for k in med:
    print(f"{k:8s} median {med[k]:7.3f} s")
print(f"tamsel / gzip -t = {med['tamsel'] / med['gzip -t']:.3f}  (target <= 0.30 on one core)")
if "igzip -t" in med:
    print(f"tamsel / igzip -t = {med['tamsel'] / med['igzip -t']:.3f}")
size = os.path.getsize("out.cradle")
big = os.path.getsize("big.cradle")
print(f"peak RSS of cradlebin test: {int(os.environ['RSS_NORMAL']) / 1024:.1f} MiB at {size:,d} bytes, "
      f"{int(os.environ['RSS_BIG']) / 1024:.1f} MiB at {big:,d} bytes  (target < 16 MiB, flat)")
print(f"peak RSS of gzip -t: {int(os.environ['RSS_GZIP']) / 1024:.1f} MiB")
PY
