"""Scale-out that survives, and workers that read: two comparisons of the command on Ray workers.

`python bench/runner_scaleout.py fault` prints one JSON object: a run on 2 workers with worker 1
killed (SIGKILL) at half of its keys' samples, over the same run unfaulted (the input of
bench/runner_workers.py, which the driver reads); `python bench/runner_scaleout.py partitioned`:
2 workers that read a hive-style Parquet dataset of 16 keys and 1e7 rows themselves, over one
process reading the same. Each gives the ratios of the run times (Ray's start-up apart, which
the summary leaves out), each side's times, and the driver's CPU seconds per million input rows
(the command's own process, while it runs the input: every thread of it, Ray's included). The
sides are taken in turns, so that load from other processes falls on both alike.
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
import pyarrow.parquet as pa_parquet
import runner_workers

REPEATS = int(os.environ.get("QV_BENCH_REPEATS", "3"))
WORKERS = 2
KEYS = 16
PARTITIONED_ROWS = 10_000_000
KILL_HOOK = "PIPELINE_BACKEND_TEST_KILL_WORKER"  # pipeline_backend.scale.actor.KILL_HOOK

# The command, with the CPU time of its process over the run (command._run) on stderr.
TIMED_COMMAND = """
import sys, time
from pipeline_backend import cli, command
inner = command._run
def timed(*args, **kwargs):
    began = time.process_time()
    try:
        return inner(*args, **kwargs)
    finally:
        print(f"driver CPU {time.process_time() - began:.6f} s", file=sys.stderr)
command._run = timed
sys.exit(cli.main(sys.argv[1:]))
"""
DRIVER_CPU = re.compile(r"driver CPU ([0-9.]+) s")
REPLACED = re.compile(r"(\d+) worker\(s\) replaced .*; recovery ([0-9.]+) s")


def run(directory: Path, *flags: str, env: dict[str, str] | None = None) -> dict[str, object]:
    """One run of the command: its run time, the driver's CPU seconds, the output by key."""
    result = subprocess.run(
        [sys.executable, "-c", TIMED_COMMAND, "run", "p.toml", "--overwrite", *flags],
        cwd=directory,
        capture_output=True,
        text=True,
        check=True,
        env=dict(os.environ, **(env or {})),
    )
    elapsed = runner_workers.RUN_TIME.search(result.stdout)
    cpu = DRIVER_CPU.search(result.stderr)
    assert elapsed is not None and cpu is not None, (result.stdout, result.stderr)
    replaced = REPLACED.search(result.stdout)
    return {
        "s": float(elapsed.group(1)),
        "cpu_s": float(cpu.group(1)),
        "replaced": int(replaced.group(1)) if replaced else 0,
        "recovery_s": float(replaced.group(2)) if replaced else 0.0,
        "rows": runner_workers.rows_by_key((directory / "out.csv").read_bytes()),
    }


def ratios_of(runs: list[dict], baseline: list[dict]) -> dict[str, object]:
    """The run times of `runs` over those of `baseline`, turn by turn: median, min, max, all."""
    ratios = [one["s"] / base["s"] for one, base in zip(runs, baseline, strict=True)]
    return {
        "ratio": statistics.median(ratios),
        "min": min(ratios),
        "max": max(ratios),
        "ratios": ratios,
    }


def fault() -> dict[str, object]:
    """Worker 1 killed at half of its samples against no fault, both on 2 workers."""
    faulted, unfaulted = [], []
    with tempfile.TemporaryDirectory() as name:
        directory = Path(name)
        runner_workers.write_input(directory)
        own = _samples_of_worker(directory / "in.csv", 0)
        env = {KILL_HOOK: f"1:{own // 2}"}
        for turn in range(REPEATS):
            sides = [(env, faulted), ({}, unfaulted)]
            for hook, runs in sides if turn % 2 == 0 else reversed(sides):
                runs.append(run(directory, "--workers", str(WORKERS), env=hook))
    assert all(each["replaced"] == 1 for each in faulted), "the fault did not happen"
    assert all(each["rows"] == unfaulted[0]["rows"] for each in faulted + unfaulted)
    return {
        **ratios_of(faulted, unfaulted),
        "faulted_s": [each["s"] for each in faulted],
        "unfaulted_s": [each["s"] for each in unfaulted],
        "recovery_s": [each["recovery_s"] for each in faulted],
        "driver_cpu_s_per_1e6_rows": [
            each["cpu_s"] / (runner_workers.ROWS / 1e6) for each in unfaulted
        ],
    }


def _samples_of_worker(path: Path, worker: int) -> int:
    import pyarrow.csv as pa_csv

    keys = pa_csv.read_csv(path, convert_options=pa_csv.ConvertOptions(include_columns=["sensor"]))
    counts = keys["sensor"].value_counts().to_pylist()
    return sum(
        item["counts"] for item in counts if zlib.crc32(item["values"].encode()) % WORKERS == worker
    )


def write_dataset(directory: Path) -> None:
    """PARTITIONED_ROWS readings of KEYS sensors, one Parquet file a sensor in its hive folder."""
    rng = np.random.default_rng(2)
    per_key = PARTITIONED_ROWS // KEYS
    for number in range(KEYS):
        folder = directory / "data" / f"sensor=sensor-{number:02d}"
        folder.mkdir(parents=True)
        table = pa.table(
            {
                "t": np.arange(per_key) * 0.001,
                "value": rng.normal(20.0, 5.0, per_key).round(3),
            }
        )
        pa_parquet.write_table(table, folder / "part-0.parquet")
    text = runner_workers.PIPELINE.replace('path = "in.csv"', 'path = "data"')
    (directory / "p.toml").write_text(text, encoding="utf-8")


def partitioned() -> dict[str, object]:
    """2 workers reading a partitioned dataset against one process reading it."""
    single, workers = [], []
    with tempfile.TemporaryDirectory() as name:
        directory = Path(name)
        write_dataset(directory)
        for turn in range(REPEATS):
            sides = [((), single), (("--workers", str(WORKERS)), workers)]
            for flags, runs in sides if turn % 2 == 0 else reversed(sides):
                runs.append(run(directory, *flags))
    assert all(each["rows"] == single[0]["rows"] for each in single + workers)
    per_million = PARTITIONED_ROWS / 1e6
    return {
        **ratios_of(workers, single),
        "workers_s": [each["s"] for each in workers],
        "single_s": [each["s"] for each in single],
        "driver_cpu_s_per_1e6_rows": [each["cpu_s"] / per_million for each in workers],
        "single_cpu_s_per_1e6_rows": [each["cpu_s"] / per_million for each in single],
    }


def main() -> None:
    try:
        import ray  # noqa: F401
    except ImportError:
        print(json.dumps({"skipped": "Ray is not installed"}))
        return
    case = {"fault": fault, "partitioned": partitioned}[sys.argv[1]]
    print(json.dumps(case(), indent=2))


if __name__ == "__main__":
    main()
