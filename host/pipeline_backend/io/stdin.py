"""Standard input as a live Source: whatever whole lines have arrived are parsed and passed on
at once, so that a row reaches the output while the stream is still open. CSV and JSON lines
are read a run of whole lines at a time, an Arrow stream a record batch at a time; either
through the input's codec when it names one."""

from __future__ import annotations

import io
import os
from collections.abc import Callable, Iterator
from functools import partial
from typing import IO, Any

import pyarrow as pa
import pyarrow.csv as pa_csv
import pyarrow.ipc as pa_ipc
import pyarrow.json as pa_json

from ..config.formats import NO_COMPRESSION
from ..config.model import Input
from ..errors import PipelineError
from .columns import check_columns
from .source import Source
from .text_formats import (
    JsonTimes,
    csv_convert_options,
    csv_read_options,
    header_names,
    json_batches,
    json_parse_options,
    json_time_type,
    read_block,
)

NAME = "standard input"


def open_stdin(spec: Input, stdin: IO[bytes] | None) -> Source:
    """Standard input, as it arrives; through the input's codec when it names one (a block of
    bytes is then parsed once it is decompressed whole)."""
    if stdin is None:
        raise PipelineError("standard input is closed (input.path is '-')")
    codec = spec.compression if spec.compression != NO_COMPRESSION else None
    stream: Any = stdin
    read: Callable[[int], bytes] = partial(os.read, stdin.fileno())
    if codec is not None:
        stream = pa.CompressedInputStream(pa.PythonFile(stdin, mode="r"), codec)
        read = stream.read
    if spec.format == "arrow":
        return Source(spec, NAME, _arrow_stream(spec, stream))
    source = Source(spec, NAME, iter(()))
    source._raw = _live_text(spec, read, source)
    return source


def _arrow_stream(spec: Input, stdin: Any) -> Iterator[pa.RecordBatch]:
    reader = pa_ipc.open_stream(stdin)
    check_columns(spec, NAME, reader.schema.names)
    yield from reader


def _live_text(
    spec: Input, read: Callable[[int], bytes], source: Source
) -> Iterator[pa.RecordBatch]:
    """Batches of whatever whole lines have arrived, parsed as soon as they arrive. A last line
    without its line end (a producer stopped mid-line) is dropped and counted in
    `source.unended`: it may be a value cut short."""
    csv_header = spec.format == "csv"
    header = b""
    times = None
    lines = _WholeLines(read, quoted=spec.format == "csv")
    for piece in lines:
        if spec.format == "jsonl" and spec.time and times is None:
            times = json_time_type(spec, piece)
        if csv_header and not header:
            header, _, piece = piece.partition(b"\n")
            header += b"\n"
            found = (
                header_names(NAME, pa_csv.read_csv, io.BytesIO(header)) if header.strip() else []
            )
            check_columns(spec, NAME, found)
            if not piece:
                continue
        yield from json_batches(spec, times, _parse_piece(spec, header + piece, times).to_batches())
    source.unended = lines.unended


def _parse_piece(spec: Input, data: bytes, times: JsonTimes | None) -> pa.Table:
    if spec.format == "jsonl" and spec.column is not None:
        options = pa_json.ReadOptions(use_threads=False, block_size=max(len(data), 1))
        return pa_json.read_json(
            io.BytesIO(data),
            read_options=options,
            parse_options=json_parse_options(spec, times),
        )
    read_options = csv_read_options(spec)
    read_options.block_size = max(len(data), 1)
    return pa_csv.read_csv(
        io.BytesIO(data), read_options=read_options, convert_options=csv_convert_options(spec)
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
            data = read_block(self.read)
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
