"""Whole-process timings of `pipeline-backend run` against polars doing the same job.

Each job runs ours, then polars with each of its engines ("in-memory", "streaming"), as processes
of their own, and pairs ours with polars' faster run: time and peak resident memory. Before the
timings count, the two outputs are checked equal: the same rows, every figure within 1e-9
relative. The inputs are made once, with a fixed seed, under bench/data/.
"""

import sys
from dataclasses import dataclass
from pathlib import Path

import numpy as np
import runner_cases
from runner_cases import CLI, DATA, HERE, measure

POLARS_ENGINES = ("in-memory", "streaming")
RELATIVE = 1e-9


@dataclass(frozen=True)
class Job:
    name: str
    source: Path
    chunk: int
    window: int | str  # samples, or a duration such as "10min"
    key: str | None = "sensor"


def iso_file(rows: int, keys: int = 3) -> Path:
    """One reading per second, each of `keys` sensors at random, the time as ISO 8601 text."""
    path = DATA / f"readings_{rows}_iso.csv"
    if path.exists():
        return path
    import pyarrow as pa
    import pyarrow.csv as pa_csv

    DATA.mkdir(exist_ok=True)
    rng = np.random.default_rng(20261216)
    names = np.array([f"s{i:02d}" for i in range(keys)])
    start = np.datetime64("2026-03-01T00:00:00", "s")
    stamps = (start + np.arange(rows).astype("timedelta64[s]")).astype(str)
    table = pa.table(
        {
            "t": pa.array(stamps, pa.string()),
            "sensor": names[rng.integers(0, keys, rows)],
            "value": np.round(rng.normal(20.0, 5.0, rows), 4),
        }
    )
    partial = path.with_suffix(".partial")
    pa_csv.write_csv(table, partial, write_options=pa_csv.WriteOptions(quoting_style="none"))
    partial.rename(path)
    return path


def jobs() -> dict[str, Job]:
    keyed_csv = runner_cases.input_file(10_000_000, "csv")
    return {
        "keyed": Job("keyed", keyed_csv, 2_500, 10_000),
        "parquet": Job("parquet", runner_cases.input_file(10_000_000, "parquet"), 2_500, 10_000),
        "w1e4_c100": Job("w1e4_c100", runner_cases.input_file(2_000_000, "csv"), 100, 10_000, None),
        "w100_c100": Job("w100_c100", runner_cases.input_file(2_000_000, "csv"), 100, 100, None),
        "per_reading": Job("per_reading", iso_file(5_000_000), 1, "10min"),
        "time_window": Job("time_window", keyed_csv, 2_500, "10min"),
    }


def pipeline_of(job: Job, out: Path) -> Path:
    window = (
        f'window = "{job.window}"' if isinstance(job.window, str) else f"windowSize = {job.window}"
    )
    key = f'key = "{job.key}"' if job.key else ""
    text = f"""chunk_size = {job.chunk}
[input]
path = "{job.source}"
column = "value"
{key}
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
    path = DATA / f"polars_job_{job.name}.toml"
    path.write_text(text, encoding="utf-8")
    return path


def ours(job: Job, engine: str = "auto") -> tuple[float, int, Path]:
    out = DATA / f"out_ours_{job.name}.csv"
    command = [str(CLI), "run", str(pipeline_of(job, out)), "--overwrite", "--engine", engine]
    return (*measure(command), out)


def polars(job: Job) -> tuple[float, int, Path]:
    """polars' faster engine: its time, its peak memory and its output."""
    script = HERE / ("polars_time.py" if isinstance(job.window, str) else "polars_keyed.py")
    best = None
    for engine in POLARS_ENGINES:
        out = DATA / f"out_polars_{job.name}_{engine}.csv"
        command = [sys.executable, str(script), str(job.source), engine, str(out), str(job.chunk)]
        command += [str(job.window), *([job.key] if job.key else [])]
        seconds, peak = measure(command)
        if best is None or seconds < best[0]:
            best = (seconds, peak, out)
    assert best is not None
    return best


def check_equal(job: Job, mine: Path, theirs: Path) -> None:
    """The same rows (by key and sample), each figure within RELATIVE of the other's."""
    import pyarrow.csv as pa_csv

    keys = [job.key] if job.key else []
    names = ["sample", *(["n"] if isinstance(job.window, str) else []), "mean", "se"]
    options = pa_csv.ConvertOptions(include_columns=keys + names)
    tables = [pa_csv.read_csv(path, convert_options=options) for path in (mine, theirs)]
    sort = [(name, "ascending") for name in keys + ["sample"]]
    a, b = (table.sort_by(sort) for table in tables)
    if a.num_rows != b.num_rows:
        raise RuntimeError(f"{job.name}: {a.num_rows} rows against polars' {b.num_rows}")
    for name in keys + names:
        x, y = (np.asarray(table[name].to_numpy(zero_copy_only=False)) for table in (a, b))
        if x.dtype.kind in "fi":
            if not np.allclose(x, y, rtol=RELATIVE, atol=1e-12, equal_nan=True):
                worst = int(np.argmax(np.abs(x - y)))
                raise RuntimeError(f"{job.name}: {name} differs: {x[worst]!r} against {y[worst]!r}")
        elif not (x == y).all():
            raise RuntimeError(f"{job.name}: column {name} differs")


def versus_polars(name: str, engine: str = "auto", repeats: int = 2) -> dict[str, list[float]]:
    """Our time and peak memory over polars' faster engine's, per pair, ours run first."""
    job = jobs()[name]
    found: dict[str, list[float]] = {"ratios": [], "rss_ratios": [], "op_ns": [], "baseline_ns": []}
    for repeat in range(repeats):
        seconds, peak, mine = ours(job, engine)
        their_seconds, their_peak, theirs = polars(job)
        if repeat == 0:
            check_equal(job, mine, theirs)
        found["ratios"].append(seconds / their_seconds)
        found["rss_ratios"].append(peak / their_peak)
        found["op_ns"].append(seconds * 1e9)
        found["baseline_ns"].append(their_seconds * 1e9)
    return found


# A whole process that only reads the keyed job's CSV file, every column typed as the run reads
# it, on every core: the floor of a run over that file.
_PARSE_ONLY = """
import sys
import pyarrow as pa
import pyarrow.csv as pa_csv
types = {"t": pa.string(), "sensor": pa.dictionary(pa.int32(), pa.string()), "value": pa.float64()}
table = pa_csv.read_csv(sys.argv[1], convert_options=pa_csv.ConvertOptions(column_types=types))
print(table.num_rows)
"""


def versus_parsing(repeats: int = 3) -> dict[str, list[float]]:
    """The standard keyed job (1e7 rows of CSV) over a process that only parses its input."""
    job = jobs()["keyed"]
    found: dict[str, list[float]] = {"ratios": [], "op_ns": [], "baseline_ns": []}
    for _ in range(repeats):
        seconds = ours(job)[0]
        parsing = measure([sys.executable, "-c", _PARSE_ONLY, str(job.source)])[0]
        found["ratios"].append(seconds / parsing)
        found["op_ns"].append(seconds * 1e9)
        found["baseline_ns"].append(parsing * 1e9)
    return found
