#!/usr/bin/env bash
# Compares `tamsel cradlebin test`, which reads a cradleBin once and checks its payload
# through gzip and tar, with `gzip -t`, ISA-L's `igzip -t` and `rapidgzip -t -P N` on the same
# payload alone, at each core count of a list: all pinned to the same cores with taskset, runs
# alternating between them, medians and tamsel's ratio to each per core count. Then peak memory
# of `cradlebin test` at this size and at three times it.
# Input: a cradleBin of four large ELF executables from the Rust toolchain (about 80 MB).
# Usage: bench/cradlebin-test.sh [runs] [cores...]   (default: 10 runs at 1 2 4 all; "all" is every
# core this process may use, N the first N of them; needs gzip, GNU time, taskset, python3; a
# Release-like build in build/; igzip comes from Debian's isal, installed if missing, and rapidgzip,
# if not on PATH, from PyPI into a virtual environment in ~/.cache/tamsel-bench, else is left out)
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
tamsel="${TAMSEL_BIN:-$root/build/src/tamsel}"
runs="${1:-10}"
shift || true
cores=("$@")
[ ${#cores[@]} -gt 0 ] || cores=(1 2 4 all)
usage="usage: bench/cradlebin-test.sh [runs] [cores...]   (runs and cores: whole numbers from 1; a core may be \"all\")"
[[ "$runs" =~ ^[1-9][0-9]*$ ]] || { echo "$usage" >&2; exit 2; }
for c in "${cores[@]}"; do [[ "$c" =~ ^([1-9][0-9]*|all)$ ]] || { echo "$usage" >&2; exit 2; }; done

# igzip and GNU time from Debian, as the other benchmarks install their peers; igzip stays optional.
missing=()
command -v igzip >/dev/null || missing+=(isal)
[ -x /usr/bin/time ] || missing+=(time)
if [ "${#missing[@]}" -gt 0 ]; then
  sudo_cmd=()
  if [ "$(id -u)" -ne 0 ]; then sudo_cmd=(sudo); fi
  { "${sudo_cmd[@]}" apt-get update -qq &&
    DEBIAN_FRONTEND=noninteractive "${sudo_cmd[@]}" apt-get install -y -qq --no-install-recommends "${missing[@]}"; } ||
    echo "apt-get could not install ${missing[*]}" >&2
fi
[ -x /usr/bin/time ] || { echo "GNU time (/usr/bin/time) is needed for the peak memory" >&2; exit 1; }

# rapidgzip is not in Debian 12: pinned, from PyPI, in a virtual environment made once and reused.
rapidgzip_version=0.16.2
rapidgzip="$(command -v rapidgzip || true)"
if [ -z "$rapidgzip" ]; then
  bench_env="${XDG_CACHE_HOME:-$HOME/.cache}/tamsel-bench"
  if [ ! -x "$bench_env/bin/rapidgzip" ] ||
    [ "$("$bench_env/bin/python" -m pip show rapidgzip 2>/dev/null | sed -n 's/^Version: //p')" != "$rapidgzip_version" ]; then
    { python3 -m venv "$bench_env" &&
      "$bench_env/bin/pip" install --quiet --disable-pip-version-check "rapidgzip==$rapidgzip_version"; } >/dev/null 2>&1 || true
  fi
  if [ -x "$bench_env/bin/rapidgzip" ] && "$bench_env/bin/rapidgzip" --version >/dev/null 2>&1; then
    rapidgzip="$bench_env/bin/rapidgzip"
  else
    echo "rapidgzip skipped: not on PATH, and pip could not install rapidgzip==$rapidgzip_version into $bench_env"
  fi
fi

source "$root/bench/toolchain-inputs.sh"
cd "$work"
export SOURCE_DATE_EPOCH=1700000000
"$tamsel" -q cradlebin create --corvel bench --version 1.0.0 --flintbins dist -o out.cradle >/dev/null
"$tamsel" -q cradlebin create --corvel bench --version 1.0.0 --flintbins big -o big.cradle >/dev/null
payload_line=$(grep -a -n '^__EMBEDDED_PAYLOAD__$' out.cradle | head -n1 | cut -d: -f1)
tail -n +"$((payload_line + 1))" out.cradle > payload.gz
# All must pass before their times mean anything.
"$tamsel" -q cradlebin test out.cradle >/dev/null
"$tamsel" -q cradlebin test big.cradle >/dev/null
gzip -t payload.gz
igzip=""
if command -v igzip >/dev/null; then
  igzip="$(command -v igzip)"
  "$igzip" -t payload.gz
else
  echo "igzip -t skipped: not installed (Debian package isal)"
fi
if [ -n "$rapidgzip" ]; then "$rapidgzip" -t payload.gz; fi
echo "cradleBin: $(stat -c %s out.cradle) bytes, payload $(stat -c %s payload.gz) bytes," \
  "$(gzip -dc payload.gz | wc -c) bytes uncompressed; $(nproc) cores; load $(cut -d' ' -f1-3 /proc/loadavg)"

PYTHONPATH="$root/bench" TAMSEL="$tamsel" IGZIP="$igzip" RAPIDGZIP="$rapidgzip" RUNS="$runs" CORES="${cores[*]}" \
  python3 - <<'PY'
import os, statistics, sys
from pinned_runs import core_counts, cpus, load, pinned, timed

runs = int(os.environ["RUNS"])
counts = core_counts(os.environ["CORES"])
if not counts:
    sys.exit(f"no core count of the list fits in the {len(cpus)} cores this process may use")


def commands(n):
    cmds = {"tamsel": [os.environ["TAMSEL"], "-q", "cradlebin", "test", "out.cradle"],
            "gzip -t": ["gzip", "-t", "payload.gz"]}
    if os.environ["IGZIP"]:
        cmds["igzip -t"] = [os.environ["IGZIP"], "-t", "payload.gz"]
    if os.environ["RAPIDGZIP"]:
        cmds["rapidgzip"] = [os.environ["RAPIDGZIP"], "-t", "-P", str(n), "payload.gz"]
    return {k: pinned(n, v) for k, v in cmds.items()}


names = list(commands(1))
peers = names[1:]
ratio = {k: f"tamsel/{k}" for k in peers}
print(f"{'cores':>5s} " + " ".join(f"{k + ' s':>11s}" for k in names) + " "
      + " ".join(f"{ratio[k]:>16s}" for k in peers) + f"  (medians of {runs})")
for n in counts:
    cmds = commands(n)
    before = load()
    times = {k: [] for k in names}
    for i in range(2 + runs):
        # Each command leads in turn, so that a change in the machine's load falls on all alike.
        for k in names[i % len(names):] + names[:i % len(names)]:
            t = timed(cmds[k])
            if i >= 2:
                times[k].append(t)
    med = {k: statistics.median(v) for k, v in times.items()}
    print(f"{n:5d} " + " ".join(f"{med[k]:11.3f}" for k in names) + " "
          + " ".join(f"{med['tamsel'] / med[k]:16.3f}" for k in peers) + f"  ({before}, then {load()})")
print("target: tamsel / gzip -t <= 0.30 on one core")
PY

rss() { /usr/bin/time -f '%M' "$@" 2>&1 >/dev/null | tail -n1; }
rss_normal="$(rss "$tamsel" -q cradlebin test out.cradle)"
rss_big="$(rss "$tamsel" -q cradlebin test big.cradle)"
rss_gzip="$(rss gzip -t payload.gz)"

RSS_NORMAL="$rss_normal" RSS_BIG="$rss_big" RSS_GZIP="$rss_gzip" python3 - <<'PY'
import os
size = os.path.getsize("out.cradle")
big = os.path.getsize("big.cradle")
print(f"peak RSS of cradlebin test: {int(os.environ['RSS_NORMAL']) / 1024:.1f} MiB at {size:,d} bytes, "
      f"{int(os.environ['RSS_BIG']) / 1024:.1f} MiB at {big:,d} bytes  (target < 16 MiB, flat)")
print(f"peak RSS of gzip -t: {int(os.environ['RSS_GZIP']) / 1024:.1f} MiB")
PY
