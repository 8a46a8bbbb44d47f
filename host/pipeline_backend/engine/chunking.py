"""Keyed chunking: batches of input rows in, full chunks of one key's samples out, in stream order.

Each key (or the whole input, when it has no key column) is a stream of its own that is cut into
chunks of `chunk_size` samples. A chunk is complete at its last sample, and chunks are handed on
in the order of those last samples in the input; at the end, each stream's last, shorter chunk
follows in the order of its last sample. So a key's chunks depend only on that key's samples, and
the order of all chunks only on the order of the rows: never on how the input was cut into
batches, nor on its format.

With a window by time each sample's time is read as a number (see Clocks) and must not go back
within its key: such a row is an error, or is dropped and counted when the input says
late = "drop".
"""

from __future__ import annotations

from collections.abc import Callable, Generator, Iterable, Iterator, Mapping
from dataclasses import dataclass
from functools import partial
from typing import Any

import numpy as np
import numpy.typing as npt
import pyarrow as pa

from ..config.model import Pipeline, Words
from ..errors import InputError, one_line
from ..io.arrays import as_numpy
from ..io.source import Batch
from ..io.times import timestamp_of
from .clocks import Clock, Clocks


@dataclass(frozen=True)
class Chunk:
    key: str | None  # None for an input without a key column
    number: int  # 1-based position of the chunk in its key's stream
    samples: npt.NDArray[np.float64]  # a list only where the ops take it (run_chunk)
    sample: int  # 1-based position of the chunk's last sample in its key's stream
    time: Any  # the time column's value at that sample, or None without one
    row: int  # 1-based input row of that sample
    times: Clock | None = None  # each sample's time as a number, with a window by time only


@dataclass
class Late:
    """What to do with a row whose time goes back within its key, and how many were dropped."""

    drop: bool = False
    dropped: int = 0
    hint: str = Words().late  # how to skip such rows, in the caller's words


@dataclass(slots=True)
class _Stream:
    """A key's stream while it has samples that are in no chunk yet. Slots and tuples: a run may
    have millions of keys."""

    key: str | None
    pieces: tuple[npt.NDArray[np.float64], ...] = ()
    clocks: tuple[Clock, ...] = ()  # the times of `pieces`, when timed
    pending: int = 0  # samples in `pieces`
    seen: int = 0  # samples of the stream so far
    chunks: int = 0
    last_row: int = 0  # input row of the newest sample
    last_time: Any = None
    last_clock: Any = None  # the newest sample's time as a number, when timed
    clock_shown: Any = None  # and as the input has it, for messages


# A key's stream while every sample it had is in a chunk that is out: all that its next samples
# need of it. Its samples so far; when timed, with the newest one's time as a number and as the
# input has it. A run of many keys keeps this much of each, in place of a _Stream.
_Idle = int | tuple[int, Any, Any]

# A key, its samples in a batch, their rows in the batch (None: all) and their times (None:
# untimed).
Part = tuple[str | None, npt.NDArray[np.float64], npt.NDArray[np.intp] | None, Clock | None]
Group = tuple[str | None, npt.NDArray[np.float64], npt.NDArray[np.intp] | None]


@dataclass(frozen=True)
class Split:
    """A batch's samples, grouped by key; or, `whole`, not grouped (the batch path's windows by
    count take a whole batch of many keys at once)."""

    batch: Batch
    parts: list[Part]  # each key's samples in order, with their rows in the batch (None: all)
    whole: bool = False
    clock: Clock | None = None  # whole, with a window by time: the rows' times as numbers


class Names:
    """The names of a dictionary of keys, as texts: a dictionary that begins with the last one
    (a Parquet reader's grows as it reads) has only its new entries made into texts."""

    def __init__(self) -> None:
        self._dictionary: pa.Array | None = None
        self._names: list[str | None] = []

    def __call__(self, dictionary: pa.Array) -> list[str | None]:
        known = self._dictionary
        if (
            known is not None
            and len(known) <= len(dictionary)
            and dictionary.slice(0, len(known)).equals(known)
        ):
            self._names.extend(dictionary.slice(len(known)).to_pylist())
        else:
            self._names = dictionary.to_pylist()
        self._dictionary = dictionary
        return self._names


def split(batch: Batch, clocks: Clocks | None = None, names: Names | None = None) -> Split:
    """Groups a batch's samples by key, with their times as numbers when `clocks` is given (a
    pipeline with a window by time); may run ahead on another thread, one batch after another
    (with `names` of its own to each sequence of batches)."""
    clock = _clock(batch, clocks)
    parts = []
    for key, values, rows in _split(batch, names or Names()):
        times = None if clock is None else clock if rows is None else clock[rows]
        parts.append((key, values, rows, times))
    return Split(batch, parts)


def splitter(pipeline: Pipeline, whole: bool = False) -> Callable[[Batch], Split]:
    """split() for the batches of the pipeline's input; with `whole`, the batches as they are
    (see Split), with their times as numbers for a window by time."""
    clocks = Clocks(pipeline) if pipeline.timed else None
    if whole:
        return partial(_whole, clocks=clocks)
    return partial(split, clocks=clocks, names=Names())


def _whole(batch: Batch, clocks: Clocks | None = None) -> Split:
    return Split(batch, [], whole=True, clock=_clock(batch, clocks))


def _clock(batch: Batch, clocks: Clocks | None) -> Clock | None:
    """The batch's times as numbers, when `clocks` is given; an error names the batch's input."""
    if clocks is None or batch.times is None:
        return None
    try:
        return clocks(batch.times, batch.first_row)
    except InputError as error:
        raise _named(batch, error) from None


def late_row(key: str | None, row: int, time: Any, before: Any, hint: str = Words().late) -> str:
    """What is wrong with a row whose time goes back within its key (None: an unkeyed input);
    `hint` says how to skip such rows."""
    where, whose = ("", "") if key is None else (f"key {key!r}, ", "key's ")
    return (
        f"{where}row {row}: time {time} is before {before}, the time of the {whose}row before it "
        f"({hint})"
    )


def chunked(
    splits: Iterable[Split],
    chunk_size: int,
    late: Late | None = None,
    start: Mapping[str | None, tuple[int, int]] | None = None,
) -> Generator[Chunk]:
    """The chunks of every stream in the split batches, in stream order (see the module's note).

    `start` gives, for an input read from part way, each key's samples before it and the row of
    the last; a chunk begun before is made with NaN in place of the samples not read."""
    late = late or Late()
    streams: dict[str | None, _Stream | _Idle] = {}
    for key, (seen, last_row) in (start or {}).items():
        if seen % chunk_size == 0:
            streams[key] = seen
            continue
        begun = streams[key] = _Stream(key, seen=seen, chunks=seen // chunk_size)
        begun.last_row = last_row
        begun.pieces = (np.full(seen % chunk_size, np.nan),)
        begun.pending = seen % chunk_size
    for item in splits:
        batch = item.batch
        done: list[Chunk] = []
        try:
            for key, values, rows, times in item.parts:
                stream = _active(streams, key, chunk_size)
                if times is not None:
                    values, rows, times = _in_order(stream, values, rows, times, batch, late)
                _feed(stream, values, rows, times, batch, chunk_size, done)
                if not stream.pending:
                    streams[key] = _idle(stream)
        except InputError as error:
            raise _named(batch, error) from None
        if len(done) > 1:
            done.sort(key=lambda chunk: chunk.row)
        yield from done
    # The last, shorter chunk of each stream.
    pending = [stream for stream in streams.values() if isinstance(stream, _Stream)]
    for stream in sorted(pending, key=lambda s: s.last_row):
        yield _take(stream, stream.pieces, stream.clocks, stream.last_row, stream.last_time)


def _active(
    streams: dict[str | None, _Stream | _Idle], key: str | None, chunk_size: int
) -> _Stream:
    """Key `key`'s stream, made anew from what an idle one kept."""
    stream = streams.get(key)
    if isinstance(stream, _Stream):
        return stream
    if stream is None:
        stream = streams[key] = _Stream(key)
        return stream
    seen, last_clock, clock_shown = (stream, None, None) if isinstance(stream, int) else stream
    active = streams[key] = _Stream(key, seen=seen, chunks=seen // chunk_size)
    active.last_clock, active.clock_shown = last_clock, clock_shown
    return active


def _idle(stream: _Stream) -> _Idle:
    """What a stream without pending samples keeps: its samples so far, a whole number of
    chunks, and when timed what the next row's time is checked against."""
    if stream.last_clock is None:
        return stream.seen
    return stream.seen, stream.last_clock, stream.clock_shown


def _named(batch: Batch, error: InputError) -> InputError:
    """The error with the name of the batch's input in front."""
    return InputError(f"{batch.source}, {error}" if batch.source else str(error))


def _split(batch: Batch, names_of: Names) -> Iterator[Group]:
    if batch.keys is None:
        yield None, batch.values, None
        return
    keys = batch.keys
    encoded = keys if pa.types.is_dictionary(keys.type) else keys.dictionary_encode()
    names = names_of(encoded.dictionary)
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
    counts = np.bincount(codes, minlength=len(names))
    used = np.flatnonzero(counts)  # the codes of the batch's rows alone, in code order
    ends = np.cumsum(counts[used]).tolist()
    start = 0
    for code, end in zip(used.tolist(), ends, strict=True):
        rows = order[start:end]
        yield names[code], batch.values[rows], rows
        start = end


def _in_order(
    stream: _Stream,
    values: npt.NDArray[np.float64],
    rows: npt.NDArray[np.intp] | None,
    times: Clock,
    batch: Batch,
    late: Late,
) -> tuple[npt.NDArray[np.float64], npt.NDArray[np.intp] | None, Clock]:
    """The part without the rows whose time is before an earlier row's of the key; such a row
    is an error unless `late.drop`."""
    newest = np.maximum.accumulate(times)
    behind = times[1:] < newest[:-1]
    first_late = stream.last_clock is not None and times[0] < stream.last_clock
    if first_late or behind.any():
        index = 0 if first_late else int(behind.argmax()) + 1
        if not late.drop:
            at = index if rows is None else int(rows[index])
            if index == 0:
                before = stream.clock_shown
            else:
                before = _time_at(batch, index - 1 if rows is None else int(rows[index - 1]))
            raise InputError(
                late_row(stream.key, batch.first_row + at, _time_at(batch, at), before, late.hint)
            )
        floor = newest if stream.last_clock is None else np.maximum(newest, stream.last_clock)
        keep = np.ones(len(times), dtype=bool)
        keep[1:] = ~(times[1:] < floor[:-1])
        if stream.last_clock is not None:
            keep[0] = times[0] >= stream.last_clock
        late.dropped += int(len(keep) - np.count_nonzero(keep))
        rows = np.flatnonzero(keep) if rows is None else rows[keep]
        values, times = values[keep], times[keep]
    if len(times):
        stream.last_clock = times[-1]
        at_newest = len(times) - 1 if rows is None else int(rows[-1])
        stream.clock_shown = _time_at(batch, at_newest)
    return values, rows, times


def _feed(
    stream: _Stream,
    values: npt.NDArray[np.float64],
    rows: npt.NDArray[np.intp] | None,
    times: Clock | None,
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
        pieces = (*stream.pieces, values[taken:end])
        clocks = () if times is None else (*stream.clocks, times[taken:end])
        time = _time_at(batch, at)
        done.append(_take(stream, pieces, clocks, batch.first_row + at, time))
        taken = end
    if taken < len(values):
        # A copy, so that a rare key's leftovers do not keep whole batches alive.
        stream.pieces = (*stream.pieces, values[taken:].copy())
        if times is not None:
            stream.clocks = (*stream.clocks, times[taken:].copy())
        stream.pending += len(values) - taken
        stream.seen += len(values) - taken
        at = row_of(len(values) - 1)
        stream.last_row = batch.first_row + at
        stream.last_time = _time_at(batch, at)


def _take(
    stream: _Stream,
    pieces: tuple[npt.NDArray[np.float64], ...],
    clocks: tuple[Clock, ...],
    row: int,
    time: Any,
) -> Chunk:
    """The chunk made of `pieces` (with times `clocks`, when timed), which end at input row
    `row`."""
    samples = pieces[0] if len(pieces) == 1 else np.concatenate(pieces)
    times = (clocks[0] if len(clocks) == 1 else np.concatenate(clocks)) if clocks else None
    stream.seen += len(samples) - stream.pending
    stream.pieces = ()
    stream.clocks = ()
    stream.pending = 0
    stream.chunks += 1
    stream.last_row = row
    return Chunk(stream.key, stream.chunks, samples, stream.seen, time, row, times)


def _time_at(batch: Batch, index: int) -> Any:
    """The time of a row of the batch as its row shows it (None without a time column)."""
    if batch.times is None:
        return None
    return time_of(batch.times, index, batch.first_row)


def time_of(times: pa.Array, index: int, first_row: int = 1) -> Any:
    """The time at `index` of the times of rows from `first_row` on, as its row shows it."""
    time = times[index]
    try:
        if isinstance(time, pa.TimestampScalar) and time.is_valid:
            return timestamp_of(time)
        return time.as_py()
    except (OverflowError, ValueError) as error:
        where = f"row {first_row + index}"
        if not pa.types.is_timestamp(time.type):
            raise InputError(f"{where}: the time cannot be read: {one_line(error)}") from None
        raise InputError(
            f"{where}: the time is out of the range of dates (years 1 to 9999), as {time.type} "
            f"{time.cast(pa.int64()).as_py()}"
        ) from None
