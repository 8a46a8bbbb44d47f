"""The batch path: a FIFO step, an average (or a window_stats) step and csv_sink steps,
computed natively a whole batch of the input at a time.

For that shape of pipeline no step after the FIFO step reads the window but "average" (or
"window_stats", whose statistics come from the same signal library functions), so the
runner needs no Python object per chunk: `_batch.Windows` (windows.NativeWindows) keeps each
key's window tail in C++, takes a whole batch of many keys' samples straight from their buffer
in one pass over its rows (no split by key), finds the ends of the chunks they complete, and
computes every figure with the signal library's `average` over exactly the window the FIFO op
would hand on;
`_batch.write_rows` writes a csv_sink step's rows many per write, byte for byte as the op writes
them. Chunks, rows and failures come out as the ops engine gives them (ops_engine); every other
pipeline runs through the ops.
"""

from __future__ import annotations

import time
from collections.abc import Callable, Iterable, Mapping
from dataclasses import replace
from typing import Any, Protocol

import numpy as np
import numpy.typing as npt
import pyarrow as pa

from .. import _batch
from ..config.model import (
    COUNT_COLUMN,
    FIGURE_COLUMNS,
    SAMPLE_COLUMN,
    Pipeline,
)
from ..errors import InputError
from ..io.arrays import arrow_of, as_numpy, cast_to, rows_at, same_array, texts_of
from ..io.rows import with_input_keys
from ..io.source import Batch
from .batch_resume import Resumed, Resuming
from .batch_rows import Newest, Part, Rows, grown
from .chunking import Late, Split, _named, _time_at, late_row, time_of
from .ops_engine import Run, Summary, _failed
from .plan import Plan
from .windows import NativeWindows


class Recording(Protocol):
    """What keeps the record of a run that --resume reads (records.Recorder)."""

    def writing(self, rows: int) -> None: ...
    def wrote(self, rows: int) -> None: ...


class BatchRun:
    """Runs a pipeline by its plan over split batches, writing each batch's rows at once.

    What it keeps of each key lives in arrays by the key's index (NativeWindows.indices), the
    windows and sample counts in `_batch.Windows`: a batch costs what its rows and the keys it
    touches do, however many keys came before."""

    def __init__(
        self,
        run: Run,
        plan: Plan,
        record: Recording | None = None,
        resume: Resuming | None = None,
        start: Mapping[str | None, int] | None = None,
        before_first_row: Callable[[], None] | None = None,
    ) -> None:
        self.run = run
        self.record = record  # told of the rows of each write, before and after it
        # A resumed run: the chunks its output holds are not written again, and each key's last
        # one is made again and checked against the file (batch_resume). `start` gives each
        # key's samples before the first input row read; `before_first_row` runs once, just
        # before the first row is written.
        self.before_first_row = before_first_row
        self.pipeline = run.pipeline
        self.plan = plan
        self.header = _header(self.pipeline, plan)
        self.resumed = None
        if resume is not None:
            size = self.pipeline.chunk_size
            given = dict(start or {})
            self.resumed = Resumed(resume, given, size, self.header, self._columns, _time_column)
        self.rows_written = 0
        self.chunks = 0
        self.samples = 0
        self.windows = NativeWindows(plan.size, plan.seconds, plan.method, plan.stats, plan.ddof)
        # The windows of each sample column after the first, by the same key indices.
        spec = self.pipeline.input
        self.more = [
            NativeWindows(plan.size, plan.seconds, plan.method, plan.stats, plan.ddof)
            for _ in spec.columns[1:]
        ]
        self.timed = plan.seconds is not None
        # The rows go to the run's Sinks, not to the csv_sink steps' files.
        self.taken = bool(run.sinks)
        # By key index: the input row of its newest sample, and its newest time.
        self._last_row = np.empty(0, np.int64)
        self._newest = Newest()
        self._kept = [Newest() for _ in spec.keep]  # each kept column's value at its newest row
        self._dictionary: tuple[pa.Array, npt.NDArray[np.int64]] | None = None

    def run_all(
        self, splits: Iterable[Split], late: Late, on_batch: Callable[[], None] | None = None
    ) -> Summary:
        began = time.perf_counter()
        try:
            for item in splits:
                self._batch(item, late)
                if on_batch is not None:
                    on_batch()
            self._last_chunks()
        finally:
            if self.resumed is not None:
                self.resumed.cleanup()
        elapsed = time.perf_counter() - began
        keys = int(np.count_nonzero(self.windows.get().seen()))
        return Summary(
            self.chunks,
            self.samples,
            keys,
            self.rows_written,
            elapsed,
            self.run.written(),
            late.dropped,
            engine="batch",
        )

    def _batch(self, item: Split, late: Late) -> None:
        assert item.whole, "the batch path takes whole batches (chunking.splitter(whole=True))"
        self._whole(item, late)

    def _key_indices(
        self, batch: Batch
    ) -> tuple[npt.NDArray[np.int32] | None, npt.NDArray[np.int64], pa.Array | None]:
        """The batch's codes, the key index of each code, and the names by code. A dictionary
        that begins with the last batch's (a Parquet reader's grows as it reads) has only its
        new entries looked up."""
        if batch.keys is None:
            return None, np.array([self.windows.index(None)], np.int64), None
        keys = batch.keys
        encoded = keys if pa.types.is_dictionary(keys.type) else keys.dictionary_encode()
        indices = encoded.indices
        if indices.type != pa.int32():
            indices = indices.cast(pa.int32())
        names = encoded.dictionary
        known = self._dictionary
        if known is not None and same_array(known[0], names):
            key_of = known[1]
        elif known is not None and len(known[0]) <= len(names):
            before, of = known
            if names.slice(0, len(before)).equals(before):
                added = self.windows.indices(names.slice(len(before)))
                key_of = np.concatenate([of, added]) if len(added) else of
            else:
                key_of = self.windows.indices(names)
        else:
            key_of = self.windows.indices(names)
        self._dictionary = (names, key_of)
        return as_numpy(indices, np.int32), key_of, names

    def _whole(self, item: Split, late: Late) -> None:
        """A batch of many keys at once: the rows go to their keys' tails natively, in one pass
        (late rows dropped there, or refused as _in_order refuses them), and the chunk ends come
        back in the order of their rows."""
        batch = item.batch
        size = self.pipeline.chunk_size
        codes, key_of, names = self._key_indices(batch)
        count = len(self.windows.names)
        clock = None if item.clock is None else self.windows.clock(item.clock)
        windows = self.windows.get()
        if self.resumed is not None:
            self.resumed.started(windows, self.windows.names)
        found = windows.add_rows(batch.values, codes, key_of, size, clock, late.drop)
        others = []
        for other, samples in zip(self.more, batch.more, strict=True):
            if item.clock is not None:
                other.clock(item.clock)  # its windows made for the times' kind, as the first's
            others.append(other.get().add_rows(samples, codes, key_of, size, clock, late.drop))
        if found.late_key >= 0:  # the first key, in the order of the codes, with a late row
            late_key, row, before = found.late_key, found.late_row, found.late_before
            shown = self._newest_time(late_key) if before < 0 else _time_at(batch, before)
            name = self.windows.names[late_key]
            text = late_row(name, batch.first_row + row, _time_at(batch, row), shown, late.hint)
            raise _named(batch, InputError(text))
        late.dropped += found.dropped
        taken = len(batch.values) - found.dropped
        self.samples += taken
        self.run.processed += taken
        touched = found.keys
        self._last_row = grown(self._last_row, count, 0)
        self._last_row[touched] = batch.first_row + found.last_row
        if batch.times is not None:
            self._newest.note(touched, rows_at(_decoded(batch.times), found.last_row), count)
        for newest, column in zip(self._kept, batch.kept, strict=True):
            newest.note(touched, rows_at(column, found.last_row), count)
        at, key, sample = found.row, found.key, found.sample
        mean, se, counts = found.mean, found.se, found.count
        stats, failed, failure_text = _joined(found, others)
        if len(at) and self.resumed is None:
            self.run.start()
        if self.resumed is not None and len(at):
            at, key, sample, mean, se, counts, failed = self.resumed.rows(
                batch.times, (at, key, sample, mean, se, counts), failed
            )
        failure = None
        if failed >= 0:
            failure = (self.windows.names[int(key[failed])], int(sample[failed]) // size)
            at, sample, counts = at[:failed], sample[:failed], counts[:failed]
            mean, se, stats = mean[:failed], se[:failed], stats[:, :failed]
        row_codes = np.zeros(len(at), np.int32) if codes is None else codes[at]
        kept = tuple(rows_at(column, at) for column in batch.kept)
        rows_of = Rows(names, row_codes, at, sample, sample // size, counts, mean, se, stats, kept)
        if self.taken:
            times = None if batch.times is None else rows_at(_decoded(batch.times), rows_of.at)
            self._take(rows_of, times)
        else:
            self._write(rows_of, _time_column(batch.times, rows_of.at))
        if failure is not None:
            name, number = failure
            raise _failed(self.pipeline, self.plan.average, name, number, ValueError(failure_text))

    def _newest_time(self, key: int) -> Any:
        """The key's newest time before this batch, as its row shows it."""
        times = self._newest.of(np.array([key], np.int64))
        return None if times is None else time_of(times, 0, int(self._last_row[key]))

    def _last_chunks(self) -> None:
        """The last, shorter chunk of each key, in the order of their last samples."""
        size = self.pipeline.chunk_size
        count = len(self.windows.names)
        seen = self.windows.get().seen()[:count]
        waiting = np.flatnonzero(seen % size)
        waiting = waiting[np.argsort(self._last_row[waiting], kind="stable")]
        if self.resumed is not None:
            waiting = self.resumed.waiting(waiting, seen)
        elif len(waiting):
            self.run.start()
        found = self.windows.get().lasts(waiting)
        others = [other.get().lasts(waiting) for other in self.more]
        statistics, first_failed, failure_text = _joined(found, others)
        failed = first_failed if first_failed >= 0 else len(waiting)
        chunks = seen[waiting] // size + 1
        newest = self._newest.of(waiting)
        done = np.arange(failed)
        if self.resumed is not None:
            done = self.resumed.last_rows(waiting, seen, found, failed, newest)
        keys = waiting[done]
        names = None
        if self.pipeline.input.key is not None:
            names = self.windows.names.texts(keys)
        order = np.arange(len(keys), dtype=np.int64)
        rows = Rows(
            names,
            order,
            order,
            seen[keys],
            chunks[done],
            found.count[done],
            found.mean[done],
            found.se[done],
            statistics[:, done],
            tuple(rows_at(kept, done) for kept in (self._kept_of(waiting))),
        )
        times = None if newest is None else rows_at(newest, done)
        if self.taken:
            self._take(rows, times)
        else:
            self._write(rows, None if times is None else _time_column(times, order))
        if failed < len(waiting):
            key = self.windows.names[int(waiting[failed])]
            number = int(chunks[failed])
            error = ValueError(failure_text)
            raise _failed(self.pipeline, self.plan.average, key, number, error)

    def _kept_of(self, keys: npt.NDArray[np.int64]) -> list[pa.Array]:
        """Each kept column's value at the newest row of each of the keys."""
        found = (newest.of(keys) for newest in self._kept)
        return [column for column in found if column is not None]

    def _columns(self, rows: Rows, times: pa.Array | None) -> list[pa.Array]:
        """The rows as the Arrow arrays that _batch.write_rows writes: the keys as a dictionary
        of their names, and the one array of the standard errors twice, formatted once."""
        keys = None
        if self.pipeline.input.key is not None:
            assert rows.names is not None
            keys = pa.DictionaryArray.from_arrays(arrow_of(rows.codes), rows.names)
        named = self._named(rows, keys, times)
        return [named[name] for name in self.header]

    def _named(
        self, rows: Rows, keys: pa.Array | None, times: pa.Array | None
    ) -> dict[str, pa.Array]:
        """The columns of the rows by name: `keys` and `times` as they are given, the kept
        columns, n, and the figures (each sample column's, named as the header names them)."""
        spec = self.pipeline.input
        columns: dict[str, pa.Array] = {}
        if spec.key is not None:
            assert keys is not None
            columns[spec.key] = keys
        columns[SAMPLE_COLUMN] = arrow_of(rows.sample)
        if spec.time is not None:
            assert times is not None
            columns[spec.time] = times
        columns.update(zip(spec.keep, rows.kept, strict=True))
        columns[COUNT_COLUMN] = arrow_of(rows.count)
        if self.plan.stats is None:
            se = arrow_of(rows.se)
            columns.update(zip(FIGURE_COLUMNS, (arrow_of(rows.mean), se, se), strict=True))
            return columns
        held = iter(rows.stats)
        for column in spec.columns or ("",):
            for key in self.plan.stats:
                if key != COUNT_COLUMN:
                    name = spec.figure_name(column, key)
                    columns[name] = arrow_of(np.ascontiguousarray(next(held)))
        return columns

    def _write(self, rows: Rows, times: pa.Array | None) -> None:
        if not len(rows.at):
            return
        if self.before_first_row is not None:
            first, self.before_first_row = self.before_first_row, None
            first()
        self.chunks += len(rows.at)
        columns = self._columns(rows, times)
        if self.record is not None:
            self.record.writing(len(rows.at))
        for sink in self.plan.sinks:
            try:
                self.rows_written += _batch.write_rows(sink.path, self.header, columns)
            except Exception as error:
                key = rows.key(0)
                raise _failed(self.pipeline, sink.step, key, int(rows.chunk[0]), error) from error
        if self.record is not None:
            self.record.wrote(len(rows.at))

    def write_part(self, part: Part) -> None:
        """Writes the rows of a part as this run writes its own."""
        rows = replace(part.rows, at=np.arange(len(part.rows.at), dtype=np.int64))
        if part.values is not None and self.pipeline.input.time is not None:
            self._write(rows, _values_column(part.values))
        else:
            self._write(rows, _time_column(part.times, rows.at))

    def _take(self, rows: Rows, times: pa.Array | None) -> None:
        """Hands the rows to the run's Sinks (in place of the csv_sink steps' files) as a table
        of typed columns, the time column in the input's own type."""
        if not len(rows.at):
            return
        self.chunks += len(rows.at)
        spec = self.pipeline.input
        keys = None
        if spec.key is not None:
            assert rows.names is not None
            keys = rows_at(rows.names, rows.codes.astype(np.int64))
        named = self._named(rows, keys, times)
        table = pa.table({name: named[name] for name in self.header})
        table = with_input_keys(table, spec.key, self.run.key_type)
        self.rows_written += sum(sink.write(table) for sink in self.run.sinks.values())


def _header(pipeline: Pipeline, plan: Plan) -> list[str]:
    """The columns of the rows: the average's, or the key, sample and time, the kept columns
    and window_stats' columns, the count of a window by time where the ops put it (before the
    statistics)."""
    return pipeline.row_columns(plan.stats)


def _joined(found: Any, others: list[Any]) -> tuple[npt.NDArray[np.float64], int, str]:
    """The statistics of every sample column, one row of the array each, in the columns'
    order; and the first end whose figures failed in any of them (-1: none), with its message."""
    stats = found.stats if not others else np.vstack([found.stats, *(o.stats for o in others)])
    failed, failure = int(found.failed), str(found.failure)
    for other in others:
        if other.failed >= 0 and (failed < 0 or other.failed < failed):
            failed, failure = int(other.failed), str(other.failure)
    return stats, failed, failure


def _time_column(times: pa.Array | None, at: npt.NDArray[np.int64]) -> pa.Array | None:
    """The time column's value at each of the rows `at` of a batch, as csv_sink writes the
    value it reads back from Arrow: integers as int64, floats as float64, texts and timestamps
    as they are (texts as a dictionary over the batch's own), any other value as its text."""
    if times is None:
        return None
    times = _decoded(times)
    kind = times.type
    if pa.types.is_integer(kind) and kind != pa.uint64():
        return arrow_of(as_numpy(cast_to(times, pa.int64()), np.int64)[at])
    if pa.types.is_floating(kind):
        return arrow_of(as_numpy(cast_to(times, pa.float64()), np.float64)[at])
    if pa.types.is_string(kind) or pa.types.is_large_string(kind):
        return pa.DictionaryArray.from_arrays(arrow_of(at), times)
    taken = rows_at(times, at)
    if pa.types.is_timestamp(kind):
        return taken
    return texts_of([str(value) for value in taken.to_pylist()])


def _values_column(values: list[Any]) -> pa.Array:
    """The time column of rows whose times are Python values (chunking.Chunk.time), as
    _time_column makes it of the same times in Arrow: floats and integers as numbers,
    any other value as its text."""
    kinds = {type(value) for value in values}
    if kinds <= {float}:
        return arrow_of(np.array(values, np.float64))
    limits = np.iinfo(np.int64)
    if kinds <= {int} and all(limits.min <= value <= limits.max for value in values):
        return arrow_of(np.array(values, np.int64))
    return texts_of([str(value) for value in values])


def _decoded(times: pa.Array) -> pa.Array:
    return times.dictionary_decode() if pa.types.is_dictionary(times.type) else times
