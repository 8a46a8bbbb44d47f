"""An iterator read ahead on a thread of its own: the input's batches (or chunks) are read and
parsed while the consumer works on the ones before.

The queue between the two is bounded, which bounds the memory the reader may run ahead by; the
error that stops the iterator is raised in the consumer, where the items would have been; and
the consumer stops the reader when it stops early.
"""

from __future__ import annotations

import queue
import threading
from collections.abc import Generator, Iterator
from types import TracebackType
from typing import Any, cast

# Batches read ahead of the ops by read_ahead.
PREFETCH_DEPTH = 4
# Seconds between a reader's looks at a stop while the queue is full.
PUT_SECONDS = 0.05
# The reader takes the interpreter lock back after each batch; at the default 5 ms switch
# interval it would wait that long behind the ops each time, and parsing would stall. The command
# sets this for its process; the Python API leaves the caller's setting as it is.
READER_SWITCH_INTERVAL = 0.001  # seconds

_DONE = object()


class Ahead[T]:
    """The items of `items`, taken on a thread of its own up to `depth` ahead, from the moment
    it is made. Leaving it (or close) stops the thread and waits up to `join_seconds` for it to
    end, for ever when None: a thread stuck reading a live stream that stays quiet cannot be
    stopped, and is left to end with the process."""

    def __init__(
        self,
        items: Iterator[T],
        depth: int,
        name: str = "pipeline-reader",
        join_seconds: float | None = None,
    ) -> None:
        self._ready: queue.Queue[Any] = queue.Queue(depth)
        self._stop = threading.Event()
        self._join_seconds = join_seconds
        # Only the thread holds `items` (the caller passes it on): once the thread ends they are
        # dropped there, which closes the input on that thread.
        self._thread = threading.Thread(target=self._read, args=(items,), name=name, daemon=True)
        self._thread.start()

    def __enter__(self) -> Ahead[T]:
        return self

    def __exit__(
        self,
        kind: type[BaseException] | None,
        error: BaseException | None,
        trace: TracebackType | None,
    ) -> None:
        self.close()

    def close(self) -> None:
        self._stop.set()
        self._thread.join(self._join_seconds)

    def next(self, timeout: float | None = None) -> T | None:
        """The next item; None when none came within `timeout` seconds (None: waits until one
        does). Raises StopIteration at the end, or the error the items raised."""
        try:
            item = self._ready.get(timeout=timeout)
        except queue.Empty:
            return None
        if item is _DONE:
            raise StopIteration
        return self._item(item)

    def __iter__(self) -> Iterator[T]:
        while (item := self._ready.get()) is not _DONE:
            yield self._item(item)

    def _item(self, item: object) -> T:
        if isinstance(item, BaseException):
            raise item
        return cast(T, item)

    def _read(self, items: Iterator[T]) -> None:
        try:
            for item in items:
                if not self._put(item):
                    return
            self._put(_DONE)
        except BaseException as error:  # handed to the consumer, which raises it
            self._put(error)

    def _put(self, item: object) -> bool:
        while not self._stop.is_set():
            try:
                self._ready.put(item, timeout=PUT_SECONDS)
                return True
            except queue.Full:
                continue
        return False


def read_ahead[T](items: Iterator[T]) -> Generator[T]:
    """The same items, taken on a thread of its own up to PREFETCH_DEPTH ahead.

    pyarrow releases the interpreter lock while it reads and parses, and numpy while it sorts
    and copies, so the next batches are read and split while the ops run on this one. For a
    file only: the thread is stopped and joined when the consumer stops early (an error,
    Ctrl-C), which a read from a pipe that stays open could not be.
    """
    with Ahead(items, PREFETCH_DEPTH) as ahead:
        yield from ahead
