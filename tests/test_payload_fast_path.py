"""Sample lists read through the fast path (an exact list or tuple of exact floats and ints) give
bit for bit what pybind11's generic conversion gives; a list or tuple subclass with the same items
takes the generic path, so each case is read both ways and compared."""

import functools
import itertools
import math
import operator
import struct

import pytest

import pipeline_backend

_ids = itertools.count()


class PlainList(list):
    pass


class PlainTuple(tuple):
    __slots__ = ()


class OwnFloat(float):
    def __float__(self):
        return 99.0


class OwnInt(int):
    def __float__(self):
        return 99.0


def read_samples(values):
    """The samples the op reads from `values`: the FIFO op with a new id and no window returns
    exactly the chunk."""
    payload = {"sampleChunk": values, "fifoId": f"fast-path-{next(_ids)}"}
    pipeline_backend.run_op("fifo_window_buffer", payload)
    return payload["window"]


def bits(samples):
    return [struct.pack("<d", x) for x in samples]


def mutating(sequence_type, mutate):
    """[1.0, x, 3.0] where float(x) runs `mutate` on the list itself before giving 2.0."""

    class Mutating(int):
        def __float__(self):
            mutate(values)
            return 2.0

    values = sequence_type([1.0, Mutating(2), 3.0])
    return values


EXACT = 2**53
MAX_FLOAT_INT = 2**1024 - 2**971  # the largest finite double, as an int

CASES = [
    # Exact ints round as float(int) does: to nearest, ties to even.
    pytest.param(
        [EXACT - 1, EXACT, EXACT + 1, EXACT + 3, -(EXACT + 1), 2**63 + 2**10],
        [float(x) for x in (EXACT - 1, EXACT, EXACT + 1, EXACT + 3, -(EXACT + 1), 2**63 + 2**10)],
        id="ints-near-2**53",
    ),
    pytest.param([MAX_FLOAT_INT, -1, 0], [float(MAX_FLOAT_INT), -1.0, 0.0], id="largest-int"),
    # An int that rounds past the largest double, or is simply huge, empties the result.
    pytest.param([1.0, MAX_FLOAT_INT + 2**970], [], id="int-rounding-to-overflow"),
    pytest.param([1.0, 10**400, 2.0], [], id="huge-int"),
    pytest.param([math.nan, -0.0, math.inf, -math.inf, 5e-324], None, id="special-floats"),
    pytest.param([], [], id="empty"),
    # Types the fast path leaves to the generic conversion.
    pytest.param([True, False, 2.5], [1.0, 0.0, 2.5], id="bools"),
    pytest.param([1.0, OwnFloat(1.5)], [1.0, 1.5], id="float-subclass-keeps-its-value"),
    pytest.param([1.0, OwnInt(1)], [1.0, 99.0], id="int-subclass-uses-its-float"),
    pytest.param([1.0, "2"], [], id="str-element"),
    pytest.param([1.0, None], [], id="none-element"),
]


@pytest.mark.parametrize(("items", "expected"), CASES)
@pytest.mark.parametrize("exact", [list, tuple], ids=["list", "tuple"])
def test_fast_and_generic_paths_agree(exact, items, expected):
    subclass = PlainList if exact is list else PlainTuple
    fast, generic = read_samples(exact(items)), read_samples(subclass(items))
    assert bits(fast) == bits(generic)
    if expected is not None:
        assert bits(fast) == bits(expected)
    else:
        assert bits(fast) == bits(items)


@pytest.mark.parametrize(
    ("mutate", "expected"),
    [
        pytest.param(lambda values: values.append(4.0), [1.0, 2.0, 3.0, 4.0], id="append"),
        pytest.param(lambda values: values.clear(), [1.0, 2.0], id="clear"),
    ],
)
def test_list_changed_by_an_element_conversion(mutate, expected):
    fast = read_samples(mutating(list, mutate))
    generic = read_samples(mutating(PlainList, mutate))
    assert fast == generic == expected


@pytest.mark.parametrize(
    "values",
    [
        pytest.param([0.1] * 10 + [1e16, 1.0, -1e16], id="order-sensitive"),
        pytest.param([EXACT + 1, 0.5, 3], id="mixed-ints"),
    ],
)
@pytest.mark.parametrize("key", ["values", "data"])
def test_average_results_are_identical(values, key):
    """The fast path sums the samples while reading them: the mean is still the plain
    left-to-right sum over n, whichever path and key the samples come through."""
    fast, generic = {key: list(values)}, {key: PlainList(values)}
    pipeline_backend.run_op("average", fast)
    pipeline_backend.run_op("average", generic)
    assert [fast[k].hex() for k in ("mean", "se")] == [generic[k].hex() for k in ("mean", "se")]
    in_order = functools.reduce(operator.add, map(float, values), 0.0)
    assert fast["mean"].hex() == (in_order / len(values)).hex()


def test_payload_keys_survive_sub_interpreters(run_python):
    """The op runs in a shared-GIL sub-interpreter before and after the main interpreter first
    uses it, and in the main interpreter after that sub-interpreter has ended."""
    out = run_python(
        """
        import _xxsubinterpreters as interpreters
        import pipeline_backend
        code = (
            "import pipeline_backend\\n"
            "p = {'values': [1.0, 2.0, 3.0]}\\n"
            "pipeline_backend.run_op('average', p)\\n"
            "assert p['mean'] == 2.0 and list(p) == ['values', 'stats', 'mean', 'se',"
            " 'standardError'], p\\n"
        )
        first = interpreters.create(isolated=False)
        interpreters.run_string(first, code)
        interpreters.destroy(first)
        exec(code)
        second = interpreters.create(isolated=False)
        interpreters.run_string(second, code)
        interpreters.destroy(second)
        exec(code)
        print("ok")
        """
    )
    assert out == "ok\n"
