"""The host's side of the contract: finding ops by name and refusing payloads that are not
dicts, for every op; the types it declares."""

import importlib.resources
import subprocess
import sys

import pytest

import pipeline_backend


def test_unknown_op_names_the_registered_ones():
    with pytest.raises(KeyError) as raised:
        pipeline_backend.run_op("median", {})
    assert "median" in str(raised.value)
    for name in ("fifo_window_buffer", "average", "csv_sink"):
        assert name in str(raised.value)


def test_with_no_ops_registered_the_error_names_their_package():
    without_ops = (
        "import sys; sys.modules['_pipeline_backend_ops'] = None; import pipeline_backend; "
        "pipeline_backend.run_op('average', {})"
    )

    result = subprocess.run([sys.executable, "-c", without_ops], capture_output=True, text=True)

    assert result.stderr.splitlines()[-1] == (
        "KeyError: \"unknown op 'average'; registered ops: window_stats (the ops come with the "
        'package pipeline-backend-ops: install it too)"'
    )


def test_ops_lists_each_name_once():
    assert pipeline_backend.ops() == ["fifo_window_buffer", "average", "csv_sink", "window_stats"]


@pytest.mark.parametrize("op", ["fifo_window_buffer", "average", "csv_sink", "window_stats"])
@pytest.mark.parametrize(
    "payload", [None, [("values", [1])], "values"], ids=["None", "list", "str"]
)
def test_payload_that_is_not_a_dict_is_a_type_error(op, payload):
    with pytest.raises(TypeError, match=r"^op payload must be a dict, not \w+$"):
        pipeline_backend.run_op(op, payload)


@pytest.mark.parametrize(
    ("args", "message"),
    [
        ((), r"^run_op\(\) takes exactly 2 arguments \(0 given\)$"),
        (("average",), r"^run_op\(\) takes exactly 2 arguments \(1 given\)$"),
        (("average", {}, {}), r"^run_op\(\) takes exactly 2 arguments \(3 given\)$"),
        ((b"average", {}), r"^run_op\(\) argument 1 \(name\) must be str, not bytes$"),
        ((None, {}), r"^run_op\(\) argument 1 \(name\) must be str, not NoneType$"),
    ],
)
def test_run_op_checks_its_arguments(args, message):
    with pytest.raises(TypeError, match=message):
        pipeline_backend.run_op(*args)


def test_run_op_name_that_is_no_utf8_is_refused():
    with pytest.raises(UnicodeEncodeError):
        pipeline_backend.run_op("average\ud800", {})


def test_run_op_returns_none():
    payload = {"values": [1.0, 2.0]}
    assert pipeline_backend.run_op("average", payload) is None
    assert payload["mean"] == 1.5


def test_installed_package_is_typed_and_its_stub_matches_the_native_part(tmp_path):
    package = importlib.resources.files("pipeline_backend")
    assert package.joinpath("py.typed").is_file()
    # stubtest imports the native module and compares each name and signature with the stub.
    result = subprocess.run(
        [sys.executable, "-m", "mypy.stubtest", "pipeline_backend._host"],
        cwd=tmp_path,
        capture_output=True,
        text=True,
        timeout=120,
    )
    assert result.returncode == 0, result.stdout + result.stderr
