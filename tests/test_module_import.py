"""Importing _pipeline_backend_ops: the registrations it makes, the module cache, the version
gate, sub-interpreters and every way the import can fail. Each case runs in a fresh interpreter,
since the module cache is per interpreter."""

import glob
import json
import os
import subprocess

import pytest

import _pipeline_backend_ops

MODULE_FILE = _pipeline_backend_ops.__file__
OPS = ["fifo_window_buffer", "average", "csv_sink"]
# The op the package registers itself (pipeline_backend._stats), after the ops module's.
HOST_OPS = ["window_stats"]


def test_import_registers_the_ops_once_in_order(run_python):
    out = run_python(
        """
        import json, sys
        import pipeline_backend as host
        import _pipeline_backend_ops as ops
        first = host.registrations()
        public = [n for n in dir(ops) if not n.startswith("__")]
        del sys.modules["_pipeline_backend_ops"]
        import _pipeline_backend_ops as again
        print(json.dumps({
            "names": [name for name, _ in first],
            "entry_points_distinct": len({fn for _, fn in first}) == len(first),
            "doc": ops.__doc__,
            "public": public,
            "same_object": again is ops,
            "after_reimport": len(host.registrations()),
        }))
        """
    )
    result = json.loads(out)
    assert result["names"] == OPS + HOST_OPS
    assert result["entry_points_distinct"]
    assert "pipeline_backend" in result["doc"] and "\n" not in result["doc"].strip()
    assert result["public"] == []
    assert result["same_object"]
    assert result["after_reimport"] == len(OPS + HOST_OPS)


def test_each_registered_name_runs_its_own_op():
    import pipeline_backend

    payload = {"values": [1, 2, 3]}
    pipeline_backend.run_op("average", payload)
    assert payload["mean"] == 2.0
    payload = {"sampleChunk": [1.5], "fifoId": "import-test"}
    pipeline_backend.run_op("fifo_window_buffer", payload)
    assert payload["window"] == [1.5]


def fake_host(tmp_path, body):
    """A stand-in pipeline_backend package on a path of its own."""
    package = tmp_path / "pipeline_backend"
    package.mkdir()
    (package / "__init__.py").write_text(body)
    return str(tmp_path)


def isolated_env(tmp_path, host_path):
    """Only `host_path` and a directory holding the module alone are importable (run with -S,
    so site-packages is not either)."""
    module_dir = tmp_path / "module"
    module_dir.mkdir()
    (module_dir / os.path.basename(MODULE_FILE)).symlink_to(MODULE_FILE)
    env = dict(os.environ)
    env["PYTHONPATH"] = os.pathsep.join([host_path, str(module_dir)])
    return env


IMPORT_FAILURE = """
    import json, sys
    try:
        import _pipeline_backend_ops
    except ImportError as error:
        cause = error.__cause__
        print(json.dumps({
            "message": str(error),
            "cause": type(cause).__name__ if cause else None,
            "cause_message": str(cause) if cause else None,
            "context_is_cause": error.__context__ is cause,
        }))
    else:
        print(json.dumps({"message": None}))
"""


CAPSULE_FAILURE = "Failed to obtain register_op_c_api from pipeline_backend capsule"


@pytest.mark.parametrize(
    ("host_body", "message", "cause", "cause_message"),
    [
        pytest.param(
            None,
            "initialization failed",
            "ModuleNotFoundError",
            "No module named 'pipeline_backend'",
            id="no-host",
        ),
        pytest.param(
            "",
            "initialization failed",
            "AttributeError",
            "module 'pipeline_backend' has no attribute '_register_op_capsule'",
            id="no-capsule",
        ),
        pytest.param(
            "import datetime\n_register_op_capsule = datetime.datetime_CAPI\n",
            CAPSULE_FAILURE,
            "ValueError",
            "PyCapsule_GetPointer called with incorrect name",
            id="capsule-of-another-name",
        ),
        pytest.param(
            "_register_op_capsule = 42\n",
            CAPSULE_FAILURE,
            "ValueError",
            "PyCapsule_GetPointer called with invalid PyCapsule object",
            id="not-a-capsule",
        ),
    ],
)
def test_import_failures_become_import_error(
    run_python, tmp_path, host_body, message, cause, cause_message
):
    host_path = fake_host(tmp_path, host_body) if host_body is not None else str(tmp_path)
    result = json.loads(run_python(IMPORT_FAILURE, "-S", env=isolated_env(tmp_path, host_path)))
    assert result == {
        "message": message,
        "cause": cause,
        "cause_message": cause_message,
        "context_is_cause": True,
    }


def test_import_after_a_failed_one_registers_the_ops(run_python):
    out = run_python(
        """
        import sys
        sys.modules["pipeline_backend"] = None  # the host cannot be imported
        try:
            import _pipeline_backend_ops
        except ImportError as error:
            print(error)
        del sys.modules["pipeline_backend"]
        import _pipeline_backend_ops
        import pipeline_backend
        print([name for name, _ in pipeline_backend.registrations()])
        """
    )
    # The ops module imports the package before it registers its ops: the package's own op
    # comes first then.
    assert out.splitlines() == ["initialization failed", str(HOST_OPS + OPS)]


def other_pythons():
    root = os.path.expanduser(os.environ.get("PYENV_ROOT", "~/.pyenv"))
    found = {}
    for minor in ("3.11", "3.13"):
        candidates = sorted(glob.glob(f"{root}/versions/{minor}.*/bin/python{minor}"))
        found[minor] = candidates[-1] if candidates else None
    return found


@pytest.mark.parametrize("minor", ["3.11", "3.13"])
def test_version_gate_refuses_other_interpreters(minor):
    python = other_pythons()[minor]
    if python is None:
        pytest.skip(f"no CPython {minor} interpreter on this machine")
    # Lazy binding: otherwise 3.13 refuses the file for a missing 3.12 symbol before the gate.
    code = f"""
import importlib.machinery, importlib.util, os, sys
sys.setdlopenflags(os.RTLD_LAZY)
loader = importlib.machinery.ExtensionFileLoader("_pipeline_backend_ops", {MODULE_FILE!r})
spec = importlib.util.spec_from_loader("_pipeline_backend_ops", loader)
try:
    importlib.util.module_from_spec(spec)
except ImportError as error:
    print(error)
print(sys.version)
"""
    result = subprocess.run([python, "-c", code], capture_output=True, text=True, timeout=60)
    message, version = result.stdout.splitlines()[0], "\n".join(result.stdout.splitlines()[1:])
    assert message == (
        "Python version mismatch: module was compiled for Python 3.12, but the interpreter "
        f"version is incompatible: {version}."
    )


def test_sub_interpreters(run_python):
    out = run_python(
        """
        import _xxsubinterpreters as interpreters
        import pipeline_backend
        isolated = interpreters.create(isolated=True)
        try:
            interpreters.run_string(isolated, "import _pipeline_backend_ops")
        except interpreters.RunFailedError as error:
            print("isolated:", error)
        legacy = interpreters.create(isolated=False)
        interpreters.run_string(legacy, "import _pipeline_backend_ops")
        print("legacy:", [name for name, _ in pipeline_backend.registrations()])
        """
    )
    isolated, legacy = out.splitlines()
    assert "ImportError" in isolated and "does not support loading in subinterpreters" in isolated
    # The legacy interpreter imports the package anew, which registers its own op again, before
    # the ops module's ops.
    assert legacy == f"legacy: {OPS + HOST_OPS + HOST_OPS + OPS}"
