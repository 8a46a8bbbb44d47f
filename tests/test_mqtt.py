"""mqtt:// inputs and outputs against a real Mosquitto broker of the test's own: the rows of a
live stream equal those of the same samples from a file, through a broker restart, bad messages,
stops, and back out on an output topic."""

import _thread
import csv
import io
import json
import os
import random
import signal
import subprocess
import sys
import threading
import time
from contextlib import closing
from pathlib import Path

import pytest
from cli_helpers import keyed_pipeline, read_csv, run_cli, write
from mqtt_broker import Collector, Publisher, free_port, plain_env, publish_packet, raw_connect

SENSORS = ("a", "b", "c", "d")


def samples(count, seed=7):
    """Rows of four sensors, times whole seconds, in the order they are sent."""
    rng = random.Random(seed)
    return [
        {"t": i, "sensor": rng.choice(SENSORS), "value": round(rng.uniform(-50, 50), 3)}
        for i in range(count)
    ]


def live_pipeline(url, client_id="runner", **options):
    """keyed_pipeline over the broker's plant/+/temperature, with a persistent session."""
    return keyed_pipeline(
        f"{url}/plant/+/temperature",
        input_extra=f'[input.mqtt]\nclient_id = "{client_id}"\n',
        **options,
    )


def file_rows(tmp_path, rows, **options):
    """The CSV a run over the same rows as a JSON-lines file writes."""
    folder = tmp_path / "from_file"
    write(folder / "samples.jsonl", "".join(json.dumps(row) + "\n" for row in rows))
    write(folder / "p.toml", keyed_pipeline("samples.jsonl", **options))
    result = run_cli("run", folder / "p.toml", cwd=folder)
    assert result.returncode == 0, result.stderr
    return (folder / "out.csv").read_bytes()


def read_csv_bytes(data):
    return list(csv.reader(io.StringIO(data.decode())))


def start(pipeline, *args, cwd, env=None):
    """Starts a run and waits for it to listen; its first line on stderr says it does."""
    process = subprocess.Popen(
        [sys.executable, "-m", "pipeline_backend", "run", str(pipeline), *map(str, args)],
        cwd=cwd,
        stdout=subprocess.PIPE,
        stderr=subprocess.PIPE,
        text=True,
        env=env,
    )
    first = process.stderr.readline()
    if "listening on" not in first:
        process.kill()
        out, err = process.communicate()
        pytest.fail(f"the run did not start listening: {first}{err}{out}")
    return process


def finish(process, timeout=60):
    try:
        out, err = process.communicate(timeout=timeout)
    except subprocess.TimeoutExpired:
        process.kill()
        out, err = process.communicate()
        pytest.fail(f"the run did not end within {timeout} s: {out}{err}")
    return process.returncode, out, err


def send(port, rows, qos=1):
    publisher = Publisher(port, qos)
    for row in rows:
        publisher.send(f"plant/{row['sensor']}/temperature", row)
    publisher.close()


@pytest.fixture
def folder(tmp_path):
    return tmp_path / "live"


def test_a_keyed_stream_gives_the_rows_of_the_same_samples_from_a_file(tmp_path, folder, mosquitto):
    rows = samples(200)
    write(folder / "p.toml", live_pipeline(mosquitto.url, chunk_size=3, window=5))
    process = start(folder / "p.toml", "--max-messages", len(rows), cwd=folder)
    send(mosquitto.port, rows)
    status, out, err = finish(process)
    assert status == 0, err
    assert f"200 messages from {mosquitto.url}/plant/+/temperature" in out
    assert "stopped by --max-messages 200" in out
    assert (folder / "out.csv").read_bytes() == file_rows(tmp_path, rows, chunk_size=3, window=5)


@pytest.mark.parametrize("qos", [0, 1])
def test_a_burst_read_many_at_a_time_gives_the_rows_of_the_same_samples_from_a_file(
    tmp_path, folder, mosquitto, qos
):
    """Messages written at once: read from the connection many at a time (packets cut by the
    buffer's end among them) and decoded a batch at a time. Of QoS 1, fewer than the 1,000 the
    broker queues for a client beyond the 20 in flight (it drops the rest)."""
    rows = samples(3000 if qos == 0 else 900)
    write(folder / "p.toml", live_pipeline(mosquitto.url, f"burst-{qos}", chunk_size=3, window=5))
    process = start(folder / "p.toml", "--max-messages", len(rows), cwd=folder)
    packets = [
        publish_packet(f"plant/{row['sensor']}/temperature", json.dumps(row).encode(), qos, i + 1)
        for i, row in enumerate(rows)
    ]
    with closing(raw_connect(mosquitto.port, f"burst-publisher-{qos}")) as sock:
        sock.sendall(b"".join(packets))
        acknowledged = 0
        while qos and acknowledged < 4 * len(rows):  # a PUBACK is 4 bytes
            acknowledged += len(sock.recv(1 << 16))
    status, out, err = finish(process)
    assert status == 0, err
    assert (folder / "out.csv").read_bytes() == file_rows(tmp_path, rows, chunk_size=3, window=5)


def test_a_broker_restart_loses_nothing(tmp_path, folder, mosquitto):
    rows = samples(120)
    write(folder / "p.toml", live_pipeline(mosquitto.url))
    process = start(folder / "p.toml", "--max-messages", len(rows), cwd=folder)
    send(mosquitto.port, rows[:60])
    time.sleep(0.3)
    mosquitto.restart()
    # Sent before the run is back (it waits a second first): the broker holds them for its
    # session.
    send(mosquitto.port, rows[60:])
    status, out, err = finish(process)
    assert status == 0, err
    outages = [line for line in err.splitlines() if "lost the broker" in line]
    assert len(outages) == 1, err
    assert (folder / "out.csv").read_bytes() == file_rows(tmp_path, rows)


def test_a_client_taking_the_runs_client_id_is_named_as_the_cause(folder, mosquitto):
    # MQTT 3.1.1 gives no reason: the broker just closes the run's connection.
    write(folder / "p.toml", live_pipeline(mosquitto.url, "shared-id"))
    process = start(folder / "p.toml", cwd=folder)
    with closing(raw_connect(mosquitto.port, "shared-id")):
        line = process.stderr.readline()
    process.send_signal(signal.SIGTERM)
    status, out, err = finish(process)
    assert status == 0, err
    assert line.startswith(f"pipeline-backend: lost the broker {mosquitto.url}/plant/+/")
    assert "as it does when another client connects with client id 'shared-id'" in line, line


def test_a_broker_that_goes_down_is_not_blamed_on_another_client(folder, mosquitto):
    write(folder / "p.toml", live_pipeline(mosquitto.url, "alone"))
    process = start(folder / "p.toml", cwd=folder)
    mosquitto.stop()
    line = process.stderr.readline()
    process.send_signal(signal.SIGTERM)
    finish(process)
    assert "lost the broker" in line and "another client" not in line, line


@pytest.mark.parametrize("stop", [signal.SIGTERM, signal.SIGINT], ids=["SIGTERM", "Ctrl-C"])
def test_messages_held_while_the_run_is_away_come_to_the_next_run(folder, mosquitto, stop):
    """SIGTERM or Ctrl-C ends a run with whole rows and its summary; the broker keeps the
    session."""
    write(folder / "p.toml", live_pipeline(mosquitto.url, f"runner-{stop.name}", chunk_size=1))
    process = start(folder / "p.toml", cwd=folder)
    rows = samples(35)
    send(mosquitto.port, rows[:20])
    deadline = time.monotonic() + 30
    out_csv = folder / "out.csv"
    while (not out_csv.exists() or len(read_csv(out_csv)) < 21) and time.monotonic() < deadline:
        time.sleep(0.05)
    process.send_signal(stop)
    status, out, err = finish(process)
    assert status == 0, err
    assert "20 messages from" in out and f"stopped by {stop.name}" in out
    send(mosquitto.port, rows[20:])  # to the session, while no run is there
    later = folder / "later"
    write(later / "p.toml", live_pipeline(mosquitto.url, f"runner-{stop.name}", chunk_size=1))
    status, out, err = finish(start(later / "p.toml", "--max-messages", 15, cwd=later))
    assert status == 0, err
    assert [row[0] for row in read_csv(later / "out.csv")[1:]] == [
        row["sensor"] for row in rows[20:]
    ]


class _Listening(io.StringIO):
    """A stderr that tells when the run has subscribed: messages sent before would be lost."""

    def __init__(self):
        super().__init__()
        self.subscribed = threading.Event()

    def write(self, text):
        if "listening on" in text:
            self.subscribed.set()
        return super().write(text)


def test_a_keyboard_interrupt_ends_a_python_api_run_with_what_it_took(
    folder, mosquitto, monkeypatch
):
    """Ctrl-C in a notebook: the run returns with the rows of the messages it took written,
    and leaves the process's signal handlers as they were."""
    from pipeline_backend import api

    write(folder / "p.toml", live_pipeline(mosquitto.url, "api", chunk_size=1))
    out_csv = folder / "out.csv"
    stderr = _Listening()
    monkeypatch.setattr(sys, "stderr", stderr)

    def send_then_interrupt():
        stderr.subscribed.wait(60)
        send(mosquitto.port, samples(12))
        deadline = time.monotonic() + 30
        while not out_csv.exists() or len(read_csv(out_csv)) < 13:
            if time.monotonic() > deadline:
                break
            time.sleep(0.05)
        _thread.interrupt_main()

    # Ctrl-C as a notebook has it (an earlier test in this process may have left another
    # handler in place, which the simulated interrupt would call instead).
    before = signal.signal(signal.SIGINT, signal.default_int_handler)
    try:
        handlers = signal.getsignal(signal.SIGINT), signal.getsignal(signal.SIGTERM)
        sender = threading.Thread(target=send_then_interrupt)
        sender.start()
        try:
            result = api.run(folder / "p.toml")
        finally:
            sender.join()
        assert result.samples == 12 and len(read_csv(out_csv)) == 13
        assert (signal.getsignal(signal.SIGINT), signal.getsignal(signal.SIGTERM)) == handlers
    finally:
        signal.signal(signal.SIGINT, before)


def test_ctrl_c_stops_a_live_input_wherever_the_run_is():
    """Not only while it waits for messages: an interrupt that comes while a chunk is computed
    or written stops the input too; a second one interrupts, and the handler is put back."""
    from pipeline_backend.stopping import stopped_by_signals

    class Live:
        stoppable = True
        stopped_by = None

        def stop(self, why):
            self.stopped_by = why

    live = Live()
    before = signal.signal(signal.SIGINT, signal.default_int_handler)
    try:
        with stopped_by_signals(live, (signal.SIGINT,)):
            signal.raise_signal(signal.SIGINT)
            assert live.stopped_by == "SIGINT"
            with pytest.raises(KeyboardInterrupt):
                signal.raise_signal(signal.SIGINT)
        assert signal.getsignal(signal.SIGINT) is signal.default_int_handler
    finally:
        signal.signal(signal.SIGINT, before)


BAD = [
    (b"not json", "not JSON"),
    (b"[1, 2]", "not a JSON object"),
    (b'{"sensor": "a", "t": 1}', "no number in 'value'"),
    (b'{"sensor": "a", "value": "1.5", "t": 1}', "no number in 'value'"),
    (b'{"sensor": "a", "value": true, "t": 1}', "no number in 'value'"),
    (b'{"sensor": "a", "value": NaN, "t": 1}', "not JSON"),
    (b'{"sensor": "a", "value": 1e309, "t": 1}', "no number in 'value'"),
    (b'{"sensor": "", "value": 1, "t": 1}', "no text in 'sensor'"),
    (b'{"sensor": "a", "value": 1, "t": "12:00"}', "no time in 't'"),
    (b"\xff\xfe", "not UTF-8 text"),
    (b'{"sensor": "\\ud800", "value": 1, "t": 1}', "'sensor' holds a lone surrogate"),
    (b'{"sensor": "a", "value": 1, "t": 1, "x": ' + b"[" * 5000 + b"]" * 5000 + b"}", "nested"),
]


def test_bad_messages_are_skipped_counted_and_the_first_quoted(tmp_path, folder, mosquitto):
    good = samples(40)
    write(folder / "p.toml", live_pipeline(mosquitto.url))
    total = len(good) + len(BAD)
    process = start(folder / "p.toml", "--max-messages", total, cwd=folder)
    publisher = Publisher(mosquitto.port)
    publisher.send("plant/a/temperature", good[0])  # the first time is a number
    for row, (payload, _) in zip(good[1:], BAD, strict=False):
        publisher.send("plant/x/temperature", payload)
        publisher.send(f"plant/{row['sensor']}/temperature", row)
    for row in good[len(BAD) + 1 :]:
        publisher.send(f"plant/{row['sensor']}/temperature", row)
    publisher.close()
    status, out, err = finish(process)
    assert status == 0, err
    assert f"{len(BAD)} bad messages skipped" in out
    quoted = [line for line in err.splitlines() if "skipped" in line]
    assert len(quoted) == 5
    for line, (_, problem) in zip(quoted, BAD, strict=False):
        assert f"a message on 'plant/x/temperature': {problem}" in line, line
    assert "further bad messages are counted in the summary" in err
    assert (folder / "out.csv").read_bytes() == file_rows(tmp_path, good)


def test_bad_error_ends_the_run_at_the_first_bad_message(folder, mosquitto):
    write(
        folder / "p.toml",
        live_pipeline(mosquitto.url).replace("[input.mqtt]", 'bad = "error"\n[input.mqtt]'),
    )
    process = start(folder / "p.toml", cwd=folder)
    send(mosquitto.port, samples(3))
    publisher = Publisher(mosquitto.port)
    publisher.send("plant/a/temperature", b"{oops")
    publisher.close()
    status, out, err = finish(process)
    assert status == 1
    assert (
        err.strip()
        .splitlines()[-1]
        .startswith(
            f"pipeline-backend: error: {mosquitto.url}/plant/+/temperature: a message on "
            "'plant/a/temperature': not JSON"
        )
    ), err
    assert "Traceback" not in err


def test_topic_keys_bare_numbers_arrival_times_and_no_retained_message(folder, mosquitto):
    write(
        folder / "p.toml",
        f"""chunk_size = 2
[input]
path = "{mosquitto.url}/sensors/#"
key = "$topic"
time = "$received"
[input.mqtt]
client_id = "bare"
[[steps]]
op = "average"
[[steps]]
op = "csv_sink"
handle = "csv://out.csv"
""",
    )
    # A topic's last message, which the broker keeps and sends on subscribing: not a sample.
    retained = Publisher(mosquitto.port)
    retained.send("sensors/a", "99", retain=True)
    retained.close()
    before = time.time()
    process = start(folder / "p.toml", "--max-messages", 6, cwd=folder)
    publisher = Publisher(mosquitto.port)
    for topic, value in [("sensors/a", 1), ("sensors/b/x", 10), ("sensors/a", 2.5)] * 2:
        publisher.send(topic, str(value))
    publisher.close()
    status, out, err = finish(process)
    assert status == 0, err
    assert "1 retained messages (a topic's last, kept by the broker) left out" in out
    header, *rows = read_csv(folder / "out.csv")
    assert header == ["topic", "sample", "received", "mean", "se", "standardError"]
    assert [(topic, sample, mean) for topic, sample, _, mean, *_ in rows] == [
        ("sensors/a", "2", "1.75"),
        ("sensors/b/x", "2", "10.0"),
        ("sensors/a", "4", "1.75"),
    ]
    received = [float(row[2]) for row in rows]
    assert before <= received[0] <= received[2] <= time.time()


@pytest.mark.parametrize("engine", ["auto", "ops"])  # a table of rows at a time, or each row
def test_the_output_topic_gets_every_row_once_in_order_per_key(tmp_path, folder, mosquitto, engine):
    rows = samples(150)
    collector = Collector(mosquitto.port, "stats/#")
    write(folder / "p.toml", live_pipeline(mosquitto.url, chunk_size=2, window=4))
    process = start(
        folder / "p.toml",
        "--max-messages",
        len(rows),
        "--output",
        f"{mosquitto.url}/stats",
        "--engine",
        engine,
        cwd=folder,
    )
    send(mosquitto.port, rows)
    status, out, err = finish(process)
    assert status == 0, err
    assert not (folder / "out.csv").exists()
    header, *expected = read_csv_bytes(file_rows(tmp_path, rows, chunk_size=2, window=4))
    assert f"{len(expected)} rows written" in out
    assert f"engine: {'ops' if engine == 'ops' else 'batch'}" in out
    collector.wait_for(len(expected))
    collector.close()
    published = [(topic, [str(row[name]) for name in header]) for topic, row in collector.messages]
    assert sorted(published, key=lambda item: item[1][0]) == sorted(
        ((f"stats/{row[0]}", row) for row in expected), key=lambda item: item[1][0]
    )
    for sensor in SENSORS:  # in order, per key
        assert [row for topic, row in published if topic == f"stats/{sensor}"] == [
            row for row in expected if row[0] == sensor
        ]


def test_an_output_in_the_pipeline_file_takes_the_rows_of_a_sink_without_a_file(
    tmp_path, mosquitto
):
    rows = [{"sensor": "a", "value": 1.5}, {"sensor": "b/c", "value": 2.0}]
    write(tmp_path / "in.jsonl", "".join(json.dumps(row) + "\n" for row in rows))
    write(
        tmp_path / "p.toml",
        f"""chunk_size = 1
[input]
path = "in.jsonl"
column = "value"
key = "sensor"
[[steps]]
op = "average"
[[steps]]
op = "csv_sink"
[output]
path = "{mosquitto.url}/stats"
""",
    )
    collector = Collector(mosquitto.port, "stats/#")
    result = run_cli("run", tmp_path / "p.toml", cwd=tmp_path)
    assert result.returncode == 0, result.stderr
    assert f"mqtt: 2 rows published to {mosquitto.url}/stats/KEY" in result.stdout
    collector.wait_for(2)
    collector.close()
    assert collector.messages == [
        ("stats/a", {"sensor": "a", "sample": 1, "mean": 1.5, "se": 0.0, "standardError": 0.0}),
        ("stats/b/c", {"sensor": "b/c", "sample": 1, "mean": 2.0, "se": 0.0, "standardError": 0.0}),
    ]


@pytest.mark.parametrize("engine", ["auto", "ops"])
def test_rows_of_keys_that_cannot_be_topics_are_skipped_and_counted(tmp_path, mosquitto, engine):
    keys = ["a", "b+c", "#", "k" * 70_000]
    write(
        tmp_path / "in.jsonl", "".join(json.dumps({"sensor": k, "value": 1}) + "\n" for k in keys)
    )
    text = 'chunk_size = 1\n[input]\npath = "in.jsonl"\ncolumn = "value"\nkey = "sensor"\n'
    steps = '[[steps]]\nop = "average"\n[[steps]]\nop = "csv_sink"\nhandle = "csv://s.csv"\n'
    write(tmp_path / "p.toml", text + steps)
    collector = Collector(mosquitto.port, "stats/#")
    url = f"{mosquitto.url}/stats"
    result = run_cli("run", "p.toml", "--output", url, "--engine", engine, cwd=tmp_path)
    assert result.returncode == 0, result.stderr
    assert f"mqtt: 1 row published to {url}/KEY; 3 rows of 3 keys skipped" in result.stdout
    lines = result.stderr.splitlines()
    assert len(lines) == 3 and all(
        line.startswith(f"pipeline-backend: skipped {url}") for line in lines
    )
    assert "'b+c': it cannot be part of a topic" in lines[0]
    assert "its topic is longer than MQTT carries (65,535 bytes as UTF-8)" in lines[2]
    collector.wait_for(1)
    collector.close()
    assert [topic for topic, _ in collector.messages] == ["stats/a"]


@pytest.mark.parametrize("via", ["command", "api"])
def test_a_file_published_to_a_broker_takes_the_batch_path(tmp_path, mosquitto, via):
    rows = samples(40)
    write(tmp_path / "in.jsonl", "".join(json.dumps(row) + "\n" for row in rows))
    pipeline = keyed_pipeline("in.jsonl", chunk_size=3, window=4)
    write(tmp_path / "p.toml", pipeline + f'[output]\npath = "{mosquitto.url}/stats"\n')
    collector = Collector(mosquitto.port, "stats/#")
    if via == "command":
        result = run_cli("run", tmp_path / "p.toml", cwd=tmp_path)
        assert result.returncode == 0, result.stderr
        assert "engine: batch" in result.stdout
    else:
        import pipeline_backend as pb

        assert pb.run(tmp_path / "p.toml").engine == "batch"
    header, *expected = read_csv_bytes(file_rows(tmp_path, rows, chunk_size=3, window=4))
    collector.wait_for(len(expected))
    collector.close()
    published = sorted([str(row[name]) for name in header] for _, row in collector.messages)
    assert published == sorted(expected)
    assert not (tmp_path / "out.csv").exists()


def test_a_broker_that_is_not_there_is_one_line(tmp_path):
    port = free_port()
    write(tmp_path / "p.toml", live_pipeline(f"mqtt://127.0.0.1:{port}"))
    result = run_cli("run", tmp_path / "p.toml", cwd=tmp_path)
    assert result.returncode == 1
    assert result.stderr == (
        f"pipeline-backend: error: cannot connect to the broker mqtt://127.0.0.1:{port}/plant/+/"
        "temperature: [Errno 111] Connection refused\n"
    )


def test_until_ends_a_quiet_run(folder, mosquitto):
    write(folder / "p.toml", live_pipeline(mosquitto.url))
    status, out, err = finish(start(folder / "p.toml", "--until", "0.5s", cwd=folder))
    assert status == 0, err
    assert "0 messages from" in out and "stopped by --until 0.5s" in out


SECRET = "hunter2"
CLIENT = '[input.mqtt]\nclient_id = "x"\n'


@pytest.mark.parametrize(
    ("path", "extra", "args", "status", "message"),
    [
        pytest.param(
            "mqtt://127.0.0.1/t",
            f'{CLIENT}password = "{SECRET}"',
            [],
            1,
            "input.mqtt.password: never in the pipeline file",
            id="password-in-file",
        ),
        pytest.param(
            f"mqtt://bob:{SECRET}@127.0.0.1/t",
            CLIENT,
            [],
            1,
            "input.path: holds a user or password before '@'",
            id="password-in-url",
        ),
        pytest.param(
            "mqtt://127.0.0.1/t",
            CLIENT,
            ["--output", f"mqtt://bob:{SECRET}@127.0.0.1/x"],
            1,
            "--output: holds a user or password before '@'",
            id="password-in-output-url",
        ),
        pytest.param(
            "mqtt://127.0.0.1/t", "", [], 1, "input.mqtt.client_id: missing", id="no-client-id"
        ),
        pytest.param(
            "mqtt://127.0.0.1/a/#/b", CLIENT, [], 1, "'#' must be the last level", id="hash"
        ),
        pytest.param(
            "mqtt://127.0.0.1/a+/b",
            CLIENT,
            [],
            1,
            "a wildcard must be a whole level of the topic filter: 'a+'",
            id="plus-in-level",
        ),
        pytest.param(
            "mqtt://127.0.0.1:70000/t",
            CLIENT,
            [],
            1,
            "the port must be a number from 1 to 65535, got '70000'",
            id="port",
        ),
        pytest.param(
            "mqtt://127.0.0.1/t",
            CLIENT,
            ["--output", "mqtt://127.0.0.1/a/+"],
            1,
            "--output: a topic to publish on cannot hold '+', '#' or NUL",
            id="output-wildcard",
        ),
        pytest.param(
            "mqtts://127.0.0.1/t",
            f'{CLIENT}ca_file = "missing.pem"',
            [],
            1,
            "input.mqtt.ca_file: no such file",
            id="ca-file",
        ),
        pytest.param(
            "mqtt://127.0.0.1/t",
            f'{CLIENT}credentials = "."',
            [],
            1,
            "input.mqtt.credentials: a directory, not a file: ",
            id="credentials-a-directory",
        ),
        pytest.param(
            "mqtt://127.0.0.1/t",
            f'bad = "maybe"\n{CLIENT}',
            [],
            1,
            "input.bad: must be one of skip, error, got 'maybe'",
            id="bad",
        ),
        pytest.param(
            "mqtt://127.0.0.1/t",
            CLIENT,
            ["--workers", "2"],
            2,
            "mqtt:// inputs and outputs run in one process",
            id="workers",
        ),
        pytest.param(
            "samples.csv",
            "",
            ["--max-messages", "5"],
            2,
            "--max-messages and --until stop an mqtt:// input",
            id="max-messages-on-a-file",
        ),
        pytest.param(
            "samples.csv",
            "",
            ["--output", "stats.xlsx"],
            1,
            "stats.xlsx: the name must end in one of",
            id="output-neither-a-broker-nor-a-file-format",
        ),
        pytest.param(
            "mqtt://127.0.0.1/t",
            f'[output]\npath = "mqtt://127.0.0.1/x"\n[output.mqtt]\nclient_id = "x"\n{CLIENT}',
            [],
            1,
            "output.mqtt.client_id: client id 'x' is the input's too",
            id="one-client-id-twice",
        ),
        pytest.param(
            "mqtt://127.0.0.1/t",
            f'[input.mqtt]\nclient_id = "{"x" * 70_000}"\n',
            [],
            1,
            "input.mqtt.client_id: at most 65,535 bytes as UTF-8 (what MQTT carries), got 70,000",
            id="client-id-too-long",
        ),
        pytest.param(
            "samples.csv",
            '[output]\npath = "mqtt://127.0.0.1/x"\nwhere = 1\n',
            [],
            1,
            "output.where: unknown key (expected path, mqtt)",
            id="output-table",
        ),
    ],
)
def test_broker_settings_are_checked_before_connecting(
    tmp_path, path, extra, args, status, message
):
    write(tmp_path / "p.toml", keyed_pipeline(path, input_extra=extra))
    result = run_cli("run", tmp_path / "p.toml", *args, cwd=tmp_path)
    assert result.returncode == status
    assert message in result.stderr, result.stderr
    assert len(result.stderr.splitlines()) == 1
    assert SECRET not in result.stderr


def test_the_user_and_password_come_from_a_file_or_the_environment(tmp_path, mosquitto):
    mosquitto.stop()
    passwords = tmp_path / "passwords"
    subprocess.run(
        ["mosquitto_passwd", "-c", "-b", passwords, "sensor", SECRET], check=True, env=plain_env()
    )
    with mosquitto.config.open("a") as config:
        config.write(f"allow_anonymous false\npassword_file {passwords}\n")
    text = mosquitto.config.read_text().replace("allow_anonymous true\n", "")
    mosquitto.config.write_text(text)
    mosquitto.start()
    credentials = write(tmp_path / "credentials", f"sensor\n{SECRET}\n")
    os.chmod(credentials, 0o600)

    def run(table, env):
        write(
            tmp_path / "p.toml",
            live_pipeline(mosquitto.url).replace("[input.mqtt]\n", f"[input.mqtt]\n{table}"),
        )
        return run_cli("run", tmp_path / "p.toml", "--until", "0.2s", cwd=tmp_path, env=env)

    plain = {k: v for k, v in os.environ.items() if not k.startswith("PIPELINE_BACKEND_MQTT")}
    from_env = dict(
        plain, PIPELINE_BACKEND_MQTT_USER="sensor", PIPELINE_BACKEND_MQTT_PASSWORD=SECRET
    )
    assert run("", from_env).returncode == 0
    assert run('credentials = "credentials"\n', plain).returncode == 0
    refused = run("", dict(from_env, PIPELINE_BACKEND_MQTT_PASSWORD="wrong"))
    assert refused.returncode == 1
    assert "the broker refused the connection: Not authorized" in refused.stderr
    os.chmod(credentials, 0o644)
    exposed = run('credentials = "credentials"\n', plain)
    assert exposed.returncode == 1 and "others may read it" in exposed.stderr
    assert SECRET not in refused.stderr + exposed.stderr


@pytest.fixture
def tls_broker(tmp_path, mosquitto):
    """The test's broker with a TLS listener too, whose certificate (for 127.0.0.1 only) a CA
    of the test's own signed: (its port, the CA's certificate)."""
    certs = tmp_path / "certs"
    certs.mkdir()

    def openssl(*args):
        subprocess.run(
            ["openssl", *args], cwd=certs, check=True, capture_output=True, env=plain_env()
        )

    key = ["-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes"]
    openssl(
        "req",
        "-x509",
        *key,
        "-keyout",
        "ca.key",
        "-out",
        "ca.pem",
        "-days",
        "2",
        "-subj",
        "/CN=test CA",
    )
    openssl("req", *key, "-keyout", "server.key", "-out", "server.csr", "-subj", "/CN=broker")
    write(certs / "san.txt", "subjectAltName=IP:127.0.0.1\n")
    openssl(
        "x509",
        "-req",
        "-in",
        "server.csr",
        "-CA",
        "ca.pem",
        "-CAkey",
        "ca.key",
        "-CAcreateserial",
        "-out",
        "server.pem",
        "-days",
        "2",
        "-extfile",
        "san.txt",
    )
    port = free_port()
    mosquitto.stop()
    with mosquitto.config.open("a") as config:
        config.write(
            f"listener {port} 127.0.0.1\ncertfile {certs / 'server.pem'}\n"
            f"keyfile {certs / 'server.key'}\n"
        )
    mosquitto.start()
    return port, certs / "ca.pem"


@pytest.mark.parametrize(
    ("host", "ca_file", "problem"),
    [
        pytest.param("127.0.0.1", True, None, id="trusted"),
        pytest.param("127.0.0.1", False, "certificate verify failed", id="unknown-authority"),
        pytest.param("localhost", True, "certificate verify failed", id="other-host-name"),
    ],
)
def test_tls_checks_the_brokers_certificate(tmp_path, tls_broker, host, ca_file, problem):
    port, ca = tls_broker
    table = '[input.mqtt]\nclient_id = "tls"\n' + (f'ca_file = "{ca}"\n' if ca_file else "")
    write(tmp_path / "p.toml", keyed_pipeline(f"mqtts://{host}:{port}/t", input_extra=table))
    result = run_cli("run", tmp_path / "p.toml", "--until", "0.2s", cwd=tmp_path)
    if problem is None:
        assert result.returncode == 0, result.stderr
        assert "stopped by --until" in result.stdout
    else:
        assert result.returncode == 1
        assert f"cannot connect to the broker mqtts://{host}:{port}/t: " in result.stderr
        assert problem in result.stderr
        assert len(result.stderr.splitlines()) == 1


# Reading many messages at once: each fast path equals its slow one.


def decoder(**table):
    """A Decoder of an mqtt:// input with these [input] keys (bad messages skipped)."""
    pytest.importorskip("paho.mqtt.client", reason="paho-mqtt is not installed (make test does)")
    from pipeline_backend.config.broker import load_input
    from pipeline_backend.config.load import PipelineError
    from pipeline_backend.io.broker_decoding import Decoder

    def fail(key, problem):
        return PipelineError(f"{key}: {problem}")

    table = {"path": "mqtt://127.0.0.1/plant/+/t", "mqtt": {"client_id": "x"}, **table}
    spec = load_input(table, Path.cwd(), fail)
    return Decoder(spec, "the input")


def counted(function, calls):
    def call(*args):
        calls.append(args)
        return function(*args)

    return call


def read_both(table, topics, payloads, capsys):
    """The batches, the bad messages and their lines on stderr, of the whole reading and of one
    message at a time, over the first three messages and then the rest; and whether the whole
    reading of the rest read none on its own."""
    results, at_once = [], None
    for fast in (True, False):
        reader = decoder(**table)
        calls = []
        reader._message = counted(reader._message, calls)
        batches = []
        for part in ((topics[:3], payloads[:3], 100.0), (topics[3:], payloads[3:], 101.5)):
            calls.clear()
            batch = reader.read([part], fast=fast)
            batches.append(batch and repr(batch.to_pydict()))  # repr: -0.0 is not 0.0
        at_once = not calls if fast else at_once
        results.append((batches, reader.bad, capsys.readouterr().err))
    return results, at_once


OBJECTS = {"column": "value", "key": "sensor", "time": "t"}
GOOD = [b'{"sensor": "a", "value": 1.25, "t": 1}', b'{"t": 2.5, "value": -3, "sensor": "b"}']


@pytest.mark.parametrize(
    ("table", "payloads", "at_once"),
    [
        pytest.param(OBJECTS, GOOD * 4, True, id="objects"),
        pytest.param(
            OBJECTS, [*GOOD, *(payload for payload, _ in BAD), *GOOD], False, id="bad-among"
        ),
        pytest.param(
            OBJECTS,
            [
                *GOOD,
                b'{"sensor": "a", "value": 1, "value": 2, "t": 3}',  # the last one counts
                b'{"sensor": "a", "value": 1, "t": 3, "note": NaN}',
                b'{"sensor": "a", "value": 1}{"sensor": "b", "value": 2}',
                b"",
                b' {"sensor": "a", "value": 1e5, "t": 4}',
                b'{"sensor": "a",\n "value": 2, "t": 5}',
                b'{"sensor": "a", "value": 18446744073709551617, "t": 6, "x": [{}]}',
                b'{"sensor": "a\\u00e9", "value": 1, "t": 7, "note": "\xff"}',
                b'{"sensor": "a", "value": null, "t": 8}',
                b'{"sensor": "a", "value": 1, "t": null}',
                b'{"sensor": "a", "value": -0, "t": 9}',  # 0.0, where -0.0 and -0e0 are -0.0
                b'{"sensor": "a", "value": -0.0, "t": 10}',
                b'{"sensor": "a", "value": -0e0, "t": 11}',
            ],
            False,
            id="edges",
        ),
        pytest.param(
            OBJECTS,
            [*GOOD, b'{"sensor": "a", "value": 1e308, "t": 9, "x": {"y": [1, "z"]}}'] * 2,
            True,
            id="large-and-nested",
        ),
        pytest.param(
            OBJECTS,
            [*GOOD, b'{"sensor": "a", "value": 1, "t": 9, "x": ' + b"[{}, " * 499 + b"0]}"] * 2,
            False,
            id="nested-deep-enough-to-read-one-at-a-time",
        ),
        pytest.param(
            OBJECTS,
            [*GOOD, *GOOD, b'{"sensor": "a", "value": 1, "t": "noon"}'],
            False,
            id="time-kind",
        ),
        pytest.param(
            OBJECTS,
            [b'{"sensor": "a", "value": 1, "t": "12:00"}', b'{"sensor": "b", "value": 2, "t": ""}']
            * 3,
            False,
            id="text-times-one-empty",
        ),
        pytest.param(
            OBJECTS,
            [b'{"sensor": "a", "value": 1, "t": "12:00"}', b'{"sensor": "b", "value": 2, "t": "x"}']
            * 3,
            True,
            id="text-times",
        ),
        pytest.param(
            {"column": "value", "key": "$topic", "time": "$received"},
            GOOD * 3,
            True,
            id="topic-arrival",
        ),
        pytest.param(
            {"key": "$topic", "time": "$received"},
            [b"1", b"-2.5e3", b"0.1", b"18446744073709551617", b"3", b"-0.0", b"1E-7"],
            True,
            id="bare-numbers",
        ),
        pytest.param(
            {"key": "$topic"},
            [b"1", b" 2", b"1e999", b"NaN", b"true", b"01", b"1.", b'"3"', b"{}", b"-0", b"4"],
            False,
            id="bare-bad",
        ),
    ],
)
def test_a_batch_read_at_once_equals_one_message_at_a_time(table, payloads, at_once, capsys):
    topics = [f"plant/{i % 3}/t".encode() for i in range(len(payloads))]
    (whole, one_by_one), read_at_once = read_both(table, topics, payloads, capsys)
    assert whole == one_by_one
    assert any(whole[0]), "no good message"
    assert read_at_once == at_once


def test_a_batch_of_good_messages_is_read_at_once(monkeypatch):
    from pipeline_backend.io.broker_decoding import FAST_LEAST

    reader = decoder(**OBJECTS)
    monkeypatch.setattr(reader, "_message", lambda *args: pytest.fail("read one at a time"))
    batch = reader.read([([b"plant/a/t"] * 200, GOOD * 100, 1.0)])
    assert batch.num_rows == 200 and batch.column("value").to_pylist()[:2] == [1.25, -3.0]
    assert reader.time_kind is float and FAST_LEAST <= 200


def packet_of(topic, payload, qos=0, mid=0, retain=False):
    body = len(topic).to_bytes(2, "big") + topic + (mid.to_bytes(2, "big") if qos else b"")
    body += payload
    length, size = b"", len(body)
    while True:
        size, byte = divmod(size, 128)
        length += bytes([byte | (128 if size else 0)])
        if not size:
            break
    return bytes([0x30 | qos << 1 | retain]) + length + body


@pytest.mark.parametrize(
    ("packets", "taken", "ids"),
    [
        pytest.param(
            [packet_of(b"a", b"1"), packet_of(b"b/c", b"x" * 300, qos=1, mid=7)],
            2,
            [0, 7],
            id="qos-0-and-1-long",
        ),
        pytest.param(
            [packet_of(b"a", b"1"), packet_of(b"a", b"2", retain=True)],
            1,
            [0],
            id="stops-at-retained",
        ),
        pytest.param(
            [packet_of(b"a", b"1", qos=1, mid=1), b"\x90\x03\x00\x01\x01"],
            1,
            [1],
            id="stops-at-suback",
        ),
        pytest.param([packet_of(b"a", b"1"), packet_of(b"a", b"23")[:-1]], 1, [0], id="cut-short"),
        pytest.param([b"\x30\x05\x00\x09ab"], 0, [], id="topic-beyond-packet"),
        pytest.param([packet_of(b"a", b"1", qos=2, mid=3)], 0, [], id="qos-2"),
    ],
)
def test_publish_packets_are_taken_from_the_buffer(packets, taken, ids):
    from pipeline_backend.io.mqtt_wire import publishes

    data = b"\x00" + b"".join(packets)
    at, topics, payloads, got_ids = publishes(data, 1)
    assert len(topics) == taken and got_ids == ids
    assert at == 1 + sum(len(packet) for packet in packets[:taken])
    assert [
        packet_of(topic, payload, 1 if mid else 0, mid)
        for topic, payload, mid in zip(topics, payloads, got_ids, strict=True)
    ] == packets[:taken]


def test_another_paho_version_reads_every_message_with_its_own_client():
    paho = pytest.importorskip("paho.mqtt.client", reason="paho-mqtt is not installed")
    from pipeline_backend.io.mqtt_wire import PAHO_VERSION, receiver_class

    assert receiver_class(paho, "3.0.0") is paho.Client
    assert issubclass(receiver_class(paho, PAHO_VERSION), paho.Client)
    assert receiver_class(paho, PAHO_VERSION) is not paho.Client


@pytest.mark.parametrize(
    "column",
    [
        pytest.param([1.5, -0.0, float("nan"), float("inf"), 1e-300, None], id="floats"),
        pytest.param([1, -2, 2**62, None], id="whole"),
        pytest.param(["a", 'q"uote', "é/ü", "a", "\x00", None], id="text"),
        pytest.param([None, None], id="none"),
    ],
)
def test_rows_of_columns_are_published_as_json_dumps_writes_them(column):
    pytest.importorskip("paho.mqtt.client", reason="paho-mqtt is not installed (make test does)")
    from pipeline_backend.io.broker_sink import _json_texts, _object_pattern, _plain

    columns = {"k%": column, "v": column}
    pattern = _object_pattern(tuple(columns))
    texts = [_json_texts(values) for values in columns.values()]
    assert [pattern % values for values in zip(*texts, strict=True)] == [
        json.dumps({name: _plain(value) for name, value in zip(columns, row, strict=True)})
        for row in zip(*columns.values(), strict=True)
    ]
