"""Windows by time: each row's figures are those of a plain computation over the key's samples
whose time lies in (t - duration, t], bit for bit; times that go back are refused or dropped."""

import datetime
import io
import json
import random

import pyarrow.csv as pa_csv
import pyarrow.ipc as pa_ipc
import pytest
from cli_helpers import keyed_pipeline, read_csv, run_cli, write
from model import average

from pipeline_backend import cli

EPOCH = datetime.datetime(2026, 3, 1, 12, 0, 0)


def timed_pipeline(path: str, chunk_size: int, window: str, late: str = "") -> str:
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

    assert result.returncode == 1
    assert result.stderr == (
        "pipeline-backend: error: key 'a', row 4: time 4 is before 5, the time of the key's row "
        'before it (late = "drop" in [input] skips such rows)\n'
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
