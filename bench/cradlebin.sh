#!/usr/bin/env bash
# Compares `tamsel cradlebin create` with the shell pipeline that does the same packing work,
# GNU tar piped into pigz -9, at each core count of a list: both pinned to the same cores with
# taskset, runs alternating between the two, medians and their ratio per core count. Then the
# payload's size against gzip -9 and pigz -9, peak memory at each core count at this input and at
# about 800 MB, and whether one core and all cores write the same bytes.
# Input: four large ELF executables from the Rust toolchain (about 87 MB); nine copies of each,
# a byte apart, for the large input.
# Usage: bench/cradlebin.sh [runs] [cores...]   (default: 5 runs at 1 2 4 8 all; "all" is every core
# this process may use; needs pigz, GNU tar, GNU time, taskset; a Release-like build in build/)
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
tamsel="${TAMSEL_BIN:-$root/build/src/tamsel}"
runs="${1:-5}"
shift || true
cores=("$@")
[ ${#cores[@]} -gt 0 ] || cores=(1 2 4 8 all)

source "$root/bench/toolchain-inputs.sh"
cd "$work"
mkdir huge
for f in dist/*; do
  for i in 1 2 3 4 5 6 7 8 9; do cat "$f"; printf '%s' "$i"; done > "huge/$(basename "$f")"
done
export SOURCE_DATE_EPOCH=1700000000
echo "input: $(du -cb dist/* | tail -n1 | cut -f1) bytes in ${#sources[@]} files," \
  "large input $(du -cb huge/* | tail -n1 | cut -f1) bytes; $(nproc) cores"

PYTHONPATH="$root/bench" TAMSEL="$tamsel" RUNS="$runs" CORES="${cores[*]}" python3 - <<'PY'
import os, statistics, subprocess
from pinned_runs import core_counts, load, pinned, timed

tamsel, runs = os.environ["TAMSEL"], int(os.environ["RUNS"])
counts = core_counts(os.environ["CORES"])


def create(n, flintbins, out):
    return pinned(n, [tamsel, "-q", "cradlebin", "create", "--corvel", "bench", "--version", "1.0.0",
                      "--flintbins", flintbins, "-o", out])


def pigz(n):
    return pinned(n, ["bash", "-c", "tar --format=gnu -cf - dist | pigz -9 > out-pigz.tar.gz"])


def peak_rss_mib(argv):
    p = subprocess.run(["/usr/bin/time", "-f", "%M", *argv], check=True, stdout=subprocess.DEVNULL,
                       stderr=subprocess.PIPE, text=True)
    return int(p.stderr.split()[-1]) / 1024


print(f"{'cores':>5s} {'tamsel s':>9s} {'pigz s':>8s} {'ratio':>6s}  (target <= 0.35; medians of {runs})")
for n in counts:
    before = load()
    timed(create(n, "dist", f"out-{n}.cradle"))
    timed(pigz(n))
    t, p = [], []
    for _ in range(runs):
        t.append(timed(create(n, "dist", f"out-{n}.cradle")))
        p.append(timed(pigz(n)))
    mt, mp = statistics.median(t), statistics.median(p)
    print(f"{n:5d} {mt:9.3f} {mp:8.3f} {mt / mp:6.3f}  ({before}, then {load()})")

subprocess.run(["bash", "-c", "tar --format=gnu -cf - dist | gzip -9 > out-gzip.tar.gz"], check=True)
cradle = open(f"out-{counts[0]}.cradle", "rb").read()
payload = cradle[cradle.index(b"\n__EMBEDDED_PAYLOAD__\n") + 22:]
sizes = {"tamsel cradleBin": len(cradle), "tamsel payload": len(payload),
         "pigz -9": os.path.getsize("out-pigz.tar.gz"), "gzip -9": os.path.getsize("out-gzip.tar.gz")}
for k, v in sizes.items():
    print(f"{k:17s} {v:>12,d} bytes")
print(f"payload / gzip -9 = {len(payload) / sizes['gzip -9']:.4f}  (target <= 1)")

print("peak RSS (target < 64 MiB):")
for n in counts:
    small = peak_rss_mib(create(n, "dist", "rss.cradle"))
    large = peak_rss_mib(create(n, "huge", "huge.cradle"))
    print(f"{n:5d} cores: {small:5.1f} MiB at the input, {large:5.1f} MiB at the large input  ({load()})")

same = all(open(f"out-{n}.cradle", "rb").read() == cradle for n in counts)
print(f"the same bytes at {', '.join(map(str, counts))} cores: {'yes' if same else 'no'}")
PY
