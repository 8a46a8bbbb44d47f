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
from ..errors import PipelineError
from .broker_connection import POLL, QOS, Connection

DRAIN_TIMEOUT = 30.0  # seconds the published rows may take to be acknowledged at the end
# Rows published and not yet acknowledged before the run waits: well under the 65,535 message
# ids a connection has.
UNACKNOWLEDGED_LIMIT = 10_000


class Publisher:
    """Publishes rows, each a JSON object, on PREFIX/KEY (PREFIX alone without a key)."""

    def __init__(self, broker: Broker, key_column: str | None) -> None:
        self.broker = broker
        self.key_column = key_column
        self.published = 0
        self.acknowledged = 0
        self._connection = Connection(broker, False)
        self._connection.client.on_publish = self._connection.guard(self._on_publish)
        # Rows wait in memory while the broker is away, and all are in flight at once.
        self._connection.client.max_queued_messages_set(0)
        self._connection.client.max_inflight_messages_set(0)
        self._acks = threading.Condition()
        self._topics: dict[str | None, str] = {}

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
            topics: Iterable[str] = itertools.repeat(self.broker.topic, count)
        else:
            topics = map(self._topic, columns[self.key_column])
        for topic, values in zip(topics, zip(*texts, strict=True), strict=True):
            self._send(topic, pattern % values)
        return count

    def _topic(self, key: str | None) -> str:
        """PREFIX/KEY, or PREFIX without a key; each key's made once."""
        topic = self._topics.get(key)
        if topic is None:
            if key is None:
                topic = self.broker.topic
            elif any(char in key for char in "+#\0"):
                raise PipelineError(f"key {key!r} cannot be part of a topic ('+', '#' or NUL)")
            else:
                topic = f"{self.broker.topic}/{key}"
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
                f"{self.published} rows within {DRAIN_TIMEOUT:g} s"
            )

    def _on_publish(self, client: Any, userdata: Any, mid: int, reason: Any, props: Any) -> None:
        with self._acks:
            self.acknowledged += 1
            self._acks.notify_all()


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
