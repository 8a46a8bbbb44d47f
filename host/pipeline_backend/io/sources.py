"""Input sources: a pipeline's input read as a stream of batches, never whole.

Every format comes out the same way: batches of the sample column as float64, the key column as
text and the time column as it is stored (text in CSV; in JSON lines float64 or text, as its
first value is). Every type is set before reading, never guessed from a block. Files are read
with pyarrow's batch readers (Parquet and Arrow read only the columns the pipeline names) on a
thread of their own, so that parsing overlaps the ops. Standard input is read as a live stream:
whatever whole lines have arrived are parsed and passed on at once, so a row reaches the output
while the stream is still open.
"""

from __future__ import annotations

import io
import json
import os
import re
from collections import deque
from collections.abc import Callable, Iterator, Sequence
from dataclasses import dataclass, replace
from functools import partial
from pathlib import PurePosixPath
from typing import IO, Any

import numpy as np
import numpy.typing as npt
import pyarrow as pa
import pyarrow.csv as pa_csv
import pyarrow.ipc as pa_ipc
import pyarrow.json as pa_json
import pyarrow.parquet as pa_parquet

from ..config.formats import FORMAT_OF_SUFFIX, NO_COMPRESSION, LocationError, suffixes
from ..config.model import BARE_COLUMN, Input
from ..errors import InputError, PipelineError, one_line
from .ahead import read_ahead as read_ahead  # re-exported: the readers of a Source take it here
from .locations import Location, list_files, open_uri, partition_of
from .parsing import parallel_csv

# Bytes parsed at a time from a CSV or JSON-lines file; a single row must fit in one.
BLOCK_SIZE = 1 << 20
PARQUET_BATCH_ROWS = 1 << 16
KEY_SCAN_ROWS = 1 << 20  # rows of the key column alone, read at a time to resume
# The reader takes the interpreter lock back after each batch; at the default 5 ms switch
# interval it would wait that long behind the ops each time, and parsing would stall. The command
# sets this for its process; the Python API leaves the caller's setting as it is.
READER_SWITCH_INTERVAL = 0.001  # seconds
TEXT = pa.string()
# Keys are read as a dictionary of texts where the reader can, so that the reader's threads
# rather than the ops' thread tell the keys apart.
KEY_TYPE = pa.dictionary(pa.int32(), TEXT)


@dataclass(frozen=True)
class Batch:
    """Consecutive rows of the input."""

    first_row: int  # 1-based number of the batch's first row in the input
    values: npt.NDArray[np.float64]
    keys: pa.Array | None  # text, or a dictionary of texts; None for an input without a key column
    times: pa.Array | None
    source: str = ""  # the input's name, for messages


class Source:
    """An input opened for reading: `batches()` streams it, `position()` tells how far it got."""

    def __init__(
        self,
        spec: Input,
        name: str,
        batches: Iterator[pa.RecordBatch],
        size: int | None = None,
        position: Callable[[], int] | None = None,
    ) -> None:
        self.spec = spec
        self.name = name
        self.is_file = not spec.stdin  # may be read ahead on a thread (read_ahead)
        # Progress is counted in bytes read when `position` is given, else in rows; `size` is
        # the whole input's in the same unit, when known.
        self.size = size
        self.unit = "B" if position is not None else "rows"
        self.rows_read = 0
        # (rows read, position) after each batch while counted in bytes: how many bytes a count
        # of rows took, for a progress bar in rows over an input whose size is in bytes.
        self.marks: deque[tuple[int, int]] = deque()
        self.unended = 0  # a last line of standard input without its line end, dropped
        self._raw = batches
        self._position = position

    def position(self) -> int:
        return self._position() if self._position is not None else self.rows_read

    def close(self) -> None:
        """Lets go of what the input holds open: nothing for a file (see mqtt.Subscription)."""

    def where(self, text: str) -> str:
        """A reader's message on the rows after those read, naming the input and the row."""
        header = 1 if self.spec.format == "csv" else 0
        return _at_row(self.name, text, self.rows_read, header, self.is_file)

    def batches(self) -> Iterator[Batch]:
        for record_batch in _guarded(self.name, self._raw, self.where):
            if record_batch.num_rows == 0:
                continue
            batch = self._normalise(record_batch, self.rows_read + 1)
            self.rows_read += record_batch.num_rows
            if self._position is not None:
                self.marks.append((self.rows_read, self._position()))
            yield batch

    def _normalise(self, batch: pa.RecordBatch, first_row: int) -> Batch:
        spec = self.spec
        column = spec.column or BARE_COLUMN
        values = self._column(batch, column, pa.float64(), first_row)
        keys = self._column(batch, spec.key, TEXT, first_row) if spec.key else None
        times = self._column(batch, spec.time, None, first_row) if spec.time else None
        if spec.format == "jsonl":  # the JSON reader, unlike the CSV one, takes any bytes as text
            for name, texts in ((spec.key, keys), (spec.time, times)):
                if texts is not None:
                    self._check_utf8(name, texts, first_row)
        array = as_numpy(values, np.float64)
        _check_finite(self.name, column, array, first_row)
        if keys is not None:
            empty = _first_empty(keys)
            if empty is not None:
                raise InputError(
                    f"{self.name}, row {first_row + empty}: column {spec.key!r} has no value"
                )
        return Batch(first_row, array, keys, times, self.name)

    def _check_utf8(self, name: str | None, texts: pa.Array, first_row: int) -> None:
        if not pa.types.is_string(texts.type):
            return
        try:
            texts.validate(full=True)
        except pa.ArrowInvalid:
            row = first_row + next(i for i in range(len(texts)) if not _is_utf8(texts[i]))
            raise InputError(
                f"{self.name}, row {row}: column {name!r}: text that is not UTF-8"
            ) from None

    def _column(
        self, batch: pa.RecordBatch, name: str, kind: pa.DataType | None, first_row: int
    ) -> pa.Array:
        array = batch.column(name)
        if array.null_count:
            first_null = array.is_null().to_numpy(zero_copy_only=False).argmax()
            raise InputError(
                f"{self.name}, row {first_row + int(first_null)}: column {name!r} has no value"
            )
        if kind is None or array.type == kind:
            return array
        if pa.types.is_dictionary(array.type):
            if kind == TEXT and array.type == KEY_TYPE:
                return array
            array = array.dictionary_decode()
        try:
            # Text is checked to be UTF-8: a key is a stream's name, and goes into its rows.
            return array.cast(kind, safe=kind == TEXT)
        except (pa.ArrowInvalid, pa.ArrowNotImplementedError) as error:
            raise InputError(
                f"{self.name}, row {first_row} or after: column {name!r}: cannot read "
                f"{array.type} as {kind}: "
                f"{_one_line(error)}"
            ) from None


def as_numpy[D: np.generic](array: pa.Array, dtype: type[D]) -> npt.NDArray[D]:
    """A view of a null-free array of fixed-width numbers, without a copy.

    pyarrow's own to_numpy() would import pandas when it is installed, which costs the reader
    40 MB for nothing.
    """
    width = np.dtype(dtype).itemsize
    data = array.buffers()[1]
    return np.frombuffer(data, dtype=dtype, count=len(array), offset=array.offset * width)


def arrow_of(values: npt.NDArray[Any]) -> pa.Array:
    """A pyarrow array over a numpy array of fixed-width numbers, without a copy when it is
    contiguous. pyarrow's own pa.array() of a numpy array, or of a list, imports pandas when it
    is installed: 0.4 s of CPU and 40 MB in the process that first builds one."""
    data = np.ascontiguousarray(values)
    kind = pa.from_numpy_dtype(data.dtype)
    return pa.Array.from_buffers(kind, len(data), [None, pa.py_buffer(data)])


def rows_at(array: pa.Array, at: npt.NDArray[np.int64]) -> pa.Array:
    """`array.take(at)`, by numpy where the array holds fixed-width numbers or times and no
    nulls: pyarrow's take loads all its compute functions (80 ms) the first time."""
    kind = array.type
    numeric = pa.types.is_integer(kind) or pa.types.is_floating(kind)
    if array.null_count or not (numeric or pa.types.is_timestamp(kind)):
        return array.take(arrow_of(at))
    width = kind.bit_width // 8
    taken = as_numpy(array, np.dtype(f"u{width}").type)[at]
    return pa.Array.from_buffers(kind, len(taken), [None, pa.py_buffer(taken)])


def texts_of(texts: Sequence[str]) -> pa.Array:
    """A pyarrow text array of `texts`, built as arrow_of builds numbers."""
    encoded = [text.encode() for text in texts]
    offsets = np.zeros(len(encoded) + 1, np.int32)
    offsets[1:] = np.cumsum([len(each) for each in encoded])
    buffers = [None, pa.py_buffer(offsets), pa.py_buffer(b"".join(encoded))]
    return pa.Array.from_buffers(TEXT, len(encoded), buffers)


def _is_utf8(text: pa.Scalar) -> bool:
    try:
        text.as_py()
        return True
    except UnicodeDecodeError:
        return False


def _check_finite(name: str, column: str, values: npt.NDArray[np.float64], first_row: int) -> None:
    """A sample must be a finite number in every format: a number too large for a float (CSV
    `1e309`, JSON `1e309`) reads as an infinity, which would pass unseen through the means."""
    infinite = np.isinf(values)
    if infinite.any():
        row = first_row + int(infinite.argmax())
        raise InputError(
            f"{name}, row {row}: column {column!r}: an infinity, or a number too large for a float"
        )


def _first_empty(keys: pa.Array) -> int | None:
    """The index of the first empty key, if any: an empty key is a missing one, in every format
    (a CSV file cannot tell them apart). Read from the text offsets with numpy: pyarrow's
    compute functions would cost the reader some 40 MB for this alone."""
    if pa.types.is_dictionary(keys.type):
        empty = np.flatnonzero(_lengths(keys.dictionary) == 0)
        if not len(empty):
            return None
        index_type = keys.type.index_type
        width = index_type.bit_width // 8
        sign = "u" if pa.types.is_unsigned_integer(index_type) else "i"
        codes = np.frombuffer(
            keys.indices.buffers()[1],
            dtype=f"{sign}{width}",
            count=len(keys),
            offset=keys.indices.offset * width,
        )
        hits = np.isin(codes, empty)
    else:
        hits = _lengths(keys) == 0
    return int(hits.argmax()) if hits.any() else None


def _lengths(texts: pa.Array) -> npt.NDArray[np.int64]:
    """The byte length of each text of a string or large_string array."""
    kind = np.int64 if pa.types.is_large_string(texts.type) else np.int32
    offsets = np.frombuffer(
        texts.buffers()[1],
        dtype=kind,
        count=len(texts) + 1,
        offset=texts.offset * np.dtype(kind).itemsize,
    )
    return np.diff(offsets).astype(np.int64)


def open_source(spec: Input, stdin: IO[bytes] | None, first_row: int = 1) -> Source:
    """Opens the input, from row `first_row` on (a Parquet file only: the rows before it are not
    read); raises PipelineError when it is missing, unreadable or lacks a column."""
    if spec.mqtt is not None:
        from .mqtt import open_subscription

        return open_subscription(spec)
    if spec.stdin:
        if stdin is None:
            raise PipelineError("standard input is closed (input.path is '-')")
        return _open_stdin(spec, stdin)
    wanted = tuple(ending for ending, kind in FORMAT_OF_SUFFIX.items() if kind == spec.format)
    try:
        listed = list_files(spec.name, spec.uri is not None, wanted)
    except LocationError as error:
        raise PipelineError(str(error)) from None
    except OSError as error:
        raise PipelineError(f"cannot read input {spec.name}: {error.strerror or error}") from None
    if listed is None:
        if spec.uri is not None:
            filesystem, path = _uri(spec.uri)
            location = Location(spec.uri, path, filesystem, _codec(spec, path))
        else:
            location = Location(spec.name, spec.name, None, _codec(spec, spec.name))
        if spec.key_from == "file_name":
            return files_source(spec, [_named_by_file(spec, location)])
        return _opened(spec, location, first_row, PipelineError)
    filesystem, base, files = listed
    if not files:
        endings = " or ".join(wanted)
        raise PipelineError(f"{spec.name}: no {spec.format} files (names ending in {endings})")
    locations = [
        Location(
            path if spec.uri is None else f"{spec.uri.rstrip('/')}/{os.path.relpath(path, base)}",
            path,
            filesystem,
            _codec(spec, path),
            partition_of(path, base),
        )
        for path in files
    ]
    if spec.key_from == "file_name":
        locations = [_named_by_file(spec, location) for location in locations]
    return files_source(spec, locations)


def _named_by_file(spec: Input, location: Location) -> Location:
    """The file with its rows' key: its name, its format's and codec's endings aside."""
    assert spec.key is not None, "key_from needs a key"
    name = PurePosixPath(location.path)
    if suffixes(name.name)[1] is not None:
        name = name.with_suffix("")
    return replace(location, partition={**location.partition, spec.key: name.stem})


def files_source(spec: Input, locations: list[Location]) -> Files:
    """The files read one after another as one input."""
    return Files(spec, locations)


def key_files(source: Source) -> dict[str, list[Location]] | None:
    """Each key's files, in the order they are read, when every file of the input holds one
    key's rows, its key named by a folder (hive style, KEY=VALUE) or by the file's name
    (input.key_from); None for any other input."""
    key = source.spec.key
    if not isinstance(source, Files) or key is None:
        return None
    files: dict[str, list[Location]] = {}
    for location in source.locations:
        value = location.partition.get(key)
        if value is None:
            return None
        files.setdefault(value, []).append(location)
    return files


def memory_source(spec: Input, reader: pa.RecordBatchReader) -> Source:
    """The batches a caller hands over (see api), each cut to at most PARQUET_BATCH_ROWS rows
    without a copy, so that a large table is taken a part at a time."""
    _check_columns(spec, spec.name, reader.schema.names)

    def batches() -> Iterator[pa.RecordBatch]:
        for batch in reader:
            for start in range(0, batch.num_rows, PARQUET_BATCH_ROWS):
                yield batch.slice(start, PARQUET_BATCH_ROWS)

    source = Source(spec, spec.name, batches())
    source.is_file = False  # nothing to parse ahead
    return source


def _uri(uri: str) -> tuple[Any, str]:
    try:
        return open_uri(uri)
    except LocationError as error:
        raise PipelineError(str(error)) from None


def _codec(spec: Input, name: str) -> str | None:
    """The codec a file's bytes are read through: the input's own, else its name's."""
    if spec.compression is not None:
        return None if spec.compression == NO_COMPRESSION else spec.compression
    return suffixes(name)[1]


def _opened(
    spec: Input, location: Location, first_row: int, failure: type[PipelineError]
) -> Source:
    """The source of one file; its problems raised as `failure`."""
    name = location.name
    try:
        if spec.format == "parquet":
            return _open_parquet(spec, location, first_row)
        if spec.format == "arrow":
            return _open_arrow_file(spec, location)
        return _open_text_file(spec, location)
    except FileNotFoundError:
        raise failure(f"input file not found: {name}") from None
    except IsADirectoryError:
        raise failure(f"input is a directory: {name}") from None
    except OSError as error:
        raise failure(f"cannot read input {name}: {error.strerror or error}") from None
    except pa.ArrowException as error:
        if spec.format in ("parquet", "arrow"):
            what = f"not a readable {spec.format} file"
            raise failure(f"{name}: {what}: {_one_line(error)}") from None
        # The CSV and JSON readers parse their first block as they open.
        header = 1 if spec.format == "csv" else 0
        raise InputError(_at_row(name, _one_line(error), 0, header, True)) from None


class Files(Source):
    """A directory or glob of files of one format, read one after another as one input. Rows
    are counted over the whole input; a file's reader names the file and its own row."""

    def __init__(self, spec: Input, locations: list[Location]) -> None:
        super().__init__(spec, spec.name, iter(()))
        self.locations = locations

    def batches(self) -> Iterator[Batch]:
        for location in self.locations:
            spec = self.spec
            value = location.partition.get(spec.key) if spec.key is not None else None
            if value is not None:
                spec = replace(spec, key=None)  # the folder's value, not a column of the file
            inner = _opened(spec, location, 1, InputError)
            constant = None  # the folder's value, as a key column as long as the longest batch
            for batch in inner.batches():
                count = len(batch.values)
                keys = batch.keys
                if value is not None:
                    if constant is None or len(constant) < count:
                        constant = _constant_key(value, count)
                    keys = constant.slice(0, count)
                yield Batch(self.rows_read + 1, batch.values, keys, batch.times, self.name)
                self.rows_read += count


def _constant_key(value: str, count: int) -> pa.Array:
    codes = arrow_of(np.zeros(count, np.int32))
    return pa.DictionaryArray.from_arrays(codes, texts_of([value]))


def columns_of(spec: Input) -> list[str]:
    return [name for name in (spec.column or BARE_COLUMN, spec.key, spec.time) if name]


def _check_columns(spec: Input, name: str, found: list[str]) -> None:
    for column in columns_of(spec):
        if column not in found:
            shown = ", ".join(found) or "none"
            raise PipelineError(f"{name}: no column {column!r} (found: {shown})")


def _random_access(location: Location) -> Any:
    if location.filesystem is None:
        return location.path
    return location.filesystem.open_input_file(location.path)


def _parquet_file(spec: Input, location: Location) -> pa_parquet.ParquetFile:
    """The file opened to read the key column as a dictionary, once it is known to be one
    column of single values: a nested one (struct, list) cannot be a key."""
    name = location.name
    reader = pa_parquet.ParquetFile(_random_access(location))
    _check_columns(spec, name, reader.schema_arrow.names)
    if spec.key is None:
        return reader
    kind = reader.schema_arrow.field(spec.key).type
    if pa.types.is_nested(kind):
        raise PipelineError(f"{name}: column {spec.key!r} holds {kind}, which cannot be a key")
    return pa_parquet.ParquetFile(_random_access(location), read_dictionary=[spec.key])


def _open_parquet(spec: Input, location: Location, first_row: int = 1) -> Source:
    name = location.name
    reader = _parquet_file(spec, location)
    # Whole row groups before the first row are left unread, and the rows before it in its own.
    skip, groups = first_row - 1, list[int]()
    for group in range(reader.num_row_groups):
        rows = reader.metadata.row_group(group).num_rows
        if skip >= rows and not groups:
            skip -= rows
        else:
            groups.append(group)
    batches = reader.iter_batches(
        batch_size=PARQUET_BATCH_ROWS, row_groups=groups, columns=columns_of(spec)
    )
    source = Source(spec, name, _after(batches, skip), reader.metadata.num_rows)
    source.rows_read = first_row - 1
    return source


def _after(batches: Iterator[pa.RecordBatch], skip: int) -> Iterator[pa.RecordBatch]:
    for batch in batches:
        if skip < batch.num_rows:
            yield batch.slice(skip)
            skip = 0
        else:
            skip -= batch.num_rows


def parquet_keys(spec: Input) -> Iterator[tuple[pa.DictionaryArray, bool]]:
    """The key column of a Parquet input, batch by batch, as dictionary-encoded text, each with
    whether it begins a row group (no batch spans two); stops at a missing key, which the full
    read names."""
    assert spec.path is not None and spec.key is not None
    name = str(spec.path)
    reader = _parquet_file(spec, Location(name, name, None, None))
    groups = (
        (batch, number == 0)
        for group in range(reader.num_row_groups)
        for number, batch in enumerate(
            reader.iter_batches(KEY_SCAN_ROWS, row_groups=[group], columns=[spec.key])
        )
    )
    for batch, starts_group in _guarded(name, groups):
        keys = batch.column(0)
        if keys.null_count:
            return
        if pa.types.is_dictionary(keys.type):
            if keys.type.value_type == TEXT:
                yield keys, starts_group
                continue
            keys = keys.dictionary_decode()
        yield keys.cast(TEXT).dictionary_encode(), starts_group


def _open_arrow_file(spec: Input, location: Location) -> Source:
    name = location.name
    if location.filesystem is None:
        mapped = pa.memory_map(location.path)
    else:
        mapped = location.filesystem.open_input_file(location.path)
    try:
        file_reader = pa_ipc.open_file(mapped)
    except pa.ArrowInvalid:
        mapped.seek(0)  # not the random-access layout: an Arrow stream saved to a file
        stream_reader = pa_ipc.open_stream(mapped)
        _check_columns(spec, name, stream_reader.schema.names)
        return Source(spec, name, iter(stream_reader))
    _check_columns(spec, name, file_reader.schema.names)
    count = file_reader.num_record_batches
    rows = sum(file_reader.get_batch(i).num_rows for i in range(count))
    batches = (file_reader.get_batch(i) for i in range(count))
    return Source(spec, name, batches, rows)


def _open_text_file(spec: Input, location: Location) -> Source:
    name = location.name
    # Progress counts the bytes of the file as stored, compressed or not.
    raw = _random_access(location)
    raw = pa.OSFile(raw) if isinstance(raw, str) else raw

    def reopened() -> pa.NativeFile:
        if location.compression is None:
            raw.seek(0)
            return raw
        raw.seek(0)
        return pa.CompressedInputStream(raw, location.compression)

    if spec.format == "jsonl" and spec.column is not None:
        time_type = _json_time_type(spec, reopened().read(BLOCK_SIZE)) if spec.time else None
        reader = pa_json.open_json(
            reopened(),
            read_options=pa_json.ReadOptions(use_threads=False, block_size=BLOCK_SIZE),
            parse_options=_json_parse_options(spec, time_type),
        )
    else:
        reader = _open_csv(spec, name, reopened)
        # A local file of plain CSV is parsed on two threads (lines of bare JSON numbers are
        # read as CSV too, but have no header line to repeat; a compressed file is one stream).
        parallel = None
        if spec.format == "csv" and location.filesystem is None and location.compression is None:
            options = _csv_convert_options(spec)
            parallel = parallel_csv(location.path, reader.schema, BLOCK_SIZE, options)
        if parallel is not None:
            size = raw.size()
            reader.close()
            raw.close()
            batches, position = parallel
            return Source(spec, name, batches, size, position)
    return Source(spec, name, reader, raw.size(), raw.tell)


def _open_csv(
    spec: Input, name: str, reopened: Callable[[], pa.NativeFile]
) -> pa_csv.CSVStreamingReader:
    try:
        return pa_csv.open_csv(
            reopened(),
            read_options=_csv_read_options(spec),
            convert_options=_csv_convert_options(spec),
        )
    except pa.ArrowException as error:
        if "include_columns" not in str(error):
            raise
    # A named column is missing: say which columns there are.
    header = _names(name, pa_csv.open_csv, reopened(), read_options=_csv_read_options(spec))
    _check_columns(spec, name, header)
    raise AssertionError("unreachable: a missing column was reported")


def _names(name: str, read: Callable[..., Any], *args: Any, **options: Any) -> list[str]:
    """The column names of a CSV header that `read(*args, **options)` parses."""
    try:
        return list(read(*args, **options).schema.names)
    except UnicodeDecodeError:
        raise InputError(f"{name}: the header line is not UTF-8 text") from None


def _csv_read_options(spec: Input) -> pa_csv.ReadOptions:
    # JSON lines of bare numbers are a headerless one-column CSV. One thread parses: the reader
    # runs ahead on a thread of its own (read_ahead) and keeps up with the ops, which are the
    # slower; more threads would take the ops' core and memory for nothing.
    bare = spec.format == "jsonl"
    return pa_csv.ReadOptions(
        use_threads=False,
        block_size=BLOCK_SIZE,
        column_names=[BARE_COLUMN] if bare else None,
    )


def _csv_convert_options(spec: Input) -> pa_csv.ConvertOptions:
    # Every column's type is set here, never guessed from the first block: a valid file cannot
    # fail part way, and a row never depends on where the input was cut into blocks.
    types: dict[str, pa.DataType] = {spec.column or BARE_COLUMN: pa.float64()}
    if spec.key:
        types[spec.key] = KEY_TYPE  # keys are text: "007" stays "007"
    if spec.time:
        types[spec.time] = TEXT  # a row carries its time as written; Clocks reads it
    # Only an empty field is missing: "n/a" or "NULL" in a sample column is an error, not a gap.
    return pa_csv.ConvertOptions(
        column_types=types, include_columns=columns_of(spec), null_values=[""]
    )


def _json_parse_options(spec: Input, time_type: pa.DataType | None) -> pa_json.ParseOptions:
    fields = [pa.field(spec.column or BARE_COLUMN, pa.float64())]
    if spec.key:
        fields.append(pa.field(spec.key, pa.string()))
    if spec.time and time_type is not None:
        fields.append(pa.field(spec.time, time_type))
    return pa_json.ParseOptions(
        explicit_schema=pa.schema(fields), unexpected_field_behavior="ignore"
    )


def _json_time_type(spec: Input, lines: bytes) -> pa.DataType:
    """The type of the time column in JSON lines, as its first value is: float64 for a number,
    else text. Set before reading, so that it cannot change part way."""
    for line in lines.splitlines():
        if not line.strip():
            continue
        try:
            value = json.loads(line).get(spec.time)
        except (ValueError, AttributeError):
            break
        if isinstance(value, int | float) and not isinstance(value, bool):
            return pa.float64()
        break
    return TEXT


# pyarrow's JSON reader counts rows from 0 within the block it parses; its CSV reader from 1 at
# the header, from the start of what it reads.
_JSON_ROW = re.compile(r" in row (\d+)$")
_CSV_ROW = re.compile(r"Row #(\d+): ")


def _guarded[T](
    name: str, batches: Iterator[T], where: Callable[[str], str] | None = None
) -> Iterator[T]:
    """Turns a reader's failure part way through into one line naming the input, and the row
    when `where` (see Source.where) is given."""
    try:
        yield from batches
    except pa.ArrowException as error:
        text = _one_line(error)
        raise InputError(where(text) if where else f"{name}: {text}") from None
    except OSError as error:
        raise InputError(f"cannot read input {name}: {error.strerror or error}") from None


def _at_row(name: str, text: str, before: int, header: int, csv_from_start: bool) -> str:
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


def _one_line(error: BaseException) -> str:
    text = one_line(error)
    if "straddling object" in text:
        return f"a row too long to read (rows must stay under {BLOCK_SIZE // 1024} KiB)"
    return text.replace("Number too big to be stored in double.", "a number too large for a float")


def _open_stdin(spec: Input, stdin: IO[bytes]) -> Source:
    """Standard input, as it arrives; through the input's codec when it names one (a block of
    bytes is then parsed once it is decompressed whole)."""
    name = "standard input"
    codec = spec.compression if spec.compression != NO_COMPRESSION else None
    stream: Any = stdin
    read: Callable[[int], bytes] = partial(os.read, stdin.fileno())
    if codec is not None:
        stream = pa.CompressedInputStream(pa.PythonFile(stdin, mode="r"), codec)
        read = stream.read
    if spec.format == "arrow":
        return Source(spec, name, _arrow_stream(spec, name, stream))
    source = Source(spec, name, iter(()))
    source._raw = _live_text(spec, name, read, source)
    return source


def _arrow_stream(spec: Input, name: str, stdin: Any) -> Iterator[pa.RecordBatch]:
    reader = pa_ipc.open_stream(stdin)
    _check_columns(spec, name, reader.schema.names)
    yield from reader


def _live_text(
    spec: Input, name: str, read: Callable[[int], bytes], source: Source
) -> Iterator[pa.RecordBatch]:
    """Batches of whatever whole lines have arrived, parsed as soon as they arrive. A last line
    without its line end (a producer stopped mid-line) is dropped and counted in
    `source.unended`: it may be a value cut short."""
    csv_header = spec.format == "csv"
    header = b""
    time_type = None
    lines = _WholeLines(read, quoted=spec.format == "csv")
    for piece in lines:
        if spec.format == "jsonl" and spec.time and time_type is None:
            time_type = _json_time_type(spec, piece)
        if csv_header and not header:
            header, _, piece = piece.partition(b"\n")
            header += b"\n"
            found = _names(name, pa_csv.read_csv, io.BytesIO(header)) if header.strip() else []
            _check_columns(spec, name, found)
            if not piece:
                continue
        yield from _parse_piece(spec, header + piece, time_type).to_batches()
    source.unended = lines.unended


def _parse_piece(spec: Input, data: bytes, time_type: pa.DataType | None) -> pa.Table:
    if spec.format == "jsonl" and spec.column is not None:
        options = pa_json.ReadOptions(use_threads=False, block_size=max(len(data), 1))
        return pa_json.read_json(
            io.BytesIO(data),
            read_options=options,
            parse_options=_json_parse_options(spec, time_type),
        )
    read_options = _csv_read_options(spec)
    read_options.block_size = max(len(data), 1)
    return pa_csv.read_csv(
        io.BytesIO(data), read_options=read_options, convert_options=_csv_convert_options(spec)
    )


class _WholeLines:
    """Runs of whole lines as `read` returns them; what is left at the end without a line end
    is not passed on, and `unended` is 1 then.

    A line end inside a quoted CSV field does not end a line: a cut is only made where the
    quotes before it are balanced.
    """

    def __init__(self, read: Callable[[int], bytes], quoted: bool) -> None:
        self.read = read
        self.quoted = quoted
        self.unended = 0

    def __iter__(self) -> Iterator[bytes]:
        pending = b""
        while True:
            data = bytes(self.read(BLOCK_SIZE))
            if not data:
                break
            pending += data
            cut = _last_line_end(pending, self.quoted)
            if cut:
                yield pending[:cut]
                pending = pending[cut:]
        if pending.strip():
            self.unended = 1


def _last_line_end(data: bytes, quoted: bool) -> int:
    """The length of the longest run of whole lines at the start of `data` (0: none)."""
    end = data.rfind(b"\n")
    while end >= 0:
        if not quoted or data.count(b'"', 0, end) % 2 == 0:
            return end + 1
        end = data.rfind(b"\n", 0, end)
    return 0
