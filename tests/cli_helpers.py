"""Helpers for the command-line tests: running it, writing inputs, reading outputs back."""

import csv
import subprocess
import sys
import uuid
from pathlib import Path


def run_cli(*args, cwd, stdin="", stderr=subprocess.PIPE, env=None):
    """Runs the command line; its output is decoded as is ("\r" stays, unlike with text=True)."""
    result = subprocess.run(
        [sys.executable, "-m", "pipeline_backend", *map(str, args)],
        cwd=cwd,
        input=stdin.encode() if isinstance(stdin, str) else stdin,
        stdout=subprocess.PIPE,
        stderr=stderr,
        env=env,
        timeout=120,
    )
    result.stdout = result.stdout.decode()
    result.stderr = result.stderr.decode() if result.stderr is not None else None
    return result


def write(path: Path, text: str) -> Path:
    path.parent.mkdir(parents=True, exist_ok=True)
    path.write_text(text, encoding="utf-8")
    return path


def read_csv(path: Path) -> list[list[str]]:
    with path.open(encoding="utf-8", newline="") as stream:
        return list(csv.reader(stream))


def keyed_pipeline(
    path: str,
    chunk_size: int = 7,
    window: int | str = 20,
    *,
    fifo_id: str | None = None,
    input_extra: str = "",
) -> str:
    """A pipeline over (t, sensor, value) keyed by sensor: a FIFO window (a sample count, or a
    duration such as "10min"), the average, and a csv_sink to out.csv. The fifoId is a fresh one
    unless given, since runs in one process must not share FIFO buffers."""
    window_line = f'window = "{window}"' if isinstance(window, str) else f"windowSize = {window}"
    return f"""chunk_size = {chunk_size}
[input]
path = "{path}"
column = "value"
key = "sensor"
time = "t"
{input_extra}
[[steps]]
op = "fifo_window_buffer"
{window_line}
fifoId = "{fifo_id or uuid.uuid4().hex}"

[[steps]]
op = "average"

[[steps]]
op = "csv_sink"
handle = "csv://out.csv"
"""


def same_rows(table, rows) -> bool:
    """Whether a table holds the rows of a CSV file as the csv module reads them (a header
    first): the same columns, each float the very double its text is."""
    header, *body = rows
    assert table.column_names == header
    assert table.num_rows == len(body)
    for got, want in zip(table.to_pylist(), body, strict=True):
        for name, text in zip(header, want, strict=True):
            value = got[name]
            if isinstance(value, float):
                assert value == float(text) or (value != value and text == "nan"), (name, got)
            else:
                assert str(value) == text, (name, got, want)
    return True
