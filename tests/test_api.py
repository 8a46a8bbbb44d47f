"""The Python API against the command: rolling() and run() over tables in memory give the rows
`pipeline-backend run` writes, each call on windows of its own, with errors as PipelineError."""

import os
import re
import subprocess
import sys
import threading
from decimal import Decimal

import pandas as pd
import polars as pl
import pyarrow as pa
import pyarrow.csv as pa_csv
import pytest
from cli_helpers import keyed_pipeline, read_csv, run_cli, same_rows, write

import pipeline_backend as pb

ROWS = 2000


def _table(seed=3, rows=ROWS):
    values = [((i * 7919 + seed) % 1009 + 1) / 7 for i in range(rows)]
    return pa.table(
        {
            "t": pa.array(range(rows), pa.int64()),
            "sensor": [("a", "b", "c")[(i * i + i // 7 + seed) % 3] for i in range(rows)],
            "value": values,
        }
    )


@pytest.fixture(scope="module")
def command_rows(tmp_path_factory):
    """The rows the command writes for the table's CSV, by window ("20" or "15s")."""
    folder = tmp_path_factory.mktemp("command")
    pa_csv.write_csv(_table(), folder / "in.csv")
    found = {}
    for window in (20, "15s"):
        write(folder / "p.toml", keyed_pipeline("in.csv", chunk_size=7, window=window))
        result = run_cli("run", "p.toml", "--overwrite", cwd=folder)
        assert result.returncode == 0, result.stderr
        found[window] = read_csv(folder / "out.csv")
    return found


def _rolling(data, window=20):
    return pb.rolling(data, column="value", window=window, every=7, key="sensor", time="t")


@pytest.mark.parametrize(
    "convert",
    [
        pytest.param(lambda table: table, id="arrow-table"),
        pytest.param(lambda table: table.combine_chunks().to_batches()[0], id="record-batch"),
        pytest.param(lambda table: table.to_reader(max_chunksize=333), id="reader"),
        pytest.param(lambda table: table.to_pandas(), id="pandas"),
        pytest.param(pl.from_arrow, id="polars"),
    ],
)
@pytest.mark.parametrize("window", [20, "15s"])
def test_rolling_equals_the_command(command_rows, convert, window):
    table = _rolling(convert(_table()), window)
    assert same_rows(table, command_rows[window])
    assert table.schema.field("mean").type == pa.float64()
    assert table.schema.field("sample").type == pa.int64()


def _key_as(kind):
    def convert(table):
        index = table.schema.get_field_index("sensor")
        return table.set_column(index, "sensor", table["sensor"].cast(kind))

    return convert


def _polars_key(kind):
    return lambda table: pl.from_arrow(table).with_columns(pl.col("sensor").cast(kind))


@pytest.mark.parametrize(
    "convert",
    [
        pytest.param(_polars_key(pl.Categorical), id="polars-categorical"),
        pytest.param(_polars_key(pl.Enum(["c", "b", "a"])), id="polars-enum"),
        pytest.param(_key_as(pa.large_string()), id="large-string"),
        pytest.param(_key_as(pa.string_view()), id="string-view"),
        pytest.param(_key_as(pa.dictionary(pa.int8(), pa.large_string())), id="dict-large"),
        pytest.param(_key_as(pa.dictionary(pa.uint32(), pa.string_view())), id="dict-view"),
    ],
)
def test_keys_of_any_text_layout_are_the_same_keys(command_rows, convert):
    table = _rolling(convert(_table()))
    assert same_rows(table, command_rows[20])
    assert table.schema.field("sensor").type == pa.string()


@pytest.mark.parametrize("method", ["arithmetic", "harmonic", "geometric"])
@pytest.mark.parametrize("every", [1, 7, 2500])
@pytest.mark.parametrize("window", [20, "15s"])
def test_the_batch_path_gives_the_ops_rows(window, every, method):
    fifo = {"op": "fifo_window_buffer", "window" if window == "15s" else "windowSize": window}
    document = {
        "chunk_size": every,
        "input": {"column": "value", "key": "sensor", "time": "t"},
        "steps": [
            fifo,
            {"op": "average", "averageMethod": method},
            {"op": "csv_sink", "handle": "csv://a.csv"},
        ],
    }
    auto = pb.run(document, _table(), collect=True)
    ops = pb.run(document, _table().to_reader(max_chunksize=100), collect=True, engine="ops")
    assert (auto.engine, ops.engine) == ("batch", "ops")
    assert auto.tables["csv://a.csv"].equals(ops.tables["csv://a.csv"])
    assert (auto.chunks, auto.rows_written) == (ops.chunks, ops.rows_written)


def test_repeated_calls_start_from_empty_windows(command_rows):
    first = _rolling(_table())
    # A call with another window on the same keys between: its buffers are reused after.
    pb.rolling(_table(seed=9), column="value", window=3, every=2, key="sensor")
    assert _rolling(_table()).equals(first)
    assert same_rows(first, command_rows[20])


def test_calls_on_two_threads_see_their_own_windows():
    expected = {seed: _rolling(_table(seed)) for seed in (1, 2)}
    failures = []

    def call(seed):
        for _ in range(5):
            if not _rolling(_table(seed)).equals(expected[seed]):
                failures.append(seed)

    threads = [threading.Thread(target=call, args=(seed,)) for seed in (1, 2)]
    for thread in threads:
        thread.start()
    for thread in threads:
        thread.join()
    assert failures == []


def test_run_collects_or_writes_what_the_command_writes(tmp_path, command_rows):
    write(tmp_path / "p.toml", keyed_pipeline("missing.csv", chunk_size=7, window=20))
    result = pb.run(tmp_path / "p.toml", _table(), collect=True)
    assert list(result.tables) == ["csv://out.csv"] and not (tmp_path / "out.csv").exists()
    assert same_rows(result.tables["csv://out.csv"], command_rows[20])
    assert (result.chunks, result.samples, result.keys) == (len(command_rows[20]) - 1, ROWS, 3)

    result = pb.run(tmp_path / "p.toml", _table(), output_dir=tmp_path / "o")
    assert result.outputs == ((tmp_path / "o" / "out.csv").resolve(),)
    assert read_csv(result.outputs[0]) == command_rows[20]
    with pytest.raises(pb.PipelineError, match="output file exists"):
        pb.run(tmp_path / "p.toml", _table(), output_dir=tmp_path / "o")


@pytest.mark.parametrize(
    ("call", "error", "message"),
    [
        pytest.param(
            lambda: pb.rolling(_table(), column="nope", window=5),
            pb.PipelineError,
            "data: no column 'nope'",
            id="column",
        ),
        pytest.param(
            lambda: pb.rolling(_table(), column="value", window=0),
            pb.PipelineError,
            "window: must be a whole number of at least 1",
            id="window",
        ),
        pytest.param(
            lambda: pb.rolling(_table(), column="value", window="10 parsecs", time="t"),
            pb.PipelineError,
            "must be a duration above zero",
            id="duration",
        ),
        pytest.param(
            lambda: pb.rolling([1.0, 2.0], column="value", window=5),
            pb.PipelineError,
            "data: must be a pyarrow Table",
            id="data",
        ),
        pytest.param(
            lambda: pb.rolling(
                pa.table({"value": [1.0, -1.0]}), column="value", window=5, method="geometric"
            ),
            pb.StepFailed,
            "step 2 (average) failed on chunk 2",
            id="op-failure",
        ),
        pytest.param(
            lambda: pb.run({"chunk_size": 1}),
            pb.PipelineError,
            "pipeline: input: missing",
            id="dict",
        ),
    ],
)
def test_errors_are_pipeline_errors(call, error, message):
    with pytest.raises(error, match=re.escape(message)):
        call()


def _collect(data, sink_keys=None, chunk_size=1):
    steps = [{"op": "csv_sink", "handle": "csv://o.csv", **(sink_keys or {})}]
    pipeline = {"chunk_size": chunk_size, "input": {"column": "v"}, "steps": steps}
    return pb.run(pipeline, data, collect=True)


VALUES = pa.table({"v": [1.0, 2.0, 3.0]})
DECIMAL_TIMES = pa.table(
    {"t": pa.array([Decimal(1), Decimal(2), Decimal(3)], pa.decimal128(10, 0)), "v": [1.0] * 3}
)
TWICE_V = pa.Table.from_arrays([pa.array([1.0]), pa.array([2.0])], names=["v", "v"])


@pytest.mark.parametrize(
    ("call", "error", "message"),
    [
        pytest.param(
            lambda: pb.rolling(VALUES, column="v", window=2, every=2**63),
            pb.PipelineError,
            "every: must be at most 2**63 - 1, got 9223372036854775808",
            id="every-beyond-int64",
        ),
        pytest.param(
            lambda: _collect(VALUES, chunk_size=2**63),
            pb.PipelineError,
            "pipeline: chunk_size: must be at most 9223372036854775807",
            id="chunk-size-beyond-int64",
        ),
        pytest.param(
            lambda: pb.rolling(DECIMAL_TIMES, column="v", window="2s", time="t"),
            pb.PipelineError,
            "the time column 't' is of type decimal128(10, 0), which cannot time a window",
            id="decimal-times",
        ),
        pytest.param(
            lambda: pb.rolling(TWICE_V, column="v", window=2),
            pb.PipelineError,
            "data: 2 columns are named 'v'; the input reads one column of each name",
            id="column-named-twice",
        ),
        pytest.param(
            lambda: _collect(VALUES, {"data": {b"a": 1, "a": 2}}),
            pb.StepFailed,
            "step 1 (csv_sink) failed on chunk 1: ValueError: the row names the column 'a' twice",
            id="row-names-a-column-as-text-and-bytes",
        ),
        pytest.param(
            lambda: pb.rolling(VALUES, column="v", window=2, key=""),
            pb.PipelineError,
            "key: must be a column name, got ''",
            id="empty-key",
        ),
        pytest.param(
            lambda: pb.rolling(VALUES, column="v", window=2, time=""),
            pb.PipelineError,
            "time: must be a column name, got ''",
            id="empty-time",
        ),
        pytest.param(
            lambda: _collect(VALUES, {"data": _nested(3000)}),
            pb.PipelineError,
            "pipeline: steps[1].data: nested more than 100 levels deep",
            id="nested-too-deep-to-copy",
        ),
    ],
)
def test_hostile_calls_fail_with_one_line(call, error, message):
    with pytest.raises(error) as raised:
        call()
    assert message in str(raised.value) and "\n" not in str(raised.value)


def _nested(levels):
    value = 1
    for _ in range(levels):
        value = [value]
    return value


def test_a_value_that_contains_itself_is_refused_not_a_crash():
    # Arrow's conversion of such a row recurses until the interpreter dies: in a process of its
    # own.
    code = (
        "import pyarrow as pa, pipeline_backend as pb\n"
        "d = {}; d['x'] = d\n"
        "steps = [{'op': 'csv_sink', 'handle': 'csv://o.csv', 'data': d}]\n"
        "try:\n"
        "    pb.run({'chunk_size': 1, 'input': {'column': 'v'}, 'steps': steps},\n"
        "           pa.table({'v': [1.0]}), collect=True)\n"
        "except pb.PipelineError as error:\n"
        "    print(error)\n"
    )
    result = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True)
    assert result.returncode == 0, result.stderr
    assert result.stdout == "pipeline: steps[1].data: contains itself\n"


def test_a_call_changes_nothing_for_the_process(tmp_path):
    interval, pool = sys.getswitchinterval(), pa.default_memory_pool().backend_name
    pa_csv.write_csv(_table(), tmp_path / "in.csv")
    pb.rolling(tmp_path / "in.csv", column="value", window=5, key="sensor")  # read ahead
    assert (sys.getswitchinterval(), pa.default_memory_pool().backend_name) == (interval, pool)
    assert isinstance(pb.__version__, str) and pb.__version__[0].isdigit()


def test_pandas_frame_is_taken_whole_and_typed():
    frame = pd.DataFrame(
        {"when": pd.date_range("2026-03-01", periods=6, freq="s"), "value": [1.0] * 6}
    )
    table = pb.rolling(frame, column="value", window="3s", every=3, time="when")
    assert table.schema.field("when").type == pa.Table.from_pandas(frame).schema.field("when").type
    assert table.column("n").to_pylist() == [3, 3]


def test_rolling_names_no_file(tmp_path, monkeypatch):
    # A folder of the name a sink file would have had is nothing to the call.
    (tmp_path / "rolling.csv").mkdir()
    (tmp_path / "pipeline").mkdir()
    monkeypatch.chdir(tmp_path)
    table = pb.rolling(_table(rows=50), column="value", window=4, every=5)
    assert table.num_rows == 10
    assert sorted(path.name for path in tmp_path.iterdir()) == ["pipeline", "rolling.csv"]


MEMORY_PROBE = """
import sys
import pyarrow as pa
import pipeline_backend as pb

def resident():
    with open("/proc/self/statm") as stream:
        return int(stream.read().split()[1]) * 4096

document = {
    "chunk_size": 2,
    "input": {"column": "x", "key": "k"},
    "steps": [
        {"op": "fifo_window_buffer", "windowSize": 4},
        {"op": "average"},
        {"op": "csv_sink", "handle": "csv://a.csv"},
    ],
}
calls, keys = int(sys.argv[1]), int(sys.argv[2])
for call in range(calls):
    if call == 5:  # after the first calls made the buffers and the allocator's pools
        before = resident()
    names = [f"call {call} key {i}" for i in range(keys)]
    table = pa.table({"k": names * 2, "x": [1.0] * (2 * keys)})
    pb.run(document, table, collect=True, engine=sys.argv[3])
print((resident() - before) / ((calls - 5) * keys))
"""


# Under the address sanitizer freed memory waits in its quarantine: the resident size cannot
# show what a call kept.
@pytest.mark.skipif(
    "libasan" in os.environ.get("LD_PRELOAD", ""), reason="resident memory under ASan"
)
@pytest.mark.parametrize("engine", ["auto", "ops"])
def test_calls_with_new_keys_each_keep_no_memory_for_them(engine):
    # A service whose keys change: 50,000 keys never seen before, after the first calls.
    result = subprocess.run(
        [sys.executable, "-c", MEMORY_PROBE, "105", "500", engine],
        capture_output=True,
        text=True,
        timeout=300,
        check=True,
    )
    assert float(result.stdout) < 30  # bytes kept per key (the FIFO buffers of each: some 280)
