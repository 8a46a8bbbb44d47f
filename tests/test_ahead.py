"""An iterator read ahead on a thread of its own (io.ahead): what the driver and the command's
reader rely on."""

import threading
import time

import pytest

from pipeline_backend.io.ahead import Ahead, read_ahead


def failing(items: int):
    yield from range(items)
    raise ValueError("row 4: not a number")


@pytest.mark.parametrize("read", ["read_ahead", "next"])
def test_the_items_come_in_order_then_the_error_in_the_consumer(read):
    got = []
    with pytest.raises(ValueError, match="row 4"):
        if read == "read_ahead":
            got.extend(read_ahead(failing(4)))
        else:
            with Ahead(failing(4), depth=2) as ahead:
                while True:
                    got.append(ahead.next(timeout=5))

    assert got == [0, 1, 2, 3]


def test_a_quiet_input_times_out_and_a_reader_stuck_there_does_not_hold_up_leaving():
    release = threading.Event()

    def quiet():
        yield 1
        release.wait()  # a live stream that says nothing more
        yield 2

    began = time.monotonic()
    with Ahead(quiet(), depth=1, join_seconds=0.1) as ahead:
        assert ahead.next(timeout=5) == 1
        assert ahead.next(timeout=0.1) is None
    assert time.monotonic() - began < 5
    release.set()


def test_a_consumer_that_stops_early_stops_the_reader():
    taken = []

    def counted():
        for item in range(1000):
            taken.append(item)
            yield item

    with Ahead(counted(), depth=2, name="counted") as ahead:
        assert ahead.next(timeout=5) == 0
    # Leaving joined the thread: it took at most the queue's worth and the one in its hand.
    assert len(taken) <= 4
    assert not any(thread.name == "counted" for thread in threading.enumerate())
