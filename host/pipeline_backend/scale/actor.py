"""The actor, ShardRunner: runs every step but the writing on the chunks it is sent, in the
order it is sent them, or reads a key's files itself; and what it hands back (Reply, SinkRow).
"""

from __future__ import annotations

import os
import signal
import time
from collections.abc import Callable, Iterable, Iterator
from dataclasses import dataclass, field, replace
from typing import Any

from .. import _batch
from ..config.model import Pipeline, Step
from ..engine.assembly import Observer, run_pipeline
from ..engine.batch_rows import Part
from ..engine.chunking import Chunk, Split, chunked
from ..engine.ops_engine import Run, StepFailed, Summary, run_chunk
from ..engine.parts import ChunkRows, PartsRun
from ..engine.plan import plan_of
from ..engine.windows import OpsWindows, WindowState
from ..errors import PipelineError
from ..io.locations import Location
from ..io.sources import files_source

# For the tests of recovery: "WORKER:SAMPLES[,WORKER:SAMPLES...]" makes the first actor of each
# WORKER (1-based) kill itself with SIGKILL once it has computed SAMPLES samples, as a worker
# killed from outside dies. Replacements never do.
KILL_HOOK = "PIPELINE_BACKEND_TEST_KILL_WORKER"


@dataclass(frozen=True)
class SinkRow:
    """A row a csv_sink step would have written, as an actor hands it back."""

    key: str | None
    number: int  # the chunk's
    step: int  # the csv_sink step's number
    row: dict[str, Any]


@dataclass(frozen=True)
class Reply:
    """What an actor hands back for one call: its rows in order, then the failure that stopped
    it, if one did."""

    rows: list[SinkRow]
    failure: str | None = None
    # Of a call that read a key's files (ShardRunner.read): its rows computed a batch at a time,
    # when the actor runs the batch path, and what it read.
    parts: list[Part] = field(default_factory=list)
    chunks: int = 0
    samples: int = 0
    dropped: int = 0  # late rows
    skipped_nulls: int = 0  # rows left out for a missing value (nulls = "skip")


class ShardRunner:
    """The actor: runs every step but the writing on the chunks it gets, in the order it gets
    them. Importing this module in the actor's process imports pipeline_backend, which registers
    the ops there."""

    def __init__(
        self,
        pipeline: Pipeline,
        engine: str = "ops",
        die_after: int | None = None,
        threads: int | None = None,
    ) -> None:
        if threads is not None:  # the CPUs Ray gave the actor: its native passes keep to them
            _batch.set_max_threads(threads)
        self.pipeline = replace(pipeline, outputs=())  # the files are the driver's
        self.plan = plan_of(self.pipeline) if engine == "auto" else None
        self.batch = None if self.plan is None else ChunkRows(self.pipeline, self.plan)
        self.die_after = die_after  # see KILL_HOOK
        self.computed = 0  # samples
        self.ops = OpsWindows(self.pipeline)  # the FIFO steps' state, on the ops engine
        self.windows: WindowState = self.ops if self.batch is None else self.batch.windows

    def ready(self) -> None:
        """Returns once the actor is up."""

    def seed(self, tails: list[tuple[str | None, Any, Any]]) -> None:
        """Fills the FIFO buffers of each key with its newest samples (and their times), as the
        chunks that ended with them left the buffers of the worker this one replaces."""
        for key, values, times in tails:
            self.windows.seed(key, values, times)

    def run(self, calls: Iterable[Chunk]) -> Reply:
        chunks = list(calls)
        rows: list[SinkRow] = []
        if self.batch is not None:  # the rows as one part, which the driver writes natively
            figures: list[tuple[float, float, int]] = []
            failure = None
            for chunk in chunks:
                self._count(chunk)
                try:
                    figures.append(self.batch.figures(chunk))
                except StepFailed as error:
                    failure = error.failure
                    break
            part = self.batch.part(chunks[: len(figures)], figures)
            return Reply(rows, failure, [part] if figures else [])
        for chunk in chunks:
            try:
                self._run(chunk, rows)
            except StepFailed as error:
                return Reply(rows, error.failure)
        return Reply(rows)

    def read(self, part: tuple[str, list[Location]]) -> Reply:
        """Reads one key's files, in order, and runs every chunk of the key; hands back all its
        rows, or those before a failure and the failure. The files are read and split on a
        thread of their own, as one process reads a file, while this one computes."""
        _, locations = part
        run = Run(self.pipeline)
        rows: list[SinkRow] = []
        engine: _PartsEngine | _RowsEngine
        if self.plan is not None:
            engine = _PartsEngine(PartsRun(run, self.plan))
            observer = Observer(splits=self._counted)
        else:
            engine = _RowsEngine(self, run, rows)
            observer = None
        failure = None
        source = files_source(self.pipeline.input, locations)
        try:
            run_pipeline(run, source, engine, observer=observer)
        except StepFailed as error:
            failure = error.failure
        except PipelineError as error:
            failure = str(error)
        chunks, samples = engine.done()
        parts = engine.parts()
        return Reply(rows, failure, parts, chunks, samples, run.late.dropped, source.skipped_nulls)

    def _counted(self, splits: Iterable[Split]) -> Iterator[Split]:
        for item in splits:
            self._may_die()
            if item.whole:
                self.computed += len(item.batch.values)
            else:
                self.computed += sum(len(values) for _, values, _, _ in item.parts)
            yield item

    def _count(self, chunk: Chunk) -> None:
        """Counts the chunk's samples as computed, once KILL_HOOK's have not been reached."""
        self._may_die()
        self.computed += len(chunk.samples)

    def _may_die(self) -> None:
        if self.die_after is not None and self.computed >= self.die_after:
            os.kill(os.getpid(), signal.SIGKILL)

    def _run(self, chunk: Chunk, rows: list[SinkRow]) -> None:
        """Runs one chunk through the ops, its rows added to `rows`; raises StepFailed."""
        self._count(chunk)

        def take(step: Step, row: dict[str, Any]) -> None:
            rows.append(SinkRow(chunk.key, chunk.number, step.number, row))

        run_chunk(self.pipeline, chunk, self.ops, take)


class _PartsEngine:
    """The batch path of an actor that reads: whole batches, the rows kept as parts."""

    whole = True

    def __init__(self, parts: PartsRun) -> None:
        self._parts = parts

    def run(self, splits: Iterator[Split], advance: Callable[[], None] | None) -> Summary:
        return self._parts.run_all(splits, self._parts.run.late, advance)

    def done(self) -> tuple[int, int]:
        return self._parts.chunks, self._parts.samples

    def parts(self) -> list[Part]:
        return self._parts.parts


class _RowsEngine:
    """The ops engine of an actor that reads: each key's chunks run through the ops, the rows
    kept as SinkRows."""

    whole = False

    def __init__(self, runner: ShardRunner, run: Run, rows: list[SinkRow]) -> None:
        self._runner = runner
        self._run = run
        self._rows = rows
        self._chunks = self._samples = 0

    def run(self, splits: Iterator[Split], advance: Callable[[], None] | None) -> Summary:
        began = time.perf_counter()
        pipeline = self._run.pipeline
        for chunk in chunked(splits, pipeline.chunk_size, self._run.late):
            self._runner._run(chunk, self._rows)
            self._chunks += 1
            self._samples += len(chunk.samples)
        elapsed = time.perf_counter() - began
        return Summary(self._chunks, self._samples, 0, 0, elapsed, (), self._run.late.dropped)

    def done(self) -> tuple[int, int]:
        return self._chunks, self._samples

    def parts(self) -> list[Part]:
        return []
