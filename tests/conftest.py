"""Shared fixtures: running code in a fresh interpreter, where the module cache and the FIFO
store start empty."""

import os
import shutil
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


@pytest.fixture(scope="session")
def turkish_locale(tmp_path_factory):
    """Environment variables that run a new interpreter under tr_TR.UTF-8, where the C library's
    tolower() leaves "I" as it is. The locale is compiled into a directory of its own with
    localedef (no root needed) when the system has not installed it."""
    env = dict(os.environ, LC_ALL="tr_TR.UTF-8")
    env.pop("LOCPATH", None)
    probe = [sys.executable, "-c", "import locale; locale.setlocale(locale.LC_ALL, '')"]
    if subprocess.run(probe, env=env, capture_output=True).returncode == 0:
        return env
    sources = "/usr/share/i18n/locales/tr_TR"
    if shutil.which("localedef") is None or not os.path.exists(sources):
        pytest.skip(
            "no tr_TR.UTF-8 locale, and no localedef with its sources to make one "
            "(Debian: apt-get install locales)"
        )
    locales = tmp_path_factory.mktemp("locales")
    # localedef exits 1 for mere warnings; the compiled locale's directory tells success.
    subprocess.run(
        ["localedef", "-i", "tr_TR", "-f", "UTF-8", str(locales / "tr_TR.UTF-8")],
        capture_output=True,
    )
    env["LOCPATH"] = str(locales)
    if subprocess.run(probe, env=env, capture_output=True).returncode != 0:
        pytest.skip("localedef could not make the tr_TR.UTF-8 locale")
    return env
