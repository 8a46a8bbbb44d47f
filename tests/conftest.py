"""Shared fixtures: running code in a fresh interpreter, where the module cache and the FIFO
store start empty."""

import subprocess
import sys
import textwrap

import pytest


@pytest.fixture
def run_python():
    """Runs a snippet in a new interpreter and returns its stdout; fails the test on a non-zero
    exit, showing stderr."""

    def run(code, *args, env=None, cwd=None):
        result = subprocess.run(
            [sys.executable, *args, "-c", textwrap.dedent(code)],
            capture_output=True,
            text=True,
            env=env,
            cwd=cwd,
            timeout=120,
        )
        assert result.returncode == 0, result.stderr
        return result.stdout

    return run
