"""Keyed chunking: batches of input rows in, full chunks of one key's samples out, in stream order.

Each key (or the whole input, when it has no key column) is a stream of its own that is cut into
chunks of `chunk_size` samples. A chunk is complete at its last sample, and chunks are handed on
in the order of those last samples in the input; at the end, each stream's last, shorter chunk
follows in the order of its last sample. So a key's chunks depend only on that key's samples, and
the order of all chunks only on the order of the rows: never on how the input was cut into
batches, nor on its format.
"""

from __future__ import annotations

from collections.abc import Generator, Iterable, Iterator
from dataclasses import dataclass, field
from typing import Any

import numpy as np
import numpy.typing as npt
import pyarrow as pa

from .sources import Batch, as_numpy


@dataclass(frozen=True)
class Chunk:
    key: str | None  # None for an input without a key column
    number: int  # 1-based position of the chunk in its key's stream
    samples: list[float]
    sample: int  # 1-based position of the chunk's last sample in its key's stream
    time: Any  # the time column's value at that sample, or None without one
    row: int  # 1-based input row of that sample


@dataclass
class _Stream:
    key: str | None
    pieces: list[npt.NDArray[np.float64]] = field(default_factory=list)
    pending: int = 0  # samples in `pieces`
    seen: int = 0  # samples of the stream so far
    chunks: int = 0
    last_row: int = 0  # input row of the newest sample
    last_time: Any = None


Part = tuple[str | None, npt.NDArray[np.float64], npt.NDArray[np.intp] | None]


@dataclass(frozen=True)
class Split:
    """A batch's samples, grouped by key."""

    batch: Batch
    parts: list[Part]  # each key's samples in order, with their rows in the batch (None: all)


def split(batch: Batch) -> Split:
    """Groups a batch's samples by key; needs no state, so it may run ahead on another thread."""
    return Split(batch, list(_split(batch)))


def chunked(splits: Iterable[Split], chunk_size: int) -> Generator[Chunk]:
    """The chunks of every stream in the split batches, in stream order (see the module's note)."""
    streams: dict[str | None, _Stream] = {}
    for item in splits:
        batch = item.batch
        done: list[Chunk] = []
        for key, values, rows in item.parts:
            stream = streams.get(key)
            if stream is None:
                stream = streams[key] = _Stream(key)
            _feed(stream, values, rows, batch, chunk_size, done)
        if len(done) > 1:
            done.sort(key=lambda chunk: chunk.row)
        yield from done
    # The last, shorter chunk of each stream.
    for stream in sorted(streams.values(), key=lambda s: s.last_row):
        if stream.pending:
            yield _take(stream, stream.pieces, stream.last_row, stream.last_time)


def _split(batch: Batch) -> Iterator[Part]:
    if batch.keys is None:
        yield None, batch.values, None
        return
    keys = batch.keys
    encoded = keys if pa.types.is_dictionary(keys.type) else keys.dictionary_encode()
    names = encoded.dictionary.to_pylist()
    codes = as_numpy(encoded.indices, np.int32)
    if len(names) == 1:
        yield names[0], batch.values, None
        return
    # numpy sorts 8- and 16-bit integers stably by radix, in linear time.
    for small in (np.uint8, np.uint16):
        if len(names) <= np.iinfo(small).max + 1:
            codes = codes.astype(small)
            break
    order = np.argsort(codes, kind="stable")
    ends = np.cumsum(np.bincount(codes, minlength=len(names))).tolist()
    start = 0
    for name, end in zip(names, ends, strict=True):
        if end > start:
            rows = order[start:end]
            yield name, batch.values[rows], rows
            start = end


def _feed(
    stream: _Stream,
    values: npt.NDArray[np.float64],
    rows: npt.NDArray[np.intp] | None,
    batch: Batch,
    chunk_size: int,
    done: list[Chunk],
) -> None:
    def row_of(index: int) -> int:
        return int(rows[index]) if rows is not None else index

    taken = 0
    while len(values) - taken >= chunk_size - stream.pending:
        end = taken + chunk_size - stream.pending
        at = row_of(end - 1)
        pieces = [*stream.pieces, values[taken:end]]
        done.append(_take(stream, pieces, batch.first_row + at, _time_at(batch.times, at)))
        taken = end
    if taken < len(values):
        # A copy, so that a rare key's leftovers do not keep whole batches alive.
        stream.pieces = [*stream.pieces, values[taken:].copy()]
        stream.pending += len(values) - taken
        stream.seen += len(values) - taken
        at = row_of(len(values) - 1)
        stream.last_row = batch.first_row + at
        stream.last_time = _time_at(batch.times, at)


def _take(stream: _Stream, pieces: list[npt.NDArray[np.float64]], row: int, time: Any) -> Chunk:
    """The chunk made of `pieces`, which end at input row `row`."""
    samples = (pieces[0] if len(pieces) == 1 else np.concatenate(pieces)).tolist()
    stream.seen += len(samples) - stream.pending
    stream.pieces = []
    stream.pending = 0
    stream.chunks += 1
    stream.last_row = row
    return Chunk(stream.key, stream.chunks, samples, stream.seen, time, row)


def _time_at(times: pa.Array | None, index: int) -> Any:
    return None if times is None else times[index].as_py()
