"""The Python API hands each call's windows back: the resident memory after 1,000 calls of a
keyed job stays within 10 MB of that after 10 (one process; prints the figures as JSON).

    .venv/bin/python bench/api_memory.py [--threads] [--ops]

--threads makes the calls on two threads at once; --ops runs them through the ops (run() with
engine="ops"), whose FIFO buffers live as long as the process and are leased per call.
"""

import json
import sys
import threading

import numpy as np
import pyarrow as pa

import pipeline_backend as pb

KEYS = 16
ROWS = 40_000
WINDOW = 2_000
EVERY = 250
LIMIT_MB = 10.0


def rss_mb() -> float:
    with open("/proc/self/status") as status:
        for line in status:
            if line.startswith("VmRSS:"):
                return int(line.split()[1]) / 1024
    raise RuntimeError("no VmRSS in /proc/self/status")


def table(seed: int) -> pa.Table:
    rng = np.random.default_rng(seed)
    names = np.array([f"sensor-{i:02d}" for i in range(KEYS)])
    return pa.table({"key": names[rng.integers(0, KEYS, ROWS)], "value": rng.normal(size=ROWS)})


PIPELINE = {
    "chunk_size": EVERY,
    "input": {"column": "value", "key": "key"},
    "steps": [
        {"op": "fifo_window_buffer", "windowSize": WINDOW},
        {"op": "average"},
        {"op": "csv_sink", "handle": "csv://rolling.csv"},
    ],
}


def calls(count: int, data: pa.Table, threads: int, engine: str) -> None:
    def some(n: int) -> None:
        for _ in range(n):
            pb.run(PIPELINE, data, collect=True, engine=engine)

    workers = [threading.Thread(target=some, args=(count // threads,)) for _ in range(threads)]
    for worker in workers:
        worker.start()
    for worker in workers:
        worker.join()


def main() -> int:
    threads = 2 if "--threads" in sys.argv else 1
    engine = "ops" if "--ops" in sys.argv else "auto"
    data = table(1)
    calls(10, data, threads, engine)
    after_10 = rss_mb()
    calls(990, data, threads, engine)
    after_1000 = rss_mb()
    growth = after_1000 - after_10
    print(
        json.dumps(
            {
                "threads": threads,
                "engine": engine,
                "rss_after_10_mb": round(after_10, 1),
                "rss_after_1000_mb": round(after_1000, 1),
                "growth_mb": round(growth, 1),
                "limit_mb": LIMIT_MB,
                "ok": growth <= LIMIT_MB,
            }
        )
    )
    return 0 if growth <= LIMIT_MB else 1


if __name__ == "__main__":
    sys.exit(main())
