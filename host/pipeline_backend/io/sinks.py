"""Sinks: where a run's rows go in place of the csv_sink steps' own files, behind one interface.

Every engine hands a Sink the rows of a csv_sink step as Arrow tables of typed columns (the key
as text, `sample` and `n` as int64, the figures as float64, the time in the input's own type).
A Sink is opened before the input (a broker is connected first), takes tables with `write`,
which returns the rows it took, and is closed once with whether the run succeeded. It counts
the rows it wrote (`rows`: those its destination holds whole, or the broker was handed) and
says so in one phrase (`note`), for the summary and for the message of a run that failed or was
stopped part way. A Sink that cannot write raises OutputError, saying why; the caller adds the
note.

The csv_sink steps' files themselves are written by the engines (natively on the batch path,
through the op otherwise): a run without a Sink writes them.
"""

from __future__ import annotations

from pathlib import Path
from typing import IO, Protocol

import pyarrow as pa

from ..config.formats import STDOUT, is_uri, local_path
from ..config.model import Broker, Input
from ..errors import OutputError, counted
from .broker_sink import Publisher
from .writers import RowOutput, iso_texts


class Sink(Protocol):
    """Takes the rows of a run's csv_sink steps."""

    # As messages name it.
    name: str
    # Whether each table is to be written as it comes (a live input's rows), not gathered.
    live: bool

    def open(self) -> None: ...

    def write(self, table: pa.Table) -> int: ...

    def close(self, ok: bool) -> None: ...

    @property
    def rows(self) -> int:
        """Rows written so far."""
        ...

    def note(self) -> str:
        """The rows written, for a message: "N row(s) written to NAME"."""
        ...

    def summary(self) -> str:
        """One line on what was written, for the summary."""
        ...


class FileSink:
    """Rows written to a file in the format its name's ending says, or CSV on standard output
    ("-"); the file is opened at the first row, so a run that writes none leaves it as it is.
    A local file's missing folders are made at the first row too, as csv_sink makes them."""

    def __init__(self, destination: str, stdout: IO[bytes] | None = None, live: bool = False):
        self.name = destination
        self.live = live
        self._output = RowOutput(destination, stdout, live=live)
        self._folder = _local_folder(destination)

    def open(self) -> None:
        pass

    def write(self, table: pa.Table) -> int:
        if self._folder is not None and table.num_rows:
            try:
                self._folder.mkdir(parents=True, exist_ok=True)
            except FileExistsError:
                problem = f"cannot write {self.name}: {self._folder} is not a directory"
                raise OutputError(problem) from None
            except OSError as error:
                reason = error.strerror or str(error)
                raise OutputError(
                    f"cannot write {self.name}: cannot make {self._folder}: {reason}", error.errno
                ) from None
            self._folder = None
        return self._output.write_table(table)

    def close(self, ok: bool) -> None:
        self._output.close()

    @property
    def rows(self) -> int:
        return self._output.written

    @property
    def to_stdout(self) -> bool:
        return self.name == STDOUT

    def note(self) -> str:
        return f"{self.rows} row(s) written to {self._output.where}"

    def summary(self) -> str:
        return f"output: {self.name} ({counted(self.rows, 'row')})"


def _local_folder(destination: str) -> Path | None:
    """The folder a local output file goes into; None for standard output or another file
    system's URI."""
    if destination == STDOUT:
        return None
    local = local_path(destination) if is_uri(destination) else destination
    return None if local is None else Path(local).parent


class BrokerSink:
    """Rows published, each a JSON object, on PREFIX/KEY of a broker (PREFIX alone without a
    key); connected when opened, and closed once the broker has acknowledged every row."""

    live = True

    def __init__(self, broker: Broker, spec: Input) -> None:
        """Rows keyed by `spec`'s key column; a key that cannot be part of a topic is skipped, or
        ends the run where the input's bad messages do (a broker's input, bad = "error")."""
        self.name = broker.url
        strict = spec.mqtt is not None and spec.mqtt.bad == "error"
        self._publisher = Publisher(broker, spec.key, strict)
        self._open = False

    def open(self) -> None:
        self._publisher.open()
        self._open = True

    def write(self, table: pa.Table) -> int:
        columns = {}
        for name, column in zip(table.column_names, table.columns, strict=True):
            if pa.types.is_timestamp(column.type):
                column = iso_texts(column)  # as csv_sink and the CSV output write them
            columns[name] = column.to_pylist()
        return self._publisher.write_columns(columns)

    def close(self, ok: bool) -> None:
        """Waits for the broker's acknowledgements when the run succeeded; closes once."""
        if self._open:
            self._open = False
            self._publisher.close(wait=ok)

    @property
    def rows(self) -> int:
        return self._publisher.published

    def note(self) -> str:
        return f"{self.rows} row(s) published to {self.name}"

    def summary(self) -> str:
        skipped = self._publisher.skipped
        if skipped:
            keys = self._publisher.bad_keys
            return (
                f"mqtt: {counted(self.rows, 'row')} published to {self.name}/KEY; "
                f"{counted(skipped, 'row')} of {counted(keys, 'key')} skipped (keys that cannot "
                "be part of a topic)"
            )
        return f"mqtt: {counted(self.rows, 'row')} published to {self.name}/KEY"


class Collector:
    """Rows kept in memory, as one table (the Python API's collect=True)."""

    live = False

    def __init__(self, name: str) -> None:
        self.name = name
        self.tables: list[pa.Table] = []
        self._rows = 0

    def open(self) -> None:
        pass

    def write(self, table: pa.Table) -> int:
        self.tables.append(table)
        self._rows += table.num_rows
        return int(table.num_rows)

    def close(self, ok: bool) -> None:
        pass

    def whole(self) -> pa.Table | None:
        """The rows as one table (None for none), each column in one piece, made a column at a
        time with each column's pieces let go as it is made: the rows are held about once, not
        twice. The tables written are gone after it."""
        tables, self.tables = self.tables, []
        if not tables:
            return None
        names = tables[0].column_names
        columns = []
        for name in names:
            pieces = [piece for table in tables for piece in table.column(name).chunks]
            columns.append(pa.chunked_array(pieces, tables[0].schema.field(name).type))
            columns[-1] = columns[-1].combine_chunks()
            del pieces
            tables = [table.drop_columns([name]) for table in tables]
        return pa.table(columns, names=names)

    @property
    def rows(self) -> int:
        return self._rows

    def note(self) -> str:
        return f"{self.rows} row(s) collected"

    def summary(self) -> str:
        return f"{self.name}: {counted(self.rows, 'row')} collected"
