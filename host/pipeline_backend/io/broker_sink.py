"""A topic prefix as the output of rows: each row a csv_sink step makes is published as a JSON
object, with QoS 1 on PREFIX/KEY (PREFIX alone without a key), as soon as its chunk is complete,
in place of writing it to the step's file."""

from __future__ import annotations

import functools
import itertools
import json
import math
import threading
import time
from collections.abc import Iterable
from typing import Any

from ..config.model import Broker
from ..errors import OutputError, PipelineError, counted
from .broker_connection import POLL, QOS, Connection, tell_skipped

TOPIC_BYTES = 65_535  # the longest topic MQTT carries, as UTF-8
DRAIN_TIMEOUT = 30.0  # seconds the published rows may take to be acknowledged at the end
# Rows published and not yet acknowledged before the run waits: well under the 65,535 message
# ids a connection has.
UNACKNOWLEDGED_LIMIT = 10_000
QUOTE_CHARS = 60  # of a key that cannot be part of a topic, in the line that names it


class Publisher:
    """Publishes rows, each a JSON object, on PREFIX/KEY (PREFIX alone without a key).

    A row whose key cannot be part of a topic (it holds '+', '#' or NUL, or makes one longer
    than MQTT carries) is skipped and counted, its key named on stderr as a bad message's is
    (the first BAD_SHOWN keys); with `strict` (bad = "error") it ends the run."""

    def __init__(self, broker: Broker, key_column: str | None, strict: bool = False) -> None:
        self.broker = broker
        self.key_column = key_column
        self.strict = strict
        self.skipped = 0  # rows
        self.bad_keys = 0
        self.published = 0
        self.acknowledged = 0
        self._connection = Connection(broker, False)
        self._connection.client.on_publish = self._connection.guard(self._on_publish)
        # Rows wait in memory while the broker is away, and all are in flight at once.
        self._connection.client.max_queued_messages_set(0)
        self._connection.client.max_inflight_messages_set(0)
        self._acks = threading.Condition()
        self._topics: dict[str | None, str | None] = {}

    def open(self) -> None:
        self._connection.open()

    def write_columns(self, columns: dict[str, list[Any]]) -> int:
        """Publishes each row of columns of Python values, by name (io.sinks.BrokerSink's), as
        json.dumps writes the row, each JSON object made by one pattern; returns the rows. The
        values are text, whole numbers and floats (times are seconds or text)."""
        texts = [_json_texts(values) for values in columns.values()]
        pattern = _object_pattern(tuple(columns))
        count = len(texts[0]) if texts else 0
        if self.key_column is None:
            topics: Iterable[str | None] = itertools.repeat(self.broker.topic, count)
        else:
            topics = map(self._topic, columns[self.key_column])
        for topic, values in zip(topics, zip(*texts, strict=True), strict=True):
            if topic is None:
                self.skipped += 1
            else:
                self._send(topic, pattern % values)
        return count

    def _topic(self, key: str | None) -> str | None:
        """PREFIX/KEY, or PREFIX without a key; None for a key that cannot be part of a topic.
        Each key's made once."""
        if key in self._topics:
            return self._topics[key]
        topic: str | None = self.broker.topic if key is None else f"{self.broker.topic}/{key}"
        problem = None if key is None else _topic_problem(key, topic)
        if problem is not None:
            line = f"{self.broker.url}: a row of key {_quoted(key)}: {problem}"
            if self.strict:
                raise OutputError(line)
            self.bad_keys += 1
            tell_skipped(self.bad_keys, line, "keys that cannot be topics")
            topic = None
        self._topics[key] = topic
        return topic

    def _send(self, topic: str, payload: str) -> None:
        if self.published - self.acknowledged >= UNACKNOWLEDGED_LIMIT:
            with self._acks:
                while self.published - self.acknowledged >= UNACKNOWLEDGED_LIMIT:
                    self._acks.wait(POLL)
                    self._connection.check()
        self._connection.check()
        info = self._connection.client.publish(topic, payload, QOS)
        if info.rc not in (
            self._connection.paho.MQTT_ERR_SUCCESS,
            self._connection.paho.MQTT_ERR_NO_CONN,
        ):
            raise PipelineError(f"{self.broker.url}: cannot publish: {info.rc}")
        self.published += 1

    def close(self, wait: bool = True) -> None:
        """Waits (up to DRAIN_TIMEOUT) for the broker to acknowledge every row, then
        disconnects; raises PipelineError when some rows were not acknowledged."""
        deadline = time.monotonic() + DRAIN_TIMEOUT
        with self._acks:
            while wait and self.acknowledged < self.published:
                if time.monotonic() > deadline or self._connection.failure is not None:
                    break
                self._acks.wait(POLL)
        self._connection.close()
        missing = self.published - self.acknowledged
        if wait and missing:
            raise PipelineError(
                f"{self.broker.url}: the broker did not acknowledge {missing} of "
                f"{counted(self.published, 'row')} within {DRAIN_TIMEOUT:g} s"
            )

    def _on_publish(self, client: Any, userdata: Any, mid: int, reason: Any, props: Any) -> None:
        with self._acks:
            self.acknowledged += 1
            self._acks.notify_all()


def _topic_problem(key: str | None, topic: str | None) -> str | None:
    if key is not None and any(char in key for char in "+#\0"):
        return "it cannot be part of a topic ('+', '#' or NUL)"
    if topic is not None and len(topic.encode("utf-8", "surrogatepass")) > TOPIC_BYTES:
        return f"its topic is longer than MQTT carries ({TOPIC_BYTES:,} bytes as UTF-8)"
    return None


def _quoted(key: str | None) -> str:
    """A key as a message quotes it: its start alone when long."""
    text = repr(key)
    return text if len(text) <= QUOTE_CHARS else text[:QUOTE_CHARS] + "…"


@functools.cache
def _object_pattern(names: tuple[str, ...]) -> str:
    """The %-pattern of a JSON object of these names, as json.dumps writes one: a %s for each
    value's JSON text."""
    fields = (json.dumps(name).replace("%", "%%") + ": %s" for name in names)
    return "{" + ", ".join(fields) + "}"


def _json_texts(values: list[Any]) -> list[str]:
    """Each value's JSON text, as json.dumps writes it after _plain: a float that is not finite
    as null. The values of a column are all of one type (or None)."""
    kind = type(next((value for value in values if value is not None), None))
    if kind is float:
        return [
            repr(value) if value is not None and math.isfinite(value) else "null"
            for value in values
        ]
    if kind is str:
        texts = {value: json.dumps(value) for value in set(values)}
        return [texts[value] for value in values]
    if kind is int:
        return ["null" if value is None else str(value) for value in values]
    return [json.dumps(value) for value in values]


def _plain(value: Any) -> Any:
    """A value as JSON has it: a NaN or an infinity (which JSON cannot write) is null."""
    if isinstance(value, float) and not math.isfinite(value):
        return None
    return value
