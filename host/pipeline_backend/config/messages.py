"""Shape errors of a pipeline file, as one line naming the key's path in the file's words:
`steps[2].windowSize: must be a whole number of at least 1, got 0`.

pydantic says what is wrong with every key it refused; the first of them is told, in the words
of the tables below, keyed by the key's path (steps as "[]", a setting by its first spelling).
"""

from __future__ import annotations

import re
from collections.abc import Mapping, Sequence
from typing import Any

from pydantic import BaseModel, ValidationError
from pydantic_core import ErrorDetails

from .document import (
    CONNECTION_KEYS,
    STEP_MODELS,
    BrokerInput,
    Document,
    OutputTable,
    step_kind,
)
from .durations import DURATION_HINT, DURATION_UNITS
from .formats import COMPRESSIONS, INPUT_FORMATS, STDIN_PATH
from .model import (
    AVERAGE_METHODS,
    BAD_CHOICES,
    INPUT_KEYS,
    KEY_FROM_CHOICES,
    LATE_CHOICES,
    MAX_CHUNK_SIZE,
    NULLS_CHOICES,
    OPTIONAL_KEYS,
    PASSWORD_VARIABLE,
    SECRET_KEYS,
    TIME_UNITS,
    TOP_LEVEL_KEYS,
    USER_VARIABLE,
    Fail,
)

# Shape errors, as one line in the file's words.

Loc = tuple[int | str, ...]
_TAG = re.compile(r"<[^>]*>")
SECRET_PROBLEM = (
    "never in the pipeline file: name a credentials file (its first line the user, the next "
    f"the password) or set {USER_VARIABLE} and {PASSWORD_VARIABLE}"
)
_NAMES = ("column", "key", "time")
_ROLES = ("input", "output")
# A setting's other spellings, by the name its field has.
_FIELD_OF = {
    spelling: field
    for model in STEP_MODELS.values()
    for field, spellings in model.spellings.items()
    for spelling in spellings
}
_TEXT = "must be text, got {input!r}"
# What a key must hold, by its path (step numbers as "[]", a setting by its field's name, and
# tags of the shapes the path may be left out).
_MUST: dict[str, str] = {
    "": "must be a table of chunk_size, input and steps",
    "chunk_size": "must be a positive integer, got {input!r}",
    "input": "must be a table with path, column and optionally format",
    "input.<file>.path": f"must be a file path, or {STDIN_PATH!r} for standard input",
    "input.<file>.format": f"must be one of {', '.join(INPUT_FORMATS)}",
    "input.<file>.compression": f"must be one of {', '.join(COMPRESSIONS)}",
    **{f"input.<file>.{key}": "must be a column name, got {input!r}" for key in _NAMES},
    **{f"input.<broker>.{key}": "must be a field name, got {input!r}" for key in _NAMES},
    "input.late": f"must be one of {', '.join(LATE_CHOICES)}, got {{input!r}}",
    "input.nulls": f"must be one of {', '.join(NULLS_CHOICES)}, got {{input!r}}",
    "input.time_unit": f"must be one of {', '.join(TIME_UNITS)}, got {{input!r}}",
    "input.key_from": f"must be one of {', '.join(KEY_FROM_CHOICES)}, got {{input!r}}",
    "input.bad": f"must be one of {', '.join(BAD_CHOICES)}, got {{input!r}}",
    "output": 'must be a file path or "-" for standard output; got {input!r}',
    "output.path": "must be an mqtt:// or mqtts:// URL",
    "$schema": _TEXT,
    "steps": "must be a non-empty array of tables ([[steps]])",
    "steps[]": "must be a table",
    "steps[].op": "missing, or not a string",
    "steps[].windowSize": "must be a whole number of at least 1, got {input!r}",
    "steps[].window": f"must be {DURATION_HINT} (units {', '.join(DURATION_UNITS)}); "
    "got {input!r}",
    "steps[].averageMethod": f"must be one of {', '.join(AVERAGE_METHODS)}, got {{input!r}}",
    "steps[].statistics": 'must be a non-empty list of statistics\' names, such as ["mean", '
    '"std", "q0.9"]; got {input!r}',
    "steps[].statistics[]": "must be a statistic's name (text), got {input!r}",
    "steps[].ddof": "must be a whole number of at least 0, got {input!r}",
    "steps[].handle": _TEXT,
    "steps[].fifoId": _TEXT,
    **{f"{role}.mqtt": f"must be a table of {', '.join(CONNECTION_KEYS)}" for role in _ROLES},
    **{f"{role}.mqtt.{key}": _TEXT for role in _ROLES for key in CONNECTION_KEYS},
}
# Keys whose value may be too large, and what they must hold then.
_AT_MOST = {"chunk_size": f"must be at most {MAX_CHUNK_SIZE} (2**63 - 1), got {{input!r}}"}
# Keys whose absence says more than "missing".
_MISSING = {key: _MUST[key] for key in ("input.<file>.path", "output.path", "steps[].op")}
# The keys of each table that refuses others.
_KNOWN = {
    "": f"unknown key (expected {', '.join(TOP_LEVEL_KEYS + OPTIONAL_KEYS)})",
    "input.<file>": f"unknown key (expected {', '.join(INPUT_KEYS)})",
    "input.<broker>": f"unknown key for an mqtt:// input ({', '.join(BrokerInput.model_fields)})",
    "output": f"unknown key (expected {', '.join(OutputTable.model_fields)})",
    **{f"{role}.mqtt": f"unknown key (expected {', '.join(CONNECTION_KEYS)})" for role in _ROLES},
}


def check_document(document: object, fail: Fail) -> Document:
    """The pipeline file `document` (its TOML read), its shape checked: a wrong shape raises
    `fail(path of the key, problem)` for the first key that is wrong."""
    model = validated(Document, document, (), fail, document)
    assert isinstance(document, Mapping)
    for number, (step, item) in enumerate(zip(model.steps, document["steps"], strict=True)):
        # Of a setting's spellings, the model holds the first; the op may read the others once
        # a later step removes it.
        for spellings in type(step).spellings.values():
            for spelling in [key for key in spellings if key in item][1:]:
                root = ("steps", number, step_kind(item))
                validated(type(step), {"op": item["op"], spelling: item[spelling]}, root, fail)
    return model


def validated[M: BaseModel](
    model: type[M], table: object, root: Loc, fail: Fail, document: object = None
) -> M:
    """`table` as a `model` found at `root` in the file; `document`, the whole file, lets a
    key missing from its top level be looked for in its tables."""
    try:
        return model.model_validate(table)
    except ValidationError as error:
        where, problem = shape_problem(error.errors(), root)
        if problem == "missing" and where in TOP_LEVEL_KEYS and isinstance(document, Mapping):
            problem += misplaced_hint(document, where)
        raise fail(where, problem) from None


def shape_problem(errors: Sequence[ErrorDetails], root: Loc = ()) -> tuple[str, str]:
    """The path of the key of the first of pydantic's `errors` and what is wrong with it, in
    the words of the file. An unknown key comes first, those of the top level before all."""
    error = min(errors, key=lambda e: (len(root + e["loc"]) > 1, e["type"] != "extra_forbidden"))
    loc = root + error["loc"]
    where = _shown(loc)
    if error["type"] == "extra_forbidden":
        key = str(loc[-1])
        parent = _pattern(loc[:-1])
        if key in SECRET_KEYS and parent.endswith(".mqtt"):
            return where, SECRET_PROBLEM
        return where, _lookup(_KNOWN, parent) or "unknown key"
    pattern = _pattern(loc)
    if error["type"] == "missing":
        return where, _lookup(_MISSING, pattern) or "missing"
    must = _lookup(_AT_MOST if error["type"] == "less_than_equal" else _MUST, pattern)
    if must is None:  # a key whose every wrong shape says the same
        return where, f"must not be {error['input']!r}"
    return where, must.format(input=error["input"])


def misplaced_hint(document: Mapping[str, Any], key: str) -> str:
    # TOML puts every key after a [table] header into that table: an easy slip.
    for name, value in document.items():
        tables = value if isinstance(value, list) else [value]
        if any(isinstance(table, dict) and key in table for table in tables):
            return f" (it is inside [{name}]; top-level keys go before the first table)"
    return ""


def _shown(loc: Loc) -> str:
    """The path as messages name keys: steps[2].windowSize (steps counted from 1)."""
    shown = ""
    for item in loc:
        if isinstance(item, int):
            shown += f"[{item + 1}]"
        elif not _TAG.fullmatch(item):
            shown += f".{item}" if shown else item
    return shown


def _pattern(loc: Loc) -> str:
    parts = ["[]" if isinstance(item, int) else _FIELD_OF.get(item, item) for item in loc]
    return ".".join(parts).replace(".[]", "[]")


def _lookup(table: Mapping[str, str], pattern: str) -> str | None:
    """The entry of `pattern`, or else of `pattern` with its tags left out."""
    found = table.get(pattern)
    return found if found is not None else table.get(_untagged(pattern))


def _untagged(pattern: str) -> str:
    return re.sub(r"\.?<[^>]*>", "", pattern)
