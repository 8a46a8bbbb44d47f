"""What the driver keeps for a worker that dies: of each key, the newest samples its windows
need (Tails).

A key's rows depend only on its own samples, and its windows only on its newest ones, so the
driver keeps, of each key, the samples its windows need as of the last call whose rows it wrote,
and each call it has not written yet. A replacement's FIFO buffers are filled with those samples
and the calls are sent to it again: the rows the dead worker computed and the driver never wrote
are computed once more, and each row is written once. A key whose files a dead worker was
reading is read again, whole, by the replacement: its rows come back in one reply, so none of
them was written.
"""

from __future__ import annotations

from collections import deque
from dataclasses import replace
from typing import Any

import numpy as np

from ..config.model import Pipeline
from ..engine.chunking import Chunk
from ..engine.ops_engine import window_start


class Tails:
    """Of each key, the newest samples (with their times, when timed) that its windows need
    after the chunks given so far: the newest of the widest window by count, and those within
    the widest window by time of the newest time. Kept as whole chunks, at most one more than
    the windows need, each copied out of the batch it is a view of (which it would keep whole)."""

    def __init__(self, pipeline: Pipeline) -> None:
        self.count, self.seconds = pipeline.widest_windows()
        self._pieces: dict[str | None, deque[Chunk]] = {}
        self._held: dict[str | None, int] = {}  # samples in each key's pieces

    def add(self, chunk: Chunk) -> None:
        if not self.count and self.seconds is None:
            return  # no FIFO step: nothing carries over from a chunk to the next
        pieces = self._pieces.setdefault(chunk.key, deque())
        pieces.append(replace(chunk, samples=_own(chunk.samples), times=_own(chunk.times)))
        held = self._held.get(chunk.key, 0) + len(chunk.samples)
        start = None
        if self.seconds is not None and chunk.times is not None and len(chunk.times):
            start = window_start(chunk.times[-1], self.seconds)
        while len(pieces) > 1:
            oldest = pieces[0]
            if held - len(oldest.samples) < self.count:
                break
            if start is not None and oldest.times is not None and not oldest.times[-1] < start:
                break
            pieces.popleft()
            held -= len(oldest.samples)
        self._held[chunk.key] = held

    def of(self, key: str | None) -> tuple[Any, Any] | None:
        """The key's samples and their times (None when untimed); None when none are held."""
        pieces = self._pieces.get(key)
        if not pieces:
            return None
        values = np.concatenate([piece.samples for piece in pieces])
        clocks = [piece.times for piece in pieces if piece.times is not None]
        times = np.concatenate(clocks) if len(clocks) == len(pieces) else None
        return values, times


def _own[A: np.ndarray[Any, Any] | None](array: A) -> A:
    """The array itself when it owns its data, else a copy that does."""
    return array.copy() if array is not None and array.base is not None else array
