"""runner_workers2_vs_1: a keyed run on 2 Ray workers against the same run in one process.

`python bench/runner_workers.py` prints one JSON object: the ratio of the run times (median, with
min and max over the repeats), each side's times, and Ray's start-up, which the ratio leaves out.
Both sides are the command line on the same input, taken in turns, so that load from other
processes falls on both alike. Ray is started by each --workers run, as a user would.
"""

import json
import os
import re
import statistics
import subprocess
import sys
import tempfile
import zlib
from pathlib import Path

import numpy as np
import pyarrow as pa
import pyarrow.csv as pa_csv

CASE = "runner_workers2_vs_1"
GOAL = 0.65
ROWS = 2_000_000
KEYS = 16
WINDOW = 100_000
CHUNK = 1_000
WORKERS = 2
REPEATS = int(os.environ.get("QV_BENCH_REPEATS", "3"))

PIPELINE = f"""chunk_size = {CHUNK}
[input]
path = "in.csv"
column = "value"
key = "sensor"
time = "t"

[[steps]]
op = "fifo_window_buffer"
windowSize = {WINDOW}
fifoId = "bench"

[[steps]]
op = "average"

[[steps]]
op = "csv_sink"
handle = "csv://out.csv"
"""

RUN_TIME = re.compile(r"rows written in ([0-9.]+) s")
STARTUP = re.compile(r"Ray start-up ([0-9.]+) s")


def write_input(directory: Path) -> list[str]:
    """ROWS readings of KEYS sensors in random turns; returns the keys."""
    rng = np.random.default_rng(1)
    keys = [f"sensor-{i:02d}" for i in range(KEYS)]
    table = pa.table(
        {
            "t": np.arange(ROWS) * 0.001,
            "sensor": pa.DictionaryArray.from_arrays(
                rng.integers(0, KEYS, ROWS).astype(np.int32), keys
            ).cast(pa.string()),
            "value": rng.normal(20.0, 5.0, ROWS).round(3),
        }
    )
    pa_csv.write_csv(table, directory / "in.csv")
    (directory / "p.toml").write_text(PIPELINE, encoding="utf-8")
    return keys


def run(directory: Path, *flags: str) -> tuple[float, float | None, bytes]:
    """One run of the command: its run time, Ray's start-up (None in one process), the output."""
    out = subprocess.run(
        [sys.executable, "-m", "pipeline_backend", "run", "p.toml", "--overwrite", *flags],
        cwd=directory,
        capture_output=True,
        text=True,
        check=True,
    ).stdout
    run_time = RUN_TIME.search(out)
    startup = STARTUP.search(out)
    assert run_time is not None, out
    return (
        float(run_time.group(1)),
        float(startup.group(1)) if startup else None,
        (directory / "out.csv").read_bytes(),
    )


def rows_by_key(data: bytes) -> dict[str, list[bytes]]:
    rows: dict[str, list[bytes]] = {}
    for line in data.splitlines()[1:]:
        rows.setdefault(line.split(b",", 1)[0].decode(), []).append(line)
    return rows


def main() -> None:
    try:
        import ray  # noqa: F401
    except ImportError:
        print(json.dumps({"case": CASE, "skipped": "Ray is not installed"}))
        return
    single_s, workers_s, startup_s = [], [], []
    with tempfile.TemporaryDirectory() as name:
        directory = Path(name)
        keys = write_input(directory)
        for turn in range(REPEATS):
            sides = [((), single_s), (("--workers", str(WORKERS)), workers_s)]
            for flags, times in sides if turn % 2 == 0 else reversed(sides):
                elapsed, startup, output = run(directory, *flags)
                times.append(elapsed)
                if startup is not None:
                    startup_s.append(startup)
                    spread = rows_by_key(output)
                else:
                    alone = rows_by_key(output)
        assert spread == alone, "--workers wrote other rows than the single-process run"
    ratios = [w / s for w, s in zip(workers_s, single_s, strict=True)]
    print(
        json.dumps(
            {
                "case": CASE,
                "ratio": statistics.median(ratios),
                "min": min(ratios),
                "max": max(ratios),
                "goal": GOAL,
                "ratios": ratios,
                "single_s": single_s,
                "workers_s": workers_s,
                "ray_startup_s": startup_s,
                "keys_per_worker": [
                    sum(zlib.crc32(key.encode()) % WORKERS == worker for key in keys)
                    for worker in range(WORKERS)
                ],
            },
            indent=2,
        )
    )


if __name__ == "__main__":
    main()
