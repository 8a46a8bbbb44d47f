"""The cores the benchmarks run on. Their goals are set for a machine of 2 cores, and polars,
pyarrow and the native engine each take every core they are given: on a larger machine the
figures would say what that machine does. So the benchmark's process, and every process it
starts, is held to the first QV_BENCH_CPUS cores it may run on (2 by default; 0 takes them all).
"""

import os

CORES = int(os.environ.get("QV_BENCH_CPUS", "2"))


def pin() -> None:
    if CORES <= 0 or not hasattr(os, "sched_setaffinity"):
        return
    available = sorted(os.sched_getaffinity(0))
    os.sched_setaffinity(0, available[:CORES])
