from collections.abc import Sequence
from typing import Any

import numpy as np
import numpy.typing as npt

class Windows:
    def __init__(
        self, size: int, seconds: float | None, ticks: int | None, method: str
    ) -> None: ...
    def add(
        self,
        key: int,
        values: npt.NDArray[np.float64],
        times: npt.NDArray[Any] | None,
        ends: npt.NDArray[np.int64],
    ) -> tuple[
        npt.NDArray[np.float64], npt.NDArray[np.float64], npt.NDArray[np.int64], int, str
    ]: ...
    def add_many(
        self,
        parts: Sequence[
            tuple[int, npt.NDArray[np.float64], npt.NDArray[Any] | None, npt.NDArray[np.int64]]
        ],
    ) -> list[
        tuple[npt.NDArray[np.float64], npt.NDArray[np.float64], npt.NDArray[np.int64], int, str]
    ]: ...
    def add_rows(
        self,
        values: npt.NDArray[np.float64],
        codes: npt.NDArray[np.int32] | None,
        keys: npt.NDArray[np.int64],
        seen: npt.NDArray[np.int64],
        chunk_size: int,
        written: npt.NDArray[np.int64],
        times: npt.NDArray[Any] | None,
        drop: bool,
    ) -> tuple[
        npt.NDArray[np.int64],
        npt.NDArray[np.int64],
        npt.NDArray[np.int64],
        npt.NDArray[np.float64],
        npt.NDArray[np.float64],
        npt.NDArray[np.int64],
        int,
        str,
        npt.NDArray[np.int64],
        npt.NDArray[np.int64],
        int,
        npt.NDArray[np.int64],
        npt.NDArray[np.int64],
    ]: ...
    def last(self, key: int) -> tuple[float, float, int]: ...

def write_rows(path: str, keys: Sequence[str], columns: Sequence[tuple[Any, ...]]) -> int: ...
def set_max_threads(count: int) -> None: ...
def float_text(value: float) -> str: ...

class Digest:
    def __init__(self) -> None: ...
    def update(self, data: Any) -> None: ...
    def update_taken(self, ids: npt.NDArray[np.uint64], indices: npt.NDArray[Any]) -> None: ...
    def value(self) -> int: ...
