"""The summary of bench/server.sh: medians over the runs, generated/baseline
ratios for every figure, and each target with PASS or FAIL.

Input, from the environment: RESULTS, one line per server run,
  SCENARIO TRANSPORT KIND RUN OVERFLOWS ALIVE STOP_SECONDS KILLED LOG_BYTES LOG_LINES DROPPED REPORT
(REPORT being loadclient's JSON), MEMORY (the memory mode's JSON) and HWM (the
server's VmHWM in KiB, or "exited"), and the script's settings.
"""

import json
import math
import os
from collections import defaultdict
from statistics import median

env = os.environ
TRANSPORTS = ("tcp", "uds")
KINDS = ("generated", "baseline")
SCENARIOS = {
    "few": f"{int(env['CONNECTIONS']):,} connections x {env['REQUESTS']} requests",
    "many": f"{int(env['MANY']):,} connections x {env['REQUESTS']} requests",
    "closed": f"{int(env['CONNECTIONS']):,} connections, closed loop of {env['LOOP_SECONDS']} s",
    "slow": f"{int(env['SLOW_CONNECTIONS']):,} connections, closed loop of {env['LOOP_SECONDS']} s, "
    f"{int(env['RESETS']):,} resetting peers a second, log at info to a reader of "
    f"{env['SLOW_BYTES']} bytes every {env['SLOW_PAUSE']} s",
}
THROUGHPUT, P99_RATIO, FAIRNESS = 0.9, 1.5, 0.9

rows = defaultdict(list)
for line in open(env["RESULTS"]):
    fields = line.rstrip("\n").split(" ", 11)
    scenario, transport, kind, _run, overflows, alive, stop_s, killed, log_bytes, log_lines, dropped = fields[:11]
    r = json.loads(fields[11])
    r.update(
        run=int(_run),
        overflows=int(overflows),
        alive=alive == "yes",
        stop_seconds=float(stop_s),
        killed=killed == "yes",
        log_kib=int(log_bytes) / 1024,
        log_lines=int(log_lines),
        dropped_notes=int(dropped),
    )
    r["resets_done"] = r.get("resets", {}).get("done")
    rows[scenario, transport, kind].append(r)


def med(scenario, transport, kind, key):
    values = [r.get(key) for r in rows[scenario, transport, kind]]
    values = [v for v in values if v is not None]
    return median(values) if values else math.nan


def ratio(generated, baseline):
    if generated is None or baseline is None or math.isnan(generated) or math.isnan(baseline) or baseline == 0:
        return math.nan
    return generated / baseline


def per_run(scenario, transport, key):
    """generated/baseline of each run, the two measured back to back."""
    baseline = {r["run"]: r.get(key) for r in rows[scenario, transport, "baseline"]}
    ratios = [ratio(r.get(key), baseline.get(r["run"])) for r in rows[scenario, transport, "generated"]]
    return [q for q in ratios if not math.isnan(q)]


def paired(scenario, transport, key):
    """The median over the runs of generated/baseline."""
    ratios = per_run(scenario, transport, key)
    return median(ratios) if ratios else math.nan


def spread(scenario, transport, key):
    """The per-run ratios' range, for a verdict that a single run could tip."""
    ratios = per_run(scenario, transport, key)
    return f"runs {min(ratios):.2f}-{max(ratios):.2f}" if len(ratios) > 1 else ""


def show(value, digits):
    if value is None or (isinstance(value, float) and math.isnan(value)):
        return "-"
    return f"{value:,.{digits}f}"


# (key, heading, digits), per scenario.
COMMON = [
    ("requests_per_second", "req/s", 0),
    ("first_answer_p50_ms", "1st p50 ms", 1),
    ("first_answer_p99_ms", "1st p99 ms", 1),
    ("never_answered", "unanswered", 0),
    ("failed_connects", "failed conn.", 0),
    ("failed", "failed", 0),
]
LOOP = [
    ("fairness", "fairness", 3),
    ("per_connection_min", "min/conn", 0),
    ("per_connection_max", "max/conn", 0),
]
FIGURES = {
    "few": COMMON + [("overflows", "overflows", 0)],
    "many": COMMON + [("overflows", "overflows", 0)],
    "closed": COMMON + LOOP + [("overflows", "overflows", 0)],
    "slow": COMMON
    + LOOP
    + [
        ("resets_done", "resets", 0),
        ("log_lines", "log lines", 0),
        ("log_kib", "log KiB", 0),
        ("dropped_notes", "drop notes", 0),
        ("stop_seconds", "stop s", 2),
    ],
}

print()
print(f"Medians of {env['RUNS']} runs; {env['NPROC']} cores: the client and the server share them, so the")
print("figures are lower than either would reach alone; compare the ratios: generated/baseline within each")
print("run, the two measured back to back, and the median of those.")
print("1st: from connect start to the first answer, over the connections that got one in a fixed-count run;")
print("in a closed loop one never answered counts as waiting to the end of the run. unanswered: connections")
print("without a first answer. failed conn.: connects that failed; failed: connections that failed for any")
print("cause. overflows: connects a full TCP listen queue turned away (TCP retries those after a second, which")
print("shows in p99). fairness: Jain's index of the requests each connection got. resets: resetting peers")
print("served; log lines/KiB: what the slow reader got; drop notes: the server's own notes of log lines it")
print("dropped; stop s: SIGTERM to exit.")
for scenario, title in SCENARIOS.items():
    if not any(rows[scenario, t, k] for t in TRANSPORTS for k in KINDS):
        continue
    figures = FIGURES[scenario]
    widths = [max(len(h), 9) for _, h, _ in figures]
    print()
    print(f"-- {scenario}: {title}")
    print(f"{'':3} {'server':<9} " + " ".join(f"{h:>{w}}" for (_, h, _), w in zip(figures, widths, strict=True)))
    for transport in TRANSPORTS:
        meds = {k: [med(scenario, transport, k, key) for key, _, _ in figures] for k in KINDS}
        for kind in KINDS:
            cells = [show(v, d) for v, (_, _, d) in zip(meds[kind], figures, strict=True)]
            print(f"{transport:<3} {kind:<9} " + " ".join(f"{c:>{w}}" for c, w in zip(cells, widths, strict=True)))
        cells = [show(paired(scenario, transport, key), 2) for key, _, _ in figures]
        print(f"{transport:<3} {'ratio':<9} " + " ".join(f"{c:>{w}}" for c, w in zip(cells, widths, strict=True)))

failures, crashed, killed = defaultdict(int), [], []
for (scenario, transport, kind), rs in sorted(rows.items()):
    for r in rs:
        for name, count in r.get("failures", {}).items():
            # A fixed-count run also names its failed connects here, as connect_failures does.
            if not name.startswith("connect: "):
                failures[f"{scenario} {transport} {kind}: {name}"] += count
        for name, count in r.get("connect_failures", {}).items():
            failures[f"{scenario} {transport} {kind}: connect {name}"] += count
        for name, count in r.get("resets", {}).get("failures", {}).items():
            failures[f"{scenario} {transport} {kind}: resetting peer {name}"] += count
        if not r["alive"]:
            crashed.append(f"{scenario} {transport} {kind} run {r['run']}")
        if r["killed"]:
            killed.append(f"{scenario} {transport} {kind} run {r['run']}")
if failures:
    print()
    print("failures over all runs:")
    for name, count in sorted(failures.items()):
        print(f"  {count:>7,} x {name}")
for name in crashed:
    print(f"  the server exited during a run: {name}")
for name in killed:
    print(f"  the server was still running 10 s after SIGTERM and was killed: {name}")

m = json.load(open(env["MEMORY"]))
hwm = env["HWM"]
print()
print(f"memory check: {m['idle_open']}/{env['IDLE']} idle connections open"
      + (f" ({m['rss_idle_kib'] / 1024:.1f} MiB resident with them)" if m["rss_idle_kib"] else ""))
print(f"  the {env['LINE_MIB']} MiB line: {m['line_outcome']}; {m['line_sent'] / 2**20:.1f} MiB sent"
      + (f"; reply: {m['line_reply'][:120]}" if m["line_reply"] else ""))
print(f"  a new connection is still answered afterwards: {'yes' if m['still_answers'] else 'no'}")
read_all = m["line_sent"] >= m["line_bytes"] or m["line_outcome"].startswith("closed")
if hwm == "exited":
    print("  peak memory: the server exited during the check")
else:
    print(f"  peak memory (VmHWM): {int(hwm) / 1024:.1f} MiB"
          + ("" if read_all else "  (the server never read the line, so this says nothing of how it bounds one)"))


def verdict(ok, text):
    print(f"  {'PASS' if ok else 'FAIL'}  {text}")


print()
print("targets (the generated server, against the baseline of the same run; a ratio is the median of the")
print("per-run ratios, whose range follows):")
for scenario in SCENARIOS:
    for transport in TRANSPORTS:
        q = paired(scenario, transport, "requests_per_second")
        runs = spread(scenario, transport, "requests_per_second")
        verdict(q >= THROUGHPUT, f"requests/s >= {THROUGHPUT} x, {scenario} {transport}: {show(q, 3)}"
                + (f" ({runs})" if runs else ""))
generated_failed = defaultdict(int)
for (_scenario, _transport, kind), rs in rows.items():
    if kind == "generated":
        for r in rs:
            for name, count in r.get("connect_failures", {}).items():
                generated_failed[name] += count
total = sum(generated_failed.values())
why = ", ".join(f"{name} {count:,}" for name, count in sorted(generated_failed.items()))
verdict(total == 0, f"0 failed connects over all runs: {total:,}" + (f" ({why})" if why else ""))
for scenario in SCENARIOS:
    for transport in TRANSPORTS:
        g = med(scenario, transport, "generated", "first_answer_p99_ms")
        b = med(scenario, transport, "baseline", "first_answer_p99_ms")
        q = paired(scenario, transport, "first_answer_p99_ms")
        unanswered = med(scenario, transport, "generated", "never_answered")
        # A fixed-count run's percentiles leave out the connections never answered.
        note = f"; {show(unanswered, 0)} never answered" if scenario in ("few", "many") and unanswered else ""
        runs = spread(scenario, transport, "first_answer_p99_ms")
        verdict(q <= P99_RATIO, f"first-answer p99 <= {P99_RATIO} x, {scenario} {transport}: {show(q, 3)} "
                f"({show(g, 1)} ms against {show(b, 1)}{note}" + (f"; {runs})" if runs else ")"))
for scenario in ("closed", "slow"):
    for transport in TRANSPORTS:
        g = med(scenario, transport, "generated", "fairness")
        b = med(scenario, transport, "baseline", "fairness")
        verdict(g >= FAIRNESS, f"fairness >= {FAIRNESS}, {scenario} {transport}: {show(g, 3)} (baseline {show(b, 3)})")
if hwm == "exited":
    verdict(False, "peak memory < 64 MiB: the server exited")
elif not read_all:
    verdict(False, f"peak memory < 64 MiB: not shown ({int(hwm) / 1024:.1f} MiB, but the line was never read)")
else:
    verdict(int(hwm) < 64 * 1024, f"peak memory < 64 MiB: {int(hwm) / 1024:.1f} MiB")
