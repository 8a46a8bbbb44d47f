"""Running: every step of a pipeline on each chunk, in order, and the CSV files that come out.

One payload per chunk, {"sampleChunk": [...]}; a step's keys are set just before it runs and stay
for the later steps. In a keyed run each FIFO step's buffer is the key's own, and every row a
csv_sink step writes starts with the chunk's place in its stream: the key, the sample number and
the time (and, after a FIFO step with a window by time, the window's sample count `n`), before the
op's figures. A caller may take those rows instead of writing them (an actor
hands them to the driver, which writes them with `write_row`).
"""

from __future__ import annotations

import csv
import os
import time
from collections.abc import Callable, Iterable, Mapping
from contextlib import suppress
from dataclasses import dataclass
from pathlib import Path
from typing import Any

import pyarrow as pa

from .._host import run_op
from ..config.model import (
    COUNT_COLUMN,
    CSV_SCHEME,
    FIFO_OP,
    HANDLE_KEYS,
    SAMPLE_COLUMN,
    SINK_OP,
    Pipeline,
    Step,
)
from ..config.paths import clear
from ..errors import PipelineError, one_line
from ..io.rows import check_names, table_of_rows, with_input_keys
from ..io.sinks import Sink
from .chunking import Chunk, Late
from .windows import Buffers, OpsWindows

# How csv_sink says it could not open its file, before the path.
OPEN_FAILED = "csv_sink_op: failed to open file: "
# Rows of the ops gathered at most before they go to a Sink as one table.
BATCH_ROWS = 1 << 16
FLUSH_SECONDS = 1.0  # or once this long passed since the last table
# Where csv_sink takes its row from, first present first.
ROW_KEYS = ("data", "stats")

# Takes the row a csv_sink step would write, in place of writing it.
RowSink = Callable[[Step, dict[str, Any]], None]


class StepFailed(PipelineError):
    """An op failed on a chunk. `failure` says where and why; the message adds what the outputs
    held then."""

    def __init__(self, failure: str, outputs: Iterable[Path]) -> None:
        super().__init__(f"{failure}; {written_note(outputs)}")
        self.failure = failure


@dataclass(frozen=True)
class Summary:
    chunks: int
    samples: int
    keys: int  # streams: 1 for an input without a key column, 0 for an empty input
    rows_written: int
    elapsed: float  # seconds
    outputs: tuple[Path, ...]  # the CSV files this run wrote
    dropped: int = 0  # rows skipped because their time went back within their key
    engine: str = "ops"  # "batch" when the batch path (native_engine) ran the chunks
    replaced: tuple[int, ...] = ()  # the Ray workers replaced, by number, in turn
    recovery: float = 0.0  # seconds spent starting and filling the replacements
    # Rows the Ray workers left out for a missing value, reading their keys' files themselves
    # (a run in one process counts them on its Source).
    skipped_nulls: int = 0

    @property
    def samples_per_second(self) -> float | None:
        return self.samples / self.elapsed if self.elapsed > 0 else None


def check_outputs(
    pipeline: Pipeline,
    overwrite: bool,
    hint: str = "pass --overwrite to replace it, or choose another --output-dir",
) -> None:
    """Refuses to start over CSV files an earlier run left, unless they may be replaced
    (csv_sink only ever appends); `hint` says how, in the caller's words."""
    if overwrite:
        return
    for path in pipeline.outputs:
        if path.is_file() and path.stat().st_size > 0:
            raise PipelineError(f"output file exists: {path} ({hint})")


def count_rows(path: Path) -> int:
    """Rows of a CSV file as the csv module reads them back, the header aside."""
    try:
        with path.open(encoding="utf-8", newline="") as stream:
            return max(0, sum(1 for _ in csv.reader(stream)) - 1)
    except (FileNotFoundError, IsADirectoryError, NotADirectoryError):
        return 0


def written_note(outputs: Iterable[Path]) -> str:
    """What the outputs hold so far, for a run that stopped part way: one line."""
    written = [(path, count_rows(path)) for path in outputs if path.exists()]
    if not written:
        return "nothing was written"
    return ", ".join(f"{rows} row(s) written to {path}" for path, rows in written)


class Run:
    """Runs the chunks of one pipeline; outputs are replaced only once there is a row to write.

    With `sinks`, the rows of each csv_sink step (by its number) go to its Sink in place of the
    step's file, gathered into Arrow tables: a table at a time on the batch path, the ops' rows
    BATCH_ROWS at a time (each chunk's at once for a live Sink)."""

    def __init__(
        self,
        pipeline: Pipeline,
        sinks: Mapping[int, Sink] | None = None,
        buffers: Buffers | None = None,
    ) -> None:
        self.pipeline = pipeline
        self.sinks = dict(sinks or {})
        self._gathered: dict[int, list[dict[str, Any]]] = {number: [] for number in self.sinks}
        self._schemas: dict[int, pa.Schema] = {}
        self._pending = 0
        self._flushed = time.monotonic()
        self.sunk = 0  # rows the sinks took
        self.key_type: pa.DataType | None = None  # of integer keys, as the input gives them
        self.chunks = 0
        self.samples = 0
        # Input rows the engine has done with (taken into a window, or passed over by a resumed
        # run), late rows dropped aside: what progress counts.
        self.processed = 0
        self.keys: set[str | None] = set()
        self.started = False
        self.late = Late(pipeline.input.late == "drop", hint=pipeline.input.words.late)
        self.windows = OpsWindows(pipeline, buffers)  # the FIFO steps' state, of every key

    def run(
        self,
        chunks: Iterable[Chunk],
        on_chunk: Callable[[], None] | None = None,
        written: Callable[[Chunk], bool] | None = None,
    ) -> Summary:
        """Runs the chunks, those `written` says a killed run wrote aside."""
        began = time.perf_counter()
        live = any(sink.live for sink in self.sinks.values())
        sink = self._take if self.sinks else None
        try:
            for chunk in chunks:
                self.processed += len(chunk.samples)
                if written is not None and written(chunk):
                    if on_chunk is not None:
                        on_chunk()
                    continue
                self.start()
                run_chunk(self.pipeline, chunk, self.windows, sink)
                self.chunks += 1
                self.samples += len(chunk.samples)
                self.keys.add(chunk.key)
                if self._pending and (
                    live
                    or self._pending >= BATCH_ROWS
                    or time.monotonic() - self._flushed >= FLUSH_SECONDS
                ):
                    self.flush()
                if on_chunk is not None:
                    on_chunk()
        except BaseException:
            # The rows made before the failure are written, as each chunk's row would have been.
            with suppress(PipelineError):
                self.flush()
            raise
        self.flush()
        elapsed = time.perf_counter() - began
        outputs = self.written()
        rows = sum(count_rows(path) for path in outputs) + self.sunk
        return Summary(
            self.chunks, self.samples, len(self.keys), rows, elapsed, outputs, self.late.dropped
        )

    def keep_outputs(self) -> None:
        """The outputs an earlier run left are kept and appended to (a resumed run's)."""
        self.started = True

    def start(self) -> None:
        """Clears the outputs an earlier run left, once, just before this run's first row: each
        is truncated in place, and only a regular file is."""
        if not self.started:
            for path in self.pipeline.outputs:
                problem = clear(path)
                if problem is not None:
                    raise PipelineError(problem)
            self.started = True

    def _take(self, step: Step, row: dict[str, Any]) -> None:
        check_names(row)  # as csv_sink does, for the rows that go to a Sink in its place
        self._gathered[step.number].append(row)
        self._pending += 1

    def flush(self) -> None:
        """Writes the rows the ops made so far, as a table for each csv_sink step's Sink."""
        for number, rows in self._gathered.items():
            if not rows:
                continue
            sink = self.sinks[number]
            table = table_of_rows(rows, self._schemas.get(number), sink.name)
            self._schemas.setdefault(number, table.schema)
            self._gathered[number] = []
            table = with_input_keys(table, self.pipeline.input.key, self.key_type)
            self.sunk += sink.write(table)
        self._pending = 0
        self._flushed = time.monotonic()

    def written(self) -> tuple[Path, ...]:
        """The outputs this run has started writing: none before its first chunk."""
        return self.pipeline.outputs if self.started else ()


def run_chunk(
    pipeline: Pipeline, chunk: Chunk, windows: OpsWindows, sink: RowSink | None = None
) -> None:
    """Runs every step on one chunk, its FIFO steps on `windows`; each row a csv_sink step would
    write goes to `sink` when given. An op failure raises StepFailed naming the step, the key,
    the chunk and the rows already written."""
    samples = chunk.samples.tolist()
    payload: dict[str, Any] = {"sampleChunk": samples}
    count = None  # samples in the last window by time
    for step in pipeline.steps:
        step.apply(payload)
        if step.averages_chunk:
            payload["values"] = samples
        try:
            if step.op == FIFO_OP:
                timed = windows.fifo(step, payload, chunk)
                count = count if timed is None else timed
            elif step.op == SINK_OP:
                row = row_start(pipeline, chunk, count) | _row_of(payload)
                if sink is None:
                    _sink(payload, step, row)
                else:
                    sink(step, row)
            else:
                run_op(step.op, payload)
        except Exception as error:
            raise _failed(pipeline, step, chunk.key, chunk.number, error) from error


def render_row(
    pipeline: Pipeline, step: Step, row: dict[str, Any], scratch: Path
) -> tuple[list[str], list[str]]:
    """The header and the row csv_sink step `step` writes for `row`, as the csv module reads them
    back: written to the new file `scratch` in place of the step's own."""
    payload = _keys_up_to(pipeline, step)
    for key in HANDLE_KEYS:
        payload.pop(key, None)
    payload["handle"] = CSV_SCHEME + str(scratch)
    _sink(payload, step, row)
    with scratch.open(encoding="utf-8", newline="") as stream:
        header, written = csv.reader(stream)
    return header, written


def write_row(
    pipeline: Pipeline, step: Step, key: str | None, number: int, row: dict[str, Any]
) -> None:
    """Writes a row that a sink of run_chunk took from csv_sink step `step` on chunk `number` of
    `key`, as run_chunk would have: csv_sink reads only the row and the handle, which the steps
    up to it set. Failures as in run_chunk."""
    payload = _keys_up_to(pipeline, step)
    try:
        _sink(payload, step, row)
    except Exception as error:
        raise _failed(pipeline, step, key, number, error) from error


def _failed(
    pipeline: Pipeline, step: Step, key: str | None, number: int, error: Exception
) -> StepFailed:
    where = f"chunk {number}" if key is None else f"key {key!r}, chunk {number}"
    failure = f"step {step.number} ({step.op}) failed on {where}: {type(error).__name__}: "
    text = one_line(error)
    if isinstance(error, RuntimeError) and text.startswith(OPEN_FAILED):
        why = why_unopenable(text[len(OPEN_FAILED) :])
        text += f" ({why})" if why else ""
    return StepFailed(failure + text, pipeline.outputs)


def why_unopenable(path: str) -> str | None:
    """Why a file could not be opened to append to, when this can tell (csv_sink's own message
    names only the path): an empty path, a parent that is not a directory, a read-only file
    system, no permission. Looks only; creates nothing."""
    if not path:
        return "an empty path"
    target = Path(path).absolute()
    for parent in reversed(target.parents):
        if parent.exists() and not parent.is_dir():
            return f"{parent} is not a directory"
    existing = next(p for p in (target, *target.parents) if p.exists())
    if os.statvfs(existing).f_flag & os.ST_RDONLY:
        return "read-only file system"
    if not os.access(existing, os.W_OK):
        return "permission denied"
    return None


def _keys_up_to(pipeline: Pipeline, step: Step) -> dict[str, Any]:
    """The payload keys that the steps up to `step` set, as they stand when it runs."""
    payload: dict[str, Any] = {}
    for earlier in pipeline.steps[: step.number]:
        earlier.apply(payload)
    return payload


def row_start(pipeline: Pipeline, chunk: Chunk, count: int | None) -> dict[str, Any]:
    """A chunk's row before its figures: its key, sample and time, and its window's count."""
    spec = pipeline.input
    start: dict[str, Any] = {}
    if spec.key is not None:
        start[spec.key] = chunk.key
    start[SAMPLE_COLUMN] = chunk.sample
    if spec.time is not None:
        start[spec.time] = chunk.time
    if count is not None:
        start[COUNT_COLUMN] = count
    return start


def _sink(payload: dict[str, Any], step: Step, row: dict[str, Any]) -> None:
    """Runs csv_sink on `row`, the payload's own "data" put back after."""
    had_data = "data" in payload
    data = payload.get("data")
    payload["data"] = row
    try:
        run_op(step.op, payload)
    finally:
        if had_data:
            payload["data"] = data
        else:
            del payload["data"]


def _row_of(payload: dict[str, Any]) -> dict[str, Any]:
    """The row csv_sink takes from the payload: "data", else "stats", as dict() makes it; else
    "data" as a "value", or "mean" and "se"."""
    for key in ROW_KEYS:
        if key in payload:
            try:
                return dict(payload[key])
            except (TypeError, ValueError):
                continue
    if "data" in payload:
        return {"value": payload["data"]}
    if "mean" not in payload:
        return {}
    return {key: payload[key] for key in ("mean", "se") if key in payload}
