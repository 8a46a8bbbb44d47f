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
    def last(self, key: int) -> tuple[float, float, int]: ...

def write_rows(path: str, keys: Sequence[str], columns: Sequence[tuple[Any, ...]]) -> int: ...
def float_text(value: float) -> str: ...

class Digest:
    def __init__(self) -> None: ...
    def update(self, data: Any) -> None: ...
    def update_taken(self, ids: npt.NDArray[np.uint64], indices: npt.NDArray[Any]) -> None: ...
    def value(self) -> int: ...
