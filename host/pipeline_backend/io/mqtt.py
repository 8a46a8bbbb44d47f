"""MQTT brokers: a topic filter as a live input of samples, and a topic prefix for the rows.

An mqtt:// (or mqtts://, over TLS) input subscribes with QoS 1 under a persistent session named
by the pipeline file's client id: what the broker holds for the session while the runner is away
(a broker restart, a stopped run) comes in when it is back. A message is acknowledged when the
run takes it; one that arrives after the run has stopped taking messages is left to the broker,
which sends it to the next run. Each message is one JSON object (the columns, as a line of JSON
lines) or one bare number; the key may be the message's topic ("$topic") and the time its
arrival ("$received", in seconds since the epoch). A message that cannot be read is skipped and
counted, or ends the run (bad = "error").

An output publishes each row a csv_sink step makes, as a JSON object, with QoS 1 on
PREFIX/KEY (PREFIX alone without a key), as soon as its chunk is complete, in place of writing
it to the step's file.

The user name and password come from a credentials file that the pipeline file names, or from
the environment: never from the pipeline file or the command line. paho-mqtt (the host's [mqtt]
extra) is imported only when a broker is used.
"""

from __future__ import annotations

import collections
import functools
import itertools
import json
import math
import os
import re
import signal
import socket
import stat
import sys
import threading
import time
from collections.abc import Callable, Iterable, Iterator
from pathlib import Path
from types import FrameType
from typing import Any

import pyarrow as pa
import pyarrow.compute as pc
import pyarrow.json as pa_json

from ..config.broker import PASSWORD_VARIABLE, USER_VARIABLE, Broker
from ..config.model import (
    BARE_COLUMN,
    Input,
    Step,
)
from ..errors import InputError, PipelineError, one_line
from .mqtt_wire import receiver_class
from .sources import TEXT, Source

PROG = "pipeline-backend"
QOS = 1
KEEPALIVE = 30  # seconds
RECONNECT_DELAYS = (1, 30)  # seconds: the first, doubled up to the last
CONNECT_TIMEOUT = 30.0  # seconds for the first connection and subscription
DRAIN_TIMEOUT = 30.0  # seconds the published rows may take to be acknowledged at the end
# Rows published and not yet acknowledged before the run waits: well under the 65,535 message
# ids a connection has.
UNACKNOWLEDGED_LIMIT = 10_000
# Messages held between the network thread and the run; the network thread waits beyond that.
INBOX_LIMIT = 1 << 16
BATCH_LIMIT = 1 << 14  # messages read into one batch
# Batches of fewer messages are read one message at a time: pyarrow's JSON reader takes some
# 150 µs a call, json.loads 2 µs a message.
FAST_LEAST = 128
# Payloads with this many "[" and "{" are read one at a time: json.loads reads some 900 levels
# (those its interpreter's recursion limit leaves), pyarrow any number.
DEEP = 500
POLL = 0.05  # seconds between looks at the stop conditions while no message comes
BAD_SHOWN = 5  # bad messages quoted on stderr; the rest are only counted
QUOTE_BYTES = 80


# Connections.


def _credentials(broker: Broker) -> tuple[str | None, str | None]:
    """The user and password: from the credentials file when the pipeline names one, else from
    the environment. A credentials file that others may read is refused, as ssh and libpq do."""
    if broker.credentials is None:
        return os.environ.get(USER_VARIABLE), os.environ.get(PASSWORD_VARIABLE)
    path = broker.credentials
    try:
        mode = path.stat().st_mode
        if mode & (stat.S_IRWXG | stat.S_IRWXO):
            raise PipelineError(
                f"credentials file {path}: others may read it (mode {stat.filemode(mode)}); "
                f"chmod 600 {path}"
            )
        lines = path.read_text(encoding="utf-8").splitlines()
    except (OSError, UnicodeDecodeError) as error:
        raise PipelineError(f"cannot read credentials file {path}: {one_line(error)}") from None
    if not lines or not lines[0]:
        raise PipelineError(f"credentials file {path}: the first line must be the user")
    return lines[0], lines[1] if len(lines) > 1 else None


def _paho() -> Any:
    try:
        import paho.mqtt.client as paho
    except ModuleNotFoundError:
        raise PipelineError(
            "mqtt:// needs paho-mqtt: pip install 'pipeline-backend[mqtt]'"
        ) from None
    return paho


def _say(message: str) -> None:
    if sys.stderr is not None:
        print(f"{PROG}: {message}", file=sys.stderr, flush=True)


class _Connection:
    """One client of one broker on paho's network thread: connects, reconnects with backoff
    (one line on stderr per outage), and keeps the first fatal failure for the run to raise."""

    def __init__(
        self,
        broker: Broker,
        persistent: bool,
        on_connected: Callable[[bool], None] | None = None,
        receiver: bool = False,
    ) -> None:
        self.broker = broker
        self.on_connected = on_connected
        paho = _paho()
        self.paho = paho
        # A subscription's client reads many messages at a time (see mqtt_wire).
        version = getattr(sys.modules.get("paho.mqtt"), "__version__", "")
        self.client = (receiver_class(paho, version) if receiver else paho.Client)(
            paho.CallbackAPIVersion.VERSION2,
            client_id=broker.client_id or "",
            clean_session=not persistent,
            protocol=paho.MQTTv311,
        )
        user, password = _credentials(broker)
        if user is not None:
            self.client.username_pw_set(user, password)
        if broker.tls:
            # The server's certificate and host name are checked, against the system's
            # authorities unless a ca_file is given.
            try:
                self.client.tls_set(
                    ca_certs=_text(broker.ca_file),
                    certfile=_text(broker.cert_file),
                    keyfile=_text(broker.key_file),
                )
            except (OSError, ValueError) as error:
                raise PipelineError(f"{broker.url}: TLS set-up failed: {one_line(error)}") from None
        self.client.reconnect_delay_set(*RECONNECT_DELAYS)
        # Each message and row goes out at once, not held back to be sent with the next (Nagle).
        self.client.on_socket_open = _no_delay
        self.client.on_connect = self.guard(self._on_connect)
        self.client.on_disconnect = self.guard(self._on_disconnect)
        self.ready = threading.Event()
        self.failure: str | None = None
        self.closing = False
        self.outage = False

    def guard[T](self, callback: Callable[..., T]) -> Callable[..., T | None]:
        """The callback, with a failure of its own kept for the run to raise (and None
        returned): raised on the network thread, it would end that thread, and the run would
        wait for ever."""

        def call(*args: Any) -> T | None:
            try:
                return callback(*args)
            except Exception as error:
                self.failure = f"{type(error).__name__} on the network thread: {one_line(error)}"
                return None

        return call

    def open(self) -> None:
        """Connects, or raises PipelineError saying why not."""
        try:
            self.client.connect(self.broker.host, self.broker.port, KEEPALIVE)
        except (OSError, ValueError) as error:
            raise PipelineError(
                f"cannot connect to the broker {self.broker.url}: {one_line(error)}"
            ) from None
        self.client.loop_start()
        self.wait(self.ready, "the broker to accept the connection")

    def wait(self, event: threading.Event, what: str) -> None:
        deadline = time.monotonic() + CONNECT_TIMEOUT
        while not event.wait(POLL):
            self.check()
            if time.monotonic() > deadline:
                self.close()
                raise PipelineError(
                    f"{self.broker.url}: no answer after {CONNECT_TIMEOUT:g} s waiting for {what}"
                )
        self.check()

    def check(self) -> None:
        if self.failure is not None:
            self.close()
            raise PipelineError(f"{self.broker.url}: {self.failure}")

    def close(self) -> None:
        """Disconnects; a persistent session stays with the broker."""
        self.closing = True
        self.client.disconnect()
        self.client.loop_stop()

    def _on_connect(self, client: Any, userdata: Any, flags: Any, reason: Any, props: Any) -> None:
        if reason.is_failure:
            self.failure = f"the broker refused the connection: {reason}"
            self.ready.set()
            client.disconnect()
            return
        if self.on_connected is not None:
            self.on_connected(bool(flags.session_present))  # which sets `ready` when it is done
        else:
            self.outage = False
            self.ready.set()

    def _on_disconnect(
        self, client: Any, userdata: Any, flags: Any, reason: Any, props: Any
    ) -> None:
        if self.closing or self.outage or self.failure is not None:
            return
        self.outage = True
        _say(
            f"lost the broker {self.broker.url} ({reason}); reconnecting, "
            f"every {RECONNECT_DELAYS[0]} to {RECONNECT_DELAYS[1]} s"
        )


def _no_delay(client: Any, userdata: Any, sock: Any) -> None:
    sock.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)


def _text(path: Path | None) -> str | None:
    return None if path is None else str(path)


# The input.


class Subscription(Source):
    """An mqtt:// input: the messages that come in, as batches of the input's columns, until the
    run is stopped (Ctrl-C, SIGTERM, --max-messages, --until)."""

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
        self._inbox: collections.deque[_Part] = collections.deque()
        self._held = 0  # messages in the inbox
        self._lock = threading.Condition()
        self._closed = False  # no message is taken any more
        self._waiting = False
        self._last_arrival = 0.0
        self._signals: dict[int, Any] = {}
        self._subscribed = threading.Event()
        self._connection = _Connection(spec.mqtt.broker, True, self._subscribe, receiver=True)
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
        self._take_signals()
        _say(f"listening on {self.name} as client {self.settings.broker.client_id!r}")

    def close(self) -> None:
        self._stop_taking()
        self._connection.close()
        self._give_back_signals()

    def summary_lines(self) -> list[str]:
        lines = [f"{self.taken} messages from {self.name}"]
        if self.bad:
            lines.append(f"{self.bad} bad messages skipped")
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
            with self._lock:
                while not self._inbox and not self._closed and self._connection.failure is None:
                    if deadline is not None and time.monotonic() >= deadline:
                        self.stop(f"--until {_seconds(self.until)}")
                        break
                    self._waiting = True
                    self._lock.wait(POLL)
                    self._waiting = False
                parts: list[_Part] = []
                count = 0
                while self._inbox and count < BATCH_LIMIT:
                    parts.append(self._inbox.popleft())
                    count += len(parts[-1][0])
                self._held -= count
                self._lock.notify_all()
            self._connection.check()
            if parts:
                batch = self.decoder.read(parts)
                if batch is not None:
                    yield batch
            elif self._closed:
                return

    def _take_signals(self) -> None:
        """Ctrl-C and SIGTERM end the input; a second one interrupts at once."""
        if threading.current_thread() is not threading.main_thread():
            return

        def handler(number: int, frame: FrameType | None) -> None:
            self._give_back_signals()
            self.stop(signal.Signals(number).name)

        for number in (signal.SIGINT, signal.SIGTERM):
            self._signals[number] = signal.signal(number, handler)

    def _give_back_signals(self) -> None:
        for number, previous in self._signals.items():
            signal.signal(number, previous)
        self._signals.clear()


# Topics, payloads, and their time of arrival.
_Part = tuple[list[bytes], list[bytes], float]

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
        fields: list[tuple[str, pa.DataType]] = []
        if spec.column is not None:
            fields.append((spec.column, pa.float64()))
        if spec.key is not None and not self.settings.key_is_topic:
            fields.append((spec.key, TEXT))
        self._fields = fields

    def read(self, parts: list[_Part], fast: bool | None = None) -> pa.RecordBatch | None:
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
            columns[spec.time] = pa.array(times, kind)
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
        columns = {spec.column or BARE_COLUMN: read[spec.column or BARE_COLUMN]}
        if spec.key is not None:
            columns[spec.key] = topic_texts if settings.key_is_topic else read[spec.key]
        if spec.time is not None:
            columns[spec.time] = read[spec.time] if timed else pa.array(arrivals, pa.float64())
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
                key = field
            when = arrival
            if spec.time is not None and not settings.time_is_arrival:
                when = self._time(document.get(spec.time))
                if when is None:
                    kind = "a number" if self.time_kind is float else "text"
                    return f"no time in {spec.time!r} ({kind}, as the first message's)"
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
        if kind is not self.time_kind:
            return None
        if kind is float:
            return _sample(value)
        return value or None

    def _bad(self, topic: bytes, payload: bytes, problem: str) -> None:
        shown = topic.decode("utf-8", "backslashreplace")
        text = payload[:QUOTE_BYTES].decode("utf-8", "backslashreplace")
        quoted = repr(text) + ("…" if len(payload) > QUOTE_BYTES else "")
        line = f"{self.name}: a message on {shown!r}: {problem}: {quoted}"
        if self.settings.bad == "error":
            raise InputError(line)
        self.bad += 1
        if self.bad <= BAD_SHOWN:
            _say(f"skipped {line}")
        if self.bad == BAD_SHOWN:
            _say("further bad messages are counted in the summary, not shown")


def _deep(payload: bytes) -> bool:
    """Whether the payload may be nested DEEP levels or more, json.loads's limit not far off."""
    return len(payload) >= DEEP and payload.count(b"[") + payload.count(b"{") >= DEEP


def _all_numbers(column: pa.Array) -> bool:
    """Every value there and finite, as _sample asks."""
    return column.null_count == 0 and bool(pc.all(pc.is_finite(column)).as_py())


def _all_text(column: pa.Array) -> bool:
    """Every value there and not empty, as _message asks of a key or a time in text."""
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


def _seconds(seconds: float | None) -> str:
    return f"{seconds:g}s"


def open_subscription(
    spec: Input, max_messages: int | None = None, until: float | None = None
) -> Subscription:
    subscription = Subscription(spec, max_messages, until)
    subscription.open()
    return subscription


# The output.


class Publisher:
    """Takes the rows of csv_sink steps (a RowSink) and publishes each on PREFIX/KEY."""

    def __init__(self, broker: Broker, key_column: str | None) -> None:
        self.broker = broker
        self.key_column = key_column
        self.published = 0
        self.acknowledged = 0
        self._connection = _Connection(broker, False)
        self._connection.client.on_publish = self._connection.guard(self._on_publish)
        # Rows wait in memory while the broker is away, and all are in flight at once.
        self._connection.client.max_queued_messages_set(0)
        self._connection.client.max_inflight_messages_set(0)
        self._acks = threading.Condition()
        self._topics: dict[str | None, str] = {}

    def open(self) -> None:
        self._connection.open()

    def __call__(self, step: Step, row: dict[str, Any]) -> None:
        payload = json.dumps({name: _plain(value) for name, value in row.items()}, default=str)
        key = None if self.key_column is None else str(row[self.key_column])
        self._send(self._topic(key), payload)

    def write_columns(self, columns: dict[str, list[Any]]) -> int:
        """Publishes each row of columns of the batch path (running.Run.columns_sink), as
        __call__ would the same row, each JSON object made by one pattern; returns the rows.
        The values are text, whole numbers and floats (an mqtt:// input's times are seconds or
        text)."""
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
