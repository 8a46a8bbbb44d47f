"""The columns an input reads: its sample columns, its key and time columns when it names them,
and the columns its rows keep; every reader reads these alone and refuses an input that lacks
one."""

from __future__ import annotations

from ..config.model import BARE_COLUMN, Input
from ..errors import PipelineError


def sample_columns(spec: Input) -> tuple[str, ...]:
    """The columns of samples, in order: several, or the one."""
    return spec.columns or (spec.column or BARE_COLUMN,)


def needed_columns(spec: Input) -> list[str]:
    """The columns every row must have a value in: the samples, the key and the time."""
    return [*sample_columns(spec), *(name for name in (spec.key, spec.time) if name)]


def columns_of(spec: Input) -> list[str]:
    """Every column the input reads, each once."""
    return list(dict.fromkeys([*needed_columns(spec), *spec.keep]))


def check_columns(spec: Input, name: str, found: list[str]) -> None:
    """Raises PipelineError naming the first of the input's columns not `found` in `name`, or
    found more than once, which would leave it unsaid which of them the input reads."""
    for column in columns_of(spec):
        if column not in found:
            shown = ", ".join(found) or "none"
            raise PipelineError(f"{name}: no column {column!r} (found: {shown})")
        if found.count(column) > 1:
            raise PipelineError(
                f"{name}: {found.count(column)} columns are named {column!r}; the input reads "
                "one column of each name"
            )
