"""Each op against the reference in model.py, on random payloads: the payload afterwards, the
exception (type and message), the FIFO buffers and the files written must agree exactly.

QV_EXAMPLES sets the number of examples per op (default 2000); the seed is fixed.
"""

import contextlib
import os
import subprocess
import sys
import tempfile

import model
import pytest
from hypothesis import HealthCheck, event, given, settings
from hypothesis import strategies as st
from payload_specs import (
    any_values,
    csv_handles,
    csv_paths,
    csv_setups,
    fifo_ids,
    fresh_prefix,
    leaves,
    make_setup,
    methods,
    outcome,
    payloads,
    rows,
    sample_values,
    snapshot,
    tree,
    window_sizes,
)

from pipeline_backend import run_op

EXAMPLES = int(os.environ.get("QV_EXAMPLES", "2000"))

differential = settings(
    max_examples=EXAMPLES,
    derandomize=True,
    database=None,
    deadline=None,
    suppress_health_check=[HealthCheck.too_slow, HealthCheck.data_too_large],
)

average_payloads = payloads(
    {
        "window": sample_values,
        "values": sample_values,
        "data": sample_values,
        "averageMethod": methods,
        "mode": methods,
        "stats": any_values,
        "mean": leaves,
        "standardError": leaves,
    }
)

fifo_payloads = payloads(
    {
        "sampleChunk": sample_values,
        "values": sample_values,
        "data": sample_values,
        "windowSize": window_sizes,
        "window_size": window_sizes,
        "fifoId": fifo_ids,
        "window": leaves,
    },
    required=("fifoId",),
)


def describe(outcome):
    """The kind of ending of a call, for --hypothesis-show-statistics."""
    return "returned" if outcome is None else f"raised {outcome[0].__name__}"


def check_call(op, spec, model_op, prefix=""):
    real, expected = spec.build(prefix), spec.build(prefix)
    real_outcome = outcome(lambda: run_op(op, real))
    assert real_outcome == outcome(lambda: model_op(expected))
    assert snapshot(real) == snapshot(expected)
    event(describe(real_outcome))


@differential
@given(spec=average_payloads)
def test_average_matches_model(spec):
    check_call("average", spec, model.average_op)


@differential
@given(calls=st.lists(fifo_payloads, min_size=1, max_size=4))
def test_fifo_window_buffer_matches_model(calls):
    prefix = fresh_prefix()
    store = model.FifoStore()
    for spec in calls:
        check_call(
            "fifo_window_buffer", spec, lambda p: model.fifo_window_buffer_op(p, store), prefix
        )
    # An empty, unbounded call returns a buffer unchanged, also one whose "window" failed.
    for fifo_id, buffer in store.buffers.items():
        probe = {"fifoId": fifo_id}
        run_op("fifo_window_buffer", probe)
        assert snapshot(probe["window"]) == snapshot(buffer), fifo_id


@pytest.mark.parametrize("payload", [None, [], "values"], ids=["None", "list", "str"])
def test_payload_that_is_no_dict(payload):
    expected = outcome(lambda: model.average_op(payload))
    assert expected is not None
    for op in ("average", "fifo_window_buffer"):
        assert outcome(lambda op=op: run_op(op, payload)) == expected, op


# A fresh process, so that the shared buffer "default" starts empty.
DEFAULT_ID_SCRIPT = """
import model
from pipeline_backend import run_op

store = model.FifoStore()
calls = [
    {},
    {"sampleChunk": [1, 2, 3], "windowSize": 2},
    {"values": [4], "window_size": 2},
    {"data": [5], "windowSize": -1},
    {"sampleChunk": [6], "fifoId": "default", "windowSize": 9},
    {"sampleChunk": [7], "fifoId": b"default2"},
    {"windowSize": 1},
]
for payload in calls:
    expected = dict(payload)
    run_op("fifo_window_buffer", payload)
    model.fifo_window_buffer_op(expected, store)
    assert payload == expected, (payload, expected)
print(payload["window"])
"""


def test_fifo_without_id_shares_the_default_buffer():
    tests = os.path.dirname(__file__)
    result = subprocess.run(
        [sys.executable, "-c", DEFAULT_ID_SCRIPT],
        cwd=tests,
        capture_output=True,
        text=True,
        check=False,
    )
    assert result.returncode == 0, result.stderr
    assert result.stdout == "[6.0]\n"


csv_payloads = payloads(
    {
        "handleUri": csv_handles,
        "handle": csv_handles,
        "csvPath": st.one_of(csv_paths, st.sampled_from([b"d/x.csv", None, 5, "csv://z.csv"])),
        "data": rows,
        "stats": rows,
        "mean": leaves,
        "se": leaves,
        "status": leaves,
    }
)


@contextlib.contextmanager
def working_directory(path):
    before = os.getcwd()
    os.chdir(path)
    try:
        yield
    finally:
        os.chdir(before)


@differential
@given(setup=csv_setups, calls=st.lists(csv_payloads, min_size=1, max_size=4))
def test_csv_sink_matches_model(setup, calls):
    with tempfile.TemporaryDirectory() as real_root, tempfile.TemporaryDirectory() as model_root:
        for root in (real_root, model_root):
            with working_directory(root):
                make_setup(setup)
        for spec in calls:
            real, expected = spec.build(), spec.build()
            with working_directory(real_root):
                real_outcome = outcome(lambda real=real: run_op("csv_sink", real))
            with working_directory(model_root):
                model_outcome = outcome(lambda expected=expected: model.csv_sink_op(expected))
            assert real_outcome == model_outcome
            event(describe(real_outcome))
            assert snapshot(real) == snapshot(expected)
            assert tree(real_root) == tree(model_root)
        event(f"{len(tree(real_root))} files or directories afterwards")
