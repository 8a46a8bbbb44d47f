"""The window states against each other: the ops engine's (the FIFO op's buffers) and the native
one hold, of the same chunks, the same newest samples, and a state seeded with a key's tail goes
on as one that took every chunk."""

import uuid

import numpy as np
import pytest

from pipeline_backend.config.load import load_pipeline
from pipeline_backend.engine.chunking import Chunk
from pipeline_backend.engine.windows import Buffers, NativeWindows, OpsWindows

# The chunks of two keys, interleaved; their lengths vary, as a key's last chunk is shorter.
LENGTHS = [7, 3, 11, 1, 9, 7, 7, 2, 13, 5, 8, 4]


def pipeline_of(tmp_path, windows):
    """A keyed pipeline with a FIFO step for each window (a count, or a duration), then the
    average and a csv_sink."""
    fifos = "".join(
        f'[[steps]]\nop = "fifo_window_buffer"\nfifoId = "{uuid.uuid4().hex}"\n'
        + (f'window = "{window}"\n' if isinstance(window, str) else f"windowSize = {window}\n")
        for window in windows
    )
    (tmp_path / "p.toml").write_text(
        f'chunk_size = 7\n[input]\npath = "in.csv"\ncolumn = "value"\nkey = "sensor"\n'
        f'time = "t"\n{fifos}[[steps]]\nop = "average"\n'
        '[[steps]]\nop = "csv_sink"\nhandle = "csv://out.csv"\n'
    )
    return load_pipeline(tmp_path / "p.toml")


def chunks_of(clock):
    """Two keys' chunks, each sample's time `clock` of its number (None: untimed)."""
    made, seen = [], {"a": 0, "b": 0}
    for number, length in enumerate(LENGTHS):
        key = "ab"[number % 2]
        at = np.arange(seen[key], seen[key] + length)
        seen[key] += length
        samples = at * 1.5 + (100 if key == "b" else 0)
        times = None if clock is None else clock(at)
        made.append(Chunk(key, number // 2 + 1, samples, seen[key], None, number + 1, times))
    return made


def expected(chunks, key, count, seconds, span):
    """The key's samples since the first either window needs, from all of them."""
    mine = [chunk for chunk in chunks if chunk.key == key]
    values = np.concatenate([chunk.samples for chunk in mine])
    start = max(0, len(values) - count)
    if seconds is not None:
        times = np.concatenate([chunk.times for chunk in mine])
        clock = times.view(np.int64) if times.dtype.kind == "M" else times
        start = min(start, int(np.flatnonzero(clock > clock[-1] - span)[0]))
        return values[start:], times[start:]
    return values[start:], None


CASES = [
    pytest.param([25], None, None, id="by-count"),
    pytest.param([25, 4], None, None, id="two-by-count"),
    pytest.param(["3s"], lambda at: at * 0.25, 3.0, id="by-time-float-seconds"),
    pytest.param(["3s"], lambda at: at // 3, 3.0, id="by-time-whole-seconds"),
    pytest.param(
        ["1500ms"],
        lambda at: np.datetime64("2024-01-01", "ns") + at * np.timedelta64(125, "ms"),
        1.5e9,
        id="by-time-timestamps",
    ),
    # The window by count reaches further back than the window by time, then the other way.
    pytest.param([20, "1s"], lambda at: at * 0.25, 1.0, id="count-wider-than-time"),
    pytest.param([3, "4s"], lambda at: at * 0.25, 4.0, id="time-wider-than-count"),
]


def states(pipeline):
    leases = [Buffers(), Buffers()]
    made = [
        ("ops", OpsWindows(pipeline, leases[0]), OpsWindows(pipeline, leases[1])),
        ("native", NativeWindows.widest(pipeline), NativeWindows.widest(pipeline)),
    ]
    return made, leases


@pytest.mark.parametrize(("windows", "clock", "span"), CASES)
def test_every_window_state_holds_the_newest_samples_the_windows_need(
    tmp_path, windows, clock, span
):
    pipeline = pipeline_of(tmp_path, windows)
    count, seconds = pipeline.widest_windows()
    chunks = chunks_of(clock)
    made, leases = states(pipeline)
    try:
        for name, whole, seeded in made:
            # Half the chunks, then the tail they leave seeded into a fresh state and the rest
            # added to both.
            half = len(chunks) // 2
            for chunk in chunks[:half]:
                whole.add(chunk)
            for key in "ab":
                seeded.seed(key, *expected(chunks[:half], key, count, seconds, span))
            for chunk in chunks[half:]:
                whole.add(chunk)
                seeded.add(chunk)
            for key in "ab":
                want_values, want_times = expected(chunks, key, count, seconds, span)
                for state in (whole, seeded):
                    values, times = state.tail(key)
                    assert values.tolist() == want_values.tolist(), name
                    if want_times is None:
                        assert times is None, name
                    else:
                        assert times.dtype == want_times.dtype, name
                        assert times.tolist() == want_times.tolist(), name
            assert whole.tail("other") is None and seeded.tail("other") is None
    finally:
        for lease in leases:
            lease.release()


def test_a_reused_lease_holds_nothing_of_the_run_before(tmp_path):
    """A buffer that an earlier run's lease left one sample in gives this run's samples alone."""
    pipeline = pipeline_of(tmp_path, [5])
    first = Buffers()
    OpsWindows(pipeline, first).add(chunks_of(None)[0])
    first.release()
    again = Buffers()
    try:
        assert again.prefix == first.prefix
        state = OpsWindows(pipeline, again)
        assert state.tail("a") is None
        state.add(Chunk("a", 1, np.array([1.0, 2.0]), 2, None, 2))
        values, times = state.tail("a")
        assert values.tolist() == [1.0, 2.0] and times is None
    finally:
        again.release()
