"""Many keys, and a row per reading: the default engine's cost per row against the number of
keys, and against polars doing the same jobs.

- keys_scaling: rolling() in memory (window 10, a row per reading, ROWS_PER_KEY rows of each
  key), per-row time at 1,000,000 keys over per-row time at 1,000. Each call's fixed cost (a
  call over one row, its fastest of many) is taken off both before dividing by the rows, so
  that the small call's set-up does not pass for a cost per row.
- keys_1e6_vs_polars: the command over 1,000,000 keys of one reading each, Parquet in and out,
  window 10, a row per reading; polars' faster engine doing the same.
- api_100k_keys_vs_polars: rolling() over 100,000 keys of 20 readings in memory (window 10, a
  row per reading) against polars in memory, alternating in one process.
- time_window_per_reading_vs_polars: the command over 4,000,000 readings of 16 sensors, windows
  of 10 minutes by the time column, a row per reading, Parquet in and out.
- output_csv_vs_csv_sink: the same job writing --output x.csv, over writing its csv_sink file.

Inputs are made once, from fixed seeds, under bench/data/.
"""

import sys
import time
from pathlib import Path

import numpy as np
import polars_cases
from runner_cases import CLI, DATA, HERE, measure

ROWS_PER_KEY = 8
SMALL_KEYS, LARGE_KEYS = 1_000, 1_000_000
WINDOW = 10


def _keyed_table(keys: int, per_key: int, seed: int = 20261231):  # type: ignore[no-untyped-def]
    """`per_key` readings of each of `keys` sensors, the keys interleaved (each key's readings
    spread over the whole table), as a dictionary column."""
    import pyarrow as pa

    rng = np.random.default_rng(seed)
    rows = keys * per_key
    names = pa.array([f"k{i:07d}" for i in range(keys)])
    codes = pa.array(np.tile(np.arange(keys, dtype=np.int32), per_key))
    return pa.table(
        {
            "t": np.arange(rows, dtype=np.int64),
            "sensor": pa.DictionaryArray.from_arrays(codes, names),
            "value": np.round(rng.normal(20.0, 5.0, rows), 4),
        }
    )


def _rolling(data) -> float:  # type: ignore[no-untyped-def]
    import pipeline_backend as pb

    began = time.perf_counter()
    pb.rolling(data, column="value", window=WINDOW, every=1, key="sensor", time="t")
    return time.perf_counter() - began


def keys_scaling(repeats: int = 3) -> dict[str, list[float]]:
    one = _keyed_table(1, 1)
    small, large = _keyed_table(SMALL_KEYS, ROWS_PER_KEY), _keyed_table(LARGE_KEYS, ROWS_PER_KEY)
    found: dict[str, list[float]] = {"ratios": [], "op_ns": [], "baseline_ns": []}
    for _ in range(repeats):
        # The small call is a millisecond or two, about its fixed cost: both are timed in turn,
        # their fastest taken, so that a slow moment of the machine falls on both alike.
        fixed, few = float("inf"), float("inf")
        for _ in range(30):
            fixed = min(fixed, _rolling(one))
            few = min(few, _rolling(small))
        few = (few - fixed) / small.num_rows
        many = (_rolling(large) - fixed) / large.num_rows
        found["ratios"].append(many / few)
        found["op_ns"].append(many * 1e9)  # per row
        found["baseline_ns"].append(few * 1e9)
    return found


def _parquet_input(name: str, table) -> Path:  # type: ignore[no-untyped-def]
    path = DATA / f"{name}.parquet"
    if not path.exists():
        import pyarrow.parquet as pa_parquet

        DATA.mkdir(exist_ok=True)
        partial = path.with_suffix(".partial")
        pa_parquet.write_table(table, partial, row_group_size=1_000_000)
        partial.rename(path)
    return path


def _sensors_4e6() -> Path:
    import pyarrow as pa

    rows, rng = 4_000_000, np.random.default_rng(20261215)
    names = np.array([f"s{i:02d}" for i in range(16)])
    table = pa.table(
        {
            "t": np.arange(rows, dtype=np.int64),
            "sensor": names[rng.integers(0, 16, rows)],
            "value": np.round(rng.normal(20.0, 5.0, rows), 4),
        }
    )
    return _parquet_input("sensors_4e6_per_reading", table)


def _pipeline(source: Path, window: str, out: Path, name: str) -> Path:
    text = f"""chunk_size = 1
[input]
path = "{source}"
column = "value"
key = "sensor"
time = "t"

[[steps]]
op = "fifo_window_buffer"
{window}

[[steps]]
op = "average"

[[steps]]
op = "csv_sink"
handle = "csv://{out}"
"""
    path = DATA / f"keys_job_{name}.toml"
    path.write_text(text, encoding="utf-8")
    return path


def _ours(pipeline: Path, output: Path | None) -> float:
    command = [str(CLI), "run", str(pipeline), "--overwrite", "-q"]
    command += [] if output is None else ["--output", str(output)]
    return measure(command)[0]


def _polars(script: str, source: Path, window: str) -> tuple[float, Path]:
    best: tuple[float, Path] | None = None
    for engine in polars_cases.POLARS_ENGINES:
        out = DATA / f"out_polars_keys_{engine}.parquet"
        command = [sys.executable, str(HERE / script), str(source), engine, str(out), "1", window]
        seconds = measure([*command, "sensor"])[0]
        if best is None or seconds < best[0]:
            best = (seconds, out)
    assert best is not None
    return best


def _check(mine: Path, theirs: Path) -> None:
    """The same rows (by key and sample), mean and se within 1e-9 relative."""
    import pyarrow as pa
    import pyarrow.parquet as pa_parquet

    def read(path: Path):  # type: ignore[no-untyped-def]
        table = pa_parquet.read_table(path, columns=["sensor", "sample", "mean", "se"])
        names = table["sensor"].cast(pa.string())  # polars' categorical, where it read one
        return table.set_column(0, "sensor", names).sort_by(sort)

    sort = [("sensor", "ascending"), ("sample", "ascending")]
    a, b = read(mine), read(theirs)
    if a.num_rows != b.num_rows:
        raise RuntimeError(f"{a.num_rows} rows against polars' {b.num_rows}")
    for name in ("mean", "se"):
        x, y = (table[name].to_numpy() for table in (a, b))
        if not np.allclose(x, y, rtol=polars_cases.RELATIVE, atol=1e-12, equal_nan=True):
            raise RuntimeError(f"{name} differs from polars'")


def _versus_polars(source: Path, window: str, name: str, repeats: int) -> dict[str, list[float]]:
    timed = window.endswith("min")
    setting = f'window = "{window}"' if timed else f"windowSize = {window}"
    pipeline = _pipeline(source, setting, DATA / f"out_keys_{name}.csv", name)
    mine = DATA / f"out_keys_{name}.parquet"
    script = "polars_time.py" if timed else "polars_keyed.py"
    found: dict[str, list[float]] = {"ratios": [], "op_ns": [], "baseline_ns": []}
    for repeat in range(repeats):
        seconds = _ours(pipeline, mine)
        their_seconds, theirs = _polars(script, source, window)
        if repeat == 0:
            _check(mine, theirs)
        found["ratios"].append(seconds / their_seconds)
        found["op_ns"].append(seconds * 1e9)
        found["baseline_ns"].append(their_seconds * 1e9)
    return found


def keys_1e6_vs_polars(repeats: int = 2) -> dict[str, list[float]]:
    source = _parquet_input("keys_1e6_one_row", _keyed_table(LARGE_KEYS, 1))
    return _versus_polars(source, str(WINDOW), "1e6_keys", repeats)


def time_window_per_reading_vs_polars(repeats: int = 2) -> dict[str, list[float]]:
    return _versus_polars(_sensors_4e6(), "10min", "per_reading_4e6", repeats)


def output_csv_vs_csv_sink(repeats: int = 3) -> dict[str, list[float]]:
    name = "per_reading_4e6_csv"
    pipeline = _pipeline(_sensors_4e6(), 'window = "10min"', DATA / f"out_keys_{name}.csv", name)
    found: dict[str, list[float]] = {"ratios": [], "op_ns": [], "baseline_ns": []}
    for _ in range(repeats):
        output = _ours(pipeline, DATA / f"out_keys_{name}_output.csv")
        sink = _ours(pipeline, None)
        found["ratios"].append(output / sink)
        found["op_ns"].append(output * 1e9)
        found["baseline_ns"].append(sink * 1e9)
    return found


def api_100k_keys_vs_polars(repeats: int = 3) -> dict[str, list[float]]:
    import polars as pl

    data = _keyed_table(100_000, 20)

    def theirs() -> float:
        began = time.perf_counter()
        frame = pl.from_arrow(data)
        value = pl.col("value")
        count = pl.min_horizontal(pl.col("sample"), pl.lit(WINDOW, dtype=pl.Int64))
        (
            frame.lazy()
            .with_columns(
                sample=pl.int_range(1, pl.len() + 1, dtype=pl.Int64).over("sensor"),
                mean=value.rolling_mean(WINDOW, min_samples=1).over("sensor"),
                std=value.rolling_std(WINDOW, min_samples=1, ddof=0).over("sensor"),
            )
            .with_columns(se=pl.col("std") / count.sqrt())
            .select("sensor", "sample", "t", "mean", "se")
            .collect()
            .to_arrow()
        )
        return time.perf_counter() - began

    found: dict[str, list[float]] = {"ratios": [], "op_ns": [], "baseline_ns": []}
    for _ in range(repeats):
        mine, their = _rolling(data), theirs()
        found["ratios"].append(mine / their)
        found["op_ns"].append(mine * 1e9)
        found["baseline_ns"].append(their * 1e9)
    return found
