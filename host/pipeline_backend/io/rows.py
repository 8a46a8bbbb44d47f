"""Rows as the ops engine makes them, one dict a row, turned into the Arrow tables that every
output takes."""

from __future__ import annotations

from typing import Any

import pyarrow as pa

from ..errors import OutputError, one_line
from .times import Timestamp


def table_of_rows(rows: list[dict[str, Any]], schema: pa.Schema | None, name: str) -> pa.Table:
    """The rows (all of one set of names) as a table of `schema`, else of the types of the
    first row; a timestamp of the input keeps its ticks and its column's type. Raises
    OutputError, naming the output `name`, for a row that does not fit."""
    try:
        table = pa.Table.from_pylist(_ticks_of(rows), schema=schema)
        return _typed_times(table, rows[0])
    except (pa.ArrowException, TypeError, ValueError, OverflowError) as error:
        raise OutputError(
            f"{name}: a row does not fit the columns of the first rows: {one_line(error)}"
        ) from None


def with_input_keys(table: pa.Table, key: str | None, key_type: pa.DataType | None) -> pa.Table:
    """The table with its key column in the input's integer type, `key_type`, where the input's
    keys were integers: within a run a key is text, the name of its stream."""
    if key is None or key_type is None or key not in table.column_names:
        return table
    at = table.column_names.index(key)
    return table.set_column(at, key, table.column(at).cast(key_type))


def check_names(row: dict[str, Any]) -> None:
    """Raises ValueError, as csv_sink does, for a row that names a column twice: as text and
    as its UTF-8 bytes, which a table's column names both become."""
    seen = set()
    for key in row:
        name = key.decode("utf-8", "surrogateescape") if isinstance(key, bytes) else key
        if name in seen:
            raise ValueError(f"the row names the column {name!r} twice")
        seen.add(name)


def _ticks_of(rows: list[dict[str, Any]]) -> list[dict[str, Any]]:
    """The rows with the input's timestamps as their ticks, which datetimes would round to the
    microsecond and type as microseconds."""
    names = [name for name, value in rows[0].items() if isinstance(value, Timestamp)]
    if not names:
        return rows
    return [
        row | {name: row[name].ticks for name in names if isinstance(row.get(name), Timestamp)}
        for row in rows
    ]


def _typed_times(table: pa.Table, first: dict[str, Any]) -> pa.Table:
    """The table with the ticks of timestamps typed as their input column was."""
    for name, value in first.items():
        if isinstance(value, Timestamp) and table.schema.field(name).type != value.kind:
            index = table.schema.get_field_index(name)
            table = table.set_column(index, name, table.column(name).cast(value.kind))
    return table
