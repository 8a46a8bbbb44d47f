"""--output and output = "...": the csv_sink step's rows as Parquet, Arrow IPC, JSON lines or CSV,
or CSV on stdout; each read back equals the rows csv_sink writes."""

import _thread
import json
import signal
import subprocess
import sys
import threading
import time

import pyarrow as pa
import pyarrow.csv as pa_csv
import pyarrow.ipc as pa_ipc
import pyarrow.parquet as pa_parquet
import pytest
from cli_helpers import keyed_pipeline, read_csv, run_cli, same_rows, write

INPUT = "t,sensor,value\n" + "".join(
    f"{i},{'ab'[i % 2]},{(i * 7919) % 101 / 3}\n" for i in range(300)
)


def _read_jsonl(path):
    rows = [json.loads(line) for line in path.read_text().splitlines()]
    return pa.Table.from_pylist(rows)


READERS = {
    "o.parquet": pa_parquet.read_table,
    "o.arrow": lambda path: pa_ipc.open_file(path).read_all(),
    "o.feather": lambda path: pa_ipc.open_file(path).read_all(),
    "o.arrows": lambda path: pa_ipc.open_stream(path).read_all(),
    "o.jsonl": _read_jsonl,
    "o.csv": lambda path: pa_csv.read_csv(
        path, convert_options=pa_csv.ConvertOptions(column_types={"t": pa.string()})
    ),
}


@pytest.fixture
def expected(tmp_path):
    write(tmp_path / "in.csv", INPUT)
    write(tmp_path / "p.toml", keyed_pipeline("in.csv", window=5, fifo_id="f"))
    result = run_cli("run", "p.toml", cwd=tmp_path)
    assert result.returncode == 0, result.stderr
    return read_csv(tmp_path / "out.csv")


@pytest.mark.parametrize("name", list(READERS))
def test_output_forms_read_back_as_the_csv_rows(tmp_path, expected, name):
    (tmp_path / "out.csv").unlink()
    result = run_cli("run", "p.toml", "--output", name, cwd=tmp_path)
    assert result.returncode == 0, result.stderr
    assert f"({len(expected) - 1} rows)" in result.stdout
    assert not (tmp_path / "out.csv").exists()  # the output takes the sink file's place
    assert same_rows(READERS[name](tmp_path / name), expected)


def test_stdout_gets_only_rows(tmp_path, expected):
    result = run_cli("run", "p.toml", "--output", "-", cwd=tmp_path)
    assert result.returncode == 0, result.stderr
    assert "rows written" in result.stderr
    write(tmp_path / "stdout.csv", result.stdout)
    assert same_rows(READERS["o.csv"](tmp_path / "stdout.csv"), expected)


# Keys that need quoting, and figures that are whole numbers (0.0, not 0) or need all 17 digits.
DIALECT_KEYS = ['"a,b"', '"say ""hi"""', "plain"]
DIALECT_INPUT = "t,sensor,value\n" + "".join(
    f"{i},{DIALECT_KEYS[i % 3]},{0 if i < 45 else [1, 0.1, 2][i % 4 % 3]}\n" for i in range(90)
)


@pytest.mark.parametrize("engine", ["auto", "ops"])
@pytest.mark.parametrize("destination", ["o.csv", "-"])
def test_a_csv_output_is_the_text_of_csv_sink(tmp_path, engine, destination):
    """--output x.csv and --output - write the bytes of csv_sink's own file: fields quoted only
    where they must be, the header unquoted, floats as Python writes them."""
    write(tmp_path / "in.csv", DIALECT_INPUT)
    write(tmp_path / "p.toml", keyed_pipeline("in.csv", chunk_size=4, window=8))
    sink = run_cli("run", "p.toml", "--engine", engine, cwd=tmp_path)
    assert sink.returncode == 0, sink.stderr
    args = ("--engine", engine, "--output", destination, "--quiet")
    result = run_cli("run", "p.toml", *args, cwd=tmp_path)
    assert result.returncode == 0, result.stderr
    text = result.stdout if destination == "-" else (tmp_path / destination).read_text()
    own = (tmp_path / "out.csv").read_text()
    assert text == own
    assert own.startswith("sensor,sample,t,mean,") and '"a,b",' in own and ",0.0," in own


def test_output_in_the_pipeline_file_and_without_a_sink_step(tmp_path, expected):
    text = keyed_pipeline("in.csv", window=5, fifo_id="f")
    text = 'output = "rows.parquet"\n' + text[: text.index('[[steps]]\nop = "csv_sink"')]
    write(tmp_path / "q.toml", text)
    result = run_cli("run", "q.toml", cwd=tmp_path)
    assert result.returncode == 0, result.stderr
    assert same_rows(pa_parquet.read_table(tmp_path / "rows.parquet"), expected)


@pytest.mark.parametrize(
    ("args", "message"),
    [
        pytest.param(["--output", "o.xlsx"], "the name must end in one of", id="ending"),
        pytest.param(["--output", "x://h/p"], "no writer for x://", id="scheme"),
        pytest.param(
            ["--output", "o.csv", "--resume"], "--resume continues the CSV file", id="resume"
        ),
        pytest.param(["--output", "in.csv"], "is the input file", id="input"),
        pytest.param(["--output", "o.csv", "--workers", "2"], "--workers goes with", id="workers"),
    ],
)
def test_output_errors(tmp_path, expected, args, message):
    result = run_cli("run", "p.toml", *args, cwd=tmp_path)
    assert result.returncode in (1, 2) and message in result.stderr, result.stderr


def test_an_existing_output_needs_overwrite(tmp_path, expected):
    write(tmp_path / "o.jsonl", "{}\n")
    result = run_cli("run", "p.toml", "--output", "o.jsonl", cwd=tmp_path)
    assert result.returncode == 1 and "output file exists" in result.stderr
    result = run_cli("run", "p.toml", "--output", "o.jsonl", "--overwrite", cwd=tmp_path)
    assert result.returncode == 0, result.stderr


def test_a_failed_run_leaves_a_whole_file(tmp_path):
    # The geometric mean fails at the second chunk: the rows before it are in a readable file.
    write(tmp_path / "in.csv", "t,sensor,value\n1,a,1\n2,a,2\n3,a,-1\n4,a,3\n")
    text = keyed_pipeline("in.csv", chunk_size=2, window=5).replace(
        'op = "average"', 'op = "average"\naverageMethod = "geometric"'
    )
    write(tmp_path / "p.toml", text)
    result = run_cli("run", "p.toml", "--output", "o.parquet", cwd=tmp_path)
    assert result.returncode == 1
    assert "step 2 (average) failed on key 'a', chunk 2" in result.stderr
    assert "1 row(s) written to" in result.stderr and result.stderr.count("\n") == 1
    assert pa_parquet.read_table(tmp_path / "o.parquet").column("sample").to_pylist() == [2]


def test_both_engines_write_the_same_output(tmp_path, expected):
    for engine, name in (("auto", "a.parquet"), ("ops", "o.parquet")):
        result = run_cli("run", "p.toml", "--output", name, "--engine", engine, cwd=tmp_path)
        assert result.returncode == 0, result.stderr
        assert f"engine: {'batch' if engine == 'auto' else 'ops'}" in result.stdout
    assert pa_parquet.read_table(tmp_path / "a.parquet").equals(
        pa_parquet.read_table(tmp_path / "o.parquet")
    )


def _rows_in(path):
    try:
        return READERS[path.name](path).num_rows
    except (OSError, ValueError, pa.ArrowException):  # not there yet, or not whole yet
        return 0


@pytest.mark.parametrize("name", ["o.jsonl", "o.arrows", "o.csv"])
def test_a_killed_live_run_leaves_the_rows_made_readable(tmp_path, name):
    write(tmp_path / "p.toml", keyed_pipeline("-", chunk_size=2, input_extra='format = "csv"'))
    command = [sys.executable, "-m", "pipeline_backend", "run", "p.toml", "--output", name]
    process = subprocess.Popen(command, cwd=tmp_path, stdin=subprocess.PIPE)
    try:
        process.stdin.write(b"t,sensor,value\n1,a,1\n2,a,2\n3,b,5\n4,b,7\n")
        process.stdin.flush()
        deadline = time.monotonic() + 60
        while time.monotonic() < deadline and _rows_in(tmp_path / name) < 2:
            time.sleep(0.1)
    finally:
        process.kill()
        process.wait()
        process.stdin.close()
    assert READERS[name](tmp_path / name).column("mean").to_pylist() == [1.5, 6.0]


@pytest.mark.parametrize("engine", ["auto", "ops"])
@pytest.mark.parametrize("zone", [None, "Europe/Paris"])
def test_a_csv_output_writes_timestamps_as_csv_sink_does(tmp_path, zone, engine):
    times = pa.array([1_772_323_204_178 + 250 * i for i in range(6)], pa.timestamp("ms", zone))
    pa_parquet.write_table(
        pa.table({"t": times, "x": [1.0, 2, 3, 4, 5, 6]}), tmp_path / "d.parquet"
    )
    sink = '[[steps]]\nop = "csv_sink"\nhandle = "csv://s.csv"\n'
    text = 'chunk_size = 2\n[input]\npath = "d.parquet"\ncolumn = "x"\ntime = "t"\n'
    fifo = '[[steps]]\nop = "fifo_window_buffer"\nwindowSize = 3\n'
    write(tmp_path / "p.toml", text + fifo + '[[steps]]\nop = "average"\n' + sink)

    first = run_cli("run", "p.toml", "--engine", engine, cwd=tmp_path)
    second = run_cli("run", "p.toml", "--engine", engine, "--output", "o.csv", cwd=tmp_path)
    third = run_cli("run", "p.toml", "--engine", engine, "--output", "o.parquet", cwd=tmp_path)

    assert first.returncode == second.returncode == third.returncode == 0, second.stderr
    # The output keeps the input's type: milliseconds, in its zone.
    assert pa_parquet.read_table(tmp_path / "o.parquet")["t"].type == times.type
    written = [row[1] for row in read_csv(tmp_path / "s.csv")[1:]]
    assert [row[1] for row in read_csv(tmp_path / "o.csv")[1:]] == written
    offset = "+01:00" if zone else ""
    assert written[0] == f"2026-03-01T{'01' if zone else '00'}:00:04.428{offset}"


def _long_input(tmp_path, rows=400_000):
    """A keyed CSV input that runs for seconds, and a pipeline over it with a row every 2."""
    values = pa.array([float(i % 97) for i in range(rows)])
    keys = pa.array([f"k{i % 50}" for i in range(rows)])
    pa_csv.write_csv(pa.table({"k": keys, "x": values}), tmp_path / "d.csv")
    write(
        tmp_path / "p.toml",
        'chunk_size = 2\n[input]\npath = "d.csv"\ncolumn = "x"\nkey = "k"\n'
        '[[steps]]\nop = "fifo_window_buffer"\nwindowSize = 5\n[[steps]]\nop = "average"\n'
        '[[steps]]\nop = "csv_sink"\nhandle = "csv://s.csv"\n',
    )


@pytest.fixture
def small_disk(tmp_path):
    """A file system of 6 MB, which the rows of _long_input do not fit."""
    disk = tmp_path / "disk"
    disk.mkdir()
    mounted = subprocess.run(
        ["mount", "-t", "tmpfs", "-o", "size=6m", "tmpfs", str(disk)], capture_output=True
    )
    if mounted.returncode != 0:
        pytest.skip(f"cannot mount a small file system here: {mounted.stderr.decode().strip()}")
    try:
        yield disk
    finally:
        subprocess.run(["umount", str(disk)], check=True)


# A full disk: the output named with the true reason and the rows it holds; a text file cut back
# to its last whole batch, so that every row in it is whole and counted.
@pytest.mark.parametrize("name", ["o.csv", "o.jsonl", "o.arrow"])
def test_a_full_disk_is_named_and_leaves_whole_rows(tmp_path, small_disk, name):
    _long_input(tmp_path)
    path = small_disk / name
    result = run_cli("run", "p.toml", "--output", path, "--engine", "ops", cwd=tmp_path)
    assert result.returncode == 1
    head = f"pipeline-backend: error: cannot write {path}: No space left on device; "
    assert result.stderr.startswith(head), result.stderr
    assert result.stderr.endswith(f" row(s) written to {path}\n")
    written = int(result.stderr[len(head) :].split()[0])
    if name != "o.arrow":  # an Arrow file without room for its footer is not readable
        data = path.read_bytes()
        assert data == b"" or data.endswith(b"\n")
        assert READERS[name](path).num_rows == written


class _SlowWriter:
    """A pyarrow writer whose writes take a while, and which notes a close during one."""

    def __init__(self, fail=False):
        self.writing = threading.Event()
        self.fail = fail
        self.closed_during_a_write = False
        self.tables = 0

    def write_table(self, table):
        self.writing.set()
        time.sleep(0.3)
        self.writing.clear()
        if self.fail:
            raise OSError(28, "No space left on device")
        self.tables += 1

    def close(self):
        self.closed_during_a_write = self.writing.is_set()


def test_a_file_is_closed_only_once_its_write_in_flight_ends(tmp_path):
    """Tables are written on a thread of their own: an interrupt while the run waits for one
    leaves it to end before the file is closed, and a write's error comes with the next call."""
    from pipeline_backend.io import writers

    table = pa.table({"x": [1.0, 2.0]})
    slow = _SlowWriter()
    writer = writers._ArrowWriter(slow, str(tmp_path / "o.arrow"), "arrow")
    writer.write(table)
    before = signal.signal(signal.SIGINT, signal.default_int_handler)
    try:
        threading.Timer(0.1, _thread.interrupt_main).start()
        with pytest.raises(KeyboardInterrupt):
            writer.write(table)  # waits for the first, and is interrupted meanwhile
    finally:
        signal.signal(signal.SIGINT, before)
    assert writer.abandon() == table.num_rows  # unreadable file: the rows of whole tables
    assert not slow.closed_during_a_write

    failing = _SlowWriter(fail=True)
    writer = writers._ArrowWriter(failing, str(tmp_path / "p.arrow"), "arrow")
    writer.write(table)
    with pytest.raises(OSError, match="No space left"):
        writer.close()
    assert not failing.closed_during_a_write


def _size(path):
    return path.stat().st_size if path.exists() else 0


# A stop says how many rows the output holds, which is what its reader finds.
@pytest.mark.parametrize(
    ("stop", "status", "reason"),
    [(signal.SIGINT, 130, "interrupted"), (signal.SIGTERM, 143, "terminated")],
)
@pytest.mark.parametrize("name", ["o.csv", "o.parquet"])
def test_a_stopped_run_names_the_rows_its_output_holds(tmp_path, name, stop, status, reason):
    _long_input(tmp_path, rows=1_200_000)
    command = [sys.executable, "-m", "pipeline_backend", "run", "p.toml", "--output", name]
    command += ["--engine", "ops"]
    # Once a batch or more is in the file (a Parquet file's first row group is being written).
    least = 5_000_000 if name == "o.csv" else 1
    with subprocess.Popen(command, cwd=tmp_path, stderr=subprocess.PIPE, text=True) as process:
        deadline = time.monotonic() + 60
        while time.monotonic() < deadline and _size(tmp_path / name) < least:
            time.sleep(0.05)
        process.send_signal(stop)
        assert process.wait(timeout=60) == status
        stderr = process.stderr.read()
    rows = READERS[name](tmp_path / name).num_rows
    assert rows > 0 or name != "o.csv"
    assert (
        stderr == f"pipeline-backend: error: {reason}; {rows} row(s) written to {tmp_path / name}\n"
    )


# Rows on standard output: a reader that leaves ends the run quietly, as `| head` does; a full or
# closed standard output says so.
@pytest.mark.parametrize(
    ("redirect", "status", "stderr"),
    [
        pytest.param("| true", 141, "", id="reader-gone"),
        pytest.param(
            "> /dev/full", 1, "cannot write to standard output: No space left on device", id="full"
        ),
        pytest.param(
            ">&-", 1, "cannot write to standard output: it is closed (--output -)", id="closed"
        ),
    ],
)
def test_rows_on_standard_output_that_cannot_be_written(tmp_path, redirect, status, stderr):
    _long_input(tmp_path)  # more rows than a pipe holds
    command = f"{sys.executable} -m pipeline_backend run p.toml -q --output - {redirect}"
    result = subprocess.run(
        ["bash", "-o", "pipefail", "-c", command],
        cwd=tmp_path,
        capture_output=True,
        text=True,
        timeout=120,
    )
    assert result.returncode == status, result.stderr
    assert result.stderr == (f"pipeline-backend: error: {stderr}\n" if stderr else "")
