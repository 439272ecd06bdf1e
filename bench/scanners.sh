#!/usr/bin/env bash
# The source scanners against ripgrep on a fleet of corvels made from real Rust sources.
#   bench/scanners.sh [path/to/tamsel] [runs]
# Fleet: 200 corvels of 50 `.rs` files each (about 10,000 files, 115-130 MB), copied from the
# crate sources Debian installs under /usr/share/cargo/registry; half use crates/x/src/, half src/.
# Measures, page cache warm, in one hyperfine run:
#   tamsel validate transport-report --corvels-dir FLEET --json
#   rg -F -c --no-ignore --hidden -f PATTERNS FLEET   (the 20 patterns and guards the report looks for)
# then `validate glyphcipher` and `validate transport` on the largest corvel, and the peak resident
# memory of each (/usr/bin/time -v), also for a fleet a quarter the size: it must not grow with the fleet.
# Target: transport-report <= 1.25 x ripgrep's median.
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
tamsel="$(realpath "${1:-$root/build/src/tamsel}")"
runs="${2:-10}"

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

hyperfine -N --style basic --warmup 3 --runs "$runs" --export-json fleet.json \
  -n transport-report "$tamsel validate transport-report --corvels-dir fleet --json" \
  -n ripgrep "rg -F -c --no-ignore --hidden -f patterns.txt fleet"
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
  echo "transport-report (50 corvels) $(rss "$tamsel" validate transport-report --corvels-dir quarter --json)"
  echo "ripgrep (200 corvels) $(rss rg -F -c --no-ignore --hidden -f patterns.txt fleet)"
  echo "glyphcipher (largest corvel) $(rss "$tamsel" validate glyphcipher "$largest")"
  echo "transport (largest corvel) $(rss "$tamsel" validate transport "$largest")"
} >rss.txt

python3 - <<'PY'
import json
fleet = {r["command"]: r for r in json.load(open("fleet.json"))["results"]}
corvel = {r["command"]: r for r in json.load(open("corvel.json"))["results"]}
base = fleet["ripgrep"]["median"]
print(f"\n{'command':<30} {'median s':>9} {'x ripgrep':>10}")
for name, r in fleet.items():
    print(f"{name + ' (fleet)':<30} {r['median']:>9.3f} {r['median'] / base:>10.2f}")
cbase = corvel["ripgrep-corvel"]["median"]
for name, r in corvel.items():
    print(f"{name + ' (largest corvel)':<30} {r['median']:>9.3f} {r['median'] / cbase:>10.2f}")
ratio = fleet["transport-report"]["median"] / base
print(f"\ntransport-report / ripgrep = {ratio:.2f}  (target <= 1.25)")
print(f"\n{'peak RSS':<36} {'MiB':>7}")
for line in open("rss.txt"):
    name, kib = line.rsplit(" ", 1)
    print(f"{name:<36} {int(kib) / 1024:>7.1f}")
PY
