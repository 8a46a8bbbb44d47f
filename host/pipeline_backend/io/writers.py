"""Row outputs: the rows a pipeline's csv_sink step writes, sent to the destination that --output
(or output = "..." at the top of a pipeline file) names, in place of the step's own CSV file.

A file's format is its name's ending: Parquet (.parquet), Arrow IPC (.arrow and .feather as the
file format, .arrows as the stream format), JSON lines (.jsonl, .ndjson) or CSV (.csv); "-" is
CSV on standard output. Rows are gathered into Arrow batches and written with pyarrow, a batch
at a time: every BATCH_ROWS rows, or once FLUSH_SECONDS passed since the last write; a live
input's (standard input's) rows as they are made. A run that stops (a failure, Ctrl-C) closes the
file, which is then whole; a run that is killed leaves CSV, JSON lines and Arrow streams
readable up to the last batch written, but a Parquet or Arrow file without the footer that its
readers need.
"""

from __future__ import annotations

import json
import math
import sys
import time
from pathlib import Path
from typing import IO, Any, Protocol

import pyarrow as pa
import pyarrow.csv as pa_csv
import pyarrow.ipc as pa_ipc
import pyarrow.parquet as pa_parquet

from ..config.formats import OUTPUT_FORMAT_OF_ENDING, STDOUT
from ..errors import OutputError

BATCH_ROWS = 1 << 16
FLUSH_SECONDS = 1.0


class TableWriter(Protocol):
    """Writes Arrow tables of rows, one after another, to one destination."""

    def write(self, table: pa.Table) -> None: ...

    def close(self) -> None: ...


def open_writer(
    destination: str, schema: pa.Schema, stdout: IO[bytes] | None = None
) -> TableWriter:
    """A writer of tables of `schema` to `destination` (see output_problem); "-" writes to
    `stdout`, by default sys.stdout's bytes."""
    if destination == STDOUT:
        return _CsvWriter(stdout or sys.stdout.buffer, schema, close=False)
    kind = OUTPUT_FORMAT_OF_ENDING[Path(destination).suffix.lower()]
    try:
        writer: TableWriter
        if kind == "parquet":
            writer = pa_parquet.ParquetWriter(destination, schema)
            return writer
        if kind == "arrow":
            writer = pa_ipc.new_file(destination, schema)
            return writer
        if kind == "arrows":
            writer = pa_ipc.new_stream(destination, schema)
            return writer
        stream = open(destination, "wb")  # noqa: SIM115 (closed by the writer)
    except OSError as error:
        raise OutputError(f"cannot write {destination}: {error.strerror or error}") from None
    if kind == "jsonl":
        return _JsonLinesWriter(stream)
    return _CsvWriter(stream, schema, close=True)


class _CsvWriter:
    """CSV, a header line and then the rows, each batch flushed as it is written. Timestamps are
    written as csv_sink writes them: ISO 8601 to their unit's digits, with their zone's offset."""

    def __init__(self, stream: IO[bytes], schema: pa.Schema, close: bool) -> None:
        self.stream = stream
        self.times = [i for i, field in enumerate(schema) if pa.types.is_timestamp(field.type)]
        for i in self.times:
            schema = schema.set(i, schema.field(i).with_type(pa.string()))
        self.writer = pa_csv.CSVWriter(stream, schema)
        self.owned = close

    def write(self, table: pa.Table) -> None:
        for i in self.times:
            table = table.set_column(i, table.field(i).name, iso_texts(table.column(i)))
        self.writer.write_table(table)
        self.stream.flush()

    def close(self) -> None:
        self.writer.close()
        self.stream.flush()
        if self.owned:
            self.stream.close()


def iso_texts(times: pa.ChunkedArray) -> pa.ChunkedArray:
    # Imported here: pyarrow's compute functions take a while to load, and most runs write no
    # timestamps to an --output file.
    import pyarrow.compute as pc

    zoned = times.type.tz is not None
    texts = pc.strftime(times, "%Y-%m-%dT%H:%M:%S" + ("%z" if zoned else ""))
    if zoned:  # +0100 as +01:00
        texts = pc.replace_substring_regex(texts, r"([+-]\d\d)(\d\d)$", r"\1:\2")
    return texts


class _JsonLinesWriter:
    """One JSON object a line; floats as Python writes them (exactly the double), NaN and the
    infinities as null, which JSON has no number for."""

    def __init__(self, stream: IO[bytes]) -> None:
        self.stream = stream

    def write(self, table: pa.Table) -> None:
        lines = (json.dumps(_json_row(row), default=str) for row in table.to_pylist())
        self.stream.write("".join(line + "\n" for line in lines).encode())
        self.stream.flush()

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
    an existing file as it is."""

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
        self.last_write = time.monotonic()

    def write_table(self, table: pa.Table) -> int:
        """Takes a table of rows after those gathered; returns its rows."""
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
        if not self.tables:
            return
        if self.schema is None:
            self.schema = self.tables[0].schema
            self.writer = open_writer(self.destination, self.schema, self.stdout)
        if self.writer is None:
            raise OutputError(f"{self.destination}: written to after it was closed")
        try:
            table = pa.concat_tables(
                [
                    part if part.schema == self.schema else part.cast(self.schema)
                    for part in self.tables
                ]
            )
        except (pa.ArrowException, ValueError) as error:
            text = " ".join(str(error).split())
            raise OutputError(
                f"{self.destination}: rows that do not fit the columns of the first rows: {text}"
            ) from None
        self.tables = []
        self.pending = 0
        self.writer.write(table)
        self.written += table.num_rows
        self.last_write = time.monotonic()

    def close(self) -> None:
        """Writes the rows gathered and closes the destination (a Parquet or Arrow file gets its
        footer)."""
        try:
            self.flush()
        finally:
            writer, self.writer = self.writer, None
            if writer is not None:
                writer.close()
