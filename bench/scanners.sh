#!/usr/bin/env bash
# The source scanners against ripgrep on a fleet of corvels made from real Rust sources.
#   bench/scanners.sh [path/to/tamsel] [runs] [core counts]
# Fleet: 200 corvels of 50 `.rs` files each (about 10,000 files, 115-130 MB), copied from the
# crate sources Debian installs under /usr/share/cargo/registry; half use crates/x/src/, half src/.
# At each core count (default "1 2 4 all"; the first N processors of BENCH_CPUS, else of this
# process's affinity mask, through taskset), page cache warm, runs alternate between
#   tamsel validate transport-report --corvels-dir FLEET --json
#   rg -F -c --no-ignore --hidden -f PATTERNS FLEET   (the 20 patterns and guards the report looks for)
# and the medians and their ratio are printed with the load average before and after. Then
# `validate glyphcipher` and `validate transport` on the largest corvel, and the peak resident
# memory of each (/usr/bin/time -v), also for a fleet a quarter the size and on one core: it must
# not grow with the fleet. Target: transport-report <= 0.35 x ripgrep's median at every core count.
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
tamsel="$(realpath "${1:-$root/build/src/tamsel}")"
runs="${2:-10}"
core_counts="${3:-1 2 4 all}"

# The peers and the crate sources; installed here because only this benchmark needs them.
crates=(librust-tokio-dev librust-serde-dev librust-regex-dev)
missing=()
for tool in hyperfine rg; do command -v "$tool" >/dev/null || missing+=("$tool"); done
[ -x /usr/bin/time ] || missing+=(time)
for pkg in "${crates[@]}"; do dpkg -s "$pkg" >/dev/null 2>&1 || missing+=("$pkg"); done
if [ "${#missing[@]}" -gt 0 ]; then
  pkgs=()
  for m in "${missing[@]}"; do case "$m" in rg) pkgs+=(ripgrep) ;; *) pkgs+=("$m") ;; esac; done
  sudo_cmd=()
  if [ "$(id -u)" -ne 0 ]; then sudo_cmd=(sudo); fi
  "${sudo_cmd[@]}" apt-get update -qq
  DEBIAN_FRONTEND=noninteractive "${sudo_cmd[@]}" apt-get install -y -qq --no-install-recommends "${pkgs[@]}"
fi

work="$(mktemp -d /tmp/tamsel-bench-scanners.XXXXXX)"
trap 'rm -rf "$work"' EXIT
cd "$work"

python3 - "$work" <<'PY'
import os, sys
work = sys.argv[1]
pool = []
for base, _, files in os.walk("/usr/share/cargo/registry"):
    pool += [os.path.join(base, f) for f in files if f.endswith(".rs")]
pool.sort()
fleet = os.path.join(work, "fleet")
for c in range(200):
    corvel = os.path.join(fleet, f"corvel-{c:03d}")
    src = os.path.join(corvel, "crates", "x", "src") if c % 2 == 0 else os.path.join(corvel, "src")
    os.makedirs(os.path.join(src, "net"))
    with open(os.path.join(corvel, "Cargo.toml"), "w") as f:
        f.write('[workspace]\nmembers = ["crates/*"]\n')
    for k in range(50):
        source = pool[(c * 50 + k * 7919) % len(pool)]
        target = os.path.join(src, "net" if k % 3 == 0 else "", f"m{k}.rs")
        with open(source, "rb") as f, open(target, "wb") as g:
            g.write(f.read())
# A quarter of the fleet, linked, to show that memory does not grow with the fleet.
os.makedirs(os.path.join(work, "quarter"))
for c in range(50):
    os.symlink(os.path.join(fleet, f"corvel-{c:03d}"), os.path.join(work, "quarter", f"corvel-{c:03d}"))
PY

cat >patterns.txt <<'PAT'
TcpListener::bind
UnixListener::bind
.bind("0.0.0.0
.bind("127.0.0.1
--port
--socket
TransportEndpoint
connect_transport
TRANSPORT_ENDPOINT
CORVEL_BIND_MODE
ipc.resolve
ipc.register
tokio::net::UnixStream
tokio::net::UnixListener
std::os::unix
#[cfg(unix)]
#[cfg(target_os
cfg!(unix)
bind_mode
#[cfg(test)]
PAT

largest="$(du -sb fleet/* | sort -n | tail -n1 | cut -f2)"
echo "fleet: $(find fleet -name '*.rs' | wc -l) files, $(du -sb fleet | cut -f1) bytes; $(nproc) cores"
echo "largest corvel: $largest, $(du -sb "$largest" | cut -f1) bytes"
find fleet -name '*.rs' -exec cat {} + >/dev/null  # warm the page cache

# Alternating runs, so that a change in the machine's load falls on both commands alike.
python3 - "$tamsel" "$runs" "$core_counts" <<'PY'
import json, os, statistics, sys, time
tamsel, runs, counts = sys.argv[1], int(sys.argv[2]), sys.argv[3].split()
pool = sorted(os.sched_getaffinity(0))
if os.environ.get("BENCH_CPUS"):
    pool = [int(c) for c in os.environ["BENCH_CPUS"].replace(",", " ").split()]
commands = {
    "transport-report": [tamsel, "validate", "transport-report", "--corvels-dir", "fleet", "--json"],
    "ripgrep": ["rg", "-F", "-c", "--no-ignore", "--hidden", "-f", "patterns.txt", "fleet"],
}

def once(argv):
    start = time.perf_counter()
    pid = os.posix_spawnp(argv[0], argv, os.environ,
                          file_actions=[(os.POSIX_SPAWN_OPEN, 1, os.devnull, os.O_WRONLY, 0)])
    _, status, _ = os.wait4(pid, 0)
    if os.waitstatus_to_exitcode(status) != 0:
        sys.exit(f"{argv[0]} failed")
    return time.perf_counter() - start

rows = []
for count in counts:
    n = len(pool) if count == "all" else int(count)
    if n > len(pool):
        continue
    # What `taskset -c` does, here rather than as a command in front of each timed one; the
    # children inherit it.
    os.sched_setaffinity(0, pool[:n])
    load_before = os.getloadavg()[0]
    times = {name: [] for name in commands}
    for i in range(3 + runs):
        # Each first in turn.
        for name in sorted(commands, reverse=i % 2 == 1):
            t = once(commands[name])
            if i >= 3:
                times[name].append(t)
    med = {name: statistics.median(ts) for name, ts in times.items()}
    rows.append((n, med["transport-report"], med["ripgrep"], load_before, os.getloadavg()[0]))
print(f"\n{'cores':>5} {'tamsel ms':>10} {'rg ms':>8} {'ratio':>6}   load (1 min) before/after")
for n, t, r, before, after in rows:
    print(f"{n:>5} {t * 1e3:>10.1f} {r * 1e3:>8.1f} {t / r:>6.3f}   {before:.2f} / {after:.2f}")
print("target: ratio <= 0.35 at every core count")
json.dump(rows, open("fleet.json", "w"))
PY

# Both audits fail on a corvel without transport injection or glyphCipher: that is their answer, not an error.
hyperfine -N --style basic --warmup 3 --runs "$runs" -i --export-json corvel.json \
  -n glyphcipher "$tamsel validate glyphcipher $largest" \
  -n transport "$tamsel validate transport $largest" \
  -n ripgrep-corvel "rg -F -c --no-ignore --hidden -f patterns.txt $largest"

rss() {  # peak RSS in KiB of one run
  /usr/bin/time -v "$@" 2>&1 >/dev/null | awk -F': ' '/Maximum resident set size/ { print $2 }'
}
{
  echo "transport-report (200 corvels) $(rss "$tamsel" validate transport-report --corvels-dir fleet --json)"
  echo "transport-report (200 corvels, 1 core) $(rss taskset -c "$(python3 -c 'import os; print(min(os.sched_getaffinity(0)))')" "$tamsel" validate transport-report --corvels-dir fleet --json)"
  echo "transport-report (50 corvels) $(rss "$tamsel" validate transport-report --corvels-dir quarter --json)"
  echo "ripgrep (200 corvels) $(rss rg -F -c --no-ignore --hidden -f patterns.txt fleet)"
  echo "glyphcipher (largest corvel) $(rss "$tamsel" validate glyphcipher "$largest")"
  echo "transport (largest corvel) $(rss "$tamsel" validate transport "$largest")"
} >rss.txt

python3 - <<'PY'
import json
corvel = {r["command"]: r for r in json.load(open("corvel.json"))["results"]}
cbase = corvel["ripgrep-corvel"]["median"]
print(f"\n{'command (largest corvel, all cores)':<36} {'median s':>9} {'x ripgrep':>10}")
for name, r in corvel.items():
    print(f"{name:<36} {r['median']:>9.3f} {r['median'] / cbase:>10.2f}")
print(f"\n{'peak RSS':<40} {'MiB':>7}")
for line in open("rss.txt"):
    name, kib = line.rsplit(" ", 1)
    print(f"{name:<40} {int(kib) / 1024:>7.1f}")
PY
