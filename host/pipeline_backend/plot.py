"""Plots the rolling mean, with a band of one standard error either side, from a pipeline's CSV.

One line per key, over the time column (or the sample number). matplotlib is an optional extra
(pip install 'pipeline-backend[plot]'); it draws through its Agg backend on a figure of its own,
so no display and no global pyplot state are involved.
"""

from __future__ import annotations

import csv
import os
from pathlib import Path

from .pipeline import SAMPLE_COLUMN, PipelineError

MEAN_COLUMN = "mean"
SE_COLUMN = "se"
PLOT_SUFFIX = ".png"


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


Series = dict[str, tuple[list[float], list[float], list[float]]]


def read_series(csv_path: Path, x_column: str, key_column: str | None) -> Series:
    """The x values, means and standard errors of the CSV, per key ("" without keys)."""
    if not csv_path.is_file():
        raise PipelineError(f"cannot plot: {csv_path} was not written")
    series: Series = {}
    with csv_path.open(encoding="utf-8", newline="") as stream:
        reader = csv.DictReader(stream)
        needed = [x_column, MEAN_COLUMN, SE_COLUMN] + ([key_column] if key_column else [])
        missing = [c for c in needed if c not in (reader.fieldnames or [])]
        if missing:
            raise PipelineError(f"{csv_path}: cannot plot, no column {missing[0]!r}")
        for row in reader:
            key = row[key_column] if key_column else ""
            xs, means, errors = series.setdefault(key, ([], [], []))
            try:
                xs.append(float(row[x_column]))
                means.append(float(row[MEAN_COLUMN]))
                errors.append(float(row[SE_COLUMN]))
            except (TypeError, ValueError):
                raise PipelineError(
                    f"{csv_path}, line {reader.line_num}: cannot plot, not a number"
                ) from None
    return series


def plot_rolling_mean(
    csv_path: Path, out_path: Path, key_column: str | None = None, time_column: str | None = None
) -> None:
    """Writes a PNG of each key's mean, with a ±1 SE band, over the time column when there is
    one and it holds numbers, else over the sample number."""
    require_matplotlib()
    from matplotlib.backends.backend_agg import FigureCanvasAgg
    from matplotlib.figure import Figure

    x_column = time_column or SAMPLE_COLUMN
    try:
        series = read_series(csv_path, x_column, key_column)
    except PipelineError:
        if x_column == SAMPLE_COLUMN:
            raise
        x_column = SAMPLE_COLUMN
        series = read_series(csv_path, x_column, key_column)
    figure = Figure(figsize=(8, 4), layout="constrained")
    FigureCanvasAgg(figure)
    axes = figure.add_subplot()
    for key, (samples, means, errors) in series.items():
        label = key or "rolling mean"
        (line,) = axes.plot(samples, means, label=label)
        axes.fill_between(
            samples,
            [m - e for m, e in zip(means, errors, strict=True)],
            [m + e for m, e in zip(means, errors, strict=True)],
            alpha=0.25,
            color=line.get_color(),
        )
    axes.set_xlabel(x_column)
    axes.set_ylabel("mean (band: ± 1 standard error)")
    axes.set_title(csv_path.name)
    axes.legend(loc="upper left", title=key_column)
    figure.savefig(out_path, dpi=100)
