"""The batch path's plan of a pipeline: which pipelines the native engine can run (a FIFO step,
an average or a window_stats step, and csv_sink steps that change nothing of the rows), with
their window, method, statistics and files."""

from __future__ import annotations

from dataclasses import dataclass
from typing import Any

from ..config.model import (
    AVERAGE_OP,
    CSV_SCHEME,
    FIFO_OP,
    HANDLE_KEYS,
    METHOD_KEYS,
    SAMPLE_COLUMN,
    SINK_OP,
    STATISTICS,
    STATS_OP,
    TIME_WINDOW_KEY,
    WINDOW_KEYS,
    Pipeline,
    Step,
    statistic_key,
)

# Payload keys that, set by a step, would change what the ops compute or write from the window.
ROW_SOURCES = ("data", "stats", TIME_WINDOW_KEY)


# The largest window size the FIFO op reads as such (a signed 32-bit whole number).
LARGEST_WINDOW = (1 << 31) - 1


@dataclass(frozen=True)
class CsvFile:
    """A csv_sink step that writes a file, and that file."""

    step: Step
    path: str


@dataclass(frozen=True)
class Plan:
    """What the batch path needs of a pipeline it can run."""

    size: int  # the window by count; 0 with a window by time
    seconds: float | None  # the window by time
    method: str
    sinks: tuple[CsvFile, ...]  # the csv_sink steps that write a file, in order
    average: Step  # the step that computes the figures: average or window_stats
    # window_stats' columns, in the order it writes them; None for the average step's figures
    stats: tuple[str, ...] | None = None
    ddof: int = 0


def plan_of(pipeline: Pipeline, stats: bool = False) -> Plan | None:
    """The batch plan of a pipeline of a FIFO step, an average step (or, with `stats`, a
    window_stats step) and csv_sink steps writing different files, none of which sets a key
    that would change the rows; None for any other."""
    steps = pipeline.steps
    figures = (AVERAGE_OP, STATS_OP) if stats else (AVERAGE_OP,)
    if (
        len(steps) < 3
        or steps[0].op != FIFO_OP
        or steps[1].op not in figures
        or any(step.op != SINK_OP for step in steps[2:])
        or any(key in step.keys for step in steps for key in ROW_SOURCES)
    ):
        return None
    payload: dict[str, Any] = {}
    fifo, average = steps[0], steps[1]
    fifo.apply(payload)
    size = 0
    if fifo.window_seconds is None:
        size = next(payload[key] for key in WINDOW_KEYS if key in payload)
        if type(size) is not int or not 1 <= size <= LARGEST_WINDOW:
            return None
    average.apply(payload)
    method = next((payload[key] for key in METHOD_KEYS if key in payload), "arithmetic")
    if not isinstance(method, str):
        return None
    columns: tuple[str, ...] | None = None
    ddof = 0
    if pipeline.input.several and average.op != STATS_OP:
        return None  # the average's rows have one column's figures
    if average.op == STATS_OP:
        found = _statistics(pipeline, payload)
        if found is None:
            return None
        columns, ddof = found
    sinks: list[CsvFile] = []
    for step in steps[2:]:
        step.apply(payload)
        handle = next(((key, payload[key]) for key in HANDLE_KEYS if key in payload), None)
        if handle is None:
            continue
        key, value = handle
        if not isinstance(value, str):
            return None
        text = CSV_SCHEME + value if key == "csvPath" else value
        if not text.startswith(CSV_SCHEME):
            continue  # the op writes nothing for such a handle
        path = text[len(CSV_SCHEME) :]
        if not path or "\0" in path or path in (sink.path for sink in sinks):
            return None
        sinks.append(CsvFile(step, path))
    return Plan(size, fifo.window_seconds, method, tuple(sinks), average, columns, ddof)


def _statistics(pipeline: Pipeline, payload: dict[str, Any]) -> tuple[tuple[str, ...], int] | None:
    """The columns and ddof of a window_stats step that the op would take as they are: names
    it knows, each once, none the name of the row's key, sample or time column; None for any
    other (the op's own error, or a row whose columns collide, comes from the ops)."""
    names = payload.get("statistics", STATISTICS)
    if isinstance(names, str):
        names = (names,)
    if not isinstance(names, list | tuple) or not all(isinstance(name, str) for name in names):
        return None
    keys = tuple(statistic_key(name) for name in names)
    spec = pipeline.input
    taken = {name for name in (spec.key, SAMPLE_COLUMN, spec.time) if name is not None}
    if None in keys or len(set(keys)) != len(keys) or taken & set(keys):
        return None
    ddof = payload.get("ddof", 0)
    if type(ddof) is not int or not 0 <= ddof <= LARGEST_WINDOW:
        return None
    return tuple(key for key in keys if key is not None), ddof
