"""Whole-process timings of `pipeline-backend run` against pandas doing the same job.

The job: 16 sensors' readings in one file (t, sensor, value), split by sensor, chunks of 2,500
readings, a FIFO window of the newest 10,000, and at each chunk end the window's mean and
standard error written as a CSV row. Each run is a process of its own, timed from start to exit,
with its peak resident memory from wait4(). The inputs are made once, with a fixed seed, under
bench/data/ (about 300 MB for 10,000,000 rows).
"""

import json
import os
import subprocess
import sys
from pathlib import Path

HERE = Path(__file__).resolve().parent
DATA = HERE / "data"
CLI = Path(sys.executable).with_name("pipeline-backend")
KEYS = 16
CHUNK = 2_500
WINDOW = 10_000

PIPELINE = """chunk_size = {chunk}
[input]
path = "{path}"
column = "value"
key = "sensor"
time = "t"

[[steps]]
op = "fifo_window_buffer"
windowSize = {window}

[[steps]]
op = "average"

[[steps]]
op = "csv_sink"
handle = "csv://{out}"
"""


def input_file(rows: int, form: str) -> Path:
    """The seeded input of `rows` readings as CSV or Parquet, made on first use."""
    path = DATA / f"sensors_{rows}.{form}"
    if path.exists():
        return path
    import numpy as np
    import pyarrow as pa
    import pyarrow.csv as pa_csv
    import pyarrow.parquet as pa_parquet

    DATA.mkdir(exist_ok=True)
    rng = np.random.default_rng(20261215)
    names = np.array([f"s{i:02d}" for i in range(KEYS)])
    table = pa.table(
        {
            "t": np.arange(rows, dtype=np.int64),
            "sensor": names[rng.integers(0, KEYS, rows)],
            "value": np.round(rng.normal(20.0, 5.0, rows), 4),
        }
    )
    partial = path.with_suffix(".partial")
    if form == "csv":
        options = pa_csv.WriteOptions(quoting_style="none")
        pa_csv.write_csv(table, partial, write_options=options)
    else:
        pa_parquet.write_table(table, partial, row_group_size=1_000_000)
    partial.rename(path)
    return path


def keys_file(keys: int) -> Path:
    """`keys` sensors of one reading each, as CSV, made on first use."""
    path = DATA / f"keys_{keys}.csv"
    if path.exists():
        return path
    import numpy as np
    import pyarrow as pa
    import pyarrow.csv as pa_csv

    DATA.mkdir(exist_ok=True)
    rng = np.random.default_rng(20261215)
    table = pa.table(
        {
            "t": np.arange(keys, dtype=np.int64),
            "sensor": pa.array([f"k{i:07d}" for i in range(keys)]),
            "value": np.round(rng.normal(20.0, 5.0, keys), 4),
        }
    )
    partial = path.with_suffix(".partial")
    pa_csv.write_csv(table, partial, write_options=pa_csv.WriteOptions(quoting_style="none"))
    partial.rename(path)
    return path


# Runs the command a child of a small process, and writes its wall seconds and its peak resident
# kilobytes to the file descriptor given first. A process forked from this one would start with
# this one's resident memory as its peak (the kernel takes the forked copy's high-water mark
# into the peak it reports after exec), so that every peak measured here would read as at least
# this process's size, and the ratios of two peaks would lean towards 1.
_LAUNCH = """
import os, sys, time
began = time.perf_counter()
pid = os.fork()
if pid == 0:
    os.execvp(sys.argv[2], sys.argv[2:])
_, status, usage = os.wait4(pid, 0)
os.write(int(sys.argv[1]), f"{time.perf_counter() - began} {usage.ru_maxrss}".encode())
sys.exit(os.waitstatus_to_exitcode(status))
"""


def measure(command: list[str]) -> tuple[float, int]:
    """Wall seconds and peak resident bytes of one run of `command`, which must succeed."""
    read, write = os.pipe()
    launcher = [sys.executable, "-c", _LAUNCH, str(write), *command]
    try:
        with subprocess.Popen(
            launcher, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, pass_fds=(write,)
        ) as process:
            os.close(write)
            write = -1
            stderr = process.stderr.read().decode()  # until the process exits
            process.wait()
        figures = os.read(read, 100).decode().split()
    finally:
        os.close(read)
        if write >= 0:
            os.close(write)
    if process.returncode != 0:
        raise RuntimeError(f"{' '.join(command)} failed: {stderr}")
    return float(figures[0]), int(figures[1]) * 1024


def runner(rows: int, form: str, window: str | None = None) -> tuple[float, int]:
    """One run over the input, by a window of WINDOW samples, or of `window` (e.g. "10min")."""
    source = input_file(rows, form)
    name = f"{rows}_{form}" + ("_time" if window else "")
    out = DATA / f"out_runner_{name}.csv"
    pipeline = write_pipeline(DATA / f"keyed_{name}.toml", source, out, window)
    return measure([str(CLI), "run", str(pipeline), "--overwrite"])


def write_pipeline(path: Path, source: Path, out: Path, window: str | None) -> Path:
    text = PIPELINE.format(chunk=CHUNK, path=source, window=WINDOW, out=out)
    if window is not None:
        text = text.replace(f"windowSize = {WINDOW}", f'window = "{window}"')
    path.write_text(text, encoding="utf-8")
    return path


def pandas(rows: int, engine: str, window: str | None = None) -> tuple[float, int]:
    source = input_file(rows, "csv")
    out = DATA / f"out_pandas_{engine}.csv"
    script = HERE / ("pandas_time.py" if window else "pandas_keyed.py")
    size = window or str(WINDOW)
    command = [sys.executable, str(script), str(source), engine, str(out), str(CHUNK), size]
    return measure(command)


def keyed_vs_pandas(repeats: int = 2) -> dict[str, list[float]]:
    """Time and peak memory of the runner over those of pandas' faster engine, per pair."""
    times, peaks, ours, theirs = [], [], [], []
    for _ in range(repeats):
        time_ours, peak_ours = runner(10_000_000, "csv")
        best = min(pandas(10_000_000, engine) for engine in ("c", "pyarrow"))
        times.append(time_ours / best[0])
        peaks.append(peak_ours / best[1])
        ours.append(time_ours * 1e9)
        theirs.append(best[0] * 1e9)
    return {"ratios": times, "rss_ratios": peaks, "op_ns": ours, "baseline_ns": theirs}


def memory_1e6_1e7(repeats: int = 1) -> dict[str, list[float]]:
    """Peak memory of the runner on 10,000,000 rows over its peak on 1,000,000."""
    ratios = []
    for _ in range(repeats):
        ratios.append(runner(10_000_000, "csv")[1] / runner(1_000_000, "csv")[1])
    return {"ratios": ratios}


def parquet_vs_csv(repeats: int = 2) -> dict[str, list[float]]:
    ratios, ours, theirs = [], [], []
    for _ in range(repeats):
        parquet, csv = runner(10_000_000, "parquet")[0], runner(10_000_000, "csv")[0]
        ratios.append(parquet / csv)
        ours.append(parquet * 1e9)
        theirs.append(csv * 1e9)
    return {"ratios": ratios, "op_ns": ours, "baseline_ns": theirs}


def workers2_vs_1() -> dict[str, list[float]]:
    """One pair of bench/runner_workers.py: 2 Ray workers against one process, Ray's start-up
    apart (skipped when Ray is not installed)."""
    env = dict(os.environ, QV_BENCH_REPEATS="1")
    command = [sys.executable, str(HERE / "runner_workers.py")]
    result = subprocess.run(command, env=env, capture_output=True, text=True, check=True)
    raw = json.loads(result.stdout)
    if "skipped" in raw:
        return raw
    return {
        "ratios": raw["ratios"],
        "op_ns": [seconds * 1e9 for seconds in raw["workers_s"]],
        "baseline_ns": [seconds * 1e9 for seconds in raw["single_s"]],
        "ray_startup_s": raw["ray_startup_s"],
    }


def scaleout(case: str) -> dict[str, list[float]]:
    """One pair of bench/runner_scaleout.py CASE ("fault" or "partitioned"), Ray's start-up
    apart (skipped when Ray is not installed)."""
    env = dict(os.environ, QV_BENCH_REPEATS="1")
    command = [sys.executable, str(HERE / "runner_scaleout.py"), case]
    result = subprocess.run(command, env=env, capture_output=True, text=True, check=True)
    raw = json.loads(result.stdout)
    if "skipped" in raw:
        return raw
    ours, theirs = ("faulted_s", "unfaulted_s") if case == "fault" else ("workers_s", "single_s")
    return {
        "ratios": raw["ratios"],
        "op_ns": [seconds * 1e9 for seconds in raw[ours]],
        "baseline_ns": [seconds * 1e9 for seconds in raw[theirs]],
        **{key: raw[key] for key in raw if key.endswith(("_per_1e6_rows", "recovery_s"))},
    }


# No FIFO step, so that the ops keep nothing of a key: what a key costs is the runner's own.
PER_KEY_PIPELINE = """chunk_size = {chunk}
[input]
path = "{path}"
column = "value"
key = "sensor"
time = "t"

[[steps]]
op = "average"

[[steps]]
op = "csv_sink"
handle = "csv://{out}"
"""


def bytes_per_key(keys: int = 1_000_000) -> dict[str, list[float]]:
    """The runner's peak memory per key: `keys` keys of one row each against as many rows of 16
    keys, over the number of keys. With chunks of 1 ("values") each key's chunk is out at once,
    and what is left of the key is what its next rows would need; with chunks of 100
    ("pending_values") every key's sample waits for its chunk until the end of the input."""
    found: dict[str, list[float]] = {"values": [], "pending_values": []}
    for chunk, name in ((1, "values"), (100, "pending_values")):
        peaks = []
        for source in (keys_file(keys), input_file(keys, "csv")):
            pipeline = DATA / f"per_key_{source.stem}_{chunk}.toml"
            out = DATA / f"out_per_key_{source.stem}.csv"
            text = PER_KEY_PIPELINE.format(chunk=chunk, path=source, out=out)
            pipeline.write_text(text, encoding="utf-8")
            peaks.append(measure([str(CLI), "run", str(pipeline), "--overwrite"])[1])
        found[name].append((peaks[0] - peaks[1]) / keys)
    return found


def time_window_vs_pandas(repeats: int = 2) -> dict[str, list[float]]:
    """The keyed job with a window of the last 10 minutes of the seconds column t, against
    pandas' groupby().rolling("10min") with its faster engine."""
    ratios, ours, theirs = [], [], []
    for _ in range(repeats):
        time_ours = runner(10_000_000, "csv", "10min")[0]
        best = min(pandas(10_000_000, engine, "10min")[0] for engine in ("c", "pyarrow"))
        ratios.append(time_ours / best)
        ours.append(time_ours * 1e9)
        theirs.append(best * 1e9)
    return {"ratios": ratios, "op_ns": ours, "baseline_ns": theirs}


def resume_cost(repeats: int = 1) -> dict[str, list[float]]:
    """Resuming a run killed at 80 % of the input over the uninterrupted run, from Parquet
    ("ratios") and from CSV ("csv_ratios"). The killed output is the whole one cut where the
    rows reach 80 % of the input (t counts the input's rows), with half a line after."""
    rows = 10_000_000
    found: dict[str, list[float]] = {"ratios": [], "csv_ratios": [], "op_ns": [], "baseline_ns": []}
    for _ in range(repeats):
        for form, key in (("parquet", "ratios"), ("csv", "csv_ratios")):
            source = input_file(rows, form)
            out = DATA / f"out_resume_{form}.csv"
            pipeline = write_pipeline(DATA / f"resume_{form}.toml", source, out, None)
            whole = measure([str(CLI), "run", str(pipeline), "--overwrite"])[0]
            expected = out.read_bytes()
            out.write_bytes(killed_at(expected, int(rows * 0.8)))
            resumed = measure([str(CLI), "run", str(pipeline), "--resume"])[0]
            if out.read_bytes() != expected:
                raise RuntimeError(f"resuming {form} did not give the uninterrupted file")
            found[key].append(resumed / whole)
            if form == "parquet":
                found["op_ns"].append(resumed * 1e9)
                found["baseline_ns"].append(whole * 1e9)
    return found


def killed_at(output: bytes, row: int) -> bytes:
    """The output's lines up to the first whose t (third column) reaches `row`, and half of
    that line."""
    start = output.index(b"\n") + 1
    while True:
        end = output.index(b"\n", start) + 1
        if int(output[start:end].split(b",")[2]) >= row:
            return output[: start + (end - start) // 2]
        start = end
