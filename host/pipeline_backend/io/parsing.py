"""Parsing a CSV file on two threads, into the batches pyarrow's streaming reader makes.

The streaming reader parses one block at a time on one thread: it reads the file in pieces of
`block_size` bytes and parses, as one batch, what lies between the last line end of one piece
and the last line end of the next (values holding a line end are not read). Those blocks depend
on nothing but the bytes, so they are cut here the same way and parsed, with the header line put
in front and the column types the streaming reader chose, by a pool of threads, up to AHEAD of
them at a time; the batches come out in file order. So the rows, the batches and a failure's
place are the streaming reader's, and memory stays bounded.
"""

from __future__ import annotations

import os
import re
from collections import deque
from collections.abc import Callable, Iterator
from concurrent.futures import Future, ThreadPoolExecutor
from typing import BinaryIO

import pyarrow as pa
import pyarrow.csv as pa_csv

THREADS = 2
AHEAD = 4  # blocks parsed or being parsed, at most, beyond the one being handed on
_ROW_NUMBER = re.compile(r"Row #(\d+): ")
STRADDLING = "straddling object straddles two block boundaries (try to increase block size?)"


class ParallelCsv:
    """A CSV file's batches parsed by THREADS threads; `position()` is the bytes handed on."""

    def __init__(
        self,
        path: str,
        schema: pa.Schema,
        block_size: int,
        convert_options: pa_csv.ConvertOptions,
    ) -> None:
        self.path = path
        self.block_size = block_size
        # The streaming reader's choice of types, for every block.
        convert_options.column_types = {field.name: field.type for field in schema}
        self.convert_options = convert_options
        self.done = 0
        self.rows = 0  # the data rows handed on

    def position(self) -> int:
        return self.done

    def batches(self) -> Iterator[pa.RecordBatch]:
        pending: deque[tuple[Future[list[pa.RecordBatch]], int]] = deque()
        with open(self.path, "rb") as stream, ThreadPoolExecutor(THREADS) as pool:
            try:
                for text, end in self._blocks(stream):
                    pending.append((pool.submit(self._parse, text), end))
                    if len(pending) > AHEAD:
                        yield from self._hand_on(*pending.popleft())
                while pending:
                    yield from self._hand_on(*pending.popleft())
            finally:
                for future, _ in pending:
                    future.cancel()

    def _hand_on(self, future: Future[list[pa.RecordBatch]], end: int) -> Iterator[pa.RecordBatch]:
        try:
            batches = future.result()
        except pa.ArrowInvalid as error:
            # The block's parser counts rows from the header line put in front of it; the
            # streaming reader counts them from the file's start.
            text = _ROW_NUMBER.sub(lambda row: f"Row #{self.rows + int(row[1])}: ", str(error))
            raise pa.ArrowInvalid(text) from None
        self.done = end
        for batch in batches:
            self.rows += batch.num_rows
            yield batch

    def _blocks(self, stream: BinaryIO) -> Iterator[tuple[memoryview, int]]:
        """Each block's text, the header line in front, and the file offset where it ends. The
        file is read straight into the block's buffer, behind the header line and the carried
        part line: nothing is copied but those."""
        header = b""
        carry = b""
        offset = 0
        while True:
            start = len(header) + len(carry)
            block = bytearray(start + self.block_size)
            view = memoryview(block)
            view[: len(header)] = header
            view[len(header) : start] = carry
            end = start + _read_into(stream, view[start:])
            if end == len(header):
                return
            full = end - start == self.block_size
            cut = end
            if full:
                cut = max(
                    block.rfind(b"\n", len(header), end), block.rfind(b"\r", len(header), end)
                )
                cut += 1
                if cut <= start:
                    raise pa.ArrowInvalid(STRADDLING)
            carry = bytes(view[cut:end])
            offset += cut - len(header)
            if not header:
                line = block.find(b"\n", 0, cut)
                line = block.find(b"\r", 0, cut) if line < 0 else line
                header = bytes(view[: line + 1 if line >= 0 else cut])
            yield view[:cut], offset
            if not full and not carry:
                return

    def _parse(self, text: memoryview) -> list[pa.RecordBatch]:
        options = pa_csv.ReadOptions(use_threads=False, block_size=max(len(text) + 1, 1 << 10))
        reader = pa_csv.open_csv(
            pa.py_buffer(text), read_options=options, convert_options=self.convert_options
        )
        return list(reader)


def _read_into(stream: BinaryIO, view: memoryview) -> int:
    """Fills `view` from the stream, short only at its end; returns the bytes read."""
    done = 0
    while done < len(view):
        got = stream.readinto(view[done:])  # type: ignore[attr-defined]
        if not got:
            break
        done += got
    return done


def parallel_csv(
    path: str, schema: pa.Schema, block_size: int, convert_options: pa_csv.ConvertOptions
) -> tuple[Iterator[pa.RecordBatch], Callable[[], int]] | None:
    """The file's batches and how far they got, parsed on THREADS threads; None for a file of
    a few blocks, which one thread parses as soon."""
    if os.path.getsize(path) < 4 * block_size:
        return None
    reader = ParallelCsv(path, schema, block_size, convert_options)
    return reader.batches(), reader.position
