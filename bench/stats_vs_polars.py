"""rolling(stats=…) over an Arrow table in memory against polars' rolling functions over the
same table, in one process: the statistics beside the mean.

    .venv/bin/python bench/stats_vs_polars.py [JOB ...] [--rows N] [--rounds R] [--memory]

The job: 16 sensors, a row per reading, windows of 1,000 readings (JOB minmax: min and max;
median; quantile: the 0.9 quantile, linear) or of 10 minutes (time_std_max: std and max, a
reading every 100 ms of the whole table). polars does the same in one `select`, each figure a
rolling function `.over("sensor")` (`rolling_min`, `rolling_max`, `rolling_median`,
`rolling_quantile(interpolation="linear")`, `rolling_std_by`, `rolling_max_by`), taking the
table over and handing Arrow back as rolling() does. The two are checked to agree first (every
figure within 1e-9 relative), then called in turn R times (default 3) in this process; the
ratio of each pair (our time over polars') is reported. Prints JSON.

With --memory, each side instead runs the job once in a process of its own and reports its peak
resident size (VmHWM): the whole process's, and how far the call took it above
what the process held with the table built and the side's modules imported; then the ratios of
ours to polars'.

The batch path computes these statistics (min, max and quantiles from each sensor's sliding
structures, a row per reading), so the job runs at its full 2,000,000 rows (ROWS); --rows N
times another size.
"""

import json
import statistics
import sys
import time

import cores
import numpy as np

KEYS = 16
ROWS = 2_000_000
WINDOW = 1_000
DURATION = "10min"
STEP_MS = 100  # between readings of the whole table
RELATIVE = 1e-9
# Each job: rolling()'s window and stats, and the columns both sides give.
JOBS = {
    "minmax": (WINDOW, ["min", "max"]),
    "median": (WINDOW, ["median"]),
    "quantile": (WINDOW, [("quantile", 0.9)]),
    "time_std_max": (DURATION, ["std", "max"]),
}


def table(rows):  # type: ignore[no-untyped-def]
    import pyarrow as pa

    rng = np.random.default_rng(20261231)
    names = pa.array([f"sensor-{i:02d}" for i in range(KEYS)])
    codes = pa.array(rng.integers(0, KEYS, rows, dtype=np.int32))
    times = np.arange(rows, dtype=np.int64) * STEP_MS
    return pa.table(
        {
            "t": pa.array(times, pa.timestamp("ms")),
            "sensor": pa.DictionaryArray.from_arrays(codes, names),  # categorical in polars
            "value": rng.normal(20.0, 5.0, rows),
        }
    )


def ours(job, data):  # type: ignore[no-untyped-def]
    import pipeline_backend as pb

    window, stats = JOBS[job]
    time_column = "t" if isinstance(window, str) else None
    return pb.rolling(
        data, column="value", window=window, key="sensor", time=time_column, stats=stats
    )


def theirs(job, data):  # type: ignore[no-untyped-def]
    import polars as pl

    value = pl.col("value")
    size = {"window_size": WINDOW, "min_samples": 1}
    by = {"by": "t", "window_size": "10m", "closed": "right"}
    figures = {
        "minmax": {"min": value.rolling_min(**size), "max": value.rolling_max(**size)},
        "median": {"median": value.rolling_median(**size)},
        "quantile": {"q0.9": value.rolling_quantile(quantile=0.9, interpolation="linear", **size)},
        "time_std_max": {
            "std": value.rolling_std_by(**by, ddof=0),
            "max": value.rolling_max_by(**by),
        },
    }[job]
    frame = pl.from_arrow(data)
    over = (figure.over("sensor").alias(name) for name, figure in figures.items())
    return frame.select("sensor", "t", *over).to_arrow()


def agree(job, mine, other) -> None:  # type: ignore[no-untyped-def]
    """Refuses a baseline that computes something else: the same rows, key by key in order, and
    every figure within RELATIVE."""
    import pyarrow as pa
    import pyarrow.compute as pc

    other = other.set_column(0, "sensor", other.column("sensor").cast(pa.string()))
    order = pc.sort_indices(other, [("sensor", "ascending")])  # stable: each key's in order
    other = other.take(order)
    mine = mine.sort_by([("sensor", "ascending"), ("sample", "ascending")])
    assert mine.num_rows == other.num_rows, (mine.num_rows, other.num_rows)
    assert mine.column("sensor").equals(other.column("sensor"))
    for name in other.column_names[2:]:
        x, y = mine.column(name).to_numpy(), other.column(name).to_numpy()
        assert np.allclose(x, y, rtol=RELATIVE, atol=0.0), (job, name)


def measure(job: str, rows: int = ROWS, rounds: int = 3) -> dict:  # type: ignore[type-arg]
    """Checks the two agree, then times `rounds` pairs of calls in turn."""
    data = table(rows)
    agree(job, ours(job, data), theirs(job, data))
    mine: list[float] = []
    other: list[float] = []
    for _ in range(rounds):
        for side, times in ((ours, mine), (theirs, other)):
            began = time.perf_counter()
            side(job, data)
            times.append(time.perf_counter() - began)
    return {
        "ratios": [x / y for x, y in zip(mine, other, strict=True)],
        "op_ns": [x * 1e9 for x in mine],
        "baseline_ns": [y * 1e9 for y in other],
    }


def peak(job: str, side: str, rows: int) -> dict:  # type: ignore[type-arg]
    """In this process: the peak resident MiB of one call of `side`, whole and above what the
    process held before it (its own modules imported, the table built)."""
    import gc
    import importlib

    importlib.import_module("pipeline_backend" if side == "ours" else "polars")
    data = table(rows)
    gc.collect()
    before = _high_water_kib()
    (ours if side == "ours" else theirs)(job, data)
    after = _high_water_kib()
    return {"peak_mib": after / 1024, "call_mib": (after - before) / 1024}


def _high_water_kib() -> int:
    """The process's peak resident size (VmHWM), which starts again at exec: getrusage's
    ru_maxrss would count the resident size of the process that started this one."""
    with open("/proc/self/status") as status:
        return next(int(line.split()[1]) for line in status if line.startswith("VmHWM:"))


def memory(job: str, rows: int) -> dict:  # type: ignore[type-arg]
    """peak() of each side, each in a process of its own."""
    import subprocess

    found = {}
    for side in ("ours", "polars"):
        command = [sys.executable, __file__, "--peak", side, job, "--rows", str(rows)]
        done = subprocess.run(command, capture_output=True, text=True, check=True)
        found[side] = json.loads(done.stdout)
    mine, other = found["ours"], found["polars"]
    return {
        **found,
        "peak_ratio": mine["peak_mib"] / other["peak_mib"],
        "call_ratio": mine["call_mib"] / max(other["call_mib"], 1e-9),
    }


def main() -> int:
    cores.pin()
    args = sys.argv[1:]
    rows, rounds = ROWS, 3
    if "--rows" in args:
        rows = int(args.pop(args.index("--rows") + 1))
        args.remove("--rows")
    if "--rounds" in args:
        rounds = int(args.pop(args.index("--rounds") + 1))
        args.remove("--rounds")
    if "--peak" in args:
        side = args.pop(args.index("--peak") + 1)
        args.remove("--peak")
        print(json.dumps(peak(args[0], side, rows)))
        return 0
    if "--memory" in args:
        args.remove("--memory")
        found = {job: memory(job, rows) for job in args or list(JOBS)}
        print(json.dumps({"rows": rows, **found}, indent=1))
        return 0
    found = {}
    for job in args or list(JOBS):
        raw = measure(job, rows, rounds)
        found[job] = {
            "ours_s": statistics.median(raw["op_ns"]) / 1e9,
            "polars_s": statistics.median(raw["baseline_ns"]) / 1e9,
            "time_ratio_median": statistics.median(raw["ratios"]),
            "time_ratio_min_max": [min(raw["ratios"]), max(raw["ratios"])],
        }
        print(json.dumps({job: found[job]}), file=sys.stderr, flush=True)
    print(json.dumps({"rows": rows, **found}, indent=1))
    return 0


if __name__ == "__main__":
    sys.exit(main())
