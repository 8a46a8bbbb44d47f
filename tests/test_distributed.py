"""--workers: keyed runs on Ray actors write each key's rows as one process does; a dead worker,
an op failure, Ctrl-C and a missing Ray each end the run with one line; the driver reads no
further ahead than its calls in flight allow."""

import csv
import io
import os
import random
import re
import signal
import socket
import subprocess
import sys
import threading
import time
import uuid
from collections import defaultdict
from contextlib import suppress
from dataclasses import dataclass
from functools import partial
from pathlib import Path
from types import SimpleNamespace

import cli_helpers
import numpy as np
import pyarrow as pa
import pyarrow.csv as pa_csv
import pyarrow.parquet as pa_parquet
import pytest
from cli_helpers import read_csv, run_cli, write
from conftest import RAY_MARK, marked_processes, skip_without_ray

from pipeline_backend import scale
from pipeline_backend.config.load import load_pipeline
from pipeline_backend.engine.chunking import Chunk
from pipeline_backend.errors import PipelineError
from pipeline_backend.io.inputs import open_source

pytestmark = pytest.mark.ray


def keyed_pipeline(
    path: str, chunk_size: int, window: int | str, fifo_id: str = "f", late: str = ""
) -> str:
    input_keys = 'format = "csv"\n' if path == "-" else ""
    return cli_helpers.keyed_pipeline(
        path, chunk_size, window, fifo_id=fifo_id, input_extra=input_keys + late
    )


def sensor_csv(rows: int, keys: list[str], weights: list[float], seed: int = 3) -> str:
    rng = random.Random(seed)
    out = io.StringIO()
    writer = csv.writer(out, lineterminator="\n")
    writer.writerow(["t", "sensor", "value"])
    for row, key in enumerate(rng.choices(keys, weights, k=rows)):
        writer.writerow([row, key, round(rng.gauss(20.0, 5.0), 3)])
    return out.getvalue()


def rows_by_key(path) -> tuple[list[str], dict[str, list[list[str]]]]:
    header, *rows = read_csv(path)
    grouped = defaultdict(list)
    for row in rows:
        grouped[row[0]].append(row)
    return header, dict(grouped)


# Many keys, a few far larger than the rest, any text; chunks of a quarter of a call, so that
# each actor gets several calls.
MANY_KEYS = ["big", 'with, "quotes"', "007", "ключ"] + [f"k{i}" for i in range(36)]
MANY_WEIGHTS = [400, 150, 60, 30] + [1] * 36


@pytest.mark.parametrize(
    "window",
    [
        pytest.param(3 * scale.wire.CALL_SAMPLES // 4, id="by-count"),
        # The actors keep the buffered times; a dropped row is counted in the summary too.
        pytest.param("20000s", id="by-time"),
    ],
)
def test_each_keys_rows_are_the_single_process_rows(tmp_path, ray_address, window):
    data = sensor_csv(300_000, MANY_KEYS, MANY_WEIGHTS)
    if isinstance(window, str):
        data = data.replace("\n1000,", "\n-1,", 1)
    write(tmp_path / "in.csv", data)
    chunk_size = scale.wire.CALL_SAMPLES // 4
    late = 'late = "drop"' if isinstance(window, str) else ""
    write(tmp_path / "p.toml", keyed_pipeline("in.csv", chunk_size, window, late=late))
    alone = run_cli("run", "p.toml", cwd=tmp_path)
    assert alone.returncode == 0, alone.stderr
    expected = rows_by_key(tmp_path / "out.csv")

    # Twice: the second run's actors start with empty FIFO buffers again.
    for _ in range(2):
        spread = run_cli(
            "run", "p.toml", "--overwrite", "--workers", "2", "--address", ray_address,
            cwd=tmp_path,
        )  # fmt: skip

        assert spread.returncode == 0, spread.stderr
        assert rows_by_key(tmp_path / "out.csv") == expected
        summary, *_, workers = spread.stdout.splitlines()
        assert summary.split(" in ")[0] == alone.stdout.split(" in ")[0]
        assert re.fullmatch(r"2 workers; Ray start-up [0-9.]+ s \(not in the time above\)", workers)
        assert spread.stderr == ""


FAILING = '[[steps]]\nop = "average"\naverageMethod = "geometric"\n'


@pytest.mark.parametrize(
    ("steps", "message"),
    [
        pytest.param(
            FAILING + '[[steps]]\nop = "csv_sink"\nhandle = "csv://s.csv"\n',
            "step 1 (average) failed on key 'b', chunk 1: ValueError: geometric mean is only "
            "defined for positive values; 1 row(s) written to {dir}/s.csv",
            id="op-in-an-actor",
        ),
        pytest.param(
            '[[steps]]\nop = "average"\n[[steps]]\nop = "csv_sink"\nhandle = "csv://a-file/s.csv"\n',
            "step 2 (csv_sink) failed on key 'a', chunk 1: ",
            id="csv-sink-in-the-driver",
        ),
    ],
)
def test_a_failing_step_reads_as_in_one_process(tmp_path, ray_address, steps, message):
    write(tmp_path / "p.toml", 'chunk_size = 2\n[input]\npath = "in.csv"\ncolumn = "x"\n'
          'key = "k"\n' + steps)  # fmt: skip
    write(tmp_path / "in.csv", "k,x\na,1\na,2\nb,3\nb,-4\nc,5\nc,6\n")
    write(tmp_path / "a-file", "")  # a folder of the output that is a file: the sink fails

    alone = run_cli("run", "p.toml", cwd=tmp_path)
    # One worker: its rows come back in the order one process writes them.
    spread = run_cli(
        "run", "p.toml", "--overwrite", "--workers", "1", "--address", ray_address, cwd=tmp_path
    )

    assert alone.returncode == spread.returncode == 1
    assert alone.stderr.startswith("pipeline-backend: error: " + message.format(dir=tmp_path))
    assert spread.stderr == alone.stderr


def actor_processes() -> list[int]:
    """The test Ray's actors of this module's runs."""
    return [
        pid
        for pid, cmdline in marked_processes(RAY_MARK).items()
        if cmdline.startswith(b"ray::ShardRunner")
    ]


def live_keyed_lines(keys, chunks_per_key: int, start: int = 0) -> str:
    """Rows of every key in turn, `chunks_per_key` whole chunks of one call each."""
    count = scale.wire.CALL_SAMPLES * chunks_per_key
    return "".join(f"{start + i},{key},{i % 7}\n" for i in range(count) for key in keys)


def live_run(tmp_path, *flags: str) -> subprocess.Popen:
    """`run p.toml` with FLAGS, its input written to its stdin by the test."""
    return subprocess.Popen(
        [sys.executable, "-m", "pipeline_backend", "run", "p.toml", *flags],
        cwd=tmp_path,
        stdin=subprocess.PIPE,
        stdout=subprocess.PIPE,
        stderr=subprocess.PIPE,
        text=True,
    )


def wait_for_rows(path, count: int, process) -> None:
    deadline = time.monotonic() + 60
    while time.monotonic() < deadline:
        if path.exists() and len(read_csv(path)) >= count + 1:
            return
        assert process.poll() is None, process.stderr.read()
        time.sleep(0.05)
    raise AssertionError(f"{path} did not reach {count} rows")


def test_a_killed_worker_ends_the_run_with_one_line_without_restarts(tmp_path, ray_address):
    keys = ["a", "b", "c", "d"]
    assert {scale.wire.shard_of(key, 2) for key in keys} == {0, 1}
    chunk_size = scale.wire.CALL_SAMPLES  # one chunk a call: each is sent as soon as it is whole
    write(tmp_path / "p.toml", keyed_pipeline("-", chunk_size, window=chunk_size))
    with live_run(
        tmp_path, "--workers", "2", "--address", ray_address, "--max-restarts", "0"
    ) as process:
        process.stdin.write("t,sensor,value\n" + live_keyed_lines(keys, 1))
        process.stdin.flush()
        wait_for_rows(tmp_path / "out.csv", len(keys), process)
        actors = actor_processes()
        assert len(actors) == 2
        os.kill(actors[0], signal.SIGKILL)
        # The next chunks go to a dead actor; the input stays open, and the run ends anyway.
        process.stdin.write(live_keyed_lines(keys, 1, start=chunk_size))
        process.stdin.flush()
        assert process.wait(timeout=60) == 1
        stderr = process.stderr.read()
        process.stdin.close()

    failure = re.fullmatch(
        r"pipeline-backend: error: worker (\d) of 2 stopped \((\w+)\) holding key\(s\) (.*); "
        r"(\d+) row\(s\) written to (.*)\n",
        stderr,
    )
    assert failure, stderr
    worker, error, named, written, path = failure.groups()
    assert "Actor" in error
    held = [key for key in keys if scale.wire.shard_of(key, 2) == int(worker) - 1]
    assert named == ", ".join(map(repr, held))
    assert path == str(tmp_path / "out.csv")
    # Whole lines only: the rows said, each of every column.
    rows = read_csv(tmp_path / "out.csv")
    assert (tmp_path / "out.csv").read_bytes().endswith(b"\n")
    assert len(rows) - 1 == int(written) >= len(keys)
    assert {len(row) for row in rows} == {len(rows[0])}
    # The other actor went with the run.
    assert not wait_until_gone_actors()


def test_a_worker_killed_from_outside_is_replaced(tmp_path, ray_address):
    """kill -9 of a worker's process mid-run: a replacement takes its keys over, their windows
    restored, and the file is the one a run in one process writes."""
    keys = ["a", "b", "c", "d"]
    chunk_size = scale.wire.CALL_SAMPLES // 4
    # A window wider than a call: the replacement's first rows need samples of earlier calls.
    write(tmp_path / "p.toml", keyed_pipeline("-", chunk_size, window=9 * chunk_size // 2))
    first, rest = live_keyed_lines(keys, 1), live_keyed_lines(keys, 2, start=chunk_size * 4)
    alone = run_cli("run", "p.toml", cwd=tmp_path, stdin="t,sensor,value\n" + first + rest)
    assert alone.returncode == 0, alone.stderr
    expected = rows_by_key(tmp_path / "out.csv")
    with live_run(tmp_path, "--overwrite", "--workers", "2", "--address", ray_address) as process:
        process.stdin.write("t,sensor,value\n" + first)
        process.stdin.flush()
        wait_for_rows(tmp_path / "out.csv", 4 * len(keys), process)
        actors = actor_processes()
        assert len(actors) == 2
        os.kill(actors[0], signal.SIGKILL)
        process.stdin.write(rest)
        process.stdin.close()
        assert process.wait(timeout=120) == 0, process.stderr.read()
        stdout, stderr = process.stdout.read(), process.stderr.read()

    assert stderr == ""
    assert rows_by_key(tmp_path / "out.csv") == expected
    assert re.search(r"^1 worker\(s\) replaced \(worker [12]\); recovery [0-9.]+ s", stdout, re.M)
    assert not wait_until_gone_actors(), "the replacement outlived the run"


def run_marked(tmp_path, *args, env) -> subprocess.CompletedProcess:
    """The command, in a session of its own; its pid is the session's."""
    mark = f"PIPELINE_BACKEND_TEST_{uuid.uuid4().hex}"
    with subprocess.Popen(
        [sys.executable, "-m", "pipeline_backend", *args],
        cwd=tmp_path,
        stdin=subprocess.DEVNULL,
        stdout=subprocess.PIPE,
        stderr=subprocess.PIPE,
        env=dict(os.environ, **{mark: "1"}, **env),
        start_new_session=True,
        text=True,
    ) as process:
        stdout, stderr = process.communicate(timeout=300)
    assert not processes_left(process.pid, mark), "the command's Ray outlived it"
    return subprocess.CompletedProcess(args, process.returncode, stdout, stderr)


def samples_of_worker(data: str, worker: int, workers: int) -> int:
    _, *rows = csv.reader(io.StringIO(data))
    return sum(scale.wire.shard_of(row[1], workers) == worker - 1 for row in rows)


@pytest.mark.parametrize(
    ("kills", "window", "engine"),
    [
        pytest.param({1: 0.2}, 3 * scale.wire.CALL_SAMPLES // 4, "auto", id="20%"),
        pytest.param({1: 0.5}, "20000s", "auto", id="50%-by-time"),
        pytest.param({2: 0.9}, 3 * scale.wire.CALL_SAMPLES // 4, "ops", id="90%-ops"),
        pytest.param({1: 0.3, 2: 0.6}, "20000s", "ops", id="two-in-turn-by-time-ops"),
    ],
)
def test_a_worker_that_dies_part_way_is_replaced(tmp_path, kills, window, engine):
    """A worker that kills itself (SIGKILL) once it has computed a share of its keys' samples:
    the run ends well, each key's rows those of a run in one process, the replacements in the
    summary, and nothing of the command's local Ray left."""
    skip_without_ray()
    data = sensor_csv(300_000, MANY_KEYS, MANY_WEIGHTS)
    write(tmp_path / "in.csv", data)
    # Calls of 16 chunks: the kill falls inside a call, and calls in flight are sent again.
    chunk_size = scale.wire.CALL_SAMPLES // 16
    write(tmp_path / "p.toml", keyed_pipeline("in.csv", chunk_size, window))
    alone = run_cli("run", "p.toml", "--engine", engine, cwd=tmp_path)
    assert alone.returncode == 0, alone.stderr
    expected = rows_by_key(tmp_path / "out.csv")
    hook = ",".join(
        f"{worker}:{int(share * samples_of_worker(data, worker, 2))}"
        for worker, share in kills.items()
    )

    spread = run_marked(
        tmp_path, "run", "p.toml", "--overwrite", "--engine", engine, "--workers", "2",
        env={scale.actor.KILL_HOOK: hook},
    )  # fmt: skip

    assert spread.returncode == 0, spread.stderr
    assert spread.stderr == ""
    assert rows_by_key(tmp_path / "out.csv") == expected
    assert spread.stdout.split(" in ")[0] == alone.stdout.split(" in ")[0]
    replaced = re.search(
        r"^(\d) worker\(s\) replaced \(worker ([0-9, ]+)\); recovery ([0-9.]+) s \(in the time "
        r"above\)$",
        spread.stdout,
        re.M,
    )
    assert replaced, spread.stdout
    # Workers replaced in the order their deaths came to light, which timing decides.
    assert replaced.group(1) == str(len(kills))
    assert sorted(map(int, replaced.group(2).split(", "))) == sorted(kills)


@pytest.mark.parametrize(
    ("restarts", "hook", "after"),
    [
        pytest.param("0", "1:0", "", id="none"),
        # Both workers die at their first chunk: the first is replaced, the second ends the run.
        pytest.param("1", "1:0,2:0", r" after 1 replacement\(s\) \(--max-restarts 1\)", id="one"),
    ],
)
def test_past_max_restarts_the_run_fails_naming_the_keys(tmp_path, restarts, hook, after):
    skip_without_ray()
    data = sensor_csv(100_000, ["a", "b", "c", "d"], [1, 1, 1, 1])
    write(tmp_path / "in.csv", data)
    write(tmp_path / "p.toml", keyed_pipeline("in.csv", 1000, 5000))

    result = run_marked(
        tmp_path, "run", "p.toml", "--workers", "2", "--max-restarts", restarts,
        env={scale.actor.KILL_HOOK: hook},
    )  # fmt: skip

    assert result.returncode == 1
    failure = re.fullmatch(
        rf"pipeline-backend: error: worker (\d) of 2 stopped \(\w*Actor\w*\) holding key\(s\) "
        rf"(.*){after}; (\d+ row\(s\) written to .*out.csv|nothing was written)\n",
        result.stderr,
    )
    assert failure, result.stderr
    worker, named, _ = failure.groups()
    assert named == ", ".join(repr(key) for key in "abcd" if shard_of(key) == int(worker))


def shard_of(key: str) -> int:
    """The worker (1-based) of 2 that runs `key`."""
    return scale.wire.shard_of(key, 2) + 1


def dataset_rows(number: int) -> int:
    return 4000 + 1500 * number


def write_dataset(directory: Path, layout: str) -> None:
    """Readings of 6 sensors, one key's rows in each file: in hive folders (sensor=s00/, two
    Parquet files each, their times going on from one to the next) or in a file each named by
    the key (s00.csv.gz, read with input.key_from = "file_name"); each key has a late row and a
    missing value."""
    rng = np.random.default_rng(5)
    for number in range(6):
        key = f"s{number:02d}"
        rows = dataset_rows(number)
        times = np.arange(rows)
        times[rows // 2] = -1  # a late row, dropped
        missing = np.arange(rows) == rows // 4  # a missing value, skipped
        # Times as the rows carry them: timestamps in Parquet, seconds with a fraction in CSV.
        clock = (times * 1000).astype("datetime64[ms]") if layout == "hive" else times + 0.25
        values = pa.array(rng.normal(20.0, 5.0, rows).round(3), mask=missing)
        table = pa.table({"t": clock, "value": values})
        if layout == "hive":
            folder = directory / f"sensor={key}"
            folder.mkdir(parents=True)
            for part, start in enumerate((0, rows // 3)):
                stop = rows if part else rows // 3
                pa_parquet.write_table(table.slice(start, stop - start), folder / f"{part}.parquet")
        else:
            directory.mkdir(exist_ok=True)
            with pa.CompressedOutputStream(str(directory / f"{key}.csv.gz"), "gzip") as out:
                pa_csv.write_csv(table, out)


@pytest.mark.parametrize(
    ("layout", "killed", "engine"),
    [
        pytest.param("hive", False, "auto", id="hive"),
        pytest.param("file_name", False, "auto", id="file-name"),
        pytest.param("hive", True, "auto", id="hive-worker-2-killed"),
        pytest.param("file_name", True, "ops", id="file-name-worker-2-killed-ops"),
    ],
)
def test_workers_read_a_partitioned_dataset_themselves(
    tmp_path, ray_address, layout, killed, engine
):
    """Each worker reads its keys' files: the rows of a run in one process over the same
    files; a worker killed as it reads its second key has that key read again by a
    replacement, and the keys it had done are not."""
    keys = [f"s{number:02d}" for number in range(6)]
    assert {shard_of(key) for key in keys} == {1, 2}
    first = next(number for number, key in enumerate(keys) if shard_of(key) == 2)
    write_dataset(tmp_path / "data", layout)
    extra = 'late = "drop"\nnulls = "skip"\n'
    extra += 'key_from = "file_name"\n' if layout == "file_name" else ""
    write(
        tmp_path / "p.toml",
        cli_helpers.keyed_pipeline("data", 1000, "1500s", input_extra=extra),
    )
    alone = run_cli("run", "p.toml", "--engine", engine, cwd=tmp_path)
    assert alone.returncode == 0, alone.stderr
    expected = rows_by_key(tmp_path / "out.csv")
    assert len(expected[1]) == 6
    hook = f"2:{dataset_rows(first)}" if killed else ""  # the samples of its first key

    spread = run_cli(
        "run", "p.toml", "--overwrite", "--engine", engine, "--workers", "2",
        "--address", ray_address,
        cwd=tmp_path, env=dict(os.environ, **{scale.actor.KILL_HOOK: hook}),
    )  # fmt: skip

    assert spread.returncode == 0, spread.stderr
    assert rows_by_key(tmp_path / "out.csv") == expected
    # The same counts, 6 late rows dropped and 6 rows of a missing value skipped among them.
    assert spread.stdout.split(" in ")[0] == alone.stdout.split(" in ")[0]
    assert "6 late rows dropped" in spread.stdout
    assert "6 rows skipped: a missing sample" in alone.stdout
    assert "6 rows skipped: a missing sample" in spread.stdout
    assert "2 workers, each reading its keys' files; Ray start-up" in spread.stdout
    assert ("1 worker(s) replaced (worker 2)" in spread.stdout) == killed
    assert not wait_until_gone_actors()


def wait_until_gone_actors(seconds: float = 30) -> list[int]:
    deadline = time.monotonic() + seconds
    while (left := actor_processes()) and time.monotonic() < deadline:
        time.sleep(0.2)
    return left


@pytest.mark.parametrize(
    ("stop", "status", "reason"),
    [
        # A terminal's Ctrl-C reaches the command and every process it started.
        pytest.param(lambda pid: os.killpg(pid, signal.SIGINT), 130, "interrupted", id="ctrl-c"),
        # `kill`, `timeout`, a container runtime: the command alone.
        pytest.param(lambda pid: os.kill(pid, signal.SIGTERM), 143, "terminated", id="sigterm"),
    ],
)
def test_a_stop_stops_the_local_ray(tmp_path, stop, status, reason):
    skip_without_ray()
    mark = f"PIPELINE_BACKEND_TEST_{uuid.uuid4().hex}"
    with start_marked_run(tmp_path, mark) as process:
        # Key b's one whole chunk is sent once the input pauses, and its row written.
        process.stdin.write("t,sensor,value\n" + "".join(f"{i},b,{i}\n" for i in range(150)))
        process.stdin.flush()
        wait_for_rows(tmp_path / "out.csv", 1, process)
        stop(process.pid)
        assert process.wait(timeout=60) == status
        stderr = process.stderr.read()
        process.stdin.close()

    assert stderr == (
        f"pipeline-backend: error: {reason}; 1 row(s) written to {tmp_path / 'out.csv'}\n"
    )
    assert read_csv(tmp_path / "out.csv")[1][:3] == ["b", "100", "99"]
    assert not processes_left(process.pid, mark), "the command's Ray outlived it"


def start_marked_run(tmp_path, mark: str) -> subprocess.Popen:
    """A run on a local Ray of 2 workers over a live input, in a session of its own; its
    processes, and its Ray's, carry `mark` in their environment."""
    write(tmp_path / "p.toml", keyed_pipeline("-", chunk_size=100, window=1000))
    return subprocess.Popen(
        [sys.executable, "-m", "pipeline_backend", "run", "p.toml", "--workers", "2"],
        cwd=tmp_path,
        stdin=subprocess.PIPE,
        stdout=subprocess.PIPE,
        stderr=subprocess.PIPE,
        env=dict(os.environ, **{mark: "1"}),
        start_new_session=True,
        text=True,
    )


def processes_left(session: int, mark: str, seconds: float = 10) -> dict[int, bytes]:
    """Waits for the processes of `session` (a command started in a session of its own, and the
    processes it started) and those marked with `mark` to end; returns those still there after
    `seconds`. Ray's agents overwrite their environment with their title, so that a mark alone
    may miss them; they stay in the command's session."""
    deadline = time.monotonic() + seconds
    while True:
        left = marked_processes(mark)
        for entry in Path("/proc").iterdir():
            with suppress(OSError):
                stat = (entry / "stat").read_bytes().rpartition(b")")[2].split()
                if entry.name.isdigit() and stat[0] != b"Z" and int(stat[3]) == session:
                    left[int(entry.name)] = (entry / "cmdline").read_bytes()
        if not left or time.monotonic() >= deadline:
            return left
        time.sleep(0.2)


def marked_server(mark: str, name: bytes, process) -> int:
    """The pid of the marked process whose command line starts with a path ending in `name`,
    once it is there."""
    deadline = time.monotonic() + 120
    while time.monotonic() < deadline:
        for pid, cmdline in marked_processes(mark).items():
            if cmdline.split(b"\0")[0].endswith(name):
                return pid
        assert process.poll() is None, process.stderr.read()
        time.sleep(0.05)
    raise AssertionError(f"no {name!r} started")


@pytest.mark.parametrize(
    ("stop", "status", "stderr"),
    [
        pytest.param(
            lambda pid: os.killpg(pid, signal.SIGINT),
            130,
            "pipeline-backend: error: interrupted; nothing was written\n",
            id="ctrl-c",
        ),
        pytest.param(lambda pid: os.kill(pid, signal.SIGKILL), -signal.SIGKILL, "", id="kill-9"),
    ],
)
def test_a_stop_while_ray_starts_leaves_nothing_of_it(tmp_path, stop, status, stderr):
    skip_without_ray()
    mark = f"PIPELINE_BACKEND_TEST_{uuid.uuid4().hex}"
    with start_marked_run(tmp_path, mark) as process:
        marked_server(mark, b"/raylet", process)
        stop(process.pid)
        assert process.wait(timeout=60) == status
        assert process.stderr.read() == stderr
        process.stdin.close()

    assert not processes_left(process.pid, mark), "the command's Ray outlived it"


@pytest.mark.parametrize("server", [b"/raylet", b"/gcs_server", None], ids=["raylet", "gcs", "run"])
def test_a_killed_ray_server_or_command_leaves_nothing_of_its_ray(tmp_path, server):
    """A Ray server killed ends the run with one line on stderr and nothing on stdout; the
    command killed (None) too leaves nothing of its Ray."""
    skip_without_ray()
    mark = f"PIPELINE_BACKEND_TEST_{uuid.uuid4().hex}"
    with start_marked_run(tmp_path, mark) as process:
        process.stdin.write("t,sensor,value\n" + "".join(f"{i},b,{i}\n" for i in range(150)))
        process.stdin.flush()
        wait_for_rows(tmp_path / "out.csv", 1, process)
        if server is None:
            process.kill()
            assert process.wait(timeout=60) == -signal.SIGKILL
        else:
            os.kill(marked_server(mark, server, process), signal.SIGKILL)
            assert process.wait(timeout=60) == 1
            name = server.decode().strip("/")
            assert process.stderr.read() == (
                f"pipeline-backend: error: Ray's {name} stopped (killed by SIGKILL); 1 row(s) "
                f"written to {tmp_path / 'out.csv'}\n"
            )
            assert process.stdout.read() == ""
        process.stdin.close()

    assert not processes_left(process.pid, mark), "the command's Ray outlived it"


def test_without_ray_workers_is_a_one_line_hint(tmp_path):
    write(tmp_path / "p.toml", keyed_pipeline("-", chunk_size=2, window=4))
    hide_ray = (
        "import sys; sys.modules['ray'] = None; "
        "from pipeline_backend.cli import main; "
        "sys.exit(main(['run', 'p.toml', '--workers', '2']))"
    )

    result = subprocess.run(
        [sys.executable, "-c", hide_ray],
        cwd=tmp_path,
        input="t,sensor,value\n1,a,1\n",
        capture_output=True,
        text=True,
        timeout=120,
    )

    assert result.returncode == 1
    assert result.stderr == (
        "pipeline-backend: error: --workers needs Ray, which is not installed; "
        "install it with: pip install 'pipeline-backend[ray]'\n"
    )


UNKEYED = 'chunk_size = 2\n[input]\nformat = "jsonl"\npath = "-"\n[[steps]]\nop = "average"\n'


@pytest.mark.parametrize(
    ("flags", "status", "message"),
    [
        pytest.param(
            ["--workers", "2"],
            1,
            "pipeline-backend: error: --workers 2: p.toml has no input.key, and one stream "
            "cannot be split over workers (its chunks share one FIFO buffer, in order); use "
            "--workers 1 or name a key column\n",
            id="unkeyed",
        ),
        pytest.param(
            ["--workers", "0"],
            2,
            "argument --workers: must be a whole number of at least 1, got '0'",
            id="zero",
        ),
        pytest.param(["--address", "127.0.0.1:1"], 2, "--address needs --workers N", id="address"),
        pytest.param(
            ["--max-restarts", "1"], 2, "--max-restarts needs --workers N", id="max-restarts"
        ),
        pytest.param(
            ["--workers", "1", "--max-restarts", "-1"],
            2,
            "argument --max-restarts: must be a whole number of at least 0, got '-1'",
            id="negative-restarts",
        ),
        pytest.param(
            ["--workers", "1", "--address", "127.0.0.1:1"],
            1,
            "pipeline-backend: error: cannot join Ray at 127.0.0.1:1: Connection refused\n",
            id="nothing-at-address",
        ),
    ],
)
def test_workers_usage_errors(tmp_path, flags, status, message):
    write(tmp_path / "p.toml", UNKEYED)

    result = run_cli("run", "p.toml", *flags, cwd=tmp_path, stdin="1\n2\n")

    assert result.returncode == status
    if message.endswith("\n"):
        assert result.stderr == message
    else:
        assert message in result.stderr


class _Listener:
    """A server on a loopback port, on a thread of its own, that is not Ray: it answers each
    connection with `answer` (an HTTP server's refusal), or holds it without a word."""

    def __init__(self, answer: bytes | None):
        self.socket = socket.create_server(("127.0.0.1", 0))
        self.answer = answer
        self.held = []
        self.address = f"127.0.0.1:{self.socket.getsockname()[1]}"
        threading.Thread(target=self._serve, daemon=True).start()

    def _serve(self):
        with suppress(OSError):  # closed at the end of the test
            while True:
                connection, _ = self.socket.accept()
                self.held.append(connection)
                if self.answer is not None:
                    connection.recv(1024)
                    connection.sendall(self.answer)


@pytest.mark.parametrize(
    ("answer", "said"),
    [
        pytest.param(
            b"HTTP/1.0 400 Bad request\r\n\r\n", "an answer in another protocol", id="http"
        ),
        pytest.param(None, "no answer", id="silent"),
    ],
)
def test_an_address_where_ray_does_not_listen_fails_with_one_line(tmp_path, answer, said):
    skip_without_ray()
    write(tmp_path / "p.toml", keyed_pipeline("-", chunk_size=2, window=4))
    listener = _Listener(answer)
    try:
        result = run_cli(
            "run", "p.toml", "--workers", "1", "--address", listener.address,
            cwd=tmp_path, stdin="t,sensor,value\n1,a,1\n",
        )  # fmt: skip
    finally:
        listener.socket.close()
        for connection in listener.held:
            connection.close()

    assert result.returncode == 1
    assert result.stderr == (
        f"pipeline-backend: error: cannot join Ray at {listener.address}: what listens there "
        f"is not a Ray head ({said})\n"
    )
    assert result.stdout == ""


class SlowRay:
    """Ray with actors slower than any reader, run in this process: a call is done only when the
    driver waits with a timeout, and then one actor's oldest. Records the most calls one actor
    had out and the most chunks the driver held that were not written yet."""

    class exceptions:  # noqa: N801  (where Ray keeps them)
        RayError = RayTaskError = type("RayError", (Exception,), {})

    def __init__(self, pipeline, workers: int):
        self.runner = scale.actor.ShardRunner(pipeline)
        self.actors = [
            SimpleNamespace(run=SimpleNamespace(remote=partial(self._call, n)))
            for n in range(workers)
        ]
        self.driver = scale.driver.Driver(self, self.actors, pipeline)
        self.out = [0] * workers
        self.done: set[Call] = set()
        self.written = self.most_out = self.most_held = self.turn = 0

    def _call(self, actor: int, chunks) -> "Call":
        self.out[actor] += 1
        self.most_out = max(self.most_out, self.out[actor])
        self.most_held = max(self.most_held, self.driver.chunks - self.written)
        return Call(actor, list(chunks))

    def wait(self, calls, num_returns, timeout):
        if timeout > 0 and not self.done.intersection(calls):
            self.turn += 1
            self.done.add(calls[self.turn % len(calls)])
        ready = [call for call in calls if call in self.done][:num_returns]
        return ready, [call for call in calls if call not in ready]

    def get(self, call: "Call"):
        self.out[call.actor] -= 1
        self.written += len(call.chunks)
        return self.runner.run(call.chunks)


@dataclass(eq=False)
class Call:
    actor: int
    chunks: list


def test_a_reader_faster_than_the_actors_stays_within_its_bound(tmp_path, monkeypatch):
    # Calls of 4 chunks, so that the input is many times what the driver may hold. The ops run
    # in this process, on FIFO buffers of their own.
    monkeypatch.setattr(scale.wire, "CALL_SAMPLES", 4000)
    write(tmp_path / "in.csv", sensor_csv(100_000, ["w", "x", "y", "z"], [1, 1, 1, 1]))
    write(tmp_path / "p.toml", keyed_pipeline("in.csv", 1000, 5000, fifo_id=uuid.uuid4().hex))
    pipeline = load_pipeline(tmp_path / "p.toml")
    ray = SlowRay(pipeline, workers=2)
    source = open_source(pipeline.input, None)

    summary = scale.driver.run_with(ray.driver, source.batches())

    assert ray.written == summary.chunks == summary.rows_written > 100
    assert ray.most_out == scale.driver.IN_FLIGHT
    # Each actor's calls out, and the batch being gathered for it, each call at most
    # CALL_GROWTH times the first.
    assert ray.most_held <= 2 * (scale.driver.IN_FLIGHT + 1) * 4 * scale.wire.CALL_GROWTH
    spread = rows_by_key(tmp_path / "out.csv")
    write(tmp_path / "p.toml", keyed_pipeline("in.csv", 1000, 5000))
    assert run_cli("run", "p.toml", "--overwrite", cwd=tmp_path).returncode == 0
    assert spread == rows_by_key(tmp_path / "out.csv")


@pytest.mark.parametrize(
    ("window", "clock", "held"),
    [
        # The newest 2500 samples.
        pytest.param(2500, None, 2500, id="by-count"),
        # 100 samples a second, 10 a chunk: the window's 300, in (t - 3 s, t].
        pytest.param("3s", 0.01, 300, id="by-time"),
    ],
)
def test_the_driver_keeps_of_each_key_what_its_window_needs(tmp_path, window, clock, held):
    """What a replacement's FIFO buffers are filled with: the newest samples the window needs,
    however long the key's stream."""
    write(tmp_path / "p.toml", keyed_pipeline("in.csv", 1000, window))
    driver = scale.driver.Driver(None, [], load_pipeline(tmp_path / "p.toml"))
    size = 1000 if clock is None else 10
    for number in range(1, 200):
        samples = np.arange((number - 1) * size, number * size, dtype=np.float64)
        times = None if clock is None else samples * clock
        driver.windows.add(Chunk("k", number, samples, number * size, None, 0, times))

    values, times = driver.windows.tail("k")
    assert len(values) == held
    assert values[-1] == 199 * size - 1 and np.array_equal(values, np.sort(values))
    assert (times is None) == (clock is None)
    assert driver.windows.tail("other") is None


class NoRoomRay:
    """Ray whose actors die at their first call, on a cluster with no room for another: a new
    actor never comes up."""

    class exceptions:  # noqa: N801  (where Ray keeps them)
        RayError = type("RayError", (Exception,), {})
        RayTaskError = type("RayTaskError", (RayError,), {})
        ActorDiedError = type("ActorDiedError", (RayError,), {})

    def __init__(self):
        self.spawned = 0

    def actor(self):
        return SimpleNamespace(
            run=SimpleNamespace(remote=lambda chunks: "run"),
            ready=SimpleNamespace(remote=lambda: "ready"),
        )

    def spawn(self, more=True):
        self.spawned += 1
        self.more = more
        return self.actor()

    def wait(self, calls, num_returns, timeout):
        ready = [call for call in calls if call == "run"][:num_returns]
        if not ready:
            time.sleep(timeout)
        return ready, [call for call in calls if call not in ready]

    def get(self, call):
        raise self.exceptions.ActorDiedError("the actor died")

    def kill(self, actor, no_restart):
        pass


# A spare taken is followed by another only where one can start without slowing the run.
@pytest.mark.parametrize("follow_up, started", [(True, 3), (False, 2)])
def test_a_spare_taken_is_followed_by_another_only_where_a_core_is_free(follow_up, started):
    spawned = []
    spares = scale.cluster.Spares(lambda: spawned.append(len(spawned)) or len(spawned), follow_up)
    spares.add()

    first = spares.take()
    second = spares.take()

    assert first == 1
    assert second == 2  # the follow-up spare, or one started on demand
    assert len(spawned) == started


# The last replacement allowed leaves no spare started behind it.
@pytest.mark.parametrize("restarts, more", [(scale.driver.MAX_RESTARTS, True), (1, False)])
def test_with_no_room_for_a_replacement_the_run_fails_naming_the_keys(
    tmp_path, monkeypatch, restarts, more
):
    monkeypatch.setattr(scale.driver, "REPLACE_SECONDS", 0.5)
    write(tmp_path / "in.csv", "t,sensor,value\n1,a,1\n2,b,2\n3,a,3\n")
    write(tmp_path / "p.toml", keyed_pipeline("in.csv", 2, 4))
    pipeline = load_pipeline(tmp_path / "p.toml")
    ray = NoRoomRay()
    driver = scale.driver.Driver(
        ray, [ray.actor()], pipeline, spawn=ray.spawn, max_restarts=restarts
    )

    with pytest.raises(PipelineError) as failure:
        scale.driver.run_with(driver, open_source(pipeline.input, None).batches())

    assert str(failure.value) == (
        "worker 1 of 1 stopped (ActorDiedError) holding key(s) 'a', 'b'; no worker started in "
        "its place within 0.5 s (the cluster has no free CPU for it); nothing was written"
    )
    assert (ray.spawned, ray.more) == (1, more)
