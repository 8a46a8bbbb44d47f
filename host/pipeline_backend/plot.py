"""Plots the rolling mean, with a band of one standard error either side, from a pipeline's CSV.

matplotlib is an optional extra (pip install 'pipeline-backend[plot]'); it draws through its Agg
backend on a figure of its own, so no display and no global pyplot state are involved.
"""

from __future__ import annotations

import csv
from pathlib import Path

from .runner import PipelineError

MEAN_COLUMN = "mean"
SE_COLUMN = "se"


def require_matplotlib() -> None:
    """Raises PipelineError when matplotlib cannot be imported."""
    try:
        import matplotlib  # noqa: F401
    except ImportError:
        raise PipelineError(
            "--plot needs matplotlib, which is not installed; "
            "install it with: pip install 'pipeline-backend[plot]'"
        ) from None


def read_mean_and_se(csv_path: Path) -> tuple[list[float], list[float]]:
    """The "mean" and "se" columns of the CSV, one value per row."""
    if not csv_path.is_file():
        raise PipelineError(f"cannot plot: {csv_path} was not written")
    with csv_path.open(encoding="utf-8", newline="") as stream:
        reader = csv.DictReader(stream)
        missing = [c for c in (MEAN_COLUMN, SE_COLUMN) if c not in (reader.fieldnames or [])]
        if missing:
            raise PipelineError(f"{csv_path}: cannot plot, no column {missing[0]!r}")
        means, errors = [], []
        for row in reader:
            try:
                means.append(float(row[MEAN_COLUMN]))
                errors.append(float(row[SE_COLUMN]))
            except (TypeError, ValueError):
                raise PipelineError(
                    f"{csv_path}, line {reader.line_num}: cannot plot, not a number"
                ) from None
    return means, errors


def plot_rolling_mean(csv_path: Path, out_path: Path) -> None:
    """Writes a PNG of the mean over the chunk index (1 for the first row) with a ±1 SE band."""
    require_matplotlib()
    from matplotlib.backends.backend_agg import FigureCanvasAgg
    from matplotlib.figure import Figure

    means, errors = read_mean_and_se(csv_path)
    chunks = range(1, len(means) + 1)
    figure = Figure(figsize=(8, 4), layout="constrained")
    FigureCanvasAgg(figure)
    axes = figure.add_subplot()
    axes.fill_between(
        chunks,
        [m - e for m, e in zip(means, errors, strict=True)],
        [m + e for m, e in zip(means, errors, strict=True)],
        alpha=0.3,
        label="± 1 standard error",
    )
    axes.plot(chunks, means, label="rolling mean")
    axes.set_xlabel("chunk")
    axes.set_ylabel("mean")
    axes.set_title(csv_path.name)
    axes.legend(loc="upper left")
    out_path.parent.mkdir(parents=True, exist_ok=True)
    figure.savefig(out_path, dpi=100)
