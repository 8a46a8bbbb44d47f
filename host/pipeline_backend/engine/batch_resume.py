"""What a resumed run adds to the batch path (native_engine.BatchRun): the chunks its output
holds are not written again, and each key's last one is made again and checked against the
file, as csv_sink would write it to a new file."""

from __future__ import annotations

import csv
import tempfile
from collections.abc import Callable, Mapping, Sequence
from pathlib import Path
from typing import Any, Protocol

import numpy as np
import numpy.typing as npt
import pyarrow as pa

from .. import _batch
from ..errors import PipelineError
from ..io.arrays import rows_at, texts_of
from .batch_rows import Rows, grown


class Resuming(Protocol):
    """What a resumed run tells the batch path (resume.resuming.Resume): where each key's output
    ends, and whether a chunk made again is the one the output holds."""

    def last_sample(self, key: str | None) -> int: ...
    def check_row(self, key: str | None, header: list[str], row: list[str]) -> None: ...
    def changed(self, key: str | None, what: str) -> PipelineError: ...


# The rows as write_rows takes them, and a batch's time column at some of its rows.
Columns = Callable[[Rows, pa.Array | None], list[pa.Array]]
TimeColumn = Callable[[pa.Array | None, npt.NDArray[np.int64]], pa.Array | None]


class Resumed:
    """Each key's last sample that the output holds, until its chunk is made again and checked;
    `start` gives each key's samples before the first input row read."""

    def __init__(
        self,
        resume: Resuming,
        start: Mapping[str | None, int],
        chunk_size: int,
        header: list[str],
        columns: Columns,
        time_column: TimeColumn,
    ) -> None:
        self.resume = resume
        self.start = start
        self.chunk_size = chunk_size
        self.header = header
        self.columns = columns
        self.time_column = time_column
        self.names: Sequence[str | None] = ()  # the keys by index (NativeWindows.names)
        self.written = np.empty(0, np.int64)  # by key index; 0 once checked
        self._known = 0
        self._scratch: tempfile.TemporaryDirectory[str] | None = None

    def started(self, windows: _batch.Windows, names: Sequence[str | None]) -> None:
        """Where each key new since the last call stands, told to the windows."""
        self.names = names
        self.written = grown(self.written, len(names), 0)
        for index in range(self._known, len(names)):
            key = names[index]
            written = self.written[index] = self.resume.last_sample(key)
            windows.start(index, self.start.get(key, 0), written)
        self._known = len(names)

    def rows(
        self, batch_times: pa.Array | None, rows: tuple[npt.NDArray[Any], ...], failed: int
    ) -> tuple[Any, ...]:
        """The chunk ends of a batch without the row of each key's last written chunk, which is
        checked against the file; raises PipelineError for a key whose first chunk end past the
        resume point is not that chunk."""
        at, key, sample, mean, se, count = rows
        waiting = self.written[key] > 0
        if failed >= 0:
            waiting[failed:] = False
        drop = []
        for j in np.flatnonzero(waiting).tolist():
            k = int(key[j])
            written = int(self.written[k])
            if not written:
                continue  # checked at an earlier row of this batch
            if int(sample[j]) != written:
                raise self.resume.changed(self.names[k], f"no chunk ends at its sample {written}")
            figure = (mean[j], se[j], count[j])
            time = self.time_column(batch_times, at[j : j + 1])
            self.check(k, written // self.chunk_size, figure, time)
            drop.append(j)
        if not drop:
            return (*rows, failed)
        keep = np.ones(len(at), bool)
        keep[drop] = False
        if failed >= 0:
            failed -= sum(1 for j in drop if j < failed)
        return (*(a[keep] for a in rows), failed)

    def waiting(
        self, keys: npt.NDArray[np.int64], seen: npt.NDArray[np.int64]
    ) -> npt.NDArray[np.int64]:
        """The keys whose last chunk is made, of those with one: not those with fewer samples
        than the output holds, which the resume's end check names."""
        written = self.written[keys]
        return keys[~((written > 0) & (seen[keys] < written))]

    def last_rows(
        self,
        keys: npt.NDArray[np.int64],
        seen: npt.NDArray[np.int64],
        figures: _batch.Figures,
        failed: int,
        times: pa.Array | None,
    ) -> npt.NDArray[np.int64]:
        """The places among `keys` (in the order of their last samples, their figures before
        `failed`) of the last chunks to write: the chunk of a key whose output ends there is
        checked against the file instead; raises PipelineError for a key with more samples than
        its output holds and no chunk end there, up to the first that failed."""
        written = self.written[keys]
        done = np.ones(failed, bool)
        for p in np.flatnonzero(written > 0).tolist():
            if p > failed or p >= len(keys):
                break
            k = int(keys[p])
            if seen[k] > written[p]:
                raise self.resume.changed(
                    self.names[k], f"no chunk ends at its sample {written[p]}"
                )
            if p == failed:
                break
            figure = (figures.mean[p], figures.se[p], figures.count[p])
            time = None if times is None else self.time_column(rows_at(times, np.array([p])), _ONE)
            self.check(k, int(seen[k]) // self.chunk_size + 1, figure, time)
            done[p] = False
        return np.flatnonzero(done)

    def check(self, key: int, chunks: int, figure: tuple[Any, Any, Any], time: Any) -> None:
        """Checks the row of the key's last chunk that the output holds, made again, against
        the file's, as csv_sink would write it to a new file; raises PipelineError when they
        differ."""
        name, (mean, se, count) = self.names[key], figure
        one = np.zeros(1, np.int64)
        rows = Rows(
            None if name is None else texts_of([name]),
            one,
            one,
            np.array([self.written[key]], np.int64),
            np.array([chunks], np.int64),
            np.array([count], np.int64),
            np.array([mean], np.float64),
            np.array([se], np.float64),
        )
        if self._scratch is None:
            self._scratch = tempfile.TemporaryDirectory(prefix="pipeline-resume-")
        path = Path(self._scratch.name) / "row.csv"
        path.unlink(missing_ok=True)
        _batch.write_rows(str(path), self.header, self.columns(rows, time))
        with path.open(encoding="utf-8", newline="") as stream:
            header, again = csv.reader(stream)
        self.resume.check_row(name, header, again)
        self.written[key] = 0

    def cleanup(self) -> None:
        if self._scratch is not None:
            self._scratch.cleanup()


_ONE = np.zeros(1, np.int64)
