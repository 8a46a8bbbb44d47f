"""Stopping a run from outside: SIGTERM (what `timeout`, service managers and container
runtimes send) stops it as Ctrl-C does, with an exit status of its own; a live input is stopped
instead, so that its run ends with the rows it took."""

from __future__ import annotations

import signal
import threading
from collections.abc import Generator
from contextlib import contextmanager
from types import FrameType
from typing import TYPE_CHECKING

from .errors import Terminated

if TYPE_CHECKING:  # the command sets its handlers here before pyarrow loads
    from .io.source import Source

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


@contextmanager
def stopped_by_signals(
    source: Source, numbers: tuple[signal.Signals, ...] = (signal.SIGINT, signal.SIGTERM)
) -> Generator[None]:
    """The signals in `numbers` stop a stoppable input (a broker's, which would go on for ever)
    wherever the run is: it ends with the rows it took written. A second one goes to the handler
    before, which interrupts the run at once; that handler is put back at the end too. Any
    other input, or a run off the main thread, is left to the handlers there are."""
    if not source.stoppable or threading.current_thread() is not threading.main_thread():
        yield
        return
    before = {number: signal.getsignal(number) for number in numbers}

    def give_back() -> None:
        for number, handler in before.items():
            if handler is not None:
                signal.signal(number, handler)

    def stop(number: int, frame: FrameType | None) -> None:
        give_back()
        source.stop(signal.Signals(number).name)

    for number in numbers:
        signal.signal(number, stop)
    try:
        yield
    finally:
        give_back()
