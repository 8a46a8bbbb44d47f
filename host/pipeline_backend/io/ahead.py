"""Reading ahead: a Source's batches (or what is made of them) taken on a thread of their own,
so that reading and parsing the next overlaps the ops on this one."""

from __future__ import annotations

import queue
import threading
from collections.abc import Generator, Iterator
from typing import Any

# Batches read ahead of the ops; bounds the memory the reader may run ahead by.
PREFETCH_DEPTH = 4
# The reader takes the interpreter lock back after each batch; at the default 5 ms switch
# interval it would wait that long behind the ops each time, and parsing would stall. The command
# sets this for its process; the Python API leaves the caller's setting as it is.
READER_SWITCH_INTERVAL = 0.001  # seconds

_DONE = object()


def read_ahead[T](items: Iterator[T]) -> Generator[T]:
    """The same items, taken on a thread of its own up to PREFETCH_DEPTH ahead.

    pyarrow releases the interpreter lock while it reads and parses, and numpy while it sorts
    and copies, so the next batches are read and split while the ops run on this one. For a
    file only: the thread is stopped and joined when the consumer stops early (an error,
    Ctrl-C), which a read from a pipe that stays open could not be.
    """
    ready: queue.Queue[Any] = queue.Queue(PREFETCH_DEPTH)
    stop = threading.Event()

    def put(item: Any) -> bool:
        while not stop.is_set():
            try:
                ready.put(item, timeout=0.05)
                return True
            except queue.Full:
                continue
        return False

    def read() -> None:
        try:
            for item in items:
                if not put(item):
                    return
            put(_DONE)
        except BaseException as error:  # handed to the consumer, which raises it
            put(error)

    thread = threading.Thread(target=read, name="pipeline-reader", daemon=True)
    thread.start()
    try:
        while True:
            item = ready.get()
            if item is _DONE:
                return
            if isinstance(item, BaseException):
                raise item
            yield item
    finally:
        stop.set()
        thread.join()
