"""The batch path: a FIFO step, an average step and csv_sink steps, computed natively a whole
batch of the input at a time.

For that shape of pipeline no step after the FIFO step reads the window but "average", so the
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

import csv
import tempfile
import time
from collections.abc import Callable, Iterable, Mapping
from dataclasses import dataclass, field, replace
from pathlib import Path
from typing import Any, Protocol, cast

import numpy as np
import numpy.typing as npt
import pyarrow as pa

from .. import _batch
from ..config.model import (
    COUNT_COLUMN,
    FIGURE_COLUMNS,
    SAMPLE_COLUMN,
)
from ..errors import InputError, PipelineError
from ..io.arrays import arrow_of, as_numpy, rows_at, texts_of
from ..io.source import Batch
from .chunking import Late, Split, _named, _Stream, _time_at, late_row
from .ops_engine import Run, Summary, _failed
from .plan import Plan
from .windows import NativeWindows


class Resuming(Protocol):
    """What a resumed run tells the batch path (resume.resuming.Resume): where each key's output
    ends, and whether a chunk made again is the one the output holds."""

    def last_sample(self, key: str | None) -> int: ...
    def check_row(self, key: str | None, header: list[str], row: list[str]) -> None: ...
    def changed(self, key: str | None, what: str) -> PipelineError: ...


class Recording(Protocol):
    """What keeps the record of a run that --resume reads (records.Recorder)."""

    def writing(self, rows: int) -> None: ...
    def wrote(self, rows: int) -> None: ...


@dataclass
class _Key:
    """One key's stream: where its chunks stand."""

    index: int
    stream: _Stream
    pending: int = 0  # samples since its last chunk end
    seen: int = 0
    chunks: int = 0
    last_row: int = 0
    last_time: Any = None
    last_times: pa.Array | None = None  # the time of its newest sample, for a table sink
    written: int = 0  # a resumed run: the sample of its last chunk the output holds, unchecked


@dataclass
class _Rows:
    """The rows a batch completes, in the order they are written."""

    names: list[str | None]  # the keys, by code
    codes: npt.NDArray[np.int64] = field(default_factory=lambda: np.empty(0, np.int64))
    at: npt.NDArray[np.int64] = field(default_factory=lambda: np.empty(0, np.int64))
    sample: npt.NDArray[np.int64] = field(default_factory=lambda: np.empty(0, np.int64))
    chunk: npt.NDArray[np.int64] = field(default_factory=lambda: np.empty(0, np.int64))
    count: npt.NDArray[np.int64] = field(default_factory=lambda: np.empty(0, np.int64))
    mean: npt.NDArray[np.float64] = field(default_factory=lambda: np.empty(0))
    se: npt.NDArray[np.float64] = field(default_factory=lambda: np.empty(0))


class BatchRun:
    """Runs a pipeline by its plan over split batches, writing each batch's rows at once."""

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
        # one is made again and checked against the file (see _resumed). `start` gives each
        # key's samples before the first input row read; `before_first_row` runs once, just
        # before the first row is written.
        self.resume = resume
        self.start = dict(start or {})
        self.before_first_row = before_first_row
        self._scratch: tempfile.TemporaryDirectory[str] | None = None
        self.pipeline = run.pipeline
        self.plan = plan
        self.header = self.pipeline.row_columns()
        self.keys: dict[str | None, _Key] = {}
        self.rows_written = 0
        self.chunks = 0
        self.samples = 0
        self.windows = NativeWindows(plan.size, plan.seconds, plan.method)
        self.timed = plan.seconds is not None
        # The rows go to the run's Sinks, not to the csv_sink steps' files.
        self.taken = bool(run.sinks)
        # Windows by count a whole batch at a time (_whole): each key's samples so far and the
        # sample of its last chunk that a resumed run's output holds, by key index; the keys
        # by index.
        self._seen = np.empty(0, np.int64)
        self._written = np.empty(0, np.int64)
        self._order: list[_Key] = []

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
            if self._scratch is not None:
                self._scratch.cleanup()
        elapsed = time.perf_counter() - began
        keys = sum(1 for state in self.keys.values() if state.seen)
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

    def _whole(self, item: Split, late: Late) -> None:
        """A batch of many keys at once: the rows go to their keys' tails natively, in one pass
        (late rows dropped there, or refused as _in_order refuses them), and the chunk ends come
        back in the order of their rows."""
        batch = item.batch
        size = self.pipeline.chunk_size
        codes = None
        names: list[str | None] = [None]
        if batch.keys is not None:
            keys = batch.keys
            encoded = keys if pa.types.is_dictionary(keys.type) else keys.dictionary_encode()
            names = encoded.dictionary.to_pylist()
            indices = encoded.indices
            if indices.type != pa.int32():
                indices = indices.cast(pa.int32())
            codes = as_numpy(indices, np.int32)
        states = []
        for name in names:
            state = self.keys.get(name)
            if state is None:
                state = self.keys[name] = self._new_key(name)
                self._seen = np.append(self._seen, state.seen)
                self._written = np.append(self._written, state.written)
                self._order.append(state)
            states.append(state)
        index = np.array([state.index for state in states], np.int64)
        clock = None if item.clock is None else self.windows.clock(item.clock)
        found = self.windows.get().add_rows(
            batch.values, codes, index, self._seen, size, self._written, clock, late.drop
        )
        at, key, sample = found.row, found.key, found.sample
        mean, se, count = found.mean, found.se, found.count
        failed, seen, last = found.failed, found.seen, found.last_row
        for state in states:  # the first key, in the order of the split, with a late row
            row = int(found.late_row[state.index])
            if row >= 0:
                before = int(found.late_before[state.index])
                shown = state.last_time if before < 0 else _time_at(batch, before)
                error = InputError(
                    late_row(
                        state.stream.key,
                        batch.first_row + row,
                        _time_at(batch, row),
                        shown,
                        late.hint,
                    )
                )
                raise _named(batch, error)
        late.dropped += found.dropped
        self._seen = seen
        if len(at) and self.resume is None:
            self.run.start()
        if self.resume is not None and len(at):
            at, key, sample, mean, se, count, failed = self._resumed_rows(
                batch, (at, key, sample, mean, se, count), failed
            )
        for code in np.flatnonzero(last[index] >= 0).tolist():
            state = states[code]
            row = int(last[state.index])
            n = int(seen[state.index]) - state.seen
            state.seen = int(seen[state.index])
            state.chunks, state.pending = divmod(state.seen, size)
            state.last_row = batch.first_row + row
            state.last_time = _time_at(batch, row)
            if self.taken and batch.times is not None:
                state.last_times = _decoded(batch.times).slice(row, 1)
            self.samples += n
            self.run.processed += n
        names = [state.stream.key for state in self._order]
        failure = None
        if failed >= 0:
            failure = (names[int(key[failed])], int(sample[failed]) // size, found.failure)
            at, key, sample, count = at[:failed], key[:failed], sample[:failed], count[:failed]
            mean, se = mean[:failed], se[:failed]
        rows_of = _Rows(names, key, at, sample, sample // size, count, mean, se)
        if self.taken:
            times = None if batch.times is None else rows_at(_decoded(batch.times), rows_of.at)
            self._take(rows_of, times)
        else:
            self._write(rows_of, _time_column(batch.times, rows_of.at))
        if failure is not None:
            name, number, text = failure
            raise _failed(self.pipeline, self.plan.average, name, number, ValueError(text))

    def _resumed_rows(
        self, batch: Batch, rows: tuple[npt.NDArray[Any], ...], failed: int
    ) -> tuple[Any, ...]:
        """The chunk ends of a resumed run's batch without the row of each key's last written
        chunk, which is checked against the file; raises PipelineError for a key whose first
        chunk end past the resume point is not that chunk."""
        at, key, sample, mean, se, count = rows
        assert self.resume is not None
        waiting = self._written[key] > 0
        if failed >= 0:
            waiting[failed:] = False
        drop = []
        for j in np.flatnonzero(waiting).tolist():
            k = int(key[j])
            if not self._written[k]:
                continue  # checked at an earlier row of this batch
            state = self._order[k]
            if int(sample[j]) != state.written:
                raise self.resume.changed(
                    state.stream.key, f"no chunk ends at its sample {state.written}"
                )
            state.chunks = state.written // self.pipeline.chunk_size
            figure = (mean[j], se[j], count[j])
            self._resumed(state, figure, _time_column(batch.times, at[j : j + 1]))
            self._written[k] = 0
            drop.append(j)
        if not drop:
            return (*rows, failed)
        keep = np.ones(len(at), bool)
        keep[drop] = False
        if failed >= 0:
            failed -= sum(1 for j in drop if j < failed)
        return (*(a[keep] for a in rows), failed)

    def _last_chunks(self) -> None:
        """The last, shorter chunk of each key, in the order of their last samples."""
        waiting = sorted((s for s in self.keys.values() if s.pending), key=lambda s: s.last_row)
        figures: list[tuple[float, float, int]] = []
        done: list[_Key] = []
        failure = None
        for state in waiting:
            if state.written and state.seen < state.written:
                continue  # fewer samples than the output holds: the resume's end check says so
            if state.written and state.seen > state.written:
                assert self.resume is not None
                raise self.resume.changed(
                    state.stream.key, f"no chunk ends at its sample {state.written}"
                )
            if self.resume is None:
                self.run.start()
            try:
                figure = self.windows.get().last(state.index)
            except ValueError as error:
                failure = _failed(
                    self.pipeline, self.plan.average, state.stream.key, state.chunks + 1, error
                )
                break
            state.chunks += 1
            if state.written:
                self._resumed(state, figure, texts_of([str(state.last_time)]))
                continue
            figures.append(figure)
            done.append(state)
        mean, se, count = (
            (np.array(column) for column in zip(*figures, strict=True))
            if figures
            else (np.empty(0),) * 3
        )
        order = np.arange(len(done), dtype=np.int64)
        rows = _Rows(
            [state.stream.key for state in done],
            order,
            order,
            np.array([state.seen for state in done], np.int64),
            np.array([state.chunks for state in done], np.int64),
            count.astype(np.int64),
            mean.astype(np.float64),
            se.astype(np.float64),
        )
        if self.taken:
            last_times = [state.last_times for state in done if state.last_times is not None]
            self._take(rows, pa.concat_arrays(last_times) if last_times else None)
        else:
            self._write(rows, texts_of([str(state.last_time) for state in done]))
        if failure is not None:
            raise failure

    def _new_key(self, key: str | None) -> _Key:
        state = _Key(self.windows.index(key), _Stream(key))
        if self.resume is not None:
            state.written = self.resume.last_sample(key)
            state.seen = self.start.get(key, 0)
            state.chunks, state.pending = divmod(state.seen, self.pipeline.chunk_size)
        return state

    def _resumed(self, state: _Key, figure: tuple[Any, Any, Any], time: pa.Array | None) -> None:
        """Checks the row of the key's last chunk that the output holds, made again, against
        the file's, as csv_sink would write it to a new file; raises PipelineError when they
        differ."""
        assert self.resume is not None
        key, (mean, se, count) = state.stream.key, figure
        one = np.zeros(1, np.int64)
        rows = _Rows(
            [key],
            one,
            one,
            np.array([state.written], np.int64),
            np.array([state.chunks], np.int64),
            np.array([count], np.int64),
            np.array([mean], np.float64),
            np.array([se], np.float64),
        )
        if self._scratch is None:
            self._scratch = tempfile.TemporaryDirectory(prefix="pipeline-resume-")
        path = Path(self._scratch.name) / "row.csv"
        path.unlink(missing_ok=True)
        _batch.write_rows(str(path), self.header, self._columns(rows, time))
        with path.open(encoding="utf-8", newline="") as stream:
            header, again = csv.reader(stream)
        self.resume.check_row(key, header, again)
        state.written = 0

    def _columns(self, rows: _Rows, times: pa.Array | None) -> list[pa.Array]:
        """The rows as the Arrow arrays that _batch.write_rows writes: the keys as a dictionary
        of their names, and the one array of the standard errors twice, formatted once."""
        spec = self.pipeline.input
        columns: list[pa.Array] = []
        if spec.key is not None:
            names = texts_of(cast(list[str], rows.names))
            columns.append(pa.DictionaryArray.from_arrays(arrow_of(rows.codes), names))
        columns.append(arrow_of(rows.sample))
        if spec.time is not None:
            assert times is not None
            columns.append(times)
        if self.timed:
            columns.append(arrow_of(rows.count))
        se = arrow_of(rows.se)
        columns += [arrow_of(rows.mean), se, se]
        return columns

    def _write(self, rows: _Rows, times: pa.Array | None) -> None:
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
                key = rows.names[int(rows.codes[0])]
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

    def _take(self, rows: _Rows, times: pa.Array | None) -> None:
        """Hands the rows to the run's Sinks (in place of the csv_sink steps' files) as a table
        of typed columns, the time column in the input's own type."""
        if not len(rows.at):
            return
        self.chunks += len(rows.at)
        spec = self.pipeline.input
        columns: dict[str, pa.Array] = {}
        if spec.key is not None:
            columns[spec.key] = rows_at(texts_of(cast(list[str], rows.names)), rows.codes)
        columns[SAMPLE_COLUMN] = arrow_of(rows.sample)
        if spec.time is not None:
            assert times is not None
            columns[spec.time] = times
        if self.timed:
            columns[COUNT_COLUMN] = arrow_of(rows.count)
        for name, values in zip(FIGURE_COLUMNS, (rows.mean, rows.se, rows.se), strict=True):
            columns[name] = arrow_of(values)
        table = pa.table(columns)
        self.rows_written += sum(sink.write(table) for sink in self.run.sinks.values())


@dataclass(frozen=True)
class Part:
    """Rows that a batch run in one process (a Ray actor) computed, for another to write
    (BatchRun.write_part): their times in the input's own type, or as the Python values of
    chunks cut elsewhere (chunking.Chunk.time)."""

    rows: _Rows
    times: pa.Array | None
    values: list[Any] | None = None


def _time_column(times: pa.Array | None, at: npt.NDArray[np.int64]) -> pa.Array | None:
    """The time column's value at each of the rows `at` of a batch, as csv_sink writes the
    value it reads back from Arrow: integers as int64, floats as float64, texts and timestamps
    as they are (texts as a dictionary over the batch's own), any other value as its text."""
    if times is None:
        return None
    times = _decoded(times)
    kind = times.type
    if pa.types.is_integer(kind) and kind != pa.uint64():
        return arrow_of(as_numpy(times.cast(pa.int64()), np.int64)[at])
    if pa.types.is_floating(kind):
        return arrow_of(as_numpy(times.cast(pa.float64()), np.float64)[at])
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
