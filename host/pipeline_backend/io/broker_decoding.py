"""The messages of an mqtt:// input read as a batch of its columns, as the JSON-lines reader
would read the same lines.

Each message is one JSON object (the columns, as a line of JSON lines) or one bare number; the
key may be the message's topic ("$topic") and the time its arrival ("$received", in seconds
since the epoch). A message that cannot be read is skipped and counted, or ends the run
(bad = "error").
"""

from __future__ import annotations

import itertools
import json
import math
import re
from typing import Any

import pyarrow as pa
import pyarrow.json as pa_json

from ..config.model import BARE_COLUMN, Input
from ..errors import InputError
from .arrays import TEXT
from .broker_connection import tell_skipped
from .text_formats import as_written

# Batches of fewer messages are read one message at a time: pyarrow's JSON reader takes some
# 150 µs a call, json.loads 2 µs a message.
FAST_LEAST = 128
# Payloads with this many "[" and "{" are read one at a time: json.loads reads some 900 levels
# (those its interpreter's recursion limit leaves), pyarrow any number.
DEEP = 500
QUOTE_BYTES = 80


# Topics, payloads, and their time of arrival.
Part = tuple[list[bytes], list[bytes], float]

# Lines of JSON numbers, as the bare numbers of a batch joined by line ends are.
_NUMBER_LINES = re.compile(rb"(?:-?(?:0|[1-9][0-9]*)(?:\.[0-9]+)?(?:[eE][+-]?[0-9]+)?\n)*")
# The whole number -0: json.loads reads it as 0 (a float of +0.0), pyarrow as -0.0.
_MINUS_ZERO = re.compile(rb"-0(?![.eE0-9])")


class Decoder:
    """The messages of an mqtt:// input as a batch of its columns.

    Each message is read as json.loads reads it (`_message`). A batch of FAST_LEAST messages or
    more is first read whole by pyarrow's JSON reader (or, of bare numbers, by one pattern and
    one cast): where that finds a message it would read otherwise, or one that is not good, it
    gives up and every message of the batch is read on its own, which names the bad ones. The
    two give the same batch (tests: test_mqtt's differential table)."""

    def __init__(self, spec: Input, name: str) -> None:
        assert spec.mqtt is not None
        self.spec = spec
        self.settings = spec.mqtt
        self.name = name
        self.bad = 0
        self.time_kind: type | None = None  # float or str, as the first message's time is
        # Numbers handed on as JSON wrote them (1, not 1.0) when the first was a whole number,
        # as JSON lines from a file are (text_formats.json_time_type).
        self.times_as_written = False
        fields: list[tuple[str, pa.DataType]] = []
        if spec.column is not None:
            fields.append((spec.column, pa.float64()))
        if spec.key is not None and not self.settings.key_is_topic:
            fields.append((spec.key, TEXT))
        self._fields = fields

    def read(self, parts: list[Part], fast: bool | None = None) -> pa.RecordBatch | None:
        """The batch of the good messages of `parts`, in order; None when there is none. Bad
        ones are skipped and counted, or raise InputError (bad = "error"). `fast` forces the
        whole reading on (True) or off (False); None: by the batch's size."""
        topics = [topic for part in parts for topic in part[0]]
        payloads = [payload for part in parts for payload in part[1]]
        arrivals = [when for part in parts for when in itertools.repeat(part[2], len(part[0]))]
        if fast is None:
            fast = len(payloads) >= FAST_LEAST
        if fast and payloads:
            batch = self._whole(topics, payloads, arrivals)
            if batch is not None:
                return batch
        values: list[float] = []
        keys: list[str] = []
        times: list[Any] = []
        for topic, payload, arrival in zip(topics, payloads, arrivals, strict=True):
            problem = self._message(topic, payload, arrival, values, keys, times)
            if problem is not None:
                self._bad(topic, payload, problem)
        if not values:
            return None
        spec = self.spec
        columns: dict[str, pa.Array] = {spec.column or BARE_COLUMN: pa.array(values, pa.float64())}
        if spec.key is not None:
            columns[spec.key] = pa.array(keys, TEXT)
        if spec.time is not None:
            kind = TEXT if self.time_kind is str else pa.float64()
            columns[spec.time] = self._as_written(pa.array(times, kind))
        return pa.RecordBatch.from_pydict(columns)

    def _whole(
        self, topics: list[bytes], payloads: list[bytes], arrivals: list[float]
    ) -> pa.RecordBatch | None:
        """The batch of these messages read at once, when each is one good message; else None."""
        spec, settings = self.spec, self.settings
        count = len(payloads)
        joined = b"\n".join(payloads)
        if joined.count(b"\n") != count - 1 or _MINUS_ZERO.search(joined):
            return None  # a payload of more than one line, or a -0 somewhere
        if max(map(len, payloads)) >= DEEP and any(map(_deep, payloads)):
            return None  # pyarrow reads any depth, json.loads only so far
        try:
            # Text as _message asks of each topic and payload (a line end keeps one's bytes
            # apart from the next's).
            topic_texts = pa.array(topics, pa.binary()).cast(TEXT)
            joined.decode("utf-8")
            if spec.column is None:
                if not _NUMBER_LINES.fullmatch(joined + b"\n"):
                    return None
                values = pa.array(payloads, pa.binary()).cast(TEXT).cast(pa.float64())
                read: dict[str, pa.Array] = {BARE_COLUMN: values}
            else:
                read = self._objects(joined, count)
        except (UnicodeDecodeError, pa.ArrowInvalid):
            return None
        if not read or not _all_numbers(read[spec.column or BARE_COLUMN]):
            return None
        if spec.key is not None and not settings.key_is_topic and not _all_text(read[spec.key]):
            return None
        timed = spec.time is not None and not settings.time_is_arrival
        if timed:
            assert spec.time is not None
            times = read[spec.time]
            if not (_all_text(times) if pa.types.is_string(times.type) else _all_numbers(times)):
                return None
            if self.time_kind is None:
                self.time_kind = str if pa.types.is_string(times.type) else float
                first = json.loads(payloads[0]).get(spec.time)
                self.times_as_written = isinstance(first, int) and not isinstance(first, bool)
        columns = {spec.column or BARE_COLUMN: read[spec.column or BARE_COLUMN]}
        if spec.key is not None:
            columns[spec.key] = topic_texts if settings.key_is_topic else read[spec.key]
        if spec.time is not None:
            columns[spec.time] = (
                self._as_written(read[spec.time]) if timed else pa.array(arrivals, pa.float64())
            )
        return pa.RecordBatch.from_pydict(columns)

    def _objects(self, joined: bytes, count: int) -> dict[str, pa.Array]:
        """The columns of JSON objects, one a line, read by pyarrow; empty when a line is not
        one object alone or holds what json.loads would not read so. Raises pa.ArrowInvalid
        when pyarrow cannot read them as the columns' types."""
        spec = self.spec
        # Each payload is "{...}" with nothing around it: then a line is one object or an error.
        if joined[:1] != b"{" or joined[-1:] != b"}" or joined.count(b"}\n{") != count - 1:
            return {}
        # NaN and Infinity: pyarrow reads them, json.loads does not.
        if b"NaN" in joined or b"Infinity" in joined:
            return {}
        fields = list(self._fields)
        if spec.time is not None and not self.settings.time_is_arrival:
            fields.append((spec.time, TEXT if self.time_kind is str else pa.float64()))
        table = pa_json.read_json(
            pa.py_buffer(joined),
            read_options=pa_json.ReadOptions(use_threads=False, block_size=len(joined) + 1),
            parse_options=pa_json.ParseOptions(
                explicit_schema=pa.schema(fields), unexpected_field_behavior="ignore"
            ),
        )
        if table.num_rows != count:
            return {}
        return {name: table.column(name).combine_chunks() for name in table.column_names}

    def _message(
        self,
        topic_bytes: bytes,
        payload: bytes,
        arrival: float,
        values: list[float],
        keys: list[str],
        times: list[Any],
    ) -> str | None:
        """Appends the message's sample, key and time; or says why it cannot be read."""
        settings, spec = self.settings, self.spec
        try:
            topic = topic_bytes.decode("utf-8")
            document = json.loads(payload.decode("utf-8"), parse_constant=_no_constant)
        except UnicodeDecodeError:
            return "not UTF-8 text"
        except ValueError as error:
            return f"not JSON ({error})"
        except RecursionError:
            return "not JSON (nested more deeply than it reads)"
        if spec.column is None:
            value = _sample(document)
            if value is None:
                return "not a number"
            key = topic
            when: Any = arrival
        else:
            if not isinstance(document, dict):
                return "not a JSON object"
            value = _sample(document.get(spec.column))
            if value is None:
                return f"no number in {spec.column!r}"
            key = topic
            if spec.key is not None and not settings.key_is_topic:
                field = document.get(spec.key)
                if not isinstance(field, str) or not field:
                    return f"no text in {spec.key!r}"
                if not _unicode(field):
                    return f"{spec.key!r} holds a lone surrogate (not Unicode text)"
                key = field
            when = arrival
            if spec.time is not None and not settings.time_is_arrival:
                when = self._time(document.get(spec.time))
                if when is None:
                    kind = "a number" if self.time_kind is float else "text"
                    return f"no time in {spec.time!r} ({kind}, as the first message's)"
                if isinstance(when, str) and not _unicode(when):
                    return f"{spec.time!r} holds a lone surrogate (not Unicode text)"
        values.append(value)
        keys.append(key)
        times.append(when)
        return None

    def _time(self, value: Any) -> Any:
        if isinstance(value, bool) or not isinstance(value, int | float | str):
            return None
        kind = str if isinstance(value, str) else float
        if self.time_kind is None:
            self.time_kind = kind
            self.times_as_written = isinstance(value, int)
        if kind is not self.time_kind:
            return None
        if kind is float:
            return _sample(value)
        return value or None

    def _as_written(self, times: pa.Array) -> pa.Array:
        """The times as the rows carry them: numbers as JSON wrote them, when the first was a
        whole number."""
        return as_written(times) if self.times_as_written and self.time_kind is float else times

    def _bad(self, topic: bytes, payload: bytes, problem: str) -> None:
        shown = topic.decode("utf-8", "backslashreplace")
        text = payload[:QUOTE_BYTES].decode("utf-8", "backslashreplace")
        quoted = repr(text) + ("…" if len(payload) > QUOTE_BYTES else "")
        line = f"{self.name}: a message on {shown!r}: {problem}: {quoted}"
        if self.settings.bad == "error":
            raise InputError(line)
        self.bad += 1
        tell_skipped(self.bad, line, "bad messages")


def _unicode(text: str) -> bool:
    """Whether JSON text is Unicode, as Arrow's text must be: JSON may escape half a surrogate
    pair ("\\ud800") alone, which no UTF-8 can hold."""
    try:
        text.encode("utf-8")
    except UnicodeEncodeError:
        return False
    return True


def _deep(payload: bytes) -> bool:
    """Whether the payload may be nested DEEP levels or more, json.loads's limit not far off."""
    return len(payload) >= DEEP and payload.count(b"[") + payload.count(b"{") >= DEEP


def _all_numbers(column: pa.Array) -> bool:
    """Every value there and finite, as _sample asks."""
    # Imported here: pyarrow's compute functions take some 60 ms to load, which every command
    # would pay; only a broker's input reads messages many at a time.
    import pyarrow.compute as pc

    return column.null_count == 0 and bool(pc.all(pc.is_finite(column)).as_py())


def _all_text(column: pa.Array) -> bool:
    """Every value there and not empty, as _message asks of a key or a time in text."""
    import pyarrow.compute as pc  # here: see _all_numbers

    return column.null_count == 0 and bool(pc.min(pc.utf8_length(column)).as_py() or 0) > 0


def _no_constant(name: str) -> Any:
    raise ValueError(f"{name} is not JSON")


def _sample(value: Any) -> float | None:
    """A finite number as a float64, as the JSON-lines reader would read it; else None."""
    if isinstance(value, bool) or not isinstance(value, int | float):
        return None
    try:
        number = float(value)
    except OverflowError:
        return None
    return number if math.isfinite(number) else None
