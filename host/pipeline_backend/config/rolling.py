"""A rolling statistic as a pipeline document: the one that `rolling()` and the command
`pipeline-backend rolling` both run, so that their defaults and their rows are those of the same
pipeline file, fifo_window_buffer -> average (-> csv_sink).

A parameter is one field of `Rolling`; one that goes into [input] as it is given is named in
`INPUT_FIELDS` as well.
"""

from __future__ import annotations

from collections.abc import Callable
from dataclasses import dataclass
from typing import Any

from ..errors import PipelineError
from .model import AVERAGE_OP, FIFO_OP, MAX_CHUNK_SIZE


@dataclass(frozen=True)
class Rolling:
    """The rolling mean and standard error of `column`: over a window of `window` samples (an
    int) or of a duration (a str such as "10min", which needs `time`), a row per `every`
    samples of each stream of `key`, the mean by `method`."""

    column: str
    window: int | str
    every: int = 1
    key: str | None = None
    time: str | None = None
    method: str = "arithmetic"
    time_unit: str | None = None  # of a time column of numbers: "s", "ms", "us" or "ns"
    nulls: str = "error"  # or "skip" a row whose sample, key or time is missing
    late: str = "error"  # or "drop" a row whose time goes back within its key


# The parameters that are [input] keys of the same name, set when given (not None).
INPUT_FIELDS = ("key", "time", "time_unit", "nulls", "late")


def rolling_document(params: Rolling, named: Callable[[str], str] = str) -> dict[str, Any]:
    """The pipeline document of `params`, without an input path or an output. `named` gives a
    parameter as the caller's messages name it (an API parameter, a command option); raises
    PipelineError for a value whose type the document cannot hold."""
    every, window = params.every, params.window
    if type(every) is not int or every < 1:
        raise PipelineError(
            f"{named('every')}: must be a whole number of at least 1, got {every!r}"
        )
    if every > MAX_CHUNK_SIZE:
        raise PipelineError(f"{named('every')}: must be at most 2**63 - 1, got {every!r}")
    if isinstance(window, bool) or not isinstance(window, int | str):
        raise PipelineError(f"{named('window')}: must be a count or a duration, got {window!r}")
    fifo: dict[str, Any] = {"op": FIFO_OP}
    fifo["window" if isinstance(window, str) else "windowSize"] = window
    source: dict[str, Any] = {"column": params.column}
    for name in INPUT_FIELDS:
        value = getattr(params, name)
        if value is not None:
            source[name] = value
    return {
        "chunk_size": every,
        "input": source,
        "steps": [fifo, {"op": AVERAGE_OP, "averageMethod": params.method}],
    }
