"""The one interface every input implements: a Source streams a pipeline's input as Batches.

Every format comes out the same way: batches of the sample column as float64, the key column as
text (or a dictionary of texts) and the time column as it is stored (text in CSV; in JSON lines
float64 or text, as its first value is). A Source checks what every format must hold: a value in
every row, a finite sample, a key that is not empty, text that is UTF-8. A row that misses its
sample, key or time is an error, or with nulls = "skip" is left out and counted (`skipped_nulls`):
the rows around it go on as batches of their own, so that every row keeps its number.
"""

from __future__ import annotations

from collections import deque
from collections.abc import Callable, Iterator
from dataclasses import dataclass

import numpy as np
import numpy.typing as npt
import pyarrow as pa

from ..config.model import Input
from ..errors import InputError, counted
from .arrays import KEY_TYPE, TEXT, as_numpy, empty_texts, first_empty, same_array
from .columns import needed_columns, sample_columns
from .text_formats import at_row, guarded, reader_message


@dataclass(frozen=True)
class Batch:
    """Consecutive rows of the input."""

    first_row: int  # 1-based number of the batch's first row in the input
    values: npt.NDArray[np.float64]
    keys: pa.Array | None  # text, or a dictionary of texts; None for an input without a key column
    times: pa.Array | None
    source: str = ""  # the input's name, for messages
    # The key column's type where the input's keys are integers, which the rows give back as
    # such (within a run every key is text, the name of its stream); None for text keys.
    key_type: pa.DataType | None = None
    more: tuple[npt.NDArray[np.float64], ...] = ()  # the samples of the other sample columns
    kept: tuple[pa.Array, ...] = ()  # the columns the rows keep (Input.keep), as the input has them


class Source:
    """An input opened for reading: `batches()` streams it, `position()` tells how far it got,
    `stop()` ends a live one early, `summary_lines()` says what the run's summary should."""

    # Whether stop() ends the input (a broker's, which would go on for ever): the command then
    # stops it on Ctrl-C and SIGTERM, where any other input is interrupted.
    stoppable = False

    def __init__(
        self,
        spec: Input,
        name: str,
        batches: Iterator[pa.RecordBatch],
        size: int | None = None,
        position: Callable[[], int] | None = None,
    ) -> None:
        self.spec = spec
        self.name = name
        self.is_file = not spec.stdin  # may be read ahead on a thread (read_ahead)
        # Progress is counted in bytes read when `position` is given, else in rows; `size` is
        # the whole input's in the same unit, when known.
        self.size = size
        self.unit = "B" if position is not None else "rows"
        self.rows_read = 0
        # (rows read, position) after each batch while counted in bytes: how many bytes a count
        # of rows took, for a progress bar in rows over an input whose size is in bytes.
        self.marks: deque[tuple[int, int]] = deque()
        self.unended = 0  # a last line of standard input without its line end, dropped
        self.skipped_nulls = 0  # rows left out for a missing value (nulls = "skip")
        self._raw = batches
        self._position = position
        # The last key dictionary found to hold no empty text: the batches of a table in memory
        # share one, which need not be read again for each (a million keys' of them).
        self._no_empty_key: pa.Array | None = None

    def position(self) -> int:
        return self._position() if self._position is not None else self.rows_read

    def close(self) -> None:
        """Lets go of what the input holds open: nothing for a file (see Subscription)."""

    def stop(self, why: str) -> None:
        """Ends a stoppable input: the rows already taken are read, no more are; `why` goes
        into its summary. Nothing for any other input, which ends on its own."""

    def summary_lines(self) -> list[str]:
        """What the run's summary says of the input beyond the counts every run has."""
        lines = []
        if self.skipped_nulls:
            lines.append(
                f"{counted(self.skipped_nulls, 'row')} skipped: a missing sample, key or time "
                '(nulls = "skip")'
            )
        if self.unended:
            lines.append(
                "1 last line dropped: standard input ended in the middle of it (no line end)"
            )
        return lines

    def where(self, text: str) -> str:
        """A reader's message on the rows after those read, naming the input and the row."""
        header = 1 if self.spec.format == "csv" else 0
        return at_row(self.name, text, self.rows_read, header, self.is_file)

    def batches(self) -> Iterator[Batch]:
        for record_batch in guarded(self.name, self._raw, self.where):
            if record_batch.num_rows == 0:
                continue
            first_row = self.rows_read + 1
            parts = self._present(record_batch) if self.spec.nulls == "skip" else None
            batches = [
                self._normalise(part, first_row + start)
                for start, part in (parts if parts is not None else [(0, record_batch)])
            ]
            self.rows_read += record_batch.num_rows
            if self._position is not None:
                self.marks.append((self.rows_read, self._position()))
            yield from batches

    def _present(self, batch: pa.RecordBatch) -> list[tuple[int, pa.RecordBatch]]:
        """The runs of consecutive rows of `batch` that miss none of the input's columns, each
        with the index of its first row; the rows left out are counted."""
        missing = np.zeros(batch.num_rows, bool)
        for name in needed_columns(self.spec):
            array = batch.column(name)
            if array.null_count:
                missing |= _nulls(array)
        if self.spec.key is not None:
            missing |= _empty_keys(batch.column(self.spec.key))  # an empty key is a missing one
        if not missing.any():
            return [(0, batch)]
        self.skipped_nulls += int(np.count_nonzero(missing))
        edges = np.flatnonzero(np.diff(np.concatenate(([1], missing, [1])).astype(np.int8)))
        return [
            (int(start), batch.slice(int(start), int(end - start)))
            for start, end in zip(edges[::2], edges[1::2], strict=True)
        ]

    def _normalise(self, batch: pa.RecordBatch, first_row: int) -> Batch:
        spec = self.spec
        column, *others = sample_columns(spec)
        values = self._column(batch, column, pa.float64(), first_row)
        keys = self._column(batch, spec.key, TEXT, first_row) if spec.key else None
        key_type = batch.schema.field(spec.key).type if spec.key else None
        if key_type is not None and not pa.types.is_integer(key_type):
            key_type = None
        times = self._column(batch, spec.time, None, first_row) if spec.time else None
        if spec.format == "jsonl":  # the JSON reader, unlike the CSV one, takes any bytes as text
            for name, texts in ((spec.key, keys), (spec.time, times)):
                if texts is not None:
                    self._check_utf8(name, texts, first_row)
        array = as_numpy(values, np.float64)
        _check_finite(self.name, column, array, first_row)
        more = []
        for other in others:
            samples = as_numpy(self._column(batch, other, pa.float64(), first_row), np.float64)
            _check_finite(self.name, other, samples, first_row)
            more.append(samples)
        kept = tuple(batch.column(name) for name in spec.keep)
        if keys is not None:
            # An empty key is a missing one, in every format (a CSV file cannot tell them apart).
            self._check_keys(keys, first_row)
        return Batch(first_row, array, keys, times, self.name, key_type, tuple(more), kept)

    def _check_keys(self, keys: pa.Array, first_row: int) -> None:
        dictionary = keys.dictionary if pa.types.is_dictionary(keys.type) else None
        known = self._no_empty_key
        if dictionary is not None and known is not None and same_array(dictionary, known):
            return
        empty = first_empty(keys)
        if empty is not None:
            raise InputError(
                f"{self.name}, row {first_row + empty}: column {self.spec.key!r} has no value"
            )
        if dictionary is not None and first_empty(dictionary) is None:
            self._no_empty_key = dictionary

    def _check_utf8(self, name: str | None, texts: pa.Array, first_row: int) -> None:
        if not pa.types.is_string(texts.type):
            return
        try:
            texts.validate(full=True)
        except pa.ArrowInvalid:
            row = first_row + next(i for i in range(len(texts)) if not _is_utf8(texts[i]))
            raise InputError(
                f"{self.name}, row {row}: column {name!r}: text that is not UTF-8"
            ) from None

    def _column(
        self, batch: pa.RecordBatch, name: str, kind: pa.DataType | None, first_row: int
    ) -> pa.Array:
        array = batch.column(name)
        if array.null_count:
            first_null = array.is_null().to_numpy(zero_copy_only=False).argmax()
            raise InputError(
                f"{self.name}, row {first_row + int(first_null)}: column {name!r} has no value"
            )
        if kind is None:
            # Text times of any layout (polars writes string_view) are handed on as text.
            return array.cast(TEXT) if _other_text(array.type) else array
        if array.type == kind:
            return array
        if pa.types.is_dictionary(array.type) and kind == TEXT:
            return self._text_dictionary(array, name, first_row)
        if pa.types.is_dictionary(array.type):
            array = array.dictionary_decode()
        try:
            # Text is checked to be UTF-8: a key is a stream's name, and goes into its rows.
            return array.cast(kind, safe=kind == TEXT)
        except (pa.ArrowInvalid, pa.ArrowNotImplementedError) as error:
            raise InputError(
                f"{self.name}, row {first_row} or after: column {name!r}: cannot read "
                f"{array.type} as {kind}: "
                f"{reader_message(error)}"
            ) from None

    def _text_dictionary(
        self, array: pa.DictionaryArray, name: str, first_row: int
    ) -> pa.DictionaryArray:
        """A dictionary-encoded key of any index and value type (a polars Categorical or Enum:
        string_view values, uint32 or uint8 codes) as KEY_TYPE: its values cast to text and its
        codes to int32, once per batch, the rows never taken one by one."""
        if array.type == KEY_TYPE:
            return array
        try:
            values = array.dictionary.cast(TEXT, safe=True)
            codes = array.indices.cast(KEY_TYPE.index_type)
        except (pa.ArrowInvalid, pa.ArrowNotImplementedError) as error:
            raise InputError(
                f"{self.name}, row {first_row} or after: column {name!r}: cannot read "
                f"{array.type.value_type} as {TEXT}: {reader_message(error)}"
            ) from None
        return pa.DictionaryArray.from_arrays(codes, values)


def _nulls(array: pa.Array) -> npt.NDArray[np.bool_]:
    """Which rows of `array` are null, read from its validity bits."""
    validity = array.buffers()[0]
    if validity is None:  # an array of the null type: every row
        return np.ones(len(array), bool)
    bits = np.unpackbits(np.frombuffer(validity, np.uint8), bitorder="little")
    return bits[array.offset : array.offset + len(array)] == 0


def _empty_keys(keys: pa.Array) -> npt.NDArray[np.bool_]:
    """Which keys of a text column, or a dictionary of texts, are empty."""
    dictionary = keys if pa.types.is_dictionary(keys.type) else None
    texts = keys.dictionary if dictionary is not None else keys
    if not (pa.types.is_string(texts.type) or _other_text(texts.type)):
        return np.zeros(len(keys), bool)
    if pa.types.is_string_view(texts.type):
        texts = texts.cast(TEXT)
    if dictionary is None:
        return empty_texts(texts)
    return empty_texts(pa.DictionaryArray.from_arrays(dictionary.indices, texts))


def _other_text(kind: pa.DataType) -> bool:
    """Text in a layout other than pyarrow's string: large_string or string_view."""
    return bool(pa.types.is_large_string(kind) or pa.types.is_string_view(kind))


def _is_utf8(text: pa.Scalar) -> bool:
    try:
        text.as_py()
        return True
    except UnicodeDecodeError:
        return False


def _check_finite(name: str, column: str, values: npt.NDArray[np.float64], first_row: int) -> None:
    """A sample must be a finite number in every format: a number too large for a float (CSV
    `1e309`, JSON `1e309`) reads as an infinity, which would pass unseen through the means."""
    infinite = np.isinf(values)
    if infinite.any():
        row = first_row + int(infinite.argmax())
        raise InputError(
            f"{name}, row {row}: column {column!r}: an infinity, or a number too large for a float"
        )
