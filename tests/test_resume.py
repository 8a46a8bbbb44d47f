"""--resume: a killed run's output, whatever prefix of the whole it holds, is finished into the
file an uninterrupted run writes, byte for byte; a changed input or pipeline is refused."""

import itertools
import random
import signal
import subprocess
import sys
import time

import numpy as np
import pyarrow as pa
import pyarrow.csv as pa_csv
import pyarrow.parquet as pa_parquet
import pytest
from cli_helpers import keyed_pipeline, run_cli, write

from pipeline_backend import cli
from pipeline_backend.io import files, text_formats
from pipeline_backend.resume import digests, records
from pipeline_backend.resume.digests import InputDigest

WINDOWS: dict[str, int | str] = {"by-count": 40, "by-time": "300s"}


def pipeline_text(window: int | str, chunk_size: int = 9, path: str = "in.csv") -> str:
    return keyed_pipeline(path, chunk_size, window)


def sensor_csv(rows: int, seed: int = 5, scale: float = 1.0) -> str:
    rng = random.Random(seed)
    lines = ["t,sensor,value"]
    clock = 0.0
    for _ in range(rows):
        clock += rng.choice([0.0, 0.5, 1.0, 2.0, 45.0])
        key = rng.choices(["a", "b, quoted", "c", "rare"], [50, 30, 15, 1])[0]
        key = f'"{key}"' if "," in key else key
        lines.append(f"{clock},{key},{round(rng.gauss(20.0, 4.0), 3) * scale!r}")
    return "\n".join(lines) + "\n"


def write_input(directory, text: str, form: str) -> str:
    """The CSV text as an input file of the form; returns its name. Parquet in small row groups,
    so that a resumed run may leave some unread."""
    write(directory / "in.csv", text)
    if form == "csv":
        return "in.csv"
    table = pa_csv.read_csv(directory / "in.csv")
    pa_parquet.write_table(table, directory / "in.parquet", row_group_size=700)
    return "in.parquet"


def run(tmp_path, window: int | str, *flags: str, chunk_size: int = 9) -> int:
    source = "in.parquet" if (tmp_path / "in.parquet").exists() else "in.csv"
    write(tmp_path / "p.toml", pipeline_text(window, chunk_size, source))
    return cli.main(["run", str(tmp_path / "p.toml"), *flags])


@pytest.fixture(
    params=[("by-count", "csv"), ("by-time", "csv"), ("by-count", "parquet")],
    ids="-".join,
    scope="module",
)
def finished(request, tmp_path_factory):
    """A directory with an input and a pipeline, and the bytes an uninterrupted run writes."""
    window, form = request.param
    tmp_path = tmp_path_factory.mktemp(f"{window}-{form}")
    write_input(tmp_path, sensor_csv(3000), form)
    assert run(tmp_path, WINDOWS[window]) == 0
    return tmp_path, WINDOWS[window], (tmp_path / "out.csv").read_bytes()


@pytest.fixture(autouse=True)
def small_batches(monkeypatch):
    """Parquet read in batches smaller than its row groups, its key column too; CSV in blocks
    of a few rows."""
    monkeypatch.setattr(files, "PARQUET_BATCH_ROWS", 256)
    monkeypatch.setattr(files, "KEY_SCAN_ROWS", 300)
    # A record's checkpoints come between batches: several, for a run to resume from.
    monkeypatch.setattr(text_formats, "BLOCK_SIZE", 4096)


@pytest.mark.parametrize(
    "cut",
    [
        pytest.param(0.0, id="empty"),
        pytest.param(0.001, id="inside-the-header"),
        pytest.param(0.2, id="inside-a-row"),
        pytest.param(0.5, id="half"),
        pytest.param(0.97, id="near-the-end"),
    ],
)
def test_any_prefix_is_finished_into_the_uninterrupted_file(finished, cut, capsys):
    tmp_path, window, expected = finished
    end = int(len(expected) * cut)
    (tmp_path / "out.csv").write_bytes(expected[:end])

    assert run(tmp_path, window, "--resume") == 0

    assert (tmp_path / "out.csv").read_bytes() == expected
    assert "resumed after the" in capsys.readouterr().out


def test_every_row_end_is_a_place_to_resume_from(finished):
    tmp_path, window, expected = finished
    ends = [i + 1 for i, byte in enumerate(expected) if byte == ord("\n")]
    for end in ends[1::37]:
        (tmp_path / "out.csv").write_bytes(expected[:end])
        assert run(tmp_path, window, "--resume") == 0
        assert (tmp_path / "out.csv").read_bytes() == expected, f"resumed from byte {end}"


def test_a_finished_run_is_left_as_it_is(finished, capsys):
    tmp_path, window, expected = finished
    (tmp_path / "out.csv").write_bytes(expected)
    before = (tmp_path / "out.csv").stat().st_mtime_ns

    assert run(tmp_path, window, "--resume") == 0

    assert capsys.readouterr().out.startswith("nothing to resume: ")
    assert (tmp_path / "out.csv").stat().st_mtime_ns == before


def edited(text: str, line: int, delta: float = 1000.0) -> str:
    """The CSV text with the value of one data line (1-based) raised by `delta`."""
    lines = text.splitlines(keepends=True)
    head, _, value = lines[line].rpartition(",")
    lines[line] = f"{head},{float(value) + delta!r}\n"
    return "".join(lines)


CHANGED = "the input or the pipeline changed since the run that wrote it"
INPUT_DIFFERS = "are not those the run read"


@pytest.mark.parametrize(
    ("change", "message"),
    [
        pytest.param("values", "its row for sample ", id="other-values"),
        pytest.param("chunk-size", "the pipeline's settings differ", id="chunk-size"),
        pytest.param("fewer-rows", "the input has no such key, or fewer samples", id="shorter"),
        # A row no kept chunk ends at, anywhere before the resume point.
        pytest.param("first-row", INPUT_DIFFERS, id="first-row-edited"),
        pytest.param("early-row", INPUT_DIFFERS, id="early-row-edited"),
    ],
)
def test_a_changed_input_or_pipeline_is_refused_changing_nothing(finished, change, message, capsys):
    tmp_path, window, expected = finished
    kept = expected[: expected.index(b"\n", len(expected) // 2) + 1]
    work = tmp_path / change
    write(work / "out.csv", kept.decode())
    record = (tmp_path / "out.csv.resume").read_bytes()
    (work / "out.csv.resume").write_bytes(record)
    rows, chunk_size = 3000, 9
    if change == "fewer-rows":
        rows = 100
    if change == "chunk-size":
        chunk_size = 10
    text = sensor_csv(rows, scale=1.5 if change == "values" else 1.0)
    if change == "first-row":
        text = edited(text, 1)
    if change == "early-row":
        text = edited(text, 700)
    write_input(work, text, "parquet" if "parquet" in str(tmp_path) else "csv")

    assert run(work, window, "--resume", chunk_size=chunk_size) == 1

    error = capsys.readouterr().err
    assert error.startswith(f"pipeline-backend: error: {work / 'out.csv'}: ")
    assert message in error and CHANGED in error and error.count("\n") == 1
    assert (work / "out.csv").read_bytes() == kept
    assert (work / "out.csv.resume").read_bytes() == record


FINISHED_RUN = "which had finished"
NOT_RECORDED = "are not those the run that wrote it recorded"


@pytest.mark.parametrize(
    ("damage", "message"),
    [
        # After a finished run: nothing a run writes comes after its end.
        pytest.param(
            lambda data: data + data[data.rindex(b"\n", 0, -1) + 1 :],
            FINISHED_RUN,
            id="duplicated-last-row",
        ),
        pytest.param(lambda data: data + b"s1,abc,1,2,3\n", FINISHED_RUN, id="row-not-a-number"),
        pytest.param(lambda data: data + b"s1", FINISHED_RUN, id="row-of-one-field"),
        pytest.param(lambda data: data + b"a,1,\xff\xfe\n", FINISHED_RUN, id="not-utf-8"),
        # Within the rows the record vouches for.
        pytest.param(
            lambda data: data.replace(b"\n", b"\ns1,abc,1,2,3\n", 3),
            NOT_RECORDED,
            id="row-inserted",
        ),
        pytest.param(
            lambda data: data[:40] + b"\xff" + data[41:], NOT_RECORDED, id="byte-not-utf-8"
        ),
        pytest.param(lambda data: data.replace(b",", b";", 1), NOT_RECORDED, id="header-changed"),
    ],
)
def test_an_output_the_run_did_not_write_is_refused_changing_nothing(
    finished, damage, message, capsys
):
    tmp_path, window, expected = finished
    work = tmp_path / "damaged"
    write_input(work, sensor_csv(3000), "parquet" if "parquet" in str(tmp_path) else "csv")
    damaged = damage(expected)
    (work / "out.csv").write_bytes(damaged)
    record = (tmp_path / "out.csv.resume").read_bytes()
    (work / "out.csv.resume").write_bytes(record)

    assert run(work, window, "--resume") == 1

    error = capsys.readouterr().err
    assert error.startswith(f"pipeline-backend: error: {work / 'out.csv'}: ")
    assert message in error and "rerun with --overwrite" in error and error.count("\n") == 1
    assert (work / "out.csv").read_bytes() == damaged
    assert (work / "out.csv.resume").read_bytes() == record


def test_rows_after_the_last_checkpoint_are_written_again(finished):
    # A killed run's last rows, whole or not, and whatever follows them: the record vouches
    # only for the bytes up to its last checkpoint, and the rest is written again.
    tmp_path, window, expected = finished
    kept = expected[: expected.index(b"\n", len(expected) // 2) + 1]
    (tmp_path / "out.csv").write_bytes(kept + b"s1,abc,1,2,3\ns1\n\xff\n")

    assert run(tmp_path, window, "--resume") == 0

    assert (tmp_path / "out.csv").read_bytes() == expected


def test_a_file_without_a_record_is_refused_changing_nothing(tmp_path, capsys):
    write_input(tmp_path, sensor_csv(300), "csv")
    (tmp_path / "out.csv").write_bytes(b"name,amount\nalice,10\nbob,2")

    assert run(tmp_path, 40, "--resume") == 1

    assert "no record of the run that wrote it" in capsys.readouterr().err
    assert (tmp_path / "out.csv").read_bytes() == b"name,amount\nalice,10\nbob,2"
    assert not (tmp_path / "out.csv.resume").exists()


def test_a_finished_run_whose_input_gained_its_last_row_again_is_refused(finished, capsys):
    tmp_path, window, expected = finished
    work = tmp_path / "longer"
    text = sensor_csv(3000)
    write_input(
        work,
        text + text.splitlines(keepends=True)[-1],
        "parquet" if "parquet" in str(tmp_path) else "csv",
    )
    (work / "out.csv").write_bytes(expected)
    (work / "out.csv.resume").write_bytes((tmp_path / "out.csv.resume").read_bytes())

    assert run(work, window, "--resume") == 1

    error = capsys.readouterr().err
    assert CHANGED in error and "nothing to resume" not in error
    assert (work / "out.csv").read_bytes() == expected


@pytest.mark.parametrize(
    ("flags", "input_path", "message"),
    [
        pytest.param(["--workers", "2"], "in.csv", "--resume goes with neither", id="workers"),
        pytest.param(["--overwrite"], "in.csv", "--resume goes with neither", id="overwrite"),
        pytest.param([], "-", "--resume needs an input file", id="standard-input"),
    ],
)
def test_resume_usage_errors(tmp_path, flags, input_path, message):
    text = pipeline_text(WINDOWS["by-count"], path=input_path)
    write(tmp_path / "p.toml", text.replace('path = "-"', 'path = "-"\nformat = "csv"'))

    result = run_cli("run", "p.toml", "--resume", *flags, cwd=tmp_path)

    assert result.returncode == 2
    assert result.stderr.splitlines()[-1].startswith("pipeline-backend: error: ")
    assert message in result.stderr


def test_runs_killed_at_several_points_resume_to_the_uninterrupted_file(tmp_path):
    """Real SIGKILLs, each at a later point: the file is extended by each resumed run, and is the
    uninterrupted file once one finishes."""
    write(tmp_path / "in.csv", sensor_csv(200_000, seed=9))
    write(tmp_path / "p.toml", pipeline_text("30min", chunk_size=50))
    assert run_cli("run", "p.toml", cwd=tmp_path).returncode == 0
    expected = (tmp_path / "out.csv").read_bytes()
    (tmp_path / "out.csv").unlink()

    out = tmp_path / "out.csv"
    command = [sys.executable, "-m", "pipeline_backend", "run", "p.toml"]
    for fraction in (0.2, 0.5, 0.8):
        flags = ["--resume"] if out.exists() else []
        with subprocess.Popen([*command, *flags], cwd=tmp_path) as process:
            deadline = time.monotonic() + 60
            while time.monotonic() < deadline and process.poll() is None:
                if out.exists() and out.stat().st_size >= fraction * len(expected):
                    break
                time.sleep(0.002)
            process.send_signal(signal.SIGKILL)
        assert expected.startswith(out.read_bytes())

    result = run_cli("run", "p.toml", "--resume", cwd=tmp_path)

    assert result.returncode == 0, result.stderr
    assert (tmp_path / "out.csv").read_bytes() == expected


def test_a_file_where_the_record_goes_is_left_alone(tmp_path, capsys):
    write_input(tmp_path, sensor_csv(300), "csv")
    write(tmp_path / "out.csv.resume", "my notes\n")

    assert run(tmp_path, 40) == 1

    error = capsys.readouterr().err
    assert "out.csv.resume: the record of" in error and "holds something else" in error
    assert (tmp_path / "out.csv.resume").read_text() == "my notes\n"
    assert not (tmp_path / "out.csv").exists()


@pytest.mark.parametrize(
    "times",
    [
        pytest.param(None, id="no-times"),
        pytest.param(pa.array([0.5 * i for i in range(50)]), id="numbers"),
        pytest.param(pa.array([f"2026-01-01T00:00:{i:02d}" for i in range(50)]), id="text"),
        pytest.param(pa.array(range(50), pa.timestamp("ns")), id="timestamps"),
    ],
)
@pytest.mark.parametrize("encoded", [False, True], ids=["text-keys", "dictionary-keys"])
def test_the_input_digest_does_not_depend_on_the_batches(times, encoded):
    """Rows cut into batches anywhere, and batches cut at the digest's stops, digest alike;
    a changed row does not."""
    keys = pa.array([["a", "bb", "", "ccc, d"][i % 4] for i in range(50)])
    keys = keys.dictionary_encode() if encoded else keys
    values = np.arange(50, dtype=np.float64)

    def digest(cuts, values=values):
        whole = InputDigest()
        for begin, end in itertools.pairwise([0, *cuts, 50]):
            piece = records.Batch(
                begin + 1,
                values[begin:end],
                keys.slice(begin, end - begin),
                None if times is None else times.slice(begin, end - begin),
            )
            for _ in digests.digested([piece], whole, {}, stop=None):
                pass
        assert whole.rows == 50
        return whole.hexdigest()

    assert digest([]) == digest([1, 2, 17, 49]) == digest([25])
    changed = values.copy()
    changed[30] += 1
    assert digest([25], changed) != digest([25])


@pytest.mark.parametrize(
    "record_lines",
    [
        pytest.param(2, id="record-begun-no-header"),
        pytest.param(3, id="header-noted-no-checkpoint"),
    ],
)
def test_a_run_killed_before_its_first_checkpoint_resumes(tmp_path, record_lines):
    """A kill after the first rows went out and before the record vouches for any: the record
    says the output is this run's, so --resume starts it over rather than refusing."""
    write(tmp_path / "in.csv", sensor_csv(20_000, seed=9))
    write(tmp_path / "p.toml", pipeline_text("30min", chunk_size=50))
    assert run_cli("run", "p.toml", cwd=tmp_path).returncode == 0
    whole = (tmp_path / "out.csv").read_bytes()
    record = tmp_path / "out.csv.resume"
    lines = record.read_text().splitlines(keepends=True)
    record.write_text("".join(lines[:record_lines]))
    (tmp_path / "out.csv").write_bytes(whole[: len(whole) // 3])

    result = run_cli("run", "p.toml", "--resume", cwd=tmp_path)

    assert result.returncode == 0, result.stderr
    assert (tmp_path / "out.csv").read_bytes() == whole


def test_a_record_of_an_earlier_version_is_refused_in_one_line_and_replaced_afresh(
    finished, capsys
):
    """A record whose format an earlier version wrote cannot vouch for the input: --resume
    refuses it changing nothing, and a run with --overwrite writes it anew."""
    tmp_path, window, expected = finished
    work = tmp_path / "earlier"
    write_input(work, sensor_csv(3000), "parquet" if "parquet" in str(tmp_path) else "csv")
    kept = expected[: expected.index(b"\n", len(expected) // 2) + 1]
    (work / "out.csv").write_bytes(kept)
    lines = (tmp_path / "out.csv.resume").read_text().splitlines(keepends=True)
    old = "".join(["pipeline-backend resume record 1\n", *lines[1:]])
    (work / "out.csv.resume").write_text(old)

    assert run(work, window, "--resume") == 1

    error = capsys.readouterr().err
    assert "written by another version" in error and error.count("\n") == 1
    assert (work / "out.csv").read_bytes() == kept
    assert (work / "out.csv.resume").read_text() == old

    assert run(work, window, "--overwrite") == 0

    assert (work / "out.csv").read_bytes() == expected
    assert (work / "out.csv.resume").read_text().startswith(records.FORMAT_LINE + "\n")


@pytest.mark.parametrize(
    "record",
    [
        pytest.param(b"\x00\x01\x02\x03\xc3\xa9", id="binary-of-no-line-end"),
        pytest.param(b"\x89PNG\r\n\x1a\n\x00", id="binary-not-utf-8"),
        pytest.param(b"\x00\x01\n\x02", id="binary-of-one-line"),
    ],
)
def test_a_record_replaced_by_binary_bytes_is_not_a_record(finished, capsys, record):
    tmp_path, window, expected = finished
    work = tmp_path / "binary"
    write_input(work, sensor_csv(3000), "parquet" if "parquet" in str(tmp_path) else "csv")
    (work / "out.csv").write_bytes(expected)
    (work / "out.csv.resume").write_bytes(record)

    assert run(work, window, "--resume") == 1

    error = capsys.readouterr().err
    assert "out.csv.resume beside it is not a record of a run" in error, error
    assert error.count("\n") == 1
    assert (work / "out.csv").read_bytes() == expected
