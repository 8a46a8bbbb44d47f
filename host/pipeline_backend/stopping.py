"""Stopping a run from outside: SIGTERM (what `timeout`, service managers and container
runtimes send) stops it as Ctrl-C does, with an exit status of its own."""

from __future__ import annotations

import signal
import threading
from types import FrameType

from .errors import Terminated

EXIT_INTERRUPTED = 130  # 128 + SIGINT
EXIT_TERMINATED = 128 + signal.SIGTERM


def handle_sigterm() -> None:
    """Makes SIGTERM raise Terminated in the main thread: the command's, set as it starts. Does
    nothing on another thread, where Python may not set handlers."""
    if threading.current_thread() is threading.main_thread():
        signal.signal(signal.SIGTERM, _raise_terminated)


def _raise_terminated(signum: int, frame: FrameType | None) -> None:
    raise Terminated


def stop_reason(stop: KeyboardInterrupt) -> tuple[str, int]:
    """The word for a stop and the exit status it ends with."""
    if isinstance(stop, Terminated):
        return "terminated", EXIT_TERMINATED
    return "interrupted", EXIT_INTERRUPTED
