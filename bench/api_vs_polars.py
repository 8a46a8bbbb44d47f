"""rolling() over an Arrow table in memory against polars doing the same in memory: the engine
alone, no file parsed on either side.

    .venv/bin/python bench/api_vs_polars.py [ROUNDS]

The standard keyed job: 1e7 readings of 16 sensors, windows of 10,000, a row every 2,500 of a
sensor's readings (and at its last). Each side runs in a process of its own, which makes the
table from a fixed seed, then times the job alone and reports its peak resident memory; the
sides alternate ROUNDS times (default 3), and the medians are compared; memory both as the
whole process's peak and as the peak beyond what the process held once the table was made (the
engine's own). Before the timings
count, the rows of both are checked equal: every figure within 1e-9 relative (polars sums in
another order). Prints JSON.
"""

import json
import statistics
import subprocess
import sys
import time

import numpy as np

ROWS = 10_000_000
KEYS = 16
WINDOW = 10_000
EVERY = 2_500
RELATIVE = 1e-9


def table():  # type: ignore[no-untyped-def]
    import pyarrow as pa

    rng = np.random.default_rng(20261215)
    names = pa.array([f"sensor-{i:02d}" for i in range(KEYS)])
    codes = pa.array(rng.integers(0, KEYS, ROWS, dtype=np.int32))
    return pa.table(
        {
            "t": np.arange(ROWS, dtype=np.int64),
            "sensor": pa.DictionaryArray.from_arrays(codes, names),  # categorical in polars
            "value": rng.normal(20.0, 5.0, ROWS),
        }
    )


def ours(data):  # type: ignore[no-untyped-def]
    import pipeline_backend as pb

    return pb.rolling(data, column="value", window=WINDOW, every=EVERY, key="sensor", time="t")


def theirs(data):  # type: ignore[no-untyped-def]
    import polars as pl

    frame = pl.from_arrow(data)
    value = pl.col("value")
    count = pl.min_horizontal(pl.col("sample"), pl.lit(WINDOW, dtype=pl.Int64))
    return (
        frame.lazy()
        .with_columns(
            sample=pl.int_range(1, pl.len() + 1, dtype=pl.Int64).over("sensor"),
            last=pl.len().over("sensor"),
            mean=value.rolling_mean(WINDOW, min_samples=1).over("sensor"),
            std=value.rolling_std(WINDOW, min_samples=1, ddof=0).over("sensor"),
        )
        .filter((pl.col("sample") % EVERY == 0) | (pl.col("sample") == pl.col("last")))
        .with_columns(se=pl.col("std") / count.sqrt())
        .select("sensor", "sample", "t", "mean", "se")
        .collect()
        .to_arrow()
    )


def status_bytes(field: str) -> int:
    with open("/proc/self/status") as status:
        for line in status:
            if line.startswith(field):
                return int(line.split()[1]) * 1024
    raise RuntimeError(f"no {field} in /proc/self/status")


def rss_now() -> int:
    return status_bytes("VmRSS:")


def side(name: str, check: bool) -> None:
    data = table()
    before = rss_now()  # the input table and the interpreter, the same on both sides
    began = time.perf_counter()
    rows = (ours if name == "ours" else theirs)(data)
    elapsed = time.perf_counter() - began
    # VmHWM, not ru_maxrss: the peak of the process that started this one would count in that.
    peak = status_bytes("VmHWM:")
    found = {"seconds": elapsed, "peak_bytes": peak, "beyond": peak - before, "rows": rows.num_rows}
    if check:
        import pyarrow as pa

        names = rows.column("sensor").cast(pa.string())
        rows = rows.set_column(rows.schema.get_field_index("sensor"), "sensor", names)
        rows = rows.sort_by([("sensor", "ascending"), ("sample", "ascending")])
        found["mean"] = rows.column("mean").to_numpy().tolist()
        found["se"] = rows.column("se").to_numpy().tolist()
    print(json.dumps(found))


def run(name: str, check: bool = False) -> dict:  # type: ignore[type-arg]
    command = [sys.executable, __file__, "--side", name] + (["--check"] if check else [])
    done = subprocess.run(command, capture_output=True, text=True, check=True)
    return json.loads(done.stdout)  # type: ignore[no-any-return]


def main() -> int:
    if "--side" in sys.argv:
        side(sys.argv[sys.argv.index("--side") + 1], "--check" in sys.argv)
        return 0
    rounds = int(sys.argv[1]) if len(sys.argv) > 1 else 3
    a, b = run("ours", check=True), run("polars", check=True)
    for name in ("mean", "se"):
        x, y = np.array(a[name]), np.array(b[name])
        assert len(x) == len(y), (len(x), len(y))
        assert np.allclose(x, y, rtol=RELATIVE, atol=0), name
    times: dict[str, list[float]] = {"ours": [], "polars": []}
    peaks: dict[str, list[int]] = {"ours": [], "polars": []}
    beyond: dict[str, list[int]] = {"ours": [], "polars": []}
    for _ in range(rounds):
        for name in ("ours", "polars"):
            found = run(name)
            times[name].append(found["seconds"])
            peaks[name].append(found["peak_bytes"])
            beyond[name].append(found["beyond"])
    ratios = [x / y for x, y in zip(times["ours"], times["polars"], strict=True)]
    rss = [x / y for x, y in zip(peaks["ours"], peaks["polars"], strict=True)]
    # The engine's own: its peak beyond the memory held once the table was made.
    own = [x / y for x, y in zip(beyond["ours"], beyond["polars"], strict=True)]
    print(
        json.dumps(
            {
                "ours_s": statistics.median(times["ours"]),
                "polars_s": statistics.median(times["polars"]),
                "time_ratio_median": statistics.median(ratios),
                "time_ratio_min_max": [min(ratios), max(ratios)],
                "rss_ratio_median": statistics.median(rss),
                "rss_ratio_min_max": [min(rss), max(rss)],
                "ours_peak_mb": statistics.median(peaks["ours"]) / 2**20,
                "polars_peak_mb": statistics.median(peaks["polars"]) / 2**20,
                "beyond_input_ratio_median": statistics.median(own),
                "beyond_input_ratio_min_max": [min(own), max(own)],
                "goals": {"time": 0.6, "rss": 0.25},
            },
            indent=1,
        )
    )
    return 0


if __name__ == "__main__":
    sys.exit(main())
