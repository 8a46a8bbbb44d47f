"""The batch path's plan of a pipeline: which pipelines the native engine can run (a FIFO step,
an average step and csv_sink steps that change nothing of the rows), with their window, method
and files."""

from __future__ import annotations

from dataclasses import dataclass
from typing import Any

from ..config.model import (
    AVERAGE_OP,
    CSV_SCHEME,
    FIFO_OP,
    HANDLE_KEYS,
    METHOD_KEYS,
    SINK_OP,
    STATS_OP,
    TIME_WINDOW_KEY,
    WINDOW_KEYS,
    Pipeline,
    Step,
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
    average: Step


def plan_of(pipeline: Pipeline) -> Plan | None:
    """The batch plan of a pipeline of a FIFO step, an average step and csv_sink steps writing
    different files, none of which sets a key that would change the rows; None for any other."""
    steps = pipeline.steps
    # The batch path computes the mean and its standard error only: window_stats runs its op.
    if any(step.op == STATS_OP for step in steps):
        return None
    if (
        len(steps) < 3
        or [step.op for step in steps[:2]] != [FIFO_OP, AVERAGE_OP]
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
    return Plan(size, fifo.window_seconds, method, tuple(sinks), average)
