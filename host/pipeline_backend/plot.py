"""Plots the rolling mean, with a band of one standard error either side, from a pipeline's CSV.

One line per key, over the time column (numbers, or times on a time axis; else the sample
number), each in a colour of its own: with more keys than colours, the keys with the most rows
are drawn so and the others summarised in grey, under one legend entry. matplotlib is an
optional extra (pip install 'pipeline-backend[plot]'); it draws through its Agg backend on a
figure of its own, so no display and no global pyplot state are involved.
"""

from __future__ import annotations

import csv
import os
from datetime import datetime
from pathlib import Path
from typing import TYPE_CHECKING, Any

from .config.model import FIFO_OP, SAMPLE_COLUMN, WINDOW_KEYS, Pipeline
from .errors import PipelineError

if TYPE_CHECKING:
    from matplotlib.figure import Figure

MEAN_COLUMN = "mean"
SE_COLUMN = "se"
PLOT_SUFFIX = ".png"
# Keys drawn in colours of their own: those of matplotlib's default cycle (tab10) but the grey,
# which the other keys are drawn in.
COLOURS = ("C0", "C1", "C2", "C3", "C4", "C5", "C6", "C8", "C9")
OTHERS_COLOUR = "C7"


def require_matplotlib() -> None:
    """Raises PipelineError when matplotlib cannot be imported."""
    try:
        import matplotlib  # noqa: F401
    except ImportError:
        raise PipelineError(
            "--plot needs matplotlib, which is not installed; "
            "install it with: pip install 'pipeline-backend[plot]'"
        ) from None


def prepare_destination(path: Path) -> Path:
    """The file the plot will be written to (a PNG when `path` has no suffix), its directory
    made; raises PipelineError when it cannot be written, before anything runs."""
    out = path if path.suffix else path.with_name(path.name + PLOT_SUFFIX)
    out = out.resolve()
    formats = _formats()
    if out.suffix[1:].lower() not in formats:
        endings = ", ".join(f".{name}" for name in sorted(formats))
        raise PipelineError(
            f"--plot: matplotlib cannot write a {out.suffix} file; name one ending in {endings}"
        )
    try:
        out.parent.mkdir(parents=True, exist_ok=True)
    except OSError as error:
        raise PipelineError(
            f"--plot: cannot make the directory {out.parent}: {error.strerror}"
        ) from None
    if out.is_dir():
        raise PipelineError(f"--plot: {out} is a directory")
    if not os.access(out.parent, os.W_OK):
        raise PipelineError(f"--plot: cannot write into {out.parent}")
    return out


def _formats() -> set[str]:
    """The file name endings matplotlib can write a figure to (png, pdf, svg, ...)."""
    from matplotlib.backends.backend_agg import FigureCanvasAgg
    from matplotlib.figure import Figure

    return set(FigureCanvasAgg(Figure()).get_supported_filetypes())


# The x values of a key (numbers, or times), its means and its standard errors.
Series = dict[str, tuple[list[Any], list[float], list[float]]]


def read_series(csv_path: Path, x_column: str, key_column: str | None) -> Series:
    """The x values, means and standard errors of the CSV, per key ("" without keys). The x
    values are numbers, or times as csv_sink writes a time column's (ISO 8601, an offset or
    not), all of one kind."""
    if not csv_path.is_file():
        raise PipelineError(f"cannot plot: {csv_path} was not written")
    series: Series = {}
    with csv_path.open(encoding="utf-8", newline="") as stream:
        reader = csv.DictReader(stream)
        needed = [x_column, MEAN_COLUMN, SE_COLUMN] + ([key_column] if key_column else [])
        missing = [c for c in needed if c not in (reader.fieldnames or [])]
        if missing:
            raise PipelineError(f"{csv_path}: cannot plot, no column {missing[0]!r}")
        kinds: set[type] = set()  # of the x values: one, numbers or times
        for row in reader:
            key = row[key_column] if key_column else ""
            xs, means, errors = series.setdefault(key, ([], [], []))
            try:
                x = _x_value(row[x_column])
                kinds.add(type(x))
                if len(kinds) > 1:
                    raise ValueError("numbers and times")
                xs.append(x)
                means.append(float(row[MEAN_COLUMN]))
                errors.append(float(row[SE_COLUMN]))
            except (TypeError, ValueError):
                raise PipelineError(
                    f"{csv_path}, line {reader.line_num}: cannot plot, not a number or a time"
                ) from None
    return series


def _x_value(text: str | None) -> float | datetime:
    """A number, or an ISO 8601 time; ValueError for anything else."""
    if text is None:
        raise ValueError("no value")
    try:
        return float(text)
    except ValueError:
        return datetime.fromisoformat(text)


def window_title(pipeline: Pipeline) -> str:
    """What each row of the pipeline's output is over: its FIFO step's window and the chunk size."""
    size = pipeline.chunk_size
    chunks = "a row per sample" if size == 1 else f"a row every {size} samples"
    for step in pipeline.steps:
        if step.op != FIFO_OP:
            continue
        if step.window_seconds is not None:
            return f"rolling mean over a window of {_span(step.window_seconds)}, {chunks}"
        window = next((step.keys[key] for key in WINDOW_KEYS if key in step.keys), None)
        if window is not None:
            return f"rolling mean over a window of {_samples(window)}, {chunks}"
    return f"mean of each chunk of {_samples(size)}"


def _samples(count: object) -> str:
    return "1 sample" if count == 1 else f"{count} samples"


def _span(seconds: float) -> str:
    for unit, size in (("d", 86400), ("h", 3600), ("min", 60)):
        if seconds >= size and seconds % size == 0:
            return f"{seconds / size:g} {unit}"
    return f"{seconds:g} s"


def plot_rolling_mean(
    csv_path: Path,
    out_path: Path,
    key_column: str | None = None,
    time_column: str | None = None,
    title: str | None = None,
) -> None:
    """Writes a PNG of each key's mean, with a ±1 SE band, over the time column when there is
    one and it holds numbers or times, else over the sample number."""
    require_matplotlib()
    x_column = time_column or SAMPLE_COLUMN
    try:
        series = read_series(csv_path, x_column, key_column)
    except PipelineError:
        if x_column == SAMPLE_COLUMN:
            raise
        x_column = SAMPLE_COLUMN
        series = read_series(csv_path, x_column, key_column)
    figure = draw(series, x_column, key_column, title or csv_path.name)
    figure.savefig(out_path, dpi=100)


def draw(series: Series, x_column: str, key_column: str | None, title: str) -> Figure:
    """The figure of the series: the keys with the most rows (then by name) in colours of their
    own, with their bands and legend entries, and, when there are more keys than colours, the
    others as thin grey lines under one entry."""
    from matplotlib.backends.backend_agg import FigureCanvasAgg
    from matplotlib.figure import Figure

    figure = Figure(figsize=(9, 4.5), layout="constrained")
    FigureCanvasAgg(figure)
    axes = figure.add_subplot()
    order = sorted(series, key=lambda key: (-len(series[key][0]), key))
    shown, others = order, []
    if len(order) > len(COLOURS):
        shown, others = order[: len(COLOURS) - 1], order[len(COLOURS) - 1 :]
    for index, key in enumerate(others):
        samples, means, _ = series[key]
        label = f"{len(others)} other keys" if index == 0 else None
        axes.plot(samples, means, color=OTHERS_COLOUR, linewidth=0.6, alpha=0.5, label=label)
    for key, colour in zip(shown, COLOURS, strict=False):
        samples, means, errors = series[key]
        axes.plot(samples, means, color=colour, label=key or "rolling mean")
        axes.fill_between(
            samples,
            [m - e for m, e in zip(means, errors, strict=True)],
            [m + e for m, e in zip(means, errors, strict=True)],
            alpha=0.25,
            color=colour,
            linewidth=0,
        )
    axes.set_xlabel(x_column)
    axes.set_ylabel("mean (band: ± 1 standard error)")
    axes.set_title(title)
    if series:
        # Beside the axes, never over the lines or off the figure.
        handles, labels = axes.get_legend_handles_labels()
        if others:  # their entry last
            handles, labels = handles[1:] + handles[:1], labels[1:] + labels[:1]
        axes.legend(
            handles,
            labels,
            loc="upper left",
            bbox_to_anchor=(1.01, 1.0),
            title=key_column,
            fontsize="small",
        )
    return figure
