"""What goes over the wire to the actors: which actor runs a key, how many chunks a call holds,
and a call's chunks packed for Ray's pickling."""

from __future__ import annotations

import zlib
from collections.abc import Iterator, Sequence
from dataclasses import dataclass, field
from typing import Any

import numpy as np
import numpy.typing as npt

from ..engine.chunking import Chunk
from ..engine.clocks import Clock
from ..io.locations import Location

# Samples sent in an actor's first call; each next call holds twice the one before, up to
# CALL_GROWTH times as many. A call costs the driver 3-5 ms of Ray's time whatever it holds: one
# call per chunk costs as much as the steps save, and calls of 65,536 samples still cost a third
# of what one process spends on them, but large first calls leave the actors waiting at the
# start.
CALL_SAMPLES = 65_536
CALL_GROWTH = 4


def shard_of(key: str | None, workers: int) -> int:
    """The actor (0-based) that runs `key`'s chunks: the same in every process and every run."""
    return 0 if key is None else zlib.crc32(key.encode("utf-8")) % workers


def chunks_per_call(chunk_size: int) -> int:
    return max(1, CALL_SAMPLES // chunk_size)


@dataclass(frozen=True)
class Work:
    """What one call is sent: chunks to run, or a key's files to read and run."""

    chunks: list[Chunk] = field(default_factory=list)
    part: tuple[str, list[Location]] | None = None

    def call(self, actor: Any) -> Any:
        if self.part is not None:
            return actor.read.remote(self.part)
        return actor.run.remote(Packed.of(self.chunks))


@dataclass(frozen=True)
class Packed:
    """A call's chunks in a few arrays and lists, which Ray's pickling takes at once: an object a
    chunk cost the driver a third of its time. Iterating gives the chunks back, their samples
    and times views of the arrays."""

    keys: list[str | None]
    numbers: list[int]
    last: list[int]  # each chunk's Chunk.sample
    times: list[Any]  # each chunk's Chunk.time
    rows: list[int]
    ends: npt.NDArray[np.int64]  # where each chunk's samples end in `samples`
    samples: npt.NDArray[np.float64]
    clocks: Clock | None  # the chunks' Chunk.times one after the other, when they have them

    @classmethod
    def of(cls, chunks: Sequence[Chunk]) -> Packed:
        clocks = [chunk.times for chunk in chunks if chunk.times is not None]
        return cls(
            [chunk.key for chunk in chunks],
            [chunk.number for chunk in chunks],
            [chunk.sample for chunk in chunks],
            [chunk.time for chunk in chunks],
            [chunk.row for chunk in chunks],
            np.cumsum([len(chunk.samples) for chunk in chunks], dtype=np.int64),
            np.concatenate([chunk.samples for chunk in chunks]) if chunks else np.empty(0),
            np.concatenate(clocks) if clocks and len(clocks) == len(chunks) else None,
        )

    def __len__(self) -> int:
        return len(self.keys)

    def __iter__(self) -> Iterator[Chunk]:
        begin = 0
        for index, end in enumerate(self.ends.tolist()):
            clock = None if self.clocks is None else self.clocks[begin:end]
            yield Chunk(
                self.keys[index],
                self.numbers[index],
                self.samples[begin:end],
                self.last[index],
                self.times[index],
                self.rows[index],
                clock,
            )
            begin = end
