"""Pipeline files: loading and checking them, reading their input, running their steps.

A pipeline file is TOML and only data: a chunk size, an input and a list of steps, each an op name
plus the payload keys it sets. Nothing in it is executed. Relative input paths resolve against
the pipeline file's directory; relative csv:// handles against the output directory, which is the
pipeline file's directory unless the caller names another.
"""

from __future__ import annotations

import csv
import json
import time
import tomllib
from collections.abc import Callable, Iterable
from dataclasses import dataclass
from pathlib import Path
from typing import Any, TextIO

from . import ops, run_op

CSV_SCHEME = "csv://"
# csv_sink takes its handle from the first of these keys that is present.
HANDLE_KEYS = ("handleUri", "handle", "csvPath")
TOP_LEVEL_KEYS = ("chunk_size", "input", "steps")
INPUT_KEYS = ("format", "path", "column")
INPUT_FORMATS = ("csv", "jsonl")
STDIN_PATH = "-"


class PipelineError(Exception):
    """A pipeline that cannot run, or that failed; the message says what and where."""


@dataclass(frozen=True)
class Step:
    op: str
    keys: dict[str, Any]  # payload keys the step sets, csv:// handles already resolved


@dataclass(frozen=True)
class Pipeline:
    source: Path
    chunk_size: int
    input_format: str
    input_path: Path | None  # None reads standard input
    column: str | None
    steps: tuple[Step, ...]
    outputs: tuple[Path, ...]  # the CSV files the csv_sink steps append to, first use first


@dataclass(frozen=True)
class Summary:
    chunks: int
    samples: int
    rows_written: int
    elapsed: float  # seconds

    @property
    def samples_per_second(self) -> float | None:
        return self.samples / self.elapsed if self.elapsed > 0 else None


def load_pipeline(path: Path, output_dir: Path | None = None) -> Pipeline:
    """Reads and checks the pipeline file; raises PipelineError naming the file and the key."""
    try:
        document = tomllib.loads(path.read_text(encoding="utf-8"))
    except FileNotFoundError:
        raise PipelineError(f"pipeline file not found: {path}") from None
    except (OSError, UnicodeDecodeError) as error:
        raise PipelineError(f"cannot read pipeline file {path}: {error}") from None
    except tomllib.TOMLDecodeError as error:
        raise PipelineError(f"{path}: not valid TOML: {error}") from None

    def fail(key: str, problem: str) -> PipelineError:
        return PipelineError(f"{path}: {key}: {problem}")

    for key in document:
        if key not in TOP_LEVEL_KEYS:
            raise fail(key, f"unknown key (expected {', '.join(TOP_LEVEL_KEYS)})")
    for key in TOP_LEVEL_KEYS:
        if key not in document:
            raise fail(key, "missing" + _misplaced_hint(document, key))

    chunk_size = document["chunk_size"]
    if type(chunk_size) is not int or chunk_size < 1:
        raise fail("chunk_size", f"must be a positive integer, got {chunk_size!r}")

    base = path.resolve().parent
    input_format, input_path, column = _load_input(document["input"], base, fail)
    steps = _load_steps(document["steps"], (output_dir or base).resolve(), fail)
    outputs = _outputs(steps)
    # A run may start by removing its outputs, so one of them must not be the input.
    if input_path is not None and input_path.resolve() in (p.resolve() for p in outputs):
        raise fail("steps", f"a csv_sink step would overwrite the input file {input_path}")
    return Pipeline(
        source=path,
        chunk_size=chunk_size,
        input_format=input_format,
        input_path=input_path,
        column=column,
        steps=steps,
        outputs=outputs,
    )


def _misplaced_hint(document: dict[str, Any], key: str) -> str:
    # TOML puts every key after a [table] header into that table: an easy slip.
    for name, value in document.items():
        tables = value if isinstance(value, list) else [value]
        if any(isinstance(table, dict) and key in table for table in tables):
            return f" (it is inside [{name}]; top-level keys go before the first table)"
    return ""


def _load_input(
    table: object, base: Path, fail: Callable[[str, str], PipelineError]
) -> tuple[str, Path | None, str | None]:
    if not isinstance(table, dict):
        raise fail("input", "must be a table with format, path and column")
    for key in table:
        if key not in INPUT_KEYS:
            raise fail(f"input.{key}", f"unknown key (expected {', '.join(INPUT_KEYS)})")
    input_format = table.get("format")
    if input_format not in INPUT_FORMATS:
        raise fail("input.format", f"must be one of {', '.join(INPUT_FORMATS)}")
    raw_path = table.get("path")
    if not isinstance(raw_path, str) or not raw_path:
        raise fail("input.path", f"must be a file path, or {STDIN_PATH!r} for standard input")
    column = table.get("column")
    if column is not None and not isinstance(column, str):
        raise fail("input.column", "must be a string")
    if input_format == "csv" and column is None:
        raise fail("input.column", "missing (the CSV column that holds the samples)")
    input_path = None if raw_path == STDIN_PATH else base / raw_path
    return input_format, input_path, column


def _load_steps(
    items: object, output_dir: Path, fail: Callable[[str, str], PipelineError]
) -> tuple[Step, ...]:
    if not isinstance(items, list) or not items:
        raise fail("steps", "must be a non-empty array of tables ([[steps]])")
    registered = ops()
    steps = []
    for number, item in enumerate(items, 1):
        where = f"steps[{number}]"
        if not isinstance(item, dict):
            raise fail(where, "must be a table")
        keys = dict(item)
        op = keys.pop("op", None)
        if not isinstance(op, str):
            raise fail(f"{where}.op", "missing, or not a string")
        if op not in registered:
            known = ", ".join(registered) or "none"
            raise fail(f"{where}.op", f"unknown op {op!r}; registered ops: {known}")
        if "sampleChunk" in keys:
            raise fail(f"{where}.sampleChunk", "set by the runner from the input")
        for key in HANDLE_KEYS:
            if key in keys:
                keys[key] = _resolve_handle(key, keys[key], output_dir)
        steps.append(Step(op, keys))
    return tuple(steps)


def _resolve_handle(key: str, value: object, output_dir: Path) -> object:
    """Anchors a relative CSV path of a handle key to the output directory."""
    if not isinstance(value, str):
        return value  # csv_sink reports what it cannot use
    if key == "csvPath":
        return str(output_dir / value) if value else value
    if value.startswith(CSV_SCHEME) and len(value) > len(CSV_SCHEME):
        return CSV_SCHEME + str(output_dir / value[len(CSV_SCHEME) :])
    return value


def _outputs(steps: Iterable[Step]) -> tuple[Path, ...]:
    # Keys stay in the payload for the later steps, so a csv_sink step sees every earlier one's.
    seen: dict[str, Any] = {}
    outputs: list[Path] = []
    for step in steps:
        seen.update(step.keys)
        handle = _handle_of(seen) if step.op == "csv_sink" else None
        if handle is not None and handle.startswith(CSV_SCHEME):
            path = Path(handle[len(CSV_SCHEME) :])
            if path.is_absolute() and path not in outputs:
                outputs.append(path)
    return tuple(outputs)


def _handle_of(keys: dict[str, Any]) -> str | None:
    """The handle csv_sink takes from these payload keys, when it is text."""
    for key in HANDLE_KEYS:
        if key in keys:
            value = keys[key]
            if not isinstance(value, str):
                return None
            return CSV_SCHEME + value if key == "csvPath" else value
    return None


def read_samples(pipeline: Pipeline, stdin: TextIO) -> list[float]:
    """The input's samples in order; raises PipelineError for a missing or malformed input."""
    if pipeline.input_path is None:
        return _parse(pipeline, stdin, "standard input")
    try:
        with pipeline.input_path.open(encoding="utf-8", newline="") as stream:
            return _parse(pipeline, stream, str(pipeline.input_path))
    except FileNotFoundError:
        raise PipelineError(
            f"input file not found: {pipeline.input_path} (input.path in {pipeline.source})"
        ) from None
    except (OSError, UnicodeDecodeError) as error:
        raise PipelineError(f"cannot read input {pipeline.input_path}: {error}") from None


def _parse(pipeline: Pipeline, stream: TextIO, name: str) -> list[float]:
    if pipeline.input_format == "csv":
        assert pipeline.column is not None  # load_pipeline requires one for csv
        return _parse_csv(stream, pipeline.column, name)
    return _parse_jsonl(stream, pipeline.column, name)


def _parse_csv(stream: TextIO, column: str, name: str) -> list[float]:
    reader = csv.DictReader(stream)
    if reader.fieldnames is None or column not in reader.fieldnames:
        found = ", ".join(reader.fieldnames or []) or "no header"
        raise PipelineError(f"{name}: no column {column!r} (found: {found})")
    samples = []
    for row in reader:
        text = row[column]
        try:
            samples.append(float(text))
        except (TypeError, ValueError):
            raise PipelineError(
                f"{name}, line {reader.line_num}: column {column!r}: not a number: {text!r}"
            ) from None
    return samples


def _parse_jsonl(stream: TextIO, column: str | None, name: str) -> list[float]:
    """Each non-blank line is a number, or, when a column is named, an object holding one."""
    samples = []
    for line_number, line in enumerate(stream, 1):
        if not line.strip():
            continue
        where = f"{name}, line {line_number}"
        try:
            value = json.loads(line)
        except json.JSONDecodeError as error:
            raise PipelineError(f"{where}: not valid JSON: {error}") from None
        if column is not None:
            if not isinstance(value, dict) or column not in value:
                raise PipelineError(f"{where}: expected an object with the key {column!r}")
            value = value[column]
        if type(value) not in (int, float):
            raise PipelineError(f"{where}: not a number: {value!r}")
        samples.append(float(value))
    return samples


def prepare_outputs(pipeline: Pipeline, overwrite: bool) -> None:
    """Makes sure the run starts on empty CSV outputs: a non-empty file left by an earlier run is
    removed when `overwrite` is set, and is an error otherwise (csv_sink only ever appends)."""
    for path in pipeline.outputs:
        if not path.is_file() or path.stat().st_size == 0:
            continue
        if not overwrite:
            raise PipelineError(
                f"output file exists: {path} (pass --overwrite to replace it, or choose another "
                "--output-dir)"
            )
        path.unlink()


def count_rows(path: Path) -> int:
    """Value lines in a CSV file that csv_sink wrote: every line but the header."""
    try:
        with path.open("rb") as stream:
            return max(0, sum(1 for _ in stream) - 1)
    except (FileNotFoundError, IsADirectoryError, NotADirectoryError):
        return 0


def run_pipeline(
    pipeline: Pipeline,
    samples: list[float],
    on_chunk: Callable[[int, int], None] | None = None,
) -> Summary:
    """Runs every step on each chunk, in order, and calls on_chunk(done, total) after each.

    An op failure raises PipelineError naming the step, the chunk and the rows already written.
    FIFO buffers live as long as the process, so a second run in one process continues them.
    """
    size = pipeline.chunk_size
    total = -(-len(samples) // size)
    started = time.perf_counter()
    index = 0
    try:
        for index in range(total):
            _run_chunk(pipeline, samples[index * size : (index + 1) * size], index, total)
            if on_chunk is not None:
                on_chunk(index + 1, total)
    except KeyboardInterrupt:
        note = _written_note(pipeline.outputs)
        raise PipelineError(f"interrupted on chunk {index + 1} of {total}{note}") from None
    elapsed = time.perf_counter() - started
    rows = sum(count_rows(path) for path in pipeline.outputs)
    return Summary(chunks=total, samples=len(samples), rows_written=rows, elapsed=elapsed)


def _run_chunk(pipeline: Pipeline, chunk: list[float], index: int, total: int) -> None:
    payload: dict[str, Any] = {"sampleChunk": chunk}
    for number, step in enumerate(pipeline.steps, 1):
        payload.update(step.keys)
        try:
            run_op(step.op, payload)
        except Exception as error:
            raise PipelineError(
                f"step {number} ({step.op}) failed on chunk {index + 1} of {total}: "
                f"{type(error).__name__}: {error}{_written_note(pipeline.outputs)}"
            ) from error


def _written_note(outputs: Iterable[Path]) -> str:
    written = [(path, count_rows(path)) for path in outputs if path.exists()]
    if not written:
        return "\nnothing was written"
    return "".join(f"\n{path}: {rows} row(s) written before the failure" for path, rows in written)
