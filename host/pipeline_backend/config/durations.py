"""Durations as pipeline files and the command line write them: "10min", "1h30min", "500ms",
or ISO 8601 ("PT10M")."""

from __future__ import annotations

import math
import re

# Durations as users write them: one or more parts of a number and a unit ("1h30min", "500ms";
# m is minutes), or ISO 8601 ("PT10M", "P1DT2H").
DURATION_UNITS = {"ms": 0.001, "s": 1.0, "m": 60.0, "min": 60.0, "h": 3600.0, "d": 86400.0}
_DURATION_PART = re.compile(r"(\d+(?:\.\d+)?)(ms|min|s|m|h|d)")
_DURATION = re.compile(rf"(?:{_DURATION_PART.pattern})+")
_ISO_DURATION = re.compile(
    r"P(?:(\d+(?:\.\d+)?)D)?(?:T(?:(\d+(?:\.\d+)?)H)?(?:(\d+(?:\.\d+)?)M)?(?:(\d+(?:\.\d+)?)S)?)?",
    re.IGNORECASE,
)
_ISO_UNITS = (86400.0, 3600.0, 60.0, 1.0)


def parse_duration(text: str) -> float | None:
    """Seconds in a duration such as "10min", "1h30min", "500ms" or "PT10M"; None when the text
    is not a duration above zero."""
    text = text.strip()
    seconds = 0.0
    if _DURATION.fullmatch(text):
        for number, unit in _DURATION_PART.findall(text):
            seconds += float(number) * DURATION_UNITS[unit]
    elif (iso := _ISO_DURATION.fullmatch(text)) is not None and text[-1:] not in "PpTt":
        for number, unit in zip(iso.groups(), _ISO_UNITS, strict=True):
            seconds += float(number) * unit if number is not None else 0.0
    return seconds if seconds > 0 and math.isfinite(seconds) else None


DURATION_HINT = 'a duration above zero, as "10min", "1h30min", "500ms" or "PT10M"'
