"""Pipeline files: loading one and checking everything it says before anything runs.

A pipeline file is TOML and only data: a chunk size, an input and a list of steps, each an op name
plus the payload keys it sets. Nothing in it is executed. Relative input paths resolve against
the pipeline file's directory; relative csv:// handles against the output directory, which is the
pipeline file's directory unless the caller names another.
"""

from __future__ import annotations

import difflib
import re
import tomllib
from collections.abc import Callable, Iterable, Mapping, Sequence
from dataclasses import replace
from pathlib import Path
from typing import Any

from .._host import ops
from ..errors import InputError as InputError
from ..errors import PipelineError as PipelineError
from ..errors import one_line as one_line
from . import broker
from .broker import Broker
from .document import FileInput, OutputTable, check_document
from .durations import parse_duration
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
from .model import (
    AVERAGE_OP,
    AVERAGE_SAMPLE_KEYS,
    BROKER_SCHEMES,
    COUNT_COLUMN,
    CSV_SCHEME,
    FIFO_OP,
    HANDLE_KEYS,
    METHOD_KEYS,
    OP_KEYS,
    OUTPUT_KEY,
    SINK_OP,
    TIME_WINDOW_KEY,
    WINDOW_KEYS,
    Fail,
    Input,
    Pipeline,
    Step,
    check_columns,
)
from .paths import path_problem, same_file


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
        return tomllib.loads(path.read_text(encoding="utf-8"))
    except FileNotFoundError:
        raise PipelineError(f"pipeline file not found: {path}") from None
    except (OSError, UnicodeDecodeError) as error:
        raise PipelineError(f"cannot read pipeline file {path}: {error}") from None
    except tomllib.TOMLDecodeError as error:
        raise PipelineError(f"{path}: not valid TOML: {error}") from None


def check_pipeline(
    document: Mapping[str, Any],
    path: Path,
    base: Path,
    output_dir: Path | None = None,
    output: str | None = None,
    memory: bool = False,
) -> Pipeline:
    """Checks what a pipeline file says, as `document` (its TOML read); messages name it
    `path`, and relative paths resolve against `base`. With `memory` the caller hands the
    input's batches over, and input.path is not read."""

    def fail(key: str, problem: str) -> PipelineError:
        return PipelineError(f"{path}: {key}: {problem}" if key else f"{path}: {problem}")

    if memory and isinstance(document, Mapping) and isinstance(document.get("input"), dict):
        # The batches take the place of the file: its path and format are not read.
        table = {**document["input"], "path": STDIN_PATH, "format": "arrow"}
        document = {**document, "input": table}
    shape = check_document(document, fail)
    if isinstance(shape.input, FileInput):
        source = _load_input(shape.input, base, fail, memory)
    else:
        source = broker.load_input(shape.input, base, fail)
    steps = _load_steps(document["steps"], (output_dir or base).resolve(), fail)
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
        steps = _with_output(steps, output, source, lambda problem: fail(where, problem))
    elif broker_table is None:
        outputs = _outputs(steps, fail)
    timed = any(step.window_seconds is not None for step in steps)
    if timed and source.time is None:
        number = next(step.number for step in steps if step.window_seconds is not None)
        raise fail(f"steps[{number}].{TIME_WINDOW_KEY}", "a window by time needs input.time")
    if timed and COUNT_COLUMN in (source.key, source.time):
        raise fail(
            "input", f"{COUNT_COLUMN!r} is a column of the rows of a window by time; rename it"
        )
    if source.late != "error" and not timed:
        raise fail("input.late", "applies only to a FIFO step with a window by time")
    # A run may start by removing its outputs, so one of them must not be the input.
    if source.path is not None and source.path.resolve() in (p.resolve() for p in outputs):
        raise fail("steps", f"a csv_sink step would overwrite the input file {source.path}")
    pipeline = Pipeline(path, shape.chunk_size, source, steps, outputs, output_path=output)
    if broker_table is None:
        return pipeline
    return with_output(pipeline, broker.load_output(broker_table, base, fail), fail)


def _output_of(value: str, output_dir: Path, fail: Fail) -> str:
    if not value or "\0" in value:
        raise fail(OUTPUT_KEY, f'must be a file path or "-" for standard output; got {value!r}')
    if value == STDOUT or is_uri(value):
        return value
    return str(output_dir / value)


def _with_output(
    steps: tuple[Step, ...], output: str, source: Input, fail: Callable[[str], PipelineError]
) -> tuple[Step, ...]:
    """The steps whose rows go to `output`: those of the one csv_sink step, or of one added
    at the end when there is none (it writes the row that csv_sink would write there)."""
    problem = output_problem(output)
    if problem is None and output != STDOUT and not is_uri(output):
        problem = path_problem(Path(output))
        if source.path is not None and same_file(source.path, Path(output)):
            problem = f"{output} is the input file"
    if problem is not None:
        raise fail(problem)
    sinks = [step for step in steps if step.op == SINK_OP]
    if len(sinks) > 1:
        numbers = ", ".join(f"steps[{step.number}]" for step in sinks)
        raise fail(f"takes the rows of one csv_sink step; {numbers} are csv_sink steps")
    if sinks:
        return steps
    return (*steps, Step(SINK_OP, {}, len(steps) + 1))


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
    column, key_column, time_column = table.column, table.key, table.time
    if column is None and input_format != "jsonl":
        raise fail("input.column", "missing (the column that holds the samples)")
    if column is None and (key_column or time_column):
        raise fail("input.column", "missing (a keyed or timed input needs named columns)")
    named = [name for name in (column, key_column, time_column) if name is not None]
    check_columns(named, key_column, time_column, fail)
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
    )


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


def _load_steps(
    items: Sequence[Mapping[str, Any]], output_dir: Path, fail: Fail
) -> tuple[Step, ...]:
    """The steps of a file whose shape is checked: every step a table with an op."""
    registered = ops()
    read = _read_keys(item["op"] for item in items)
    steps = []
    fifo_seen = False
    in_payload: dict[str, Any] = {}  # keys stay in the payload for the later steps
    buffers: dict[str, int] = {}  # the FIFO steps' buffers so far, and their steps
    for number, item in enumerate(items, 1):
        where = f"steps[{number}]"
        keys = dict(item)
        op = keys.pop("op")
        if op not in registered:
            known = ", ".join(registered) or "none"
            raise fail(f"{where}.op", f"unknown op {op!r}; registered ops: {known}")
        if "sampleChunk" in keys:
            raise fail(f"{where}.sampleChunk", "set by the runner from the input")
        if op in OP_KEYS:
            _check_known(keys, read, where, fail)
        _check_step_keys(op, keys, where, fail)
        given = {key: keys[key] for key in HANDLE_KEYS if key in keys}
        for key in HANDLE_KEYS:
            if key in keys:
                keys[key] = _resolve_handle(key, keys[key], output_dir)
        # The runner turns a window by time into a window size on each call: the op never sees it.
        window_seconds = None
        if op == FIFO_OP and TIME_WINDOW_KEY in keys:
            window_seconds = parse_duration(keys.pop(TIME_WINDOW_KEY))  # checked by its model
        # The ops read the first spelling of a setting that the payload holds.
        sets = set(keys) | ({WINDOW_KEYS[0]} if window_seconds is not None else set())
        replaces = tuple(
            key
            for spellings in (WINDOW_KEYS, METHOD_KEYS, HANDLE_KEYS)
            if sets.intersection(spellings)
            for key in spellings
            if key not in keys
        )
        step = Step(op, keys, number, window_seconds=window_seconds, replaces=replaces, given=given)
        step.apply(in_payload)
        fifo_id = _fifo_id(step, buffers, fail) if op == FIFO_OP else None
        # With no FIFO step before it and no samples of its own, "average" gets the chunk.
        averages_chunk = (
            op == AVERAGE_OP
            and not fifo_seen
            and not any(key in in_payload for key in AVERAGE_SAMPLE_KEYS)
        )
        steps.append(replace(step, averages_chunk=averages_chunk, fifo_id=fifo_id))
        fifo_seen = fifo_seen or op == FIFO_OP
    return tuple(steps)


def _read_keys(ops_of_steps: Iterable[str]) -> tuple[str, ...]:
    """The payload keys some op of the pipeline reads, of those this package describes; a FIFO
    step's window by time is the runner's."""
    present = set(ops_of_steps)
    read = {
        key
        for op, (reads, _) in OP_KEYS.items()
        if op in present
        for setting in reads
        for key in re.split(r"[|+]", setting)
    }
    if FIFO_OP in present:
        read.add(TIME_WINDOW_KEY)
    return tuple(sorted(read - {"sampleChunk"}))


def _check_known(keys: Mapping[str, Any], read: Sequence[str], where: str, fail: Fail) -> None:
    """Refuses a key of a step that no op of the pipeline reads: a misspelt setting would
    otherwise leave the op to its default without a word."""
    for key in keys:
        if key in read:
            continue
        by_case = {name.lower(): name for name in read}
        near = difflib.get_close_matches(key.lower(), list(by_case), n=1, cutoff=0.6)
        hint = f"did you mean {by_case[near[0]]}?" if near else "no op of this pipeline reads it"
        raise fail(f"{where}.{key}", f"unknown key ({hint})")


def _fifo_id(step: Step, buffers: dict[str, int], fail: Fail) -> str:
    """The buffer FIFO step `step` runs with: its own fifoId, else one named by the step. Two
    steps on one buffer would append each chunk to it twice."""
    fifo_id = str(step.keys.get("fifoId", f"steps[{step.number}]"))
    if fifo_id in buffers:
        where = f"steps[{step.number}]" + (".fifoId" if "fifoId" in step.keys else "")
        raise fail(
            where,
            f"the buffer {fifo_id!r} is that of steps[{buffers[fifo_id]}] too; each FIFO step "
            "needs a buffer of its own (give it another fifoId)",
        )
    buffers[fifo_id] = step.number
    return fifo_id


def _check_step_keys(op: str, keys: Mapping[str, Any], where: str, fail_at: Fail) -> None:
    """What the types of the keys do not say: a window the op would otherwise grow without
    bound, a file path no file can have."""

    def fail(key: str, problem: str) -> PipelineError:
        return fail_at(f"{where}.{key}", problem)

    for key in HANDLE_KEYS:
        if "\0" in keys.get(key, ""):
            raise fail(key, "holds a NUL character, which no file path can")
    if op == FIFO_OP:
        window_key = next((key for key in WINDOW_KEYS if key in keys), None)
        if window_key is not None and TIME_WINDOW_KEY in keys:
            raise fail(TIME_WINDOW_KEY, f"a window by time or {window_key}, not both")
        if window_key is None and TIME_WINDOW_KEY not in keys:
            raise fail(
                WINDOW_KEYS[0],
                "missing: without a window size the FIFO buffer would grow without bound",
            )


def _resolve_handle(key: str, value: str, output_dir: Path) -> str:
    """Anchors a relative CSV path of a handle key to the output directory."""
    if key == "csvPath":
        return str(output_dir / value) if value else value
    if value.startswith(CSV_SCHEME) and len(value) > len(CSV_SCHEME):
        return CSV_SCHEME + str(output_dir / value[len(CSV_SCHEME) :])
    return value


def _outputs(steps: Iterable[Step], fail: Fail) -> tuple[Path, ...]:
    """The files the csv_sink steps write, first use first. Each step must name a file of its
    own that a run may write: a handle the op writes nothing for is refused, not run."""
    # Keys stay in the payload for the later steps, so a csv_sink step sees every earlier one's.
    seen: dict[str, Any] = {}
    outputs: list[Path] = []
    writers: list[int] = []
    for step in steps:
        step.apply(seen)
        if step.op != SINK_OP:
            continue
        where = f"steps[{step.number}]"
        handle = _handle_of(seen)
        if handle is None or not handle.startswith(CSV_SCHEME) or handle == CSV_SCHEME:
            got = "no handle" if handle is None else f"the handle {handle!r}"
            raise fail(
                where,
                f'csv_sink writes only to a file named by handle = "csv://PATH" (or handleUri),'
                f' or by csvPath = "PATH"; got {got}',
            )
        path = Path(handle[len(CSV_SCHEME) :])
        for earlier, number in zip(outputs, writers, strict=True):
            if same_file(earlier, path):
                raise fail(
                    where,
                    f"writes to {path}, as steps[{number}] does; give each csv_sink step a file "
                    "of its own",
                )
        problem = path_problem(path)
        if problem is not None:
            raise fail(where, problem)
        outputs.append(path)
        writers.append(step.number)
    return tuple(outputs)


def _handle_of(keys: Mapping[str, Any]) -> str | None:
    """The handle csv_sink takes from these payload keys."""
    for key in HANDLE_KEYS:
        if key in keys:
            value = str(keys[key])
            return CSV_SCHEME + value if key == "csvPath" else value
    return None
