"""The shape of a pipeline file: pydantic models of its tables and keys, strict (no value is
converted: 5 is not "5", true is not 1), frozen, and refusing keys they do not name; and the
JSON Schema they make, for editors.

Only the shape lives here: which keys a table may hold and what type each value has. What the
values mean together (files, buffers, durations, brokers) is checked by `load` and `broker` once
the shape is known to be right. A step is an open table, since its keys are payload keys that a
later op may read: which of them some op of the pipeline reads is checked by `load`.
"""

from __future__ import annotations

from collections.abc import Mapping
from typing import Annotated, Any, ClassVar, Literal

from pydantic import (
    AfterValidator,
    AliasChoices,
    BaseModel,
    ConfigDict,
    Discriminator,
    Field,
    Tag,
)

from .durations import DURATION_HINT, parse_duration
from .formats import STDIN_PATH
from .model import (
    AVERAGE_METHODS,
    AVERAGE_OP,
    BROKER_SCHEMES,
    FIFO_OP,
    HANDLE_KEYS,
    MAX_CHUNK_SIZE,
    METHOD_KEYS,
    SINK_OP,
    STATISTICS,
    STATS_OP,
    WINDOW_KEYS,
)

SCHEMA_DIALECT = "https://json-schema.org/draft/2020-12/schema"
_BROKER_URL = "^mqtts?://"
# Tags of the tables a key may hold in several shapes; they name no key, and messages leave
# them out.
FILE, BROKER, OTHER_OP = "<file>", "<broker>", "<other op>"
OUTPUT_PATH, OUTPUT_TABLE = "<path>", "<table>"


# Built on first use, not at import: a command that loads no pipeline (--help, ops) pays only
# for importing pydantic.
class _Table(BaseModel):
    model_config = ConfigDict(strict=True, extra="forbid", frozen=True, defer_build=True)


# The input.

Name = Annotated[str, Field(min_length=1)]
TimeUnit = Literal["s", "ms", "us", "ns"]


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
    column: Name | list[Name] | None = Field(
        None,
        description="The column that holds the samples, or a list of such columns: each "
        "statistic of one of several is written as COLUMN_STATISTIC.",
    )
    key: Name | None = Field(None, description="A column that splits the input into streams.")
    time: Name | None = Field(None, description="A column of each sample's time.")
    keep: list[Name] = Field(
        [], description="Columns whose values at each chunk's last sample go into its row."
    )
    time_unit: TimeUnit | None = Field(
        None,
        description="The unit of a time column of numbers since 1970; by default seconds, and "
        "numbers that cannot be seconds are refused.",
    )
    late: Literal["error", "drop"] = Field(
        "error", description="A row whose time goes back within its key: an error, or dropped."
    )
    nulls: Literal["error", "skip"] = Field(
        "error",
        description="A row whose sample, key or time is missing: an error, or left out and "
        "counted.",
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
    time_unit: TimeUnit | None = Field(None, description="The unit of a time field of numbers.")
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
    model_config = ConfigDict(strict=True, extra="allow", frozen=True, defer_build=True)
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


_Method = Annotated[str, AfterValidator(_method)] | None


def _method_field() -> Any:
    """The field of an averaging step's method, under any of its spellings."""
    return Field(
        None,
        validation_alias=AliasChoices(*METHOD_KEYS),
        description=f"The mean, case aside: {', '.join(AVERAGE_METHODS)}; by default arithmetic.",
        json_schema_extra={"pattern": f"^({_ANY_CASE})$"},
    )


class AverageStep(_Step):
    """An average of the window before it, or of the chunk when no FIFO step comes first."""

    model_config = ConfigDict(title="average step")
    op: Literal["average"]
    averageMethod: _Method = _method_field()
    spellings = {**_Step.spellings, "averageMethod": METHOD_KEYS}


class StatsStep(_Step):
    """Statistics of the window before it (of the chunk when no FIFO step comes first)."""

    model_config = ConfigDict(title="window_stats step")
    op: Literal["window_stats"]
    # Which names are statistics is checked by `load`, which names the wrong one.
    statistics: list[str] | None = Field(
        None,
        min_length=1,
        description=f"The statistics to write, each under its name: {', '.join(STATISTICS)}, "
        'or "q" and a number in [0, 1] for a quantile ("q0.9"); by default all but quantiles.',
    )
    ddof: int | None = Field(
        None, ge=0, description="std and var divide by n - ddof; by default 0 (population)."
    )
    averageMethod: _Method = _method_field()
    spellings = {**_Step.spellings, "averageMethod": METHOD_KEYS}


class SinkStep(_Step):
    """A CSV sink: appends one row per chunk to the file its handle names."""

    model_config = ConfigDict(title="csv_sink step")
    op: Literal["csv_sink"]


class OtherStep(_Step):
    """A step of an op of another module: its keys are its own."""

    model_config = ConfigDict(title="step of another op")
    op: str = Field(json_schema_extra={"not": {"enum": [FIFO_OP, AVERAGE_OP, SINK_OP, STATS_OP]}})


STEP_MODELS: dict[str, type[_Step]] = {
    FIFO_OP: FifoStep,
    AVERAGE_OP: AverageStep,
    SINK_OP: SinkStep,
    STATS_OP: StatsStep,
}


def step_kind(value: Any) -> str:
    op = value.get("op") if isinstance(value, Mapping) else None
    return f"<{op}>" if isinstance(op, str) and op in STEP_MODELS else OTHER_OP


AnyStep = Annotated[
    Annotated[FifoStep, Tag(f"<{FIFO_OP}>")]
    | Annotated[AverageStep, Tag(f"<{AVERAGE_OP}>")]
    | Annotated[SinkStep, Tag(f"<{SINK_OP}>")]
    | Annotated[StatsStep, Tag(f"<{STATS_OP}>")]
    | Annotated[OtherStep, Tag(OTHER_OP)],
    Discriminator(step_kind),
]


class Document(_Table):
    """A pipeline file: a chunk size, an input and its steps, run on each chunk in order."""

    model_config = ConfigDict(title="Pipeline file")
    chunk_size: int = Field(ge=1, le=MAX_CHUNK_SIZE, description="The samples of each chunk.")
    input: AnyInput
    steps: list[AnyStep] = Field(
        min_length=1, description="The steps each chunk goes through, in order ([[steps]])."
    )
    schema_uri: str | None = Field(
        None,
        validation_alias="$schema",
        description="The JSON Schema an editor checks a JSON pipeline against; not read.",
    )
    output: AnyOutput | None = Field(
        None,
        description='Where the csv_sink step\'s rows go in place of its file: a path, "-" for '
        "standard output, or a table of a broker.",
    )


# The keys of [input.mqtt] and [output.mqtt].
CONNECTION_KEYS = tuple(Connection.model_fields)


def json_schema() -> dict[str, Any]:
    """The JSON Schema of a pipeline file, for editors that check one as it is written."""
    schema = Document.model_json_schema()
    # pydantic names a setting by its first spelling; the others are the same setting.
    models: tuple[type[_Step], ...] = (*STEP_MODELS.values(), OtherStep)
    for model in models:
        properties = schema["$defs"][model.__name__]["properties"]
        for spellings in model.spellings.values():
            for spelling in spellings[1:]:
                properties[spelling] = {
                    **properties[spellings[0]],
                    "description": f"{spellings[0]}, spelt {spelling}.",
                }
    return {"$schema": SCHEMA_DIALECT, **schema}
