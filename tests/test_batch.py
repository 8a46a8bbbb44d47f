"""The batch path against the ops: the same pipelines run with --engine auto and --engine ops
must leave the same output files, byte for byte, and fail with the same line; pipelines of any
other shape run through the ops."""

import datetime
import math
import random
import re
import subprocess
import sys

import numpy as np
import pyarrow as pa
import pyarrow.parquet as pa_parquet
import pytest
from cli_helpers import run_cli, write

import pipeline_backend as pb
from pipeline_backend import _batch, cli
from pipeline_backend.config import load as pipeline
from pipeline_backend.config.rolling import Rolling, rolling_document
from pipeline_backend.engine import chunking, plan
from pipeline_backend.engine import native_engine as batch
from pipeline_backend.io import arrays, files, text_formats
from pipeline_backend.io.source import Batch

EPOCH = datetime.datetime(2026, 3, 1, 12, 0, 0)


def readings(rows, keys="abc", seed=5, special=(), times="seconds"):
    """(time, key, value) rows: times that rise in steps, some equal; values spread widely, with
    the `special` values (0, -1, NaN, inf) at random places."""
    rng = random.Random(seed)
    clock = 0.0
    out = []
    for _ in range(rows):
        clock += rng.choice([0.0, 0.5, 1.0, 2.0, 30.0])
        value = rng.choice([rng.gauss(20.0, 5.0), rng.uniform(0.001, 1e6), rng.expovariate(3)])
        if special and rng.random() < 0.02:
            value = rng.choice(special)
        if times == "iso":
            shown = (EPOCH + datetime.timedelta(seconds=clock)).isoformat()
        elif times == "whole":
            shown = str(int(clock))
        elif times == "epoch-ns":  # beyond 2^53: read exactly, as integers
            shown = str(1_767_225_600_000_000_000 + int(clock * 1e9))
        elif times == "text":
            shown = f"at {clock}, ok" if rng.random() < 0.1 else f"t{clock}"
        else:
            shown = repr(clock)
        out.append((shown, rng.choice(keys), value))
    return out


def write_input(path, data, form="csv", keyed=True, unit=None):
    if form == "parquet":
        whole = all(row[0].isdigit() for row in data)
        times = [int(row[0]) if whole else float(row[0]) for row in data] if unit is None else []
        if unit is not None:  # ISO text as timestamps of that unit ("ns+UTC": in a zone)
            unit, _, zone = unit.partition("+")
            ticks = np.array([row[0] for row in data], "datetime64[ns]").astype(np.int64)
            ticks += 123 if unit == "ns" else 0  # a part finer than a microsecond
            naive = pa.array(ticks, pa.timestamp("ns")).cast(pa.timestamp(unit), safe=False)
            times = naive.cast(pa.timestamp(unit, zone or None))
        columns = {"t": times, "value": [row[2] for row in data]}
        if keyed:
            columns["sensor"] = [row[1] for row in data]
        pa_parquet.write_table(pa.table(columns), path, row_group_size=97)
        return
    lines = ["t,sensor,value" if keyed else "t,value"]
    for time, key, value in data:
        shown = f'"{time}"' if "," in str(time) else str(time)
        key = '"' + key.replace('"', '""') + '"'
        value = "" if value is None else repr(value)  # None: a missing value
        lines.append(f"{shown},{key},{value}" if keyed else f"{shown},{value}")
    write(path, "\n".join(lines) + "\n")


def pipeline_text(
    path,
    chunk_size,
    window="windowSize = 20",
    method="",
    keyed=True,
    fifo_id="",
    late="",
    sinks=('handle = "csv://out.csv"',),
    figures="average",
):
    key = 'key = "sensor"' if keyed else ""
    text = f"""chunk_size = {chunk_size}
[input]
path = "{path}"
column = "value"
{key}
time = "t"
{late}
[[steps]]
op = "fifo_window_buffer"
{window}
{fifo_id}

[[steps]]
op = "{figures}"
{method}
"""
    for sink in sinks:
        text += f"""
[[steps]]
op = "csv_sink"
{sink}
"""
    return text


def run_both(tmp_path, text, data_writer, args=()):
    """Runs the pipeline with each engine in a directory of its own; returns, per engine, the
    exit status, the failure line and the output files' bytes."""
    found = {}
    for engine in ("auto", "ops"):
        directory = tmp_path / engine
        directory.mkdir()
        data_writer(directory)
        write(directory / "p.toml", text)
        result = run_cli("run", "p.toml", "--engine", engine, *args, cwd=directory)
        outputs = {
            path.name: path.read_bytes()
            for path in sorted(directory.glob("out*.csv"))
            if path.is_file()
        }
        shown = "batch" if "engine: batch" in result.stdout else "ops"
        found[engine] = (result.returncode, result.stderr.replace(str(directory), "DIR"), outputs)
        found[engine + " engine"] = shown
    return found


CASES = [
    pytest.param(dict(rows=3000, chunk_size=7), {}, id="count-keyed-chunk-7"),
    pytest.param(dict(rows=800, chunk_size=1), {}, id="count-keyed-chunk-1"),
    pytest.param(dict(rows=6000, chunk_size=2500), {}, id="count-keyed-chunk-2500"),
    pytest.param(
        dict(rows=3000, chunk_size=7),
        dict(window="windowSize = 5000"),
        id="count-window-beyond-the-input",
    ),
    pytest.param(
        dict(rows=2000, chunk_size=7),
        dict(method='averageMethod = "harmonic"'),
        id="harmonic",
    ),
    pytest.param(
        dict(rows=2000, chunk_size=3),
        dict(method='mode = "GEOMETRIC"'),
        id="geometric",
    ),
    pytest.param(
        dict(rows=3000, chunk_size=7, special=(-1.0,)),
        dict(method='averageMethod = "geometric"'),
        id="geometric-fails-on-a-negative-sample",
    ),
    pytest.param(
        dict(rows=3000, chunk_size=7, special=(float("nan"), 0.0)),
        {},
        id="nan-samples",
    ),
    pytest.param(
        dict(rows=2000, chunk_size=9, keyed=False),
        dict(fifo_id='fifoId = "mine"', window="window_size = 13"),
        id="unkeyed-fifo-id",
    ),
    pytest.param(dict(rows=3000, chunk_size=7), dict(window='window = "1min"'), id="by-time"),
    pytest.param(
        dict(rows=2000, chunk_size=3, keys=['with, "quotes"', "ключ", "007", "a\nb"]),
        {},
        id="keys-to-quote",
    ),
    pytest.param(
        dict(rows=1500, chunk_size=1, times="iso"),
        dict(window='window = "10min"'),
        id="by-time-iso-chunk-1",
    ),
    pytest.param(
        dict(rows=1500, chunk_size=2500, times="iso", keyed=False),
        dict(window='window = "2min"'),
        id="by-time-unkeyed-chunk-2500",
    ),
    pytest.param(
        dict(rows=1500, chunk_size=4, times="text"),
        dict(window="windowSize = 6"),
        id="text-times-quoted",
    ),
    pytest.param(
        dict(rows=3000, chunk_size=7, form="parquet"),
        dict(window='window = "1min"', method='averageMethod = "harmonic"'),
        id="parquet-by-time",
    ),
    pytest.param(
        dict(rows=3000, chunk_size=7, form="parquet", times="whole"),
        dict(window='window = "2.5s"'),
        id="parquet-integer-times",
    ),
    pytest.param(
        dict(rows=3000, chunk_size=3, times="whole"),
        dict(window='window = "2.5s"'),
        id="whole-number-times",
    ),
    pytest.param(
        dict(rows=3000, chunk_size=5, form="parquet", times="epoch-ns"),
        dict(window='window = "1min"', late='time_unit = "ns"'),
        id="parquet-epoch-nanoseconds",
    ),
    *(
        pytest.param(
            dict(rows=2000, chunk_size=5, form="parquet", times="iso", unit=unit),
            dict(window='window = "1min"'),
            id=f"parquet-timestamps-{unit}",
        )
        for unit in ("ms", "us", "ns", "ms+UTC")
    ),
    pytest.param(
        dict(rows=3000, chunk_size=5, times="epoch-ns"),
        dict(window='window = "1min"', late='time_unit = "ns"'),
        id="text-epoch-nanoseconds",
    ),
    # The same numbers said to be seconds: beyond 2^53, read from text as longdoubles.
    pytest.param(
        dict(rows=3000, chunk_size=5, times="epoch-ns"),
        dict(window='window = "1min"', late='time_unit = "s"'),
        id="text-whole-seconds-beyond-2-to-the-53",
    ),
    # Rows left out for a missing sample: the batches around them go on with their own numbers.
    pytest.param(
        dict(rows=3000, chunk_size=5, special=(None,)),
        dict(window='window = "2.5s"', late='nulls = "skip"'),
        id="missing-values-skipped-by-time",
    ),
    pytest.param(
        dict(rows=3000, chunk_size=3, special=(None,)),
        dict(late='nulls = "skip"'),
        id="missing-values-skipped-by-count",
    ),
    pytest.param(
        dict(rows=2000, chunk_size=5),
        dict(
            sinks=(
                'handle = "csv://out_a.csv"',
                'csvPath = "out_b.csv"',
                'handle = "csv://c/out_c.csv"',
            )
        ),
        id="three-sinks",
    ),
]


EVERY_STATISTIC = (
    'statistics = ["n", "mean", "se", "std", "var", "min", "max", "sum", "median", "q0.1", '
    '"q0.25", "q0.9", "q0", "q1"]'
)
STATS = "window_stats"
# Values with NaN, ties and zeros among them; windows of one sample.
STATS_CASES = [
    pytest.param(
        dict(rows=3000, chunk_size=7, special=(float("nan"), 0.0, 1.0, 1.0)),
        dict(figures=STATS, method=EVERY_STATISTIC + "\nddof = 1"),
        id="stats-count-chunk-7-nan-ties",
    ),
    pytest.param(
        dict(rows=3000, chunk_size=1, special=(0.0, 1.0)),
        dict(figures=STATS, window="windowSize = 1000", method=EVERY_STATISTIC),
        id="stats-count-chunk-1-long-window",
    ),
    # Batches of 97 rows (Parquet row groups): the sliding structures follow each key's tail
    # across them; -0.0 beside 0.0 in some windows, NaN in others.
    pytest.param(
        dict(rows=3000, chunk_size=2, form="parquet", special=(-0.0, 0.0, float("nan"), 5.0)),
        dict(figures=STATS, window="windowSize = 500", method=EVERY_STATISTIC),
        id="stats-count-chunk-2-parquet-signed-zeros",
    ),
    pytest.param(
        dict(rows=3000, chunk_size=3, form="parquet", special=(-0.0, 0.0, 5.0)),
        dict(figures=STATS, window='window = "2min"', method=EVERY_STATISTIC),
        id="stats-by-time-chunk-3-parquet-signed-zeros",
    ),
    pytest.param(
        dict(rows=6000, chunk_size=2500, special=(float("nan"), 1.0)),
        dict(figures=STATS, window="windowSize = 300", method=EVERY_STATISTIC),
        id="stats-count-chunk-2500",
    ),
    pytest.param(
        dict(rows=800, chunk_size=1, special=(float("nan"),)),
        dict(figures=STATS, window="windowSize = 1", method=EVERY_STATISTIC),
        id="stats-one-sample-windows",
    ),
    pytest.param(
        dict(rows=3000, chunk_size=7, special=(float("nan"), 1.0, 1.0)),
        dict(figures=STATS, window='window = "1min"', method=EVERY_STATISTIC + "\nddof = 1"),
        id="stats-by-time-chunk-7",
    ),
    # Windows of a sample or two, some of no more than ddof samples: NaN std and var.
    pytest.param(
        dict(rows=2000, chunk_size=1, special=(1.0,)),
        dict(figures=STATS, window='window = "0.5s"', method=EVERY_STATISTIC + "\nddof = 1"),
        id="stats-by-time-chunk-1-short-window",
    ),
    pytest.param(
        dict(rows=3000, chunk_size=2500, times="iso", keyed=False),
        dict(
            figures=STATS,
            window='window = "10min"',
            method='statistics = ["q0.75", "n", "max", "mean"]',
        ),
        id="stats-by-time-unkeyed-chunk-2500-n-inside",
    ),
    pytest.param(
        dict(rows=2000, chunk_size=5),
        dict(figures=STATS, method='averageMethod = "harmonic"'),
        id="stats-default-statistics-harmonic",
    ),
    pytest.param(
        dict(rows=2000, chunk_size=3, form="parquet"),
        dict(figures=STATS, window="windowSize = 9", method='statistics = ["q0.5"]'),
        id="stats-one-quantile-parquet",
    ),
    pytest.param(
        dict(rows=3000, chunk_size=7, special=(-1.0,)),
        dict(figures=STATS, method='averageMethod = "geometric"\nstatistics = ["max", "se"]'),
        id="stats-geometric-fails-on-a-negative-sample",
    ),
    # Without mean or se the geometric mean is never taken, so nothing fails.
    pytest.param(
        dict(rows=3000, chunk_size=7, special=(-1.0,)),
        dict(figures=STATS, method='averageMethod = "geometric"\nstatistics = ["min", "sum"]'),
        id="stats-geometric-not-asked-for",
    ),
]


@pytest.mark.parametrize(
    ("data", "steps"),
    [*CASES, *STATS_CASES],
)
def test_both_engines_write_the_same_bytes(tmp_path, data, steps):
    data = dict(data)
    form, keyed = data.pop("form", "csv"), data.get("keyed", True)
    chunk_size = data.pop("chunk_size")
    rows = readings(
        data.pop("rows"),
        keys=data.get("keys", "abc"),
        special=data.get("special", ()),
        times=data.get("times", "seconds"),
    )
    name = f"in.{form}"
    figures = steps.get("figures", "average")
    text = pipeline_text(name, chunk_size, keyed=keyed, **steps)
    unit = data.get("unit")
    found = run_both(tmp_path, text, lambda d: write_input(d / name, rows, form, keyed, unit))
    assert found["auto"] == found["ops"]
    status, stderr, outputs = found["auto"]
    assert outputs and all(outputs.values())
    if data.get("special") == (-1.0,):
        failing = figures == "average" or '"se"' in steps["method"]
        assert status == (1 if failing else 0), stderr
        if failing:
            assert f"({figures}) failed on key" in stderr
            assert "ValueError: geometric mean is only defined for positive values" in stderr
    else:
        assert status == 0, stderr
        assert found["auto engine"] == "batch" or unit == "ms+UTC"  # a zone: through the ops
    if unit is not None:
        # Written as ISO 8601 to the unit's digits: 2026-01-01T00:00:00.500 for milliseconds.
        first = next(iter(outputs.values())).splitlines()[1].decode().split(",")[2]
        digits = {"ms": 3, "us": 6, "ns": 9, "ms+UTC": 3}[unit]
        zone = re.escape("+00:00") if "UTC" in unit else ""
        assert re.fullmatch(rf"\d{{4}}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{{{digits}}}{zone}", first), (
            first
        )


def test_late_rows_dropped_alike(tmp_path):
    rows = readings(2000)
    rng = random.Random(1)
    for i in rng.sample(range(10, len(rows)), 40):  # times that go back
        rows[i] = (repr(float(rows[i][0]) - 100), rows[i][1], rows[i][2])
    text = pipeline_text("in.csv", 7, window='window = "1min"', late='late = "drop"')
    found = run_both(tmp_path, text, lambda d: write_input(d / "in.csv", rows))
    assert found["auto engine"] == "batch"
    assert found["auto"] == found["ops"]


def test_a_late_row_fails_alike(tmp_path):
    rows = readings(2000)
    rows[1500] = ("-5.0", rows[1500][1], rows[1500][2])
    text = pipeline_text("in.csv", 7, window='window = "1min"')
    found = run_both(tmp_path, text, lambda d: write_input(d / "in.csv", rows))
    assert found["auto"] == found["ops"]
    assert found["auto"][0] == 1 and "is before" in found["auto"][1]


def test_an_output_that_cannot_be_opened_fails_alike(tmp_path):
    def prepare(directory):
        write_input(directory / "in.csv", readings(50))
        (directory / "blocker").write_text("")

    text = pipeline_text("in.csv", 7, sinks=('handle = "csv://blocker/out.csv"',))
    found = run_both(tmp_path, text, prepare)
    assert found["auto"] == found["ops"]
    assert found["auto"][0] == 1 and "(csv_sink) failed on key" in found["auto"][1]


RESUME_CASES = [
    pytest.param(dict(rows=4000), 7, {}, id="count-keyed-chunk-7"),
    pytest.param(
        dict(rows=1500, times="iso"), 1, dict(window='window = "10min"'), id="time-chunk-1"
    ),
    pytest.param(
        dict(rows=3000, keyed=False), 9, dict(window='window = "1min"'), id="unkeyed-time"
    ),
    pytest.param(
        dict(rows=3000, special=(float("nan"),)),
        5,
        dict(method='averageMethod = "harmonic"'),
        id="nan-harmonic",
    ),
    # Read from part way: the row groups before the windows need them are skipped.
    pytest.param(dict(rows=6000, form="parquet"), 7, {}, id="parquet-count"),
]


@pytest.mark.parametrize(("data", "chunk_size", "options"), RESUME_CASES)
def test_resume_after_a_kill_gives_the_uninterrupted_file_on_either_engine(
    tmp_path, data, chunk_size, options, monkeypatch, capsys
):
    """A killed run's output, cut part way through a row, is finished by --resume into the
    file an uninterrupted run of the ops writes, on the batch path too; an input changed before
    the resume point is refused alike, changing nothing."""
    # Small batches: a checkpoint after each, for a run to resume from.
    monkeypatch.setattr(text_formats, "BLOCK_SIZE", 4096)
    monkeypatch.setattr(files, "PARQUET_BATCH_ROWS", 256)
    monkeypatch.setattr(files, "KEY_SCAN_ROWS", 300)
    data = dict(data)
    form = data.pop("form", "csv")
    keyed = data.pop("keyed", True)
    rows = readings(**data)
    source = f"in.{form}"
    text = pipeline_text(source, chunk_size, keyed=keyed, **options)
    write_input(tmp_path / source, rows, form, keyed=keyed)
    write(tmp_path / "p.toml", text)
    assert cli.main(["run", str(tmp_path / "p.toml"), "--engine", "ops"]) == 0
    whole = (tmp_path / "out.csv").read_bytes()
    record = (tmp_path / "out.csv.resume").read_bytes()
    changed = list(rows)
    changed[3] = (rows[3][0], rows[3][1], rows[3][2] + 1000.0)
    for cut in (len(whole) // 3, len(whole) * 5 // 6):
        refusals = set()
        for engine in ("auto", "ops"):
            work = tmp_path / f"{engine}-{cut}"
            work.mkdir()
            write(work / "p.toml", text)
            for data_rows, status in ((rows, 0), (changed, 1)):
                write_input(work / source, data_rows, form, keyed=keyed)
                (work / "out.csv").write_bytes(whole[:cut])
                (work / "out.csv.resume").write_bytes(record)
                capsys.readouterr()

                found = cli.main(["run", str(work / "p.toml"), "--resume", "--engine", engine])

                shown = capsys.readouterr()
                assert found == status, shown.err
                if status == 0:
                    assert (work / "out.csv").read_bytes() == whole, f"{engine}, byte {cut}"
                    assert f"engine: {'batch' if engine == 'auto' else 'ops'}" in shown.out
                else:
                    assert (work / "out.csv").read_bytes() == whole[:cut]
                    refusals.add(shown.err.replace(str(work), "DIR"))
        assert len(refusals) == 1 and "are not those the run read" in refusals.pop()


OTHER_SHAPES = [
    pytest.param(['op = "average"', 'op = "csv_sink"\nhandle = "csv://out.csv"'], id="no-fifo"),
    pytest.param(
        [
            'op = "fifo_window_buffer"\nwindowSize = 4',
            'op = "average"',
            'op = "average"\nmode = "harmonic"',
            'op = "csv_sink"\nhandle = "csv://out.csv"',
        ],
        id="two-averages",
    ),
    pytest.param(
        [
            'op = "fifo_window_buffer"\nwindowSize = 4',
            'op = "csv_sink"\nhandle = "csv://before.csv"',
            'op = "average"',
            'op = "csv_sink"\nhandle = "csv://out.csv"',
        ],
        id="a-sink-between",
    ),
    pytest.param(
        [
            'op = "fifo_window_buffer"\nwindowSize = 4',
            'op = "average"',
            'op = "csv_sink"\nhandle = "csv://out.csv"\ndata = {a = 1}',
        ],
        id="a-row-of-its-own",
    ),
    pytest.param(
        [
            'op = "fifo_window_buffer"\nwindowSize = 4',
            'op = "window_stats"\nstatistics = ["max"]',
            'op = "average"',
            'op = "csv_sink"\nhandle = "csv://out.csv"',
        ],
        id="stats-then-an-average",
    ),
]


@pytest.mark.parametrize("steps", OTHER_SHAPES)
def test_other_shapes_run_through_the_ops(tmp_path, steps):
    text = 'chunk_size = 3\n[input]\npath = "in.csv"\ncolumn = "value"\n'
    text += "".join(f"\n[[steps]]\n{step}\n" for step in steps)
    loaded = write(tmp_path / "p.toml", text)
    write_input(tmp_path / "in.csv", readings(40), keyed=False)
    assert plan.plan_of(pipeline.load_pipeline(loaded), stats=True) is None
    result = run_cli("run", "p.toml", cwd=tmp_path)
    assert result.returncode == 0, result.stderr
    assert "engine: ops" in result.stdout


@pytest.mark.parametrize("window", [10, "5s"])
def test_rolling_stats_give_the_rows_the_ops_write(tmp_path, window):
    """rolling(stats=...) takes the batch path, its rows in the Sinks' typed columns: the same
    columns, and each value the text the ops write for it."""
    rng = np.random.default_rng(2)
    values = rng.normal(size=600)
    values[[5, 300]] = np.nan
    table = pa.table({"k": rng.choice(["a", "b"], 600), "x": values, "t": np.arange(600) / 2.0})
    params = dict(column="x", window=window, key="k", time="t", every=3, ddof=1)
    params["stats"] = ["q0.9", "std", "count", "max", "mean"]
    document = rolling_document(Rolling(**params))
    document["steps"].append({"op": "csv_sink", "handle": "csv://out.csv"})
    checked = pipeline.check_pipeline(document, tmp_path / "p", tmp_path, memory=True)
    assert plan.plan_of(checked, stats=True) is not None
    pb.run(document, table, output_dir=tmp_path, engine="ops")
    header, *written = (tmp_path / "out.csv").read_text().splitlines()
    rolled = pb.rolling(table, **params)
    assert rolled.column_names == header.split(",")
    shown = [",".join(str(value) for value in row.values()) for row in rolled.to_pylist()]
    assert shown == written


def test_floats_are_written_as_python_writes_them(tmp_path):
    rng = random.Random(7)
    values = [0.0, -0.0, 1e16, 1e-5, 1e-4, 123456789012345678.0, 5e-324, 1.7976931348623157e308]
    values += [rng.uniform(-1e6, 1e6) for _ in range(2000)]
    values += [math.ldexp(rng.random(), rng.randint(-1070, 1020)) for _ in range(2000)]
    values += [float(f"1e{exponent}") for exponent in range(-20, 21)]
    path = tmp_path / "floats.csv"

    _batch.write_rows(str(path), ["value"], [pa.array(values, pa.float64())])

    assert path.read_text().splitlines() == ["value", *(repr(value) for value in values)]


@pytest.mark.parametrize("written", [False, True], ids=["fresh", "resumed"])
def test_a_whole_batch_of_many_keys_gives_each_keys_windows(written):
    """Windows.add_rows over batches of interleaved keys gives, at each chunk end, the figures
    of the key's own newest samples, in the order of the rows; chunk ends before a key's
    `written` sample are left out."""
    rng = np.random.default_rng(3)
    size, chunk, keys = 7, 3, 4
    windows = _batch.Windows(size, None, None, "arithmetic")
    start = np.array([0, 5, 9, 1]) * chunk if written else np.zeros(keys, np.int64)
    for key in range(keys):
        windows.start(key, 0, int(start[key]))
    order = np.array([2, 0, 3, 1], np.int64)  # each code's key
    history = [[] for _ in range(keys)]

    def figures(own):  # the window's figures, as a key of its own gives them
        alone = _batch.Windows(size, None, None, "arithmetic")
        found = alone.add(0, np.array(own[-size:]), None, np.array([len(own[-size:]) - 1]))
        return found.mean[0], found.se[0]

    for rows in (1, 40, 0, 13, 100):
        values = rng.normal(size=rows)
        codes = rng.integers(0, keys, rows).astype(np.int32)
        found = windows.add_rows(values, codes, order, chunk, None, False)
        expected = []
        for row, (value, code) in enumerate(zip(values, codes, strict=True)):
            own = history[order[code]]
            own.append(value)
            if len(own) % chunk == 0 and len(own) >= start[order[code]]:
                expected.append((row, order[code], len(own), *figures(own)))
        assert found.failed == -1
        ends = zip(found.row, found.key, found.sample, found.mean, found.se, strict=True)
        assert list(ends) == expected
        assert list(windows.seen()) == [len(own) for own in history]
        touched = {order[code]: np.flatnonzero(codes == code).max() for code in set(codes)}
        assert dict(zip(found.keys, found.last_row, strict=True)) == touched
        assert list(found.keys) == [order[code] for code in dict.fromkeys(codes.tolist())]


def test_the_batch_binding_leaves_the_ops_module_as_it_is():
    code = "import _pipeline_backend_ops as m; print(sorted(n for n in dir(m) if n[0] != '_'))"
    result = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True)
    assert result.stdout.strip() == "[]"


@pytest.mark.ray
@pytest.mark.parametrize(
    ("workers", "steps", "special"),
    [
        pytest.param("2", {}, (), id="by-count"),
        pytest.param("2", dict(window='window = "1min"'), (), id="by-time"),
        pytest.param(
            "1", dict(method='mode = "geometric"'), (-1.0,), id="geometric-fails-on-a-worker"
        ),
    ],
)
def test_workers_take_the_batch_path_too(tmp_path, ray_address, workers, steps, special):
    rows = readings(3000, special=special)
    text = pipeline_text("in.csv", 7, **steps)
    address = ("--workers", workers, "--address", ray_address)
    found = run_both(tmp_path, text, lambda d: write_input(d / "in.csv", rows), address)
    # Rows of different keys may interleave in another order: each key's rows are compared.
    for engine in ("auto", "ops"):
        status, stderr, outputs = found[engine]
        lines = outputs["out.csv"].decode().splitlines()
        found[engine] = (status, stderr, lines[:1], sorted(lines[1:], key=lambda line: line[0]))
    assert found["auto"] == found["ops"]
    if not special:
        assert found["auto engine"] == "batch" and found["auto"][0] == 0


# Rows taken by numpy where pyarrow's take would load its compute functions: the same arrays.
@pytest.mark.parametrize(
    "array",
    [
        pa.array([3, -1, 7, 2], pa.int8()),
        pa.array([2**63, 1, 5, 9], pa.uint64()),
        pa.array([0.5, -0.0, float("nan"), 1e300]),
        pa.array([1.5, 2.5, 3.5, 4.5], pa.float32()),
        pa.array([10, 20, 30, 40], pa.timestamp("ns")).slice(0, 4),
        pa.array([0, 1, 2, 3, 4, 5], pa.timestamp("ms", "UTC")).slice(2),
        pa.array([1, None, 3, 4]),
        pa.array(["a", "bb", "", "ccc"]),
        pa.array(["x", "a", "bé", "", "ccc", "y"]).slice(1, 4),
        pa.array(["a", "bb", "", "ccc"], pa.large_string()),
        pa.array(["", "", "", ""]),
        pa.array(["a", None, "c", "d"]),
        pa.array([datetime.date(2026, 1, d) for d in (1, 2, 3, 4)]),
    ],
)
@pytest.mark.parametrize("at", [[3, 0, 0, 2], []], ids=["rows", "none"])
def test_rows_at_takes_what_take_takes(array, at):
    at = np.array(at, np.int64)

    taken = arrays.rows_at(array, at)

    assert taken.type == array.type
    taken.validate(full=True)
    assert repr(taken.to_pylist()) == repr(array.take(pa.array(at)).to_pylist())  # NaN, -0.0


@pytest.mark.parametrize("at", [4, -1])
def test_rows_at_refuses_a_row_beyond_the_texts(at):
    with pytest.raises(IndexError):
        arrays.rows_at(pa.array(["a", "bb", "", "ccc"]), np.array([0, at], np.int64))


def test_arrow_of_and_texts_of_build_the_arrays_pa_array_builds():
    values = np.arange(10, dtype=np.int64)[::2]
    assert arrays.arrow_of(values).equals(pa.array(values))
    texts = ["sensor-1", "", "é", "x" * 300]
    assert arrays.texts_of(texts).equals(pa.array(texts, pa.string()))
    assert arrays.texts_of([]).equals(pa.array([], pa.string()))


# Long windows are summed on several threads, and many rows made into text on several: the
# same figures and text on one.
def test_one_thread_gives_what_several_give(tmp_path):
    rng = np.random.default_rng(4)
    values = rng.normal(size=400_000)
    ends = np.arange(99_999, len(values), 1_000, dtype=np.int64)

    def run(threads):
        _batch.set_max_threads(threads)
        try:
            found = _batch.Windows(100_000, None, None, "arithmetic").add(0, values, None, ends)
            path = tmp_path / f"{threads}.csv"
            _batch.write_rows(str(path), ["value"], [pa.array(values[:20_000])])
            return found.mean.tobytes(), found.se.tobytes(), path.read_bytes()
        finally:
            _batch.set_max_threads(0)

    assert run(1) == run(0)


# The keys' sliding structures are read on several threads, and the variances of many windows
# summed on several, when a batch has many chunk ends: the same figures as on one thread, for
# windows by count on both sides of the sorted buffer's size (the tree past it) and by time.
@pytest.mark.parametrize(
    ("size", "seconds"), [(300, None), (17_000, None), (1_000_000, 40.0)], ids=str
)
def test_one_thread_gives_the_statistics_several_give(size, seconds):
    rng = np.random.default_rng(9)
    rows = 120_000
    values = rng.normal(size=rows)
    values[rng.integers(0, 3_000, 5)] = np.nan  # early: most windows hold none
    values[rng.random(rows) < 0.01] = 0.0
    values[rng.integers(119_000, 119_500, 3)] = -0.0  # windows the sliding structures leave
    codes = rng.integers(0, 5, rows).astype(np.int32)
    times = np.arange(rows, dtype=np.float64) * 0.01 if seconds else None
    wanted = [("min", 0.5), ("max", 0.5), ("median", 0.5), ("q0.9", 0.9), ("std", 0.5)]
    keys = np.arange(5, dtype=np.int64)

    def run(threads):
        _batch.set_max_threads(threads)
        try:
            windows = _batch.Windows(size, seconds, None, "arithmetic", wanted, 1)
            found = []
            for at in range(0, rows, 40_000):  # three batches
                part = slice(at, at + 40_000)
                clock = None if times is None else times[part]
                found.append(windows.add_rows(values[part], codes[part], keys, 1, clock, False))
            return [(f.row.tobytes(), f.count.tobytes(), f.stats.tobytes()) for f in found]
        finally:
            _batch.set_max_threads(0)

    assert run(1) == run(0)


# Rows of chunks cut by the driver (Ray workers) carry their times as Python values: written,
# they read as the same times taken from the Arrow column.
@pytest.mark.parametrize(
    "times",
    [
        pa.array([0.5, 1e20, -0.0, 3.0]),
        pa.array([1.5, 2.25, 3.0, 4.0], pa.float32()),
        pa.array([1, -7, 2**62, 0], pa.int64()),
        pa.array([1, 2**64 - 1, 2**63, 0], pa.uint64()),
        pa.array([0, 1, 2, 3], pa.int8()),
        pa.array(["2026-01-01T00:00:00", 'a "b", c', "", "é"]),
        pa.array([0, 1_500_000_000_123, 10**14, 5], pa.timestamp("ms")),
        pa.array([0, 1, 2, 3], pa.timestamp("s", "Europe/Paris")),
        # A zone's offset across its changes: daylight saving, local mean time (+00:09:21),
        # and the rule beyond the zone's last listed change.
        pa.array(
            [1_710_053_999, 1_710_054_000, 1_730_613_599, 1_730_613_600],
            pa.timestamp("s", "America/New_York"),
        ),
        pa.array(
            [-2_500_000_000_000, -1, 4_102_444_800_123, 4_118_000_000_000],
            pa.timestamp("ms", "Europe/Paris"),
        ),
        pa.array([-1, 0, 10**18, 5], pa.timestamp("ns")),
        pa.array([-1, 0, 10**15, 5], pa.timestamp("us", "-03:30")),
        pa.array([-1, 0, 10**10, 5], pa.timestamp("s", "UTC")),
        pa.array(["x", 'a "b", c', "", "é"], pa.large_string()),
        pa.array([datetime.date(2026, 1, d) for d in (1, 2, 3, 4)]),
        pa.array(["x", "y", "x", "z"]).dictionary_encode(),
    ],
)
def test_times_as_python_values_are_written_as_from_arrow(tmp_path, times):
    rows = Batch(1, np.zeros(len(times)), None, times)
    at = np.array([3, 0, 1, 2], np.int64)
    values = [chunking._time_at(rows, int(row)) for row in at]

    for name, column in (
        ("arrow", batch._time_column(times, at)),
        ("values", batch._values_column(values)),
    ):
        _batch.write_rows(str(tmp_path / f"{name}.csv"), ["t"], [column])

    assert (tmp_path / "values.csv").read_bytes() == (tmp_path / "arrow.csv").read_bytes()


# write_rows takes Arrow arrays of the types rows carry, with a value in every row.
@pytest.mark.parametrize(
    ("column", "error"),
    [
        (pa.array([1.5, None]), "a column with nulls"),
        (pa.array([True, False]), "not of Arrow format b"),
        ([1, 2], "a column is an Arrow array"),
        (
            pa.DictionaryArray.from_arrays(pa.array([0, 2]), pa.array(["a", "b"]), safe=False),
            "a dictionary index beyond its entries",
        ),
    ],
)
def test_write_rows_refuses_what_it_cannot_write(tmp_path, column, error):
    path = tmp_path / "rows.csv"
    with pytest.raises((ValueError, TypeError), match=error):
        _batch.write_rows(str(path), ["t"], [column])
    assert not path.exists()


@pytest.mark.parametrize(
    ("chunk_size", "window"),
    [(2, "windowSize = 3"), (1, 'window = "5s"')],
    ids=["by-count", "by-time"],
)
def test_batches_of_many_new_keys_give_the_rows_of_the_ops(tmp_path, chunk_size, window):
    """200,000 keys of one row each over several Parquet batches (whose dictionary grows as the
    file is read), then every seventh key again, later: each key's rows, its last chunk among
    them, as the ops engine gives them."""
    keys = 200_000
    again = np.arange(0, keys, 7)
    names = [f"k{i}" for i in range(keys)] + [f"k{i}" for i in again.tolist()]
    rows = len(names)
    rng = np.random.default_rng(11)
    table = pa.table(
        {
            "t": np.arange(rows, dtype=np.int64) // 3,
            "sensor": names,
            "value": rng.normal(size=rows),
        }
    )

    def data(directory):
        pa_parquet.write_table(table, directory / "in.parquet")

    text = pipeline_text("in.parquet", chunk_size, window=window)
    found = run_both(tmp_path, text, data)
    assert found["auto engine"] == "batch"
    assert found["auto"][0] == 0, found["auto"][1]
    assert found["auto"] == found["ops"]


@pytest.mark.parametrize(
    "keys",
    [
        pa.DictionaryArray.from_arrays(
            pa.array([0, 1, 2, 0, 1, 2, 2, 1], pa.int32()), pa.array(["a", "é", "a"])
        ),
        pa.array(["a", "é", "a", "a", "é", "a", "a", "é"], pa.large_string()),
        pa.DictionaryArray.from_arrays(
            pa.array([3, 1, 0, 3, 1, 2, 0, 1], pa.int32()), pa.array(["a", "é", "a", "a"])
        ),
    ],
    ids=["dictionary-naming-a-key-twice", "large-string", "unused-entries"],
)
def test_keys_are_told_apart_by_name_whatever_their_encoding(keys):
    """A dictionary may give one name under two codes: each code of a name is the same key,
    in the batch path as in the ops."""
    table = pa.table({"sensor": keys, "value": np.arange(8, dtype=np.float64)})
    plain = table.set_column(0, "sensor", keys.cast(pa.string()))
    options = {"column": "value", "window": 3, "every": 2, "key": "sensor"}
    expected = pb.rolling(plain, **options)
    for data in (table, pa.concat_tables([table.slice(0, 3), table.slice(3)])):
        assert pb.rolling(data, **options).equals(expected)
    assert expected["sensor"].to_pylist() == ["a", "é", "a", "a", "é"]
    assert expected["sample"].to_pylist() == [2, 2, 4, 5, 3]
