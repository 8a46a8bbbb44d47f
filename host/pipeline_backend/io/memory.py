"""A table a caller hands over (see api) as a Source: its record batches, read as they are."""

from __future__ import annotations

from collections.abc import Iterator

import pyarrow as pa

from ..config.model import Input
from .columns import check_columns
from .source import Source

BATCH_ROWS = 1 << 16  # rows of a batch at most, as a Parquet file's are read


def memory_source(spec: Input, reader: pa.RecordBatchReader) -> Source:
    """The batches of `reader`, each cut to at most BATCH_ROWS rows without a copy, so that a
    large table is taken a part at a time."""
    check_columns(spec, spec.name, reader.schema.names)

    def batches() -> Iterator[pa.RecordBatch]:
        for batch in reader:
            for start in range(0, batch.num_rows, BATCH_ROWS):
                yield batch.slice(start, BATCH_ROWS)

    source = Source(spec, spec.name, batches())
    source.is_file = False  # nothing to parse ahead
    return source
