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
from ..io.arrays import as_numpy, cast_to
from ..io.times import PER_SECOND

# Times as numbers: see Clocks.
Clock = npt.NDArray[Any]


# A whole number beyond this may not be a float64; as text it is read exactly.
_EXACT_FLOAT = 2.0**53


_WHOLE_NUMBER = re.compile(r"\s*[+-]?\d+\s*")


# Seconds since 1970 of the first and the last second of the years 1 to 9999: a time column of
# numbers beyond them cannot be seconds, and is refused unless its unit is given.
_FIRST_SECOND, _LAST_SECOND = -62_135_596_800, 253_402_300_799

# What a time column may hold, for the message on one that holds something else.
TIME_TYPES = (
    "numbers (integers or floats), timestamps of any unit and zone, dates, or text of numbers "
    "or ISO 8601 timestamps"
)


class Clocks:
    """Each batch's times as numbers, by one rule for the whole input.

    Whole numbers (an integer column) are int64, compared as integers; other numbers are float64
    seconds; timestamps are datetime64[ns] (UTC where an offset is given), dates too. Text (CSV,
    JSON lines) is numbers or ISO 8601 timestamps, as its first time is: numbers are float64, or
    longdouble where a whole number is beyond 2^53, so that whole numbers written as text keep
    every digit (int64 and float64 values alike are exact in a longdouble).

    Numbers are seconds unless the input's time_unit says otherwise, never guessed: without a
    unit, numbers that cannot be seconds of the years 1 to 9999 are refused. With "ms", "us" or
    "ns" whole numbers are timestamps of that unit and other numbers are scaled to seconds;
    "s" takes the numbers as they are, any size. A window shorter than the time column's
    resolution is refused at the first batch, before any row runs.
    """

    def __init__(self, pipeline: Pipeline) -> None:
        windows = [step for step in pipeline.steps if step.window_seconds is not None]
        self.shortest = min(windows, key=lambda step: step.window_seconds or 0.0)
        self.column = pipeline.input.time
        self.unit = pipeline.input.time_unit
        self.words = pipeline.input.words
        self.text_kind: str | None = None  # "number" or "timestamp", set by the first time
        # Text numbers with a unit finer than seconds: whole ticks or fractions, as the first
        # batch's are (one kind of clock for the whole input).
        self.whole_text: bool | None = None

    def __call__(self, times: pa.Array, first_row: int) -> Clock:
        kind = times.type
        if pa.types.is_dictionary(kind):
            times = times.dictionary_decode()
            kind = times.type
        if _is_text(kind) and self.text_kind is None:
            self.text_kind = "number" if _is_number(times[0].as_py()) else "timestamp"
        if pa.types.is_integer(kind) or pa.types.is_floating(kind) or self.text_kind == "number":
            return self._numbers(times, first_row)
        if self.unit is not None:
            raise PipelineError(
                f"time_unit applies to a time column of numbers; {self.column!r} holds "
                f"{'ISO 8601 text' if _is_text(kind) else kind}, which carries its own unit "
                "(leave time_unit out)"
            )
        if _is_text(kind):
            times = self._iso(times, first_row)
            kind = times.type
        elif pa.types.is_date(kind):
            self._check_resolution(86400.0, "dates")
            times = times.cast(pa.timestamp("ms" if pa.types.is_date64(kind) else "s"))
            kind = times.type
        if not pa.types.is_timestamp(kind):
            raise PipelineError(
                f"the time column {self.column!r} is of type {kind}, which cannot time a "
                f"window: a time column holds {TIME_TYPES}"
            )
        return self._timestamps(times, first_row)

    def _numbers(self, times: pa.Array, first_row: int) -> Clock:
        """Numbers as seconds (no unit, or "s"), or in the input's time_unit."""
        kind = times.type
        unit = self.unit
        if unit not in (None, "s") and not pa.types.is_floating(kind):
            whole = times if pa.types.is_integer(kind) else self._whole_text(times, first_row)
            if whole is not None:
                ticks = self._cast(whole, pa.int64(), first_row).view(pa.timestamp(unit))
                return self._timestamps(ticks, first_row, f"whole numbers in {unit}")
        if pa.types.is_integer(kind):
            self._check_resolution(1.0, "whole numbers")
            clock: Clock = as_numpy(self._cast(times, pa.int64(), first_row), np.int64)
        elif pa.types.is_floating(kind):
            clock = self._not_nan(as_numpy(cast_to(times, pa.float64()), np.float64), first_row)
        else:
            clock = self._text_numbers(times, first_row)
        if unit is None:
            self._check_seconds(clock, first_row)
        elif unit != "s":
            clock = clock / PER_SECOND[unit]
        return clock

    def _whole_text(self, texts: pa.Array, first_row: int) -> pa.Array | None:
        """Text numbers as int64 where the input's are whole ticks, else None."""
        whole = _whole_numbers(texts)
        if self.whole_text is None:
            self.whole_text = whole is not None
        if self.whole_text and whole is None:
            row = first_row + _first_unreadable(texts, pa.int64())
            raise InputError(
                f"row {row}: the time is not a whole number, as the first times of the input are"
            )
        return whole if self.whole_text else None

    def _timestamps(self, times: pa.Array, first_row: int, what: str | None = None) -> Clock:
        kind = times.type
        self._check_resolution(1 / PER_SECOND[kind.unit], what or f"timestamps in {kind.unit}")
        nanoseconds = self._cast(times, pa.timestamp("ns", tz=kind.tz), first_row)
        return as_numpy(nanoseconds.view(pa.int64()), np.int64).view("datetime64[ns]")

    def _check_seconds(self, clock: Clock, first_row: int) -> None:
        """Refuses numbers read as seconds that no date of the years 1 to 9999 has: most
        likely milliseconds or finer, which read as seconds would put every row in a window
        of its own."""
        beyond = np.flatnonzero((clock > _LAST_SECOND) | (clock < _FIRST_SECOND))
        if len(beyond):
            at = int(beyond[0])
            raise InputError(
                f"row {first_row + at}: the time {clock[at]!s} in {self.column!r} cannot be "
                f"seconds since 1970 (beyond the years 1 to 9999): {self.words.time_unit} to "
                "say its unit"
            )

    def _check_resolution(self, resolution: float, what: str) -> None:
        seconds = self.shortest.window_seconds or 0.0
        if seconds < resolution:
            where = self.words.window or f"steps[{self.shortest.number}].window"
            raise PipelineError(
                f"{where}: {seconds:g} s is below the resolution "
                f"of the time column {self.column!r} ({what}: {resolution:g} s)"
            )

    def _cast(self, times: pa.Array, kind: pa.DataType, first_row: int) -> pa.Array:
        try:
            return cast_to(times, kind)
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


def _is_text(kind: pa.DataType) -> bool:
    return bool(pa.types.is_string(kind) or pa.types.is_large_string(kind))


def _whole_numbers(texts: pa.Array) -> pa.Array | None:
    """Text numbers as int64 when every one is a whole number, else None."""
    try:
        return texts.cast(pa.int64())
    except (pa.ArrowInvalid, pa.ArrowNotImplementedError):
        return None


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
