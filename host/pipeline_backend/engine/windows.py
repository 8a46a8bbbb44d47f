"""Each key's window state, kept once per run: what its FIFO windows hold after the samples so far.

A row depends only on its chunk and on what the key's windows held before it, so that state is
all a run needs to go on from a point of a key's stream: a resumed run feeds it the chunks it
skips (add), and a worker that replaces a dead one is filled (seed) with the tails (tail) that
the driver kept of the chunks whose rows it wrote. One interface (WindowState), two
implementations: the ops engine's (OpsWindows: the FIFO op's own buffers, and the times of its
windows by time) and the native one (NativeWindows: `_batch.Windows`, which the batch path
computes on and which holds, for the driver, what the pipeline's widest windows need).
"""

from __future__ import annotations

import itertools
import math
import threading
from collections.abc import Sequence
from typing import Any, Protocol, overload

import numpy as np
import numpy.typing as npt
import pyarrow as pa

from .. import _batch
from .._host import run_op
from ..config.model import COUNT_COLUMN, FIFO_OP, WINDOW_KEYS, Pipeline, Step
from ..errors import PipelineError
from ..io.arrays import text_array
from .chunking import Chunk
from .clocks import Clock

# A key's newest samples, and their times (None when untimed).
Tail = tuple[npt.NDArray[np.float64], Clock | None]

# The times of the samples in each FIFO buffer of a timed pipeline, by the fifoId it runs with:
# the op keeps the values, the run their times. Each run (and each worker) holds its own.
WindowTimes = dict[str, Clock]


class WindowState(Protocol):
    """What each key's windows hold after the samples given so far."""

    def seed(self, key: str | None, values: npt.NDArray[np.float64], times: Clock | None) -> None:
        """Fills the key's windows with its newest samples (at `times`, when timed), as a run
        over them would have left them; what they held before is dropped."""

    def add(self, chunk: Chunk) -> None:
        """Takes the chunk's samples into its key's windows, computing no figure."""

    def tail(self, key: str | None) -> Tail | None:
        """The key's newest samples that the pipeline's windows need (Pipeline.widest_windows:
        the newest of the widest window by count, and those within the widest window by time of
        the newest time), oldest first; None when none are held."""


class Buffers:
    """The FIFO buffers of one run in a process that runs many (the Python API): named apart
    from every other run's, and handed back at its end.

    The ops' buffers live as long as the process, and no op removes one, empties it or gives
    its storage back. So a run leases a name prefix from a pool, names its buffers of each key
    by the key's place among the run's keys (its slot), not by the key itself, and at its end
    cuts each of its buffers down to one sample and hands the prefix back; a later run that
    leases it reuses those buffers and their storage, whatever its keys. The buffers held are
    those of the most runs at once, each of its most keys, not of every key the process saw.
    The one sample an earlier run left in front of a reused buffer is passed over: while it is
    there, the op is asked for one sample more than the window and hands it back first, and it
    is dropped from the window; once the run's own samples fill the window, the op's trim drops
    it. Thread-safe: runs on two threads hold two leases.
    """

    _lock = threading.Lock()
    _free: list[int] = []
    _leases = itertools.count(1)
    _stale: set[str] = set()  # buffers that hold one sample an earlier run left

    def __init__(self) -> None:
        with Buffers._lock:
            self.lease = Buffers._free.pop() if Buffers._free else next(Buffers._leases)
        # NUL cannot be typed in a pipeline file's fifoId by accident.
        self.prefix = f"\0run {self.lease}/"
        self._appended: dict[str, int] = {}  # this run's samples in each of its buffers
        self._stale_here: set[str] = set()
        self._slots: dict[str, int] = {}  # each key's slot, in the order the run met them

    def name(self, step: Step, key: str | None) -> str:
        if key is None:
            return self.prefix + step.buffer(None)
        slot = self._slots.setdefault(key, len(self._slots))
        return f"{self.prefix}{step.buffer(None)}\0{slot}"

    def size(self, name: str, appended: int, wanted: int) -> tuple[int, bool]:
        """The window size to ask the op for, once `appended` more samples go into buffer
        `name`, so that it keeps the newest `wanted` of this run's; and whether the window it
        hands back starts with an earlier run's sample, to drop."""
        if name not in self._appended:
            with Buffers._lock:
                if name in Buffers._stale:
                    Buffers._stale.discard(name)
                    self._stale_here.add(name)
        self._appended[name] = self._appended.get(name, 0) + appended
        if name not in self._stale_here:
            return wanted, False
        if wanted >= self._appended[name]:
            return wanted + 1, True
        self._stale_here.discard(name)  # the op's trim drops it now
        return wanted, False

    def held(self, name: str, window: list[float]) -> list[float]:
        """This run's samples of what buffer `name` holds: none before it appended any, and
        without an earlier run's sample in front."""
        if name not in self._appended:
            return []
        return window[1:] if name in self._stale_here else window

    def release(self) -> None:
        """Cuts this run's buffers down to one sample and hands the lease back."""
        try:
            for name in self._appended:
                run_op(FIFO_OP, {"sampleChunk": [], "windowSize": 1, "fifoId": name})
        finally:
            with Buffers._lock:
                Buffers._stale.update(self._appended)
                Buffers._free.append(self.lease)
            self._appended = {}
            self._slots = {}


class OpsWindows:
    """The ops engine's window state: the FIFO op's buffers themselves (in the process-wide
    store, named by each step's fifoId and the key, under the run's Buffers lease when given),
    and the times of their samples in a timed pipeline."""

    def __init__(self, pipeline: Pipeline, buffers: Buffers | None = None) -> None:
        self.pipeline = pipeline
        self.buffers = buffers
        self.times: WindowTimes = {}

    def name(self, step: Step, key: str | None) -> str:
        return step.buffer(key) if self.buffers is None else self.buffers.name(step, key)

    def fifo(self, step: Step, payload: dict[str, Any], chunk: Chunk) -> int | None:
        """Runs FIFO step `step` of the chunk on `payload` (as run_chunk has it there); returns
        the sample count of its window by time, None for a window by count."""
        name = payload["fifoId"] = self.name(step, chunk.key)
        count = None
        if step.window_seconds is not None:
            assert chunk.times is not None, "a timed pipeline's chunks carry their times"
            count = time_window(name, step.window_seconds, chunk.times, self.times)
            payload["windowSize"] = count
        elif chunk.times is not None:  # kept for tail(), beside those of the windows by time
            self._keep_times(name, chunk.times, _window_size(payload))
        if self.buffers is None:
            run_op(FIFO_OP, payload)
        else:
            _run_fifo(payload, self.buffers, name, len(chunk.samples))
        return count

    def add(self, chunk: Chunk) -> None:
        samples = chunk.samples.tolist()
        payload: dict[str, Any] = {"sampleChunk": samples}
        for step in self.pipeline.steps:
            step.apply(payload)
            if step.averages_chunk:
                payload["values"] = samples
            if step.op == FIFO_OP:
                self.fifo(step, payload, chunk)

    def seed(self, key: str | None, values: npt.NDArray[np.float64], times: Clock | None) -> None:
        payload: dict[str, Any] = {}
        for step in self.pipeline.steps:
            step.apply(payload)
            if step.op != FIFO_OP:
                continue
            name = payload["fifoId"] = self.name(step, key)
            self.times.pop(name, None)
            if step.window_seconds is not None:
                assert times is not None, "a timed pipeline's chunks carry their times"
                count = time_window(name, step.window_seconds, times, self.times)
            else:
                count = min(len(values), _window_size(payload))
                if times is not None:
                    self._keep_times(name, times, count)
            payload["sampleChunk"] = values[len(values) - count :].tolist()
            payload["windowSize"] = count
            if self.buffers is None:
                run_op(FIFO_OP, payload)
            else:
                _run_fifo(payload, self.buffers, name, count)

    def tail(self, key: str | None) -> Tail | None:
        # Every FIFO step of a key takes the same samples, so its buffers are all tails of one
        # stream: the longest holds what every window needs.
        longest: tuple[list[float], str] | None = None
        for step in self.pipeline.steps:
            if step.op != FIFO_OP:
                continue
            name = self.name(step, key)
            payload: dict[str, Any] = {"sampleChunk": [], "windowSize": 0, "fifoId": name}
            run_op(FIFO_OP, payload)  # a window of 0 keeps the buffer whole
            window = payload["window"]
            if self.buffers is not None:
                window = self.buffers.held(name, window)
            if window and (longest is None or len(window) > len(longest[0])):
                longest = (window, name)
        if longest is None:
            return None
        window, name = longest
        return np.array(window, np.float64), self.times.get(name)

    def _keep_times(self, name: str, times: Clock, size: int) -> None:
        before = self.times.get(name)
        held = times if before is None else np.concatenate((before, times))
        self.times[name] = held[len(held) - min(len(held), size) :]


def _window_size(payload: dict[str, Any]) -> int:
    return int(next(payload[key] for key in WINDOW_KEYS if key in payload))


def _run_fifo(payload: dict[str, Any], buffers: Buffers, name: str, appended: int) -> None:
    """Runs the FIFO op on buffer `name` of a run's own `buffers`: the window it hands on is of
    this run's samples alone (see Buffers)."""
    key = next(key for key in WINDOW_KEYS if key in payload)
    wanted = payload[key]
    size, drop_first = buffers.size(name, appended, int(wanted))
    if size == wanted:
        run_op(FIFO_OP, payload)
        return
    had = payload.get("windowSize")
    payload["windowSize"] = size
    try:
        run_op(FIFO_OP, payload)
    finally:
        if key == "windowSize":
            payload["windowSize"] = had
        else:
            del payload["windowSize"]
    if drop_first:
        payload["window"] = payload["window"][1:]


def time_window(fifo_id: str, seconds: float, times: Clock, held: WindowTimes) -> int:
    """How many of the newest samples of buffer `fifo_id`, once `times` are added to it, lie in
    (t - seconds, t], t being the newest time: at least 1, the newest sample itself; the
    buffer's times in `held` keep just those."""
    before = held.get(fifo_id)
    buffered = times if before is None else np.concatenate((before, times))
    count = len(buffered) - int(np.searchsorted(buffered, window_start(buffered[-1], seconds)))
    # Times far from zero in float64 may not tell t - seconds from t: the window still holds t.
    count = max(count, 1)
    held[fifo_id] = buffered[-count:]
    return count


def window_start(newest: Any, seconds: float) -> Any:
    """The least time in (newest - seconds, newest], in the clock's own type (see Clocks)."""
    if isinstance(newest, np.datetime64):
        start = int(newest.astype(np.int64)) - round(seconds * 1e9) + 1
        return np.datetime64(max(start, _INT64_MIN + 1), "ns")
    if isinstance(newest, np.integer):
        # Whole times: x > t - seconds exactly when x > t - ceil(seconds).
        return np.int64(max(int(newest) - math.ceil(seconds) + 1, _INT64_MIN))
    return np.nextafter(newest - seconds, newest)


_INT64_MIN = -(2**63)


class NativeWindows:
    """The native window state, `_batch.Windows`: of each key, its newest `size` samples and
    those within `seconds` of its newest time, whichever are more. The batch path computes its
    figures on it (`get`, by key `index`); the driver keeps in one what a replacement needs.

    Times are compared as the ops compare them (window_start): float64 seconds as float64, whole
    ticks as int64 with the span in those ticks (the ceiling of the seconds for an integer
    column, nanoseconds for timestamps). Times beyond 2^53 written as text (longdouble) are taken
    as whole ticks when they and the window are whole; an input whose times change kind part way
    is refused. `tail` gives the times back in their own type."""

    def __init__(
        self,
        size: int,
        seconds: float | None,
        method: str = "arithmetic",
        stats: tuple[str, ...] | None = None,
        ddof: int = 0,
    ) -> None:
        self.size = size
        self.seconds = seconds
        self.method = method
        # With window_stats' columns, its statistics (n aside) in that order, each with the q
        # of a quantile; the average's figures without.
        self._statistics = [
            (key, float(key[1:]) if key.startswith("q") else 0.5)
            for key in stats or ()
            if key != COUNT_COLUMN
        ]
        self._ddof = ddof
        self._keys = _batch.Keys()  # the keys by index, given in the order they come
        self.names = KeyNames(self._keys)
        self._kind: tuple[bool, int | None] | None = None  # float64 times; the span in ticks
        self._dtype: np.dtype[Any] | None = None  # the times' own type
        self._windows: _batch.Windows | None = None
        if seconds is None:
            self._windows = self._made(None, None)

    @classmethod
    def widest(cls, pipeline: Pipeline) -> NativeWindows:
        """What the pipeline's widest windows need, of each key."""
        return cls(*pipeline.widest_windows())

    def index(self, key: str | None) -> int:
        """The key's index in `get()`, given in the order keys come."""
        return self._keys.index(key)

    def indices(self, texts: pa.Array) -> npt.NDArray[np.int64]:
        """The index of each text of a string array, as index() gives it: the new ones
        appended in their order, in one native pass that makes no Python object per key."""
        return self._keys.indices(texts)

    def get(self) -> _batch.Windows:
        if self._windows is None:  # a window by time that has seen no times: nothing held
            self._windows = self._made(self.seconds, 0)
        return self._windows

    def _made(self, seconds: float | None, ticks: int | None) -> _batch.Windows:
        return _batch.Windows(self.size, seconds, ticks, self.method, self._statistics, self._ddof)

    def clock(self, times: Clock) -> npt.NDArray[Any]:
        """The times as the windows compare them."""
        seconds = self.seconds
        assert seconds is not None
        ticks: int | None
        if times.dtype == np.float64:
            clock: npt.NDArray[Any] = times
            ticks = None
        elif times.dtype.kind == "M":
            clock, ticks = times.view(np.int64), round(seconds * 1e9)
        elif times.dtype == np.int64:
            clock, ticks = times, math.ceil(seconds)
        else:
            clock, ticks = _whole_ticks(times, seconds)
        kind = (ticks is None, ticks)
        if self._kind is None:
            self._kind, self._dtype = kind, times.dtype
            self._windows = self._made(seconds, ticks or 0)
        elif kind != self._kind:
            raise PipelineError(CHANGED_KIND)
        return clock

    def seed(self, key: str | None, values: npt.NDArray[np.float64], times: Clock | None) -> None:
        index = self.index(key)
        clock = self._clock_of(times)
        self.get().seed(index, values, clock)

    def add(self, chunk: Chunk) -> None:
        index = self.index(chunk.key)
        clock = self._clock_of(chunk.times)
        self.get().take(index, chunk.samples, clock)

    def tail(self, key: str | None) -> Tail | None:
        index = self._keys.find(key)
        if index < 0:
            return None
        values, clock = self.get().tail(index)
        if not len(values):
            return None
        if clock is None or self._dtype is None or clock.dtype == self._dtype:
            return values, clock
        if self._dtype.kind == "M":
            return values, clock.view(self._dtype)
        return values, clock.astype(self._dtype)

    def _clock_of(self, times: Clock | None) -> npt.NDArray[Any] | None:
        return None if self.seconds is None or times is None else self.clock(times)


class KeyNames(Sequence[str | None]):
    """The names of a NativeWindows' keys by index, read from its native table as they are
    asked for: a list of a million names would be a million Python objects."""

    def __init__(self, keys: _batch.Keys) -> None:
        self._keys = keys

    def __len__(self) -> int:
        return len(self._keys)

    @overload
    def __getitem__(self, at: int) -> str | None: ...
    @overload
    def __getitem__(self, at: slice) -> list[str | None]: ...
    def __getitem__(self, at: int | slice) -> str | None | list[str | None]:
        if isinstance(at, slice):
            return [self._keys.name(index) for index in range(len(self))[at]]
        return self._keys.name(at if at >= 0 else at + len(self))

    def texts(self, at: npt.NDArray[np.int64]) -> pa.Array:
        """The names of the keys `at`, none of them None, as a text array."""
        return text_array(*self._keys.texts(np.ascontiguousarray(at, np.int64)))


CHANGED_KIND = (
    "the times change kind part way through the input (whole numbers beyond 2^53 after "
    "others, or timestamps after numbers); run it with --engine ops"
)


def _whole_ticks(times: Clock, seconds: float) -> tuple[npt.NDArray[np.int64], int]:
    """Times held as longdouble (text numbers beyond 2^53) as int64, when every one of them and
    the window are whole: then comparing them as integers is exact, as the longdouble compare
    is."""
    whole = np.floor(times) == times
    inside = (times >= -(2.0**63)) & (times < 2.0**63)
    if not seconds.is_integer() or not bool(np.all(whole & inside)):
        raise PipelineError(CHANGED_KIND)
    return times.astype(np.int64), int(seconds)
