"""The host's side of the contract: finding ops by name and refusing payloads that are not
dicts, for every op."""

import pytest

import pipeline_backend


def test_unknown_op_names_the_registered_ones():
    with pytest.raises(KeyError) as raised:
        pipeline_backend.run_op("median", {})
    assert "median" in str(raised.value)
    for name in ("fifo_window_buffer", "average", "csv_sink"):
        assert name in str(raised.value)


def test_ops_lists_each_name_once():
    assert pipeline_backend.ops() == ["fifo_window_buffer", "average", "csv_sink"]


@pytest.mark.parametrize("op", ["fifo_window_buffer", "average", "csv_sink"])
@pytest.mark.parametrize(
    "payload", [None, [("values", [1])], "values"], ids=["None", "list", "str"]
)
def test_payload_that_is_not_a_dict_is_a_type_error(op, payload):
    with pytest.raises(TypeError, match=r"^op payload must be a dict, not \w+$"):
        pipeline_backend.run_op(op, payload)
