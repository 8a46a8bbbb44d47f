"""Several sample columns in one run, and input columns kept in the rows: rolling(column=[…],
keep=[…]), the command's --column/--keep and [input] column = [...] / keep = [...]."""

import numpy as np
import pyarrow as pa
import pyarrow.compute as pc
import pyarrow.csv as pa_csv
import pyarrow.parquet as pq
import pytest
from cli_helpers import run_cli, write

import pipeline_backend as pb
from pipeline_backend.errors import PipelineError

STATS = ["count", "mean", "std", "max", "q0.5"]


def _table(rows=500, seed=5):
    rng = np.random.default_rng(seed)
    temp = rng.normal(20.0, 5.0, rows)
    temp[rng.random(rows) < 0.02] = np.nan  # a NaN spoils its own column's windows alone
    return pa.table(
        {
            "k": rng.choice(["a", "b", "c"], rows),
            "t": np.cumsum(rng.integers(0, 3, rows)).astype(np.int64),
            "temp": temp,
            "hum": rng.integers(0, 5, rows).astype(float),  # ties
            "row": np.arange(rows, dtype=np.int32),
            "tag": [f"r{i}" for i in range(rows)],
        }
    )


def _assert_same(table, other):
    """The same columns, types and values, NaN matching NaN."""
    assert table.schema == other.schema
    for name in table.column_names:
        if pa.types.is_floating(table.schema.field(name).type):
            np.testing.assert_array_equal(table[name].to_numpy(), other[name].to_numpy(), name)
        else:
            assert table[name].equals(other[name]), name


@pytest.mark.parametrize(
    ("window", "every", "key", "stats"),
    [
        pytest.param(10, 1, "k", STATS, id="count-every-row"),
        pytest.param(25, 7, "k", STATS, id="count-chunks-last-shorter"),
        pytest.param("9s", 3, "k", STATS, id="time"),
        pytest.param(4, 2, None, ("mean", "se"), id="unkeyed-mean-se"),
    ],
)
def test_each_column_has_the_figures_of_a_run_over_it_alone(window, every, key, stats):
    data = _table()
    options = {"window": window, "every": every, "key": key, "time": "t", "stats": stats}
    rows = pb.rolling(data, column=["temp", "hum"], **options)

    alone = {name: pb.rolling(data, column=name, **options) for name in ("temp", "hum")}
    first = alone["temp"]
    # One n for every column (the rows of window_stats always carry it); the figures by the
    # names window_stats gives them.
    shared = [name for name in ("k", "sample", "t", "n") if name in rows.column_names]
    figures = [name for name in first.column_names if name not in (*shared, "standardError")]
    assert rows.column_names == shared + [
        f"{column}_{name}" for column in ("temp", "hum") for name in figures
    ]
    assert rows.select(shared[:-1]).equals(first.select(shared[:-1]))
    for column, table in alone.items():
        for name in figures:
            mine, theirs = rows.column(f"{column}_{name}"), table.column(name)
            np.testing.assert_array_equal(mine.to_numpy(), theirs.to_numpy(), (column, name))


def test_kept_columns_hold_the_value_of_each_rows_last_sample():
    data = _table()
    rows = pb.rolling(data, column="temp", window=5, every=4, key="k", keep=["row", "tag", "temp"])

    assert rows.column_names[:5] == ["k", "sample", "row", "tag", "temp"]
    assert rows.schema.field("row").type == pa.int32()  # as the input has it
    # Each row's kept values are those of its key's sample-th row, the last shorter chunk's too.
    for key in ("a", "b", "c"):
        mine = rows.filter(pc.equal(rows["k"], key))
        theirs = data.filter(pc.equal(data["k"], key))
        at = pa.array(mine["sample"].to_numpy() - 1)
        assert mine["row"].equals(theirs["row"].take(at))
        assert mine["tag"].equals(theirs["tag"].take(at))
        np.testing.assert_array_equal(mine["temp"].to_numpy(), theirs["temp"].take(at).to_numpy())
        assert mine["sample"][-1].as_py() == theirs.num_rows


def test_the_command_and_a_pipeline_file_give_the_rows_of_rolling(tmp_path):
    data = _table()
    pa_csv.write_csv(data, tmp_path / "in.csv")
    write(
        tmp_path / "p.toml",
        'chunk_size = 3\n[input]\npath = "in.csv"\ncolumn = ["temp", "hum"]\nkey = "k"\n'
        'time = "t"\nkeep = ["tag"]\n[[steps]]\nop = "fifo_window_buffer"\nwindow = "9s"\n'
        '[[steps]]\nop = "window_stats"\nstatistics = ["n", "mean", "max"]\n'
        '[[steps]]\nop = "csv_sink"\nhandle = "csv://file.csv"\n',
    )
    command = run_cli(
        "rolling", "in.csv", "--column", "temp", "--column", "hum", "--key", "k", "--time", "t",
        "--keep", "tag", "--window", "9s", "--every", "3", "--stats", "count,mean,max",
        "-o", "cmd.parquet", cwd=tmp_path,
    )  # fmt: skip
    from_file = run_cli("run", "p.toml", cwd=tmp_path)

    assert command.returncode == 0, command.stderr
    assert from_file.returncode == 0, from_file.stderr
    rows = pb.rolling(
        tmp_path / "in.csv", column=["temp", "hum"], key="k", time="t", keep=["tag"],
        window="9s", every=3, stats=["count", "mean", "max"],
    )  # fmt: skip
    assert rows.column_names == [
        "k", "sample", "t", "tag", "n", "temp_mean", "temp_max", "hum_mean", "hum_max"
    ]  # fmt: skip
    _assert_same(pq.read_table(tmp_path / "cmd.parquet"), rows)
    # The csv_sink file, written natively, has the same rows as text.
    written = pa_csv.read_csv(
        tmp_path / "file.csv",
        convert_options=pa_csv.ConvertOptions(column_types={"tag": pa.string(), "k": pa.string()}),
    )
    assert written.column_names == rows.column_names
    for name in ("hum_mean", "hum_max", "n", "sample", "tag"):
        assert written[name].to_pylist() == rows[name].to_pylist(), name


@pytest.mark.parametrize(
    ("options", "message"),
    [
        ({"column": []}, "column: names no column"),
        ({"column": ["temp", "temp"]}, "column: names 'temp' twice"),
        ({"column": ["temp", "k"]}, "must name different columns"),
        ({"column": ["temp", 3]}, "column: must be a column name or a list of them"),
        ({"keep": ["k"]}, "keep: 'k' is the input's key"),
        ({"keep": ["tag", "tag"]}, "keep: names 'tag' twice"),
        ({"keep": ["n"]}, "keep: 'n' is a column of the output rows"),
        ({"keep": ["mean"], "column": "temp"}, "keep: 'mean' is a column of the output rows"),
        ({"keep": ["temp_max"], "stats": ["max"]}, "keep: 'temp_max' is a column of the output"),
        ({"keep": ["nothing"]}, "no column 'nothing'"),
    ],
)
def test_bad_columns_are_refused_in_the_parameters_names(options, message):
    given = {"column": ["temp", "hum"], "window": 3, "key": "k", **options}
    with pytest.raises(PipelineError, match=message.replace("(", r"\(")):
        pb.rolling(_table(40), **given)


@pytest.mark.parametrize(
    ("steps", "options", "message"),
    [
        ('op = "window_stats"', ["--engine", "ops"], "not by the ops"),
        ('op = "average"', [], "not by the ops"),
        ('op = "window_stats"', ["--workers", "2"], r"not by a run shared by workers"),
        ('op = "window_stats"', ["--resume"], "not by a run that resumes"),
    ],
)
def test_several_columns_are_refused_where_the_batch_path_does_not_run(
    tmp_path, steps, options, message
):
    pa_csv.write_csv(_table(40), tmp_path / "in.csv")
    write(
        tmp_path / "p.toml",
        'chunk_size = 3\n[input]\npath = "in.csv"\ncolumn = ["temp", "hum"]\nkey = "k"\n'
        f'[[steps]]\nop = "fifo_window_buffer"\nwindowSize = 4\n[[steps]]\n{steps}\n'
        '[[steps]]\nop = "csv_sink"\nhandle = "csv://out.csv"\n',
    )
    result = run_cli("run", "p.toml", *options, cwd=tmp_path)
    assert result.returncode == 1, result.stderr
    assert "several sample columns are computed by the batch path in one run" in result.stderr
    assert message in result.stderr.replace("\n", " ")
    assert not (tmp_path / "out.csv").exists()
