"""The wheels of dist/ (make wheel): installed into a fresh virtual environment whose PATH holds
no compiler, they run the example pipeline."""

import csv
import math
import os
import shutil
import subprocess
import sys
from pathlib import Path

import pytest

ROOT = Path(__file__).resolve().parent.parent
EXAMPLE = ROOT / "examples" / "rolling_stats.toml"
COMPILERS = ["cc", "c++", "gcc", "g++", "clang", "clang++", "cmake", "ninja"]

pytestmark = pytest.mark.wheels


def wheels():
    found = sorted((ROOT / "dist").glob("*.whl"))
    if sorted(wheel.name.split("-")[0] for wheel in found) != [
        "pipeline_backend",
        "pipeline_backend_ops",
    ]:
        pytest.skip("dist/ does not hold the two wheels: run make wheel")
    return found


def bare_env(bin_dir):
    """PATH is the venv's bin alone; HOME and pip's own settings (index, certificates, proxies)
    stay, so that pip reaches PyPI for the host's dependencies as a user's would."""
    kept = {
        name: value
        for name, value in os.environ.items()
        if name.startswith("PIP_") or name.lower().endswith("_proxy") or name in ("HOME", "LANG")
    }
    return {**kept, "PATH": str(bin_dir)}


def test_wheels_install_without_a_compiler_and_run_the_example(tmp_path):
    found = wheels()
    assert all("-manylinux_" in wheel.name for wheel in found), found
    venv = tmp_path / "venv"
    subprocess.run([sys.executable, "-m", "venv", str(venv)], check=True, timeout=120)
    env = bare_env(venv / "bin")
    assert [name for name in COMPILERS if shutil.which(name, path=env["PATH"])] == []

    def run(*args):
        result = subprocess.run(
            [*map(str, args)], env=env, cwd=tmp_path, capture_output=True, text=True, timeout=600
        )
        assert result.returncode == 0, result.stdout + result.stderr
        return result

    # Binary distributions only: nothing, a dependency included, may be built from source.
    run(venv / "bin/python", "-m", "pip", "install", "-q", "--only-binary=:all:", *found)
    out = tmp_path / "out"
    run(venv / "bin/pipeline-backend", "run", EXAMPLE, "--output-dir", out)

    [written] = out.rglob("*.csv")
    with written.open(newline="") as file:
        rows = list(csv.reader(file))
    header, *values = rows
    assert header == ["sample", "t", "mean", "se", "standardError"]
    assert values
    assert all(len(row) == 5 and all(math.isfinite(float(x)) for x in row) for row in values)
