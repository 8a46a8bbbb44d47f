"""rolling(stats=…, ddof=…) and `pipeline-backend rolling --stats … --ddof …`: the rows of
fifo_window_buffer → window_stats → csv_sink, the same from the command, the API and the
pipeline file, and the same figures as numpy and polars over the windows."""

import math

import numpy as np
import polars as pl
import pyarrow as pa
import pyarrow.csv as pa_csv
import pyarrow.parquet as pq
import pytest
from cli_helpers import run_cli, write
from test_window_stats import assert_close, exact, numpy_figures, stream, window_of

import pipeline_backend as pb

# Each statistic as rolling() takes it, and the column it comes back as.
ASKED = ["max", ("quantile", 0.9), "std", "median", "count", "q0.25", "mean", "var", "min"]
COLUMNS = ["n", "max", "q0.9", "std", "median", "q0.25", "mean", "var", "min"]


def _pipeline_file(window, chunk_size, statistics, ddof):
    window_line = f'window = "{window}"' if isinstance(window, str) else f"windowSize = {window}"
    names = ", ".join(f'"{name}"' for name in statistics)
    return (
        f'chunk_size = {chunk_size}\n[input]\npath = "in.csv"\ncolumn = "x"\nkey = "k"\n'
        f'time = "t"\n[[steps]]\nop = "fifo_window_buffer"\n{window_line}\n'
        f'[[steps]]\nop = "window_stats"\nstatistics = [{names}]\nddof = {ddof}\n'
        '[[steps]]\nop = "csv_sink"\nhandle = "csv://file.csv"\n'
    )


@pytest.mark.parametrize(
    ("window", "every", "ddof"),
    [pytest.param(12, 5, 1, id="count-ddof1"), pytest.param("9s", 1, 0, id="time")],
)
def test_the_command_rolling_and_a_pipeline_file_give_the_same_rows(tmp_path, window, every, ddof):
    pa_csv.write_csv(stream(400, seed=3), tmp_path / "in.csv")
    write(tmp_path / "p.toml", _pipeline_file(window, every, COLUMNS, ddof))
    options = ["--key", "k", "--time", "t", "--window", str(window), "--every", str(every)]
    stats = ",".join(name if isinstance(name, str) else f"q{name[1]}" for name in ASKED)

    command = run_cli(
        "rolling", "in.csv", "--column", "x", *options, "--stats", stats, "--ddof", str(ddof),
        "-o", "cmd.parquet", cwd=tmp_path,
    )  # fmt: skip
    from_file = run_cli("run", "p.toml", "-o", "file.parquet", cwd=tmp_path)

    assert command.returncode == 0, command.stderr
    assert from_file.returncode == 0, from_file.stderr
    rows = pb.rolling(
        tmp_path / "in.csv", column="x", key="k", time="t", window=window, every=every,
        stats=ASKED, ddof=ddof,
    )  # fmt: skip
    assert rows.column_names == ["k", "sample", "t", *COLUMNS]
    assert rows.schema.field("n").type == pa.int64()
    assert rows.num_rows > 50
    assert pq.read_table(tmp_path / "cmd.parquet").equals(rows)
    assert pq.read_table(tmp_path / "file.parquet").equals(rows)


def _polars(table, window, ddof):
    """polars' rolling max, std and 0.9 quantile of each key's stream at each of its samples."""
    if isinstance(window, str):
        by = {"by": "t", "window_size": f"{int(window.removesuffix('s'))}i", "closed": "right"}
        stat = [
            pl.col("x").rolling_max_by(**by),
            pl.col("x").rolling_std_by(**by, ddof=ddof),
            pl.col("x").rolling_quantile_by(**by, quantile=0.9, interpolation="linear"),
        ]
    else:
        size = {"window_size": window, "min_samples": 1}
        stat = [
            pl.col("x").rolling_max(**size),
            pl.col("x").rolling_std(**size, ddof=ddof),
            pl.col("x").rolling_quantile(**size, quantile=0.9, interpolation="linear"),
        ]
    names = ["max", "std", "q0.9"]
    return pl.from_arrow(table).select(
        "k", *(figure.over("k").alias(name) for name, figure in zip(names, stat, strict=True))
    )


@pytest.mark.parametrize(
    ("window", "every", "ddof", "ties"),
    [
        pytest.param(6, 1, 1, False, id="count-ddof1"),
        pytest.param(9, 4, 0, True, id="count-every4-ties"),
        pytest.param("5s", 1, 1, False, id="time-ddof1"),
        pytest.param("4s", 3, 0, True, id="time-every3-ties"),
    ],
)
def test_rolling_stats_match_numpy_and_polars(window, every, ddof, ties):
    # polars' window at a row holds the later rows of the same time too: no time repeats.
    table = stream(240, seed=11 + every, ties=ties, repeats=False)
    rows = pb.rolling(
        table, column="x", key="k", time="t", window=window, every=every, stats=ASKED, ddof=ddof
    )
    peers = _polars(table, window, ddof)
    samples = {key: 0 for key in ("a", "b", "c")}
    by_key = {key: [] for key in samples}
    for row in peers.iter_rows(named=True):
        by_key[row["k"]].append(row)
    for row in rows.to_pylist():
        key, sample = row["k"], row["sample"]
        assert sample == min(samples[key] + every, len(by_key[key]))
        samples[key] = sample
        w = window_of(table, key, sample, window)
        expected = {
            **{name: numpy_figures(w, ddof)[name] for name in COLUMNS},
            **by_key[key][sample - 1],
        }
        for name in COLUMNS:
            wanted = expected[name]
            wanted = math.nan if wanted is None else float(wanted)
            assert_close(float(row[name]), wanted, exact(name, len(w), ties), f"{name} at {row}")
    assert samples == {key: len(by_key[key]) for key in samples}


@pytest.mark.parametrize("method", ["arithmetic", "harmonic", "geometric"])
def test_the_mean_and_se_of_window_stats_are_those_of_average(method):
    table = pa.table({"x": np.random.default_rng(5).uniform(1.0, 9.0, 50)})
    common = {"column": "x", "window": 7, "every": 3, "method": method}

    averaged = pb.rolling(table, **common)
    asked = pb.rolling(table, **common, stats=["se", "mean"])

    assert averaged.column_names == ["sample", "mean", "se", "standardError"]
    assert asked.column_names == ["sample", "n", "se", "mean"]
    for name in ("sample", "mean", "se"):
        assert asked[name].equals(averaged[name]), name
    # The default asked for by name, in any sequence, is the average's pipeline.
    assert pb.rolling(table, **common, stats=["mean", "se"]).equals(averaged)


def test_no_rows_still_type_the_statistics():
    empty = pa.table({"x": pa.array([], pa.float64()), "t": pa.array([], pa.int64())})

    rows = pb.rolling(empty, column="x", time="t", window="1min", stats=["q0.5", "count", "max"])

    assert rows.num_rows == 0
    assert [(field.name, field.type) for field in rows.schema][2:] == [
        ("n", pa.int64()),
        ("q0.5", pa.float64()),
        ("max", pa.float64()),
    ]


@pytest.mark.parametrize(
    ("arguments", "message"),
    [
        ({"stats": ["mean", "stdev"]}, "stats: unknown statistic 'stdev' (did you mean 'std'?)"),
        ({"stats": ["n"]}, "stats: unknown statistic 'n' (did you mean 'count'?)"),
        ({"stats": ("quantile", 0.9)}, "stats: 'quantile' needs its q: 'q0.9'"),
        ({"stats": [("quantile", 1.5)]}, "stats: the quantile of ('quantile', 1.5) must be a"),
        ({"stats": [("quantile", True)]}, "stats: the quantile of ('quantile', True) must be a"),
        ({"stats": ["q2"]}, "stats: the quantile 'q2' lies outside [0, 1]"),
        ({"stats": []}, "stats: names no statistic"),
        ({"stats": 3}, "stats: must be a list of statistics"),
        ({"stats": [None]}, "stats: a statistic is a name or ('quantile', q), got None"),
        ({"stats": ["max", "max"]}, "stats: asks for 'max' twice"),
        ({"stats": ["q0.9", ("quantile", 0.9)]}, "stats: 'q0.9' and ('quantile', 0.9) are one"),
        ({"ddof": 1}, "ddof: applies to std and var, which stats does not ask for"),
        ({"stats": ["max"], "ddof": 1}, "ddof: applies to std and var"),
        ({"stats": ["var"], "ddof": -1}, "ddof: must be a whole number of at least 0, got -1"),
        ({"stats": ["var"], "ddof": 1.0}, "ddof: must be a whole number of at least 0, got 1.0"),
        ({"stats": ["std"], "ddof": 4}, "ddof: 4 leaves no samples to divide std and var by in"),
        ({"stats": ["max"], "key": "max"}, "key: 'max' is a column stats writes; rename it"),
    ],
)
def test_a_wrong_statistic_or_ddof_is_named_as_the_call_names_it(arguments, message):
    table = pa.table({"x": [1.0, 2.0], "max": ["a", "b"]})
    with pytest.raises(pb.PipelineError) as raised:
        pb.rolling(table, column="x", window=4, **arguments)
    assert str(raised.value).startswith(message)


def test_the_command_names_its_options(tmp_path):
    pa_csv.write_csv(stream(5, seed=1), tmp_path / "in.csv")
    base = ["rolling", "in.csv", "--column", "x", "--window", "3", "-o", "o.csv"]

    unknown = run_cli(*base, "--stats", "mean,stdev", cwd=tmp_path)
    unused = run_cli(*base, "--ddof", "1", cwd=tmp_path)

    assert unknown.returncode == 1
    assert "error: --stats: unknown statistic 'stdev' (did you mean 'std'?)" in unknown.stderr
    assert unused.returncode == 1
    assert "error: --ddof: applies to std and var, which --stats does not ask for" in unused.stderr
    assert not (tmp_path / "o.csv").exists()
