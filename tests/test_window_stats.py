"""window_stats against its peers: fifo_window_buffer → window_stats → csv_sink pipelines run
through the ops, every statistic of every row the CSV file holds compared with numpy over the
same window and with polars' rolling functions over the input; and the op on its own payloads."""

import csv
import math
import re

import numpy as np
import polars as pl
import pyarrow as pa
import pytest

import pipeline_backend as pb
from pipeline_backend.errors import PipelineError

QUANTILES = (0.0, 0.25, 0.5, 0.9, 1.0, 1 / 3)
STATISTICS = ["n", "mean", "se", "std", "var", "min", "max", "sum", "median"] + [
    f"q{q!r}" for q in QUANTILES
]
TOLERANCE = 1e-12


def stream(rows, seed, keys=("a", "b", "c"), ties=False, nans=0.0, repeats=True):
    """Random samples of several keys with increasing whole times (which repeat now and then,
    with `repeats`): small integers when `ties`, NaN at rate `nans`."""
    rng = np.random.default_rng(seed)
    x = rng.integers(0, 4, rows).astype(float) if ties else rng.normal(50.0, 20.0, rows)
    x[rng.random(rows) < nans] = np.nan
    return pa.table(
        {
            "k": rng.choice(list(keys), rows),
            "t": np.cumsum(rng.integers(0 if repeats else 1, 3, rows)).astype(np.int64),
            "x": x,
        }
    )


def run_pipeline(tmp_path, table, window, chunk_size, ddof, keyed=True):
    fifo = {"op": "fifo_window_buffer"}
    fifo.update({"window": window} if isinstance(window, str) else {"windowSize": window})
    document = {
        "chunk_size": chunk_size,
        "input": {"column": "x", "time": "t", **({"key": "k"} if keyed else {})},
        "steps": [
            fifo,
            {"op": "window_stats", "statistics": STATISTICS, "ddof": ddof},
            {"op": "csv_sink", "handle": "csv://out.csv"},
        ],
    }
    result = pb.run(document, table, output_dir=tmp_path, engine="ops")
    assert result.engine == "ops"
    with (tmp_path / "out.csv").open(newline="") as file:
        return list(csv.DictReader(file))


def window_of(table, key, sample, window):
    """The samples of `key`'s stream that the window at its `sample`-th sample holds."""
    own = table if key is None else table.filter(pa.compute.equal(table["k"], key))
    x, t = own["x"].to_numpy()[:sample], own["t"].to_numpy()[:sample]
    if isinstance(window, str):
        seconds = int(window.removesuffix("s"))
        return x[t > t[-1] - seconds]
    return x[-window:]


def numpy_figures(w, ddof):
    n = len(w)
    spread = n > ddof
    figures = {
        "n": n,
        "mean": np.mean(w),
        "se": np.std(w) / math.sqrt(n),
        "std": np.std(w, ddof=ddof) if spread else math.nan,
        "var": np.var(w, ddof=ddof) if spread else math.nan,
        "min": np.min(w),
        "max": np.max(w),
        "sum": np.sum(w),
        "median": np.quantile(w, 0.5, method="linear"),
    }
    for q in QUANTILES:
        figures[f"q{q!r}"] = np.quantile(w, q, method="linear")
    return figures


def exact(name, n, ties):
    """Whether the statistic must equal its reference exactly: counts and extremes always, sums
    of small integers, and quantiles that fall on a sample."""
    if name in ("n", "min", "max"):
        return True
    if name == "sum":
        return ties
    if name == "median" or name.startswith("q"):
        q = 0.5 if name == "median" else float(name[1:])
        return float(q * (n - 1)).is_integer()
    return False


def assert_close(got, expected, exactly, what):
    if math.isnan(expected):
        assert math.isnan(got), what
    elif exactly:
        assert got == expected, what
    else:
        assert got == pytest.approx(expected, rel=TOLERANCE, abs=0.0), what


CASES = [
    pytest.param(5, 1, 0, False, 0.0, True, id="count-chunk1"),
    pytest.param(5, 7, 1, False, 0.0, True, id="count-chunk7-ddof1"),
    pytest.param(6, 7, 0, True, 0.0, True, id="count-ties"),
    pytest.param(6, 1, 1, False, 0.03, True, id="count-nan"),
    pytest.param(1, 1, 0, False, 0.0, True, id="window-of-one"),
    pytest.param(4, 7, 2, True, 0.0, False, id="unkeyed-ddof2"),
    pytest.param("5s", 1, 0, False, 0.0, True, id="time-chunk1"),
    pytest.param("5s", 7, 1, True, 0.03, True, id="time-ties-nan"),
    pytest.param("1s", 7, 0, False, 0.0, True, id="time-one-tick"),
]


@pytest.mark.parametrize(("window", "chunk_size", "ddof", "ties", "nans", "keyed"), CASES)
def test_every_statistic_matches_numpy_over_the_window(
    tmp_path, window, chunk_size, ddof, ties, nans, keyed
):
    table = stream(300, seed=chunk_size * 31 + ddof, ties=ties, nans=nans)
    rows = run_pipeline(tmp_path, table, window, chunk_size, ddof, keyed)
    assert len(rows) > 40
    columns = (["k"] if keyed else []) + ["sample", "t"] + STATISTICS
    assert list(rows[0]) == columns
    for row in rows:
        w = window_of(table, row["k"] if keyed else None, int(row["sample"]), window)
        expected = numpy_figures(w, ddof)
        for name in STATISTICS:
            got = int(row[name]) if name == "n" else float(row[name])
            where = f"{name} at {row}"
            assert_close(got, float(expected[name]), exact(name, len(w), ties), where)


def polars_frame(table, window, ddof):
    """polars' rolling statistics of each key's stream at each of its samples."""
    if isinstance(window, str):
        size = f"{int(window.removesuffix('s'))}i"
        by = {"by": "t", "window_size": size, "closed": "right"}
        stat = {
            "std": pl.col("x").rolling_std_by(**by, ddof=ddof),
            "var": pl.col("x").rolling_var_by(**by, ddof=ddof),
            "min": pl.col("x").rolling_min_by(**by),
            "max": pl.col("x").rolling_max_by(**by),
            "sum": pl.col("x").rolling_sum_by(**by),
            "median": pl.col("x").rolling_median_by(**by),
            **{
                f"q{q!r}": pl.col("x").rolling_quantile_by(**by, quantile=q, interpolation="linear")
                for q in QUANTILES
            },
        }
    else:
        size = {"window_size": window, "min_samples": 1}
        stat = {
            "std": pl.col("x").rolling_std(**size, ddof=ddof),
            "var": pl.col("x").rolling_var(**size, ddof=ddof),
            "min": pl.col("x").rolling_min(**size),
            "max": pl.col("x").rolling_max(**size),
            "sum": pl.col("x").rolling_sum(**size),
            "median": pl.col("x").rolling_median(**size),
            **{
                f"q{q!r}": pl.col("x").rolling_quantile(**size, quantile=q, interpolation="linear")
                for q in QUANTILES
            },
        }
    frame = pl.from_arrow(table).with_columns(
        (pl.int_range(pl.len()).over("k") + 1).alias("sample"),
        *(expression.over("k").alias(name) for name, expression in stat.items()),
    )
    return {(row["k"], row["sample"]): row for row in frame.iter_rows(named=True)}


@pytest.mark.parametrize(
    ("window", "chunk_size", "ddof", "ties"),
    [
        pytest.param(5, 1, 0, False, id="count-chunk1"),
        pytest.param(9, 7, 1, True, id="count-chunk7-ties-ddof1"),
        pytest.param(1, 7, 0, False, id="window-of-one"),
        pytest.param("5s", 1, 1, False, id="time-chunk1-ddof1"),
        pytest.param("4s", 7, 0, True, id="time-chunk7-ties"),
    ],
)
def test_every_statistic_matches_polars_rolling(tmp_path, window, chunk_size, ddof, ties):
    # polars' window at a row holds the later rows of the same time too: no time repeats.
    table = stream(300, seed=7 + chunk_size, ties=ties, repeats=False)
    rows = run_pipeline(tmp_path, table, window, chunk_size, ddof)
    peers = polars_frame(table, window, ddof)
    for row in rows:
        peer = peers[(row["k"], int(row["sample"]))]
        n = int(row["n"])
        for name in STATISTICS[3:]:
            expected = peer[name]
            # polars gives no spread (null) for a window of no more than ddof samples.
            expected = (
                math.nan if expected is None or (name in ("std", "var") and n <= ddof) else expected
            )
            assert_close(float(row[name]), expected, exact(name, n, ties), f"{name} at {row}")


@pytest.mark.parametrize(
    ("payload", "expected"),
    [
        pytest.param(
            {"window": [3.0, 1.0, 2.0], "statistics": ["q0.90", "median", "n"], "ddof": 1},
            {"q0.9": 2.8, "median": 2.0, "n": 3},
            id="quantile-key-as-repr",
        ),
        pytest.param(
            {"window": [1.0, math.nan], "statistics": ["min", "q0.5", "sum", "n"]},
            {"min": math.nan, "q0.5": math.nan, "sum": math.nan, "n": 2},
            id="nan",
        ),
        pytest.param(
            {"window": [4.0], "statistics": ["std", "var"], "ddof": 1},
            {"std": math.nan, "var": math.nan},
            id="no-spread-left",
        ),
        pytest.param(
            {"values": [1.0, 2.0, 4.0], "statistics": "mean", "mode": "harmonic"},
            {"mean": 12 / 7},
            id="one-name-values-and-method",
        ),
        pytest.param(
            {"window": [1.0, 2.0]},
            {
                "n": 2,
                "mean": 1.5,
                "se": 0.3535533905932738,
                "std": 0.5,
                "var": 0.25,
                "min": 1.0,
                "max": 2.0,
                "sum": 3.0,
                "median": 1.5,
            },
            id="default-statistics",
        ),
    ],
)
def test_the_op_writes_one_key_per_statistic_and_stats(payload, expected):
    pb.run_op("window_stats", payload)
    assert list(payload["stats"]) == list(expected)
    for key, value in expected.items():
        for written in (payload[key], payload["stats"][key]):
            assert type(written) is type(value)
            assert written == value or (math.isnan(value) and math.isnan(written)), key


@pytest.mark.parametrize(
    ("payload", "error", "message"),
    [
        ({"statistics": ["mediam"]}, ValueError, "unknown statistic 'mediam'"),
        ({"statistics": ["q1.5"]}, ValueError, "the quantile 'q1.5' lies outside"),
        ({"statistics": ["qnan"]}, ValueError, "lies outside"),
        ({"statistics": [3]}, TypeError, "named by a str, not int"),
        ({"ddof": -1}, ValueError, "ddof must be at least 0, got -1"),
        ({"ddof": "1"}, TypeError, "ddof must be a whole number, not str"),
    ],
)
def test_the_op_refuses_bad_settings_and_changes_nothing(payload, error, message):
    payload = {"window": [1.0, 2.0], **payload}
    before = dict(payload)
    with pytest.raises(error, match=message):
        pb.run_op("window_stats", payload)
    assert payload == before


@pytest.mark.parametrize(
    ("step", "message"),
    [
        (
            {"statistics": ["mean", "mediam"]},
            "steps[2].statistics: unknown statistic 'mediam' (did you mean median?",
        ),
        (
            {"statistics": ["q0.9", "q0.90"]},
            "steps[2].statistics: 'q0.9' and 'q0.90' are one statistic, q0.9",
        ),
        ({"statistics": []}, "steps[2].statistics: must be a non-empty list"),
        ({"statistics": ["mean", 3]}, "steps[2].statistics[2]: must be a statistic's name"),
        ({"ddof": -1}, "steps[2].ddof: must be a whole number of at least 0, got -1"),
        ({"averageMethod": "median"}, "steps[2].averageMethod: must be one of arithmetic"),
        ({"statistic": ["mean"]}, "steps[2].statistic: unknown key (did you mean statistics?)"),
    ],
)
def test_a_wrong_step_is_one_line_naming_its_key(tmp_path, step, message):
    document = {
        "chunk_size": 2,
        "input": {"column": "x"},
        "steps": [
            {"op": "fifo_window_buffer", "windowSize": 3},
            {"op": "window_stats", **step},
            {"op": "csv_sink", "handle": "csv://out.csv"},
        ],
    }
    with pytest.raises(PipelineError) as raised:
        pb.run(document, pa.table({"x": [1.0, 2.0]}), output_dir=tmp_path)
    assert message in str(raised.value) and "\n" not in str(raised.value)


@pytest.mark.parametrize(
    ("fifo", "stats", "input_keys", "message"),
    [
        (
            {"windowSize": 3},
            {"ddof": 3},
            {},
            "steps[2].ddof: 3 leaves no samples to divide std and var by in the window of 3 "
            "samples of steps[1]",
        ),
        ({"windowSize": 3}, {"statistics": ["max"]}, {"key": "max"}, "input.key: 'max' is a"),
        ({"window": "5s"}, {}, {"time": "median"}, "input.time: 'median' is a column steps[2]"),
    ],
)
def test_settings_no_window_can_use_are_refused(tmp_path, fifo, stats, input_keys, message):
    document = {
        "chunk_size": 2,
        "input": {"column": "x", **input_keys},
        "steps": [
            {"op": "fifo_window_buffer", **fifo},
            {"op": "window_stats", **stats},
            {"op": "csv_sink", "handle": "csv://out.csv"},
        ],
    }
    with pytest.raises(PipelineError, match=re.escape(message)):
        pb.run(document, pa.table({"x": [1.0], "max": ["a"], "median": [1]}), output_dir=tmp_path)
