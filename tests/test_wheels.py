"""The wheels of dist/ (make wheel): installed into a fresh virtual environment whose PATH holds
no compiler, they run the example pipeline."""

import csv
import math
import os
import re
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


def quick_start_blocks():
    """The shell and Python blocks of the README's quick start, in order; the build (make) is
    the caller's."""
    text = (ROOT / "README.md").read_text(encoding="utf-8")
    section = re.split(r"\n##+ ", text.split("\n## Quick start\n", 1)[1], maxsplit=1)[0]
    blocks = re.findall(r"```(sh|python)\n(.*?)```", section, re.S)
    return [
        (kind, "\n".join(line for line in code.splitlines() if not line.startswith("make ")))
        for kind, code in blocks
    ]


def test_the_readme_quick_start_runs_as_written(tmp_path):
    wheels()
    blocks = quick_start_blocks()
    assert [kind for kind, _ in blocks] == ["sh", "sh", "python"]
    # A clone's files, the wheels of make wheel among them; the interpreter is found as the
    # quick start finds it, with nothing but the system's tools on PATH.
    shutil.copytree(ROOT / "examples", tmp_path / "examples", ignore=shutil.ignore_patterns("out"))
    for name in ("dist", "tools"):
        (tmp_path / name).symlink_to(ROOT / name)
    env = {**bare_env(Path("/usr/bin")), "PATH": "/usr/local/bin:/usr/bin:/bin"}
    printed = []
    for kind, code in blocks:
        command = ["bash", "-euo", "pipefail", "-c", code]
        if kind == "python":
            command = [str(tmp_path / "env/bin/python"), "-c", code]
        result = subprocess.run(
            command, env=env, cwd=tmp_path, capture_output=True, text=True, timeout=600
        )
        assert result.returncode == 0, f"{code}\n{result.stdout}{result.stderr}"
        printed.append(result.stdout)

    with (tmp_path / "out/sensors.csv").open(newline="") as file:
        header, *rows = list(csv.reader(file))
    assert header == ["sensor", "sample", "t", "mean", "se", "standardError"]
    assert len(rows) == 200
    assert (tmp_path / "out/sensors.png").read_bytes().startswith(b"\x89PNG")
    assert "'sensor': " in printed[-1] and "'standardError': " in printed[-1]
