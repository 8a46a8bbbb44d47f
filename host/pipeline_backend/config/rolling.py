"""A rolling statistic as a pipeline document: the one that `rolling()` and the command
`pipeline-backend rolling` both run, so that their defaults and their rows are those of the same
pipeline file, fifo_window_buffer -> average (-> csv_sink) for the mean and its standard error,
fifo_window_buffer -> window_stats (-> csv_sink) for any other statistics.

A parameter is one field of `Rolling`; one that goes into [input] as it is given is named in
`INPUT_FIELDS` as well.
"""

from __future__ import annotations

import difflib
import math
from collections.abc import Callable, Sequence
from dataclasses import dataclass
from typing import Any

from ..errors import PipelineError
from .model import AVERAGE_OP, COUNT_COLUMN, FIFO_OP, MAX_CHUNK_SIZE, STATS_OP, statistic_key

# A statistic as rolling() names it: one of STATS_NAMES, "q" and a number ("q0.9"), or
# ("quantile", q).
Statistic = str | tuple[str, float]
# The statistics rolling() names by themselves: window_stats' names, but the window's count,
# which it writes as the column n.
STATS_NAMES = ("mean", "se", "std", "var", "min", "max", "sum", "count", "median")
# What `average` computes: asked for, the rows stay those of fifo -> average -> csv_sink.
DEFAULT_STATS: tuple[Statistic, ...] = ("mean", "se")
SPREAD = ("std", "var")


@dataclass(frozen=True)
class Rolling:
    """Rolling statistics of `column`: over a window of `window` samples (an int) or of a
    duration (a str such as "10min", which needs `time`), a row per `every` samples of each
    stream of `key`, the mean by `method`; `stats` names the statistics, and std and var divide
    by n - `ddof`."""

    column: str | Sequence[str]  # several: each statistic of each, as COLUMN_STATISTIC
    window: int | str
    every: int = 1
    key: str | None = None
    time: str | None = None
    method: str = "arithmetic"
    time_unit: str | None = None  # of a time column of numbers: "s", "ms", "us" or "ns"
    nulls: str = "error"  # or "skip" a row whose sample, key or time is missing
    late: str = "error"  # or "drop" a row whose time goes back within its key
    stats: Sequence[Statistic] = DEFAULT_STATS
    ddof: int = 0
    keep: Sequence[str] = ()  # columns whose values at each chunk's end go into its row


# The parameters that are [input] keys of the same name, set when given (not None).
INPUT_FIELDS = ("key", "time", "time_unit", "nulls", "late")


def rolling_document(params: Rolling, named: Callable[[str], str] = str) -> dict[str, Any]:
    """The pipeline document of `params`, without an input path or an output. `named` gives a
    parameter as the caller's messages name it (an API parameter, a command option); raises
    PipelineError for a value whose type the document cannot hold."""
    every, window = params.every, params.window
    if type(every) is not int or every < 1:
        raise PipelineError(
            f"{named('every')}: must be a whole number of at least 1, got {every!r}"
        )
    if every > MAX_CHUNK_SIZE:
        raise PipelineError(f"{named('every')}: must be at most 2**63 - 1, got {every!r}")
    if isinstance(window, bool) or not isinstance(window, int | str):
        raise PipelineError(f"{named('window')}: must be a count or a duration, got {window!r}")
    fifo: dict[str, Any] = {"op": FIFO_OP}
    fifo["window" if isinstance(window, str) else "windowSize"] = window
    source: dict[str, Any] = {"column": _names(params.column, named("column"))}
    several = isinstance(source["column"], list) and len(source["column"]) > 1
    for name in INPUT_FIELDS:
        value = getattr(params, name)
        if value is not None:
            source[name] = value
    if params.keep:
        source["keep"] = _names(params.keep, named("keep"), many=True)
    keys = statistic_keys(params.stats, named)
    if keys is None and several:
        keys = ("mean", "se")  # each column's mean and se, named for it, from window_stats
    _check_ddof(params, keys, named)
    figures: dict[str, Any] = {"op": AVERAGE_OP, "averageMethod": params.method}
    if keys is not None:
        statistics = [COUNT_COLUMN, *keys]
        figures = {"op": STATS_OP, "statistics": statistics, "averageMethod": params.method}
        figures["ddof"] = params.ddof
    return {"chunk_size": every, "input": source, "steps": [fifo, figures]}


def _names(given: Any, named: str, many: bool = False) -> str | list[str]:
    """A column's name, or a list of names (always one with `many`), as the document holds it;
    a list of one name is that name."""
    if isinstance(given, str) and not many:
        return given
    if isinstance(given, str):
        return [given]
    if not isinstance(given, list | tuple) or not all(isinstance(name, str) for name in given):
        what = "a list of column names" if many else "a column name or a list of them"
        raise PipelineError(f"{named}: must be {what}, got {given!r}")
    return given[0] if len(given) == 1 and not many else list(given)


def statistic_keys(
    stats: Sequence[Statistic], named: Callable[[str], str] = str
) -> tuple[str, ...] | None:
    """window_stats' names of the statistics `stats` asks for, in its order, without n (the
    rows carry it first); None for DEFAULT_STATS, which the average op computes."""
    if isinstance(stats, str):
        stats = (stats,)
    if not isinstance(stats, list | tuple):
        raise PipelineError(
            f"{named('stats')}: must be a list of statistics, such as ['mean', 'std', 'q0.9'], "
            f"got {stats!r}"
        )
    if tuple(stats) == DEFAULT_STATS:
        return None
    if not stats:
        raise PipelineError(f"{named('stats')}: names no statistic; ask for one at least")
    asked: dict[str, Statistic] = {}
    for given in stats:
        key = _statistic_key(given, named)
        if key in asked and asked[key] == given:
            raise PipelineError(f"{named('stats')}: asks for {given!r} twice")
        if key in asked:
            raise PipelineError(
                f"{named('stats')}: {asked[key]!r} and {given!r} are one statistic, {key}"
            )
        asked[key] = given
    return tuple(key for key in asked if key != COUNT_COLUMN)


def _statistic_key(given: Any, named: Callable[[str], str]) -> str:
    """The column window_stats writes the statistic `given` under."""
    if isinstance(given, list | tuple) and len(given) == 2 and given[0] == "quantile":
        q = given[1]
        if isinstance(q, bool) or not isinstance(q, int | float) or not 0.0 <= q <= 1.0:
            raise PipelineError(
                f"{named('stats')}: the quantile of {given!r} must be a number in [0, 1]"
            )
        return f"q{float(q)!r}"
    if not isinstance(given, str):
        raise PipelineError(
            f"{named('stats')}: a statistic is a name or ('quantile', q), got {given!r}"
        )
    if given == "count":
        return COUNT_COLUMN
    key = statistic_key(given)
    if key is not None and given != COUNT_COLUMN:
        return key
    if given == "quantile":
        raise PipelineError(
            f"{named('stats')}: 'quantile' needs its q: 'q0.9' (or ('quantile', 0.9) in a list)"
        )
    if given.startswith("q") and _number(given[1:]):
        raise PipelineError(f"{named('stats')}: the quantile {given!r} lies outside [0, 1]")
    near = ["count"] if given == COUNT_COLUMN else difflib.get_close_matches(given, STATS_NAMES, 1)
    hint = f" (did you mean {near[0]!r}?)" if near else ""
    raise PipelineError(
        f"{named('stats')}: unknown statistic {given!r}{hint}; known: {', '.join(STATS_NAMES)}, "
        "and quantiles as q and a number in [0, 1], such as q0.9"
    )


def _number(text: str) -> bool:
    try:
        return not math.isnan(float(text))
    except ValueError:
        return False


def _check_ddof(params: Rolling, keys: tuple[str, ...] | None, named: Callable[[str], str]) -> None:
    """Refuses a ddof no statistic asked for uses, and one that leaves a window by count no
    samples to divide its spread by (std and var would be NaN in every row)."""
    ddof = params.ddof
    if type(ddof) is not int or ddof < 0:
        raise PipelineError(f"{named('ddof')}: must be a whole number of at least 0, got {ddof!r}")
    if ddof == 0:
        return
    if not set(keys or ()) & set(SPREAD):
        raise PipelineError(
            f"{named('ddof')}: applies to std and var, which {named('stats')} does not ask for"
        )
    window = params.window
    if type(window) is int and ddof >= window:
        raise PipelineError(
            f"{named('ddof')}: {ddof} leaves no samples to divide std and var by in a window of "
            f"{window} samples; use a ddof below {named('window')}"
        )
