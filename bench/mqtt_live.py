"""A live pipeline through a local Mosquitto broker: sustained messages per second from a
publisher to rows written, and the latency from a message's publication to its row on the output
topic; beside them, what the publisher and the broker manage alone, for where the ceiling is.

The job: 16 sensors on topics bench/in/sNN, each message a JSON object (sensor, value, t), chunks
of 1 (one row per message), a FIFO window of the newest 10 and its mean and standard error.
- Throughput: a publisher process sends MESSAGES messages as fast as it can (QoS 0, then QoS 1)
  to a run that writes its rows to a CSV file and stops after the last (--max-messages); timed
  from the first message sent to the run's exit. The publisher writes MQTT packets it made
  before the clock starts, many to a write, so that it is not what is measured (a paho-mqtt
  publisher manages some 15,000 messages a second on this machine: `paho_publisher_*`). The
  run's CPU time per message (`run_cpu_us_per_message`) includes its start-up, which
  `run_start_up_cpu_s` gives alone (a run that gets no message).
- Ceilings: the same publisher with nobody subscribed (`publisher_alone_*`), and with a
  subscriber that only counts the messages (`broker_drain_*`, as mosquitto_sub > /dev/null
  would).
- Latency: a paho-mqtt publisher sends 1,000 messages a second with QoS 1, each with its time of
  sending in "t"; the run publishes its rows on bench/out/KEY (--output), where this process
  takes each row's arrival time less its "t". `broker_latency_*`: the same publisher's messages
  taken straight from bench/in/#, without a run.
The broker keeps every message queued for a slow subscriber (max_queued_messages 0): its default
(1,000) would drop messages of a burst that the run has not taken yet. It keeps its default of 20
QoS 1 messages in flight to each subscriber.

python bench/mqtt_live.py prints one JSON object of figures; make bench runs it.
"""

import json
import os
import statistics
import subprocess
import sys
import tempfile
import threading
import time
from pathlib import Path

HERE = Path(__file__).resolve().parent
sys.path.insert(0, str(HERE.parent / "tests"))

from mqtt_broker import (  # noqa: E402
    Collector,
    Mosquitto,
    mosquitto_path,
    publish_packet,
    raw_connect,
    raw_subscribe,
)

KEYS = 16
MESSAGES = 300_000
PAHO_MESSAGES = 50_000
LATENCY_RATE = 1_000  # messages per second
LATENCY_SECONDS = 10
WARM_UP = 500  # latency samples left out at the start
TURNS = int(os.environ.get("QV_BENCH_TURNS", "3"))
WRITE = 1_000  # packets a write
IN_FLIGHT = 30_000  # QoS 1 packets sent and not yet acknowledged, of the 65,535 ids

PIPELINE = """chunk_size = {chunk}
[input]
path = "mqtt://127.0.0.1:{port}/bench/in/+"
column = "value"
key = "sensor"
time = "t"
[input.mqtt]
client_id = "{client}"

[[steps]]
op = "fifo_window_buffer"
windowSize = 10

[[steps]]
op = "average"

[[steps]]
op = "csv_sink"
handle = "csv://out.csv"
"""


def packets(count: int, qos: int) -> list[bytes]:
    """The messages of the throughput runs, as PUBLISH packets; times go up within each key."""
    start = time.time()
    made = []
    for i in range(count):
        sensor = f"s{i % KEYS:02d}"
        payload = json.dumps({"sensor": sensor, "value": (i % 97) * 0.5, "t": start + i * 1e-6})
        made.append(publish_packet(f"bench/in/{sensor}", payload.encode(), qos, i % 65535 + 1))
    return made


def raw_publish(port: int, count: int, qos: int) -> None:
    """The publisher process of the throughput runs: makes its packets and connects, says
    "ready", and sends them all once a line comes on stdin; then says how long that took."""
    made = packets(count, qos)
    sock = raw_connect(port, f"bench-publisher-{os.getpid()}")
    acknowledged = [0]

    def count_acknowledgements() -> None:  # the broker sends this client PUBACKs only: 4 bytes
        received = 0
        while data := sock.recv(1 << 16):
            received += len(data)
            acknowledged[0] = received // 4

    reader = threading.Thread(target=count_acknowledgements, daemon=True)
    if qos:
        reader.start()
    print("ready", flush=True)
    sys.stdin.readline()
    began = time.perf_counter()
    for at in range(0, count, WRITE):
        while qos and at - acknowledged[0] >= IN_FLIGHT:
            time.sleep(0.0005)
        sock.sendall(b"".join(made[at : at + WRITE]))
    while qos and acknowledged[0] < count:
        time.sleep(0.0005)
    print(f"{time.perf_counter() - began}", flush=True)
    sock.sendall(b"\xe0\x00")  # DISCONNECT
    sock.close()


def publish(port: int, count: int, rate: float, qos: int) -> None:
    """The paho-mqtt publisher process: `count` messages at `rate` a second (0: as fast as it
    can)."""
    import paho.mqtt.client as paho

    client = paho.Client(paho.CallbackAPIVersion.VERSION2)
    client.max_inflight_messages_set(1000)
    client.max_queued_messages_set(0)
    acknowledged = [0]
    client.on_publish = lambda *args: acknowledged.__setitem__(0, acknowledged[0] + 1)
    client.connect("127.0.0.1", port)
    client.loop_start()
    start = time.perf_counter()
    info = None
    for i in range(count):
        # A connection has 65,535 message ids: QoS 1 messages beyond that would be refused.
        while qos and i - acknowledged[0] >= 10_000:
            time.sleep(0.001)
        if rate:
            delay = start + i / rate - time.perf_counter()
            if delay > 0:
                time.sleep(delay)
        sensor = f"s{i % KEYS:02d}"
        payload = json.dumps({"sensor": sensor, "value": (i % 97) * 0.5, "t": time.time()})
        info = client.publish(f"bench/in/{sensor}", payload, qos)
    if info is not None and qos:
        info.wait_for_publish(60)
    else:
        time.sleep(0.5)  # QoS 0: what the client still buffers goes out
    client.disconnect()
    client.loop_stop()


def start_run(folder: Path, port: int, chunk: int, *args: str) -> subprocess.Popen[str]:
    client = f"bench-{time.monotonic_ns()}"
    (folder / "p.toml").write_text(PIPELINE.format(chunk=chunk, port=port, client=client))
    process = subprocess.Popen(
        [sys.executable, "-m", "pipeline_backend", "run", "p.toml", "--overwrite", *args],
        cwd=folder,
        stdout=subprocess.PIPE,
        stderr=subprocess.PIPE,
        text=True,
    )
    line = process.stderr.readline()
    if "listening on" not in line:
        process.kill()
        raise RuntimeError(f"the run did not start: {line}{process.communicate()[1]}")
    return process


def ready_publisher(port: int, count: int, qos: int) -> subprocess.Popen[str]:
    """A raw publisher process, its packets made and its connection open."""
    process = subprocess.Popen(
        [sys.executable, __file__, "raw", str(port), str(count), str(qos)],
        stdin=subprocess.PIPE,
        stdout=subprocess.PIPE,
        text=True,
    )
    if process.stdout.readline().strip() != "ready":
        process.kill()
        raise RuntimeError("the publisher did not start")
    return process


def go(publisher: subprocess.Popen[str]) -> float:
    """Starts a ready publisher; returns the time it started."""
    began = time.perf_counter()
    publisher.stdin.write("\n")
    publisher.stdin.flush()
    return began


def finish_run(run: subprocess.Popen[str]) -> tuple[int, str, str, float]:
    """The run's exit status, output, errors and CPU seconds, once it has ended."""
    out, err = run.stdout.read(), run.stderr.read()
    _, status, usage = os.wait4(run.pid, 0)
    run.returncode = os.waitstatus_to_exitcode(status)
    return run.returncode, out, err, usage.ru_utime + usage.ru_stime


def throughput(folder: Path, port: int, qos: int, chunk: int = 1) -> tuple[float, float]:
    """Messages a second, and CPU µs a message of the run."""
    publisher = ready_publisher(port, MESSAGES, qos)
    run = start_run(folder, port, chunk, "--max-messages", str(MESSAGES), "--until", "300s")
    began = go(publisher)
    status, out, err, cpu = finish_run(run)
    elapsed = time.perf_counter() - began
    publisher.wait(timeout=60)
    if status != 0 or f"{MESSAGES} messages from" not in out:
        raise RuntimeError(f"the run failed: {out}{err}")
    return MESSAGES / elapsed, cpu / MESSAGES * 1e6


def start_up_cpu(folder: Path, port: int) -> float:
    """CPU seconds of a run that gets no message (--until 0.5s): its start-up, mostly."""
    status, out, err, cpu = finish_run(start_run(folder, port, 1, "--until", "0.5s"))
    if status != 0:
        raise RuntimeError(f"the run failed: {out}{err}")
    return cpu


def publisher_alone(port: int) -> float:
    publisher = ready_publisher(port, MESSAGES, 0)
    go(publisher)
    seconds = float(publisher.communicate(timeout=120)[0])
    return MESSAGES / seconds


def broker_drain(port: int) -> float:
    """Messages a second from the raw publisher through the broker to a subscriber that only
    counts the packets."""
    sock = raw_connect(port, f"bench-drain-{os.getpid()}-{time.monotonic_ns()}")
    data = raw_subscribe(sock, "bench/in/#")
    publisher = ready_publisher(port, MESSAGES, 0)
    began = go(publisher)
    counted = at = 0
    while counted < MESSAGES:
        more = sock.recv(1 << 20)
        if not more:
            raise RuntimeError("the broker closed the drain's connection")
        data = data[at:] + more
        at = 0
        while True:  # whole packets: a first byte, the remaining length, that many bytes
            length = shift = 0
            body = at + 1
            while body < len(data) and data[body] & 0x80:
                length |= (data[body] & 0x7F) << shift
                shift += 7
                body += 1
            if body >= len(data):
                break
            length |= data[body] << shift
            if body + 1 + length > len(data):
                break
            at = body + 1 + length
            counted += 1
    elapsed = time.perf_counter() - began
    sock.close()
    publisher.wait(timeout=60)
    return MESSAGES / elapsed


def paho_publisher(port: int) -> float:
    began = time.perf_counter()
    publisher = subprocess.Popen(
        [sys.executable, __file__, "publish", str(port), str(PAHO_MESSAGES), "0", "0"]
    )
    publisher.wait(timeout=300)
    return PAHO_MESSAGES / (time.perf_counter() - began - 0.5)  # less its wait at the end


def delays(collector: Collector) -> list[float]:
    """Milliseconds from each message's sending to its arrival at the collector."""
    return [
        (arrival - row["t"]) * 1e3
        for (_, row), arrival in zip(collector.messages, collector.arrivals, strict=True)
    ][WARM_UP:]


def latency(folder: Path, port: int) -> list[float]:
    """Milliseconds from each message's sending to its row's arrival on the output topic."""
    count = LATENCY_RATE * LATENCY_SECONDS
    collector = Collector(port, "bench/out/#")
    output = f"mqtt://127.0.0.1:{port}/bench/out"
    run = start_run(folder, port, 1, "--max-messages", str(count), "--output", output)
    paho_publisher_at(port, count).wait(timeout=600)
    out, err = run.communicate(timeout=600)
    collector.wait_for(count)
    collector.close()
    if run.returncode != 0 or len(collector.messages) != count:
        raise RuntimeError(f"{len(collector.messages)} of {count} rows: {out}{err}")
    return delays(collector)


def broker_latency(port: int) -> list[float]:
    """The same publisher's messages taken straight from the input topics."""
    count = LATENCY_RATE * LATENCY_SECONDS
    collector = Collector(port, "bench/in/#")
    paho_publisher_at(port, count).wait(timeout=600)
    collector.wait_for(count)
    collector.close()
    return delays(collector)


def paho_publisher_at(port: int, count: int) -> subprocess.Popen[bytes]:
    return subprocess.Popen(
        [sys.executable, __file__, "publish", str(port), str(count), str(LATENCY_RATE), "1"]
    )


def percentile(values: list[float], share: float) -> float:
    ordered = sorted(values)
    return ordered[min(len(ordered) - 1, int(share * len(ordered)))]


def main() -> None:
    if mosquitto_path() is None:
        print(json.dumps({"skipped": "no mosquitto broker (apt-get install mosquitto)"}))
        return
    figures: dict[str, list[float]] = {
        name: []
        for name in (
            "qos0_messages_per_s",
            "qos1_messages_per_s",
            "qos0_chunk100_messages_per_s",
            "run_cpu_us_per_message",
            "run_start_up_cpu_s",
            "publisher_alone_messages_per_s",
            "broker_drain_messages_per_s",
            "paho_publisher_messages_per_s",
            "latency_p50_ms",
            "latency_p99_ms",
            "broker_latency_p50_ms",
            "broker_latency_p99_ms",
            "load_average",
        )
    }
    with tempfile.TemporaryDirectory() as scratch:
        broker = Mosquitto(Path(scratch), "max_queued_messages 0")
        broker.start()
        try:
            folder = Path(scratch) / "run"
            folder.mkdir()
            for _ in range(TURNS):
                figures["load_average"].append(os.getloadavg()[0])
                rate, cpu = throughput(folder, broker.port, 0)
                figures["qos0_messages_per_s"].append(rate)
                figures["run_cpu_us_per_message"].append(cpu)
                figures["run_start_up_cpu_s"].append(start_up_cpu(folder, broker.port))
                figures["qos1_messages_per_s"].append(throughput(folder, broker.port, 1)[0])
                figures["qos0_chunk100_messages_per_s"].append(
                    throughput(folder, broker.port, 0, chunk=100)[0]
                )
                figures["publisher_alone_messages_per_s"].append(publisher_alone(broker.port))
                figures["broker_drain_messages_per_s"].append(broker_drain(broker.port))
                figures["paho_publisher_messages_per_s"].append(paho_publisher(broker.port))
                for prefix, measured in (
                    ("", latency(folder, broker.port)),
                    ("broker_", broker_latency(broker.port)),
                ):
                    figures[f"{prefix}latency_p50_ms"].append(statistics.median(measured))
                    figures[f"{prefix}latency_p99_ms"].append(percentile(measured, 0.99))
        finally:
            broker.stop()
    print(json.dumps(figures))


if __name__ == "__main__":
    if sys.argv[1:2] == ["publish"]:
        port, count, rate, qos = sys.argv[2:]
        publish(int(port), int(count), float(rate), int(qos))
    elif sys.argv[1:2] == ["raw"]:
        port, count, qos = sys.argv[2:]
        raw_publish(int(port), int(count), int(qos))
    else:
        main()
