"""The steps of a pipeline file whose shape is checked: what each op would quietly take for a
default, the keys no op reads, the FIFO buffers, and the files the csv_sink steps write.

Keys stay in the payload for the later steps: a key one step sets is read by the ops after it
too, and a setting made under one spelling replaces the same setting made under another.
"""

from __future__ import annotations

import difflib
import re
from collections.abc import Iterable, Mapping, Sequence
from dataclasses import replace
from pathlib import Path
from typing import Any

from .._host import ops
from ..errors import PipelineError
from .durations import parse_duration
from .model import (
    AVERAGE_OP,
    AVERAGE_SAMPLE_KEYS,
    CSV_SCHEME,
    FIFO_OP,
    HANDLE_KEYS,
    METHOD_KEYS,
    OP_KEYS,
    OPS_DISTRIBUTION,
    SINK_OP,
    STATISTICS,
    STATS_OP,
    TIME_WINDOW_KEY,
    WINDOW_KEYS,
    Fail,
    Step,
    statistic_key,
)
from .paths import path_problem, same_file


def load_steps(
    items: Sequence[Mapping[str, Any]], output_dir: Path, fail: Fail
) -> tuple[Step, ...]:
    """The steps of a file whose shape is checked: every step a table with an op."""
    registered = ops()
    read = _read_keys(item["op"] for item in items)
    steps = []
    fifo_seen = False
    count_window: tuple[Any, int] | None = None  # the last FIFO step's window by count, and it
    in_payload: dict[str, Any] = {}  # keys stay in the payload for the later steps
    buffers: dict[str, int] = {}  # the FIFO steps' buffers so far, and their steps
    for number, item in enumerate(items, 1):
        where = f"steps[{number}]"
        keys = dict(item)
        op = keys.pop("op")
        if op not in registered:
            known = ", ".join(registered) or "none"
            problem = f"unknown op {op!r}; registered ops: {known}"
            if op in OP_KEYS:
                problem += f" (it comes with the package {OPS_DISTRIBUTION}: install it too)"
            raise fail(f"{where}.op", problem)
        if "sampleChunk" in keys:
            raise fail(f"{where}.sampleChunk", "set by the runner from the input")
        if op in OP_KEYS:
            _check_known(keys, read, where, fail)
        _check_step_keys(op, keys, where, fail)
        given = {key: keys[key] for key in HANDLE_KEYS if key in keys}
        for key in HANDLE_KEYS:
            if key in keys:
                keys[key] = _resolve_handle(key, keys[key], output_dir)
        # The runner turns a window by time into a window size on each call: the op never sees it.
        window_seconds = None
        if op == FIFO_OP and TIME_WINDOW_KEY in keys:
            window_seconds = parse_duration(keys.pop(TIME_WINDOW_KEY))  # checked by its model
        # The ops read the first spelling of a setting that the payload holds.
        sets = set(keys) | ({WINDOW_KEYS[0]} if window_seconds is not None else set())
        replaces = tuple(
            key
            for spellings in (WINDOW_KEYS, METHOD_KEYS, HANDLE_KEYS)
            if sets.intersection(spellings)
            for key in spellings
            if key not in keys
        )
        step = Step(op, keys, number, window_seconds=window_seconds, replaces=replaces, given=given)
        step.apply(in_payload)
        if op == FIFO_OP:
            count_window = None
            if window_seconds is None:
                size = next(in_payload[key] for key in WINDOW_KEYS if key in in_payload)
                count_window = (size, number)
        if op == STATS_OP and count_window is not None:
            _check_ddof(in_payload.get("ddof", 0), count_window, where, fail)
        fifo_id = _fifo_id(step, buffers, fail) if op == FIFO_OP else None
        # With no FIFO step before it and no samples of its own, "average" gets the chunk, and
        # so does "window_stats".
        averages_chunk = (
            op in (AVERAGE_OP, STATS_OP)
            and not fifo_seen
            and not any(key in in_payload for key in AVERAGE_SAMPLE_KEYS)
        )
        steps.append(replace(step, averages_chunk=averages_chunk, fifo_id=fifo_id))
        fifo_seen = fifo_seen or op == FIFO_OP
    return tuple(steps)


def _read_keys(ops_of_steps: Iterable[str]) -> tuple[str, ...]:
    """The payload keys some op of the pipeline reads, of those this package describes; a FIFO
    step's window by time is the runner's."""
    present = set(ops_of_steps)
    read = {
        key
        for op, (reads, _) in OP_KEYS.items()
        if op in present
        for setting in reads
        for key in re.split(r"[|+]", setting)
    }
    if FIFO_OP in present:
        read.add(TIME_WINDOW_KEY)
    return tuple(sorted(read - {"sampleChunk"}))


def _check_known(keys: Mapping[str, Any], read: Sequence[str], where: str, fail: Fail) -> None:
    """Refuses a key of a step that no op of the pipeline reads: a misspelt setting would
    otherwise leave the op to its default without a word."""
    for key in keys:
        if key in read:
            continue
        by_case = {name.lower(): name for name in read}
        near = difflib.get_close_matches(key.lower(), list(by_case), n=1, cutoff=0.6)
        hint = f"did you mean {by_case[near[0]]}?" if near else "no op of this pipeline reads it"
        raise fail(f"{where}.{key}", f"unknown key ({hint})")


def _fifo_id(step: Step, buffers: dict[str, int], fail: Fail) -> str:
    """The buffer FIFO step `step` runs with: its own fifoId, else one named by the step. Two
    steps on one buffer would append each chunk to it twice."""
    fifo_id = str(step.keys.get("fifoId", f"steps[{step.number}]"))
    if fifo_id in buffers:
        where = f"steps[{step.number}]" + (".fifoId" if "fifoId" in step.keys else "")
        raise fail(
            where,
            f"the buffer {fifo_id!r} is that of steps[{buffers[fifo_id]}] too; each FIFO step "
            "needs a buffer of its own (give it another fifoId)",
        )
    buffers[fifo_id] = step.number
    return fifo_id


def _check_step_keys(op: str, keys: Mapping[str, Any], where: str, fail_at: Fail) -> None:
    """What the types of the keys do not say: a window the op would otherwise grow without
    bound, a file path no file can have."""

    def fail(key: str, problem: str) -> PipelineError:
        return fail_at(f"{where}.{key}", problem)

    for key in HANDLE_KEYS:
        if "\0" in keys.get(key, ""):
            raise fail(key, "holds a NUL character, which no file path can")
    if op == STATS_OP and "statistics" in keys:
        _check_statistics(keys["statistics"], f"{where}.statistics", fail_at)
    if op == FIFO_OP:
        window_key = next((key for key in WINDOW_KEYS if key in keys), None)
        if window_key is not None and TIME_WINDOW_KEY in keys:
            raise fail(TIME_WINDOW_KEY, f"a window by time or {window_key}, not both")
        if window_key is None and TIME_WINDOW_KEY not in keys:
            raise fail(
                WINDOW_KEYS[0],
                "missing: without a window size the FIFO buffer would grow without bound",
            )


def _check_statistics(names: Sequence[str], where: str, fail: Fail) -> None:
    """Refuses a name window_stats knows no statistic by, and two names of one column."""
    written: dict[str, str] = {}
    for name in names:
        key = statistic_key(name)
        if key is None:
            near = difflib.get_close_matches(name, STATISTICS, n=1, cutoff=0.6)
            hint = f"did you mean {near[0]}? " if near else ""
            raise fail(
                where,
                f"unknown statistic {name!r} ({hint}known: {', '.join(STATISTICS)}, or q and a "
                "number in [0, 1] for a quantile, such as q0.9)",
            )
        if key in written:
            raise fail(where, f"{written[key]!r} and {name!r} are one statistic, {key}")
        written[key] = name


def _check_ddof(ddof: Any, window: tuple[Any, int], where: str, fail: Fail) -> None:
    """Refuses a ddof that leaves a window by count nothing to divide its spread by: std and
    var would be NaN in every row."""
    size, number = window
    if type(ddof) is int and type(size) is int and ddof >= size:
        raise fail(
            f"{where}.ddof",
            f"{ddof} leaves no samples to divide std and var by in the window of {size} "
            f"samples of steps[{number}]; use a ddof below the window size",
        )


def stats_columns(steps: Iterable[Step]) -> dict[str, int]:
    """The columns the window_stats steps write, each with the first step writing it."""
    payload: dict[str, Any] = {}
    columns: dict[str, int] = {}
    for step in steps:
        step.apply(payload)
        if step.op != STATS_OP:
            continue
        names = payload.get("statistics", STATISTICS)
        for name in [names] if isinstance(names, str) else names:
            key = statistic_key(name) if isinstance(name, str) else None
            if key is not None:
                columns.setdefault(key, step.number)
    return columns


def _resolve_handle(key: str, value: str, output_dir: Path) -> str:
    """Anchors a relative CSV path of a handle key to the output directory."""
    if key == "csvPath":
        return str(output_dir / value) if value else value
    if value.startswith(CSV_SCHEME) and len(value) > len(CSV_SCHEME):
        return CSV_SCHEME + str(output_dir / value[len(CSV_SCHEME) :])
    return value


def outputs(steps: Iterable[Step], fail: Fail) -> tuple[Path, ...]:
    """The files the csv_sink steps write, first use first. Each step must name a file of its
    own that a run may write: a handle the op writes nothing for is refused, not run."""
    # Keys stay in the payload for the later steps, so a csv_sink step sees every earlier one's.
    seen: dict[str, Any] = {}
    outputs: list[Path] = []
    writers: list[int] = []
    for step in steps:
        step.apply(seen)
        if step.op != SINK_OP:
            continue
        where = f"steps[{step.number}]"
        handle = _handle_of(seen)
        if handle is None or not handle.startswith(CSV_SCHEME) or handle == CSV_SCHEME:
            got = "no handle" if handle is None else f"the handle {handle!r}"
            raise fail(
                where,
                f'csv_sink writes only to a file named by handle = "csv://PATH" (or handleUri),'
                f' or by csvPath = "PATH"; got {got}',
            )
        path = Path(handle[len(CSV_SCHEME) :])
        for earlier, number in zip(outputs, writers, strict=True):
            if same_file(earlier, path):
                raise fail(
                    where,
                    f"writes to {path}, as steps[{number}] does; give each csv_sink step a file "
                    "of its own",
                )
        problem = path_problem(path)
        if problem is not None:
            raise fail(where, problem)
        outputs.append(path)
        writers.append(step.number)
    return tuple(outputs)


def _handle_of(keys: Mapping[str, Any]) -> str | None:
    """The handle csv_sink takes from these payload keys."""
    for key in HANDLE_KEYS:
        if key in keys:
            value = str(keys[key])
            return CSV_SCHEME + value if key == "csvPath" else value
    return None
