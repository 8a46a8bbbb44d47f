"""rolling() over several value columns at once against polars doing the same in one `select`:
the mean, std, min and max of 3 columns, windows of 10,000 readings, a row every 2,500 readings
of each of 16 sensors, 10,000,000 rows in memory.

    .venv/bin/python bench/columns_vs_polars.py [--rows N] [--rounds R]

polars computes each figure at every row (`rolling_*` over the sensor) and keeps the rows at
each chunk end (every 2,500th reading of a sensor, and its last), which is what a polars user
writes for it. The two are checked to agree first (every figure within 1e-9 relative), then
called in turn R times (default 3) in this process; each pair's ratio (our time over polars')
is reported, with the peak resident memory of each side measured in a process of its own.
Prints JSON.
"""

import json
import resource
import statistics
import subprocess
import sys
import time

import cores
import numpy as np

KEYS = 16
ROWS = 10_000_000
WINDOW = 10_000
EVERY = 2_500
COLUMNS = ("temp", "humidity", "pressure")
STATS = ("mean", "std", "min", "max")
RELATIVE = 1e-9


def table(rows):  # type: ignore[no-untyped-def]
    import pyarrow as pa

    rng = np.random.default_rng(20261231)
    names = pa.array([f"sensor-{i:02d}" for i in range(KEYS)])
    codes = pa.array(rng.integers(0, KEYS, rows, dtype=np.int32))
    columns = {name: rng.normal(20.0 + 10 * at, 5.0, rows) for at, name in enumerate(COLUMNS)}
    return pa.table({"sensor": pa.DictionaryArray.from_arrays(codes, names), **columns})


def ours(data):  # type: ignore[no-untyped-def]
    import pipeline_backend as pb

    return pb.rolling(
        data, column=list(COLUMNS), window=WINDOW, every=EVERY, key="sensor", stats=list(STATS)
    )


def theirs(data):  # type: ignore[no-untyped-def]
    import polars as pl

    size = {"window_size": WINDOW, "min_samples": 1}
    figures = []
    for name in COLUMNS:
        value = pl.col(name)
        figures += [
            value.rolling_mean(**size).alias(f"{name}_mean"),
            value.rolling_std(ddof=0, **size).alias(f"{name}_std"),
            value.rolling_min(**size).alias(f"{name}_min"),
            value.rolling_max(**size).alias(f"{name}_max"),
        ]
    place = pl.int_range(pl.len()).over("sensor") + 1
    last = place == pl.len().over("sensor")
    frame = pl.from_arrow(data)
    return (
        frame.select("sensor", place.alias("sample"), *(f.over("sensor") for f in figures))
        .filter((pl.col("sample") % EVERY == 0) | last.over("sensor"))
        .to_arrow()
    )


def agree(mine, other) -> None:  # type: ignore[no-untyped-def]
    """The same rows, key by key in order, and every figure within RELATIVE."""
    import pyarrow as pa

    other = other.set_column(0, "sensor", other.column("sensor").cast(pa.string()))
    order = [("sensor", "ascending"), ("sample", "ascending")]
    mine, other = mine.sort_by(order), other.sort_by(order)
    assert mine.num_rows == other.num_rows, (mine.num_rows, other.num_rows)
    assert mine.column("sensor").equals(other.column("sensor"))
    for name in other.column_names[2:]:
        x, y = mine.column(name).to_numpy(), other.column(name).to_numpy()
        assert np.allclose(x, y, rtol=RELATIVE, atol=1e-12), name


def peak_rss(side: str, rows: int) -> float:
    """The peak resident memory (bytes) of a process that makes the table and runs one side:
    its VmHWM, which starts again at exec (ru_maxrss would carry this process's peak over)."""
    code = (
        "import sys; sys.path.insert(0, 'bench'); import columns_vs_polars as c; "
        f"data = c.table({rows}); c.{side}(data); "
        "print(next(line.split()[1] for line in open('/proc/self/status') "
        "if line.startswith('VmHWM')))"
    )
    found = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, check=True)
    return float(found.stdout.split()[-1]) * 1024


def measure(rows: int = ROWS, rounds: int = 3) -> dict:  # type: ignore[type-arg]
    data = table(rows)
    agree(ours(data), theirs(data))
    mine: list[float] = []
    other: list[float] = []
    for _ in range(rounds):
        for side, times in ((ours, mine), (theirs, other)):
            began = time.perf_counter()
            side(data)
            times.append(time.perf_counter() - began)
    rss = [peak_rss("ours", rows) / peak_rss("theirs", rows)]
    return {
        "ratios": [x / y for x, y in zip(mine, other, strict=True)],
        "op_ns": [x * 1e9 for x in mine],
        "baseline_ns": [y * 1e9 for y in other],
        "rss_ratios": rss,
    }


def main() -> int:
    cores.pin()
    args = sys.argv[1:]
    rows, rounds = ROWS, 3
    if "--rows" in args:
        rows = int(args[args.index("--rows") + 1])
    if "--rounds" in args:
        rounds = int(args[args.index("--rounds") + 1])
    raw = measure(rows, rounds)
    print(
        json.dumps(
            {
                "rows": rows,
                "ours_s": statistics.median(raw["op_ns"]) / 1e9,
                "polars_s": statistics.median(raw["baseline_ns"]) / 1e9,
                "time_ratio_median": statistics.median(raw["ratios"]),
                "time_ratio_min_max": [min(raw["ratios"]), max(raw["ratios"])],
                "rss_ratio": raw["rss_ratios"],
                "peak_rss_mb": resource.getrusage(resource.RUSAGE_SELF).ru_maxrss / 1024,
            },
            indent=1,
        )
    )
    return 0


if __name__ == "__main__":
    sys.exit(main())
