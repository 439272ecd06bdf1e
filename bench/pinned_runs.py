"""What the cradleBin benchmarks share: the core counts of a list, commands pinned to the first N cores of
this process's affinity mask (as `taskset -c` does), one timed run, and the load average to print beside."""
import os
import subprocess
import time

cpus = sorted(os.sched_getaffinity(0))


def core_counts(spec):
    """The counts of a list such as "1 2 4 all" that fit in the cores this process may use."""
    counts = [len(cpus) if c == "all" else int(c) for c in spec.split()]
    return [n for n in counts if 1 <= n <= len(cpus)]


def pinned(n, argv):
    return ["taskset", "-c", ",".join(map(str, cpus[:n])), *argv]


def timed(argv):
    start = time.perf_counter()
    subprocess.run(argv, check=True, stdout=subprocess.DEVNULL)
    return time.perf_counter() - start


def load():
    return "load {:.1f} {:.1f} {:.1f}".format(*os.getloadavg())
