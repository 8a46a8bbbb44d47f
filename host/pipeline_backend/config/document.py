"""The shape of a pipeline file: pydantic models of its tables and keys, strict (no value is
converted: 5 is not "5", true is not 1), frozen, and refusing keys they do not name; and the one
line a shape error becomes.

Only the shape lives here: which keys a table may hold and what type each value has. What the
values mean together (files, buffers, durations, brokers) is checked by `load` and `broker` once
the shape is known to be right. A step is an open table, since its keys are payload keys that a
later op may read: which of them some op of the pipeline reads is checked by `load`.
"""

from __future__ import annotations

import re
from collections.abc import Mapping, Sequence
from typing import Annotated, Any, ClassVar, Literal

from pydantic import (
    AfterValidator,
    AliasChoices,
    BaseModel,
    ConfigDict,
    Discriminator,
    Field,
    Tag,
    ValidationError,
)
from pydantic_core import ErrorDetails

from .durations import DURATION_HINT, DURATION_UNITS, parse_duration
from .formats import COMPRESSIONS, INPUT_FORMATS, STDIN_PATH
from .model import (
    AVERAGE_METHODS,
    AVERAGE_OP,
    BAD_CHOICES,
    BROKER_SCHEMES,
    FIFO_OP,
    HANDLE_KEYS,
    INPUT_KEYS,
    KEY_FROM_CHOICES,
    LATE_CHOICES,
    METHOD_KEYS,
    OPTIONAL_KEYS,
    PASSWORD_VARIABLE,
    SECRET_KEYS,
    SINK_OP,
    TOP_LEVEL_KEYS,
    USER_VARIABLE,
    WINDOW_KEYS,
    Fail,
)

SCHEMA_DIALECT = "https://json-schema.org/draft/2020-12/schema"
_BROKER_URL = "^mqtts?://"
# Tags of the tables a key may hold in several shapes; they name no key, and messages leave
# them out.
FILE, BROKER, OTHER_OP = "<file>", "<broker>", "<other op>"
OUTPUT_PATH, OUTPUT_TABLE = "<path>", "<table>"


class _Table(BaseModel):
    model_config = ConfigDict(strict=True, extra="forbid", frozen=True)


# The input.

Name = Annotated[str, Field(min_length=1)]


class FileInput(_Table):
    """[input] of a file, a directory, a glob, a URI or standard input."""

    model_config = ConfigDict(title="Input")
    format: Literal["csv", "parquet", "arrow", "jsonl"] | None = Field(
        None, description="How to read the input; by default as its file names end."
    )
    path: str = Field(
        min_length=1,
        description="A file, directory, glob or URI, relative to the pipeline file; "
        f"{STDIN_PATH!r}: standard input.",
        json_schema_extra={"not": {"pattern": _BROKER_URL}},
    )
    column: Name | None = Field(None, description="The column that holds the samples.")
    key: Name | None = Field(None, description="A column that splits the input into streams.")
    time: Name | None = Field(None, description="A column of each sample's time.")
    late: Literal["error", "drop"] = Field(
        "error", description="A row whose time goes back within its key: an error, or dropped."
    )
    compression: Literal["gzip", "bz2", "zstd", "lz4", "brotli", "none"] | None = Field(
        None, description="The codec of every input file; by default as each file's name ends."
    )
    key_from: Literal["column", "file_name"] = Field(
        "column", description="Where a row's key comes from: input.key, or its file's name."
    )


class Connection(_Table):
    """[input.mqtt] or [output.mqtt]: how to connect to the broker. The user and password
    come from a credentials file or the environment, never from here."""

    model_config = ConfigDict(title="Broker connection")
    client_id: Name | None = Field(None, description="The client id; an input needs one.")
    credentials: Name | None = Field(
        None, description="A file: the user on its first line, the password on the next."
    )
    ca_file: Name | None = Field(None, description="Certificate authorities (mqtts://).")
    cert_file: Name | None = Field(None, description="The client's certificate (mqtts://).")
    key_file: Name | None = Field(None, description="The client certificate's key.")


class BrokerInput(_Table):
    """[input] of an mqtt:// or mqtts:// topic filter: each message is a sample, or an object of
    fields."""

    model_config = ConfigDict(title="Broker input")
    path: Annotated[str, Field(pattern=_BROKER_URL, description="mqtt://HOST:PORT/TOPIC-FILTER")]
    column: Name | None = Field(None, description="The field that holds the sample.")
    key: Name | None = Field(None, description='A field, or "$topic", that splits the streams.')
    time: Name | None = Field(None, description='A field, or "$received", of the sample\'s time.')
    late: Literal["error", "drop"] = "error"
    bad: Literal["skip", "error"] = Field(
        "skip", description="A message that cannot be read: skipped and counted, or an error."
    )
    mqtt: Connection | None = None


def _input_kind(value: Any) -> str:
    is_broker = isinstance(value, Mapping) and str(value.get("path")).startswith(BROKER_SCHEMES)
    return BROKER if is_broker else FILE


AnyInput = Annotated[
    Annotated[FileInput, Tag(FILE)] | Annotated[BrokerInput, Tag(BROKER)],
    Discriminator(_input_kind),
]


# The output.


class OutputTable(_Table):
    """[output]: the csv_sink step's rows published on a broker, one topic per key."""

    model_config = ConfigDict(title="Broker output")
    path: Annotated[str, Field(pattern=_BROKER_URL, description="mqtt://HOST:PORT/TOPIC-PREFIX")]
    mqtt: Connection | None = None


def _output_kind(value: Any) -> str:
    return OUTPUT_TABLE if isinstance(value, Mapping) else OUTPUT_PATH


AnyOutput = Annotated[
    Annotated[str, Tag(OUTPUT_PATH)] | Annotated[OutputTable, Tag(OUTPUT_TABLE)],
    Discriminator(_output_kind),
]


# The steps. Each is an open table: the keys other than those typed here are payload keys too.

Text = Annotated[str, Field(json_schema_extra={"pattern": "^[^\\x00]*$"})]


class _Step(BaseModel):
    model_config = ConfigDict(strict=True, extra="allow", frozen=True)
    # Settings several ops' steps may set for a later op to read.
    handle: Text | None = Field(
        None,
        validation_alias=AliasChoices(*HANDLE_KEYS),
        description='Where csv_sink appends its rows: "csv://PATH" (handleUri, handle) or PATH '
        "(csvPath), relative to the output directory.",
    )
    fifoId: str | None = Field(None, description="The FIFO buffer's name; one per FIFO step.")
    # Settings that take several spellings, by the name of their field.
    spellings: ClassVar[dict[str, tuple[str, ...]]] = {"handle": HANDLE_KEYS}


def _duration(text: str) -> str:
    if parse_duration(text) is None:
        raise ValueError("not a duration")
    return text


class FifoStep(_Step):
    """A FIFO window buffer: the newest samples, by count or by time."""

    model_config = ConfigDict(title="fifo_window_buffer step")
    op: Literal["fifo_window_buffer"]
    windowSize: int | None = Field(
        None,
        ge=1,
        validation_alias=AliasChoices(*WINDOW_KEYS),
        description="The samples the window holds; needed unless window is given.",
    )
    window: Annotated[str, AfterValidator(_duration)] | None = Field(
        None, description=f"A window by time: {DURATION_HINT}."
    )
    spellings = {**_Step.spellings, "windowSize": WINDOW_KEYS}


def _method(name: str) -> str:
    # The op takes the method's name case aside (ASCII letters only).
    if name.translate(_ASCII_LOWER) not in AVERAGE_METHODS:
        raise ValueError("not an average method")
    return name


_ASCII_LOWER = str.maketrans("ABCDEFGHIJKLMNOPQRSTUVWXYZ", "abcdefghijklmnopqrstuvwxyz")
_ANY_CASE = "|".join("".join(f"[{c}{c.upper()}]" for c in name) for name in AVERAGE_METHODS)


class AverageStep(_Step):
    """An average of the window before it, or of the chunk when no FIFO step comes first."""

    model_config = ConfigDict(title="average step")
    op: Literal["average"]
    averageMethod: Annotated[str, AfterValidator(_method)] | None = Field(
        None,
        validation_alias=AliasChoices(*METHOD_KEYS),
        description=f"The mean, case aside: {', '.join(AVERAGE_METHODS)}; by default arithmetic.",
        json_schema_extra={"pattern": f"^({_ANY_CASE})$"},
    )
    spellings = {**_Step.spellings, "averageMethod": METHOD_KEYS}


class SinkStep(_Step):
    """A CSV sink: appends one row per chunk to the file its handle names."""

    model_config = ConfigDict(title="csv_sink step")
    op: Literal["csv_sink"]


class OtherStep(_Step):
    """A step of an op of another module: its keys are its own."""

    model_config = ConfigDict(title="step of another op")
    op: str = Field(json_schema_extra={"not": {"enum": [FIFO_OP, AVERAGE_OP, SINK_OP]}})


STEP_MODELS: dict[str, type[_Step]] = {
    FIFO_OP: FifoStep,
    AVERAGE_OP: AverageStep,
    SINK_OP: SinkStep,
}


def _step_kind(value: Any) -> str:
    op = value.get("op") if isinstance(value, Mapping) else None
    return f"<{op}>" if isinstance(op, str) and op in STEP_MODELS else OTHER_OP


AnyStep = Annotated[
    Annotated[FifoStep, Tag(f"<{FIFO_OP}>")]
    | Annotated[AverageStep, Tag(f"<{AVERAGE_OP}>")]
    | Annotated[SinkStep, Tag(f"<{SINK_OP}>")]
    | Annotated[OtherStep, Tag(OTHER_OP)],
    Discriminator(_step_kind),
]


class Document(_Table):
    """A pipeline file: a chunk size, an input and its steps, run on each chunk in order."""

    model_config = ConfigDict(title="Pipeline file")
    chunk_size: int = Field(ge=1, description="The samples of each chunk.")
    input: AnyInput
    steps: list[AnyStep] = Field(
        min_length=1, description="The steps each chunk goes through, in order ([[steps]])."
    )
    output: AnyOutput | None = Field(
        None,
        description='Where the csv_sink step\'s rows go in place of its file: a path, "-" for '
        "standard output, or a table of a broker.",
    )


# Shape errors, as one line in the file's words.

Loc = tuple[int | str, ...]
_TAG = re.compile(r"<[^>]*>")
CONNECTION_KEYS = tuple(Connection.model_fields)
SECRET_PROBLEM = (
    "never in the pipeline file: name a credentials file (its first line the user, the next "
    f"the password) or set {USER_VARIABLE} and {PASSWORD_VARIABLE}"
)
_NAMES = ("column", "key", "time")
_ROLES = ("input", "output")
# A setting's other spellings, by the name its field has.
_FIELD_OF = {
    spelling: field
    for model in STEP_MODELS.values()
    for field, spellings in model.spellings.items()
    for spelling in spellings
}
_TEXT = "must be text, got {input!r}"
# What a key must hold, by its path (step numbers as "[]", a setting by its field's name, and
# tags of the shapes the path may be left out).
_MUST: dict[str, str] = {
    "": "must be a table of chunk_size, input and steps",
    "chunk_size": "must be a positive integer, got {input!r}",
    "input": "must be a table with path, column and optionally format",
    "input.<file>.path": f"must be a file path, or {STDIN_PATH!r} for standard input",
    "input.<file>.format": f"must be one of {', '.join(INPUT_FORMATS)}",
    "input.<file>.compression": f"must be one of {', '.join(COMPRESSIONS)}",
    **{f"input.<file>.{key}": "must be a column name, got {input!r}" for key in _NAMES},
    **{f"input.<broker>.{key}": "must be a field name, got {input!r}" for key in _NAMES},
    "input.late": f"must be one of {', '.join(LATE_CHOICES)}, got {{input!r}}",
    "input.key_from": f"must be one of {', '.join(KEY_FROM_CHOICES)}, got {{input!r}}",
    "input.bad": f"must be one of {', '.join(BAD_CHOICES)}, got {{input!r}}",
    "output": 'must be a file path or "-" for standard output; got {input!r}',
    "output.path": "must be an mqtt:// or mqtts:// URL",
    "steps": "must be a non-empty array of tables ([[steps]])",
    "steps[]": "must be a table",
    "steps[].op": "missing, or not a string",
    "steps[].windowSize": "must be a whole number of at least 1, got {input!r}",
    "steps[].window": f"must be {DURATION_HINT} (units {', '.join(DURATION_UNITS)}); "
    "got {input!r}",
    "steps[].averageMethod": f"must be one of {', '.join(AVERAGE_METHODS)}, got {{input!r}}",
    "steps[].handle": _TEXT,
    "steps[].fifoId": _TEXT,
    **{f"{role}.mqtt": f"must be a table of {', '.join(CONNECTION_KEYS)}" for role in _ROLES},
    **{f"{role}.mqtt.{key}": _TEXT for role in _ROLES for key in CONNECTION_KEYS},
}
# Keys whose absence says more than "missing".
_MISSING = {key: _MUST[key] for key in ("input.<file>.path", "output.path", "steps[].op")}
# The keys of each table that refuses others.
_KNOWN = {
    "": f"unknown key (expected {', '.join(TOP_LEVEL_KEYS + OPTIONAL_KEYS)})",
    "input.<file>": f"unknown key (expected {', '.join(INPUT_KEYS)})",
    "input.<broker>": f"unknown key for an mqtt:// input ({', '.join(BrokerInput.model_fields)})",
    "output": f"unknown key (expected {', '.join(OutputTable.model_fields)})",
    **{f"{role}.mqtt": f"unknown key (expected {', '.join(CONNECTION_KEYS)})" for role in _ROLES},
}


def check_document(document: object, fail: Fail) -> Document:
    """The pipeline file `document` (its TOML read), its shape checked: a wrong shape raises
    `fail(path of the key, problem)` for the first key that is wrong."""
    model = validated(Document, document, (), fail, document)
    assert isinstance(document, Mapping)
    for number, (step, item) in enumerate(zip(model.steps, document["steps"], strict=True)):
        # Of a setting's spellings, the model holds the first; the op may read the others once
        # a later step removes it.
        for spellings in type(step).spellings.values():
            for spelling in [key for key in spellings if key in item][1:]:
                root = ("steps", number, _step_kind(item))
                validated(type(step), {"op": item["op"], spelling: item[spelling]}, root, fail)
    return model


def validated[M: BaseModel](
    model: type[M], table: object, root: Loc, fail: Fail, document: object = None
) -> M:
    """`table` as a `model` found at `root` in the file; `document`, the whole file, lets a
    key missing from its top level be looked for in its tables."""
    try:
        return model.model_validate(table)
    except ValidationError as error:
        where, problem = shape_problem(error.errors(), root)
        if problem == "missing" and where in TOP_LEVEL_KEYS and isinstance(document, Mapping):
            problem += misplaced_hint(document, where)
        raise fail(where, problem) from None


def shape_problem(errors: Sequence[ErrorDetails], root: Loc = ()) -> tuple[str, str]:
    """The path of the key of the first of pydantic's `errors` and what is wrong with it, in
    the words of the file. An unknown key comes first, those of the top level before all."""
    error = min(errors, key=lambda e: (len(root + e["loc"]) > 1, e["type"] != "extra_forbidden"))
    loc = root + error["loc"]
    where = _shown(loc)
    if error["type"] == "extra_forbidden":
        key = str(loc[-1])
        parent = _pattern(loc[:-1])
        if key in SECRET_KEYS and parent.endswith(".mqtt"):
            return where, SECRET_PROBLEM
        return where, _lookup(_KNOWN, parent) or "unknown key"
    pattern = _pattern(loc)
    if error["type"] == "missing":
        return where, _lookup(_MISSING, pattern) or "missing"
    must = _lookup(_MUST, pattern)
    if must is None:  # a shape this table does not foresee; pydantic's words, then
        return where, error["msg"]
    return where, must.format(input=error["input"])


def misplaced_hint(document: Mapping[str, Any], key: str) -> str:
    # TOML puts every key after a [table] header into that table: an easy slip.
    for name, value in document.items():
        tables = value if isinstance(value, list) else [value]
        if any(isinstance(table, dict) and key in table for table in tables):
            return f" (it is inside [{name}]; top-level keys go before the first table)"
    return ""


def _shown(loc: Loc) -> str:
    """The path as messages name keys: steps[2].windowSize (steps counted from 1)."""
    shown = ""
    for item in loc:
        if isinstance(item, int):
            shown += f"[{item + 1}]"
        elif not _TAG.fullmatch(item):
            shown += f".{item}" if shown else item
    return shown


def _pattern(loc: Loc) -> str:
    parts = ["[]" if isinstance(item, int) else _FIELD_OF.get(item, item) for item in loc]
    return ".".join(parts).replace(".[]", "[]")


def _lookup(table: Mapping[str, str], pattern: str) -> str | None:
    """The entry of `pattern`, or else of `pattern` with its tags left out."""
    found = table.get(pattern)
    return found if found is not None else table.get(_untagged(pattern))


def _untagged(pattern: str) -> str:
    return re.sub(r"\.?<[^>]*>", "", pattern)


def json_schema() -> dict[str, Any]:
    """The JSON Schema of a pipeline file, for editors that check one as it is written."""
    schema = Document.model_json_schema()
    return {"$schema": SCHEMA_DIALECT, **schema}
