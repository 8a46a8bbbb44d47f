"""Data as polars and pandas users hand it over: time columns of numbers in a unit that is said,
never guessed; polars' own types and frames; missing values and late rows by choice; and errors
that name rolling()'s parameters, or a pipeline file's keys."""

import datetime
import importlib
import json
import re
import subprocess
import sys

import polars as pl
import pyarrow as pa
import pyarrow.parquet as pq
import pytest
from cli_helpers import read_csv, run_cli, write

import pipeline_backend as pb

EPOCH = 1_700_000_000  # seconds since 1970: November 2023
FIGURES = ["sample", "n", "mean", "se"]


def _seconds(rows=300):
    """Whole seconds that rise by 0 to 3, some equal, from EPOCH."""
    return [EPOCH + (5 * i) // 3 + (i % 4 == 0) for i in range(rows)]


def _values(rows=300):
    return [((i * 7919) % 1009 + 1) / 7 for i in range(rows)]


def _figures(table):
    return table.select(FIGURES).to_pydict()


SECONDS_ROWS = pa.table({"t": _seconds(), "v": _values()})


def _rolled(table, **options):
    return pb.rolling(table, column="v", window="10s", time="t", every=3, **options)


# Time units.


@pytest.mark.parametrize(
    ("times", "unit"),
    [
        pytest.param(pa.array([t * 1000 for t in _seconds()]), "ms", id="int-ms"),
        pytest.param(pa.array([t * 10**6 for t in _seconds()]), "us", id="int-us"),
        pytest.param(pa.array([t * 10**9 for t in _seconds()]), "ns", id="int-ns"),
        pytest.param(pa.array([t * 1000.0 for t in _seconds()]), "ms", id="float-ms"),
        pytest.param(pa.array([str(t * 1000) for t in _seconds()]), "ms", id="text-ms"),
        pytest.param(pa.array([str(t * 10**9) for t in _seconds()]), "ns", id="text-ns"),
        pytest.param(pa.array([f"{t}.0" for t in _seconds()]), "s", id="text-s"),
        pytest.param(pa.array(_seconds(), pa.uint32()), "s", id="uint32-s"),
    ],
)
def test_a_time_unit_gives_the_rows_of_the_same_times_in_seconds(times, unit):
    table = pa.table({"t": times, "v": _values()})

    found = _rolled(table, time_unit=unit)

    assert _figures(found) == _figures(_rolled(SECONDS_ROWS))
    assert found.schema.field("t").type == times.type  # the rows carry the times as given


def _text_batches(*batches):
    schema = pa.schema([("t", pa.string()), ("v", pa.float64())])
    parts = [
        pa.record_batch([pa.array(b), pa.array([1.0] * len(b))], schema=schema) for b in batches
    ]
    return pa.RecordBatchReader.from_batches(schema, parts)


def test_text_times_in_a_unit_keep_the_kind_of_their_first_batch():
    # Fractions first: every time is scaled to seconds, the whole ones after included.
    fractions_first = _text_batches(["1000.5", "2000"], ["3000", "4000"])
    found = pb.rolling(fractions_first, column="v", window="2s", time="t", time_unit="ms")
    assert found.column("n").to_pylist() == [1, 2, 3, 2]
    # Whole ticks first: a fraction after them is refused, naming its row.
    whole_first = _text_batches(["1000", "2000"], ["3000.5"])
    with pytest.raises(pb.InputError, match=re.escape("data, row 3: the time is not a whole")):
        pb.rolling(whole_first, column="v", window="2s", time="t", time_unit="ms")


def test_the_reported_millisecond_epochs_roll_over_ten_minutes():
    frame = pl.DataFrame(
        {"t": [1_700_000_000_000 + 1000 * i for i in range(1200)], "v": [1.0] * 1200}
    )
    table = pb.rolling(frame, column="v", window="10min", time="t", time_unit="ms")
    assert table.column("n").to_pylist() == [min(i + 1, 600) for i in range(1200)]


@pytest.mark.parametrize(
    ("times", "shown"),
    [
        pytest.param([1_700_000_000_000, 1_700_000_001_000], "1700000000000", id="ms-ints"),
        pytest.param([1.7e12, 1.7e12], "1700000000000.0", id="ms-floats"),
        pytest.param([0, 253_402_300_800], "253402300800", id="after-9999"),
        pytest.param([-62_135_596_801, 0], "-62135596801", id="before-year-1"),
        pytest.param(["1700000000000", "1700000001000"], "1700000000000.0", id="ms-text"),
    ],
)
def test_numbers_that_cannot_be_seconds_are_refused_without_a_unit(times, shown):
    table = pa.table({"t": times, "v": [1.0, 2.0]})
    row = 1 if times[0] != 0 else 2
    with pytest.raises(pb.InputError) as raised:
        _rolled(table)
    assert str(raised.value) == (
        f"data, row {row}: the time {shown} in 't' cannot be seconds since 1970 (beyond the "
        'years 1 to 9999): pass time_unit="s", "ms", "us" or "ns" to say its unit'
    )
    # A pipeline names its key; time_unit = "s" takes the numbers as they are.
    pipeline = {
        "chunk_size": 1,
        "input": {"column": "v", "time": "t"},
        "steps": [
            {"op": "fifo_window_buffer", "window": "10s"},
            {"op": "average"},
            {"op": "csv_sink", "handle": "csv://o.csv"},
        ],
    }
    with pytest.raises(pb.InputError, match=re.escape('set time_unit in [input] to "s"')):
        pb.run(pipeline, table, collect=True)
    pipeline["input"]["time_unit"] = "s"
    assert pb.run(pipeline, table, collect=True).rows_written == 2


@pytest.mark.parametrize(
    ("options", "message"),
    [
        pytest.param(
            dict(data=pa.table({"t": pa.array([0, 1], pa.timestamp("ms")), "v": [1.0, 2.0]})),
            "time_unit applies to a time column of numbers; 't' holds timestamp[ms], which "
            "carries its own unit (leave time_unit out)",
            id="timestamps",
        ),
        pytest.param(
            dict(data=pa.table({"t": ["2026-03-01T00:00:00"] * 2, "v": [1.0, 2.0]})),
            "'t' holds ISO 8601 text, which carries its own unit",
            id="iso-text",
        ),
        pytest.param(
            dict(window=5),
            "time_unit: applies only to a FIFO step with a window by time",
            id="window-by-count",
        ),
        pytest.param(
            dict(time_unit="m"), "time_unit: must be one of s, ms, us, ns, got 'm'", id="unknown"
        ),
    ],
)
def test_a_time_unit_where_none_applies_is_refused(options, message):
    call = {"data": SECONDS_ROWS, "window": "10s", "time_unit": "ms", **options}
    with pytest.raises(pb.PipelineError) as raised:
        pb.rolling(call.pop("data"), column="v", time="t", **call)
    assert message in str(raised.value) and "\n" not in str(raised.value)


def test_a_brokers_arrival_time_takes_no_unit():
    pipeline = {
        "chunk_size": 1,
        "input": {
            "path": "mqtt://127.0.0.1:1/t",
            "column": "v",
            "time": "$received",
            "time_unit": "ms",
            "mqtt": {"client_id": "c"},
        },
        "steps": [{"op": "fifo_window_buffer", "window": "10s"}, {"op": "average"}],
    }
    message = 'pipeline: input.time_unit: "$received" is in seconds; leave time_unit out'
    with pytest.raises(pb.PipelineError, match=re.escape(message)):
        pb.run(pipeline, collect=True)


# Polars' types.

_INSTANTS = [
    datetime.datetime(2026, 3, 1) + datetime.timedelta(seconds=t - EPOCH) for t in _seconds()
]


@pytest.mark.parametrize(
    "times",
    [
        pytest.param(pl.Series(_INSTANTS, dtype=pl.Datetime("ms")), id="datetime-ms"),
        pytest.param(pl.Series(_INSTANTS, dtype=pl.Datetime("ns")), id="datetime-ns"),
        pytest.param(
            pl.Series(_INSTANTS, dtype=pl.Datetime("us")).dt.replace_time_zone("Asia/Kolkata"),
            id="datetime-zone",
        ),
        pytest.param(pl.Series([t.isoformat() for t in _INSTANTS]), id="string-view-iso"),
    ],
)
def test_polars_times_time_a_window(times):
    frame = pl.DataFrame({"t": times, "v": _values()})
    assert _figures(_rolled(frame)) == _figures(_rolled(SECONDS_ROWS))


def test_polars_dates_time_a_window_of_days():
    days = [datetime.date(2026, 3, 1) + datetime.timedelta(days=i // 2) for i in range(8)]
    for frame in (pl.DataFrame({"t": days, "v": [1.0] * 8}), pa.table({"t": days, "v": [1.0] * 8})):
        table = pb.rolling(frame, column="v", window="2d", time="t")
        assert table.column("n").to_pylist() == [1, 2, 3, 4, 3, 4, 3, 4]
        assert table.schema.field("t").type == pa.date32()
    with pytest.raises(pb.PipelineError, match=re.escape("window: 1 s is below the resolution")):
        pb.rolling(pl.DataFrame({"t": days, "v": [1.0] * 8}), column="v", window="1s", time="t")


def test_a_time_column_that_cannot_time_a_window_says_what_can():
    frame = pl.DataFrame({"t": [True, False], "v": [1.0, 2.0]})
    with pytest.raises(pb.PipelineError) as raised:
        pb.rolling(frame, column="v", window="10s", time="t")
    assert str(raised.value).startswith(
        "the time column 't' is of type bool, which cannot time a window: a time column holds "
        "numbers (integers or floats), timestamps of any unit and zone, dates, or text"
    )


# Missing values.

_GAPPY = pl.DataFrame(
    {
        "k": ["a", "b", None, "a", "", "b", "a", "b"],
        "t": [0, 1, 2, None, 4, 5, 6, 7],
        "v": [1.0, 2.0, 3.0, 4.0, 5.0, None, 7.0, float("nan")],
    }
)


def test_rows_missing_a_value_are_refused_or_skipped():
    with pytest.raises(pb.InputError, match=re.escape("data, row 6: column 'v' has no value")):
        pb.rolling(_GAPPY, column="v", window=2, key="k")

    skipped = pb.rolling(_GAPPY, column="v", window=2, key="k", time="t", nulls="skip")

    # NaN is a reading, not a missing one: it stays, and its window's figures are NaN (compared
    # as text, since NaN equals nothing).
    kept = _GAPPY[[0, 1, 6, 7]]
    want = pb.rolling(kept, column="v", window=2, key="k", time="t")
    assert str(skipped.to_pydict()) == str(want.to_pydict())
    pipeline = {
        "chunk_size": 1,
        "input": {"column": "v", "key": "k", "nulls": "skip"},
        "steps": [{"op": "csv_sink", "handle": "csv://o.csv"}],
    }
    # Without input.time, a missing time is nothing to the run: rows 3, 5 and 6 are skipped.
    assert pb.run(pipeline, _GAPPY, collect=True).skipped_nulls == 3


def test_rows_after_a_skipped_one_keep_their_numbers():
    frame = pl.DataFrame({"t": [0, 1, None, 5, 3], "v": [1.0] * 5})
    message = "data, row 5: time 3 is before 5, the time of the row before it"
    with pytest.raises(pb.InputError, match=re.escape(message)):
        pb.rolling(frame, column="v", window="10s", time="t", nulls="skip")


def test_a_pipeline_file_skips_missing_values_and_says_so(tmp_path):
    lines = ["a,1.0", "b,", ",3.0", "a,4.0", "b,5.0"]
    write(tmp_path / "in.csv", "k,v\n" + "\n".join(lines) + "\n")
    write(tmp_path / "kept.csv", "k,v\n" + "\n".join(lines[:1] + lines[3:]) + "\n")
    for name in ("in", "kept"):
        write(
            tmp_path / f"{name}.toml",
            f'chunk_size = 1\n[input]\npath = "{name}.csv"\ncolumn = "v"\nkey = "k"\n'
            f'nulls = "skip"\n[[steps]]\nop = "fifo_window_buffer"\nwindowSize = 2\n'
            f'[[steps]]\nop = "average"\n[[steps]]\nop = "csv_sink"\nhandle = "csv://{name}.out"\n',
        )
        result = run_cli("run", f"{name}.toml", cwd=tmp_path)
        assert result.returncode == 0, result.stderr
        skipped = '2 rows skipped: a missing sample, key or time (nulls = "skip")\n'
        assert (skipped in result.stdout) == (name == "in")
    assert read_csv(tmp_path / "in.out") == read_csv(tmp_path / "kept.out")
    # A resume record counts the rows a run took: with rows skipped it would not be the input's.
    result = run_cli("run", "in.toml", "--resume", cwd=tmp_path)
    assert result.returncode == 2 and 'cannot go with nulls = "skip"' in result.stderr
    assert not list(tmp_path.glob("*.resume"))


def test_rows_of_a_folder_keep_their_numbers_past_a_skipped_one(tmp_path):
    write(tmp_path / "in/p1.csv", "t,k,v\n0,a,1\n1,a,\n2,a,3\n")
    write(tmp_path / "in/p2.csv", "t,k,v\n3,a,1\n1,a,2\n")
    write(
        tmp_path / "p.toml",
        'chunk_size = 1\n[input]\npath = "in"\nformat = "csv"\ncolumn = "v"\nkey = "k"\n'
        'time = "t"\nnulls = "skip"\n[[steps]]\nop = "fifo_window_buffer"\nwindow = "5s"\n'
        '[[steps]]\nop = "average"\n[[steps]]\nop = "csv_sink"\nhandle = "csv://o.csv"\n',
    )
    result = run_cli("run", "p.toml", cwd=tmp_path)
    assert result.returncode == 1
    assert "key 'a', row 5: time 1 is before 3" in result.stderr


# Late rows, and sorting.

_UNSORTED = pa.table(
    {
        "k": ["a", "b", "a", "b", "a", "a", "b"],
        "t": [0, 5, 3, 2, 1, 9, 8],
        "v": [1.0, 2.0, 3.0, 4.0, 5.0, 6.0, 7.0],
    }
)


def test_late_rows_are_refused_dropped_or_sorted_first():
    with pytest.raises(pb.InputError) as raised:
        pb.rolling(_UNSORTED, column="v", window="5s", key="k", time="t")
    assert str(raised.value) == (
        "data, key 'a', row 5: time 1 is before 3, the time of the key's row before it "
        '(late="drop" skips such rows, sort=True sorts them first)'
    )

    dropped = pb.rolling(_UNSORTED, column="v", window="5s", key="k", time="t", late="drop")
    kept = _UNSORTED.take([0, 1, 2, 5, 6])  # a: 0, 3, (1), 9; b: 5, (2), 8
    assert dropped == pb.rolling(kept, column="v", window="5s", key="k", time="t")

    ordered = pb.rolling(_UNSORTED, column="v", window="5s", key="k", time="t", sort=True)
    by_hand = _UNSORTED.take([0, 4, 2, 5, 3, 1, 6])  # by key, then time; ties as given
    assert ordered == pb.rolling(by_hand, column="v", window="5s", key="k", time="t")


def test_sort_orders_text_times_by_what_they_say():
    table = pa.table({"t": ["10", "9", "100"], "v": [1.0, 2.0, 3.0]})
    found = pb.rolling(table, column="v", window="5s", time="t", sort=True)
    assert found.column("t").to_pylist() == ["9", "10", "100"]
    assert found.column("n").to_pylist() == [1, 2, 1]


def test_sort_is_for_a_table_in_memory(tmp_path):
    write(tmp_path / "in.csv", "t,v\n0,1.0\n")
    with pytest.raises(pb.PipelineError, match=re.escape("sort: sorts a table in memory")):
        pb.rolling(tmp_path / "in.csv", column="v", window="5s", time="t", sort=True)


# Errors in the caller's words.


@pytest.mark.parametrize(
    ("options", "message"),
    [
        pytest.param(
            dict(window=0), "window: must be a whole number of at least 1, got 0", id="window"
        ),
        pytest.param(
            dict(window="10 minutes"), "window: must be a duration above zero", id="duration"
        ),
        pytest.param(
            dict(method="mean"),
            "method: must be one of arithmetic, harmonic, geometric, got 'mean'",
            id="method",
        ),
        pytest.param(
            dict(nulls="drop"), "nulls: must be one of error, skip, got 'drop'", id="nulls"
        ),
        pytest.param(dict(late="skip"), "late: must be one of error, drop, got 'skip'", id="late"),
        pytest.param(
            dict(late="drop"),
            "late: applies only to a FIFO step with a window by time",
            id="late-by-count",
        ),
        pytest.param(dict(window="10s"), "window: a window by time needs time", id="no-time"),
        pytest.param(dict(sort="yes"), "sort: must be True or False, got 'yes'", id="sort"),
        pytest.param(
            dict(every=0), "every: must be a whole number of at least 1, got 0", id="every"
        ),
        pytest.param(
            dict(key="v"), "rolling(): column, key and time must name different columns", id="same"
        ),
    ],
)
def test_rolling_names_its_parameters(options, message):
    with pytest.raises(pb.PipelineError) as raised:
        pb.rolling(SECONDS_ROWS, column="v", **{"window": 5, **options})
    assert str(raised.value).startswith(message)


def test_a_second_run_says_how_to_replace_its_file(tmp_path):
    pipeline = {
        "chunk_size": 1,
        "input": {"column": "v"},
        "steps": [{"op": "csv_sink", "handle": "csv://o.csv"}],
    }
    pb.run(pipeline, SECONDS_ROWS, output_dir=tmp_path)
    with pytest.raises(pb.PipelineError) as raised:
        pb.run(pipeline, SECONDS_ROWS, output_dir=tmp_path)
    assert str(raised.value) == (
        f"output file exists: {tmp_path / 'o.csv'} (overwrite=True replaces it, or pass another "
        "output_dir)"
    )


# Polars frames in and out.


def test_polars_frames_roll_through_their_namespace():
    # Registered on import where polars came first; here another test may have imported the
    # package before polars, so the namespace is imported as such a program would.
    importlib.import_module("pipeline_backend.polars_namespace")
    frame = pl.from_arrow(pa.table({"k": ["a", "b"] * 150, "t": _seconds(), "v": _values()}))
    want = pb.rolling(frame, column="v", window="10s", key="k", time="t")

    found = frame.pb.rolling(column="v", window="10s", key="k", time="t")

    assert isinstance(found, pl.DataFrame) and found.to_arrow().to_pydict() == want.to_pydict()
    lazy = frame.lazy().filter(pl.col("v") > 50)
    eager = pb.rolling(frame.filter(pl.col("v") > 50), column="v", window=5, key="k")
    assert pb.rolling(lazy, column="v", window=5, key="k") == eager
    assert lazy.pb.rolling(column="v", window=5, key="k").to_dict(as_series=False) == (
        eager.to_pydict()
    )


def test_the_namespace_waits_for_polars():
    # Importing the package imports no polars; one imported after it gets the namespace from
    # an explicit import.
    script = (
        "import sys, pipeline_backend\n"
        "assert 'polars' not in sys.modules\n"
        "import polars as pl\n"
        "assert not hasattr(pl.DataFrame({'v': [1.0]}), 'pb')\n"
        "import pipeline_backend.polars_namespace\n"
        "frame = pl.DataFrame({'v': [1.0, 3.0]})\n"
        "print(frame.pb.rolling(column='v', window=2)['mean'].to_list())\n"
    )
    result = subprocess.run(
        [sys.executable, "-c", script], capture_output=True, text=True, check=False
    )
    assert (result.returncode, result.stdout) == (0, "[1.0, 2.0]\n"), result.stderr


def test_the_rows_go_to_polars_without_a_copy_of_the_figures():
    table = pb.rolling(SECONDS_ROWS, column="v", window=5, every=7)
    frame = pl.from_arrow(table)
    for name in ("mean", "sample"):
        given = table.column(name).chunks
        assert len(given) == 1
        taken = frame[name].to_arrow().buffers()[1].address
        assert taken == given[0].buffers()[1].address


@pytest.mark.parametrize("engine", ["auto", "ops"])
@pytest.mark.parametrize("key_type", [pa.int64(), pa.uint8()])
def test_integer_keys_come_back_as_integers(tmp_path, engine, key_type):
    table = pa.table({"k": pa.array([3, 1, 3, 1, 3], key_type), "v": [1.0, 2.0, 3.0, 4.0, 5.0]})
    pq.write_table(table, tmp_path / "in.parquet")
    write(
        tmp_path / "p.toml",
        'chunk_size = 1\n[input]\npath = "in.parquet"\ncolumn = "v"\nkey = "k"\n'
        '[[steps]]\nop = "fifo_window_buffer"\nwindowSize = 2\n[[steps]]\nop = "average"\n'
        '[[steps]]\nop = "csv_sink"\nhandle = "csv://rows.csv"\n',
    )

    collected = pb.run(tmp_path / "p.toml", collect=True, engine=engine).tables["csv://rows.csv"]
    for name in ("out.parquet", "out.jsonl", "out.csv"):
        result = run_cli("run", "p.toml", "--engine", engine, "-o", name, cwd=tmp_path)
        assert result.returncode == 0, result.stderr

    assert collected.schema.field("k").type == key_type
    assert collected["k"].to_pylist() == [3, 1, 3, 1, 3]
    assert pq.read_table(tmp_path / "out.parquet").equals(collected)
    first = json.loads((tmp_path / "out.jsonl").read_text().splitlines()[0])
    assert first["k"] == 3
    assert read_csv(tmp_path / "out.csv")[1][0] == "3"  # text in CSV, as ever
