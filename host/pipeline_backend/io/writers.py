"""Row outputs: the rows a pipeline's csv_sink step writes, sent to the destination that --output
(or output = "..." at the top of a pipeline file) names, in place of the step's own CSV file.

A file's format is its name's ending: Parquet (.parquet), Arrow IPC (.arrow and .feather as the
file format, .arrows as the stream format), JSON lines (.jsonl, .ndjson) or CSV (.csv); "-" is
CSV on standard output, in the text csv_sink writes (the native writer of the batch path's
csv_sink files). Rows are gathered into Arrow batches and written a batch at a time (all but CSV
with pyarrow; Parquet and Arrow on a thread of their own): every BATCH_ROWS rows, or once
FLUSH_SECONDS passed since the last write; a live input's (standard input's) rows as they are
made. A run that stops (a failure, Ctrl-C) closes the file, which is then whole; a run that is
killed leaves CSV, JSON lines and Arrow streams readable up to the last batch written, but a
Parquet or Arrow file without the footer that its readers need.
"""

from __future__ import annotations

import json
import math
import os
import sys
import time
from collections.abc import Callable
from concurrent.futures import Future, ThreadPoolExecutor
from contextlib import suppress
from pathlib import Path
from typing import IO, Any, Protocol

import numpy as np
import pyarrow as pa
import pyarrow.ipc as pa_ipc
import pyarrow.parquet as pa_parquet

from .. import _batch
from ..config.formats import OUTPUT_FORMAT_OF_ENDING, STDOUT
from ..errors import OutputError
from .arrays import arrow_of, as_numpy, texts_of

BATCH_ROWS = 1 << 16
FLUSH_SECONDS = 1.0


class TableWriter(Protocol):
    """Writes Arrow tables of rows, one after another, to one destination."""

    def write(self, table: pa.Table) -> None: ...

    def close(self) -> None: ...

    def abandon(self) -> int | None:
        """After a failed or interrupted write: closes what it can without raising, a CSV or
        JSON lines file cut back to the end of its last whole table. The rows the destination
        then holds, where it cannot be told otherwise (a Parquet or Arrow file, closed whole
        whatever the interrupted write left); None: those of the whole tables."""
        ...


def open_writer(
    destination: str, schema: pa.Schema, stdout: IO[bytes] | None = None
) -> TableWriter:
    """A writer of tables of `schema` to `destination` (see output_problem); "-" writes to
    `stdout`, by default sys.stdout's bytes. OSError when it cannot be opened."""
    if destination == STDOUT:
        return _CsvWriter(stdout or sys.stdout.buffer, schema, owned=False)
    kind = OUTPUT_FORMAT_OF_ENDING[Path(destination).suffix.lower()]
    return WRITERS[kind](destination, schema)


def _text_file(destination: str) -> IO[bytes]:
    return open(destination, "wb")  # noqa: SIM115 (closed by the writer)


class _ArrowWriter:
    """A Parquet or Arrow IPC file: one that a failed write leaves has no footer.

    Each table is encoded and written on a thread of the writer's own while the run makes the
    next rows (pyarrow writes without the interpreter lock): one table in flight at most, and a
    write's error raised by the next write or by close. The file is closed only once the write
    in flight has ended, even when an interrupt comes meanwhile."""

    def __init__(
        self,
        writer: pa_parquet.ParquetWriter | pa_ipc.RecordBatchFileWriter,
        path: str,
        kind: str,
    ) -> None:
        self.writer = writer
        self.path = path
        self.kind = kind
        self._thread = ThreadPoolExecutor(1, thread_name_prefix="pipeline-writer")
        self._in_flight: Future[None] | None = None
        self._rows = 0  # of the tables written whole

    def write(self, table: pa.Table) -> None:
        self._finish()
        self._in_flight = self._thread.submit(self._write, table)

    def _write(self, table: pa.Table) -> None:
        self.writer.write_table(table)
        self._rows += table.num_rows

    def close(self) -> None:
        try:
            self._finish()
        finally:
            interrupt = self._settle()
            self.writer.close()
            self._thread.shutdown()
        if interrupt is not None:
            raise interrupt

    def abandon(self) -> int | None:
        interrupt = self._settle()
        self._thread.shutdown()
        try:
            self.writer.close()
            if self.kind == "parquet":
                return int(pa_parquet.ParquetFile(self.path).metadata.num_rows)
            if self.kind == "arrow":
                return int(pa_ipc.open_file(self.path).read_all().num_rows)
            return int(sum(batch.num_rows for batch in pa_ipc.open_stream(self.path)))
        except (OSError, pa.ArrowException):
            return self._rows  # a file its readers cannot open: the tables written whole
        finally:
            if interrupt is not None:
                raise interrupt

    def _finish(self) -> None:
        """Waits for the write in flight; raises its error. An interrupt meanwhile leaves it in
        flight, for _settle."""
        in_flight = self._in_flight
        if in_flight is None:
            return
        try:
            in_flight.result()
        finally:
            if in_flight.done():
                self._in_flight = None

    def _settle(self) -> KeyboardInterrupt | None:
        """Waits for the write in flight, whatever it raised, through any interrupt that comes
        meanwhile (returned, to be raised once the file is closed): a file closed under a write
        would be neither."""
        in_flight, self._in_flight = self._in_flight, None
        interrupt = None
        while in_flight is not None:
            try:
                in_flight.exception()
                break
            except KeyboardInterrupt as stop:
                interrupt = stop
        return interrupt


class _TextStream:
    """A text format's stream, each table flushed as it is written; a file of our own (not
    standard output) is cut back to the end of its last whole table when a write fails."""

    def __init__(self, stream: IO[bytes], owned: bool) -> None:
        self.stream = stream
        self.owned = owned
        self.whole = 0  # bytes of the file up to its last whole table

    def written(self) -> None:
        self.stream.flush()
        if self.owned:
            self.whole = self.stream.tell()

    def abandon(self) -> int | None:
        if not self.owned:
            return None  # standard output: what reached it cannot be taken back
        descriptor = os.dup(self.stream.fileno())
        try:
            with suppress(OSError):
                self.stream.close()  # the bytes it still held are cut away below
            with suppress(OSError):
                os.ftruncate(descriptor, self.whole)
        finally:
            os.close(descriptor)
        return None


class _CsvWriter(_TextStream):
    """CSV, a header line and then the rows, each batch flushed as it is written: the text that
    csv_sink writes to a new file of the same rows (_batch.csv_lines, as the batch path's
    csv_sink files are written), fields quoted only where they must be, floats as Python writes
    them, timestamps in ISO 8601 to their unit's digits with their zone's offset."""

    def __init__(self, stream: IO[bytes], schema: pa.Schema, owned: bool) -> None:
        super().__init__(stream, owned)
        self.stream.write(_batch.csv_header(schema.names))
        self.written()

    def write(self, table: pa.Table) -> None:
        if table.num_rows:
            self.stream.write(_batch.csv_lines([_csv_column(c) for c in table.columns]))
        self.written()

    def close(self) -> None:
        self.stream.flush()
        if self.owned:
            self.stream.close()


def _csv_column(column: pa.ChunkedArray) -> pa.Array:
    """A column as csv_lines takes it, for the text csv_sink writes of each value: int64,
    float64, texts and timestamps as they are, other integers and floats as those, and any
    other value (a null too) as its str()."""
    array = column.chunk(0) if column.num_chunks == 1 else column.combine_chunks()
    kind = array.type
    if not array.null_count:
        if kind in (pa.int64(), pa.float64()) or pa.types.is_timestamp(kind):
            return array
        if pa.types.is_string(kind) or pa.types.is_large_string(kind):
            return array
        if pa.types.is_dictionary(kind) and pa.types.is_string(kind.value_type):
            return array
        if pa.types.is_integer(kind) and kind != pa.uint64():
            return arrow_of(as_numpy(array, kind.to_pandas_dtype()).astype(np.int64))
        if pa.types.is_floating(kind) and kind != pa.float16():
            return arrow_of(as_numpy(array, kind.to_pandas_dtype()).astype(np.float64))
    return texts_of([str(value) for value in array.to_pylist()])


def iso_texts(times: pa.ChunkedArray) -> pa.ChunkedArray:
    # Imported here: pyarrow's compute functions take a while to load, and most runs write no
    # timestamps to a broker.
    import pyarrow.compute as pc

    zoned = times.type.tz is not None
    texts = pc.strftime(times, "%Y-%m-%dT%H:%M:%S" + ("%z" if zoned else ""))
    if zoned:  # +0100 as +01:00
        texts = pc.replace_substring_regex(texts, r"([+-]\d\d)(\d\d)$", r"\1:\2")
    return texts


class _JsonLinesWriter(_TextStream):
    """One JSON object a line; floats as Python writes them (exactly the double), NaN and the
    infinities as null, which JSON has no number for."""

    def __init__(self, stream: IO[bytes]) -> None:
        super().__init__(stream, owned=True)

    def write(self, table: pa.Table) -> None:
        lines = (json.dumps(_json_row(row), default=str) for row in table.to_pylist())
        self.stream.write("".join(line + "\n" for line in lines).encode())
        self.written()

    def close(self) -> None:
        self.stream.close()


def _json_row(row: dict[str, Any]) -> dict[str, Any]:
    return {
        name: None if isinstance(value, float) and not math.isfinite(value) else value
        for name, value in row.items()
    }


class RowOutput:
    """Rows gathered into Arrow batches and written to a destination; the column types are
    those of the first rows. Opened at the first write, so that a run that writes no row leaves
    an existing file as it is.

    A write the system refuses (a full disk, standard output's reader gone) raises OutputError
    naming the destination and the system's reason, and so does every use after it; `written`
    stays the rows of the whole batches the destination holds."""

    def __init__(
        self, destination: str, stdout: IO[bytes] | None = None, live: bool = False
    ) -> None:
        self.destination = destination
        self.stdout = stdout
        self.live = live  # a live input's rows are written as they come
        self.tables: list[pa.Table] = []
        self.pending = 0  # rows in them
        self.written = 0
        self.schema: pa.Schema | None = None
        self.writer: TableWriter | None = None
        self.closed = False
        self.failure: OutputError | None = None
        self.last_write = time.monotonic()

    @property
    def where(self) -> str:
        return "standard output" if self.destination == STDOUT else self.destination

    def write_table(self, table: pa.Table) -> int:
        """Takes a table of rows after those gathered; returns its rows."""
        if self.failure is not None:
            raise self.failure
        if self.closed:
            raise OutputError(f"{self.where}: written to after it was closed")
        self.tables.append(table)
        rows: int = table.num_rows
        self.pending += rows
        self._when_due()
        return rows

    def _when_due(self) -> None:
        due = self.pending >= BATCH_ROWS or time.monotonic() - self.last_write >= FLUSH_SECONDS
        if due or self.live:
            self.flush()

    def flush(self) -> None:
        """Writes what was gathered as one batch (a Parquet row group)."""
        if self.failure is not None:
            raise self.failure
        if not self.tables:
            return
        schema = self.schema or self.tables[0].schema
        try:
            table = pa.concat_tables(
                [part if part.schema == schema else part.cast(schema) for part in self.tables]
            )
        except (pa.ArrowException, ValueError) as error:
            text = " ".join(str(error).split())
            raise OutputError(
                f"{self.where}: rows that do not fit the columns of the first rows: {text}"
            ) from None
        self.tables = []
        self.pending = 0
        try:
            if self.writer is None:
                self.schema = schema
                self.writer = open_writer(self.destination, schema, self.stdout)
            self.writer.write(table)
        except OSError as error:
            raise self._failed(error) from None
        except BaseException:
            # Interrupted part way (Ctrl-C): what the destination holds whole is all it gets.
            self.closed = True
            writer, self.writer = self.writer, None
            if writer is not None:
                held = writer.abandon()
                self.written = self.written if held is None else held
            raise
        self.written += table.num_rows
        self.last_write = time.monotonic()

    def _failed(self, error: OSError) -> OutputError:
        """The failure of a write the system refused; the destination is given up."""
        reason = os.strerror(error.errno) if error.errno else (error.strerror or str(error))
        self.failure = OutputError(f"cannot write {self.where}: {reason}", error.errno)
        self.tables = []
        writer, self.writer = self.writer, None
        if writer is not None:
            held = writer.abandon()
            self.written = self.written if held is None else held
        return self.failure

    def close(self) -> None:
        """Writes the rows gathered and closes the destination (a Parquet or Arrow file gets its
        footer); once, and quietly after a failed write (which was raised already)."""
        if self.closed or self.failure is not None:
            self.closed = True
            return
        try:
            self.flush()
        finally:
            self.closed = True
            writer, self.writer = self.writer, None
            if writer is not None:
                try:
                    writer.close()
                except OSError as error:
                    self.writer = writer
                    raise self._failed(error) from None


def _repeating(schema: pa.Schema) -> list[str]:
    """The columns a Parquet file keeps as dictionaries: the texts (the key), whose values
    repeat down the rows where a key has more than a row or two. Not the numbers: `sample`, `n`
    and the times seldom repeat within a row group, so that their dictionaries fill and are
    given up part way, which cost the writer half its time for 1,000,000 keys of a row each and
    made no file smaller by much; nor the figures, whose dictionaries cost three times the
    plain values and make the file larger."""
    return [field.name for field in schema if pa.types.is_string(field.type)]


# The writer of each output format (config.formats names their endings), made from the
# destination and the rows' schema.
WRITERS: dict[str, Callable[[str, pa.Schema], TableWriter]] = {
    "parquet": lambda path, schema: _ArrowWriter(
        pa_parquet.ParquetWriter(path, schema, use_dictionary=_repeating(schema)), path, "parquet"
    ),
    "arrow": lambda path, schema: _ArrowWriter(pa_ipc.new_file(path, schema), path, "arrow"),
    "arrows": lambda path, schema: _ArrowWriter(pa_ipc.new_stream(path, schema), path, "arrows"),
    "jsonl": lambda path, schema: _JsonLinesWriter(_text_file(path)),
    "csv": lambda path, schema: _CsvWriter(_text_file(path), schema, owned=True),
}
