"""Windows by time: each row's figures are those of a plain computation over the key's samples
whose time lies in (t - duration, t], bit for bit; times that go back are refused or dropped."""

import datetime
import io
import json
import random
import sys

import pyarrow as pa
import pyarrow.csv as pa_csv
import pyarrow.ipc as pa_ipc
import pyarrow.parquet as pa_parquet
import pytest
from cli_helpers import keyed_pipeline, read_csv, run_cli, write
from model import average

from pipeline_backend import cli
from pipeline_backend.io import text_formats

EPOCH = datetime.datetime(2026, 3, 1, 12, 0, 0)


def timed_pipeline(path: str, chunk_size: int, window: str, late: str = "") -> str:
    """The keyed pipeline with a window by time; `late` adds lines to [input]."""
    return keyed_pipeline(path, chunk_size, window, input_extra=late)


def readings(rows: int = 600, seed: int = 3) -> list[tuple[float, str, float]]:
    """(seconds, key, value): bursts of equal times, and gaps longer than any window below."""
    rng = random.Random(seed)
    clock = {"a": 0.0, "b": 5.0, "c": 0.5}
    out = []
    for _ in range(rows):
        key = rng.choice("aab c")
        key = "c" if key == " " else key
        step = rng.choice([0.0, 0.0, 0.25, 1.0, 3.0, 7.5, 100.0])
        clock[key] += step
        out.append((clock[key], key, round(rng.gauss(10.0, 3.0), 3)))
    return out


def expected_rows(data, chunk_size, seconds):
    """The rows a run must write, computed sample by sample with the model's average."""
    streams: dict[str, list[tuple[float, float]]] = {}
    ends = []  # (input row, key, sample number)
    for row, (time, key, value) in enumerate(data):
        stream = streams.setdefault(key, [])
        stream.append((time, value))
        if len(stream) % chunk_size == 0:
            ends.append((row, key, len(stream)))
    last = {key: max(r for r, (_, k, _) in enumerate(data) if k == key) for key in streams}
    for key, stream in sorted(streams.items(), key=lambda item: last[item[0]]):
        if len(stream) % chunk_size:
            ends.append((last[key] + 10 * len(data), key, len(stream)))
    rows = []
    for _, key, sample in sorted(ends):
        newest = streams[key][sample - 1][0]
        window = [value for time, value in streams[key][:sample] if time > newest - seconds]
        mean, se = average(window, b"arithmetic")
        rows.append((key, sample, newest, len(window), mean, se))
    return rows


def write_input(directory, data, form):
    directory.mkdir(parents=True, exist_ok=True)
    if form == "numbers.csv":
        lines = [f"{time!r},{key},{value!r}" for time, key, value in data]
    elif form == "iso.csv":  # pyarrow reads the column as timestamps
        lines = [f"{iso(time)},{key},{value!r}" for time, key, value in data]
    else:  # JSON text, parsed as ISO 8601 by the runner
        path = directory / "in.jsonl"
        records = [{"t": iso(t) + "Z", "sensor": k, "value": v} for t, k, v in data]
        path.write_text("".join(json.dumps(record) + "\n" for record in records))
        return path
    path = directory / "in.csv"
    path.write_text("t,sensor,value\n" + "".join(line + "\n" for line in lines))
    return path


def iso(seconds: float) -> str:
    return (EPOCH + datetime.timedelta(seconds=seconds)).isoformat(timespec="milliseconds")


@pytest.mark.parametrize("form", ["numbers.csv", "iso.csv", "iso-text.jsonl"])
@pytest.mark.parametrize(
    ("chunk_size", "window", "seconds"),
    [
        pytest.param(1, "10s", 10.0, id="chunks-of-1"),
        pytest.param(4, "0.5s", 0.5, id="shorter-than-bursts"),
        pytest.param(7, "2min", 120.0, id="longer-than-most-gaps"),
    ],
)
def test_windows_by_time_match_a_plain_computation(tmp_path, form, chunk_size, window, seconds):
    data = readings()
    source = write_input(tmp_path, data, form)
    write(tmp_path / "p.toml", timed_pipeline(source.name, chunk_size, window))

    assert cli.main(["run", str(tmp_path / "p.toml")]) == 0

    header, *rows = read_csv(tmp_path / "out.csv")
    assert header == ["sensor", "sample", "t", "n", "mean", "se", "standardError"]
    got = [(r[0], int(r[1]), r[2], int(r[3]), float(r[4]), float(r[5])) for r in rows]
    want = expected_rows(data, chunk_size, seconds)
    if form == "numbers.csv":
        want = [(k, s, repr(t), n, m, e) for k, s, t, n, m, e in want]
        got = [(k, s, repr(float(t)), n, m, e) for k, s, t, n, m, e in got]
    else:
        got = [(k, s, None, n, m, e) for k, s, _, n, m, e in got]
        want = [(k, s, None, n, m, e) for k, s, _, n, m, e in want]
    assert got == want


LATE_INPUT = "t,sensor,value\n1,a,1.0\n2,b,2.0\n5,a,3.0\n4,a,4.0\n4,b,5.0\n6,a,6.0\n3,a,7.0\n"


def write_late_input(directory, form: str) -> str:
    """LATE_INPUT as CSV (one batch), or as an Arrow file of one row a batch: each key's chunk is
    then out before its next row comes, in a batch of its own."""
    if form == "csv":
        write(directory / "in.csv", LATE_INPUT)
        return "in.csv"
    table = pa_csv.read_csv(io.BytesIO(LATE_INPUT.encode()))
    with pa_ipc.new_file(directory / "in.arrow", table.schema) as writer:
        for batch in table.to_batches(max_chunksize=1):
            writer.write_batch(batch)
    return "in.arrow"


LATE_FORMS = pytest.mark.parametrize("form", ["csv", "arrow-rows"])


@LATE_FORMS
def test_a_time_going_back_within_a_key_is_an_error(tmp_path, form):
    source = write_late_input(tmp_path, form)
    write(tmp_path / "p.toml", timed_pipeline(source, 2, "10s"))

    result = run_cli("run", "p.toml", cwd=tmp_path)

    # Read a row a batch, key a's first chunk is out before its late row is read.
    written = (
        "nothing was written" if form == "csv" else f"1 row(s) written to {tmp_path / 'out.csv'}"
    )
    assert result.returncode == 1
    assert result.stderr == (
        f"pipeline-backend: error: {tmp_path / source}, key 'a', row 4: time 4 is before 5, "
        "the time of the key's row "
        f'before it (late = "drop" in [input] skips such rows); {written}\n'
    )


@LATE_FORMS
def test_late_rows_are_dropped_and_counted_when_asked(tmp_path, form):
    source = write_late_input(tmp_path, form)
    lines = LATE_INPUT.splitlines(keepends=True)
    write(tmp_path / "kept.csv", "".join(lines[i] for i in (0, 1, 2, 3, 5, 6)))
    write(tmp_path / "p.toml", timed_pipeline(source, 2, "10s", late='late = "drop"'))
    write(tmp_path / "q/p.toml", timed_pipeline("../kept.csv", 2, "10s"))

    result = run_cli("run", "p.toml", cwd=tmp_path)
    assert run_cli("run", "q/p.toml", cwd=tmp_path).returncode == 0

    assert result.returncode == 0, result.stderr
    assert "2 late rows dropped" in result.stdout
    assert (tmp_path / "out.csv").read_text() == (tmp_path / "q/out.csv").read_text()


# Column types are set before reading, never guessed from the first block: a time column that
# gains a fraction (or an ISO time that gains one) 3,000 rows in is read like the rows before,
# and each row carries its time as written, from a file in small blocks or a stream in pieces.
def late_fraction(form: str) -> str:
    times = [str(i) for i in range(3000)] + ["3000.5", "3001"]
    if form == "iso":
        times = [iso(i).replace(".000", "") for i in range(3000)] + [iso(3000.5), iso(3001)]
    if form == "jsonl":
        lines = [json.dumps({"t": json.loads(t), "sensor": "a", "value": 1.5}) for t in times]
        return "".join(line + "\n" for line in lines)
    return "t,sensor,value\n" + "".join(f"{t},a,{i % 5}\n" for i, t in enumerate(times))


@pytest.mark.parametrize("form", ["numbers", "iso", "jsonl"])
@pytest.mark.parametrize("window", [10, "10s"], ids=["by-count", "by-time"])
def test_a_valid_file_never_fails_late_and_rows_do_not_depend_on_batching(
    tmp_path, monkeypatch, request, form, window
):
    name = "in.jsonl" if form == "jsonl" else "in.csv"
    write(tmp_path / name, late_fraction(form))
    outputs = []
    for how in ("file", "file-in-small-blocks", "stdin-in-small-pieces"):
        monkeypatch.setattr(text_formats, "BLOCK_SIZE", 1 << 20 if how == "file" else 1024)
        path = name
        if how.startswith("stdin"):
            stdin = (tmp_path / name).open()
            request.addfinalizer(stdin.close)
            monkeypatch.setattr(sys, "stdin", stdin)
            path = f'-"\nformat = "{name.split(".")[1]}'
        write(tmp_path / how / "p.toml", keyed_pipeline(f"../{path}", 7, window))
        if how.startswith("stdin"):
            write(tmp_path / how / "p.toml", keyed_pipeline(path, 7, window))

        assert cli.main(["run", str(tmp_path / how / "p.toml")]) == 0

        outputs.append((tmp_path / how / "out.csv").read_bytes())
    assert outputs[1] == outputs[0] and outputs[2] == outputs[0]
    last = read_csv(tmp_path / "file/out.csv")[-1]
    # JSON lines' whole numbers come out as CSV's do: as written.
    want = {"numbers": "3001", "iso": iso(3001), "jsonl": "3001"}[form]
    assert last[:3] == ["a", "3002", want]


# Times beyond 2^53 as whole numbers, in a Parquet int64 column or as CSV text, said to be
# seconds (time_unit = "s": no date has so many), are compared exactly: windows of 5 units over
# times 3 apart hold 2 samples.
BIG = 1_773_000_000_123_456_789


@pytest.mark.parametrize("form", ["parquet-int64", "csv-text"])
def test_whole_times_beyond_2_to_the_53_are_compared_exactly(tmp_path, form):
    data = [(BIG + 3 * i + (i % 2), "a", float(i % 4)) for i in range(40)]
    if form == "csv-text":
        write(
            tmp_path / "in.csv", "t,sensor,value\n" + "".join(f"{t},{k},{v}\n" for t, k, v in data)
        )
        name = "in.csv"
    else:
        times, keys, values = zip(*data, strict=True)
        table = pa.table({"t": pa.array(times, pa.int64()), "sensor": keys, "value": values})
        pa_parquet.write_table(table, tmp_path / "in.parquet")
        name = "in.parquet"
    write(tmp_path / "p.toml", timed_pipeline(name, 3, "5s", late='time_unit = "s"'))

    result = run_cli("run", "p.toml", cwd=tmp_path)

    assert result.returncode == 0, result.stderr
    rows = read_csv(tmp_path / "out.csv")[1:]
    want = expected_rows(data, 3, 5)
    assert [(r[0], int(r[1]), int(r[2]), int(r[3]), float(r[4])) for r in rows] == [
        (k, s, t, n, m) for k, s, t, n, m, _ in want
    ]


def test_a_window_by_time_holds_at_least_its_newest_sample(tmp_path):
    # float64 cannot tell t - 10 from t this far from zero: the window holds t alone, not all.
    table = pa.table(
        {
            "t": [1.7e18 + 2048.0 * i for i in range(12)],
            "sensor": ["a"] * 12,
            "value": [float(i) for i in range(12)],
        }
    )
    pa_parquet.write_table(table, tmp_path / "in.parquet")
    write(tmp_path / "p.toml", timed_pipeline("in.parquet", 4, "10s", late='time_unit = "s"'))

    result = run_cli("run", "p.toml", cwd=tmp_path)

    assert result.returncode == 0, result.stderr
    rows = read_csv(tmp_path / "out.csv")[1:]
    assert [(r[3], r[4]) for r in rows] == [("1", "3.0"), ("1", "7.0"), ("1", "11.0")]


@pytest.mark.parametrize(
    ("times", "window", "what"),
    [
        pytest.param(
            pa.array([1, 2, 3], pa.int64()), "0.5s", "whole numbers: 1 s", id="whole-numbers"
        ),
        pytest.param(
            pa.array([1, 2, 3], pa.timestamp("s")), "0.5s", "timestamps in s: 1 s", id="ts-s"
        ),
        pytest.param(
            pa.array([1, 2, 3], pa.timestamp("ns")),
            "0.0000000001s",
            "timestamps in ns: 1e-09 s",
            id="ts-ns",
        ),
        pytest.param(
            pa.array([iso(1), iso(2), iso(3)]),
            "0.0000000001s",
            "timestamps in ns: 1e-09 s",
            id="iso-text",
        ),
    ],
)
def test_a_window_below_the_time_resolution_is_refused_before_the_run(
    tmp_path, times, window, what
):
    table = pa.table({"t": times, "sensor": ["a"] * 3, "value": [1.0, 2.0, 3.0]})
    with pa.ipc.new_file(tmp_path / "in.arrow", table.schema) as writer:  # keeps the unit
        writer.write_table(table)
    write(tmp_path / "p.toml", timed_pipeline("in.arrow", 1, window))

    result = run_cli("run", "p.toml", cwd=tmp_path)

    assert result.returncode == 1
    assert result.stderr.startswith(
        f"pipeline-backend: error: steps[1].window: {float(window[:-1]):g} s is below the "
        f"resolution of the time column 't' ({what})"
    )
    assert result.stderr.count("\n") == 1
    assert not (tmp_path / "out.csv").exists()


@pytest.mark.parametrize(
    ("times", "message"),
    [
        pytest.param(["1", "2", "abc"], "row 3: the time is not a number", id="number-then-text"),
        pytest.param(["1", " 2"], "row 2: the time is not a number", id="number-with-a-space"),
        pytest.param(
            [iso(1), "5"], "row 2: the time is not an ISO 8601 timestamp", id="iso-then-number"
        ),
        pytest.param(
            [iso(1), iso(2) + "Z"], "row 2: the time is not an ISO 8601 timestamp", id="iso-mixed"
        ),
    ],
)
def test_a_text_time_unlike_the_first_names_its_row(tmp_path, times, message):
    lines = "".join(f"{t},a,1.0\n" for t in times)
    write(tmp_path / "in.csv", "t,sensor,value\n" + lines.replace(" 2,", '" 2",'))
    write(tmp_path / "p.toml", timed_pipeline("in.csv", 1, "10s"))

    result = run_cli("run", "p.toml", cwd=tmp_path)

    assert result.returncode == 1
    assert result.stderr.startswith(f"pipeline-backend: error: {tmp_path / 'in.csv'}, {message}"), (
        result.stderr
    )
    assert result.stderr.count("\n") == 1


def test_a_time_going_back_in_an_unkeyed_input_names_no_key(tmp_path):
    write(tmp_path / "in.csv", LATE_INPUT)
    write(tmp_path / "p.toml", timed_pipeline("in.csv", 2, "10s").replace('key = "sensor"\n', ""))

    result = run_cli("run", "p.toml", cwd=tmp_path)

    assert result.returncode == 1
    assert result.stderr.startswith(
        f"pipeline-backend: error: {tmp_path / 'in.csv'}, row 4: time 4 is before 5, the time of "
        'the row before it (late = "drop" in [input] skips such rows); '
    )
