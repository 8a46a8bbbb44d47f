"""Clocks: a time column read as numbers that a window by time compares (whole numbers, floats,
nanoseconds of timestamps), the same for every chunk of the input; its resolution checked
against the window's."""

from __future__ import annotations

import re
from typing import Any

import numpy as np
import numpy.typing as npt
import pyarrow as pa

from ..config.model import Pipeline
from ..errors import InputError, PipelineError, one_line
from ..io.arrays import as_numpy
from ..io.times import PER_SECOND

# Times as numbers: see Clocks.
Clock = npt.NDArray[Any]


# A whole number beyond this may not be a float64; as text it is read exactly.
_EXACT_FLOAT = 2.0**53


_WHOLE_NUMBER = re.compile(r"\s*[+-]?\d+\s*")


class Clocks:
    """Each batch's times as numbers, by one rule for the whole input.

    Whole numbers (an integer column) are int64, compared as integers; other numbers are float64
    seconds; timestamps are datetime64[ns] (UTC where an offset is given). Text (CSV, JSON
    lines) is numbers or ISO 8601 timestamps, as its first time is: numbers are float64, or
    longdouble where a whole number is beyond 2^53, so that epoch nanoseconds written as text
    keep every digit (int64 and float64 values alike are exact in a longdouble). A window
    shorter than the time column's resolution is refused at the first batch, before any row
    runs.
    """

    def __init__(self, pipeline: Pipeline) -> None:
        windows = [step for step in pipeline.steps if step.window_seconds is not None]
        self.shortest = min(windows, key=lambda step: step.window_seconds or 0.0)
        self.column = pipeline.input.time
        self.text_kind: str | None = None  # "number" or "timestamp", set by the first time

    def __call__(self, times: pa.Array, first_row: int) -> Clock:
        kind = times.type
        if pa.types.is_dictionary(kind):
            times = times.dictionary_decode()
            kind = times.type
        if pa.types.is_integer(kind):
            self._check_resolution(1.0, "whole numbers")
            return as_numpy(self._cast(times, pa.int64(), first_row), np.int64)
        if pa.types.is_floating(kind):
            return self._not_nan(as_numpy(times.cast(pa.float64()), np.float64), first_row)
        if pa.types.is_string(kind) or pa.types.is_large_string(kind):
            if self.text_kind is None:
                self.text_kind = "number" if _is_number(times[0].as_py()) else "timestamp"
            if self.text_kind == "number":
                return self._text_numbers(times, first_row)
            times = self._iso(times, first_row)
            kind = times.type
        if not pa.types.is_timestamp(kind):
            raise PipelineError(f"a time column of type {kind} cannot time a window")
        self._check_resolution(1 / PER_SECOND[kind.unit], f"timestamps in {kind.unit}")
        nanoseconds = self._cast(times, pa.timestamp("ns", tz=kind.tz), first_row)
        return as_numpy(nanoseconds.view(pa.int64()), np.int64).view("datetime64[ns]")

    def _check_resolution(self, resolution: float, what: str) -> None:
        seconds = self.shortest.window_seconds or 0.0
        if seconds < resolution:
            raise PipelineError(
                f"steps[{self.shortest.number}].window: {seconds:g} s is below the resolution "
                f"of the time column {self.column!r} ({what}: {resolution:g} s)"
            )

    def _cast(self, times: pa.Array, kind: pa.DataType, first_row: int) -> pa.Array:
        try:
            return times.cast(kind)
        except pa.ArrowInvalid as error:
            raise InputError(
                f"row {first_row} or after: a time out of the range of {kind}: {one_line(error)}"
            ) from None

    def _not_nan(self, clock: Clock, first_row: int) -> Clock:
        nan = np.isnan(clock)
        if nan.any():
            raise InputError(f"row {first_row + int(nan.argmax())}: the time is not a number")
        return clock

    def _text_numbers(self, times: pa.Array, first_row: int) -> Clock:
        try:
            clock = as_numpy(times.cast(pa.float64()), np.float64)
        except pa.ArrowInvalid:
            row = first_row + _first_unreadable(times, pa.float64())
            raise InputError(
                f"row {row}: the time is not a number, as the first time of the input is"
            ) from None
        self._not_nan(clock, first_row)
        beyond = np.flatnonzero(np.abs(clock) >= _EXACT_FLOAT)
        if not len(beyond):
            return clock
        texts = [times[int(i)].as_py() for i in beyond]
        whole = [i for i, text in enumerate(texts) if _WHOLE_NUMBER.fullmatch(text)]
        exact = clock.astype(np.longdouble)
        for i in whole:
            number = int(texts[i])
            if -(2**63) <= number < 2**63:
                exact[beyond[i]] = np.array([number], np.int64).astype(np.longdouble)[0]
        return exact

    def _iso(self, times: pa.Array, first_row: int) -> pa.Array:
        for target in (pa.timestamp("ns"), pa.timestamp("ns", tz="UTC")):
            try:
                return times.cast(target)
            except (pa.ArrowInvalid, pa.ArrowNotImplementedError):
                continue
        naive, utc = (_first_unreadable(times, pa.timestamp("ns", tz)) for tz in (None, "UTC"))
        raise InputError(
            f"row {first_row + max(naive, utc)}: the time is not an ISO 8601 timestamp, as the "
            "first time of the input is (or mixes times with and without a UTC offset)"
        )


def _first_unreadable(texts: pa.Array, kind: pa.DataType) -> int:
    """The index of the first text that does not read as `kind` (0 when all do)."""
    for index in range(len(texts)):
        try:
            texts.slice(index, 1).cast(kind)
        except (pa.ArrowInvalid, pa.ArrowNotImplementedError):
            return index
    return 0


def _is_number(text: str) -> bool:
    # float() rather than pyarrow's pa.scalar(), which would import pandas (some 40 MB).
    try:
        float(text)
        return True
    except ValueError:
        return False
