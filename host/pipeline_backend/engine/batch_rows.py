"""The batch path's rows and what it keeps of each key between batches, as arrays: a run of a
million keys holds no Python object per key but its name.

Rows holds the rows a batch completes; Part the rows one process computed for another to write;
Newest each key's newest time, in the input's own type, for its last, shorter chunk; grown() the
room of an array by key, grown as a list grows.
"""

from __future__ import annotations

from dataclasses import dataclass, field, replace
from typing import Any

import numpy as np
import numpy.typing as npt
import pyarrow as pa

from ..io.arrays import rows_at, texts_of
from .chunking import time_of


@dataclass
class Rows:
    """The rows a batch completes, in the order they are written. A row's key is
    names[codes[row]]: names is a text array (None without a key column), of the batch's own
    dictionary or of the keys of the rows alone."""

    names: pa.Array | None
    codes: npt.NDArray[np.integer[Any]] = field(default_factory=lambda: np.empty(0, np.int64))
    at: npt.NDArray[np.int64] = field(default_factory=lambda: np.empty(0, np.int64))
    sample: npt.NDArray[np.int64] = field(default_factory=lambda: np.empty(0, np.int64))
    chunk: npt.NDArray[np.int64] = field(default_factory=lambda: np.empty(0, np.int64))
    count: npt.NDArray[np.int64] = field(default_factory=lambda: np.empty(0, np.int64))
    mean: npt.NDArray[np.float64] = field(default_factory=lambda: np.empty(0))
    se: npt.NDArray[np.float64] = field(default_factory=lambda: np.empty(0))
    # window_stats' statistics but n, one row of the array each (Plan.stats); empty otherwise
    stats: npt.NDArray[np.float64] = field(default_factory=lambda: np.empty((0, 0)))
    # The values of the columns the rows keep (Input.keep), one array each, a value a row.
    kept: tuple[pa.Array, ...] = ()

    def key(self, row: int) -> str | None:
        """The key of a row."""
        if self.names is None:
            return None
        name: str | None = self.names[int(self.codes[row])].as_py()
        return name

    def compacted(self) -> Rows:
        """The same rows with names of their own keys alone (a batch's dictionary may hold
        every key of its input so far)."""
        if self.names is None or len(self.names) <= 2 * len(self.codes):
            return self
        used, codes = np.unique(self.codes, return_inverse=True)
        names = rows_at(self.names, used.astype(np.int64))
        return replace(self, names=names, codes=codes.astype(np.int64))


@dataclass(frozen=True)
class Part:
    """Rows that a batch run in one process (a Ray actor) computed, for another to write
    (BatchRun.write_part): their times in the input's own type, or as the Python values of
    chunks cut elsewhere (chunking.Chunk.time)."""

    rows: Rows
    times: pa.Array | None
    values: list[Any] | None = None


def grown[D: np.generic](array: npt.NDArray[D], count: int, fill: Any) -> npt.NDArray[D]:
    """The array with room for `count` entries at least, the new ones `fill`: twice its size
    when it grows, so that keys added one at a time cost a constant each."""
    if len(array) >= count:
        return array
    made = np.full(max(count, 2 * len(array), 16), fill, array.dtype)
    made[: len(array)] = array
    return made


class Newest:
    """Each key's newest time, in the input's own type: the times of each batch's keys' last
    rows kept as they come, and gathered into one array once they outnumber the keys twice."""

    def __init__(self) -> None:
        self._parts: list[pa.Array] = []
        self._held = 0  # times in _parts
        self._at = np.empty(0, np.int64)  # by key: its newest time's place in _parts, or -1

    def note(self, keys: npt.NDArray[np.int64], times: pa.Array, count: int) -> None:
        """The times of `keys`, newest now; `count` keys in all."""
        if not len(keys):
            return
        if self._parts and times.type != self._parts[0].type:
            # Another type part way (times the input gave otherwise): all taken as text.
            self._parts = [_texts(self._gathered())]
            times = _texts(times)
        self._at = grown(self._at, count, -1)
        self._at[keys] = self._held + np.arange(len(keys))
        self._parts.append(times)
        self._held += len(times)
        if self._held > 2 * count + 4096:
            whole = self._gathered()
            live = np.flatnonzero(self._at[:count] >= 0)
            self._parts = [rows_at(whole, self._at[live])]
            self._at[live] = np.arange(len(live))
            self._held = len(live)

    def of(self, keys: npt.NDArray[np.int64]) -> pa.Array | None:
        """The newest time of each of the keys (None when no times were noted)."""
        if not self._parts:
            return None
        return rows_at(self._gathered(), self._at[keys])

    def _gathered(self) -> pa.Array:
        if len(self._parts) > 1:
            self._parts = [pa.concat_arrays(self._parts)]
        return self._parts[0]


def _texts(times: pa.Array) -> pa.Array:
    return texts_of([str(time_of(times, at)) for at in range(len(times))])
