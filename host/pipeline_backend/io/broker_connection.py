"""A connection to an MQTT broker, shared by the mqtt:// input and output: one paho client on
paho's network thread, reconnecting with backoff, its first fatal failure kept for the run.

The user name and password come from a credentials file that the pipeline file names, or from
the environment: never from the pipeline file or the command line. paho-mqtt (the host's [mqtt]
extra) is imported only when a broker is used.
"""

from __future__ import annotations

import os
import socket
import stat
import sys
import threading
import time
from collections.abc import Callable
from pathlib import Path
from typing import Any

from ..config.broker import PASSWORD_VARIABLE, USER_VARIABLE
from ..config.model import Broker
from ..errors import PROG, PipelineError, one_line
from .mqtt_wire import receiver_class

QOS = 1
KEEPALIVE = 30  # seconds
RECONNECT_DELAYS = (1, 30)  # seconds: the first, doubled up to the last
CONNECT_TIMEOUT = 30.0  # seconds for the first connection and subscription
POLL = 0.05  # seconds between looks at the stop conditions while no message comes
PROBE = 1.0  # seconds a lost connection's broker has to answer another (see _broker_is_up)
SESSION_TAKEN_OVER = 0x8E  # MQTT 5's reason for ending a connection whose client id another took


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


BAD_SHOWN = 5  # bad messages (and keys that cannot be topics) named on stderr; the rest counted


def say(message: str) -> None:
    """A line on stderr about the broker (an outage, a bad message), while the run goes on."""
    if sys.stderr is not None:
        print(f"{PROG}: {message}", file=sys.stderr, flush=True)


def tell_skipped(count: int, line: str, what: str) -> None:
    """Names the skipped item `line`, the `count`th of its kind, on stderr while it is one of
    the first BAD_SHOWN; at the last of those, says that further `what` are only counted."""
    if count <= BAD_SHOWN:
        say(f"skipped {line}")
    if count == BAD_SHOWN:
        say(f"further {what} are counted in the summary, not shown")


class Connection:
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
        why = f"{reason}"
        client_id = self.broker.client_id
        if client_id and reason.value == SESSION_TAKEN_OVER:
            why = (
                f"{reason}: another client with client id {client_id!r} connected to it, which "
                "ends this run's connection; give each run a client id of its own"
            )
        elif client_id and self._broker_is_up():
            # MQTT 3.1.1 gives no reason: the broker is up, so it closed the connection itself.
            why = (
                f"{reason}: the broker, still up, closed the connection, as it does when another "
                f"client connects with client id {client_id!r}; give each run a client id of its "
                "own"
            )
        say(
            f"lost the broker {self.broker.url} ({why}); reconnecting, "
            f"every {RECONNECT_DELAYS[0]} to {RECONNECT_DELAYS[1]} s"
        )

    def _broker_is_up(self) -> bool:
        """Whether the broker accepts a connection of another client at once, just after it
        closed this one. MQTT 3.1.1 gives no reason when a broker ends a connection: one that
        is still up has done so on purpose, as it does when another client connects with the
        same client id. Over plain TCP only, with a clean session of a client id of its own."""
        if self.broker.tls:
            return False
        body = (
            _text_field(b"MQTT") + bytes([4, 2, 0, 0]) + _text_field(os.urandom(8).hex().encode())
        )
        try:
            with socket.create_connection((self.broker.host, self.broker.port), PROBE) as probe:
                probe.settimeout(PROBE)
                probe.sendall(bytes([0x10, len(body)]) + body)
                answer = probe.recv(4)
                probe.sendall(b"\xe0\x00")  # DISCONNECT
        except OSError:
            return False
        return answer[:2] == b"\x20\x02"  # a CONNACK, whether or not the broker lets it in


def _no_delay(client: Any, userdata: Any, sock: Any) -> None:
    sock.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)


def _text_field(data: bytes) -> bytes:
    return len(data).to_bytes(2, "big") + data


def _text(path: Path | None) -> str | None:
    return None if path is None else str(path)
