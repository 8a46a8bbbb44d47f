"""Brokers in a pipeline file: an mqtt:// (or mqtts://) input's subscription and an output's
topic prefix, checked as the file is loaded. The user name and password never come from the
pipeline file or the command line: from a credentials file it names, or from the environment."""

from __future__ import annotations

from collections.abc import Mapping
from pathlib import Path
from typing import Any

from ..errors import PipelineError
from .document import BROKER, CONNECTION_KEYS, BrokerInput, Connection, OutputTable
from .messages import validated
from .model import BAD_CHOICES as BAD_CHOICES
from .model import BARE_COLUMN, Broker, Fail, Input, Subscribe, check_columns
from .model import PASSWORD_VARIABLE as PASSWORD_VARIABLE
from .model import SECRET_KEYS as SECRET_KEYS
from .model import USER_VARIABLE as USER_VARIABLE

SCHEMES = {"mqtt": 1883, "mqtts": 8883}  # and their default ports
TOPIC_KEY = "$topic"
RECEIVED_TIME = "$received"
CLIENT_ID_BYTES = 65_535  # the longest client id MQTT carries, as UTF-8
# The columns the rows name them by.
TOPIC_COLUMN = "topic"
RECEIVED_COLUMN = "received"
# The keys of [input.mqtt] and [output.mqtt] (CONNECTION_KEYS), and of an mqtt:// [input].
BROKER_INPUT_KEYS = tuple(BrokerInput.model_fields)


def is_broker_url(text: str) -> bool:
    return any(text.startswith(f"{scheme}://") for scheme in SCHEMES)


# Loading from the pipeline file.


def load_input(table: BrokerInput | Mapping[str, Any], base: Path, fail: Fail) -> Input:
    """The [input] table of a pipeline whose input.path is an mqtt:// or mqtts:// URL."""
    if not isinstance(table, BrokerInput):
        table = validated(BrokerInput, table, ("input", BROKER), fail)
    broker = _broker(table.path, table.mqtt, base, "input", fail)
    if broker.client_id is None:
        raise fail(
            "input.mqtt.client_id",
            "missing: the broker keeps the messages of a persistent session under this name",
        )
    column, key_field, time_field = table.column, table.key, table.time
    key_is_topic, time_is_arrival = key_field == TOPIC_KEY, time_field == RECEIVED_TIME
    key_column = TOPIC_COLUMN if key_is_topic else key_field
    time_column = RECEIVED_COLUMN if time_is_arrival else time_field
    if column is None and (
        (key_field and not key_is_topic) or (time_field and not time_is_arrival)
    ):
        raise fail(
            "input.column",
            f'missing: messages of bare numbers have no fields (key may be "{TOPIC_KEY}", '
            f'time "{RECEIVED_TIME}")',
        )
    if time_is_arrival and table.time_unit is not None:
        raise fail("input.time_unit", f'"{RECEIVED_TIME}" is in seconds; leave time_unit out')
    named = [name for name in (column or BARE_COLUMN, key_column, time_column) if name is not None]
    check_columns(named, key_column, time_column, fail, f" (got {named})")
    subscribe = Subscribe(broker, table.bad, key_is_topic, time_is_arrival)
    return Input(
        "mqtt",
        None,
        column,
        key_column,
        time_column,
        table.late,
        mqtt=subscribe,
        time_unit=table.time_unit,
    )


def load_output(table: OutputTable, base: Path, fail: Fail) -> Broker:
    """The [output] table: path = "mqtt://HOST:PORT/PREFIX", its connection in [output.mqtt]."""
    return _broker(table.path, table.mqtt, base, "output", fail)


def output_from_command_line(url: str, configured: Broker | None) -> Broker:
    """The broker of --output URL, connected as [output.mqtt] says when the pipeline file has it."""

    def fail(key: str, problem: str) -> PipelineError:
        return PipelineError(f"--output: {problem}")

    if not is_broker_url(url):
        raise fail("", f"must be an mqtt:// or mqtts:// URL, got {_shown_url(url)!r}")
    broker = _broker(url, None, Path.cwd(), "output", fail)
    if configured is None:
        return broker
    return Broker(
        broker.tls,
        broker.host,
        broker.port,
        broker.topic,
        configured.client_id,
        configured.credentials,
        configured.ca_file,
        configured.cert_file,
        configured.key_file,
    )


def _shown_url(url: str) -> str:
    """The URL without what could be a password in it."""
    scheme, _, rest = url.partition("://")
    authority, slash, topic = rest.partition("/")
    return f"{scheme}://{authority.rpartition('@')[2]}{slash}{topic}" if _ else url


def _broker(url: str, options: Connection | None, base: Path, role: str, fail: Fail) -> Broker:
    where = f"{role}.path"
    scheme, _, rest = url.partition("://")
    authority, _, topic = rest.partition("/")
    if "@" in authority:
        # Not repeated in the message: what comes before "@" may be a password.
        raise fail(
            where,
            f"holds a user or password before '@': give them in a credentials file or in "
            f"{USER_VARIABLE} and {PASSWORD_VARIABLE}, never in the URL",
        )
    host, port = _host_port(authority, SCHEMES[scheme], where, fail)
    if role == "input":
        _check_filter(topic, where, fail)
    else:
        _check_prefix(topic, where, fail)
    settings = _connection(options, base, role, fail)
    return Broker(scheme == "mqtts", host, port, topic, **settings)


def _host_port(authority: str, default: int, where: str, fail: Fail) -> tuple[str, int]:
    if authority.startswith("["):  # an IPv6 address
        host, _, after = authority[1:].partition("]")
        port_text = after[1:] if after.startswith(":") else after
    else:
        host, colon, port_text = authority.partition(":")
        if not colon:
            port_text = ""
    if not host:
        raise fail(where, "names no host (mqtt://HOST:PORT/TOPIC)")
    if not port_text:
        return host, default
    if not port_text.isdigit() or not 0 < int(port_text) < 65536:
        raise fail(where, f"the port must be a number from 1 to 65535, got {port_text!r}")
    return host, int(port_text)


def _check_filter(topic: str, where: str, fail: Fail) -> None:
    if not topic:
        raise fail(where, "names no topic filter (mqtt://HOST:PORT/TOPIC-FILTER)")
    if "\0" in topic:
        raise fail(where, "the topic filter holds a NUL character")
    levels = topic.split("/")
    for number, level in enumerate(levels, 1):
        if ("+" in level and level != "+") or ("#" in level and level != "#"):
            raise fail(where, f"a wildcard must be a whole level of the topic filter: {level!r}")
        if level == "#" and number != len(levels):
            raise fail(where, "'#' must be the last level of the topic filter")


def _check_prefix(topic: str, where: str, fail: Fail) -> None:
    if not topic:
        raise fail(where, "names no topic prefix (mqtt://HOST:PORT/TOPIC-PREFIX)")
    if any(char in topic for char in "+#\0"):
        raise fail(where, "a topic to publish on cannot hold '+', '#' or NUL")


def _connection(options: Connection | None, base: Path, role: str, fail: Fail) -> dict[str, Any]:
    where = f"{role}.mqtt"
    if options is None:
        return {}
    settings: dict[str, Any] = {}
    for key in CONNECTION_KEYS:
        value = getattr(options, key)
        if value is None:
            continue
        if "\0" in value:
            raise fail(f"{where}.{key}", f"must be text, got {value!r}")
        if key == "client_id":
            size = len(value.encode("utf-8", "surrogatepass"))
            if size > CLIENT_ID_BYTES:
                raise fail(
                    f"{where}.{key}",
                    f"at most {CLIENT_ID_BYTES:,} bytes as UTF-8 (what MQTT carries), got {size:,}",
                )
            settings[key] = value
            continue
        path = base / value
        if path.is_dir():
            raise fail(f"{where}.{key}", f"a directory, not a file: {path}")
        if not path.is_file():
            raise fail(f"{where}.{key}", f"no such file: {path}")
        settings[key] = path
    if "key_file" in settings and "cert_file" not in settings:
        raise fail(f"{where}.key_file", "goes with cert_file (the client's certificate)")
    return settings
