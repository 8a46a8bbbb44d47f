"""Input sources: a pipeline's input read as a stream of batches, never whole.

Every format comes out the same way: batches of the sample column as float64, the key column as
text and the time column as it is stored. Files are read with pyarrow's batch readers (Parquet
and Arrow read only the columns the pipeline names) on a thread of their own, so that parsing
overlaps the ops. Standard input is read as a live stream: whatever whole lines have arrived are
parsed and passed on at once, so a row reaches the output while the stream is still open.
"""

from __future__ import annotations

import io
import os
import queue
import sys
import threading
from collections.abc import Callable, Iterator
from dataclasses import dataclass
from typing import IO, Any

import numpy as np
import numpy.typing as npt
import pyarrow as pa
import pyarrow.csv as pa_csv
import pyarrow.ipc as pa_ipc
import pyarrow.json as pa_json
import pyarrow.parquet as pa_parquet

from .parsing import parallel_csv
from .pipeline import Input, PipelineError, one_line

# Bytes parsed at a time from a CSV or JSON-lines file; a single row must fit in one.
BLOCK_SIZE = 1 << 20
PARQUET_BATCH_ROWS = 1 << 16
KEY_SCAN_ROWS = 1 << 20  # rows of the key column alone, read at a time to resume
# Batches read ahead of the ops; bounds the memory the reader may run ahead by.
PREFETCH_DEPTH = 4
READER_SWITCH_INTERVAL = 0.001  # seconds
TEXT = pa.string()
# Keys are read as a dictionary of texts where the reader can, so that the reader's threads
# rather than the ops' thread tell the keys apart.
KEY_TYPE = pa.dictionary(pa.int32(), TEXT)
# Column name for JSON lines of bare numbers.
BARE_COLUMN = "value"


@dataclass(frozen=True)
class Batch:
    """Consecutive rows of the input."""

    first_row: int  # 1-based number of the batch's first row in the input
    values: npt.NDArray[np.float64]
    keys: pa.Array | None  # text, or a dictionary of texts; None for an input without a key column
    times: pa.Array | None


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
        self.is_file = spec.path is not None  # may be read ahead on a thread (read_ahead)
        # Progress is counted in bytes read when `position` is given, else in rows; `size` is
        # the whole input's in the same unit, when known.
        self.size = size
        self.unit = "B" if position is not None else "rows"
        self.rows_read = 0
        self._raw = batches
        self._position = position

    def position(self) -> int:
        return self._position() if self._position is not None else self.rows_read

    def batches(self) -> Iterator[Batch]:
        for record_batch in self._raw:
            if record_batch.num_rows == 0:
                continue
            batch = self._normalise(record_batch, self.rows_read + 1)
            self.rows_read += record_batch.num_rows
            yield batch

    def _normalise(self, batch: pa.RecordBatch, first_row: int) -> Batch:
        spec = self.spec
        column = spec.column or BARE_COLUMN
        values = self._column(batch, column, pa.float64(), first_row)
        keys = self._column(batch, spec.key, TEXT, first_row) if spec.key else None
        times = self._column(batch, spec.time, None, first_row) if spec.time else None
        array = as_numpy(values, np.float64)
        if spec.format == "jsonl":
            _check_finite(self.name, column, array, first_row)
        return Batch(first_row, array, keys, times)

    def _column(
        self, batch: pa.RecordBatch, name: str, kind: pa.DataType | None, first_row: int
    ) -> pa.Array:
        array = batch.column(name)
        if array.null_count:
            first_null = array.is_null().to_numpy(zero_copy_only=False).argmax()
            raise PipelineError(
                f"{self.name}, row {first_row + int(first_null)}: column {name!r} has no value"
            )
        if kind is None or array.type == kind:
            return array
        if pa.types.is_dictionary(array.type):
            if kind == TEXT and array.type == KEY_TYPE:
                return array
            array = array.dictionary_decode()
        try:
            return array.cast(kind, safe=False)
        except (pa.ArrowInvalid, pa.ArrowNotImplementedError) as error:
            raise PipelineError(
                f"{self.name}: column {name!r}: cannot read {array.type} as {kind}: "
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


def _check_finite(name: str, column: str, values: npt.NDArray[np.float64], first_row: int) -> None:
    """JSON has no infinities: one in the samples is a number too large for a float."""
    infinite = np.isinf(values)
    if infinite.any():
        row = first_row + int(infinite.argmax())
        raise PipelineError(f"{name}, row {row}: column {column!r}: a number too large for a float")


def open_source(spec: Input, stdin: IO[bytes] | None, first_row: int = 1) -> Source:
    """Opens the input, from row `first_row` on (a Parquet file only: the rows before it are not
    read); raises PipelineError when it is missing, unreadable or lacks a column."""
    if spec.path is None:
        if stdin is None:
            raise PipelineError("standard input is closed (input.path is '-')")
        return _open_stdin(spec, stdin)
    name = str(spec.path)
    try:
        if spec.format == "parquet":
            return _open_parquet(spec, name, first_row)
        if spec.format == "arrow":
            return _open_arrow_file(spec, name)
        return _open_text_file(spec, name)
    except FileNotFoundError:
        raise PipelineError(f"input file not found: {name}") from None
    except IsADirectoryError:
        raise PipelineError(f"input is a directory: {name}") from None
    except OSError as error:
        raise PipelineError(f"cannot read input {name}: {error.strerror or error}") from None
    except pa.ArrowException as error:
        what = f"not a readable {spec.format} file: " if spec.format in ("parquet", "arrow") else ""
        raise PipelineError(f"{name}: {what}{_one_line(error)}") from None


def columns_of(spec: Input) -> list[str]:
    return [name for name in (spec.column or BARE_COLUMN, spec.key, spec.time) if name]


def _check_columns(spec: Input, name: str, found: list[str]) -> None:
    for column in columns_of(spec):
        if column not in found:
            shown = ", ".join(found) or "none"
            raise PipelineError(f"{name}: no column {column!r} (found: {shown})")


def _open_parquet(spec: Input, name: str, first_row: int = 1) -> Source:
    reader = pa_parquet.ParquetFile(name, read_dictionary=[spec.key] if spec.key else None)
    _check_columns(spec, name, reader.schema_arrow.names)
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
    source = Source(spec, name, _guarded(name, _after(batches, skip)), reader.metadata.num_rows)
    source.rows_read = first_row - 1
    return source


def _after(batches: Iterator[pa.RecordBatch], skip: int) -> Iterator[pa.RecordBatch]:
    for batch in batches:
        if skip < batch.num_rows:
            yield batch.slice(skip)
            skip = 0
        else:
            skip -= batch.num_rows


def parquet_keys(spec: Input) -> Iterator[pa.DictionaryArray]:
    """The key column of a Parquet input, batch by batch, as dictionary-encoded text; stops at
    a missing key, which the full read names."""
    assert spec.path is not None and spec.key is not None
    name = str(spec.path)
    reader = pa_parquet.ParquetFile(name, read_dictionary=[spec.key])
    _check_columns(spec, name, reader.schema_arrow.names)
    for batch in _guarded(name, reader.iter_batches(KEY_SCAN_ROWS, columns=[spec.key])):
        keys = batch.column(0)
        if keys.null_count:
            return
        if pa.types.is_dictionary(keys.type):
            if keys.type.value_type == TEXT:
                yield keys
                continue
            keys = keys.dictionary_decode()
        yield keys.cast(TEXT).dictionary_encode()


def _open_arrow_file(spec: Input, name: str) -> Source:
    mapped = pa.memory_map(name)
    try:
        file_reader = pa_ipc.open_file(mapped)
    except pa.ArrowInvalid:
        mapped.seek(0)  # not the random-access layout: an Arrow stream saved to a file
        stream_reader = pa_ipc.open_stream(mapped)
        _check_columns(spec, name, stream_reader.schema.names)
        return Source(spec, name, _guarded(name, iter(stream_reader)))
    _check_columns(spec, name, file_reader.schema.names)
    count = file_reader.num_record_batches
    rows = sum(file_reader.get_batch(i).num_rows for i in range(count))
    batches = (file_reader.get_batch(i) for i in range(count))
    return Source(spec, name, _guarded(name, batches), rows)


def _open_text_file(spec: Input, name: str) -> Source:
    stream = pa.OSFile(name)
    if spec.format == "jsonl" and spec.column is not None:
        reader = pa_json.open_json(
            stream,
            read_options=pa_json.ReadOptions(use_threads=False, block_size=BLOCK_SIZE),
            parse_options=_json_parse_options(spec),
        )
    else:
        reader = _open_csv(spec, name, stream)
        # Lines of bare JSON numbers are read as CSV too, but have no header line to repeat.
        parallel = None
        if spec.format == "csv":
            options = _csv_convert_options(spec)
            parallel = parallel_csv(name, reader.schema, BLOCK_SIZE, options)
        if parallel is not None:
            size = stream.size()
            reader.close()
            stream.close()
            batches, position = parallel
            return Source(spec, name, _guarded(name, batches), size, position)
    return Source(spec, name, _guarded(name, reader), stream.size(), stream.tell)


def _open_csv(spec: Input, name: str, stream: pa.NativeFile) -> pa_csv.CSVStreamingReader:
    try:
        return pa_csv.open_csv(
            stream,
            read_options=_csv_read_options(spec),
            convert_options=_csv_convert_options(spec),
        )
    except pa.ArrowException as error:
        if "include_columns" not in str(error):
            raise
    # A named column is missing: say which columns there are.
    stream.seek(0)
    header = pa_csv.open_csv(stream, read_options=_csv_read_options(spec)).schema.names
    _check_columns(spec, name, header)
    raise AssertionError("unreachable: a missing column was reported")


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
    types: dict[str, pa.DataType] = {spec.column or BARE_COLUMN: pa.float64()}
    if spec.key:
        types[spec.key] = KEY_TYPE  # keys are text: "007" stays "007"
    # Only an empty field is missing: "n/a" or "NULL" in a sample column is an error, not a gap.
    return pa_csv.ConvertOptions(
        column_types=types, include_columns=columns_of(spec), null_values=[""]
    )


def _json_parse_options(spec: Input) -> pa_json.ParseOptions:
    fields = [pa.field(spec.column or BARE_COLUMN, pa.float64())]
    if spec.key:
        fields.append(pa.field(spec.key, pa.string()))
    # Other fields are dropped unless a time column must be read with its own type.
    behaviour = "infer" if spec.time else "ignore"
    return pa_json.ParseOptions(
        explicit_schema=pa.schema(fields), unexpected_field_behavior=behaviour
    )


def _guarded(name: str, batches: Iterator[pa.RecordBatch]) -> Iterator[pa.RecordBatch]:
    """Turns a reader's failure part way through into one line naming the input."""
    try:
        yield from batches
    except pa.ArrowException as error:
        raise PipelineError(f"{name}: {_one_line(error)}") from None
    except OSError as error:
        raise PipelineError(f"cannot read input {name}: {error.strerror or error}") from None


def _one_line(error: BaseException) -> str:
    text = one_line(error)
    if "straddling object" in text:
        return f"a row too long to read (rows must stay under {BLOCK_SIZE // 1024} KiB)"
    return text


_DONE = object()


def read_ahead[T](items: Iterator[T]) -> Iterator[T]:
    """The same items, taken on a thread of its own up to PREFETCH_DEPTH ahead.

    pyarrow releases the interpreter lock while it reads and parses, and numpy while it sorts
    and copies, so the next batches are read and split while the ops run on this one. For a
    file only: the thread is stopped and joined when the consumer stops early (an error,
    Ctrl-C), which a read from a pipe that stays open could not be.
    """
    ready: queue.Queue[Any] = queue.Queue(PREFETCH_DEPTH)
    stop = threading.Event()

    def put(item: Any) -> bool:
        while not stop.is_set():
            try:
                ready.put(item, timeout=0.05)
                return True
            except queue.Full:
                continue
        return False

    def read() -> None:
        try:
            for item in items:
                if not put(item):
                    return
            put(_DONE)
        except BaseException as error:  # handed to the consumer, which raises it
            put(error)

    thread = threading.Thread(target=read, name="pipeline-reader", daemon=True)
    # The reader takes the interpreter lock back after each batch; at the default 5 ms switch
    # interval it would wait that long behind the ops each time, and parsing would stall.
    switch_interval = sys.getswitchinterval()
    sys.setswitchinterval(READER_SWITCH_INTERVAL)
    thread.start()
    try:
        while True:
            item = ready.get()
            if item is _DONE:
                return
            if isinstance(item, BaseException):
                raise item
            yield item
    finally:
        stop.set()
        thread.join()
        sys.setswitchinterval(switch_interval)


def _open_stdin(spec: Input, stdin: IO[bytes]) -> Source:
    name = "standard input"
    if spec.format == "arrow":
        return Source(spec, name, _guarded(name, _arrow_stream(spec, name, stdin)))
    return Source(spec, name, _guarded(name, _live_text(spec, name, stdin)))


def _arrow_stream(spec: Input, name: str, stdin: IO[bytes]) -> Iterator[pa.RecordBatch]:
    reader = pa_ipc.open_stream(stdin)
    _check_columns(spec, name, reader.schema.names)
    yield from reader


def _live_text(spec: Input, name: str, stdin: IO[bytes]) -> Iterator[pa.RecordBatch]:
    """Batches of whatever whole lines have arrived, parsed as soon as they arrive."""
    csv_header = spec.format == "csv"
    header = b""
    for piece in _whole_lines(stdin.fileno(), quoted=spec.format == "csv"):
        if csv_header and not header:
            header, _, piece = piece.partition(b"\n")
            header += b"\n"
            found = pa_csv.read_csv(io.BytesIO(header)).schema.names if header.strip() else []
            _check_columns(spec, name, found)
            if not piece:
                continue
        yield from _parse_piece(spec, header + piece).to_batches()


def _parse_piece(spec: Input, data: bytes) -> pa.Table:
    if spec.format == "jsonl" and spec.column is not None:
        options = pa_json.ReadOptions(use_threads=False, block_size=max(len(data), 1))
        return pa_json.read_json(
            io.BytesIO(data), read_options=options, parse_options=_json_parse_options(spec)
        )
    read_options = _csv_read_options(spec)
    read_options.block_size = max(len(data), 1)
    return pa_csv.read_csv(
        io.BytesIO(data), read_options=read_options, convert_options=_csv_convert_options(spec)
    )


def _whole_lines(fd: int, quoted: bool) -> Iterator[bytes]:
    """Runs of whole lines as they arrive on `fd`, the last one completed at the end.

    A line end inside a quoted CSV field does not end a line: a cut is only made where the
    quotes before it are balanced.
    """
    pending = b""
    while True:
        data = os.read(fd, BLOCK_SIZE)
        if not data:
            break
        pending += data
        cut = _last_line_end(pending, quoted)
        if cut:
            yield pending[:cut]
            pending = pending[cut:]
    if pending.strip():
        yield pending if pending.endswith(b"\n") else pending + b"\n"


def _last_line_end(data: bytes, quoted: bool) -> int:
    """The length of the longest run of whole lines at the start of `data` (0: none)."""
    end = data.rfind(b"\n")
    while end >= 0:
        if not quoted or data.count(b'"', 0, end) % 2 == 0:
            return end + 1
        end = data.rfind(b"\n", 0, end)
    return 0
