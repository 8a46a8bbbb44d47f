"""A live pipeline through a local Mosquitto broker: sustained messages per second from a
publisher to rows written, and the latency from a message's publication to its row on the output
topic.

The job: 16 sensors on topics bench/in/sNN, each message a JSON object (sensor, value, t), chunks
of 1 (one row per message), a FIFO window of the newest 10 and its mean and standard error.
- Throughput: a publisher process sends MESSAGES messages as fast as it can (QoS 0, then QoS 1)
  to a run that writes its rows to a CSV file and stops after the last (--max-messages); timed
  from the first message sent to the run's exit.
- Latency: a publisher sends 1,000 messages a second, each with its time of sending in "t"; the
  run publishes its rows on bench/out/KEY (--output), where this process takes each row's
  arrival time less its "t".
The broker keeps every message queued for a slow subscriber (max_queued_messages 0): its default
(1,000) would drop messages of a burst that the run has not taken yet.

python bench/mqtt_live.py prints one JSON object of figures; make bench runs it.
"""

import json
import statistics
import subprocess
import sys
import tempfile
import time
from pathlib import Path

HERE = Path(__file__).resolve().parent
sys.path.insert(0, str(HERE.parent / "tests"))

from mqtt_broker import Collector, Mosquitto, mosquitto_path  # noqa: E402

KEYS = 16
MESSAGES = 100_000
LATENCY_RATE = 1_000  # messages per second
LATENCY_SECONDS = 10
WARM_UP = 500  # latency samples left out at the start
TURNS = 3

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


def publish(port: int, count: int, rate: float, qos: int) -> None:
    """The publisher process: `count` messages at `rate` a second (0: as fast as it can)."""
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


def publisher(port: int, count: int, rate: float, qos: int) -> subprocess.Popen[bytes]:
    return subprocess.Popen(
        [sys.executable, __file__, "publish", str(port), str(count), str(rate), str(qos)]
    )


def throughput(folder: Path, port: int, qos: int, chunk: int = 1) -> float:
    run = start_run(folder, port, chunk, "--max-messages", str(MESSAGES), "--until", "300s")
    began = time.perf_counter()
    sender = publisher(port, MESSAGES, 0, qos)
    out, err = run.communicate(timeout=600)
    elapsed = time.perf_counter() - began
    sender.wait(timeout=60)
    if run.returncode != 0 or f"{MESSAGES} messages from" not in out:
        raise RuntimeError(f"the run failed: {out}{err}")
    return MESSAGES / elapsed


def latency(folder: Path, port: int) -> list[float]:
    """Milliseconds from each message's sending to its row's arrival on the output topic."""
    count = LATENCY_RATE * LATENCY_SECONDS
    collector = Collector(port, "bench/out/#")
    output = f"mqtt://127.0.0.1:{port}/bench/out"
    run = start_run(folder, port, 1, "--max-messages", str(count), "--output", output)
    publisher(port, count, LATENCY_RATE, 1).wait(timeout=600)
    out, err = run.communicate(timeout=600)
    collector.wait_for(count)
    collector.close()
    if run.returncode != 0 or len(collector.messages) != count:
        raise RuntimeError(f"{len(collector.messages)} of {count} rows: {out}{err}")
    delays = [
        (arrival - row["t"]) * 1e3
        for (_, row), arrival in zip(collector.messages, collector.arrivals, strict=True)
    ]
    return delays[WARM_UP:]


def percentile(values: list[float], share: float) -> float:
    ordered = sorted(values)
    return ordered[min(len(ordered) - 1, int(share * len(ordered)))]


def main() -> None:
    if mosquitto_path() is None:
        print(json.dumps({"skipped": "no mosquitto broker (apt-get install mosquitto)"}))
        return
    figures: dict[str, list[float]] = {
        "qos0_messages_per_s": [],
        "qos1_messages_per_s": [],
        "qos0_chunk100_messages_per_s": [],
        "latency_p50_ms": [],
        "latency_p99_ms": [],
    }
    with tempfile.TemporaryDirectory() as scratch:
        broker = Mosquitto(Path(scratch), "max_queued_messages 0")
        broker.start()
        try:
            folder = Path(scratch) / "run"
            folder.mkdir()
            for _ in range(TURNS):
                figures["qos0_messages_per_s"].append(throughput(folder, broker.port, 0))
                figures["qos1_messages_per_s"].append(throughput(folder, broker.port, 1))
                figures["qos0_chunk100_messages_per_s"].append(
                    throughput(folder, broker.port, 0, chunk=100)
                )
                delays = latency(folder, broker.port)
                figures["latency_p50_ms"].append(statistics.median(delays))
                figures["latency_p99_ms"].append(percentile(delays, 0.99))
        finally:
            broker.stop()
    print(json.dumps(figures))


if __name__ == "__main__":
    if sys.argv[1:2] == ["publish"]:
        port, count, rate, qos = sys.argv[2:]
        publish(int(port), int(count), float(rate), int(qos))
    else:
        main()
