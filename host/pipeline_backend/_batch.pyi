from collections.abc import Sequence
from typing import Any, Protocol

import numpy as np
import numpy.typing as npt

class ArrowArray(Protocol):
    """An Arrow array of any producer: pyarrow's, or anything with the PyCapsule interface."""

    def __arrow_c_array__(self, requested_schema: Any = None) -> tuple[Any, Any]: ...

class Figures:
    """What Windows.add finds at a key's chunk ends: the figures at each, and the first end
    whose average raised (-1: none) with its message; the figures from there on are not
    computed."""

    @property
    def mean(self) -> npt.NDArray[np.float64]: ...
    @property
    def se(self) -> npt.NDArray[np.float64]: ...
    @property
    def count(self) -> npt.NDArray[np.int64]: ...
    @property
    def failed(self) -> int: ...
    @property
    def failure(self) -> str: ...
    @property
    def stats(self) -> npt.NDArray[np.float64]:
        """(statistic, end): the statistics the Windows were made with, as window_stats
        computes them (n aside); empty without them (and from add)."""

class BatchFigures:
    """What Windows.add_rows finds of a batch: its chunk ends in row order with their figures
    (failed and failure as Figures has them); each key it gave samples to, in the order of its
    first row, with its last row taken; the late rows dropped; and the first key, by code, with
    a late row (-1: none), that row and its row before (-1: before the batch)."""

    @property
    def row(self) -> npt.NDArray[np.int64]: ...
    @property
    def key(self) -> npt.NDArray[np.int64]: ...
    @property
    def sample(self) -> npt.NDArray[np.int64]: ...
    @property
    def mean(self) -> npt.NDArray[np.float64]: ...
    @property
    def se(self) -> npt.NDArray[np.float64]: ...
    @property
    def count(self) -> npt.NDArray[np.int64]: ...
    @property
    def failed(self) -> int: ...
    @property
    def failure(self) -> str: ...
    @property
    def keys(self) -> npt.NDArray[np.int64]: ...
    @property
    def last_row(self) -> npt.NDArray[np.int64]: ...
    @property
    def dropped(self) -> int: ...
    @property
    def late_key(self) -> int: ...
    @property
    def late_row(self) -> int: ...
    @property
    def late_before(self) -> int: ...
    @property
    def stats(self) -> npt.NDArray[np.float64]:
        """(statistic, end), as Figures has them."""

class Keys:
    """The names of a run's keys, each given an index in the order it first comes; None is a
    key of its own."""
    def __init__(self) -> None: ...
    def indices(self, texts: Any) -> npt.NDArray[np.int64]:
        """The index of each text of a string or large string array, new ones added in order."""
    def index(self, key: str | None) -> int: ...
    def find(self, key: str | None) -> int:
        """The key's index, or -1 where it has none."""
    def name(self, at: int) -> str | None: ...
    def texts(self, at: npt.NDArray[np.int64]) -> tuple[npt.NDArray[Any], bytes]:
        """The names of the keys `at` (none of them None) as an Arrow text array's offsets and
        bytes."""
    def __len__(self) -> int: ...

class Windows:
    def __init__(
        self,
        size: int,
        seconds: float | None,
        ticks: int | None,
        method: str,
        statistics: Sequence[tuple[str, float]] = (),
        ddof: int = 0,
    ) -> None:
        """With `statistics` (window_stats' columns but n, each with the q of a quantile), the
        figures at each end are also those statistics of the window, std and var dividing by
        n - `ddof`; mean and se are then computed only when among them."""
    def add(
        self,
        key: int,
        values: npt.NDArray[np.float64],
        times: npt.NDArray[Any] | None,
        ends: npt.NDArray[np.int64],
    ) -> Figures: ...
    def add_rows(
        self,
        values: npt.NDArray[np.float64],
        codes: npt.NDArray[np.int32] | None,
        keys: npt.NDArray[np.int64],
        chunk_size: int,
        times: npt.NDArray[Any] | None,
        drop: bool,
    ) -> BatchFigures: ...
    def start(self, key: int, seen: int, written: int) -> None: ...
    def seen(self) -> npt.NDArray[np.int64]: ...
    def lasts(self, keys: npt.NDArray[np.int64]) -> Figures: ...
    def last(self, key: int) -> tuple[float, float, int]: ...
    def take(
        self, key: int, values: npt.NDArray[np.float64], times: npt.NDArray[Any] | None
    ) -> None: ...
    def seed(
        self, key: int, values: npt.NDArray[np.float64], times: npt.NDArray[Any] | None
    ) -> None: ...
    def tail(self, key: int) -> tuple[npt.NDArray[np.float64], npt.NDArray[Any] | None]: ...

def write_rows(path: str, keys: Sequence[str], columns: Sequence[ArrowArray]) -> int: ...
def csv_header(keys: Sequence[str]) -> bytes: ...
def csv_lines(columns: Sequence[ArrowArray]) -> bytes: ...
def take_texts(texts: ArrowArray, at: npt.NDArray[np.int64]) -> tuple[npt.NDArray[Any], bytes]:
    """The texts of a string array without nulls at the rows `at`, as an Arrow text array's
    offsets and bytes (int64 offsets past 2^31 - 1 bytes)."""

def set_max_threads(count: int) -> None: ...

class Digest:
    def __init__(self) -> None: ...
    def update(self, data: Any) -> None: ...
    def update_taken(self, ids: npt.NDArray[np.uint64], indices: npt.NDArray[Any]) -> None: ...
    def value(self) -> int: ...
