#!/usr/bin/env bash
# Signing and verification speed and memory against `b3sum --no-mmap` (the same
# BLAKE3 over a plain read loop, single-threaded), on files made in /tmp.
#   bench/signing.sh [path/to/tamsel]
# Reports hyperfine medians on a 1 GiB file, the ratios to b3sum, and the peak
# resident memory (/usr/bin/time -v) for 1 GiB and 4 GiB.
# Targets: wall time <= 1.25 x b3sum; peak RSS < 64 MiB at both sizes.
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
tamsel="$(realpath "${1:-$root/build/src/tamsel}")"
for tool in hyperfine b3sum /usr/bin/time python3; do
  command -v "$tool" >/dev/null || { echo "missing: $tool" >&2; exit 1; }
done

gib=$((1024 * 1024 * 1024))
need_kib=$(( (5 * gib + 512 * 1024 * 1024) / 1024 ))  # 1 GiB + 4 GiB + slack
free_kib=$(df -Pk /tmp | awk 'NR == 2 { print $4 }')
sizes=(1 4)
if [ "$free_kib" -lt "$need_kib" ]; then
  echo "only $((free_kib / 1024)) MiB free in /tmp: skipping the 4 GiB file" >&2
  sizes=(1)
  if [ "$free_kib" -lt $(( (gib + 256 * 1024 * 1024) / 1024 )) ]; then
    echo "not enough space in /tmp for 1 GiB" >&2
    exit 1
  fi
fi

work="$(mktemp -d /tmp/tamsel-bench-signing.XXXXXX)"
trap 'rm -rf "$work"' EXIT
cd "$work"

"$tamsel" -q sign --generate-key x >/dev/null
head -c "$gib" /dev/urandom >file-1g
if [[ " ${sizes[*]} " == *" 4 "* ]]; then
  cat file-1g file-1g file-1g file-1g >file-4g
fi
"$tamsel" sign file-1g >/dev/null

echo "== wall time, 1 GiB (page cache warm) =="
hyperfine --style basic --warmup 2 --runs 10 --export-json times.json \
  -n b3sum "b3sum --no-mmap file-1g" \
  -n sign "$tamsel sign file-1g" \
  -n verify "$tamsel verify file-1g"

echo "== peak resident memory =="
rss() {  # peak RSS in KiB of one run
  /usr/bin/time -v "$@" 2>&1 >/dev/null | awk -F': ' '/Maximum resident set size/ { print $2 }'
}
: >rss.txt
for n in "${sizes[@]}"; do
  f="file-${n}g"
  [ "$n" = 1 ] || "$tamsel" sign "$f" >/dev/null
  {
    echo "$n b3sum $(rss b3sum --no-mmap "$f")"
    echo "$n sign $(rss "$tamsel" sign "$f")"
    echo "$n verify $(rss "$tamsel" verify "$f")"
  } >>rss.txt
done

python3 - <<'EOF'
import json
results = {r["command"]: r for r in json.load(open("times.json"))["results"]}
base = results["b3sum"]["median"]
print(f"{'command':<8} {'median s':>9} {'x b3sum':>8}")
for name in ("b3sum", "sign", "verify"):
    m = results[name]["median"]
    print(f"{name:<8} {m:>9.3f} {m / base:>8.2f}")
print()
print(f"{'size':<6} {'command':<8} {'peak RSS MiB':>12}")
for line in open("rss.txt"):
    n, name, kib = line.split()
    print(f"{n + ' GiB':<6} {name:<8} {int(kib) / 1024:>12.1f}")
EOF
