"""Times as the rows show them: a timestamp of the input written as ISO 8601 text to its
column's precision."""

from __future__ import annotations

from datetime import datetime, timedelta
from typing import Any

import pyarrow as pa

# Ticks per second of each timestamp unit, and the digits of a second's fraction it writes.
PER_SECOND = {"s": 1, "ms": 1_000, "us": 1_000_000, "ns": 1_000_000_000}
_DIGITS = {"s": 0, "ms": 3, "us": 6, "ns": 9}


class Timestamp(datetime):
    """A timestamp of the input, read as a datetime (to the microsecond), that is written as
    ISO 8601 text to the precision of its column's unit: 2026-03-01T00:00:04.178 for
    milliseconds, with the offset of its zone where it has one."""

    text: str
    ticks: int  # the value in its column's unit, finer than a microsecond included
    kind: pa.TimestampType  # that column's type

    def __str__(self) -> str:
        return self.text

    def __reduce_ex__(self, protocol: object) -> tuple[Any, ...]:
        return _timestamp, (
            datetime(*self.timetuple()[:6], self.microsecond, self.tzinfo),
            self.text,
            self.ticks,
            self.kind,
        )


def _timestamp(value: datetime, text: str, ticks: int, kind: pa.TimestampType) -> Timestamp:
    made = Timestamp(
        value.year,
        value.month,
        value.day,
        value.hour,
        value.minute,
        value.second,
        value.microsecond,
        value.tzinfo,
    )
    made.text, made.ticks, made.kind = text, ticks, kind
    return made


def timestamp_of(time: pa.TimestampScalar) -> Timestamp:
    """The timestamp scalar as a Timestamp; raises OverflowError or ValueError outside the
    years 1 to 9999."""
    kind = time.type
    per_second = PER_SECOND[kind.unit]
    seconds, part = divmod(time.value, per_second)
    whole = pa.scalar(seconds, pa.timestamp("s", kind.tz)).as_py()
    text = whole.isoformat()
    if _DIGITS[kind.unit]:
        text = f"{text[:19]}.{part:0{_DIGITS[kind.unit]}d}{text[19:]}"
    exact = whole + timedelta(microseconds=part * 1_000_000 // per_second)
    return _timestamp(exact, text, time.value, kind)
