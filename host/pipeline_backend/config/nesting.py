"""How deep a pipeline's values may nest: a value within MAX_DEPTH tables and arrays, and none
that contains itself (a dict of the Python API can). Deeper values would exhaust the stack of
the readers and copies that recurse through them (the TOML reader, deepcopy, pydantic, Arrow's
conversion of a row), and no op reads a value nested anywhere near as deep.

The check walks the document with a stack of its own, so it is safe at any depth. A TOML text
nested too deep for the reader to read at all is told in the same words: its first value nested
too deep is found by a scan of its brackets, and its key by reading the file up to that value.
"""

from __future__ import annotations

import tomllib
from collections.abc import Mapping
from typing import Any

# Tables and arrays a value may be nested in, the file's own top-level table counted.
MAX_DEPTH = 100
# A key path is named down to a key of a table of the file (steps[1].windowSize,
# input.mqtt.client_id), not to the depths of its value.
_SHOWN = 3

_MARKER = "pipeline-backend: the value nested too deep"


def nesting_problem(document: object) -> tuple[str, str] | None:
    """The key path of the first value of `document` nested deeper than MAX_DEPTH, or that
    contains itself, and what is wrong with it; None when there is none."""
    # Each entry: a value, the path to it, and the ids of the tables and arrays around it.
    stack: list[tuple[object, tuple[int | str, ...], frozenset[int]]] = [
        (document, (), frozenset())
    ]
    while stack:
        value, path, around = stack.pop()
        if not isinstance(value, Mapping | list | tuple):
            continue
        if id(value) in around:
            return shown(path[:_SHOWN]), "contains itself"
        if len(around) >= MAX_DEPTH:
            return shown(path[:_SHOWN]), f"nested more than {MAX_DEPTH} levels deep"
        items = value.items() if isinstance(value, Mapping) else enumerate(value)
        inner = around | {id(value)}
        stack.extend((item, (*path, key), inner) for key, item in reversed(list(items)))
    return None


def deep_toml_problem(text: str) -> tuple[str, str] | None:
    """For a TOML text too deeply nested to read: the key path of its first value nested deeper
    than MAX_DEPTH and the problem, as nesting_problem says them; None when none is found."""
    start = _deep_value(text)
    if start is None:
        return None
    # The text before that value is read whole, and the value marked, to name its key's path.
    try:
        before = tomllib.loads(f'{text[:start]}"{_MARKER}"\n')
    except (tomllib.TOMLDecodeError, RecursionError):
        return None
    path = _path_to(before, _MARKER)
    if path is None:
        return None
    return shown(path[:_SHOWN]), f"nested more than {MAX_DEPTH} levels deep"


def shown(path: tuple[int | str, ...]) -> str:
    """A key path as messages name it: steps[1].x.y (array items counted from 1)."""
    text = ""
    for item in path:
        if isinstance(item, int):
            text += f"[{item + 1}]"
        else:
            text += f".{item}" if text else str(item)
    return text


def _deep_value(text: str) -> int | None:
    """The offset of the first value of a key (its opening bracket) that holds brackets nested
    deeper than MAX_DEPTH, skipping strings, comments and table headers."""
    depth = 0
    start = 0
    after_equals = False  # a value follows on this line, outside any bracket
    at = 0
    while at < len(text):
        char = text[at]
        if char in "\"'":
            at = _string_end(text, at)
            continue
        if char == "#":
            end = text.find("\n", at)
            at = len(text) if end < 0 else end
            continue
        if depth == 0:
            if char == "=":
                after_equals = True
            elif char == "\n":
                after_equals = False
            elif char in "[{" and after_equals:
                depth, start = 1, at
        elif char in "[{":
            depth += 1
            if depth > MAX_DEPTH:
                return start
        elif char in "]}":
            depth -= 1
            after_equals = after_equals and depth > 0
        at += 1
    return None


def _string_end(text: str, at: int) -> int:
    """The offset just past the TOML string that opens at `at`."""
    quote = text[at]
    if text.startswith(quote * 3, at):
        end = text.find(quote * 3, at + 3)
        while end >= 0 and quote == '"' and _escaped(text, end):
            end = text.find(quote * 3, end + 1)
        return len(text) if end < 0 else end + 3
    at += 1
    while at < len(text) and text[at] not in (quote, "\n"):
        at += 2 if quote == '"' and text[at] == "\\" else 1
    return at + 1


def _escaped(text: str, at: int) -> bool:
    slashes = len(text[:at]) - len(text[:at].rstrip("\\"))
    return slashes % 2 == 1


def _path_to(value: Any, wanted: str) -> tuple[int | str, ...] | None:
    """The path of the place `wanted` is found in `value`."""
    stack: list[tuple[Any, tuple[int | str, ...]]] = [(value, ())]
    while stack:
        item, path = stack.pop()
        if item == wanted:
            return path
        if isinstance(item, dict):
            stack.extend((inner, (*path, key)) for key, inner in item.items())
        elif isinstance(item, list):
            stack.extend((inner, (*path, number)) for number, inner in enumerate(item))
    return None
