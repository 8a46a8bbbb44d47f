"""Pipeline files: loading one and checking everything it says before anything runs.

A pipeline file is TOML and only data: a chunk size, an input and a list of steps, each an op name
plus the payload keys it sets. Nothing in it is executed. Relative input paths resolve against
the pipeline file's directory; relative csv:// handles against the output directory, which is the
pipeline file's directory unless the caller names another.
"""

from __future__ import annotations

import math
import re
import tomllib
from collections.abc import Callable, Iterable, Mapping, Sequence
from dataclasses import dataclass, field, replace
from pathlib import Path
from typing import TYPE_CHECKING, Any

from . import ops
from .errors import InputError as InputError
from .errors import PipelineError as PipelineError
from .errors import one_line as one_line
from .locations import (
    COMPRESSIONS,
    NO_COMPRESSION,
    SELF_COMPRESSED,
    LocationError,
    is_uri,
    list_files,
    suffixes,
)
from .outputs import path_problem, same_file
from .writers import STDOUT, output_problem

if TYPE_CHECKING:
    from .mqtt import Broker, Subscribe

CSV_SCHEME = "csv://"
# csv_sink takes its handle from the first of these keys that is present.
HANDLE_KEYS = ("handleUri", "handle", "csvPath")
TOP_LEVEL_KEYS = ("chunk_size", "input", "steps")
BROKER_SCHEMES = ("mqtt://", "mqtts://")  # inputs and outputs on a broker (see mqtt)
OUTPUT_KEY = "output"  # optional: where the rows go in place of the csv_sink steps' files
OPTIONAL_KEYS = (OUTPUT_KEY,)
INPUT_KEYS = ("format", "path", "column", "key", "time", "late", "compression", "key_from")
# What happens to a row whose time is before the time of its key's row before it.
LATE_CHOICES = ("error", "drop")
# Where a row's key comes from: the key column, or the name of the file that holds the row (one
# file per key: "s01.csv.gz" holds key "s01"'s rows).
KEY_FROM_CHOICES = ("column", "file_name")
# Formats, and the file name endings that imply them when input.format is left out.
FORMAT_OF_SUFFIX = {
    ".csv": "csv",
    ".parquet": "parquet",
    ".arrow": "arrow",
    ".feather": "arrow",
    ".jsonl": "jsonl",
}
INPUT_FORMATS = ("csv", "parquet", "arrow", "jsonl")
STDIN_PATH = "-"
STDIN_FORMATS = ("csv", "jsonl", "arrow")
# The column every output row carries: the 1-based position of the chunk's last sample.
SAMPLE_COLUMN = "sample"
# The payload keys each op of this package reads, each setting with its names in the order the
# op looks for them, and the keys it writes: what `pipeline-backend ops` shows.
OP_KEYS: dict[str, tuple[tuple[str, ...], tuple[str, ...]]] = {
    "fifo_window_buffer": (
        ("sampleChunk|values|data", "windowSize|window_size", "fifoId"),
        ("window",),
    ),
    "average": (
        ("window|values|data", "averageMethod|mode"),
        ("mean", "se", "standardError", "stats"),
    ),
    "csv_sink": (("handleUri|handle|csvPath", "data|stats|mean+se"), ("status",)),
}

# Columns the ops write into a row; a key or time column of one of these names would collide.
FIGURE_COLUMNS = ("mean", "se", "standardError")

FIFO_OP = "fifo_window_buffer"
AVERAGE_OP = "average"
SINK_OP = "csv_sink"
WINDOW_KEYS = ("windowSize", "window_size")
# A FIFO step's window by time: a duration such as "10min".
TIME_WINDOW_KEY = "window"
# Durations as users write them: one or more parts of a number and a unit ("1h30min", "500ms";
# m is minutes), or ISO 8601 ("PT10M", "P1DT2H").
DURATION_UNITS = {"ms": 0.001, "s": 1.0, "m": 60.0, "min": 60.0, "h": 3600.0, "d": 86400.0}
_DURATION_PART = re.compile(r"(\d+(?:\.\d+)?)(ms|min|s|m|h|d)")
_DURATION = re.compile(rf"(?:{_DURATION_PART.pattern})+")
_ISO_DURATION = re.compile(
    r"P(?:(\d+(?:\.\d+)?)D)?(?:T(?:(\d+(?:\.\d+)?)H)?(?:(\d+(?:\.\d+)?)M)?(?:(\d+(?:\.\d+)?)S)?)?",
    re.IGNORECASE,
)
_ISO_UNITS = (86400.0, 3600.0, 60.0, 1.0)
# The column time-window rows carry: how many samples the window held.
COUNT_COLUMN = "n"
METHOD_KEYS = ("averageMethod", "mode")
# The methods "average" tells apart (case aside); any other name would quietly give the
# arithmetic mean, so the runner refuses it.
AVERAGE_METHODS = ("arithmetic", "harmonic", "geometric")
AVERAGE_SAMPLE_KEYS = ("window", "values", "data")


@dataclass(frozen=True)
class Step:
    op: str
    keys: dict[str, Any]  # payload keys the step sets, csv:// handles already resolved
    number: int  # 1-based position in the file
    averages_chunk: bool = False  # an "average" with no FIFO step before it: it gets the chunk
    # The buffer a FIFO step runs with: its own fifoId, else "steps[N]" for step N (see buffer).
    fifo_id: str | None = None
    window_seconds: float | None = None  # a FIFO step's window by time; None: by count
    replaces: tuple[str, ...] = ()  # other spellings of settings it sets, set by earlier steps
    given: dict[str, Any] = field(default_factory=dict)  # its handle keys as the file gives them

    def buffer(self, key: str | None) -> str:
        """The fifoId this FIFO step runs with on `key`'s chunks: each key has a buffer of its
        own, named by the step's and the key."""
        assert self.fifo_id is not None, "only a FIFO step has a buffer"
        return self.fifo_id if key is None else f"{self.fifo_id}/{key}"

    def apply(self, payload: dict[str, Any]) -> None:
        """Sets this step's keys in the payload, which keeps the earlier steps' keys; a setting
        this step makes replaces the same setting made by an earlier step under another name."""
        for key in self.replaces:
            payload.pop(key, None)
        payload.update(self.keys)


@dataclass(frozen=True)
class Input:
    format: str
    path: Path | None  # a file, a directory or a glob; None: a URI, or standard input
    column: str | None  # None: a JSON-lines input of bare numbers
    key: str | None  # the column whose value splits the input into streams
    time: str | None  # a column whose value at each chunk's last sample goes into its row
    late: str = "error"  # a row whose time goes back within its key: an error, or "drop"
    memory: bool = False  # Arrow batches that the caller hands over (see api)
    uri: str | None = None  # a file or directory that one of pyarrow's file systems opens
    compression: str | None = None  # the codec of every file; None: as each file's name says
    mqtt: Subscribe | None = None  # an mqtt:// input: the broker, in place of a path
    key_from: str = "column"  # or "file_name": each file's name, its endings aside, is its key

    @property
    def stdin(self) -> bool:
        return self.path is None and self.uri is None and not self.memory and self.mqtt is None

    @property
    def name(self) -> str:
        """The input as messages name it."""
        if self.memory:
            return "data"
        return self.uri or (str(self.path) if self.path is not None else "standard input")


@dataclass(frozen=True)
class Pipeline:
    source: Path
    chunk_size: int
    input: Input
    steps: tuple[Step, ...]
    outputs: tuple[Path, ...]  # the CSV files the csv_sink steps append to, first use first
    output: Broker | None = None  # where the csv_sink steps' rows go to be published
    # Where the csv_sink step's rows are written in place of its file (see writers): a path or "-".
    output_path: str | None = None

    @property
    def timed(self) -> bool:
        """Whether a step has a window by time, which needs each sample's time."""
        return any(step.window_seconds is not None for step in self.steps)

    def widest_windows(self) -> tuple[int, float | None]:
        """The samples the widest window by count of the FIFO steps needs (0: none), and the
        widest window by time in seconds (None: none)."""
        count, seconds = 0, None
        for step in self.steps:
            if step.op != FIFO_OP:
                continue
            if step.window_seconds is not None:
                seconds = max(seconds or 0.0, step.window_seconds)
            else:
                size = next(step.keys[key] for key in WINDOW_KEYS if key in step.keys)
                count = max(count, int(size))
        return count, seconds


Fail = Callable[[str, str], PipelineError]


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
    if not isinstance(document, Mapping):
        raise PipelineError(f"{path}: must be a table of chunk_size, input and steps")

    def fail(key: str, problem: str) -> PipelineError:
        return PipelineError(f"{path}: {key}: {problem}")

    for key in document:
        if key not in TOP_LEVEL_KEYS + OPTIONAL_KEYS:
            expected = ", ".join(TOP_LEVEL_KEYS + OPTIONAL_KEYS)
            raise fail(key, f"unknown key (expected {expected})")
    for key in TOP_LEVEL_KEYS:
        if key not in document:
            raise fail(key, "missing" + _misplaced_hint(document, key))

    chunk_size = document["chunk_size"]
    if type(chunk_size) is not int or chunk_size < 1:
        raise fail("chunk_size", f"must be a positive integer, got {chunk_size!r}")

    source = _load_input(document["input"], base, fail, memory)
    steps = _load_steps(document["steps"], (output_dir or base).resolve(), fail)
    # output = "PATH" (or --output PATH) writes the rows to a file; an [output] table with an
    # mqtt:// path publishes them. Either way the csv_sink steps need no file.
    broker_table = None
    if output is None and OUTPUT_KEY in document:
        value = document[OUTPUT_KEY]
        if isinstance(value, dict):
            broker_table = value
        elif isinstance(value, str) and value.startswith(BROKER_SCHEMES):
            broker_table = {"path": value}
        else:
            output = _output_of(document[OUTPUT_KEY], (output_dir or base).resolve(), fail)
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
    pipeline = Pipeline(path, chunk_size, source, steps, outputs, output_path=output)
    if broker_table is None:
        return pipeline
    from .mqtt import load_output

    return with_output(pipeline, load_output(broker_table, base, fail), fail)


def _output_of(value: object, output_dir: Path, fail: Fail) -> str:
    if not isinstance(value, str) or not value or "\0" in value:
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


def _misplaced_hint(document: Mapping[str, Any], key: str) -> str:
    # TOML puts every key after a [table] header into that table: an easy slip.
    for name, value in document.items():
        tables = value if isinstance(value, list) else [value]
        if any(isinstance(table, dict) and key in table for table in tables):
            return f" (it is inside [{name}]; top-level keys go before the first table)"
    return ""


def column_names(
    table: dict[str, Any], fail: Fail, noun: str
) -> tuple[str | None, str | None, str | None]:
    """The input's `column`, `key` and `time`, each a non-empty name or None."""
    names = []
    for key in ("column", "key", "time"):
        value = table.get(key)
        if value is not None and (not isinstance(value, str) or not value):
            raise fail(f"input.{key}", f"must be a {noun} name, got {value!r}")
        names.append(value)
    return names[0], names[1], names[2]


def check_columns(
    named: list[str], key_column: str | None, time_column: str | None, fail: Fail, shown: str = ""
) -> None:
    """Refuses an input whose column, key and time share a name, or whose key or time takes
    the name of a column of the output rows; `shown` follows the first message."""
    if len(set(named)) != len(named):
        raise fail("input", f"column, key and time must name different columns{shown}")
    for key, name in (("key", key_column), ("time", time_column)):
        if name in (SAMPLE_COLUMN, *FIGURE_COLUMNS):
            raise fail(f"input.{key}", f"{name!r} is a column of the output rows; rename it")


def choice(
    table: dict[str, Any], key: str, default: str, choices: Sequence[str], fail: Fail
) -> str:
    """The input's `key`, one of `choices`."""
    value = table.get(key, default)
    if value not in choices:
        raise fail(f"input.{key}", f"must be one of {', '.join(choices)}, got {value!r}")
    return str(value)


def _load_input(table: object, base: Path, fail: Fail, memory: bool = False) -> Input:
    if not isinstance(table, dict):
        raise fail("input", "must be a table with path, column and optionally format")
    if memory:  # the batches take the place of the file: its path and format are not read
        table = {key: value for key, value in table.items() if key not in ("path", "format")}
        table["path"], table["format"] = "-", "arrow"
    elif str(table.get("path")).startswith(BROKER_SCHEMES):
        from .mqtt import load_input

        return load_input(table, base, fail)
    for key in table:
        if key not in INPUT_KEYS:
            raise fail(f"input.{key}", f"unknown key (expected {', '.join(INPUT_KEYS)})")
    raw_path = table.get("path")
    if not isinstance(raw_path, str) or not raw_path:
        raise fail("input.path", f"must be a file path, or {STDIN_PATH!r} for standard input")
    if "\0" in raw_path:
        raise fail("input.path", "holds a NUL character, which no file path can")
    uri = raw_path if is_uri(raw_path) else None
    path = None if raw_path == STDIN_PATH or uri else base / raw_path
    compression = table.get("compression")
    if compression is not None and compression not in COMPRESSIONS:
        raise fail("input.compression", f"must be one of {', '.join(COMPRESSIONS)}")
    input_format = _input_format(table.get("format"), path, uri, fail)
    if input_format in SELF_COMPRESSED and (
        (compression or NO_COMPRESSION) != NO_COMPRESSION
        or (compression is None and suffixes(raw_path)[1] is not None)
    ):
        raise fail(
            "input.compression",
            f"{input_format} files compress within the file; a compressed {input_format} "
            "file cannot be read",
        )
    column, key_column, time_column = column_names(table, fail, "column")
    if column is None and input_format != "jsonl":
        raise fail("input.column", "missing (the column that holds the samples)")
    if column is None and (key_column or time_column):
        raise fail("input.column", "missing (a keyed or timed input needs named columns)")
    named = [name for name in (column, key_column, time_column) if name is not None]
    check_columns(named, key_column, time_column, fail)
    late = choice(table, "late", "error", LATE_CHOICES, fail)
    key_from = choice(table, "key_from", "column", KEY_FROM_CHOICES, fail)
    if key_from == "file_name" and (key_column is None or path is None and uri is None):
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
        late,
        memory,
        uri,
        None if compression is None else str(compression),
        key_from=str(key_from),
    )


def _input_format(value: object, path: Path | None, uri: str | None, fail: Fail) -> str:
    stdin = path is None and uri is None
    if value is None:
        if stdin:
            raise fail("input.format", f"missing (needed to read standard input: {_stdin_list()})")
        return _implied_format(str(path) if uri is None else uri, uri is not None, fail)
    if value not in INPUT_FORMATS:
        raise fail("input.format", f"must be one of {', '.join(INPUT_FORMATS)}")
    if stdin and value not in STDIN_FORMATS:  # (batches in memory are read as "arrow")
        raise fail("input.format", f"{value} cannot be read from standard input: {_stdin_list()}")
    return str(value)


def _implied_format(where: str, uri: bool, fail: Fail) -> str:
    """The format the input's file names imply (a compression ending aside): those of every
    file, for a directory or glob, which must agree."""
    endings = ", ".join(FORMAT_OF_SUFFIX)
    try:
        listed = list_files(where, uri, None)
    except LocationError as error:
        raise fail("input.path", str(error)) from None
    except OSError as error:
        raise fail("input.path", f"cannot list {where}: {error.strerror or error}") from None
    if listed is None:
        implied = FORMAT_OF_SUFFIX.get(suffixes(where)[0])
        if implied is None:
            name = where.rsplit("/", 1)[-1]
            raise fail("input.format", f"missing, and {name!r} does not end in {endings}")
        return implied
    # Files of other endings (notes, checksums) are no input, and are left out.
    implied_formats = (FORMAT_OF_SUFFIX.get(suffixes(name)[0]) for name in listed[2])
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


def _load_steps(items: object, output_dir: Path, fail: Fail) -> tuple[Step, ...]:
    if not isinstance(items, list) or not items:
        raise fail("steps", "must be a non-empty array of tables ([[steps]])")
    registered = ops()
    steps = []
    fifo_seen = False
    in_payload: dict[str, Any] = {}  # keys stay in the payload for the later steps
    buffers: dict[str, int] = {}  # the FIFO steps' buffers so far, and their steps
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
        _check_step_keys(op, keys, where, fail)
        given = {key: keys[key] for key in HANDLE_KEYS if key in keys}
        for key in HANDLE_KEYS:
            if key in keys:
                keys[key] = _resolve_handle(key, keys[key], output_dir)
        # The runner turns a window by time into a window size on each call: the op never sees it.
        window_seconds = None
        if op == FIFO_OP and TIME_WINDOW_KEY in keys:
            window_seconds = _duration(keys.pop(TIME_WINDOW_KEY), where, fail)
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
    """The keys the registered ops read must hold what the op can use, not what it would
    quietly take for a default."""

    def fail(key: str, problem: str) -> PipelineError:
        return fail_at(f"{where}.{key}", problem)

    for key in ("fifoId", *HANDLE_KEYS):
        if key in keys and not isinstance(keys[key], str):
            raise fail(key, f"must be text, got {keys[key]!r}")
    for key in HANDLE_KEYS:
        if "\0" in keys.get(key, ""):
            raise fail(key, "holds a NUL character, which no file path can")
    if op == FIFO_OP:
        window_key = next((key for key in WINDOW_KEYS if key in keys), None)
        if window_key is not None and TIME_WINDOW_KEY in keys:
            raise fail(TIME_WINDOW_KEY, f"a window by time or {window_key}, not both")
        if TIME_WINDOW_KEY in keys:
            return
        if window_key is None:
            raise fail(
                WINDOW_KEYS[0],
                "missing: without a window size the FIFO buffer would grow without bound",
            )
        size = keys[window_key]
        if type(size) is not int or size < 1:
            raise fail(window_key, f"must be a whole number of at least 1, got {size!r}")
    if op == AVERAGE_OP:
        method_key = next((key for key in METHOD_KEYS if key in keys), None)
        if method_key is not None:
            method = keys[method_key]
            if not isinstance(method, str) or _ascii_lower(method) not in AVERAGE_METHODS:
                raise fail(
                    method_key, f"must be one of {', '.join(AVERAGE_METHODS)}, got {method!r}"
                )


def parse_duration(text: str) -> float | None:
    """Seconds in a duration such as "10min", "1h30min", "500ms" or "PT10M"; None when the text
    is not a duration above zero."""
    text = text.strip()
    seconds = 0.0
    if _DURATION.fullmatch(text):
        for number, unit in _DURATION_PART.findall(text):
            seconds += float(number) * DURATION_UNITS[unit]
    elif (iso := _ISO_DURATION.fullmatch(text)) is not None and text[-1:] not in "PpTt":
        for number, unit in zip(iso.groups(), _ISO_UNITS, strict=True):
            seconds += float(number) * unit if number is not None else 0.0
    return seconds if seconds > 0 and math.isfinite(seconds) else None


DURATION_HINT = 'a duration above zero, as "10min", "1h30min", "500ms" or "PT10M"'


def _duration(value: object, where: str, fail: Fail) -> float:
    """Seconds in a FIFO step's window by time."""
    seconds = parse_duration(value) if isinstance(value, str) else None
    if seconds is None:
        units = ", ".join(DURATION_UNITS)
        problem = f"must be {DURATION_HINT} (units {units})"
        raise fail(f"{where}.{TIME_WINDOW_KEY}", f"{problem}; got {value!r}")
    return seconds


def _ascii_lower(text: str) -> str:
    return text.translate(_ASCII_LOWER)


_ASCII_LOWER = str.maketrans("ABCDEFGHIJKLMNOPQRSTUVWXYZ", "abcdefghijklmnopqrstuvwxyz")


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
