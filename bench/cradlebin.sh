#!/usr/bin/env bash
# Compares `tamsel cradlebin create` with the shell pipelines that do the same
# packing work: GNU tar piped into pigz -9 (all cores) and into gzip -9. Then peak
# memory at this input and at three times it, and whether one worker and all
# workers write the same bytes.
# Input: four large ELF executables from the Rust toolchain (about 80 MB).
# Usage: bench/cradlebin.sh [runs]    (needs hyperfine, pigz, GNU time; a Release-like build in build/)
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
tamsel="${TAMSEL_BIN:-$root/build/src/tamsel}"
runs="${1:-5}"

source "$root/bench/toolchain-inputs.sh"
cd "$work"
export SOURCE_DATE_EPOCH=1700000000
create() { "$tamsel" -q cradlebin create --corvel bench --version 1.0.0 --flintbins "$1" -o "$2"; }
echo "input: $(du -cb dist/* | tail -n1 | cut -f1) bytes in ${#sources[@]} files; $(nproc) cores"

hyperfine --warmup 1 --runs "$runs" --export-json result.json \
  -n tamsel "$tamsel -q cradlebin create --corvel bench --version 1.0.0 --flintbins dist -o out.cradle" \
  -n pigz "tar --format=gnu -cf - dist | pigz -9 > out-pigz.tar.gz" \
  -n gzip "tar --format=gnu -cf - dist | gzip -9 > out-gzip.tar.gz"

rss() { /usr/bin/time -f '%M' "$@" 2>&1 >/dev/null | tail -n1; }
rss_normal="$(rss "$tamsel" -q cradlebin create --corvel bench --version 1.0.0 --flintbins dist -o rss.cradle)"
rss_big="$(rss "$tamsel" -q cradlebin create --corvel bench --version 1.0.0 --flintbins big -o big.cradle)"
big_input="$(du -cb big/* | tail -n1 | cut -f1)"
taskset -c 0 "$tamsel" -q cradlebin create --corvel bench --version 1.0.0 --flintbins dist -o one-core.cradle >/dev/null
same=no
cmp -s one-core.cradle out.cradle && same=yes

RSS_NORMAL="$rss_normal" RSS_BIG="$rss_big" BIG_INPUT="$big_input" SAME="$same" python3 - <<'PY'
import json, os
r = {x["command"]: x for x in json.load(open("result.json"))["results"]}
med = {k: v["median"] for k, v in r.items()}
payload = open("out.cradle", "rb").read()
payload = payload[payload.index(b"\n__EMBEDDED_PAYLOAD__\n") + 22:]
for k in ("tamsel", "pigz", "gzip"):
    print(f"{k:7s} median {med[k]:7.3f} s")
print(f"tamsel / pigz  = {med['tamsel'] / med['pigz']:.3f}  (target <= 0.40)")
print(f"tamsel / gzip  = {med['tamsel'] / med['gzip']:.3f}")
sizes = {"tamsel cradleBin": os.path.getsize("out.cradle"), "tamsel payload": len(payload),
         "pigz -9": os.path.getsize("out-pigz.tar.gz"), "gzip -9": os.path.getsize("out-gzip.tar.gz")}
for k, v in sizes.items():
    print(f"{k:17s} {v:>12,d} bytes")
print(f"payload / gzip -9 = {len(payload) / sizes['gzip -9']:.4f}  (target <= 1)")
print(f"peak RSS: {int(os.environ['RSS_NORMAL']) / 1024:.1f} MiB at this input, "
      f"{int(os.environ['RSS_BIG']) / 1024:.1f} MiB at {int(os.environ['BIG_INPUT']):,d} bytes  (target < 128 MiB)")
print(f"one core and all cores give the same bytes: {os.environ['SAME']}")
PY
