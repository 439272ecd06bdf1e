#!/usr/bin/env bash
# Load on the JSON-RPC server of a freshly scaffolded corvel (edgeRelay) against
# a minimal tokio server (bench/server/baseline), measured in the same run by the
# same client (bench/server/loadclient), over TCP and over a Unix socket. Then the
# generated server's peak memory with 1,000 idle connections open and one client
# sending a 64 MiB line without a line feed.
#   bench/server.sh [runs]    (default 3; needs cargo and python3)
# Environment: TAMSEL_BIN, CONNECTIONS (2000), REQUESTS (50 per connection),
#   TIMEOUT (seconds per load run, 120), IDLE (1000), LINE_MIB (64),
#   TAMSEL_BENCH_TARGET_DIR (cargo's target directory, kept out of the clone;
#   default ${XDG_CACHE_HOME:-$HOME/.cache}/tamsel-bench-target).
# Targets: 0 failed connections; generated >= 0.8 x baseline requests/s on both
# transports; peak memory < 64 MiB in the memory check. The script reports them;
# its exit status says only whether everything built and ran.
# The client's own checks: cargo test --manifest-path bench/server/Cargo.toml
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
tamsel="${TAMSEL_BIN:-$root/build/src/tamsel}"
runs="${1:-3}"
connections="${CONNECTIONS:-2000}"
requests="${REQUESTS:-50}"
limit="${TIMEOUT:-120}"
idle="${IDLE:-1000}"
line_mib="${LINE_MIB:-64}"
target="$(realpath -m "${TAMSEL_BENCH_TARGET_DIR:-${XDG_CACHE_HOME:-$HOME/.cache}/tamsel-bench-target}")"
for tool in cargo python3; do
  command -v "$tool" >/dev/null || { echo "missing: $tool" >&2; exit 1; }
done
[ -x "$tamsel" ] || { echo "no tamsel at $tamsel (bash scripts/build.sh)" >&2; exit 1; }
case "$target/" in
  "$root"/*) echo "the target directory must be outside the clone: $target" >&2; exit 1 ;;
esac

# The client and the server each hold one descriptor per connection.
want=$(( (connections > idle ? connections : idle) + 256 ))
if [ "$(ulimit -Sn)" != unlimited ] && [ "$(ulimit -Sn)" -lt "$want" ]; then
  ulimit -Sn "$want" 2>/dev/null || { echo "cannot raise the open-file limit to $want (hard: $(ulimit -Hn))" >&2; exit 1; }
fi

scratch="$(mktemp -d /tmp/tamsel-bench-server.XXXXXX)"
server_pid=
cleanup() {
  [ -z "$server_pid" ] || kill "$server_pid" 2>/dev/null || true
  rm -rf "$scratch"
}
trap cleanup EXIT

echo "== building (release profile, target directory $target) =="
export CARGO_TARGET_DIR="$target"
"$tamsel" -q scaffold new-corvel edgeRelay "Edge relay" -o "$scratch/edgeRelay" >/dev/null
(cd "$scratch/edgeRelay" && cargo build --release --quiet -p edgerelay-server)
cargo build --release --quiet --locked --manifest-path "$root/bench/server/Cargo.toml"
generated="$target/release/edgerelay"
baseline="$target/release/baseline"
client="$target/release/loadclient"

free_port() {
  python3 -c 'import socket; s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])'
}

# start BINARY tcp|uds: runs the server in the background; sets server_pid and address.
start() {
  local spec
  if [ "$2" = tcp ]; then
    address="127.0.0.1:$(free_port)"
    spec="{\"transport\":\"tcp\",\"host\":\"127.0.0.1\",\"port\":${address#*:}}"
  else
    address="$scratch/server.sock"
    spec="{\"transport\":\"uds\",\"path\":\"$address\"}"
  fi
  # No hearthOS or Larkmesh sockets in the scratch directory: the announce is skipped.
  TRANSPORT_ENDPOINT="$spec" RUST_LOG=warn XDG_RUNTIME_DIR="$scratch" HEARTHOS_SOCKET_DIR="$scratch" \
    "$1" >>"$scratch/server.log" 2>&1 &
  server_pid=$!
  if ! "$client" wait "$address" --timeout 10 >/dev/null; then
    echo "the server $1 did not start:" >&2
    tail -n 20 "$scratch/server.log" >&2
    exit 1
  fi
}

stop() {
  kill "$server_pid" 2>/dev/null || true
  # A server may take its shutdown grace period; one that outlasts it is killed.
  for _ in $(seq 100); do
    kill -0 "$server_pid" 2>/dev/null || break
    sleep 0.1
  done
  kill -9 "$server_pid" 2>/dev/null || true
  wait "$server_pid" 2>/dev/null || true
  server_pid=
  rm -f "$scratch/server.sock"
}

# Kernel count of connections a full listen queue turned away (TCP only).
listen_overflows() {
  awk '$1 == "TcpExt:" { if (!n) { for (i = 2; i <= NF; i++) if ($i == "ListenOverflows") n = i } else v = $n }
       END { print v + 0 }' /proc/net/netstat
}

echo "== load: $connections connections x $requests requests, $runs runs; $(nproc) cores shared by client and server =="
results="$scratch/results.txt"
: >"$results"
for run in $(seq "$runs"); do
  for transport in tcp uds; do
    for kind in generated baseline; do
      bin="$generated"
      [ "$kind" = generated ] || bin="$baseline"
      start "$bin" "$transport"
      before=$(listen_overflows)
      report=$("$client" load "$address" --connections "$connections" --requests "$requests" --timeout "$limit")
      overflows=$(( $(listen_overflows) - before ))
      alive=yes
      kill -0 "$server_pid" 2>/dev/null || alive=no
      stop
      echo "$transport $kind $run $overflows $alive $report" >>"$results"
      python3 -c 'import json, sys; r = json.loads(sys.argv[1]); rate, failed = r["requests_per_second"], r["failed"]
print(f"  run {sys.argv[2]} {sys.argv[3]:3s} {sys.argv[4]:9s} {rate:>10,.0f} req/s  failed {failed}")' \
        "$report" "$run" "$transport" "$kind"
    done
  done
done

echo "== memory: generated server, $idle idle connections + one $line_mib MiB line without a line feed (Unix socket) =="
start "$generated" uds
"$client" memory "$address" --idle "$idle" --line-mib "$line_mib" --timeout 30 --pid "$server_pid" >"$scratch/memory.json"
hwm=exited
if kill -0 "$server_pid" 2>/dev/null; then
  hwm=$(awk '$1 == "VmHWM:" { print $2 }' "/proc/$server_pid/status")
fi
stop

RESULTS="$results" MEMORY="$scratch/memory.json" HWM="$hwm" NPROC="$(nproc)" RUNS="$runs" \
  CONNECTIONS="$connections" REQUESTS="$requests" IDLE="$idle" LINE_MIB="$line_mib" python3 - <<'PY'
import json, os
from collections import defaultdict
from statistics import median

rows = defaultdict(list)
for line in open(os.environ["RESULTS"]):
    transport, kind, _run, overflows, alive, report = line.split(" ", 5)
    r = json.loads(report)
    r["overflows"], r["alive"] = int(overflows), alive == "yes"
    rows[transport, kind].append(r)

def med(values):
    values = [v for v in values if v is not None]
    return median(values) if values else float("nan")

print()
print(f"{os.environ['CONNECTIONS']} connections x {os.environ['REQUESTS']} requests, "
      f"medians of {os.environ['RUNS']} runs; {os.environ['NPROC']} cores: the client and the server share them,")
print("so the figures are lower than either would reach alone; compare the ratios.")
print(f"{'transport':<9} {'server':<9} {'req/s':>9} {'1st p50 ms':>10} {'1st p99 ms':>10} "
      f"{'failed':>7} {'overflows':>9}  generated/baseline")
failed_total, failures, ratios, crashed = 0, defaultdict(int), {}, []
for transport in ("tcp", "uds"):
    for kind in ("generated", "baseline"):
        rs = rows[transport, kind]
        failed = sum(r["failed"] for r in rs)
        failed_total += failed
        for name, count in (f for r in rs for f in r["failures"].items()):
            failures[f"{transport} {kind}: {name}"] += count
        crashed += [f"{transport} {kind}"] if not all(r["alive"] for r in rs) else []
        ratio = ""
        if kind == "baseline":
            gen = med(r["requests_per_second"] for r in rows[transport, "generated"])
            ratios[transport] = gen / med(r["requests_per_second"] for r in rs)
            ratio = f"{ratios[transport]:.2f}"
        print(f"{transport:<9} {kind:<9} {med(r['requests_per_second'] for r in rs):>9,.0f} "
              f"{med(r['first_answer_p50_ms'] for r in rs):>10.1f} {med(r['first_answer_p99_ms'] for r in rs):>10.1f} "
              f"{failed:>7} {sum(r['overflows'] for r in rs) if transport == 'tcp' else '-':>9}  {ratio}")
print("failed: connections over all runs; overflows: connections the kernel's full listen queue turned away")
print("(TCP retries those after a second, which shows in p99).")
tcp_overflows = {kind: sum(r["overflows"] for r in rows["tcp", kind]) for kind in ("generated", "baseline")}
if any(tcp_overflows.values()):
    print(f"The TCP ratio includes the listen-queue overflows (generated {tcp_overflows['generated']}, "
          f"baseline {tcp_overflows['baseline']}):")
    print("it compares how each server takes a burst of connects as much as what a request costs.")
for name, count in sorted(failures.items()):
    print(f"  {count:>6} x {name}")
for name in crashed:
    print(f"  the {name} server exited during a run")

m = json.load(open(os.environ["MEMORY"]))
hwm = os.environ["HWM"]
print()
print(f"memory check: {m['idle_open']}/{os.environ['IDLE']} idle connections open"
      + (f" ({m['rss_idle_kib'] / 1024:.1f} MiB resident with them)" if m["rss_idle_kib"] else ""))
print(f"  the {os.environ['LINE_MIB']} MiB line: {m['line_outcome']}; {m['line_sent'] / 2**20:.1f} MiB sent"
      + (f"; reply: {m['line_reply'][:120]}" if m["line_reply"] else ""))
print(f"  a new connection is still answered afterwards: {'yes' if m['still_answers'] else 'no'}")
read_all = m["line_sent"] >= m["line_bytes"] or m["line_outcome"].startswith("closed")
if hwm == "exited":
    print("  peak memory: the server exited during the check")
else:
    print(f"  peak memory (VmHWM): {int(hwm) / 1024:.1f} MiB"
          + ("" if read_all else "  (the server never read the line, so this says nothing of how it bounds one)"))

def verdict(ok):
    return "met" if ok else "NOT met"
print()
print("targets:")
print(f"  0 failed connections:                 {verdict(failed_total == 0)} ({failed_total} failed)")
for transport in ("tcp", "uds"):
    print(f"  generated >= 0.8 x baseline, {transport}:    {verdict(ratios[transport] >= 0.8)} ({ratios[transport]:.2f})")
if hwm == "exited":
    print("  peak memory < 64 MiB:                 NOT met (the server exited)")
elif not read_all:
    print(f"  peak memory < 64 MiB:                 not shown ({int(hwm) / 1024:.1f} MiB, but the line was never read)")
else:
    print(f"  peak memory < 64 MiB:                 {verdict(int(hwm) < 64 * 1024)} ({int(hwm) / 1024:.1f} MiB)")
PY
