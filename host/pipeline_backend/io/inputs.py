"""An input opened as the Source that reads it: a broker's topics, standard input, or files."""

from __future__ import annotations

from typing import IO

from ..config.model import Input
from .broker_source import open_subscription
from .files import open_files
from .source import Source
from .stdin import open_stdin


def open_source(spec: Input, stdin: IO[bytes] | None, first_row: int = 1) -> Source:
    """Opens the input, from row `first_row` on (a Parquet file only: the rows before it are not
    read); raises PipelineError when it is missing, unreadable or lacks a column."""
    if spec.mqtt is not None:
        return open_subscription(spec)
    if spec.stdin:
        return open_stdin(spec, stdin)
    return open_files(spec, first_row)
