"""The plot: each key's mean over its time, numbers or ISO 8601 times, else over the sample
number; a title whose counts read as English."""

import warnings
from datetime import UTC, datetime, timedelta

import pytest
from cli_helpers import run_cli, write

from pipeline_backend import plot
from pipeline_backend.config.load import load_pipeline

HEADER = "sensor,sample,t,mean,se,standardError\n"


@pytest.mark.parametrize(
    ("times", "expected"),
    [
        pytest.param(["0.5", "1.5"], [0.5, 1.5], id="numbers"),
        pytest.param(
            ["2026-03-01T10:00:00Z", "2026-03-01T10:00:30.5Z"],
            [datetime(2026, 3, 1, 10, tzinfo=UTC), datetime(2026, 3, 1, 10, 0, 30, 500000, UTC)],
            id="iso-utc",
        ),
        pytest.param(
            ["2026-03-01T10:00:00", "2026-03-01 10:01:00"],
            [datetime(2026, 3, 1, 10), datetime(2026, 3, 1, 10, 1)],
            id="iso-naive",
        ),
    ],
)
def test_the_x_axis_is_the_time_column(tmp_path, times, expected):
    rows = "".join(f"a,{i + 1},{t},{i},0.1,0.1\n" for i, t in enumerate(times))
    write(tmp_path / "s.csv", HEADER + rows)

    series = plot.read_series(tmp_path / "s.csv", "t", "sensor")
    with warnings.catch_warnings():
        warnings.simplefilter("error")
        figure = plot.draw(series, "t", "sensor", "title")
        figure.canvas.draw()

    assert series["a"][0] == expected
    (axes,) = figure.axes
    assert axes.get_xlabel() == "t"
    [line] = axes.get_lines()
    assert list(line.get_xdata()) == expected


@pytest.mark.parametrize(
    "times", [["1.5", "2026-03-01T10:00:00"], ["2026-03-01T10:00:00", ""]], ids=["mixed", "empty"]
)
def test_times_that_are_not_all_numbers_or_all_times_plot_over_the_sample(tmp_path, times):
    rows = "".join(f"a,{i + 1},{t},{i},0.1,0.1\n" for i, t in enumerate(times))
    write(tmp_path / "s.csv", HEADER + rows)

    with pytest.raises(plot.PipelineError, match="line 3: cannot plot, not a number or a time"):
        plot.read_series(tmp_path / "s.csv", "t", "sensor")
    plot.plot_rolling_mean(tmp_path / "s.csv", tmp_path / "p.png", "sensor", "t")
    assert (tmp_path / "p.png").read_bytes().startswith(b"\x89PNG")


def test_a_run_over_iso_times_plots_them(tmp_path):
    start = datetime(2026, 3, 1, tzinfo=UTC)
    lines = [f"{(start + timedelta(seconds=i)).isoformat()},{i % 5}" for i in range(12)]
    write(tmp_path / "d.csv", "t,x\n" + "\n".join(lines) + "\n")
    write(
        tmp_path / "p.toml",
        'chunk_size = 3\n[input]\npath = "d.csv"\ncolumn = "x"\ntime = "t"\n'
        '[[steps]]\nop = "fifo_window_buffer"\nwindowSize = 4\n[[steps]]\nop = "average"\n'
        '[[steps]]\nop = "csv_sink"\nhandle = "csv://s.csv"\n',
    )

    result = run_cli("run", "p.toml", "--plot", "p.png", cwd=tmp_path)

    assert result.returncode == 0, result.stderr
    [xs] = [xs for xs, _, _ in plot.read_series(tmp_path / "s.csv", "t", None).values()]
    assert xs == [start + timedelta(seconds=s) for s in (2, 5, 8, 11)]


@pytest.mark.parametrize(
    ("chunk_size", "window", "title"),
    [
        (1, "windowSize = 10", "rolling mean over a window of 10 samples, a row per sample"),
        (2, "windowSize = 1", "rolling mean over a window of 1 sample, a row every 2 samples"),
        (1, 'window = "90s"', "rolling mean over a window of 90 s, a row per sample"),
        (1, None, "mean of each chunk of 1 sample"),
    ],
)
def test_the_title_counts_in_words(tmp_path, chunk_size, window, title):
    fifo = f'[[steps]]\nop = "fifo_window_buffer"\n{window}\n' if window else ""
    write(
        tmp_path / "p.toml",
        f'chunk_size = {chunk_size}\n[input]\npath = "d.csv"\ncolumn = "x"\ntime = "t"\n'
        f'{fifo}[[steps]]\nop = "average"\n[[steps]]\nop = "csv_sink"\nhandle = "csv://s.csv"\n',
    )
    write(tmp_path / "d.csv", "t,x\n1,1\n")

    assert plot.window_title(load_pipeline(tmp_path / "p.toml")) == title
