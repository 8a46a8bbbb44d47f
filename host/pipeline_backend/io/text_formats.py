"""CSV and JSON lines as pyarrow's readers parse them, a file's and standard input's alike, and
the readers' failures in the runner's words.

Every type is set before reading, never guessed from a block: a valid file cannot fail part
way, and a row never depends on where the input was cut into blocks. BLOCK_SIZE is read here
alone, so that a test may set it for every reader at once.
"""

from __future__ import annotations

import json
import re
from collections.abc import Callable, Iterable, Iterator
from typing import Any, NamedTuple

import numpy as np
import pyarrow as pa
import pyarrow.csv as pa_csv
import pyarrow.json as pa_json

from ..config.model import BARE_COLUMN, Input
from ..errors import InputError, one_line
from .arrays import KEY_TYPE, TEXT, arrow_of, as_numpy
from .columns import columns_of, sample_columns

# Bytes parsed at a time from a CSV or JSON-lines file; a single row must fit in one.
BLOCK_SIZE = 1 << 20


def read_block(read: Callable[[int], bytes]) -> bytes:
    """The next block of a text input, as `read(size)` returns it."""
    return bytes(read(BLOCK_SIZE))


def csv_read_options(spec: Input) -> pa_csv.ReadOptions:
    # JSON lines of bare numbers are a headerless one-column CSV. One thread parses: the reader
    # runs ahead on a thread of its own (read_ahead) and keeps up with the ops, which are the
    # slower; more threads would take the ops' core and memory for nothing.
    bare = spec.format == "jsonl"
    return pa_csv.ReadOptions(
        use_threads=False,
        block_size=BLOCK_SIZE,
        column_names=[BARE_COLUMN] if bare else None,
    )


def csv_convert_options(spec: Input) -> pa_csv.ConvertOptions:
    # A column kept is handed on as written, whatever each block of the file would be read as.
    types: dict[str, pa.DataType] = dict.fromkeys(spec.keep, TEXT)
    types.update(dict.fromkeys(sample_columns(spec), pa.float64()))
    if spec.key:
        types[spec.key] = KEY_TYPE  # keys are text: "007" stays "007"
    if spec.time:
        types[spec.time] = TEXT  # a row carries its time as written; Clocks reads it
    # Only an empty field is missing: "n/a" or "NULL" in a sample column is an error, not a gap.
    return pa_csv.ConvertOptions(
        column_types=types, include_columns=columns_of(spec), null_values=[""]
    )


def json_read_options() -> pa_json.ReadOptions:
    return pa_json.ReadOptions(use_threads=False, block_size=BLOCK_SIZE)


class JsonTimes(NamedTuple):
    """How the time column of JSON lines is read, as its first value is: `kind` the type the
    reader reads it as, and `as_written` whether its numbers are handed on as text."""

    kind: pa.DataType
    as_written: bool = False


def json_parse_options(spec: Input, times: JsonTimes | None) -> pa_json.ParseOptions:
    fields = [pa.field(name, pa.float64()) for name in sample_columns(spec)]
    if spec.key:
        fields.append(pa.field(spec.key, pa.string()))
    if spec.time and times is not None:
        fields.append(pa.field(spec.time, times.kind))
    # A column kept is read as the reader finds it; any other field is left out.
    named = {field.name for field in fields}
    behaviour = "infer" if any(name not in named for name in spec.keep) else "ignore"
    return pa_json.ParseOptions(
        explicit_schema=pa.schema(fields), unexpected_field_behavior=behaviour
    )


def json_time_type(spec: Input, lines: bytes) -> JsonTimes:
    """How the time column of JSON lines is read, as its first value is; set before reading, so
    that it cannot change part way. Text is read as text. Numbers are read as float64, so that
    any later one may have a fraction; when the first is written as a whole number (1, not 1.0)
    they are handed on as text as JSON wrote them (see as_written), as CSV hands on the same
    text, else as float64 (a row shows 1.0 as 1.0)."""
    for line in lines.splitlines():
        if not line.strip():
            continue
        try:
            value = json.loads(line).get(spec.time)
        except (ValueError, AttributeError):
            break
        if isinstance(value, int | float) and not isinstance(value, bool):
            return JsonTimes(pa.float64(), as_written=isinstance(value, int))
        break
    return JsonTimes(TEXT)


def json_batches(
    spec: Input, times: JsonTimes | None, batches: Iterable[pa.RecordBatch]
) -> Iterator[pa.RecordBatch]:
    """The JSON reader's batches, their times handed on as `times` says."""
    if spec.time is None or times is None or not times.as_written:
        yield from batches
        return
    for batch in batches:
        at = batch.schema.get_field_index(spec.time)
        texts = as_written(batch.column(at))
        yield batch.set_column(at, pa.field(spec.time, TEXT), texts)


def as_written(values: pa.Array) -> pa.Array:
    """float64 numbers as text, as JSON writes them: a whole number as an integer (1, not 1.0),
    any other as its shortest decimal (1.5). With a missing value they are left as they are,
    for the Source to name its row."""
    if values.null_count:
        return values
    numbers = as_numpy(values, np.float64)
    whole = (np.floor(numbers) == numbers) & (np.abs(numbers) < 2.0**63)
    integers = arrow_of(np.where(whole, numbers, 0).astype(np.int64)).cast(TEXT)
    if whole.all():
        return integers
    mask = pa.py_buffer(np.packbits(whole, bitorder="little"))
    chosen = pa.Array.from_buffers(pa.bool_(), len(whole), [None, mask])
    # Imported here: pyarrow's compute functions take some 60 ms to load, and only times that
    # mix whole and fractional numbers need them.
    import pyarrow.compute as pc

    return pc.if_else(chosen, integers, values.cast(TEXT))


def header_names(name: str, read: Callable[..., Any], *args: Any, **options: Any) -> list[str]:
    """The column names of a CSV header that `read(*args, **options)` parses."""
    try:
        return list(read(*args, **options).schema.names)
    except UnicodeDecodeError:
        raise InputError(f"{name}: the header line is not UTF-8 text") from None


# pyarrow's JSON reader counts rows from 0 within the block it parses; its CSV reader from 1 at
# the header, from the start of what it reads.
_JSON_ROW = re.compile(r" in row (\d+)$")
_CSV_ROW = re.compile(r"Row #(\d+): ")


def reader_message(error: BaseException) -> str:
    """A reader's failure in one line, in the runner's words where pyarrow's would puzzle."""
    text = one_line(error)
    if "straddling object" in text:
        return f"a row too long to read (rows must stay under {BLOCK_SIZE // 1024} KiB)"
    return text.replace("Number too big to be stored in double.", "a number too large for a float")


def guarded[T](
    name: str, batches: Iterator[T], where: Callable[[str], str] | None = None
) -> Iterator[T]:
    """Turns a reader's failure part way through into one line naming the input, and the row
    when `where` (see Source.where) is given."""
    try:
        yield from batches
    except pa.ArrowException as error:
        text = reader_message(error)
        raise InputError(where(text) if where else f"{name}: {text}") from None
    except OSError as error:
        raise InputError(f"cannot read input {name}: {error.strerror or error}") from None


def at_row(name: str, text: str, before: int, header: int, csv_from_start: bool) -> str:
    """A reader's message on a block read after `before` rows, with the row it names counted
    from 1 at the input's first data row; `header` is 1 when the CSV reader counts a header
    line, and `csv_from_start` whether it counts from the input's start (not the block's)."""
    found = _JSON_ROW.search(text)
    if found is not None:
        return f"{name}, row {before + int(found[1]) + 1}: {text[: found.start()]}"
    found = _CSV_ROW.search(text)
    if found is not None:
        row = (0 if csv_from_start else before) + int(found[1]) - header
        return f"{name}, row {row}: {text[: found.start()]}{text[found.end() :]}"
    return f"{name}, row {before + 1} or after: {text}"
