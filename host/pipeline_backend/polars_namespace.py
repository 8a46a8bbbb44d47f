"""`frame.pb.rolling(...)` on polars DataFrames and LazyFrames: rolling() over the frame, its rows
back as a polars DataFrame.

The package imports this module when polars is already imported (so that importing
pipeline_backend never imports polars); a program that imports polars later imports this module
itself to register the namespace.
"""

from __future__ import annotations

from typing import Any

import polars as pl

from .api import rolling


class _Rolling:
    """What `pb` adds to a frame."""

    def __init__(self, frame: pl.DataFrame | pl.LazyFrame) -> None:
        self._frame = frame

    def rolling(self, **options: Any) -> pl.DataFrame:
        """pipeline_backend.rolling(frame, **options) as a polars DataFrame; the figures and
        counts are taken over without a copy."""
        table = rolling(self._frame, **options)
        frame = pl.from_arrow(table)
        assert isinstance(frame, pl.DataFrame)
        return frame


pl.api.register_dataframe_namespace("pb")(_Rolling)
pl.api.register_lazyframe_namespace("pb")(_Rolling)
