"""The batch path: a FIFO step, an average step and csv_sink steps, computed natively a whole
batch of the input at a time.

For that shape of pipeline no step after the FIFO step reads the window but "average", so the
runner needs no Python object per chunk: `_batch.Windows` keeps each key's window tail in C++,
takes a key's samples of a batch straight from their buffer with the ends of the chunks they
complete, and computes every figure with the signal library's `average` over exactly the window
the FIFO op would hand on; `_batch.write_rows` writes a csv_sink step's rows many per write,
byte for byte as the op writes them. Chunks, rows and failures come out as the ops' run gives
them (running.py); every other pipeline runs through the ops.
"""

from __future__ import annotations

import math
import time
from collections.abc import Callable, Iterable
from dataclasses import dataclass, field, replace
from typing import Any, Protocol

import numpy as np
import numpy.typing as npt
import pyarrow as pa

from . import _batch
from .chunking import Chunk, Clock, Late, Split, _in_order, _named, _Stream, _time_at, timestamp_of
from .pipeline import (
    AVERAGE_OP,
    COUNT_COLUMN,
    CSV_SCHEME,
    FIFO_OP,
    FIGURE_COLUMNS,
    HANDLE_KEYS,
    METHOD_KEYS,
    SAMPLE_COLUMN,
    SINK_OP,
    TIME_WINDOW_KEY,
    WINDOW_KEYS,
    InputError,
    Pipeline,
    PipelineError,
    Step,
)
from .running import Run, Summary, _failed
from .sources import as_numpy

# Payload keys that, set by a step, would change what the ops compute or write from the window.
ROW_SOURCES = ("data", "stats", TIME_WINDOW_KEY)
# The largest window size the FIFO op reads as such (a signed 32-bit whole number).
LARGEST_WINDOW = (1 << 31) - 1
# Ticks per second of each timestamp unit.
PER_SECOND = {"s": 1, "ms": 1_000, "us": 1_000_000, "ns": 1_000_000_000}
# Timestamps that read as datetimes, in seconds since 1970: years 1 to 9999.
FIRST_SECOND, LAST_SECOND = -62_135_596_800, 253_402_300_799

Column = tuple[Any, ...]


class Recording(Protocol):
    """What keeps the record of a run that --resume reads (records.Recorder)."""

    def writing(self, rows: int) -> None: ...
    def wrote(self, rows: int) -> None: ...


@dataclass(frozen=True)
class Sink:
    step: Step
    path: str


@dataclass(frozen=True)
class Plan:
    """What the batch path needs of a pipeline it can run."""

    size: int  # the window by count; 0 with a window by time
    seconds: float | None  # the window by time
    method: str
    sinks: tuple[Sink, ...]  # the csv_sink steps that write a file, in order
    average: Step


def plan_of(pipeline: Pipeline) -> Plan | None:
    """The batch plan of a pipeline of a FIFO step, an average step and csv_sink steps writing
    different files, none of which sets a key that would change the rows; None for any other."""
    steps = pipeline.steps
    if (
        len(steps) < 3
        or [step.op for step in steps[:2]] != [FIFO_OP, AVERAGE_OP]
        or any(step.op != SINK_OP for step in steps[2:])
        or any(key in step.keys for step in steps for key in ROW_SOURCES)
    ):
        return None
    payload: dict[str, Any] = {}
    fifo, average = steps[0], steps[1]
    fifo.apply(payload)
    size = 0
    if fifo.window_seconds is None:
        size = next(payload[key] for key in WINDOW_KEYS if key in payload)
        if type(size) is not int or not 1 <= size <= LARGEST_WINDOW:
            return None
    average.apply(payload)
    method = next((payload[key] for key in METHOD_KEYS if key in payload), "arithmetic")
    if not isinstance(method, str):
        return None
    sinks: list[Sink] = []
    for step in steps[2:]:
        step.apply(payload)
        handle = next(((key, payload[key]) for key in HANDLE_KEYS if key in payload), None)
        if handle is None:
            continue
        key, value = handle
        if not isinstance(value, str):
            return None
        text = CSV_SCHEME + value if key == "csvPath" else value
        if not text.startswith(CSV_SCHEME):
            continue  # the op writes nothing for such a handle
        path = text[len(CSV_SCHEME) :]
        if not path or "\0" in path or path in (sink.path for sink in sinks):
            return None
        sinks.append(Sink(step, path))
    return Plan(size, fifo.window_seconds, method, tuple(sinks), average)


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


class _Windows:
    """`_batch.Windows` for a plan, made at the first times it compares: float64 seconds are
    compared as float64, and whole ticks as int64 with the window's span in those ticks, as
    running.window_start does (the ceiling of the seconds for an integer column, nanoseconds for
    timestamps). Times beyond 2^53 written as text (longdouble) are taken as whole ticks when
    they and the window are whole; an input whose times change kind part way is refused."""

    def __init__(self, plan: Plan) -> None:
        self.plan = plan
        self._kind: tuple[bool, int | None] | None = None  # float64 times; the span in ticks
        self._windows: _batch.Windows | None = None
        if plan.seconds is None:
            self._windows = _batch.Windows(plan.size, None, None, plan.method)

    def get(self) -> _batch.Windows:
        if self._windows is None:  # a window by time that has seen no times: nothing held
            self._windows = _batch.Windows(self.plan.size, self.plan.seconds, 0, self.plan.method)
        return self._windows

    def clock(self, times: Clock) -> npt.NDArray[Any]:
        """The times as the windows compare them."""
        seconds = self.plan.seconds
        assert seconds is not None
        ticks: int | None
        if times.dtype == np.float64:
            clock: npt.NDArray[Any] = times
            ticks = None
        elif times.dtype.kind == "M":
            clock, ticks = times.view(np.int64), round(seconds * 1e9)
        elif times.dtype == np.int64:
            clock, ticks = times, math.ceil(seconds)
        else:
            clock, ticks = _whole_ticks(times, seconds)
        kind = (ticks is None, ticks)
        if self._kind is None:
            self._kind = kind
            self._windows = _batch.Windows(self.plan.size, seconds, ticks or 0, self.plan.method)
        elif kind != self._kind:
            raise PipelineError(_CHANGED_KIND)
        return clock


_CHANGED_KIND = (
    "the times change kind part way through the input (whole numbers beyond 2^53 after "
    "others, or timestamps after numbers); run it with --engine ops"
)


def _whole_ticks(times: Clock, seconds: float) -> tuple[npt.NDArray[np.int64], int]:
    """Times held as longdouble (text numbers beyond 2^53) as int64, when every one of them and
    the window are whole: then comparing them as integers is exact, as the longdouble compare
    is."""
    whole = np.floor(times) == times
    inside = (times >= -(2.0**63)) & (times < 2.0**63)
    if not seconds.is_integer() or not bool(np.all(whole & inside)):
        raise PipelineError(_CHANGED_KIND)
    return times.astype(np.int64), int(seconds)


class BatchRun:
    """Runs a pipeline by its plan over split batches, writing each batch's rows at once."""

    def __init__(self, run: Run, plan: Plan, record: Recording | None = None) -> None:
        self.run = run
        self.record = record  # told of the rows of each write, before and after it
        self.pipeline = run.pipeline
        self.plan = plan
        spec = self.pipeline.input
        self.header = [name for name in (spec.key, SAMPLE_COLUMN, spec.time) if name is not None]
        if plan.seconds is not None:
            self.header.append(COUNT_COLUMN)
        self.header += FIGURE_COLUMNS
        self.keys: dict[str | None, _Key] = {}
        self.rows_written = 0
        self.chunks = 0
        self.samples = 0
        self.windows = _Windows(plan)
        self.timed = plan.seconds is not None

    def run_all(
        self, splits: Iterable[Split], late: Late, on_batch: Callable[[], None] | None = None
    ) -> Summary:
        began = time.perf_counter()
        for item in splits:
            self._batch(item, late)
            if on_batch is not None:
                on_batch()
        self._last_chunks()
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
        batch = item.batch
        parts: list[_Rows] = []
        failure: tuple[int, str | None, int, str] | None = None  # at, key, chunk, message
        jobs: list[tuple[int, npt.NDArray[np.float64], Clock | None, npt.NDArray[np.int64]]] = []
        taken = []
        for key, values, rows, times in item.parts:
            state = self.keys.get(key)
            if state is None:
                state = self.keys[key] = _Key(len(self.keys), _Stream(key))
            if times is not None:
                try:
                    values, rows, times = _in_order(state.stream, values, rows, times, batch, late)
                except InputError as error:
                    raise _named(batch, error) from None
            if len(values):
                size = self.pipeline.chunk_size
                ends = np.arange(size - state.pending - 1, len(values), size)
                taken.append((state, len(values), rows, ends))
                clock = self.windows.clock(times) if self.timed and times is not None else None
                jobs.append((state.index, values, clock, ends))
        if any(len(ends) for _, _, _, ends in taken):
            self.run.start()
        # Every key's figures in one call: the interpreter lock is released once a batch.
        results = self.windows.get().add_many(jobs) if jobs else []
        for (state, n, rows, ends), result in zip(taken, results, strict=True):
            mean, se, count, failed, message = result
            key = state.stream.key
            at = ends if rows is None else rows[ends].astype(np.int64)
            chunk = state.chunks + 1 + np.arange(len(ends))
            if failed >= 0:
                if failure is None or at[failed] < failure[0]:
                    failure = (int(at[failed]), key, int(chunk[failed]), message)
                ends, at, chunk = ends[:failed], at[:failed], chunk[:failed]
                mean, se, count = mean[:failed], se[:failed], count[:failed]
            code = np.full(len(ends), len(parts), np.int64)
            sample = state.seen + ends + 1
            parts.append(_Rows([key], code, at, sample, chunk, count, mean, se))
            last = n - 1 if rows is None else int(rows[-1])
            state.seen += n
            state.chunks += len(ends)
            state.pending = (state.pending + n) % self.pipeline.chunk_size
            state.last_row = batch.first_row + last
            state.last_time = _time_at(batch, last)
            if self.run.table_sink is not None and batch.times is not None:
                state.last_times = _decoded(batch.times).slice(last, 1)
            self.samples += n
            self.run.processed += n
        rows_of = _merged(parts)
        if failure is not None:
            keep = rows_of.at < failure[0]
            rows_of = _Rows(rows_of.names, *(a[keep] for a in _arrays(rows_of)))
        if self.run.table_sink is not None:
            times = None if batch.times is None else _decoded(batch.times).take(rows_of.at)
            self._take(rows_of, times)
        else:
            self._write(rows_of, self._time_column(batch.times, rows_of.at))
        if failure is not None:
            _, key, number, message = failure
            raise _failed(self.pipeline, self.plan.average, key, number, ValueError(message))

    def _last_chunks(self) -> None:
        """The last, shorter chunk of each key, in the order of their last samples."""
        waiting = sorted((s for s in self.keys.values() if s.pending), key=lambda s: s.last_row)
        figures: list[tuple[float, float, int]] = []
        failure = None
        for state in waiting:
            self.run.start()
            try:
                figures.append(self.windows.get().last(state.index))
            except ValueError as error:
                failure = _failed(
                    self.pipeline, self.plan.average, state.stream.key, state.chunks + 1, error
                )
                break
            state.chunks += 1
        done = waiting[: len(figures)]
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
        if self.run.table_sink is not None:
            last_times = [state.last_times for state in done if state.last_times is not None]
            self._take(rows, pa.concat_arrays(last_times) if last_times else None)
        else:
            self._write(rows, ("text", order, [str(state.last_time) for state in done]))
        if failure is not None:
            raise failure

    def _write(self, rows: _Rows, times: Column | None) -> None:
        if not len(rows.at):
            return
        self.chunks += len(rows.at)
        spec = self.pipeline.input
        columns: list[Column] = []
        if spec.key is not None:
            columns.append(("text", rows.codes, rows.names))
        columns.append(("int", rows.sample))
        if spec.time is not None:
            assert times is not None
            columns.append(times)
        if self.timed:
            columns.append(("int", rows.count))
        columns += [("float", rows.mean), ("float", rows.se), ("float", rows.se)]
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
        self._write(rows, self._time_column(part.times, rows.at))

    def _take(self, rows: _Rows, times: pa.Array | None) -> None:
        """Hands the rows to the run's table sink (in place of the csv_sink steps' files) as a
        table of typed columns, the time column in the input's own type."""
        if not len(rows.at):
            return
        assert self.run.table_sink is not None
        self.chunks += len(rows.at)
        spec = self.pipeline.input
        columns: dict[str, pa.Array] = {}
        if spec.key is not None:
            columns[spec.key] = pa.array(rows.names, pa.string()).take(rows.codes)
        columns[SAMPLE_COLUMN] = pa.array(rows.sample, pa.int64())
        if spec.time is not None:
            assert times is not None
            columns[spec.time] = times
        if self.timed:
            columns[COUNT_COLUMN] = pa.array(rows.count, pa.int64())
        for name, values in zip(FIGURE_COLUMNS, (rows.mean, rows.se, rows.se), strict=True):
            columns[name] = pa.array(values, pa.float64())
        self.rows_written += self.run.table_sink(pa.table(columns))

    def _time_column(self, times: pa.Array | None, at: npt.NDArray[np.int64]) -> Column | None:
        """The time column's value at each of the rows `at` of a batch, as csv_sink writes the
        value it reads back from Arrow."""
        if times is None:
            return None
        kind = times.type
        if pa.types.is_dictionary(kind):
            times, kind = times.dictionary_decode(), kind.value_type
        if pa.types.is_integer(kind) and kind != pa.uint64():
            return ("int", as_numpy(times.cast(pa.int64()), np.int64)[at])
        if pa.types.is_floating(kind):
            return ("float", as_numpy(times.cast(pa.float64()), np.float64)[at])
        if pa.types.is_string(kind) or pa.types.is_large_string(kind):
            width = np.int64 if pa.types.is_large_string(kind) else np.int32
            buffers = times.buffers()
            offsets = np.frombuffer(
                buffers[1], width, len(times) + 1, times.offset * width(0).itemsize
            )
            data = (
                np.frombuffer(buffers[2], np.uint8)
                if buffers[2] is not None
                else np.empty(0, np.uint8)
            )
            return ("arrow", offsets, data, at)
        if pa.types.is_timestamp(kind) and kind.tz is None:
            ticks = as_numpy(times.view(pa.int64()), np.int64)[at]
            per_second = PER_SECOND[kind.unit]
            seconds = ticks // per_second
            if not len(ticks) or (seconds.min() >= FIRST_SECOND and seconds.max() <= LAST_SECOND):
                return ("timestamp", ticks, per_second)
        taken = times.take(pa.array(at))
        if pa.types.is_timestamp(kind):
            texts = [str(timestamp_of(time)) for time in taken]
        else:
            texts = [str(value) for value in taken.to_pylist()]
        return ("text", np.arange(len(texts), dtype=np.int64), texts)


@dataclass(frozen=True)
class Part:
    """Rows that a batch run in one process (a Ray actor) computed, for another to write
    (BatchRun.write_part): their times in the input's own type."""

    rows: _Rows
    times: pa.Array | None


class PartsRun(BatchRun):
    """A batch run that keeps its rows as parts, in the order it would write them."""

    def __init__(self, run: Run, plan: Plan) -> None:
        # The rows go the table sink's way (their times as the input has them), and stop here.
        run.table_sink = lambda table: 0
        super().__init__(run, plan)
        self.parts: list[Part] = []

    def _take(self, rows: _Rows, times: pa.Array | None) -> None:
        if len(rows.at):
            self.chunks += len(rows.at)
            self.parts.append(Part(rows, times))


class ChunkRows:
    """The batch path for chunks cut elsewhere (a Ray actor gets them from the driver): each
    chunk's figures computed natively from its samples' buffer, its rows as csv_sink steps would
    take them (running.RowSink)."""

    def __init__(self, pipeline: Pipeline, plan: Plan) -> None:
        self.pipeline = pipeline
        self.plan = plan
        self.windows = _Windows(plan)
        self.keys: dict[str | None, int] = {}

    def rows(self, chunk: Chunk) -> list[tuple[Step, dict[str, Any]]]:
        """The rows of each csv_sink step that writes a file; raises StepFailed as run_chunk."""
        index = self.keys.setdefault(chunk.key, len(self.keys))
        times = None
        if self.plan.seconds is not None and chunk.times is not None:
            times = self.windows.clock(chunk.times)
        last = np.array([len(chunk.samples) - 1], np.int64)
        mean, se, count, failed, message = self.windows.get().add(index, chunk.samples, times, last)
        if failed >= 0:
            error = ValueError(message)
            raise _failed(self.pipeline, self.plan.average, chunk.key, chunk.number, error)
        spec = self.pipeline.input
        row: dict[str, Any] = {}
        if spec.key is not None:
            row[spec.key] = chunk.key
        row[SAMPLE_COLUMN] = chunk.sample
        if spec.time is not None:
            row[spec.time] = chunk.time
        if self.plan.seconds is not None:
            row[COUNT_COLUMN] = int(count[0])
        figures = float(mean[0]), float(se[0]), float(se[0])
        row.update(zip(FIGURE_COLUMNS, figures, strict=True))
        return [(sink.step, dict(row)) for sink in self.plan.sinks]

    def seed(self, key: str | None, values: npt.NDArray[np.float64], times: Clock | None) -> None:
        """Fills the key's window tail with its newest samples (at `times`, when timed), as the
        chunks that ended with them would have left it; computes no figure."""
        index = self.keys.setdefault(key, len(self.keys))
        clock = None
        if self.plan.seconds is not None and times is not None:
            clock = self.windows.clock(times)
        self.windows.get().add(index, values, clock, np.empty(0, np.int64))


def _decoded(times: pa.Array) -> pa.Array:
    return times.dictionary_decode() if pa.types.is_dictionary(times.type) else times


def _arrays(rows: _Rows) -> list[npt.NDArray[Any]]:
    return [rows.codes, rows.at, rows.sample, rows.chunk, rows.count, rows.mean, rows.se]


def _merged(parts: list[_Rows]) -> _Rows:
    """Every key's rows of a batch in the order of their rows in it."""
    if len(parts) == 1:
        return parts[0]
    names = [part.names[0] for part in parts]
    if not parts:
        return _Rows(names)
    arrays = [np.concatenate(columns) for columns in zip(*map(_arrays, parts), strict=True)]
    # Each row of the batch ends at most one chunk: the rows' places sort them in linear time.
    at = arrays[1]
    if not len(at):
        return _Rows(names, *arrays)
    slot = np.full(int(at.max()) + 1, -1, np.int64)
    slot[at] = np.arange(len(at))
    order = slot[slot >= 0]
    return _Rows(names, *(array[order] for array in arrays))
