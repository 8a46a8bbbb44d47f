"""An mqtt:// (or mqtts://, over TLS) input as a Source: the messages on a topic filter, as
batches of the input's columns, until the run stops it.

The input subscribes with QoS 1 under a persistent session named by the pipeline file's client
id: what the broker holds for the session while the runner is away (a broker restart, a stopped
run) comes in when it is back. A message is acknowledged when the run takes it; one that arrives
after the run has stopped taking messages is left to the broker, which sends it to the next run.
Each batch of messages is read by a Decoder (broker_decoding).
"""

from __future__ import annotations

import collections
import threading
import time
from collections.abc import Iterator
from typing import Any

import pyarrow as pa

from ..config.model import Input
from ..errors import Terminated, counted
from .broker_connection import POLL, QOS, Connection, say
from .broker_decoding import Decoder, Part
from .source import Source

# Messages held between the network thread and the run; the network thread waits beyond that.
INBOX_LIMIT = 1 << 16
BATCH_LIMIT = 1 << 14  # messages read into one batch


class Subscription(Source):
    """An mqtt:// input: the messages that come in, as batches of the input's columns, until the
    run is stopped: by stop() (the command calls it on Ctrl-C and SIGTERM, the Python API on
    Ctrl-C), --max-messages, --until, or a KeyboardInterrupt while it waits for messages (from a
    caller's own handler)."""

    stoppable = True

    def __init__(
        self, spec: Input, max_messages: int | None = None, until: float | None = None
    ) -> None:
        assert spec.mqtt is not None
        self.settings = spec.mqtt
        super().__init__(spec, spec.mqtt.broker.url, iter(()))
        # Each batch is split as soon as it is read: on a thread of its own it would only wait
        # for the interpreter lock once more.
        self.is_file = False
        self.max_messages = max_messages
        self.until = until
        self.taken = 0
        self.retained = 0
        self.stopped_by: str | None = None
        self.decoder = Decoder(spec, self.name)
        # The messages taken and not yet read, as the network thread took them: a part of many
        # (mqtt_wire) or of one (on_message), each with its time of arrival.
        self._inbox: collections.deque[Part] = collections.deque()
        self._held = 0  # messages in the inbox
        self._lock = threading.Condition()
        self._closed = False  # no message is taken any more
        self._waiting = False
        self._last_arrival = 0.0
        self._subscribed = threading.Event()
        self._connection = Connection(spec.mqtt.broker, True, self._subscribe, receiver=True)
        client = self._connection.client
        client.manual_ack_set(True)
        client.take = self._connection.guard(self._take)
        client.on_message = self._connection.guard(self._on_message)
        client.on_subscribe = self._connection.guard(self._on_subscribe)
        self._raw = self._batches()

    @property
    def bad(self) -> int:
        return self.decoder.bad

    def open(self) -> None:
        """Connects and subscribes; raises PipelineError when the broker cannot be reached or
        refuses."""
        # pyarrow imports pandas at its first array made from Python objects (some 0.7 s):
        # done now, not when the first message is waiting for its row.
        pa.array([0.0])
        self._connection.open()
        self._connection.wait(self._subscribed, f"the subscription to {self.settings.broker.topic}")
        say(f"listening on {self.name} as client {self.settings.broker.client_id!r}")

    def close(self) -> None:
        self._stop_taking()
        self._connection.close()

    def summary_lines(self) -> list[str]:
        lines = [f"{counted(self.taken, 'message')} from {self.name}"]
        if self.bad:
            lines.append(f"{counted(self.bad, 'bad message')} skipped")
        if self.retained:
            lines.append(
                f"{self.retained} retained messages (a topic's last, kept by the broker) left out"
            )
        if self.stopped_by is not None:
            lines.append(f"stopped by {self.stopped_by}")
        return lines

    def stop(self, why: str) -> None:
        """Ends the input: the messages already taken are read, no more are."""
        if self.stopped_by is None:
            self.stopped_by = why
        self._closed = True

    # On paho's network thread.

    def _subscribe(self, session_present: bool) -> None:
        # A session the broker kept holds the subscription; subscribing again would make it
        # send each topic's retained message again.
        if session_present and self._subscribed.is_set():
            self._connection.outage = False
            self._connection.ready.set()
            return
        self._connection.client.subscribe(self.settings.broker.topic, QOS)

    def _on_subscribe(self, client: Any, userdata: Any, mid: int, reasons: Any, props: Any) -> None:
        refused = [reason for reason in reasons if reason.is_failure]
        if refused:
            self._connection.failure = (
                f"the broker refused the subscription to {self.settings.broker.topic}: {refused[0]}"
            )
        self._connection.outage = False
        self._connection.ready.set()
        self._subscribed.set()

    def _on_message(self, client: Any, userdata: Any, message: Any) -> None:
        """A message that paho read on its own (see mqtt_wire)."""
        if message.retain:
            # A topic's last message, kept by the broker and sent to each new subscription: an
            # old sample, perhaps read before, not one of the stream's.
            self.retained += 1
            if message.qos:
                client.ack(message.mid, message.qos)
            return
        if self._take([message._topic], [message.payload], [0]) and message.qos:
            client.ack(message.mid, message.qos)

    def _take(self, topics: list[bytes], payloads: list[bytes], ids: list[int]) -> list[int]:
        """Takes messages into the inbox, up to --max-messages; returns the packet ids of those
        taken (0 for a message of QoS 0), to acknowledge. A message that comes after the run
        has stopped taking them is left to the broker, which sends it to the next run."""
        with self._lock:
            while self._held >= INBOX_LIMIT and not self._closed:
                self._lock.wait(POLL)
            if self._closed:
                return []
            if self.max_messages is not None and self.taken + len(topics) > self.max_messages:
                room = self.max_messages - self.taken
                topics, payloads, ids = topics[:room], payloads[:room], ids[:room]
            # Times of arrival never go back, even when the clock is set back.
            self._last_arrival = max(self._last_arrival, time.time())
            self._inbox.append((topics, payloads, self._last_arrival))
            self._held += len(topics)
            self.taken += len(topics)
            if self.max_messages is not None and self.taken >= self.max_messages:
                self.stop(f"--max-messages {self.max_messages}")
            if self._waiting:
                self._lock.notify()
        return ids

    # On the run's thread.

    def _stop_taking(self) -> None:
        with self._lock:
            self._closed = True
            self._lock.notify_all()

    def _batches(self) -> Iterator[pa.RecordBatch]:
        """A batch of every message taken since the last, as soon as there is one: a message
        that comes alone is read alone, without waiting for others."""
        deadline = None if self.until is None else time.monotonic() + self.until
        while True:
            parts = self._take_waiting(deadline)
            self._connection.check()
            if parts:
                batch = self.decoder.read(parts)
                if batch is not None:
                    yield batch
            elif self._closed:
                return

    def _take_waiting(self, deadline: float | None) -> list[Part]:
        """The messages taken since the last batch, once there is one (or the input ended)."""
        with self._lock:
            try:
                while not self._inbox and not self._closed and self._connection.failure is None:
                    if deadline is not None and time.monotonic() >= deadline:
                        self.stop(f"--until {_seconds(self.until)}")
                        break
                    self._waiting = True
                    try:
                        self._lock.wait(POLL)
                    finally:
                        self._waiting = False
            except KeyboardInterrupt as interrupt:
                # Ctrl-C while waiting, where no handler stops the input (a caller's own that
                # raises KeyboardInterrupt): it stops the input, so that the run ends with the
                # messages taken; a second one, once stopped, interrupts the run.
                if self.stopped_by is not None:
                    raise
                self.stop("SIGTERM" if isinstance(interrupt, Terminated) else "SIGINT")
            parts: list[Part] = []
            count = 0
            while self._inbox and count < BATCH_LIMIT:
                parts.append(self._inbox.popleft())
                count += len(parts[-1][0])
            self._held -= count
            self._lock.notify_all()
            return parts


def _seconds(seconds: float | None) -> str:
    return f"{seconds:g}s"


def open_subscription(
    spec: Input, max_messages: int | None = None, until: float | None = None
) -> Subscription:
    subscription = Subscription(spec, max_messages, until)
    subscription.open()
    return subscription
