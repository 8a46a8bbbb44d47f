"""Arrow and numpy helpers below everything else in io: views of Arrow buffers as numpy arrays
and back, without a copy, and without pyarrow's compute functions.

pyarrow's own to_numpy(), pa.array() of a numpy array and take() import pandas when it is
installed, or load every compute function, the first time: some 40 MB and 0.4 s for what a few
numpy calls over the buffers do.
"""

from __future__ import annotations

from collections.abc import Sequence
from typing import Any

import numpy as np
import numpy.typing as npt
import pyarrow as pa

from .. import _batch

TEXT = pa.string()
# Keys are read as a dictionary of texts where the reader can, so that the reader's threads
# rather than the ops' thread tell the keys apart.
KEY_TYPE = pa.dictionary(pa.int32(), TEXT)


def as_numpy[D: np.generic](array: pa.Array, dtype: type[D]) -> npt.NDArray[D]:
    """A view of a null-free array of fixed-width numbers, without a copy."""
    width = np.dtype(dtype).itemsize
    data = array.buffers()[1]
    return np.frombuffer(data, dtype=dtype, count=len(array), offset=array.offset * width)


def cast_to(array: pa.Array, kind: pa.DataType) -> pa.Array:
    """`array.cast(kind)`, or the array itself where it is of that type already: a cast loads
    every compute function the first time, for nothing when there is nothing to convert."""
    return array if array.type == kind else array.cast(kind)


def arrow_of(values: npt.NDArray[Any]) -> pa.Array:
    """A pyarrow array over a numpy array of fixed-width numbers, without a copy when it is
    contiguous."""
    data = np.ascontiguousarray(values)
    kind = pa.from_numpy_dtype(data.dtype)
    return pa.Array.from_buffers(kind, len(data), [None, pa.py_buffer(data)])


def rows_at(array: pa.Array, at: npt.NDArray[np.int64]) -> pa.Array:
    """`array.take(at)`, by numpy where the array holds fixed-width numbers or times and no
    nulls, natively where it holds texts and no nulls."""
    kind = array.type
    numeric = pa.types.is_integer(kind) or pa.types.is_floating(kind)
    texts = pa.types.is_string(kind) or pa.types.is_large_string(kind)
    if texts and not array.null_count:
        offsets, data = _batch.take_texts(array, np.ascontiguousarray(at, np.int64))
        if pa.types.is_large_string(kind):
            return text_array(offsets.astype(np.int64, copy=False), data)
        if offsets.dtype == np.int32:
            return text_array(offsets, data)
        # Over 2 GiB of text: what pyarrow does with a string array that cannot hold it.
    if array.null_count or not (numeric or pa.types.is_timestamp(kind)):
        return array.take(arrow_of(at))
    width = kind.bit_width // 8
    taken = as_numpy(array, np.dtype(f"u{width}").type)[at]
    return pa.Array.from_buffers(kind, len(taken), [None, pa.py_buffer(taken)])


def text_array(offsets: npt.NDArray[Any], data: bytes) -> pa.Array:
    """A string array over its offsets (int32; int64 make a large string array) and bytes."""
    kind = pa.string() if offsets.dtype == np.int32 else pa.large_string()
    buffers = [None, pa.py_buffer(offsets), pa.py_buffer(data)]
    return pa.Array.from_buffers(kind, len(offsets) - 1, buffers)


def texts_of(texts: Sequence[str]) -> pa.Array:
    """A pyarrow text array of `texts`, built as arrow_of builds numbers."""
    encoded = [text.encode() for text in texts]
    offsets = np.zeros(len(encoded) + 1, np.int32)
    offsets[1:] = np.cumsum([len(each) for each in encoded])
    return text_array(offsets, b"".join(encoded))


def same_array(a: pa.Array, b: pa.Array) -> bool:
    """Whether two arrays are one: of one type and length over the same buffers at the same
    offset (the batches of a table in memory share its key dictionary), told without reading
    their values. While `a` is held its buffers cannot be freed, so an equal address is the same
    buffer."""
    if a is b:
        return True
    if len(a) != len(b) or a.offset != b.offset or a.type != b.type:
        return False
    return all(
        (x is None and y is None)
        or (x is not None and y is not None and x.address == y.address and x.size == y.size)
        for x, y in zip(a.buffers(), b.buffers(), strict=True)
    )


def constant_key(value: str, count: int) -> pa.Array:
    """`count` keys, each `value`, as a dictionary of one text."""
    codes = arrow_of(np.zeros(count, np.int32))
    return pa.DictionaryArray.from_arrays(codes, texts_of([value]))


def first_empty(keys: pa.Array) -> int | None:
    """The index of the first empty text of a text or dictionary-of-texts array, if any, read
    from the text offsets."""
    hits = empty_texts(keys)
    return int(hits.argmax()) if hits.any() else None


def empty_texts(keys: pa.Array) -> npt.NDArray[np.bool_]:
    """Which texts of a text or dictionary-of-texts array (string or large_string) are empty."""
    if not pa.types.is_dictionary(keys.type):
        return lengths(keys) == 0
    empty = np.flatnonzero(lengths(keys.dictionary) == 0)
    if not len(empty):
        return np.zeros(len(keys), bool)
    index_type = keys.type.index_type
    width = index_type.bit_width // 8
    sign = "u" if pa.types.is_unsigned_integer(index_type) else "i"
    codes = np.frombuffer(
        keys.indices.buffers()[1],
        dtype=f"{sign}{width}",
        count=len(keys),
        offset=keys.indices.offset * width,
    )
    return np.isin(codes, empty)


def lengths(texts: pa.Array) -> npt.NDArray[np.int64]:
    """The byte length of each text of a string or large_string array."""
    kind = np.int64 if pa.types.is_large_string(texts.type) else np.int32
    offsets = np.frombuffer(
        texts.buffers()[1],
        dtype=kind,
        count=len(texts) + 1,
        offset=texts.offset * np.dtype(kind).itemsize,
    )
    return np.diff(offsets).astype(np.int64)
