"""The "fifo_window_buffer" op through the host: a request sequence on a fresh store, where the
op finds its inputs, how window sizes and ids are read, and what a refused id leaves behind."""

import itertools
import json
import math
from decimal import Decimal

import pytest

import pipeline_backend

_ids = itertools.count()


@pytest.fixture
def fifo_id():
    """An id that no other test uses, so tests share the process-wide store safely."""
    return f"test-{next(_ids)}"


def run(payload):
    pipeline_backend.run_op("fifo_window_buffer", payload)
    return payload


SEQUENCE = """
import json
import pipeline_backend

requests = [
    {"sampleChunk": [1, 2, 3], "windowSize": 2},
    {"values": [4], "window_size": 2},
    {"data": [5], "windowSize": -1},
    {"sampleChunk": [6], "windowSize": 2.0},
    {"sampleChunk": [7], "window_size": 1, "windowSize": "1"},
    {"windowSize": 1},
    {"sampleChunk": [1], "windowSize": 3, "fifoId": "a"},
    {"sampleChunk": [2], "fifoId": b"a"},
    {"sampleChunk": [3], "fifoId": 5},
    {"sampleChunk": None, "values": [9], "windowSize": 1, "fifoId": bytearray(b"a")},
    {"sampleChunk": [8], "windowSize": True},
    {"sampleChunk": [9], "windowSize": 2**31},
    {"fifoId": "a"},
]
for payload in requests:
    try:
        pipeline_backend.run_op("fifo_window_buffer", payload)
        print(json.dumps(payload.get("window")))
    except TypeError as error:
        print(json.dumps({"TypeError": str(error), "keys": sorted(payload)}))
"""


def test_request_sequence_on_a_fresh_store(run_python):
    lines = [json.loads(line) for line in run_python(SEQUENCE).splitlines()]
    refused = lines[8]
    assert "int" in refused["TypeError"] and refused["keys"] == ["fifoId", "sampleChunk"]
    lines[8] = "refused"
    assert lines == [
        [2.0, 3.0],
        [3.0, 4.0],
        [3.0, 4.0, 5.0],  # a negative size means unbounded
        [3.0, 4.0, 5.0, 6.0],  # a float size is refused: unbounded
        [3.0, 4.0, 5.0, 6.0, 7.0],  # a refused windowSize does not lead to window_size
        [7.0],  # an empty chunk still trims
        [1.0],  # a new buffer for id "a"
        [1.0, 2.0],  # bytes id b"a" is the same buffer
        "refused",
        [2.0],  # a present sampleChunk decides even when it gives nothing
        [8.0],  # True reads as 1
        [8.0, 9.0],  # 2**31 is outside the 32-bit range: unbounded
        [2.0],  # id "a" kept its buffer through the refused call
    ]


def test_default_id_on_a_fresh_store_is_empty(run_python):
    out = run_python(
        """
        import pipeline_backend
        payload = {"window": "anything"}
        pipeline_backend.run_op("fifo_window_buffer", payload)
        print(payload)
        """
    )
    assert out.strip() == "{'window': []}"


class Index:
    def __index__(self):
        return 2


@pytest.mark.parametrize(
    ("window_size", "kept"),
    [
        pytest.param(0, 5, id="zero"),
        pytest.param(True, 1, id="True"),
        pytest.param(False, 5, id="False"),
        pytest.param(-1, 5, id="negative"),
        pytest.param(-(2**31), 5, id="int32-min"),
        pytest.param(2, 2, id="two"),
        pytest.param(2**31 - 1, 5, id="int32-max"),
        pytest.param(2**31, 5, id="beyond-int32"),
        pytest.param(2.0, 5, id="whole-float"),
        pytest.param("2", 5, id="str"),
        pytest.param(None, 5, id="None"),
        pytest.param([2], 5, id="list"),
        pytest.param(Index(), 2, id="__index__"),
        pytest.param(Decimal("2.9"), 2, id="decimal-truncates"),
    ],
)
def test_window_size_values(fifo_id, window_size, kept):
    payload = run({"sampleChunk": [1, 2, 3, 4, 5], "windowSize": window_size, "fifoId": fifo_id})
    assert payload["window"] == [1.0, 2.0, 3.0, 4.0, 5.0][5 - kept :]


@pytest.mark.parametrize(
    ("payload", "window"),
    [
        pytest.param({"sampleChunk": [1], "values": [2], "data": [3]}, [1.0], id="sampleChunk"),
        pytest.param({"values": [2], "data": [3]}, [2.0], id="values"),
        pytest.param({"data": [3]}, [3.0], id="data"),
        pytest.param({"values": None, "data": [3]}, [], id="present-values-decides"),
        pytest.param({"sampleChunk": 4}, [4.0], id="single-number"),
        pytest.param({"sampleChunk": "1,2"}, [], id="text-is-not-parsed"),
        pytest.param({"sampleChunk": [math.inf, -0.0]}, [math.inf, -0.0], id="specials"),
    ],
)
def test_chunk_keys(fifo_id, payload, window):
    result = run({**payload, "fifoId": fifo_id})
    assert result["window"] == window
    assert [math.copysign(1, x) for x in result["window"]] == [math.copysign(1, x) for x in window]


def test_window_size_key_precedence(fifo_id):
    payload = {"sampleChunk": [1, 2, 3], "windowSize": 1, "window_size": 2, "fifoId": fifo_id}
    assert run(payload)["window"] == [3.0]
    payload = {"sampleChunk": [4, 5, 6], "window_size": 2, "fifoId": fifo_id}
    assert run(payload)["window"] == [5.0, 6.0]


def test_existing_window_key_is_replaced_in_place(fifo_id):
    payload = run({"window": "old", "sampleChunk": [1], "fifoId": fifo_id})
    assert list(payload) == ["window", "sampleChunk", "fifoId"]
    assert payload["window"] == [1.0]


def test_each_call_writes_a_new_list(fifo_id):
    first = run({"sampleChunk": [1], "fifoId": fifo_id})["window"]
    first.append(99.0)
    assert run({"fifoId": fifo_id})["window"] == [1.0]


@pytest.mark.parametrize(
    ("fifo_id", "type_name"),
    [
        pytest.param(5, "int", id="int"),
        pytest.param(None, "NoneType", id="None"),
        pytest.param(["a"], "list", id="list"),
        pytest.param("\udcff", "str", id="lone-surrogate"),
    ],
)
def test_refused_id_changes_nothing(fifo_id, type_name):
    payload = {"sampleChunk": [1], "fifoId": fifo_id, "window": "kept"}
    with pytest.raises(TypeError, match=type_name):
        run(payload)
    assert payload["window"] == "kept"


def test_ids_are_exact_bytes(fifo_id):
    run({"sampleChunk": [1], "fifoId": fifo_id})
    assert run({"fifoId": fifo_id.upper()})["window"] == []
    assert run({"fifoId": fifo_id.encode()})["window"] == [1.0]
    assert run({"fifoId": "\u00e9" + fifo_id, "sampleChunk": [2]})["window"] == [2.0]
    assert run({"fifoId": ("\u00e9" + fifo_id).encode("utf-8")})["window"] == [2.0]


def test_python_error_while_reading_propagates_and_changes_nothing(fifo_id):
    run({"sampleChunk": [1], "fifoId": fifo_id})

    def chunk():
        yield 2
        raise RuntimeError("source failed")

    payload = {"sampleChunk": chunk(), "fifoId": fifo_id}
    with pytest.raises(RuntimeError, match="^source failed$"):
        run(payload)
    assert "window" not in payload
    assert run({"fifoId": fifo_id})["window"] == [1.0]


def test_error_fetching_the_window_size_is_not_swallowed(fifo_id):
    class Guarded(dict):
        def __getitem__(self, key):
            if key == "windowSize":
                raise LookupError("windowSize is private")
            return super().__getitem__(key)

    payload = Guarded(sampleChunk=[1], windowSize=1, fifoId=fifo_id)
    with pytest.raises(LookupError, match="windowSize is private"):
        run(payload)
    assert run({"fifoId": fifo_id})["window"] == []
