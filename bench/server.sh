#!/usr/bin/env bash
# Load on the JSON-RPC server of a freshly scaffolded corvel (edgeRelay) against
# a minimal tokio server (bench/server/baseline), measured in the same run by the
# same client (bench/server/loadclient), over TCP and over a Unix socket:
#   - CONNECTIONS and MANY connections, each sending REQUESTS requests one at a time;
#   - a closed loop: CONNECTIONS connections asking again as soon as they are
#     answered, for LOOP_SECONDS; how evenly they were served (Jain's index) and
#     how long each waited for its first answer;
#   - the same closed loop at SLOW_CONNECTIONS with each server's stdout and
#     stderr on a pipe read SLOW_BYTES at a time every SLOW_PAUSE seconds, log
#     level info, and RESETS peers a second beside the load that send a request
#     and reset the connection, which either server logs (one WARN line each).
# Then the generated server's peak memory with IDLE idle connections open and
# one client sending a LINE_MIB MiB line without a line feed.
#   bench/server.sh [runs]    (default 3; needs cargo, python3 and flock)
# Environment: TAMSEL_BIN, CONNECTIONS (2000), MANY (5000), REQUESTS (50 per
#   connection), TIMEOUT (seconds per fixed-count run, 120), LOOP_SECONDS (10),
#   SLOW_CONNECTIONS (500: room below a 1,024-connection cap for the resetting
#   peers), RESETS (1000 a second), SLOW_BYTES (4096), SLOW_PAUSE (0.1),
#   IDLE (1000), LINE_MIB (64), SAVE (a directory to keep the raw results and
#   settings in, to print the summary again), TAMSEL_BENCH_TARGET_DIR (cargo's target
#   directory, kept out of the clone; default
#   ${XDG_CACHE_HOME:-$HOME/.cache}/tamsel-bench-target).
# Targets, each against the baseline of the same run, printed PASS or FAIL:
# requests/s >= 0.9 x in every load (both transports); 0 failed connects;
# first-answer p99 <= 1.5 x; fairness >= 0.9 in the closed loops; peak memory
# < 64 MiB in the memory check. The exit status says only whether everything
# built and ran.
# The client's own checks: cargo test --manifest-path bench/server/Cargo.toml
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
tamsel="${TAMSEL_BIN:-$root/build/src/tamsel}"
runs="${1:-3}"
connections="${CONNECTIONS:-2000}"
many="${MANY:-5000}"
requests="${REQUESTS:-50}"
limit="${TIMEOUT:-120}"
loop_seconds="${LOOP_SECONDS:-10}"
slow_connections="${SLOW_CONNECTIONS:-500}"
resets="${RESETS:-1000}"
slow_bytes="${SLOW_BYTES:-4096}"
slow_pause="${SLOW_PAUSE:-0.1}"
idle="${IDLE:-1000}"
line_mib="${LINE_MIB:-64}"
target="$(realpath -m "${TAMSEL_BENCH_TARGET_DIR:-${XDG_CACHE_HOME:-$HOME/.cache}/tamsel-bench-target}")"
for tool in cargo python3 flock; do
  command -v "$tool" >/dev/null || { echo "missing: $tool" >&2; exit 1; }
done
[ -x "$tamsel" ] || { echo "no tamsel at $tamsel (bash scripts/build.sh)" >&2; exit 1; }
case "$target/" in
  "$root"/*) echo "the target directory must be outside the clone: $target" >&2; exit 1 ;;
esac

# The client and the server each hold one descriptor per connection, and the
# resetting peers and the slow log add some beside the largest load.
largest=$connections
for n in "$many" "$idle" "$slow_connections"; do [ "$n" -le "$largest" ] || largest=$n; done
want=$(( largest + 1024 ))
if [ "$(ulimit -Sn)" != unlimited ] && [ "$(ulimit -Sn)" -lt "$want" ]; then
  ulimit -Sn "$want" 2>/dev/null || { echo "cannot raise the open-file limit to $want (hard: $(ulimit -Hn))" >&2; exit 1; }
fi

scratch="$(mktemp -d /tmp/tamsel-bench-server.XXXXXX)"
server_pid=
reader_pid=
cleanup() {
  [ -z "$server_pid" ] || kill "$server_pid" 2>/dev/null || true
  [ -z "$reader_pid" ] || kill "$reader_pid" 2>/dev/null || true
  rm -rf "$scratch"
}
trap cleanup EXIT

# Every clone on the machine shares the default target directory, and every
# tamsel builds its server as "edgerelay" there: one run at a time, or a second
# one would load the cores under the first and replace its binaries mid-run.
mkdir -p "$target"
exec {lock}>"$target/.bench-server.lock"
if ! flock -n "$lock"; then
  echo "== waiting for another bench/server.sh run on $target =="
  flock "$lock"
fi

echo "== building (release profile, target directory $target) =="
export CARGO_TARGET_DIR="$target"
"$tamsel" -q scaffold new-corvel edgeRelay "Edge relay" -o "$scratch/edgeRelay" >/dev/null
(cd "$scratch/edgeRelay" && cargo build --release --quiet -p edgerelay-server)
cargo build --release --quiet --locked --manifest-path "$root/bench/server/Cargo.toml"
# Copies, which a build from a clone that does not take the lock cannot replace.
mkdir "$scratch/bin"
cp "$target/release/edgerelay" "$target/release/baseline" "$target/release/loadclient" "$scratch/bin/"
generated="$scratch/bin/edgerelay"
baseline="$scratch/bin/baseline"
client="$scratch/bin/loadclient"

free_port() {
  python3 -c 'import socket; s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])'
}

# A log reader that keeps up only slowly, as a busy journal or terminal does:
# it copies what it reads to the file named, a little at a time.
slow_reader='import os, sys, time
size, pause = int(sys.argv[2]), float(sys.argv[3])
with open(sys.argv[1], "wb") as out:
    while chunk := os.read(0, size):
        out.write(chunk)
        time.sleep(pause)'

# start BINARY tcp|uds [slow]: runs the server in the background; sets server_pid
# and address. With "slow", its stdout and stderr go to the slow reader (log
# level info, the reader's copy in $scratch/slow.log); otherwise to
# $scratch/server.log at warn.
start() {
  local spec level=warn
  if [ "$2" = tcp ]; then
    address="127.0.0.1:$(free_port)"
    spec="{\"transport\":\"tcp\",\"host\":\"127.0.0.1\",\"port\":${address#*:}}"
  else
    address="$scratch/server.sock"
    spec="{\"transport\":\"uds\",\"path\":\"$address\"}"
  fi
  local log="$scratch/server.log"
  if [ "${3:-}" = slow ]; then
    level=info
    log="$scratch/log.fifo"
    rm -f "$log" "$scratch/slow.log"
    mkfifo "$log"
    python3 -c "$slow_reader" "$scratch/slow.log" "$slow_bytes" "$slow_pause" <"$log" &
    reader_pid=$!
  fi
  # No hearthOS or Larkmesh sockets in the scratch directory: the announce is skipped.
  TRANSPORT_ENDPOINT="$spec" RUST_LOG=$level XDG_RUNTIME_DIR="$scratch" HEARTHOS_SOCKET_DIR="$scratch" \
    "$1" >>"$log" 2>&1 &
  server_pid=$!
  if ! "$client" wait "$address" --timeout 10 >/dev/null; then
    echo "the server $1 did not start:" >&2
    if [ "${3:-}" = slow ]; then
      sleep 1 # what the slow reader has copied so far
      tail -n 20 "$scratch/slow.log" >&2
    else
      tail -n 20 "$scratch/server.log" >&2
    fi
    exit 1
  fi
}

# Stops the server; sets stop_seconds (SIGTERM to exit) and killed (yes when it
# outlasted 10 s and took a SIGKILL).
stop() {
  local begun
  begun=$(date +%s.%N)
  kill "$server_pid" 2>/dev/null || true
  killed=no
  # A server may take its shutdown grace period; one that outlasts it is killed.
  for _ in $(seq 100); do
    kill -0 "$server_pid" 2>/dev/null || break
    sleep 0.1
  done
  if kill -0 "$server_pid" 2>/dev/null; then
    killed=yes
    kill -9 "$server_pid" 2>/dev/null || true
  fi
  wait "$server_pid" 2>/dev/null || true
  stop_seconds=$(python3 -c 'import sys, time; print(f"{time.time() - float(sys.argv[1]):.2f}")' "$begun")
  server_pid=
  if [ -n "$reader_pid" ]; then
    # What the pipe still holds takes the reader a moment; then it sees the end.
    for _ in $(seq 300); do
      kill -0 "$reader_pid" 2>/dev/null || break
      sleep 0.1
    done
    kill "$reader_pid" 2>/dev/null || true
    wait "$reader_pid" 2>/dev/null || true
    reader_pid=
  fi
  rm -f "$scratch/server.sock"
}

# Kernel count of connections a full listen queue turned away (TCP only).
listen_overflows() {
  awk '$1 == "TcpExt:" { if (!n) { for (i = 2; i <= NF; i++) if ($i == "ListenOverflows") n = i } else v = $n }
       END { print v + 0 }' /proc/net/netstat
}

# measure SCENARIO TRANSPORT KIND RUN MODE OPTIONS...: one server, one client run
# (loadclient MODE ADDRESS OPTIONS...); appends a line to $results and prints a
# short one.
measure() {
  local scenario=$1 transport=$2 kind=$3 run=$4 mode=$5 bin=$generated log=
  shift 5
  [ "$kind" = generated ] || bin="$baseline"
  [ "$scenario" != slow ] || log=slow
  start "$bin" "$transport" $log
  local before overflows alive=yes report
  before=$(listen_overflows)
  report=$("$client" "$mode" "$address" "$@")
  overflows=$(( $(listen_overflows) - before ))
  kill -0 "$server_pid" 2>/dev/null || alive=no
  stop
  local log_bytes=0 log_lines=0 dropped=0
  if [ "$log" = slow ]; then
    log_bytes=$(wc -c <"$scratch/slow.log")
    log_lines=$(wc -l <"$scratch/slow.log")
    dropped=$(grep -c 'log lines were dropped' "$scratch/slow.log" || true)
  fi
  echo "$scenario $transport $kind $run $overflows $alive $stop_seconds $killed" \
    "$log_bytes $log_lines $dropped $report" >>"$results"
  python3 -c 'import json, sys; r = json.loads(sys.argv[1]); rate, failed = r["requests_per_second"], r["failed"]
f = r.get("fairness"); fair = "" if f is None else f"  fairness {f:.3f}"
print(f"  run {sys.argv[2]} {sys.argv[3]:6s} {sys.argv[4]:3s} {sys.argv[5]:9s} {rate:>10,.0f} req/s  failed {failed}{fair}")' \
    "$report" "$run" "$scenario" "$transport" "$kind"
}

echo "== load, $runs runs; $(nproc) cores shared by client and server =="
echo "   few:    $connections connections x $requests requests"
echo "   many:   $many connections x $requests requests"
echo "   closed: $connections connections in a closed loop for $loop_seconds s"
echo "   slow:   $slow_connections connections in a closed loop for $loop_seconds s, $resets resetting peers a second;"
echo "           log level info, stdout and stderr to a reader of $slow_bytes bytes every $slow_pause s"
results="$scratch/results.txt"
: >"$results"
for run in $(seq "$runs"); do
  # Each pair is measured back to back, in turns first: whatever else the machine
  # does drifts over minutes, and the ratios are taken within a pair.
  order="generated baseline"
  [ $(( run % 2 )) = 1 ] || order="baseline generated"
  for transport in tcp uds; do
    for kind in $order; do
      measure few "$transport" "$kind" "$run" load --connections "$connections" --requests "$requests" --timeout "$limit"
    done
  done
  for transport in tcp uds; do
    for kind in $order; do
      measure many "$transport" "$kind" "$run" load --connections "$many" --requests "$requests" --timeout "$limit"
    done
  done
  for transport in tcp uds; do
    for kind in $order; do
      measure closed "$transport" "$kind" "$run" closed --connections "$connections" --seconds "$loop_seconds"
    done
  done
  for transport in tcp uds; do
    for kind in $order; do
      measure slow "$transport" "$kind" "$run" closed --connections "$slow_connections" --seconds "$loop_seconds" \
        --resets "$resets"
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

settings=(RESULTS="$results" MEMORY="$scratch/memory.json" HWM="$hwm" NPROC="$(nproc)" RUNS="$runs"
  CONNECTIONS="$connections" MANY="$many" REQUESTS="$requests" LOOP_SECONDS="$loop_seconds"
  SLOW_CONNECTIONS="$slow_connections" RESETS="$resets" SLOW_BYTES="$slow_bytes" SLOW_PAUSE="$slow_pause"
  IDLE="$idle" LINE_MIB="$line_mib")
if [ -n "${SAVE:-}" ]; then
  mkdir -p "$SAVE"
  cp "$results" "$scratch/memory.json" "$SAVE/"
  # Sourced with set -a, it gives the summary again: (set -a; . DIR/settings; python3 bench/server/summary.py)
  printf '%q\n' "${settings[@]}" | sed "s|$scratch/|$SAVE/|" >"$SAVE/settings"
fi
env "${settings[@]}" python3 "$root/bench/server/summary.py"
