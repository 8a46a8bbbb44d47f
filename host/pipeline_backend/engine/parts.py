"""Rows that one process computes on the native engine for another to write: a Ray actor's
parts, of the files it reads (PartsRun) or of the chunks the driver sends (ChunkRows)."""

from __future__ import annotations

from typing import cast

import numpy as np
import pyarrow as pa

from ..config.model import (
    Pipeline,
)
from ..io.arrays import texts_of
from .batch_rows import Part, Rows
from .chunking import Chunk
from .native_engine import BatchRun
from .ops_engine import Run, _failed
from .plan import Plan
from .windows import NativeWindows


class PartsRun(BatchRun):
    """A batch run that keeps its rows as parts, in the order it would write them."""

    def __init__(self, run: Run, plan: Plan) -> None:
        super().__init__(run, plan)
        # The rows go the Sinks' way (their times as the input has them), and stop here.
        self.taken = True
        self.parts: list[Part] = []

    def _take(self, rows: Rows, times: pa.Array | None) -> None:
        if len(rows.at):
            self.chunks += len(rows.at)
            self.parts.append(Part(rows.compacted(), times))


class ChunkRows:
    """The batch path for chunks cut elsewhere (a Ray actor gets them from the driver): each
    chunk's figures computed natively from its samples' buffer, their rows as a part that
    BatchRun.write_part writes as one process writes its own."""

    def __init__(self, pipeline: Pipeline, plan: Plan) -> None:
        self.pipeline = pipeline
        self.plan = plan
        self.windows = NativeWindows(plan.size, plan.seconds, plan.method)

    def figures(self, chunk: Chunk) -> tuple[float, float, int]:
        """The chunk's mean, standard error and window count; raises StepFailed as run_chunk."""
        index = self.windows.index(chunk.key)
        times = None
        if self.plan.seconds is not None and chunk.times is not None:
            times = self.windows.clock(chunk.times)
        last = np.array([len(chunk.samples) - 1], np.int64)
        found = self.windows.get().add(index, chunk.samples, times, last)
        if found.failed >= 0:
            error = ValueError(found.failure)
            raise _failed(self.pipeline, self.plan.average, chunk.key, chunk.number, error)
        return float(found.mean[0]), float(found.se[0]), int(found.count[0])

    def part(self, chunks: list[Chunk], figures: list[tuple[float, float, int]]) -> Part:
        """The rows of `chunks`, of the given figures, for BatchRun.write_part."""
        names: dict[str | None, int] = {}
        codes = [names.setdefault(chunk.key, len(names)) for chunk in chunks]
        mean, se, count = zip(*figures, strict=True) if figures else ((), (), ())
        keyed = self.pipeline.input.key is not None
        rows = Rows(
            texts_of(cast(list[str], list(names))) if keyed else None,
            np.array(codes, np.int64),
            np.arange(len(chunks), dtype=np.int64),
            np.array([chunk.sample for chunk in chunks], np.int64),
            np.array([chunk.number for chunk in chunks], np.int64),
            np.array(count, np.int64),
            np.array(mean, np.float64),
            np.array(se, np.float64),
        )
        return Part(rows, None, [chunk.time for chunk in chunks])
