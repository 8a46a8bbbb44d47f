"""Soak: many calls of each op in one process, on payloads that succeed and payloads that fail.

Afterwards the inputs hold exactly the references they held before, and resident memory has not
grown past a small bound. QV_SOAK_CALLS sets the calls per op (default 100000).
"""

import os
import sys

import pytest

from pipeline_backend import run_op

CALLS = int(os.environ.get("QV_SOAK_CALLS", "100000"))
WARM_UP = 5000
MAX_GROWTH = 2 * 1024 * 1024
# The ASan runtime keeps freed memory in quarantine, so resident size says nothing there.
UNDER_ASAN = "libasan" in os.environ.get("LD_PRELOAD", "")


def resident_bytes():
    with open("/proc/self/statm") as statm:
        return int(statm.read().split()[1]) * os.sysconf("SC_PAGE_SIZE")


class FailingSequence:
    """A sequence whose iteration fails every time."""

    def __len__(self):
        return 3

    def __getitem__(self, index):
        raise LookupError("iteration failed")


class NoFloat:
    def __float__(self):
        raise ArithmeticError("no float")

    def __index__(self):
        raise ArithmeticError("no index")

    def __str__(self):
        raise ArithmeticError("no text")


def payloads(op, directory):
    """(payload, exception type or None) typical of each op. Every input is an object of its
    own, so that its reference count says whether an op kept or dropped a reference."""
    values = [float(i) + 0.5 for i in range(12)]
    fifo_id = f"qv-soak-{op}"
    if op == "csv_sink":
        handle = f"csv://{directory}/soak.csv"
        return [
            ({"handle": handle, "data": {"step": 1, "mean": values[3], "label": "a,b"}}, None),
            ({"handle": handle, "data": {"label": "c", "mean": values[8], "step": 5}}, None),
            ({"csvPath": f"{directory}/se.csv", "mean": values[4], "se": values[5]}, None),
            ({"handleUri": f"csv://{directory}/m.csv".encode(), "stats": [("m", values[6])]}, None),
            ({"handle": f"{directory}/plain.csv", "data": values}, None),
            ({"handle": handle, "data": {"step": 2, 3: values[7]}}, TypeError),
            ({"handle": handle, "data": {"step": 3, "bad": NoFloat()}}, ArithmeticError),
            ({"handle": handle + "\0", "data": {"step": 4}}, ValueError),
            ({"handle": handle, "data": {"step": 6, "other": values[9]}}, ValueError),
            ({"handle": handle, "data": {"step": 7, b"step": values[10]}}, ValueError),
        ]
    if op == "average":
        return [
            ({"values": values, "averageMethod": "Harmonic".lower()}, None),
            ({"window": tuple(values), "mode": b"geometric"}, None),
            ({"values": [NoFloat()], "data": values}, None),
            ({"values": values, "averageMethod": 3.25}, TypeError),
            ({"values": [*values, -1.0], "averageMethod": "geometric".upper()}, ValueError),
            ({"values": FailingSequence()}, LookupError),
        ]
    return [
        ({"sampleChunk": values, "windowSize": 64, "fifoId": fifo_id}, None),
        ({"values": tuple(values), "window_size": NoFloat(), "fifoId": fifo_id.encode()}, None),
        ({"sampleChunk": values, "windowSize": 16, "fifoId": [fifo_id]}, TypeError),
        ({"sampleChunk": FailingSequence(), "fifoId": fifo_id}, LookupError),
    ]


def run_calls(op, cases, calls):
    for i in range(calls):
        payload, error = cases[i % len(cases)]
        try:
            run_op(op, payload)
        except Exception as raised:
            if type(raised) is not error:
                raise
        else:
            assert error is None


@pytest.mark.parametrize("op", ["average", "fifo_window_buffer", "csv_sink"])
def test_many_calls_keep_references_and_memory(op, tmp_path):
    cases = payloads(op, tmp_path)
    inputs = [value for payload, _ in cases for value in payload.values()]
    inputs += [payload for payload, _ in cases]
    run_calls(op, cases, WARM_UP)
    references = [sys.getrefcount(value) for value in inputs]
    before = resident_bytes()

    run_calls(op, cases, CALLS)

    growth = resident_bytes() - before
    assert [sys.getrefcount(value) for value in inputs] == references
    if not UNDER_ASAN:
        assert growth < MAX_GROWTH, f"{growth} bytes more after {CALLS} calls of {op}"
