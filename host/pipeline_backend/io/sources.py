"""The names of the Sources' modules as they were imported from one module before they were
split by job: kept for the modules that still import them from here. New code imports each
name from the module that holds it. The readers' sizes (BLOCK_SIZE, PARQUET_BATCH_ROWS, ...) are
left out: setting one here would change nothing."""

from .ahead import READER_SWITCH_INTERVAL, read_ahead
from .arrays import KEY_TYPE, TEXT, arrow_of, as_numpy, rows_at, texts_of
from .columns import columns_of
from .files import Files, files_source, key_files, parquet_keys
from .inputs import open_source
from .memory import memory_source
from .source import Batch, Source

__all__ = [
    "KEY_TYPE",
    "READER_SWITCH_INTERVAL",
    "TEXT",
    "Batch",
    "Files",
    "Source",
    "arrow_of",
    "as_numpy",
    "columns_of",
    "files_source",
    "key_files",
    "memory_source",
    "open_source",
    "parquet_keys",
    "read_ahead",
    "rows_at",
    "texts_of",
]
