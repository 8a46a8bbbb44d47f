"""The digests of an input that a resume record holds: of its rows as read (InputDigest, fed a
batch at a time by digested), and where a Parquet input's row groups lie, so that a resumed run
can start reading part way."""

from __future__ import annotations

import hashlib
from collections.abc import Iterable, Iterator, Sequence
from dataclasses import dataclass
from typing import Any

import numpy as np
import numpy.typing as npt
import pyarrow as pa
import pyarrow.parquet as pa_parquet

from .. import _batch
from ..config.model import Input
from ..errors import PipelineError
from ..io.arrays import as_numpy
from ..io.columns import columns_of
from ..io.source import Batch


class InputDigest:
    """A digest of the input rows read so far, the same however the rows came in batches.

    The rows of a Parquet file's row groups read whole count by the bytes the file stores them
    in (the named columns' chunks), so that a resumed run need not decode the groups it skips;
    the rows after them, and every row of another format, by their values. The bytes are hashed
    natively (`_batch.Digest`, 64 bits, not cryptographic: it tells a changed input, not a
    forged one) with the interpreter lock released, on the thread that reads the input."""

    def __init__(self, groups: Sequence[Group] = ()) -> None:
        self._stored = _batch.Digest()  # the whole groups' bytes
        self._runs = self._fresh_runs()
        self._groups = list(groups)
        self._group = 0  # the next group to complete
        self.rows = 0
        self._complete_groups()  # groups of no rows at the start

    @staticmethod
    def _fresh_runs() -> list[_batch.Digest]:
        # One digest per run of bytes (samples; key ids; times, or their lengths and texts), so
        # that rows added in any pieces add the same bytes to each.
        return [_batch.Digest() for _ in range(4)]

    def update(self, batch: Batch, begin: int, end: int) -> None:
        """Adds rows begin..end-1 of `batch`, which must be the next rows of the input."""
        while end > begin:
            take = end - begin
            if self._group < len(self._groups):
                take = min(take, self._groups[self._group].end - self.rows)
            self._add(batch, begin, begin + take)
            begin += take
            self._complete_groups()

    def skip_groups(self, rows: int) -> None:
        """Adds the whole groups among the first `rows` rows, by their bytes alone; from the
        start of the input."""
        while self._group < len(self._groups) and self._groups[self._group].end <= rows:
            self.rows = self._groups[self._group].end
            self._complete_groups()

    def hexdigest(self) -> str:
        parts = [self.rows, self._stored.value(), *(run.value() for run in self._runs)]
        whole = _batch.Digest()
        whole.update(np.array(parts, np.uint64))
        return f"{whole.value():016x}"

    def _complete_groups(self) -> None:
        while self._group < len(self._groups) and self._groups[self._group].end == self.rows:
            group = self._groups[self._group]
            for offset, size in group.chunks:
                self._stored.update(_read_at(group.path, offset, size))
            self._runs = self._fresh_runs()
            self._group += 1

    def _add(self, batch: Batch, begin: int, end: int) -> None:
        self._runs[0].update(np.ascontiguousarray(batch.values[begin:end]))
        if batch.keys is not None:
            self._runs[1].update_taken(*_key_ids(batch.keys.slice(begin, end - begin)))
        if batch.times is not None:
            times = _column_bytes(batch.times.slice(begin, end - begin))
            for run, part in zip(self._runs[2:4], times, strict=True):
                run.update(part)
        self.rows += end - begin


def _key_ids(keys: pa.Array) -> tuple[npt.NDArray[np.uint64], npt.NDArray[Any]]:
    """Each dictionary entry's text as 8 bytes of its digest, and each row's entry: the texts
    are digested once per batch, not once per row."""
    if not pa.types.is_dictionary(keys.type):
        keys = keys.dictionary_encode()
    texts = keys.dictionary.to_pylist()
    ids = np.fromiter(
        (
            int.from_bytes(hashlib.blake2b(text.encode(), digest_size=8).digest(), "little")
            for text in texts
        ),
        dtype=np.uint64,
        count=len(texts),
    )
    indices = keys.indices
    if indices.type not in (pa.int32(), pa.int64()):
        indices = indices.cast(pa.int32())
    return ids, as_numpy(indices, np.int64 if indices.type == pa.int64() else np.int32)


@dataclass(frozen=True)
class Group:
    """A Parquet row group: the input row it ends at, and where its named columns lie."""

    path: str
    end: int
    chunks: tuple[tuple[int, int], ...]  # offsets and sizes in the file


def parquet_groups(spec: Input) -> list[Group]:
    """The row groups of a Parquet input; none for another format, or a file that cannot be
    read (the run names what is wrong with it)."""
    if spec.format != "parquet" or spec.path is None:
        return []
    names = set(columns_of(spec))
    try:
        metadata = pa_parquet.ParquetFile(spec.path).metadata
    except (OSError, pa.ArrowException):
        return []
    groups, end = [], 0
    for number in range(metadata.num_row_groups):
        group = metadata.row_group(number)
        end += group.num_rows
        chunks = []
        for column in (group.column(i) for i in range(group.num_columns)):
            if column.path_in_schema in names:
                start = column.data_page_offset
                if column.has_dictionary_page and column.dictionary_page_offset:
                    start = min(start, column.dictionary_page_offset)
                chunks.append((start, column.total_compressed_size))
        groups.append(Group(str(spec.path), end, tuple(chunks)))
    return groups


def _read_at(path: str, offset: int, size: int) -> bytes:
    try:
        with open(path, "rb") as stream:
            stream.seek(offset)
            return stream.read(size)
    except OSError as error:
        raise PipelineError(f"cannot read input {path}: {error.strerror or error}") from None


def _column_bytes(array: pa.Array) -> tuple[Any, Any]:
    """A column's rows as two runs of bytes that more rows extend: fixed-width values and
    nothing, or the lengths and the bytes of texts."""
    if pa.types.is_dictionary(array.type):
        array = array.dictionary_decode()
    kind = array.type
    if pa.types.is_string(kind) or pa.types.is_large_string(kind):
        width = np.dtype(np.int32 if pa.types.is_string(kind) else np.int64)
        offsets = np.frombuffer(
            array.buffers()[1],
            dtype=width,
            count=len(array) + 1,
            offset=array.offset * width.itemsize,
        )
        data = array.buffers()[2]
        text = b"" if data is None else memoryview(data)[int(offsets[0]) : int(offsets[-1])]
        return np.diff(offsets), text
    if pa.types.is_boolean(kind):
        array = array.cast(pa.int8())
    try:
        width_bytes = array.type.bit_width // 8
    except ValueError:  # not of a fixed width: each value's text, a line each
        return b"", "".join(f"{value!r}\n" for value in array.to_pylist()).encode()
    start = array.offset * width_bytes
    return memoryview(array.buffers()[1])[start : start + len(array) * width_bytes], b""


def digested(
    batches: Iterable[Batch], digest: InputDigest, marks: dict[int, str], stop: int | None
) -> Iterator[Batch]:
    """The same batches, each added to `digest` before it is passed on: `marks` gains the digest
    of the rows up to the end of each batch, and up to row `stop` when it is given."""
    for batch in batches:
        count = len(batch.values)
        begin = 0
        if stop is not None and digest.rows < stop < digest.rows + count:
            begin = stop - digest.rows
            digest.update(batch, 0, begin)
            marks[stop] = digest.hexdigest()
        digest.update(batch, begin, count)
        marks[digest.rows] = digest.hexdigest()
        yield batch


def first_rows(batches: Iterator[Batch], rows: int) -> Iterator[Batch]:
    """The batches' first `rows` rows."""
    left = rows
    for batch in batches:
        if left <= 0:
            return
        count = min(left, len(batch.values))
        keys = None if batch.keys is None else batch.keys.slice(0, count)
        times = None if batch.times is None else batch.times.slice(0, count)
        yield Batch(batch.first_row, batch.values[:count], keys, times)
        left -= count
