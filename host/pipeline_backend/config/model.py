"""The pipeline model: what a checked pipeline file says, as frozen values that everything after
loading trusts, and the names of its keys, columns and ops."""

from __future__ import annotations

from collections.abc import Callable, Sequence
from dataclasses import dataclass, field
from pathlib import Path
from typing import Any

from ..errors import PipelineError

CSV_SCHEME = "csv://"
# csv_sink takes its handle from the first of these keys that is present.
HANDLE_KEYS = ("handleUri", "handle", "csvPath")
TOP_LEVEL_KEYS = ("chunk_size", "input", "steps")
BROKER_SCHEMES = ("mqtt://", "mqtts://")  # a broker in and out (io.broker_source, io.broker_sink)
OUTPUT_KEY = "output"  # optional: where the rows go in place of the csv_sink steps' files
OPTIONAL_KEYS = (OUTPUT_KEY,)
INPUT_KEYS = (
    "format",
    "path",
    "column",
    "key",
    "time",
    "keep",
    "time_unit",
    "late",
    "nulls",
    "compression",
    "key_from",
)
# What happens to a row whose time is before the time of its key's row before it.
LATE_CHOICES = ("error", "drop")
# What happens to a row whose sample, key or time is missing: an error, or left out and counted.
NULLS_CHOICES = ("error", "skip")
# The unit of a time column of numbers: seconds, milliseconds, microseconds or nanoseconds
# since 1970. Never guessed: numbers that cannot be seconds are refused without one.
TIME_UNITS = ("s", "ms", "us", "ns")
# What happens to a broker's message that cannot be read: skipped and counted, or an error.
BAD_CHOICES = ("skip", "error")
# Where an mqtt:// input or output finds its user and password when no credentials file is
# named; never in the pipeline file (these keys of [input.mqtt] are refused) or the command line.
USER_VARIABLE = "PIPELINE_BACKEND_MQTT_USER"
PASSWORD_VARIABLE = "PIPELINE_BACKEND_MQTT_PASSWORD"
SECRET_KEYS = ("user", "username", "password")
# Where a row's key comes from: the key column, or the name of the file that holds the row (one
# file per key: "s01.csv.gz" holds key "s01"'s rows).
KEY_FROM_CHOICES = ("column", "file_name")
# The column every output row carries: the 1-based position of the chunk's last sample.
SAMPLE_COLUMN = "sample"
# Column name for JSON lines of bare numbers.
BARE_COLUMN = "value"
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
    "window_stats": (
        ("window|values", "statistics", "ddof", "averageMethod|mode"),
        ("n", "mean", "se", "std", "var", "min", "max", "sum", "median", "q<q>", "stats"),
    ),
}

# Columns the ops write into a row; a key or time column of one of these names would collide.
FIGURE_COLUMNS = ("mean", "se", "standardError")

# The samples of a chunk, at most: the native engine counts them in 64-bit integers.
MAX_CHUNK_SIZE = 2**63 - 1
# Workers replaced in a run, at most, unless --max-restarts says otherwise.
MAX_RESTARTS = 3
# How a run computes: natively where the pipeline's shape allows ("auto"), or through the ops.
ENGINES = ("auto", "ops")
# The distribution whose module registers the ops below (the host requires it).
OPS_DISTRIBUTION = "pipeline-backend-ops"
FIFO_OP = "fifo_window_buffer"
AVERAGE_OP = "average"
SINK_OP = "csv_sink"
WINDOW_KEYS = ("windowSize", "window_size")
# A FIFO step's window by time: a duration such as "10min".
TIME_WINDOW_KEY = "window"
# The column time-window rows carry: how many samples the window held.
COUNT_COLUMN = "n"
METHOD_KEYS = ("averageMethod", "mode")
# The methods "average" tells apart (case aside); any other name would quietly give the
# arithmetic mean, so the runner refuses it.
AVERAGE_METHODS = ("arithmetic", "harmonic", "geometric")
AVERAGE_SAMPLE_KEYS = ("window", "values", "data")
STATS_OP = "window_stats"
# The statistics window_stats names by themselves, each written under its name; it writes all of
# them, in this order, for a step that names none. A quantile is "q" and a number in [0, 1].
STATISTICS = ("n", "mean", "se", "std", "var", "min", "max", "sum", "median")


def statistic_key(name: str) -> str | None:
    """The payload key and column window_stats writes statistic `name` under: the name, or for a
    quantile "q" and q as repr() writes it ("q0.90" is "q0.9"); None for no statistic."""
    if name in STATISTICS:
        return name
    if len(name) < 2 or not name.startswith("q"):
        return None
    try:
        q = float(name[1:])
    except ValueError:
        return None
    return f"q{q!r}" if 0.0 <= q <= 1.0 else None


@dataclass(frozen=True)
class Broker:
    """Where to connect and how; `topic` is a topic filter for an input, a prefix for an output."""

    tls: bool
    host: str
    port: int
    topic: str
    client_id: str | None = None
    credentials: Path | None = None  # a file: the user on its first line, the password on the next
    ca_file: Path | None = None  # None: the system's certificate authorities
    cert_file: Path | None = None
    key_file: Path | None = None

    @property
    def url(self) -> str:
        host = f"[{self.host}]" if ":" in self.host else self.host
        return f"{'mqtts' if self.tls else 'mqtt'}://{host}:{self.port}/{self.topic}"


@dataclass(frozen=True)
class Subscribe:
    """How an mqtt:// input reads its messages."""

    broker: Broker
    bad: str = "skip"  # a message that cannot be read: skipped and counted, or "error"
    key_is_topic: bool = False
    time_is_arrival: bool = False


@dataclass(frozen=True)
class Step:
    op: str
    keys: dict[str, Any]  # payload keys the step sets, csv:// handles already resolved
    number: int  # 1-based position in the file
    averages_chunk: bool = False  # an "average" or "window_stats" with no FIFO step before it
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
class Words:
    """How messages name the input's options: as a pipeline file's keys, or as the API's
    parameters (API_WORDS)."""

    late: str = 'late = "drop" in [input] skips such rows'
    time_unit: str = 'set time_unit in [input] to "s", "ms", "us" or "ns"'
    window: str | None = None  # a FIFO step's window by time; None: steps[N].window


API_WORDS = Words(
    late='late="drop" skips such rows, sort=True sorts them first',
    time_unit='pass time_unit="s", "ms", "us" or "ns"',
    window="window",
)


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
    time_unit: str | None = None  # of a time column of numbers (TIME_UNITS); None: seconds
    nulls: str = "error"  # a row with a missing value: an error, or "skip" (left out, counted)
    words: Words = Words()  # how messages name these options
    # Every column of samples, `column` first, where there are several; () for one.
    columns: tuple[str, ...] = ()
    # Columns whose values at each chunk's last sample go into its row, as the input has them.
    keep: tuple[str, ...] = ()

    @property
    def several(self) -> bool:
        """Whether the input has several columns of samples, each rolled over the same windows."""
        return len(self.columns) > 1

    def figure_name(self, column: str, key: str) -> str:
        """The row's column of figure `key` of sample column `column`: `key` itself for an input
        of one column, COLUMN_KEY for one of several."""
        return f"{column}_{key}" if self.several else key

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
    def writes_nothing(self) -> bool:
        """Whether a run would compute rows only to drop them: no csv_sink step writes a file,
        no output takes the rows, and every step is one of the ops below (an op of another
        module may keep or send what it computes itself)."""
        if self.outputs or self.output is not None or self.output_path is not None:
            return False
        return all(step.op in OP_KEYS for step in self.steps)

    @property
    def timed(self) -> bool:
        """Whether a step has a window by time, which needs each sample's time."""
        return any(step.window_seconds is not None for step in self.steps)

    def row_columns(self, stats: Sequence[str] | None = None) -> list[str]:
        """The columns of the row a chunk gives after a FIFO step and an average step (or a
        window_stats step writing `stats`), in order: the key, the sample, the time, the columns
        kept, the window's count for a window by time (or one count for several columns), and
        the figures, each sample column's in turn."""
        spec = self.input
        names = [
            name for name in (spec.key, SAMPLE_COLUMN, spec.time, *spec.keep) if name is not None
        ]
        if self.timed or (spec.several and COUNT_COLUMN in (stats or ())):
            names.append(COUNT_COLUMN)
        if stats is None:
            return names + list(FIGURE_COLUMNS)
        counted = COUNT_COLUMN in names
        return names + [
            spec.figure_name(column, key)
            for column in spec.columns or ("",)
            for key in stats
            if key != COUNT_COLUMN or not counted
        ]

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
