"""The one assembly of a run in one process, used by the command and the Python API alike: a
Source's batches split by key, read ahead on a thread of their own for a file, then the native
engine where the pipeline's shape allows (`engine="auto"`) or the ops engine, its rows going to
the run's Sinks or to the csv_sink steps' files.

What a run that keeps a record for --resume adds (the resume layer) comes in as an Observer:
the engines call it and never import that layer.
"""

from __future__ import annotations

from collections.abc import Callable, Iterator, Mapping
from contextlib import closing
from dataclasses import dataclass, field
from typing import Protocol

from ..config.model import ENGINES, SINK_OP, Pipeline
from ..errors import PipelineError
from ..io.sinks import Sink
from ..io.sources import Batch, Source, read_ahead
from .batch_resume import Resuming
from .chunking import Chunk, Split, chunked, splitter
from .native_engine import BatchRun, Recording
from .ops_engine import Run, Summary
from .plan import Plan, plan_of


@dataclass
class Observer:
    """What a run tells the record of --resume, and what a resumed run skips. Every part is
    optional: a run without a record passes none."""

    # Wraps the Source's batches (the record counts and digests what was read).
    batches: Callable[[Iterator[Batch]], Iterator[Batch]] | None = None
    # Wraps the split batches, as the engine takes them.
    splits: Callable[[Iterator[Split]], Iterator[Split]] | None = None
    # Told of the rows of each write, before and after it (the batch path).
    record: Recording | None = None
    # A resumed run: which chunks its output holds (the batch path).
    resume: Resuming | None = None
    # Each key's samples before the first input row read.
    start: Mapping[str | None, int] = field(default_factory=dict)
    # Runs once, just before the first row is written (the batch path).
    before_first_row: Callable[[], None] | None = None
    # Whether a chunk was written by the run that is resumed (the ops engine).
    written: Callable[[Chunk], bool] | None = None


def check_engine(engine: str, where: str) -> None:
    if engine not in ENGINES:
        raise PipelineError(f"{where}: must be one of {', '.join(ENGINES)}, got {engine!r}")


def sinks_for(pipeline: Pipeline, sink: Sink | None) -> dict[int, Sink]:
    """The Sink of each csv_sink step, by its number: `sink` for every one (none: the steps
    write their own files)."""
    if sink is None:
        return {}
    return {step.number: sink for step in pipeline.steps if step.op == SINK_OP}


class Engine(Protocol):
    """Runs a pipeline's split batches to its rows: the native engine takes whole batches, the
    ops engine each key's samples, cut into chunks here."""

    whole: bool  # takes whole batches (chunking.splitter(whole=True))

    def run(self, splits: Iterator[Split], advance: Callable[[], None] | None) -> Summary: ...


class _OpsEngine:
    whole = False

    def __init__(self, run: Run, observer: Observer) -> None:
        self._run = run
        self._observer = observer

    def run(self, splits: Iterator[Split], advance: Callable[[], None] | None) -> Summary:
        run, seen = self._run, self._observer
        # Each key's samples before the first row read, with the row of the last left unknown:
        # it orders only a last chunk that was written already.
        counts = {key: (count, 0) for key, count in seen.start.items()}
        with closing(chunked(splits, run.pipeline.chunk_size, run.late, counts)) as chunks:
            return run.run(chunks, advance, seen.written)


class _NativeEngine:
    whole = True

    def __init__(self, run: Run, plan: Plan, observer: Observer) -> None:
        self._late = run.late
        self._batch = BatchRun(
            run, plan, observer.record, observer.resume, observer.start, observer.before_first_row
        )

    def run(self, splits: Iterator[Split], advance: Callable[[], None] | None) -> Summary:
        return self._batch.run_all(splits, self._late, advance)


def build(run: Run, engine: str = "auto", observer: Observer | None = None) -> Engine:
    """The engine of `run`: the native one where `engine` is "auto" and the pipeline's shape
    allows (a FIFO step, an average or window_stats step, csv_sink steps), else the ops engine."""
    seen = observer or Observer()
    # A resumed run's check of its output's last rows knows the average's figures only.
    plan = plan_of(run.pipeline, stats=seen.resume is None) if engine == "auto" else None
    check_batch_only(run.pipeline, plan is None, seen.resume is not None)
    return _OpsEngine(run, seen) if plan is None else _NativeEngine(run, plan, seen)


def check_batch_only(pipeline: Pipeline, ops: bool, resumed: bool, workers: bool = False) -> None:
    """Refuses several sample columns, or kept columns, in a run that the ops would compute,
    that resumes, or that workers share: only the batch path in one process computes them."""
    spec = pipeline.input
    if not (spec.several or spec.keep) or not (ops or resumed or workers):
        return
    what = "several sample columns" if spec.several else "input.keep"
    if resumed:
        why = "a run that resumes (--resume)"
    elif workers:
        why = "a run shared by workers (--workers)"
    else:
        why = "the ops (--engine ops, or steps other than a FIFO step, window_stats and csv_sink)"
    raise PipelineError(
        f"{pipeline.source}: {what} are computed by the batch path in one run, not by {why}"
    )


def _noting_key_type(run: Run, splits: Iterator[Split]) -> Iterator[Split]:
    """The splits, the input's integer key type noted on the run from the first that has one."""
    for item in splits:
        if run.key_type is None and item.batch.key_type is not None:
            run.key_type = item.batch.key_type
        yield item


def run_pipeline(
    run: Run,
    source: Source,
    engine: str | Engine = "auto",
    advance: Callable[[], None] | None = None,
    observer: Observer | None = None,
) -> Summary:
    """Runs `run`'s pipeline over the Source's batches; `advance` is called after each batch
    (the batch path) or chunk (the ops engine) is done with. `engine` is "auto" or "ops" for
    build() to choose, or an Engine of the caller's (a Ray actor keeps its rows for the driver)."""
    seen = observer or Observer()
    chosen = build(run, engine, seen) if isinstance(engine, str) else engine
    batches = source.batches()
    if seen.batches is not None:
        batches = seen.batches(batches)
    splits: Iterator[Split] = map(splitter(run.pipeline, chosen.whole), batches)
    if source.is_file:
        splits = read_ahead(splits)
    if seen.splits is not None:
        splits = seen.splits(splits)
    try:
        return chosen.run(_noting_key_type(run, splits), advance)
    finally:
        getattr(splits, "close", lambda: None)()  # stops the reader's thread
