"""A Mosquitto broker of the tests' own on a free loopback port, and a small publisher: for the
MQTT tests and the benchmark."""

import getpass
import json
import os
import shutil
import socket
import subprocess
import time
import uuid
from pathlib import Path

START_SECONDS = 10


def plain_env() -> dict[str, str]:
    """The environment without the sanitizer runtime that make test-asan preloads into the
    tests' processes, for the programs of the system (mosquitto, openssl) that the tests run."""
    return {k: v for k, v in os.environ.items() if k != "LD_PRELOAD"}


def free_port() -> int:
    with socket.socket() as probe:
        probe.bind(("127.0.0.1", 0))
        return probe.getsockname()[1]


def mosquitto_path() -> str | None:
    return shutil.which("mosquitto") or shutil.which("mosquitto", path="/usr/sbin:/usr/local/sbin")


class Mosquitto:
    """A broker on 127.0.0.1 that keeps its sessions across a restart (persistence on), with
    `settings` added to its configuration."""

    def __init__(self, directory: Path, settings: str = "") -> None:
        self.directory = directory
        self.port = free_port()
        self.config = directory / "mosquitto.conf"
        self.config.write_text(
            f"listener {self.port} 127.0.0.1\n"
            "allow_anonymous true\n"
            # Run as root, it would switch to the user "mosquitto", who cannot write here.
            f"user {getpass.getuser()}\n"
            "persistence true\n"
            f"persistence_location {directory}/\n"
            f"log_dest file {directory}/mosquitto.log\n"
            f"{settings}\n"
        )
        self.process: subprocess.Popen[bytes] | None = None

    @property
    def url(self) -> str:
        return f"mqtt://127.0.0.1:{self.port}"

    def start(self) -> None:
        env = plain_env()
        self.process = subprocess.Popen(
            [mosquitto_path() or "mosquitto", "-c", str(self.config)],
            stdout=subprocess.DEVNULL,
            stderr=subprocess.DEVNULL,
            env=env,
        )
        deadline = time.monotonic() + START_SECONDS
        while True:
            try:
                socket.create_connection(("127.0.0.1", self.port), timeout=1).close()
                return
            except OSError:
                if self.process.poll() is not None or time.monotonic() > deadline:
                    log = (self.directory / "mosquitto.log").read_text(errors="replace")
                    self.stop()
                    raise RuntimeError(
                        f"mosquitto did not start on port {self.port}: {log}"
                    ) from None
                time.sleep(0.05)

    def stop(self) -> None:
        """Stops the broker as a service manager would (SIGTERM): it saves its sessions."""
        if self.process is not None and self.process.poll() is None:
            self.process.terminate()
            try:
                self.process.wait(timeout=10)
            except subprocess.TimeoutExpired:
                self.process.kill()
                self.process.wait()
        self.process = None

    def restart(self) -> None:
        self.stop()
        self.start()


class Publisher:
    """A paho client that publishes on the broker and waits for QoS 1 acknowledgements."""

    def __init__(self, port: int, qos: int = 1) -> None:
        import paho.mqtt.client as paho

        self.qos = qos
        self.client = paho.Client(
            paho.CallbackAPIVersion.VERSION2,
            client_id=f"test-publisher-{uuid.uuid4().hex[:8]}",
            clean_session=False,
        )
        self.client.max_inflight_messages_set(0)
        self.client.max_queued_messages_set(0)
        self.client.reconnect_delay_set(1, 2)
        self.client.connect("127.0.0.1", port)
        self.client.loop_start()
        self.infos = []

    def send(self, topic: str, payload, retain: bool = False) -> None:
        if not isinstance(payload, bytes | str):
            payload = json.dumps(payload)
        self.infos.append(self.client.publish(topic, payload, self.qos, retain))

    def close(self, timeout: float = 30) -> None:
        deadline = time.monotonic() + timeout
        for info in self.infos:
            while not info.is_published() and time.monotonic() < deadline:
                time.sleep(0.01)
        self.client.disconnect()
        self.client.loop_stop()


class Collector:
    """A paho client subscribed to `topic`, keeping every message: (topic, JSON payload)."""

    def __init__(self, port: int, topic: str) -> None:
        import threading

        import paho.mqtt.client as paho

        self.messages: list[tuple[str, dict]] = []
        self.arrivals: list[float] = []
        self._subscribed = threading.Event()
        self.client = paho.Client(paho.CallbackAPIVersion.VERSION2)
        self.client.on_message = self._on_message
        self.client.on_subscribe = lambda *args: self._subscribed.set()
        self.client.connect("127.0.0.1", port)
        self.client.subscribe(topic, 1)
        self.client.loop_start()
        assert self._subscribed.wait(10), "the collector was not subscribed"

    def _on_message(self, client, userdata, message) -> None:
        self.arrivals.append(time.time())
        self.messages.append((message.topic, json.loads(message.payload)))

    def wait_for(self, count: int, timeout: float = 30) -> None:
        deadline = time.monotonic() + timeout
        while len(self.messages) < count and time.monotonic() < deadline:
            time.sleep(0.02)

    def close(self) -> None:
        self.client.disconnect()
        self.client.loop_stop()


# MQTT 3.1.1 packets written by hand, for a publisher and a subscriber that cost next to nothing
# (the benchmark's, so that neither is what it measures).


def _length(size: int) -> bytes:
    out = bytearray()
    while True:
        size, byte = divmod(size, 128)
        out.append(byte | (128 if size else 0))
        if not size:
            return bytes(out)


def _text(value: str) -> bytes:
    data = value.encode()
    return len(data).to_bytes(2, "big") + data


def publish_packet(topic: str, payload: bytes, qos: int = 0, mid: int = 0) -> bytes:
    body = _text(topic) + (mid.to_bytes(2, "big") if qos else b"") + payload
    return bytes([0x30 | qos << 1]) + _length(len(body)) + body


def raw_connect(port: int, client_id: str) -> socket.socket:
    """A connection with a clean session, its CONNACK read."""
    sock = socket.create_connection(("127.0.0.1", port))
    sock.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
    body = _text("MQTT") + bytes([4, 2]) + (60).to_bytes(2, "big") + _text(client_id)
    sock.sendall(b"\x10" + _length(len(body)) + body)
    ack = b""
    while len(ack) < 4:
        more = sock.recv(4 - len(ack))
        if not more:
            raise ConnectionError("the broker closed the connection")
        ack += more
    if ack[:2] != b"\x20\x02" or ack[3] != 0:
        raise ConnectionError(f"the broker refused the connection: {ack!r}")
    return sock


def raw_subscribe(sock: socket.socket, topic: str) -> bytes:
    """Subscribes with QoS 0; returns what came after the SUBACK."""
    body = (1).to_bytes(2, "big") + _text(topic) + b"\x00"
    sock.sendall(b"\x82" + _length(len(body)) + body)
    data = b""
    while len(data) < 5:
        data += sock.recv(65536)
    if data[:2] != b"\x90\x03":
        raise ConnectionError(f"the broker refused the subscription: {data[:5]!r}")
    return data[5:]
