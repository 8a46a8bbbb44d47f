"""The "average" op through the host: where it finds samples and the method, what it writes and
in which order, and that a failure writes nothing."""

import copy
import json
import math
from decimal import Decimal

import pytest

import pipeline_backend

SE_123 = 0.4714045207910317  # standard error of [1, 2, 3] around 2.0


def run(payload):
    pipeline_backend.run_op("average", payload)
    return payload


@pytest.mark.parametrize(
    ("payload", "mean", "se"),
    [
        pytest.param({"values": [1, 2, 3]}, 2.0, SE_123, id="values"),
        pytest.param(
            {"window": [1, 2, 4], "values": [100], "averageMethod": "harmonic"},
            1.7142857142857142,
            0.8039020483873396,
            id="window-over-values",
        ),
        pytest.param({"window": None, "values": [1, 2, 3]}, 0.0, 0.0, id="present-window-decides"),
        pytest.param(
            {"window": [], "data": [2, 8], "mode": "GEOMETRIC"},
            4.0,
            2.23606797749979,
            id="data-fallback-and-case",
        ),
        pytest.param({"values": None, "data": [1, 2, 3]}, 2.0, SE_123, id="data-after-none"),
        pytest.param({"data": (1, 2, 3)}, 2.0, SE_123, id="data-alone"),
        pytest.param({"values": 7}, 7.0, 0.0, id="single-number"),
        pytest.param({"values": "1,2,3"}, 0.0, 0.0, id="text-is-not-parsed"),
        pytest.param({"values": [1, None, 3]}, 0.0, 0.0, id="one-bad-element-empties"),
        pytest.param({"values": [1, 10**400]}, 0.0, 0.0, id="int-too-large"),
        pytest.param({"values": bytearray(b"\x01\x02\x03")}, 2.0, SE_123, id="bytearray"),
        pytest.param({"values": (x for x in (1, 2, 3))}, 2.0, SE_123, id="generator"),
        pytest.param({"values": {1: "a", 2: "b", 3: "c"}.keys()}, 2.0, SE_123, id="dict-keys"),
        pytest.param({"values": {"a": 1}}, 0.0, 0.0, id="dict-is-not-samples"),
        pytest.param({"values": [Decimal(1), True, 3.0]}, 5 / 3, 0.5443310539518174, id="mixed"),
        pytest.param({}, 0.0, 0.0, id="empty-payload"),
        pytest.param(
            {"values": [1, 2, 3], "averageMethod": "weighted"}, 2.0, SE_123, id="weighted"
        ),
        pytest.param(
            {"values": [1, 2, 4], "averageMethod": b"harmonic"},
            1.7142857142857142,
            0.8039020483873396,
            id="bytes-method",
        ),
        pytest.param(
            {"values": [1, 2, 4], "averageMethod": "arithmetic", "mode": "harmonic"},
            7 / 3,
            0.7200822998230956,
            id="averageMethod-over-mode",
        ),
    ],
)
def test_reads_samples_and_method(payload, mean, se):
    result = run(payload)
    assert (result["mean"], result["se"], result["standardError"]) == (mean, se, se)
    assert result["stats"] == {"mean": mean, "se": se, "standardError": se}


def test_writes_stats_first_then_top_level_keys_in_order():
    payload = run({"values": [1, 2, 3]})
    assert list(payload) == ["values", "stats", "mean", "se", "standardError"]
    assert list(payload["stats"]) == ["mean", "se", "standardError"]


def test_existing_keys_keep_their_place_and_stats_is_replaced():
    old_stats = {"mean": "old", "extra": 1}
    payload = run({"mean": "text", "values": [1, 2, 3], "stats": old_stats})
    assert list(payload) == ["mean", "values", "stats", "se", "standardError"]
    assert payload["mean"] == 2.0
    assert payload["stats"] is not old_stats and "extra" not in payload["stats"]
    assert old_stats == {"mean": "old", "extra": 1}


def test_nan_sample_gives_nan():
    payload = run({"values": [1.0, math.nan]})
    assert math.isnan(payload["mean"]) and math.isnan(payload["se"])


class Exploding(list):
    """A list whose iteration fails part-way."""

    def __iter__(self):
        yield 1.0
        raise ValueError("sensor went away")


def failing_generator():
    yield 1
    raise ValueError("sensor went away")


@pytest.mark.parametrize(
    ("payload", "error", "message"),
    [
        pytest.param(
            {"values": [1, 2, 3], "averageMethod": 3}, TypeError, "int", id="method-not-text"
        ),
        pytest.param(
            {"values": [1, 2, 3], "averageMethod": None, "mode": "harmonic"},
            TypeError,
            "NoneType",
            id="refused-method-does-not-fall-back",
        ),
        pytest.param(
            {"values": [1, 2, 3], "averageMethod": "\ud800"},
            TypeError,
            "str",
            id="method-not-utf8",
        ),
        pytest.param(
            {"values": [1, 0, 4], "mode": "geometric"},
            ValueError,
            "^geometric mean is only defined for positive values$",
            id="geometric-of-zero",
        ),
        pytest.param(
            {"values": failing_generator()}, ValueError, "^sensor went away$", id="generator-raises"
        ),
        pytest.param(
            {"data": Exploding([1.0, 2.0])}, ValueError, "^sensor went away$", id="iteration-raises"
        ),
    ],
)
def test_failure_writes_nothing(payload, error, message):
    before = copy.copy(payload)
    with pytest.raises(error, match=message):
        run(payload)
    assert payload == before and list(payload) == list(before)


def test_error_raised_by_a_dict_subclass_item_access_propagates():
    class Guarded(dict):
        def __getitem__(self, key):
            raise LookupError(f"no access to {key}")

    payload = Guarded(values=[1, 2, 3])
    with pytest.raises(LookupError, match="no access to values"):
        run(payload)
    assert dict(payload) == {"values": [1, 2, 3]}


def test_dict_subclass_membership_method_is_not_consulted():
    class Hiding(dict):
        def __contains__(self, key):
            return False

    payload = run(Hiding(values=[1, 2, 3]))
    assert payload["mean"] == 2.0


def test_method_name_is_lowered_alike_in_a_turkish_locale(run_python, turkish_locale):
    out = run_python(
        """
        import ctypes, json, locale
        import pipeline_backend
        means = {}
        for method in ("HARMONIC", "GEOMETRIC"):
            payload = {"values": [1, 2, 4], "averageMethod": method}
            pipeline_backend.run_op("average", payload)
            means[method] = payload["mean"]
        tolower = ctypes.CDLL(None).tolower
        print(json.dumps([locale.setlocale(locale.LC_CTYPE), chr(tolower(ord("I"))), means]))
        """,
        env=turkish_locale,
    )
    ctype, lowered_capital_i, means = json.loads(out)
    # The C library's own lowering is the locale's: the conditions of the fault hold.
    assert (ctype, lowered_capital_i) == ("tr_TR.UTF-8", "I")
    assert means == {"HARMONIC": 1.7142857142857142, "GEOMETRIC": 2.0}
