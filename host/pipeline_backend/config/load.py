"""Pipeline files: loading one and checking everything it says before anything runs.

A pipeline file is TOML and only data: a chunk size, an input and a list of steps, each an op name
plus the payload keys it sets. Nothing in it is executed. Relative input paths resolve against
the pipeline file's directory; relative csv:// handles against the output directory, which is the
pipeline file's directory unless the caller names another.
"""

from __future__ import annotations

import os
import re
import tomllib
from collections.abc import Callable, Mapping
from dataclasses import replace
from pathlib import Path
from typing import Any

from ..errors import InputError as InputError
from ..errors import PipelineError as PipelineError
from ..errors import one_line as one_line
from . import broker
from . import steps as steps_of
from .document import FileInput, OutputTable
from .formats import (
    FORMAT_OF_SUFFIX,
    NO_COMPRESSION,
    SELF_COMPRESSED,
    STDIN_FORMATS,
    STDIN_PATH,
    STDOUT,
    LocationError,
    is_uri,
    list_local,
    local_path,
    output_problem,
    suffixes,
)
from .messages import check_document
from .model import (
    BROKER_SCHEMES,
    COUNT_COLUMN,
    FIGURE_COLUMNS,
    OUTPUT_KEY,
    SAMPLE_COLUMN,
    SINK_OP,
    TIME_WINDOW_KEY,
    Broker,
    Fail,
    Input,
    Pipeline,
    Step,
    check_columns,
)
from .nesting import deep_toml_problem, nesting_problem
from .overlap import overlap
from .paths import path_problem, record_path

_CONTROL = re.compile(r"[\x00-\x1f\x7f]")


def load_pipeline(
    path: Path, output_dir: Path | None = None, output: str | None = None
) -> Pipeline:
    """Reads and checks the pipeline file; raises PipelineError naming the file and the key.
    `output` (see writers) replaces the file's own output setting."""
    document = read_document(path)
    return check_pipeline(document, path, path.resolve().parent, output_dir, output)


def read_document(path: Path) -> dict[str, Any]:
    """The pipeline file's TOML, read; raises PipelineError when it cannot be."""
    try:
        text = path.read_text(encoding="utf-8")
    except FileNotFoundError:
        raise PipelineError(f"pipeline file not found: {path}") from None
    except (OSError, UnicodeDecodeError) as error:
        raise PipelineError(f"cannot read pipeline file {path}: {one_line(error)}") from None
    try:
        return tomllib.loads(text)
    except tomllib.TOMLDecodeError as error:
        raise PipelineError(f"{path}: not valid TOML: {one_line(error)}") from None
    except RecursionError:
        where, problem = deep_toml_problem(text) or ("", "values nested too deep to read")
        raise failing(path)(where, problem) from None


def check_pipeline(
    document: Mapping[str, Any],
    path: Path,
    base: Path,
    output_dir: Path | None = None,
    output: str | None = None,
    memory: bool = False,
    fail: Fail | None = None,
) -> Pipeline:
    """Checks what a pipeline file says, as `document` (its TOML read); messages name it
    `path`, and relative paths resolve against `base`. With `memory` the caller hands the
    input's batches over, and input.path is not read. `fail` makes the errors in place of
    `failing(path)`: a caller that built the document names the keys in its own words."""

    fail = fail or failing(path)
    check_nesting(document, fail)
    if memory and isinstance(document, Mapping) and isinstance(document.get("input"), dict):
        # The batches take the place of the file: its path and format are not read.
        table = {**document["input"], "path": STDIN_PATH, "format": "arrow"}
        document = {**document, "input": table}
    shape = check_document(document, fail)
    if isinstance(shape.input, FileInput):
        source = _load_input(shape.input, base, fail, memory)
    else:
        source = broker.load_input(shape.input, base, fail)
    steps = steps_of.load_steps(document["steps"], (output_dir or base).resolve(), fail)
    # output = "PATH" (or --output PATH) writes the rows to a file; an [output] table with an
    # mqtt:// path publishes them. Either way the csv_sink steps need no file.
    broker_table = None
    if output is None and shape.output is not None:
        if isinstance(shape.output, OutputTable):
            broker_table = shape.output
        elif shape.output.startswith(BROKER_SCHEMES):
            broker_table = OutputTable(path=shape.output)
        else:
            output = _output_of(shape.output, (output_dir or base).resolve(), fail)
    where = OUTPUT_KEY if OUTPUT_KEY in document else "--output"
    outputs: tuple[Path, ...] = ()
    if output is not None:
        steps = _with_output(steps, output, lambda problem: fail(where, problem))
    elif broker_table is None:
        outputs = steps_of.outputs(steps, fail)
    timed = any(step.window_seconds is not None for step in steps)
    if timed and source.time is None:
        number = next(step.number for step in steps if step.window_seconds is not None)
        raise fail(f"steps[{number}].{TIME_WINDOW_KEY}", "a window by time needs input.time")
    if timed and COUNT_COLUMN in (source.key, source.time):
        raise fail(
            "input", f"{COUNT_COLUMN!r} is a column of the rows of a window by time; rename it"
        )
    written = steps_of.stats_columns(steps)
    for key, name in (("key", source.key), ("time", source.time)):
        if name in written:
            raise fail(
                f"input.{key}",
                f"{name!r} is a column steps[{written[name]}] (window_stats) writes; rename it",
            )
    _check_row_names(source, list(written) or list(FIGURE_COLUMNS), fail)
    if source.late != "error" and not timed:
        raise fail("input.late", "applies only to a FIFO step with a window by time")
    if source.time_unit is not None and not timed:
        # Only a window by time reads the times; the rows carry them as the input has them.
        raise fail("input.time_unit", "applies only to a FIFO step with a window by time")
    _check_overlap(source, outputs, output, fail, where)
    pipeline = Pipeline(path, shape.chunk_size, source, steps, outputs, output_path=output)
    if broker_table is None:
        return pipeline
    return with_output(pipeline, broker.load_output(broker_table, base, fail), fail)


def failing(path: Path) -> Fail:
    """The errors of the pipeline file `path`: `path: key: problem`."""

    def fail(key: str, problem: str) -> PipelineError:
        return PipelineError(f"{path}: {key}: {problem}" if key else f"{path}: {problem}")

    return fail


def check_nesting(document: object, fail: Fail) -> None:
    """Refuses a value nested too deep to be copied or checked, or that contains itself."""
    found = nesting_problem(document)
    if found is not None:
        raise fail(*found)


def _output_of(value: str, output_dir: Path, fail: Fail) -> str:
    if not value or "\0" in value:
        raise fail(OUTPUT_KEY, f'must be a file path or "-" for standard output; got {value!r}')
    if value == STDOUT or is_uri(value):
        return value
    return str(output_dir / value)


def _with_output(
    steps: tuple[Step, ...], output: str, fail: Callable[[str], PipelineError]
) -> tuple[Step, ...]:
    """The steps whose rows go to `output`: those of the one csv_sink step, or of one added
    at the end when there is none (it writes the row that csv_sink would write there)."""
    problem = output_problem(output)
    if problem is None and output != STDOUT and not is_uri(output):
        problem = path_problem(Path(output))
    if problem is not None:
        raise fail(problem)
    sinks = [step for step in steps if step.op == SINK_OP]
    if len(sinks) > 1:
        numbers = ", ".join(f"steps[{step.number}]" for step in sinks)
        raise fail(f"takes the rows of one csv_sink step; {numbers} are csv_sink steps")
    if sinks:
        return steps
    return (*steps, Step(SINK_OP, {}, len(steps) + 1))


def _check_overlap(
    source: Input, outputs: tuple[Path, ...], output: str | None, fail: Fail, where: str
) -> None:
    """Refuses an output, or the resume record beside a csv_sink step's file, that would write
    over the input or that a later run over it would read (see overlap)."""
    local = str(source.path) if source.path is not None else None
    if source.uri is not None:
        local = local_path(source.uri)
    if local is None:
        return
    wanted = tuple(ending for ending, kind in FORMAT_OF_SUFFIX.items() if kind == source.format)
    written = [(path, "steps", f"the file {path} of a csv_sink step") for path in outputs]
    written += [
        (record_path(path), "steps", f"the resume record {record_path(path)} of a csv_sink step")
        for path in outputs
    ]
    if output is not None and output != STDOUT and not is_uri(output):
        written.append((Path(output), where, output))
    found = overlap(local, wanted, (path for path, _, _ in written))
    if found is not None:
        path, how = found
        key, name = next((key, name) for each, key, name in written if each == path)
        raise fail(key, f"{name} {how}")


def with_output(pipeline: Pipeline, output: Broker, fail: Fail | None = None) -> Pipeline:
    """The pipeline with its csv_sink steps' rows sent to `output`, their files left alone."""
    if not any(step.op == SINK_OP for step in pipeline.steps):
        problem = 'the rows are those of a csv_sink step: add one ([[steps]] op = "csv_sink")'
        raise fail("output", problem) if fail else PipelineError(f"--output: {problem}")
    subscribed = pipeline.input.mqtt
    if subscribed is not None and output.client_id == subscribed.broker.client_id:
        # A broker lets one connection at a time use a client id: each would end the other's.
        problem = f"client id {output.client_id!r} is the input's too; give the output another"
        raise fail("output.mqtt.client_id", problem) if fail else PipelineError(problem)
    return replace(pipeline, outputs=(), output=output, output_path=None)


def _load_input(table: FileInput, base: Path, fail: Fail, memory: bool = False) -> Input:
    raw_path = table.path
    if "\0" in raw_path:
        raise fail("input.path", "holds a NUL character, which no file path can")
    uri = raw_path if is_uri(raw_path) else None
    path = None if raw_path == STDIN_PATH or uri else base / raw_path
    if _CONTROL.search(raw_path) and (path is None or not os.path.lexists(path)):
        # Most likely an escape (\n, \t) written by mistake; the messages about a file that is
        # not there would show the name across several lines.
        raise fail("input.path", f"no file is named {raw_path!r} (it holds a control character)")
    compression = table.compression
    input_format = _input_format(table.format, path, uri, fail)
    if input_format in SELF_COMPRESSED and (
        (compression or NO_COMPRESSION) != NO_COMPRESSION
        or (compression is None and suffixes(raw_path)[1] is not None)
    ):
        raise fail(
            "input.compression",
            f"{input_format} files compress within the file; a compressed {input_format} "
            "file cannot be read",
        )
    key_column, time_column = table.key, table.time
    columns = _sample_columns(table.column, fail)
    column = columns[0] if columns else None
    if column is None and input_format != "jsonl":
        raise fail("input.column", "missing (the column that holds the samples)")
    if column is None and (key_column or time_column or table.keep):
        raise fail("input.column", "missing (a keyed or timed input needs named columns)")
    named = [name for name in (*columns, key_column, time_column) if name is not None]
    check_columns(named, key_column, time_column, fail)
    keep = _kept(table.keep, key_column, time_column, fail)
    if table.key_from == "file_name" and (key_column is None or path is None and uri is None):
        raise fail(
            "input.key_from",
            "file_name names the key of each input file's rows: it needs input.key and input "
            "files, not standard input",
        )
    return Input(
        input_format,
        path,
        column,
        key_column,
        time_column,
        table.late,
        memory,
        uri,
        compression,
        key_from=table.key_from,
        time_unit=table.time_unit,
        nulls=table.nulls,
        columns=columns if len(columns) > 1 else (),
        keep=keep,
    )


def _check_row_names(source: Input, figures: list[str], fail: Fail) -> None:
    """Refuses a kept column, or a key or time beside several sample columns, that takes the
    name of a column the rows' figures are written under."""
    taken = {SAMPLE_COLUMN, COUNT_COLUMN}
    if source.several:
        for column in source.columns:
            taken.update(source.figure_name(column, key) for key in figures)
        for key, name in (("key", source.key), ("time", source.time)):
            if name in taken:
                raise fail(f"input.{key}", f"{name!r} is a column of the output rows; rename it")
    else:
        taken.update(figures)
    for name in source.keep:
        if name in taken:
            raise fail("input.keep", f"{name!r} is a column of the output rows; rename it")


def _sample_columns(given: str | list[str] | None, fail: Fail) -> tuple[str, ...]:
    """The input's columns of samples: none, one, or several different ones."""
    if given is None:
        return ()
    if isinstance(given, str):
        return (given,)
    if not given:
        raise fail("input.column", "names no column; give one, or a list of several")
    twice = next((name for at, name in enumerate(given) if name in given[:at]), None)
    if twice is not None:
        raise fail("input.column", f"names {twice!r} twice")
    return tuple(given)


def _kept(
    keep: list[str], key_column: str | None, time_column: str | None, fail: Fail
) -> tuple[str, ...]:
    """The columns an input's rows keep: each once, none the key or the time (every row has
    those already)."""
    for at, name in enumerate(keep):
        if name in keep[:at]:
            raise fail("input.keep", f"names {name!r} twice")
        if name in (key_column, time_column):
            what = "key" if name == key_column else "time"
            raise fail("input.keep", f"{name!r} is the input's {what}, which every row has")
    return tuple(keep)


def _input_format(value: str | None, path: Path | None, uri: str | None, fail: Fail) -> str:
    stdin = path is None and uri is None
    if value is None:
        if stdin:
            raise fail("input.format", f"missing (needed to read standard input: {_stdin_list()})")
        return _implied_format(str(path) if uri is None else uri, uri is not None, fail)
    if stdin and value not in STDIN_FORMATS:  # (batches in memory are read as "arrow")
        raise fail("input.format", f"{value} cannot be read from standard input: {_stdin_list()}")
    return value


def _implied_format(where: str, uri: bool, fail: Fail) -> str:
    """The format the input's file names imply (a compression ending aside): those of every
    file, for a directory or glob, which must agree. Directories are listed here on the local
    file system (file:// URIs included); another file system's URI is taken as one file, and one
    that names a directory needs input.format."""
    endings = ", ".join(FORMAT_OF_SUFFIX)
    local = local_path(where) if uri else where
    try:
        listed = None if local is None else list_local(local, None)
    except LocationError as error:
        raise fail("input.path", str(error)) from None
    except OSError as error:
        raise fail("input.path", f"cannot list {where}: {error.strerror or error}") from None
    if listed is None:
        implied = FORMAT_OF_SUFFIX.get(suffixes(where)[0])
        if implied is None:
            name = where.rsplit("/", 1)[-1]
            also = " (give it for a URI that names a directory)" if local is None else ""
            raise fail("input.format", f"missing, and {name!r} does not end in {endings}{also}")
        return implied
    # Files of other endings (notes, checksums) are no input, and are left out.
    implied_formats = (FORMAT_OF_SUFFIX.get(suffixes(name)[0]) for name in listed[1])
    formats = sorted({kind for kind in implied_formats if kind is not None})
    if not formats:
        raise fail("input.path", f"{where} holds no files whose names end in {endings}")
    if len(formats) > 1:
        found = ", ".join(formats)
        raise fail(
            "input.format", f"missing, and the files of {where} are of several formats ({found})"
        )
    return formats[0]


def _stdin_list() -> str:
    return ", ".join(STDIN_FORMATS)
