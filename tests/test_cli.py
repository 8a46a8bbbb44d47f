"""The pipeline-backend command: runs, inputs, errors, exit statuses, progress, plot, examples."""

import fcntl
import os
import pty
import random
import re
import shutil
import signal
import struct
import subprocess
import sys
import termios
import time
import warnings
from pathlib import Path

import pyarrow as pa
import pyarrow.csv as pa_csv
import pyarrow.parquet as pa_parquet
import pytest
from cli_helpers import read_csv, run_cli, write

from pipeline_backend import cli, plot
from pipeline_backend.config.load import load_pipeline
from pipeline_backend.engine import ops_engine as running
from pipeline_backend.io import text_formats

ROOT = Path(__file__).resolve().parents[1]
EXAMPLES = ROOT / "examples"

# Samples 1..10 in chunks of 4, a FIFO window of 4: the windows are [1..4], [5..8] and
# [7, 8, 9, 10], whose means are exact.
STEPS_1_TO_10 = """
[[steps]]
op = "fifo_window_buffer"
windowSize = 4
fifoId = "one-to-ten"

[[steps]]
op = "average"

[[steps]]
op = "csv_sink"
handle = "csv://out/stats.csv"
"""

INPUTS_1_TO_10 = [
    pytest.param(
        '[input]\nformat = "csv"\npath = "in/data.csv"\ncolumn = "x"\n',
        "",
        id="csv-file",
    ),
    pytest.param(
        '[input]\npath = "in/data.csv"\ncolumn = "x"\n',
        "",
        id="csv-file-format-from-name",
    ),
    pytest.param(
        '[input]\nformat = "csv"\npath = "-"\ncolumn = "x"\n',
        "t,x\n" + "".join(f"{i / 10},{i}\n" for i in range(1, 11)),
        id="csv-stdin",
    ),
    pytest.param(
        '[input]\nformat = "jsonl"\npath = "-"\n',
        "".join(f"{i}\n" for i in range(1, 11)) + "\n",
        id="jsonl-numbers-stdin",
    ),
    pytest.param(
        '[input]\nformat = "jsonl"\npath = "-"\ncolumn = "x"\n',
        "".join(f'{{"x": {i}, "t": {i / 10}}}\n' for i in range(1, 11)),
        id="jsonl-objects-stdin",
    ),
]


@pytest.mark.parametrize(("input_table", "stdin"), INPUTS_1_TO_10)
def test_chunks_run_through_the_steps_in_order(tmp_path, input_table, stdin):
    write(tmp_path / "p/in/data.csv", "t,x\n" + "".join(f"{i / 10},{i}\n" for i in range(1, 11)))
    pipeline = write(tmp_path / "p/pipeline.toml", "chunk_size = 4\n" + input_table + STEPS_1_TO_10)

    # Run from another directory: relative paths follow the pipeline file, not the cwd.
    result = run_cli("run", pipeline, cwd=tmp_path, stdin=stdin)

    assert result.returncode == 0, result.stderr
    rows = read_csv(tmp_path / "p/out/stats.csv")
    assert rows[0] == ["sample", "mean", "se", "standardError"]
    assert [(row[0], float(row[1])) for row in rows[1:]] == [("4", 2.5), ("8", 6.5), ("10", 8.5)]
    assert result.stdout.startswith("3 chunks, 10 samples, 3 rows written in ")
    assert f"csv: {tmp_path / 'p/out/stats.csv'}" in result.stdout
    assert result.stderr == ""


@pytest.mark.parametrize("keyed", [False, True], ids=["unkeyed", "keyed"])
def test_fifo_steps_without_fifo_id_have_buffers_of_their_own(tmp_path, keyed):
    # Samples 1..30 in chunks of 10: the second window keeps the newest 35 samples, which are
    # all of them; sharing the first step's buffer, it would hold every chunk twice.
    key = 'key = "k"\n' if keyed else ""
    write(tmp_path / "in.csv", "k,x\n" + "".join(f"a,{i}\n" for i in range(1, 31)))
    write(
        tmp_path / "p.toml",
        f'chunk_size = 10\n[input]\npath = "in.csv"\ncolumn = "x"\n{key}'
        '[[steps]]\nop = "fifo_window_buffer"\nwindowSize = 100\n[[steps]]\nop = "average"\n'
        '[[steps]]\nop = "fifo_window_buffer"\nwindowSize = 35\n[[steps]]\nop = "average"\n'
        '[[steps]]\nop = "csv_sink"\nhandle = "csv://out.csv"\n',
    )

    result = run_cli("run", "p.toml", cwd=tmp_path)

    assert result.returncode == 0, result.stderr
    rows = read_csv(tmp_path / "out.csv")
    means = [row[rows[0].index("mean")] for row in rows[1:]]
    assert means == ["5.5", "10.5", "15.5"]


def test_an_average_with_no_fifo_before_it_averages_the_chunk(tmp_path):
    write(
        tmp_path / "p.toml",
        'chunk_size = 2\n[input]\nformat = "jsonl"\npath = "-"\n'
        '[[steps]]\nop = "average"\n[[steps]]\nop = "csv_sink"\nhandle = "csv://s.csv"\n',
    )

    result = run_cli("run", "p.toml", cwd=tmp_path, stdin="1\n3\n10\n20\n7\n")

    assert result.returncode == 0, result.stderr
    assert [row[:2] for row in read_csv(tmp_path / "s.csv")] == [
        ["sample", "mean"],
        ["2", "2.0"],
        ["4", "15.0"],
        ["5", "7.0"],
    ]


def test_output_dir_anchors_relative_handles(tmp_path):
    write(tmp_path / "p/data.csv", "x\n1\n2\n3\n")
    pipeline = write(
        tmp_path / "p/pipeline.toml",
        'chunk_size = 4\n[input]\nformat = "csv"\npath = "data.csv"\ncolumn = "x"\n'
        + STEPS_1_TO_10,
    )

    result = run_cli("run", pipeline, "--output-dir", "results", cwd=tmp_path)

    assert result.returncode == 0, result.stderr
    assert len(read_csv(tmp_path / "results/out/stats.csv")) == 2
    assert not (tmp_path / "p/out").exists()


SINK_ONLY = '[[steps]]\nop = "average"\n[[steps]]\nop = "csv_sink"\nhandle = "csv://s.csv"\n'


@pytest.mark.parametrize(
    ("name", "content"),
    [
        pytest.param("d.csv", b"\xef\xbb\xbfx\n1\n2\n", id="csv-byte-order-mark"),
        pytest.param("d.csv", b"s,x\n" + b"y" * 200_000 + b",1\nz,2\n", id="csv-long-field"),
        pytest.param("d.csv", b'x,note\n1,"two\nlines"\n2,\n', id="csv-quoted-line-end"),
        pytest.param("d.jsonl", b'{"x": 1}\n\n{"x": 2, "other": "a"}\n', id="jsonl-blank-line"),
    ],
)
def test_inputs_that_read_as_two_samples(tmp_path, name, content):
    (tmp_path / name).write_bytes(content)
    write(
        tmp_path / "p.toml", f'chunk_size = 5\n[input]\npath = "{name}"\ncolumn = "x"\n' + SINK_ONLY
    )

    result = run_cli("run", "p.toml", cwd=tmp_path)

    assert result.returncode == 0, result.stderr
    assert read_csv(tmp_path / "s.csv")[1][:2] == ["2", "1.5"]


@pytest.mark.parametrize(
    ("name", "input_keys", "content", "message"),
    [
        pytest.param(
            "d.csv",
            'column = "x"',
            "t,y\n1,2\n",
            "d.csv: no column 'x' (found: t, y)",
            id="csv-no-column",
        ),
        pytest.param(
            "d.csv", 'column = "x"', "x\n1\nn/a\n", "invalid value 'n/a'", id="csv-not-a-number"
        ),
        pytest.param(
            "d.csv",
            'column = "x"',
            "s,x\n1,1\n" + "y" * 3_000_000 + ",1\n",
            "d.csv, row 2 or after: a row too long to read (rows must stay under 1024 KiB)",
            id="csv-row-over-the-block",
        ),
        pytest.param(
            "d.csv",
            'column = "x"',
            "x\n1\n\n2,3\n",
            "d.csv, row 2: CSV parse error: Expected 1 columns, got 2: 2,3; nothing was written",
            id="csv-ragged",
        ),
        pytest.param(
            "d.csv",
            'column = "x"\nkey = "k"',
            "x,k\n1,a\n,b\n",
            "d.csv, row 2: column 'x' has no value",
            id="csv-empty-sample",
        ),
        pytest.param(
            "d.jsonl",
            "",
            "1\n[2]\n",
            "d.jsonl, row 2: In CSV column #0: CSV conversion error to double: invalid value '[2]'",
            id="jsonl-not-a-number",
        ),
        pytest.param(
            "d.jsonl",
            'column = "x"',
            '{"x": 1}\n{"y": 2}\n',
            "d.jsonl, row 2: column 'x' has no value",
            id="jsonl-missing-key",
        ),
        pytest.param(
            "d.jsonl",
            'column = "x"',
            '{"x": 1}\n{"x": ' + "9" * 400 + "}\n",
            "d.jsonl, row 2: column 'x': an infinity, or a number too large for a float",
            id="jsonl-number-too-large",
        ),
        pytest.param(
            "d.jsonl",
            'column = "x"',
            '{"x": 1}\n{2\n',
            "d.jsonl, row 2: JSON parse error: Missing a name for object member.",
            id="jsonl-syntax",
        ),
        pytest.param(
            "d.parquet",
            'column = "x"',
            "not parquet",
            "d.parquet: not a readable parquet file",
            id="parquet-garbage",
        ),
        pytest.param(
            "d.arrow",
            'column = "x"',
            "not arrow",
            "d.arrow: not a readable arrow file",
            id="arrow-garbage",
        ),
    ],
)
def test_malformed_input_is_one_line_naming_it(tmp_path, name, input_keys, content, message):
    write(tmp_path / name, content)
    write(
        tmp_path / "p.toml", f'chunk_size = 2\n[input]\npath = "{name}"\n{input_keys}\n' + SINK_ONLY
    )

    result = run_cli("run", "p.toml", cwd=tmp_path)

    assert result.returncode == 1
    assert result.stderr.startswith(f"pipeline-backend: error: {tmp_path / name}")
    assert message in result.stderr
    assert result.stderr.count("\n") == 1, result.stderr
    assert result.stdout == ""


def parquet_bytes(**columns) -> bytes:
    sink = pa.BufferOutputStream()
    pa_parquet.write_table(pa.table(columns), sink)
    return sink.getvalue().to_pybytes()


# One rule in every format: an empty key is a missing one, and a number too large for a float
# (or an infinity) is not a sample. Both name the row.
@pytest.mark.parametrize(
    ("name", "content", "message"),
    [
        pytest.param("d.csv", "k,x\na,1\n,2\n", "row 2: column 'k' has no value", id="csv-empty"),
        pytest.param(
            "d.jsonl",
            '{"k": "a", "x": 1}\n{"k": "", "x": 2}\n',
            "row 2: column 'k' has no value",
            id="jsonl-empty",
        ),
        pytest.param(
            "d.jsonl",
            '{"k": "a", "x": 1}\n{"x": 2}\n',
            "row 2: column 'k' has no value",
            id="jsonl-missing",
        ),
        pytest.param(
            "d.parquet",
            parquet_bytes(k=["a", ""], x=[1.0, 2.0]),
            "row 2: column 'k' has no value",
            id="parquet-empty",
        ),
        pytest.param(
            "d.parquet",
            parquet_bytes(k=pa.array(["a", None]).dictionary_encode(), x=[1.0, 2.0]),
            "row 2: column 'k' has no value",
            id="parquet-null",
        ),
        pytest.param(
            "d.csv",
            "k,x\na,1\na,1e309\n",
            "row 2: column 'x': an infinity, or a number too large",
            id="csv-1e309",
        ),
        pytest.param(
            "d.jsonl",
            '{"k": "a", "x": 1}\n{"k": "a", "x": 1e309}\n',
            "row 2: JSON parse error: a number too large for a float",
            id="jsonl-1e309",
        ),
        pytest.param(
            "d.parquet",
            parquet_bytes(k=["a", "a"], x=[1.0, float("inf")]),
            "row 2: column 'x': an infinity",
            id="parquet-infinity",
        ),
    ],
)
def test_empty_keys_and_overflowing_numbers_alike_in_every_format(tmp_path, name, content, message):
    path = tmp_path / name
    path.write_bytes(content if isinstance(content, bytes) else content.encode())
    write(
        tmp_path / "p.toml",
        f'chunk_size = 1\n[input]\npath = "{name}"\ncolumn = "x"\nkey = "k"\n' + SINK_ONLY,
    )

    result = run_cli("run", "p.toml", cwd=tmp_path)

    assert result.returncode == 1
    assert result.stderr.startswith(f"pipeline-backend: error: {path}, {message}")
    assert result.stderr.endswith("; nothing was written\n")


def arrow_bytes(**columns) -> bytes:
    sink = pa.BufferOutputStream()
    table = pa.table(columns)
    with pa.ipc.new_file(sink, table.schema) as writer:
        writer.write_table(table)
    return sink.getvalue().to_pybytes()


def keyed_input(path: str, extra: str = "") -> str:
    return f'chunk_size = 1\n[input]\npath = "{path}"\ncolumn = "x"\nkey = "k"\n{extra}' + SINK_ONLY


OUT_OF_RANGE = pa.array([1, 10**15], pa.timestamp("s"))


# Hostile input: each is one line on stderr and exit status 1, never a traceback.
@pytest.mark.parametrize(
    ("toml", "name", "content", "stdin", "message"),
    [
        pytest.param(
            keyed_input("d\\u0000.csv"), None, None, "", "input.path: holds a NUL", id="nul-path"
        ),
        pytest.param(
            keyed_input("d.csv").replace("csv://s.csv", "csv://s\\u0000.csv"),
            "d.csv",
            "k,x\na,1\n",
            "",
            "steps[2].handle: holds a NUL",
            id="nul-handle",
        ),
        pytest.param(
            keyed_input("d.csv"),
            "d.csv",
            b"k,\xffx\na,1\n",
            "",
            "the header line is not UTF-8",
            id="header-0xff",
        ),
        pytest.param(
            keyed_input("-", 'format = "csv"\n'),
            None,
            None,
            b"k,\xffx\na,1\n",
            "standard input: the header line is not UTF-8",
            id="stdin-header-0xff",
        ),
        pytest.param(
            keyed_input("-", 'format = "csv"\n'),
            None,
            None,
            random.Random(5).randbytes(5000),
            "standard input",
            id="stdin-random-bytes",
        ),
        pytest.param(
            keyed_input("d.jsonl"),
            "d.jsonl",
            b'{"k": "a", "x": 1}\n{"k": "\xff", "x": 2}\n',
            "",
            "d.jsonl, row 2: column 'k': text that is not UTF-8",
            id="jsonl-key-not-utf8",
        ),
        pytest.param(
            keyed_input("d.jsonl", 'time = "t"\n'),
            "d.jsonl",
            b'{"k": "a", "x": 1, "t": "\xff"}\n',
            "",
            "d.jsonl, row 1: column 't': text that is not UTF-8",
            id="jsonl-time-not-utf8",
        ),
        pytest.param(
            keyed_input("d.parquet"),
            "d.parquet",
            parquet_bytes(k=[{"a": 1}], x=[1.0]),
            "",
            "column 'k' holds struct<a: int64>, which cannot be a key",
            id="parquet-struct-key",
        ),
        pytest.param(
            keyed_input("d.parquet"),
            "d.parquet",
            parquet_bytes(k=[[1]], x=[1.0]),
            "",
            "column 'k' holds list<element: int64>, which cannot be a key",
            id="parquet-list-key",
        ),
        pytest.param(
            keyed_input("d.parquet"),
            "d.parquet",
            parquet_bytes(k=[b"\xff"], x=[1.0]),
            "",
            "column 'k': cannot read binary as string: Invalid UTF8 payload",
            id="parquet-binary-key",
        ),
        pytest.param(
            keyed_input("d.arrow", 'time = "t"\n'),
            "d.arrow",
            arrow_bytes(t=OUT_OF_RANGE, k=["a", "a"], x=[1.0, 2.0]),
            "",
            "d.arrow, row 2: the time is out of the range of dates (years 1 to 9999)",
            id="arrow-timestamp-s-out-of-range",
        ),
        pytest.param(
            keyed_input("d.parquet", 'time = "t"\n'),
            "d.parquet",
            parquet_bytes(t=OUT_OF_RANGE, k=["a", "a"], x=[1.0, 2.0]),
            "",
            "d.parquet, row 2: the time is out of the range of dates (years 1 to 9999)",
            id="parquet-timestamp-out-of-range",
        ),
    ],
)
def test_hostile_input_is_one_line_never_a_traceback(tmp_path, toml, name, content, stdin, message):
    if name is not None:
        data = content if isinstance(content, bytes) else content.encode()
        (tmp_path / name).write_bytes(data)
    write(tmp_path / "p.toml", toml)

    result = run_cli("run", "p.toml", cwd=tmp_path, stdin=stdin)

    assert result.returncode == 1
    assert result.stderr.startswith("pipeline-backend: error: "), result.stderr
    assert result.stderr.count("\n") == 1, result.stderr
    assert message in result.stderr


# One run per kind of error: exit status 1, one line on stderr, no traceback.
STEPS_FIFO_AVERAGE = (
    '[[steps]]\nop = "fifo_window_buffer"\nwindowSize = 2\nfifoId = "f"\n'
    '[[steps]]\nop = "average"\naverageMethod = "geometric"\n'
)
STDIN_JSONL = '[input]\nformat = "jsonl"\npath = "-"\n'


@pytest.mark.parametrize(
    ("text", "expected"),
    [
        pytest.param(
            "chunk_size = 2\n" + STDIN_JSONL + '[[steps]]\nop = "median"\n',
            "pipeline.toml: steps[1].op: unknown op 'median'; "
            "registered ops: fifo_window_buffer, average, csv_sink, window_stats",
            id="unknown-op",
        ),
        pytest.param(
            "chunk_size = -1\n" + STDIN_JSONL + STEPS_FIFO_AVERAGE,
            "pipeline.toml: chunk_size: must be a positive integer, got -1",
            id="bad-pipeline-file",
        ),
        pytest.param(
            'chunk_size = 2\n[input]\nformat = "csv"\npath = "missing.csv"\ncolumn = "x"\n'
            + STEPS_FIFO_AVERAGE,
            "input file not found: {dir}/missing.csv",
            id="missing-input",
        ),
        pytest.param(
            "chunk_size = 4\n"
            + STDIN_JSONL
            + STEPS_FIFO_AVERAGE
            + '[[steps]]\nop = "csv_sink"\nhandle = "csv://out/stats.csv"\n',
            "step 2 (average) failed on chunk 1: "
            "ValueError: geometric mean is only defined for positive values; nothing was written",
            id="op-failure",
        ),
        pytest.param(
            'chunk_size = 2\n[input]\nformat = "csv"\npath = "-"\ncolumn = "x"\nkey = "k"\n'
            + STEPS_FIFO_AVERAGE
            + '[[steps]]\nop = "csv_sink"\nhandle = "csv://out/stats.csv"\n',
            "step 2 (average) failed on key 'b', chunk 1: "
            "ValueError: geometric mean is only defined for positive values; "
            "1 row(s) written to {dir}/out/stats.csv",
            id="op-failure-keyed",
        ),
    ],
)
def test_errors_exit_1_with_one_line(tmp_path, text, expected):
    write(tmp_path / "pipeline.toml", text)
    stdin = "1\n2\n3\n-4\n5\n" if "jsonl" in text else "k,x\na,1\na,2\nb,3\nb,-4\n"

    result = run_cli("run", "pipeline.toml", cwd=tmp_path, stdin=stdin)

    assert result.returncode == 1
    assert result.stderr == f"pipeline-backend: error: {expected.format(dir=tmp_path)}\n"
    assert result.stdout == ""


def test_missing_pipeline_file(tmp_path):
    result = run_cli("run", "nowhere.toml", cwd=tmp_path)

    assert result.returncode == 1
    assert result.stderr == "pipeline-backend: error: pipeline file not found: nowhere.toml\n"


@pytest.mark.parametrize(
    ("args", "message"),
    [
        pytest.param(
            ["run"],
            "the following arguments are required: PIPELINE.toml "
            "(see: pipeline-backend run --help)",
            id="no-pipeline",
        ),
        pytest.param(
            ["run", "p.toml", "--workers", "0"],
            "argument --workers: must be a whole number of at least 1, got '0' "
            "(see: pipeline-backend run --help)",
            id="bad-value",
        ),
        pytest.param(
            ["run", "p.toml", "--address", "h:1"],
            "--address needs --workers N (see: pipeline-backend run --help)",
            id="option-alone",
        ),
    ],
)
def test_usage_errors_exit_2_with_one_line(tmp_path, args, message):
    result = run_cli(*args, cwd=tmp_path)

    assert result.returncode == 2
    assert result.stderr == f"pipeline-backend: error: {message}\n"


def test_a_file_that_cannot_be_opened_says_why(tmp_path):
    # csv_sink's own message names only the file; the runner adds why, when it can tell.
    write(tmp_path / "a-file", "")
    write(tmp_path / "p.toml", "chunk_size = 1\n" + STDIN_JSONL + SINK_ONLY)
    handle = "csv://a-file/s.csv"
    write(tmp_path / "p.toml", (tmp_path / "p.toml").read_text().replace("csv://s.csv", handle))

    result = run_cli("run", "p.toml", cwd=tmp_path, stdin="1\n")

    assert result.returncode == 1
    assert result.stderr == (
        "pipeline-backend: error: step 2 (csv_sink) failed on chunk 1: RuntimeError: "
        f"csv_sink_op: failed to open file: {tmp_path}/a-file/s.csv "
        f"({tmp_path}/a-file is not a directory); nothing was written\n"
    )


@pytest.mark.parametrize(
    ("path", "read_only", "writable", "why"),
    [
        pytest.param("", False, True, "an empty path", id="empty"),
        pytest.param(
            "{dir}/a-file/x/s.csv", False, True, "{dir}/a-file is not a directory", id="file"
        ),
        pytest.param("{dir}/new/s.csv", True, True, "read-only file system", id="read-only"),
        pytest.param("{dir}/s.csv", False, False, "permission denied", id="permission"),
        pytest.param("{dir}/s.csv", False, True, None, id="cannot-tell"),
    ],
)
def test_why_a_file_cannot_be_opened(tmp_path, monkeypatch, path, read_only, writable, why):
    write(tmp_path / "a-file", "")
    flags = os.ST_RDONLY if read_only else 0
    real = os.statvfs(tmp_path)
    monkeypatch.setattr(os, "statvfs", lambda _: os.statvfs_result((*real[:8], flags, real[9])))
    monkeypatch.setattr(os, "access", lambda _, __: writable)

    got = running.why_unopenable(path.format(dir=tmp_path))

    assert got == (why.format(dir=tmp_path) if why else None)


def test_closed_standard_input(tmp_path):
    write(tmp_path / "p.toml", "chunk_size = 2\n" + STDIN_JSONL + SINK_ONLY)

    result = subprocess.run(
        [sys.executable, "-m", "pipeline_backend", "run", "p.toml"],
        cwd=tmp_path,
        stdin=subprocess.DEVNULL,
        capture_output=True,
        text=True,
        timeout=120,
        preexec_fn=lambda: os.close(0),
    )

    assert result.returncode == 1
    assert (
        result.stderr == "pipeline-backend: error: standard input is closed (input.path is '-')\n"
    )


def test_a_rerun_keeps_the_csv_it_wrote_unless_told_to_overwrite(tmp_path):
    write(tmp_path / "data.csv", "x\n1\n2\n3\n")
    write(
        tmp_path / "pipeline.toml",
        'chunk_size = 4\n[input]\nformat = "csv"\npath = "data.csv"\ncolumn = "x"\n'
        + STEPS_1_TO_10,
    )
    assert run_cli("run", "pipeline.toml", cwd=tmp_path).returncode == 0
    first = (tmp_path / "out/stats.csv").read_bytes()

    refused = run_cli("run", "pipeline.toml", cwd=tmp_path)
    assert refused.returncode == 1
    assert "output file exists" in refused.stderr and "--overwrite" in refused.stderr
    assert (tmp_path / "out/stats.csv").read_bytes() == first

    # An empty input has nothing to write: the old file stays, and is not listed.
    write(tmp_path / "data.csv", "x\n")
    empty = run_cli("run", "pipeline.toml", "--overwrite", cwd=tmp_path)
    assert empty.returncode == 0, empty.stderr
    assert empty.stdout.startswith("0 chunks, 0 samples, 0 rows written")
    assert "csv:" not in empty.stdout
    assert (tmp_path / "out/stats.csv").read_bytes() == first

    write(tmp_path / "data.csv", "x\n1\n2\n3\n")
    replaced = run_cli("run", "pipeline.toml", "--overwrite", cwd=tmp_path)
    assert replaced.returncode == 0, replaced.stderr
    assert len(read_csv(tmp_path / "out/stats.csv")) == 2  # header and one row, not two


def test_rows_are_counted_as_the_csv_module_reads_them(tmp_path):
    # A key holding a line end is one quoted field: one row, two physical lines.
    write(
        tmp_path / "p.toml",
        'chunk_size = 1\n[input]\nformat = "csv"\npath = "-"\ncolumn = "x"\nkey = "k"\n'
        + SINK_ONLY,
    )

    result = run_cli("run", "p.toml", cwd=tmp_path, stdin='k,x\n"a\nb",1\nc,2\n')

    assert result.returncode == 0, result.stderr
    assert result.stdout.startswith("2 chunks, 2 samples, 2 keys, 2 rows written")
    assert [row[0] for row in read_csv(tmp_path / "s.csv")] == ["k", "a\nb", "c"]


@pytest.mark.parametrize(
    ("form", "stdin"),
    [
        pytest.param("csv", "x\n1\n2\n10", id="csv"),
        pytest.param("csv", 'x,note\n1,a\n2,b\n10,"cut\nshort', id="csv-open-quote"),
        pytest.param("jsonl", "1\n2\n10", id="jsonl-numbers"),
    ],
)
def test_a_last_line_of_standard_input_without_its_end_is_dropped(tmp_path, form, stdin):
    # A producer killed mid-line: "10" may be "107" cut short, so it is never read as a value.
    column = 'column = "x"\n' if form == "csv" else ""
    write(
        tmp_path / "p.toml",
        f'chunk_size = 5\n[input]\nformat = "{form}"\npath = "-"\n{column}' + SINK_ONLY,
    )

    result = run_cli("run", "p.toml", cwd=tmp_path, stdin=stdin)

    assert result.returncode == 0, result.stderr
    assert result.stdout.startswith("1 chunk, 2 samples, 1 row written")
    assert "1 last line dropped: standard input ended in the middle of it" in result.stdout
    assert read_csv(tmp_path / "s.csv")[1][:2] == ["2", "1.5"]


# 3,000 good rows in blocks of 1 KiB, then a bad one: its row counts from the input's first data
# row, whatever block or piece of standard input it came in; rows before it were written.
GOOD_JSONL = "".join(f'{{"x": {i % 7 + 1}}}\n' for i in range(3000))
GOOD_CSV = "x,k\n" + "".join(f"{i % 7 + 1},a\n" for i in range(3000))


@pytest.mark.parametrize(
    ("form", "path", "content", "message"),
    [
        pytest.param(
            "jsonl",
            "d.jsonl",
            GOOD_JSONL + "{2\n",
            "d.jsonl, row 3001: JSON parse error: Missing a name for object member.; ",
            id="jsonl-file",
        ),
        pytest.param(
            "jsonl",
            "-",
            GOOD_JSONL + '{"x": "a"}\n',
            "standard input, row 3001: JSON parse error: ",
            id="jsonl-stdin",
        ),
        pytest.param(
            "csv",
            "-",
            GOOD_CSV + ",a\n",
            "standard input, row 3001: column 'x' has no value; ",
            id="csv-stdin-empty-sample",
        ),
        pytest.param(
            "csv",
            "-",
            GOOD_CSV + "3,a,extra\n",
            "standard input, row 3001: CSV parse error: Expected 2 columns, got 3: 3,a,extra; ",
            id="csv-stdin-ragged",
        ),
        pytest.param(
            "csv",
            "d.csv",
            GOOD_CSV + "n/a,a\n",
            "d.csv, row 3001: In CSV column #0: CSV conversion error to double: invalid value",
            id="csv-file-not-a-number",
        ),
    ],
)
def test_input_errors_count_rows_from_the_start_and_say_what_was_written(
    tmp_path, monkeypatch, capsys, request, form, path, content, message
):
    monkeypatch.setattr(text_formats, "BLOCK_SIZE", 1024)
    write(tmp_path / f"d.{form}", content)
    if path == "-":
        stdin = (tmp_path / f"d.{form}").open()
        request.addfinalizer(stdin.close)
        monkeypatch.setattr(sys, "stdin", stdin)
    write(
        tmp_path / "p.toml",
        f'chunk_size = 2\n[input]\nformat = "{form}"\npath = "{path}"\ncolumn = "x"\n' + SINK_ONLY,
    )

    assert cli.main(["run", str(tmp_path / "p.toml")]) == 1

    error = capsys.readouterr().err
    assert error.startswith(f"pipeline-backend: error: {tmp_path / path if path != '-' else ''}")
    assert message in error
    written = len(read_csv(tmp_path / "s.csv")) - 1
    assert 0 < written < 1500
    assert error.endswith(f"; {written} row(s) written to {tmp_path / 's.csv'}\n")


LIVE_PIPELINE = (
    'chunk_size = 2\n[input]\nformat = "csv"\npath = "-"\ncolumn = "x"\nkey = "k"\n' + SINK_ONLY
)


def wait_for_lines(path: Path, count: int, process: subprocess.Popen) -> list[str]:
    deadline = time.monotonic() + 30
    while time.monotonic() < deadline:
        lines = path.read_text().splitlines() if path.exists() else []
        if len(lines) >= count:
            return lines
        assert process.poll() is None, process.stderr.read()
        time.sleep(0.02)
    raise AssertionError(f"{path} did not reach {count} lines")


def start_live_run(tmp_path: Path) -> subprocess.Popen:
    write(tmp_path / "p.toml", LIVE_PIPELINE)
    return subprocess.Popen(
        [sys.executable, "-m", "pipeline_backend", "run", "p.toml"],
        cwd=tmp_path,
        stdin=subprocess.PIPE,
        stdout=subprocess.PIPE,
        stderr=subprocess.PIPE,
        text=True,
    )


def test_standard_input_is_a_live_stream(tmp_path):
    with start_live_run(tmp_path) as process:
        process.stdin.write("k,x\na,1\nb,5\na,2\n")
        process.stdin.flush()
        # Key a's first chunk is complete: its row is written while the stream is still open.
        assert wait_for_lines(tmp_path / "s.csv", 2, process)[1].startswith("a,2,1.5,")
        process.stdin.write("b,6\n")
        process.stdin.flush()
        assert wait_for_lines(tmp_path / "s.csv", 3, process)[2].startswith("b,2,5.5,")
        process.stdin.write("a,7\n")
        process.stdin.close()
        assert process.wait(timeout=60) == 0, process.stderr.read()
    assert read_csv(tmp_path / "s.csv")[3][:3] == ["a", "3", "7.0"]


# Ctrl-C, and SIGTERM as `timeout`, service managers and container runtimes send it.
STOPS = [
    pytest.param(signal.SIGINT, 130, "interrupted", id="ctrl-c"),
    pytest.param(signal.SIGTERM, 143, "terminated", id="sigterm"),
]


@pytest.mark.parametrize(("stop", "status", "reason"), STOPS)
def test_a_stop_exits_with_whole_lines_and_the_rows_written(tmp_path, stop, status, reason):
    with start_live_run(tmp_path) as process:
        process.stdin.write("k,x\na,1\na,2\nb,3\n")
        process.stdin.flush()
        wait_for_lines(tmp_path / "s.csv", 2, process)
        process.send_signal(stop)  # while it waits for input
        assert process.wait(timeout=60) == status
        stderr = process.stderr.read()
    assert (
        stderr == f"pipeline-backend: error: {reason}; 1 row(s) written to {tmp_path / 's.csv'}\n"
    )
    assert (tmp_path / "s.csv").read_text().endswith("\n")


@pytest.mark.parametrize(("stop", "status", "reason"), STOPS)
def test_a_stop_while_a_file_is_read_ahead(tmp_path, stop, status, reason):
    # Long enough to be interrupted part way: 400,000 rows, chunks of 20, windows of 5,000.
    rows = 400_000
    values = pa.array([float(i % 97) for i in range(rows)])
    keys = pa.array([f"k{i % 3}" for i in range(rows)])
    pa_csv.write_csv(pa.table({"k": keys, "x": values}), tmp_path / "d.csv")
    write(
        tmp_path / "p.toml",
        'chunk_size = 20\n[input]\npath = "d.csv"\ncolumn = "x"\nkey = "k"\n'
        '[[steps]]\nop = "fifo_window_buffer"\nwindowSize = 5000\n' + SINK_ONLY,
    )
    command = [sys.executable, "-m", "pipeline_backend", "run", "p.toml"]
    with subprocess.Popen(command, cwd=tmp_path, stderr=subprocess.PIPE, text=True) as process:
        wait_for_lines(tmp_path / "s.csv", 2, process)
        process.send_signal(stop)
        assert process.wait(timeout=60) == status
        stderr = process.stderr.read()

    written = read_csv(tmp_path / "s.csv")
    assert stderr == (
        f"pipeline-backend: error: {reason}; {len(written) - 1} row(s) written to "
        f"{tmp_path / 's.csv'}\n"
    )
    assert all(len(row) == len(written[0]) for row in written)
    assert (tmp_path / "s.csv").read_bytes().endswith(b"\n")


PROGRESS_PIPELINE = "chunk_size = 2\n" + STDIN_JSONL + '[[steps]]\nop = "average"\n'


@pytest.mark.parametrize(
    ("flags", "shown"),
    [
        pytest.param([], False, id="stderr-not-a-terminal"),
        pytest.param(["--progress"], True, id="forced"),
    ],
)
def test_progress_only_on_request_when_stderr_is_piped(tmp_path, flags, shown):
    write(tmp_path / "pipeline.toml", PROGRESS_PIPELINE)

    result = run_cli(
        "run", "pipeline.toml", "-o", "out.csv", *flags, cwd=tmp_path, stdin="1\n2\n3\n"
    )

    assert result.returncode == 0
    # Standard input has no known size: a count of rows, the elapsed time and the rate.
    assert bool(re.search(r"3\.00rows \[\d\d:\d\d, ", result.stderr)) is shown, result.stderr
    assert (result.stderr == "") is not shown


def test_progress_of_a_file_shows_percent_on_a_terminal(tmp_path):
    write(tmp_path / "d.csv", "x\n" + "1\n" * 1000)
    write(
        tmp_path / "p.toml", 'chunk_size = 10\n[input]\npath = "d.csv"\ncolumn = "x"\n' + SINK_ONLY
    )
    controller, terminal = pty.openpty()
    # A terminal of 24 lines of 80 columns (a new pseudo-terminal has no size).
    fcntl.ioctl(terminal, termios.TIOCSWINSZ, struct.pack("HHHH", 24, 80, 0, 0))
    try:
        result = run_cli("run", "p.toml", cwd=tmp_path, stderr=terminal)
        os.close(terminal)
        shown = b""
        while chunk := _read_or_empty(controller):
            shown += chunk
    finally:
        os.close(controller)

    assert result.returncode == 0
    # Rows, not bytes: the file's 1,000 rows, reckoned from the bytes the rows done took.
    assert b"100%" in shown and b"1.00k/1.00k" in shown and b"rows/s" in shown, shown


@pytest.mark.parametrize("engine", ["auto", "ops"])
def test_progress_counts_the_rows_done_not_those_read_ahead(tmp_path, engine):
    # The whole file is read at once; the run stops at row 601, whose sample is not positive.
    write(tmp_path / "d.csv", "x\n" + "1\n" * 600 + "-1\n" + "1\n" * 399)
    fifo = '[[steps]]\nop = "fifo_window_buffer"\nwindowSize = 10\nfifoId = "f"\n'
    average = '[[steps]]\nop = "average"\naverageMethod = "geometric"\n'
    sink = '[[steps]]\nop = "csv_sink"\nhandle = "csv://s.csv"\n'
    text = 'chunk_size = 10\n[input]\npath = "d.csv"\ncolumn = "x"\n' + fifo + average + sink
    write(tmp_path / "p.toml", text)

    result = run_cli("run", "p.toml", "--progress", "--engine", engine, cwd=tmp_path)

    assert result.returncode == 1 and "failed on chunk 61" in result.stderr
    # Read ahead, the 1,000 rows were all in; done, at most the 600 before the failure.
    assert "rows/s" in result.stderr
    assert "100%" not in result.stderr and "1.00k" not in result.stderr, result.stderr


def test_quiet_shows_neither_summary_nor_progress_but_errors(tmp_path):
    write(tmp_path / "d.csv", "x\n1\n2\n")
    text = 'chunk_size = 1\n[input]\npath = "d.csv"\ncolumn = "x"\n' + SINK_ONLY
    write(tmp_path / "p.toml", text)

    quiet = run_cli("run", "p.toml", "-q", cwd=tmp_path)
    both = run_cli("run", "p.toml", "-q", "--progress", cwd=tmp_path)
    to_stdout = run_cli("run", "p.toml", "--quiet", "--overwrite", "--output", "-", cwd=tmp_path)
    failed = run_cli("run", "p.toml", "-q", cwd=tmp_path)  # s.csv is there now

    assert (quiet.returncode, quiet.stdout, quiet.stderr) == (0, "", "")
    assert both.returncode == 2 and "not allowed with argument" in both.stderr
    assert (tmp_path / "s.csv").read_text().count("\n") == 3
    assert (to_stdout.returncode, to_stdout.stderr) == (0, "")
    assert len(to_stdout.stdout.splitlines()) == 3 and "mean" in to_stdout.stdout, to_stdout.stdout
    assert failed.returncode == 1 and failed.stdout == ""
    assert failed.stderr.startswith("pipeline-backend: error: output file exists"), failed.stderr


def test_version_and_the_list_of_ops(tmp_path):
    import pipeline_backend

    version = run_cli("--version", cwd=tmp_path)
    listed = run_cli("ops", cwd=tmp_path)

    assert version.stdout == f"pipeline-backend {pipeline_backend.__version__}\n"
    assert listed.returncode == 0
    assert "fifo_window_buffer\n  reads:  sampleChunk|values|data, windowSize|window_size, " in (
        listed.stdout
    )
    for name in pipeline_backend.ops():
        assert f"{name}\n" in listed.stdout


@pytest.mark.parametrize(
    ("text", "seconds"), [("30s", 30.0), ("10m", 600.0), ("1h30min", 5400.0), ("PT0.5S", 0.5)]
)
def test_until_takes_durations_as_users_write_them(text, seconds):
    args = cli.build_parser().parse_args(["run", "p.toml", "--until", text])

    assert args.until == seconds


def test_a_duration_that_is_none_is_a_usage_error(tmp_path):
    result = run_cli("run", "p.toml", "--until", "10 parsecs", cwd=tmp_path)

    assert result.returncode == 2
    assert "--until: must be a duration above zero" in result.stderr, result.stderr


def _read_or_empty(fd: int) -> bytes:
    try:
        return os.read(fd, 1024)
    except OSError:  # Linux reports the closed terminal as EIO
        return b""


def test_plot_without_matplotlib_is_a_clear_error(tmp_path):
    write(tmp_path / "pipeline.toml", PROGRESS_PIPELINE)
    hide_matplotlib = (
        "import sys; sys.modules['matplotlib'] = None; "
        "from pipeline_backend.cli import main; "
        "sys.exit(main(['run', 'pipeline.toml', '--plot', 'out.png']))"
    )

    result = subprocess.run(
        [sys.executable, "-c", hide_matplotlib],
        cwd=tmp_path,
        capture_output=True,
        text=True,
        timeout=120,
    )

    assert result.returncode == 1
    assert result.stderr == (
        "pipeline-backend: error: --plot needs matplotlib, which is not installed; "
        "install it with: pip install 'pipeline-backend[plot]'\n"
    )


@pytest.mark.parametrize(
    ("pipeline", "plot", "message"),
    [
        pytest.param(
            PROGRESS_PIPELINE,
            "out.png",
            "has no csv_sink step that writes a csv:// file",
            id="no-csv",
        ),
        pytest.param(
            PROGRESS_PIPELINE + '[[steps]]\nop = "csv_sink"\nhandle = "csv://s.csv"\n',
            "a-file/out.png",
            "--plot: cannot make the directory",
            id="parent-is-a-file",
        ),
        pytest.param(
            PROGRESS_PIPELINE + '[[steps]]\nop = "csv_sink"\nhandle = "csv://s.csv"\n',
            "out.csv",
            "--plot: matplotlib cannot write a .csv file; name one ending in ",
            id="a-suffix-matplotlib-cannot-write",
        ),
    ],
)
def test_the_plot_destination_is_checked_before_the_run(tmp_path, pipeline, plot, message):
    write(tmp_path / "pipeline.toml", pipeline)
    write(tmp_path / "a-file", "")

    result = run_cli("run", "pipeline.toml", "--plot", plot, cwd=tmp_path, stdin="1\n")

    assert result.returncode == 1
    assert message in result.stderr
    assert not (tmp_path / "s.csv").exists()


def run_shell(tmp_path: Path, redirect: str) -> subprocess.CompletedProcess:
    write(tmp_path / "p.toml", "chunk_size = 2\n" + STDIN_JSONL + SINK_ONLY)
    command = f"printf '1\\n2\\n3\\n' | {sys.executable} -m pipeline_backend run p.toml {redirect}"
    # pipefail: the status is the command's, not that of the reader after it.
    return subprocess.run(
        ["bash", "-o", "pipefail", "-c", command],
        cwd=tmp_path,
        capture_output=True,
        text=True,
        timeout=120,
    )


# Standard output closed by its reader ends quietly, as other Unix tools do (128 + SIGPIPE);
# a full one is one line; a closed stderr does not stop the run. The rows are written in each.
@pytest.mark.parametrize(
    ("redirect", "status", "stderr"),
    [
        pytest.param("| head -c 0", 141, "", id="stdout-reader-gone"),
        pytest.param(
            "> /dev/full",
            1,
            "pipeline-backend: error: cannot write to standard output: No space left on device\n",
            id="stdout-full",
        ),
        pytest.param("2>&-", 0, "", id="stderr-closed"),
    ],
)
def test_closed_or_full_standard_streams(tmp_path, redirect, status, stderr):
    if redirect.startswith(">") and not Path("/dev/full").exists():
        pytest.skip("no /dev/full")

    result = run_shell(tmp_path, redirect)

    assert result.returncode == status, result.stderr
    assert result.stderr == stderr
    assert [row[:2] for row in read_csv(tmp_path / "s.csv")[1:]] == [["2", "1.5"], ["3", "3.0"]]


def test_signal_script_reproduces_the_shipped_signal(tmp_path):
    subprocess.run(
        [sys.executable, EXAMPLES / "make_signal.py", tmp_path / "sensor.csv"],
        check=True,
        capture_output=True,
        timeout=120,
    )

    assert (tmp_path / "sensor.csv").read_bytes() == (EXAMPLES / "sensor.csv").read_bytes()


def test_example_end_to_end(tmp_path):
    # A copy, so the run writes next to it and not into the source tree.
    example = tmp_path / "examples"
    example.mkdir()
    for name in ("rolling_stats.toml", "sensor.csv"):
        shutil.copy(EXAMPLES / name, example / name)

    # A plot path without a suffix gets ".png", and the summary names the file written.
    result = run_cli("run", example / "rolling_stats.toml", "--plot", "plot/rolling", cwd=tmp_path)

    assert result.returncode == 0, result.stderr
    rows = read_csv(example / "out/rolling_stats.csv")
    assert rows[0] == ["sample", "t", "mean", "se", "standardError"]
    assert len(rows) == 1 + 3000 // 50
    assert result.stdout.startswith("60 chunks, 3000 samples, 60 rows written in ")
    assert f"plot: {tmp_path / 'plot/rolling.png'}" in result.stdout
    assert (tmp_path / "plot/rolling.png").read_bytes().startswith(b"\x89PNG\r\n\x1a\n")


def test_a_plot_of_50_keys_stays_readable(tmp_path):
    keys = [f"sensor-{i:02d}" for i in range(50)]
    # Key 49 has the most rows: it is drawn in a colour of its own however it sorts.
    lines = [f"{key},{i},{i % 7}" for i in range(40) for key in keys] + ["sensor-49,40,1"] * 5
    write(tmp_path / "d.csv", "sensor,t,x\n" + "\n".join(lines) + "\n")
    fifo = '[[steps]]\nop = "fifo_window_buffer"\nwindow = "PT10S"\n'
    text = 'chunk_size = 5\n[input]\npath = "d.csv"\ncolumn = "x"\nkey = "sensor"\ntime = "t"\n'
    write(tmp_path / "p.toml", text + fifo + SINK_ONLY)

    result = run_cli("run", "p.toml", "--plot", "p.png", cwd=tmp_path)
    pipeline = load_pipeline(tmp_path / "p.toml")
    series = plot.read_series(tmp_path / "s.csv", "t", "sensor")
    with warnings.catch_warnings():
        warnings.simplefilter("error")
        figure = plot.draw(series, "t", "sensor", plot.window_title(pipeline))
        figure.canvas.draw()  # lays the figure out, as saving does

    assert (result.returncode, result.stderr) == (0, ""), result.stderr
    (axes,) = figure.axes
    legend = axes.get_legend()
    labels = [text.get_text() for text in legend.get_texts()]
    assert labels == ["sensor-49", *keys[:7], "42 other keys"]
    coloured = [line.get_color() for line in axes.get_lines() if line.get_label() in keys]
    assert len(coloured) == len(set(coloured)) == 8
    # The legend lies within the figure, beside the axes.
    box, frame = legend.get_window_extent(), figure.bbox
    assert frame.x0 <= box.x0 and box.x1 <= frame.x1 and box.y0 >= frame.y0
    assert box.x0 >= axes.get_window_extent().x1
    assert axes.get_title() == "rolling mean over a window of 10 s, a row every 5 samples"


def test_sensors_script_reproduces_the_shipped_table(tmp_path):
    subprocess.run(
        [sys.executable, EXAMPLES / "make_sensors.py", tmp_path / "sensors.parquet"],
        check=True,
        capture_output=True,
        timeout=120,
    )

    made = pa_parquet.read_table(tmp_path / "sensors.parquet")
    assert made.equals(pa_parquet.read_table(EXAMPLES / "sensors.parquet"))


def test_keyed_example_end_to_end(tmp_path):
    for name in ("sensors.toml", "sensors.parquet"):
        shutil.copy(EXAMPLES / name, tmp_path / name)

    result = run_cli("run", "sensors.toml", "--plot", "sensors.png", cwd=tmp_path)

    assert result.returncode == 0, result.stderr
    assert result.stdout.startswith("200 chunks, 6000 samples, 4 keys, 200 rows written in ")
    rows = read_csv(tmp_path / "out/sensors.csv")
    assert rows[0] == ["sensor", "sample", "t", "mean", "se", "standardError"]
    # Each sensor's rows come in its own order: 30, 60, ... of its readings.
    for sensor, rate in (("north", 1), ("west", 4)):
        samples = [int(row[1]) for row in rows[1:] if row[0] == sensor]
        assert samples == list(range(30, 600 * rate + 1, 30))
    assert (tmp_path / "sensors.png").read_bytes().startswith(b"\x89PNG\r\n\x1a\n")
