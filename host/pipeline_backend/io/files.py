"""Files as a Source: one file, a directory or a glob of them, local or at a URI, in Parquet,
Arrow, CSV or JSON lines, compressed or not.

Files are read with pyarrow's batch readers (Parquet and Arrow read only the columns the
pipeline names), so that the command may read them ahead on a thread of their own (read_ahead)
and parsing overlaps the ops. The files of a directory or glob are read one after another as one
input; a key may come from each file's folder (hive style, KEY=VALUE) or its name (key_from).
"""

from __future__ import annotations

import os
from collections.abc import Callable, Iterator
from dataclasses import replace
from pathlib import PurePosixPath
from typing import Any

import pyarrow as pa
import pyarrow.csv as pa_csv
import pyarrow.ipc as pa_ipc
import pyarrow.json as pa_json
import pyarrow.parquet as pa_parquet

from ..config.formats import FORMAT_OF_SUFFIX, NO_COMPRESSION, LocationError, suffixes
from ..config.model import Input
from ..errors import InputError, PipelineError
from .arrays import TEXT, constant_key
from .columns import check_columns, columns_of
from .locations import Location, list_files, open_uri, partition_of
from .parsing import parallel_csv
from .source import Batch, Source
from .text_formats import (
    at_row,
    csv_convert_options,
    csv_read_options,
    guarded,
    header_names,
    json_batches,
    json_parse_options,
    json_read_options,
    json_time_type,
    read_block,
    reader_message,
)

PARQUET_BATCH_ROWS = 1 << 16
KEY_SCAN_ROWS = 1 << 20  # rows of the key column alone, read at a time to resume


def open_files(spec: Input, first_row: int = 1) -> Source:
    """The input's file, or the files of its directory or glob, from row `first_row` on (a
    Parquet file only: the rows before it are not read); raises PipelineError when it is
    missing, unreadable or lacks a column."""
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
    for location in locations:
        if spec.key is not None and location.partition.get(spec.key) == "":
            # As an empty key in a column is refused: a missing key is an error in every source.
            raise PipelineError(
                f"{location.name}: column {spec.key!r} has no value (the {spec.key}= folder "
                "above it names none)"
            )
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
            # The rows before this file's, and those skipped for a missing value.
            before, skipped = self.rows_read, self.skipped_nulls
            for batch in inner.batches():
                count = len(batch.values)
                keys = batch.keys
                if value is not None:
                    if constant is None or len(constant) < count:
                        constant = constant_key(value, count)
                    keys = constant.slice(0, count)
                first_row = before + batch.first_row
                key_type = batch.key_type if value is None else None
                yield replace(
                    batch, first_row=first_row, keys=keys, source=self.name, key_type=key_type
                )
                self.rows_read = first_row + count - 1
                self.skipped_nulls = skipped + inner.skipped_nulls
            self.rows_read = before + inner.rows_read
            self.skipped_nulls = skipped + inner.skipped_nulls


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
        return READERS[spec.format](spec, location, first_row)
    except FileNotFoundError:
        raise failure(f"input file not found: {name}") from None
    except IsADirectoryError:
        raise failure(f"input is a directory: {name}") from None
    except OSError as error:
        raise failure(f"cannot read input {name}: {error.strerror or error}") from None
    except pa.ArrowException as error:
        if spec.format in ("parquet", "arrow"):
            what = f"not a readable {spec.format} file"
            raise failure(f"{name}: {what}: {reader_message(error)}") from None
        # The CSV and JSON readers parse their first block as they open.
        header = 1 if spec.format == "csv" else 0
        raise InputError(at_row(name, reader_message(error), 0, header, True)) from None


def _random_access(location: Location) -> Any:
    if location.filesystem is None:
        return location.path
    return location.filesystem.open_input_file(location.path)


def _parquet_file(spec: Input, location: Location) -> pa_parquet.ParquetFile:
    """The file opened to read the key column as a dictionary, once it is known to be one
    column of single values: a nested one (struct, list) cannot be a key."""
    name = location.name
    reader = pa_parquet.ParquetFile(_random_access(location))
    check_columns(spec, name, reader.schema_arrow.names)
    if spec.key is None:
        return reader
    kind = reader.schema_arrow.field(spec.key).type
    if pa.types.is_nested(kind):
        raise PipelineError(f"{name}: column {spec.key!r} holds {kind}, which cannot be a key")
    if _many_keys(reader.metadata, spec.key):
        return reader
    return pa_parquet.ParquetFile(_random_access(location), read_dictionary=[spec.key])


def _many_keys(metadata: pa_parquet.FileMetaData, key: str) -> bool:
    """Whether the file's first row group holds many keys of few rows each: its key column's
    dictionary a large part of the column (a quarter or more of its bytes), over
    PARQUET_BATCH_ROWS rows at least. Such a column is read as plain text, which costs the reader
    less than a dictionary that it grows and hands on whole with each batch."""
    if metadata.num_row_groups == 0:
        return False
    group = metadata.row_group(0)
    names = [group.column(at).path_in_schema for at in range(group.num_columns)]
    if names.count(key) != 1 or group.num_rows < PARQUET_BATCH_ROWS:
        return False
    column = group.column(names.index(key))
    if not column.has_dictionary_page or column.dictionary_page_offset is None:
        return False
    dictionary = column.data_page_offset - column.dictionary_page_offset
    return bool(4 * dictionary >= column.total_compressed_size)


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
    for batch, starts_group in guarded(name, groups):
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
    # Read, not memory-mapped: a file cut short while it is read then fails in one line, where a
    # map's page past the file's new end would kill the process (SIGBUS).
    if location.filesystem is None:
        opened = pa.OSFile(location.path)
    else:
        opened = location.filesystem.open_input_file(location.path)
    try:
        file_reader = pa_ipc.open_file(opened)
    except pa.ArrowInvalid:
        opened.seek(0)  # not the random-access layout: an Arrow stream saved to a file
        stream_reader = pa_ipc.open_stream(opened)
        check_columns(spec, name, stream_reader.schema.names)
        return Source(spec, name, iter(stream_reader))
    names = file_reader.schema.names
    check_columns(spec, name, names)
    count = file_reader.num_record_batches
    # Only the named columns' bytes are read; the rows are counted from the first one's.
    fields = sorted({names.index(column) for column in columns_of(spec)})
    reader = pa_ipc.open_file(opened, options=pa_ipc.IpcReadOptions(included_fields=fields))
    counter = pa_ipc.open_file(opened, options=pa_ipc.IpcReadOptions(included_fields=fields[:1]))
    rows = sum(counter.get_batch(i).num_rows for i in range(count))
    batches = (reader.get_batch(i) for i in range(count))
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
        times = json_time_type(spec, read_block(reopened().read)) if spec.time else None
        json_reader = pa_json.open_json(
            reopened(),
            read_options=json_read_options(),
            parse_options=json_parse_options(spec, times),
        )
        return Source(spec, name, json_batches(spec, times, json_reader), raw.size(), raw.tell)
    reader = _open_csv(spec, name, reopened)
    # A local file of plain CSV is parsed on two threads (lines of bare JSON numbers are
    # read as CSV too, but have no header line to repeat; a compressed file is one stream).
    parallel = None
    if spec.format == "csv" and location.filesystem is None and location.compression is None:
        block_size = csv_read_options(spec).block_size
        options = csv_convert_options(spec)
        parallel = parallel_csv(location.path, reader.schema, block_size, options)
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
            read_options=csv_read_options(spec),
            convert_options=csv_convert_options(spec),
        )
    except pa.ArrowException as error:
        if "include_columns" not in str(error):
            raise
    # A named column is missing: say which columns there are.
    header = header_names(name, pa_csv.open_csv, reopened(), read_options=csv_read_options(spec))
    check_columns(spec, name, header)
    raise AssertionError("unreachable: a missing column was reported")


# The reader of each input format (config.formats names their endings), from a file's location
# and the input row to start at (Parquet alone can start part way; the others start at 1).
READERS: dict[str, Callable[[Input, Location, int], Source]] = {
    "parquet": _open_parquet,
    "arrow": lambda spec, location, first_row: _open_arrow_file(spec, location),
    "csv": lambda spec, location, first_row: _open_text_file(spec, location),
    "jsonl": lambda spec, location, first_row: _open_text_file(spec, location),
}
