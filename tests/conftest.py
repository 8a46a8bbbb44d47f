"""Shared fixtures: running code in a fresh interpreter, where the module cache and the FIFO
store start empty; a local Ray for the runs on workers."""

import importlib.util
import os
import select
import shutil
import signal
import subprocess
import sys
import textwrap
import time
from pathlib import Path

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


# A Ray the tests start once: its processes carry this mark in their environment, so that the
# tests can find them (an actor to kill) and check that none is left. The mark names this test
# session, so that two sessions at once (two checkouts) leave each other's Ray alone.
RAY_MARK = f"PIPELINE_BACKEND_TEST_RAY_{os.getpid()}"
RAY_CPUS = 2
RAY_START_SECONDS = 120


def marked_processes(mark: str) -> dict[int, bytes]:
    """The processes whose environment holds `mark`=..., with their command lines."""
    found = {}
    for entry in Path("/proc").iterdir():
        if not entry.name.isdigit():
            continue
        try:
            if f"{mark}=".encode() in (entry / "environ").read_bytes():
                found[int(entry.name)] = (entry / "cmdline").read_bytes()
        except OSError:  # gone, or not ours to read
            continue
    return found


def wait_until_gone(mark: str, seconds: float = 30) -> dict[int, bytes]:
    """Waits for the marked processes to end; returns those still there after `seconds`."""
    deadline = time.monotonic() + seconds
    while (left := marked_processes(mark)) and time.monotonic() < deadline:
        time.sleep(0.2)
    return left


def skip_without_ray() -> None:
    """Skips a test that starts Ray when Ray is not installed. Ray is not imported here: this
    process stays free of its threads."""
    if importlib.util.find_spec("ray") is None:
        pytest.skip("Ray is not installed (pip install './host[ray]')")


@pytest.fixture(scope="session")
def ray_address():
    """The address of a local Ray with 2 CPUs, started once for the session and stopped at its
    end."""
    skip_without_ray()
    head = subprocess.Popen(
        [sys.executable, str(Path(__file__).with_name("ray_head.py")), str(RAY_CPUS)],
        stdin=subprocess.PIPE,
        stdout=subprocess.PIPE,
        env=dict(os.environ, **{RAY_MARK: "1"}),
        text=True,
    )
    try:
        started, _, _ = select.select([head.stdout], [], [], RAY_START_SECONDS)
        address = head.stdout.readline().strip() if started else ""
        assert address, f"the test Ray did not start within {RAY_START_SECONDS} s"
        yield address
    finally:
        head.stdin.close()
        try:
            head.wait(timeout=60)
        except subprocess.TimeoutExpired:
            head.kill()
            head.wait()
        head.stdout.close()
        left = wait_until_gone(RAY_MARK)
        for pid in left:
            os.kill(pid, signal.SIGKILL)
        assert not left, f"the test Ray left processes behind: {left}"


@pytest.fixture
def mosquitto(tmp_path_factory):
    """A Mosquitto broker of the test's own on a free loopback port, stopped at the end."""
    from mqtt_broker import Mosquitto, mosquitto_path

    if mosquitto_path() is None:
        pytest.skip("no mosquitto broker (Debian: apt-get install mosquitto; make test does)")
    pytest.importorskip("paho.mqtt.client", reason="paho-mqtt is not installed (make test does)")
    broker = Mosquitto(tmp_path_factory.mktemp("mosquitto"))
    broker.start()
    try:
        yield broker
    finally:
        broker.stop()
