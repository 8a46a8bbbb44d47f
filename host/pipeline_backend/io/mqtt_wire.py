"""The messages of a subscription read from the connection many at a time, in place of one
PUBLISH packet per pass of paho-mqtt's network loop.

paho-mqtt reads a packet with a system call for its first byte, more for its length and one for
the rest, and hands each message to the callback on its own: some 15 µs a message. A client made
by `receiver_class` reads the connection 64 KiB at a time into a buffer of its own and takes
every whole PUBLISH packet of QoS 0 or 1 at the front of that buffer in one pass, handing their
topics, payloads and packet ids to one call; it acknowledges those of QoS 1 in one write, as
sent by that call. Every other packet (the broker's answers, a retained message, a packet cut
by the buffer's end) goes through paho's own reading and callbacks, in the order it came.

It takes the place of paho-mqtt internals (`_create_socket`, `_packet_read`) as they are in
the version the host's [mqtt] extra pins (PAHO_VERSION); with any other, paho's own client
reads every message.
"""

from __future__ import annotations

import functools
import ssl
import struct
import time
from collections.abc import Callable
from typing import Any

PAHO_VERSION = "2.2.0"
RECEIVE_BYTES = 1 << 16
PUBLISH = 0x30
PUBACK = 0x40
# The fixed header's flags of a PUBLISH this reads: retain off, QoS 0 or 1, DUP either way.
BULK_FLAGS = {0x00, 0x02, 0x08, 0x0A}
LENGTH_BYTES = 4  # the most a packet's remaining length takes

# topics, payloads, and the packet ids of those sent with QoS 1 (0 for QoS 0); returns the ids
# to acknowledge.
Take = Callable[[list[bytes], list[bytes], list[int]], list[int]]


class BufferedSocket:
    """A connected socket (or TLS socket) whose reads come from a buffer filled RECEIVE_BYTES at
    a time; `pending()` tells paho's loop that buffered bytes are there to read without waiting
    on the socket. Everything else is the socket's own."""

    def __init__(self, sock: Any) -> None:
        self._sock = sock
        self.data = b""
        self.at = 0

    def __getattr__(self, name: str) -> Any:
        return getattr(self._sock, name)

    def fill(self) -> int:
        """Reads what the socket has after the buffered bytes; raises as socket.recv does
        (BlockingIOError: nothing yet). Returns the bytes read: 0 at the connection's end."""
        more = self._sock.recv(RECEIVE_BYTES)
        self.data = self.data[self.at :] + more
        self.at = 0
        return len(more)

    def recv(self, size: int) -> bytes:
        if self.at >= len(self.data):
            return self._sock.recv(size)  # type: ignore[no-any-return]
        piece = self.data[self.at : self.at + size]
        self.at += len(piece)
        return piece

    def buffered(self) -> int:
        return len(self.data) - self.at

    def pending(self) -> int:
        inner = getattr(self._sock, "pending", None)
        return self.buffered() + (inner() if inner is not None else 0)


def publishes(data: bytes, at: int) -> tuple[int, list[bytes], list[bytes], list[int]]:
    """The whole PUBLISH packets (QoS 0 or 1, not retained) from `at` on: where the first other
    packet starts (or one cut short, or the end), their topics, payloads and packet ids (0 for
    QoS 0). A malformed packet is left where it is, for paho to refuse."""
    topics: list[bytes] = []
    payloads: list[bytes] = []
    ids: list[int] = []
    end = len(data)
    while at < end:
        first = data[at]
        if first & 0xF0 != PUBLISH or first & 0x0F not in BULK_FLAGS:
            break
        length = shift = 0
        body = at + 1
        while body < end and body - at <= LENGTH_BYTES:
            byte = data[body]
            body += 1
            length |= (byte & 0x7F) << shift
            shift += 7
            if not byte & 0x80:
                break
        else:
            break  # the length is cut short, or longer than it may be
        stop = body + length
        qos = (first >> 1) & 0x03
        if stop > end or length < 2:
            break
        (topic_length,) = struct.unpack_from(">H", data, body)
        start = body + 2 + topic_length + 2 * qos
        if start > stop:
            break
        topics.append(data[body + 2 : body + 2 + topic_length])
        ids.append(struct.unpack_from(">H", data, start - 2)[0] if qos else 0)
        payloads.append(data[start:stop])
        at = stop
    return at, topics, payloads, ids


def acknowledgements(ids: list[int]) -> bytes:
    """The PUBACK packets of these packet ids, one after another."""
    return struct.pack(f">{len(ids)}I", *((PUBACK << 24) | (2 << 16) | mid for mid in ids))


@functools.cache
def receiver_class(paho: Any, version: str) -> type:
    """A paho-mqtt Client whose `take` (set on each client) is handed the PUBLISH packets read
    in bulk; paho's own Client for a paho-mqtt `version` other than PAHO_VERSION. Made once
    paho-mqtt is imported (see mqtt._paho)."""
    if version != PAHO_VERSION:
        return paho.Client  # type: ignore[no-any-return]

    class Receiver(paho.Client):  # type: ignore[misc]
        take: Take | None = None

        def _create_socket(self) -> Any:
            return BufferedSocket(super()._create_socket())

        def _packet_read(self) -> Any:
            sock = self._sock
            if (
                self.take is None
                or not isinstance(sock, BufferedSocket)
                or self._in_packet["command"] != 0  # paho is part way through a packet
            ):
                return super()._packet_read()
            if not sock.buffered():
                try:
                    if not sock.fill():
                        return paho.MQTT_ERR_CONN_LOST
                except (BlockingIOError, ssl.SSLWantReadError):
                    return paho.MQTT_ERR_AGAIN
                except OSError:
                    return super()._packet_read()  # which meets the same failure and says so
            at, topics, payloads, ids = publishes(sock.data, sock.at)
            if not topics:
                # Another kind of packet, or one cut by the buffer's end: paho reads it.
                return super()._packet_read()
            sock.at = at
            with self._msgtime_mutex:
                self._last_bytes_received = time.monotonic()  # paho's clock for keepalive
            acknowledged = [mid for mid in self.take(topics, payloads, ids) or () if mid]
            if acknowledged:
                return self._packet_queue(PUBACK, acknowledgements(acknowledged), 0, 0)
            return paho.MQTT_ERR_SUCCESS

    return Receiver
