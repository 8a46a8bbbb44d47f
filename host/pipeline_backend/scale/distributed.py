"""Running a keyed pipeline on Ray actors: one driver reads, N actors run the steps, the driver
writes.

Every key belongs to one actor, chosen by a stable hash of its text, so that its FIFO buffers live
in one process and its chunks run there in the order they were read. The driver sends each actor
its keys' chunks several at a time, keeps at most IN_FLIGHT calls waiting per actor (so it stops
reading while the actors are behind), and writes the rows each call hands back with csv_sink, in
the order the calls were sent. Rows of one key come out as the single-process run writes them;
rows of different keys may interleave otherwise.

When every file of the input holds one key's rows (hive-style KEY=VALUE folders named by the key,
or input.key_from = "file_name"), the driver reads nothing but the listing: each actor is sent
its keys, one call a key, reads the key's files itself, in the order one process reads them, and
hands back the key's rows.

A worker that dies (killed, out of memory, its machine lost) is replaced, up to --max-restarts
times a run. A key's rows depend only on its own samples, and its windows only on its newest
ones, so the driver keeps, of each key, the samples its windows need as of the last call whose
rows it wrote, and each call it has not written yet. The replacement's FIFO buffers are filled
with those samples and the calls are sent to it again: the rows the dead worker computed and the
driver never wrote are computed once more, and each row is written once. A key whose files a
dead worker was reading is read again, whole, by the replacement: its rows come back in one reply,
so none of them was written.

Ray is optional: it is imported only here, when a run asks for workers.
"""

from __future__ import annotations

import importlib
import os
import queue
import signal
import socket
import sys
import threading
import time
import zlib
from collections import deque
from collections.abc import Callable, Iterable, Iterator, Sequence
from contextlib import contextmanager, nullcontext, suppress
from dataclasses import dataclass, field, replace
from typing import Any, TextIO, cast

import numpy as np
import numpy.typing as npt

from .. import _batch
from ..config.model import Pipeline, Step
from ..engine.chunking import Chunk, Clock, Late, Split, chunked, splitter
from ..engine.native_engine import BatchRun, ChunkRows, Part, PartsRun, plan_of
from ..engine.ops_engine import (
    Run,
    StepFailed,
    Summary,
    count_rows,
    prefeed,
    run_chunk,
    window_start,
    write_row,
    written_note,
)
from ..errors import PipelineError, Terminated, one_line
from ..io.locations import Location
from ..io.sources import Batch, files_source, read_ahead
from . import reaping

RAY_HINT = (
    "--workers needs Ray, which is not installed; "
    "install it with: pip install 'pipeline-backend[ray]'"
)
# Samples sent in an actor's first call; each next call holds twice the one before, up to
# CALL_GROWTH times as many. A call costs the driver 3-5 ms of Ray's time whatever it holds: one
# call per chunk costs as much as the steps save, and calls of 65,536 samples still cost a third
# of what one process spends on them, but large first calls leave the actors waiting at the
# start.
CALL_SAMPLES = 65_536
CALL_GROWTH = 4
# CPUs of Ray's an actor takes, and threads its native passes use.
ACTOR_CPUS = 1
# Calls sent to one actor and not yet written back, at most: with the calls' size, the driver's
# memory bound (and what a replacement computes again).
IN_FLIGHT = 2
# Seconds of silence from the input after which the chunks gathered so far are sent.
FLUSH_SECONDS = 0.1
# Seconds between looks at Ctrl-C while waiting for the actors.
POLL_SECONDS = 0.5
# Seconds the actors may take to start, e.g. on a cluster short of free CPUs.
START_SECONDS = 120.0
# Seconds to wait for the head of a cluster to answer at all.
CONNECT_SECONDS = 10.0
# Seconds to wait for what listens there to answer as a Ray head.
ANSWER_SECONDS = 5.0
# An HTTP/2 client's greeting: the connection preface, then an empty SETTINGS frame (a 9-byte
# frame header: length 0, type 4, no flags, stream 0).
HTTP2_SETTINGS = 4
HTTP2_FRAME_HEADER = 9
HTTP2_GREETING = b"PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n" + bytes(
    [0, 0, 0, HTTP2_SETTINGS, 0, 0, 0, 0, 0]
)
LOOPBACK_HOSTS = ("127.0.0.1", "localhost", "::1")
# Keys named in a failure line, at most.
KEYS_NAMED = 10
# Workers replaced in a run, at most, unless --max-restarts says otherwise.
MAX_RESTARTS = 3
# Seconds a replacement worker may take to start: on a cluster with no free CPU for it the run
# fails then.
REPLACE_SECONDS = 60.0
# For the tests of recovery: "WORKER:SAMPLES[,WORKER:SAMPLES...]" makes the first actor of each
# WORKER (1-based) kill itself with SIGKILL once it has computed SAMPLES samples, as a worker
# killed from outside dies. Replacements never do.
KILL_HOOK = "PIPELINE_BACKEND_TEST_KILL_WORKER"


@dataclass(frozen=True)
class Cluster:
    """The Ray the run uses and its actors."""

    ray: Any
    actors: tuple[Any, ...]
    startup: float  # seconds: joining or starting Ray, and starting the actors
    engine: str = "ops"  # "batch" when the actors run the chunks on the batch path
    local: bool = False  # a Ray the command started, whose servers are its children
    # An actor to take a dead one's place (the one on standby, if any), stopped with the others
    # at the end; None: no replacements.
    spawn: Callable[[bool], Any] | None = None

    def server_down(self) -> str | None:
        """Which server of a local Ray has stopped, and how; None while all run. Ray's driver
        waits on a dead server for a minute or more, or for ever."""
        node = getattr(self.ray._private.worker, "_global_node", None) if self.local else None
        if node is None:
            return None
        for kind, process in node.dead_processes():
            status = process.poll()
            how = f"killed by {signal.Signals(-status).name}" if status < 0 else f"exit {status}"
            return f"Ray's {kind} stopped ({how})"
        return None


@dataclass(frozen=True)
class SinkRow:
    """A row a csv_sink step would have written, as an actor hands it back."""

    key: str | None
    number: int  # the chunk's
    step: int  # the csv_sink step's number
    row: dict[str, Any]


@dataclass(frozen=True)
class Reply:
    """What an actor hands back for one call: its rows in order, then the failure that stopped
    it, if one did."""

    rows: list[SinkRow]
    failure: str | None = None
    # Of a call that read a key's files (ShardRunner.read): its rows computed a batch at a time,
    # when the actor runs the batch path, and what it read.
    parts: list[Part] = field(default_factory=list)
    chunks: int = 0
    samples: int = 0
    dropped: int = 0  # late rows


def shard_of(key: str | None, workers: int) -> int:
    """The actor (0-based) that runs `key`'s chunks: the same in every process and every run."""
    return 0 if key is None else zlib.crc32(key.encode("utf-8")) % workers


def chunks_per_call(chunk_size: int) -> int:
    return max(1, CALL_SAMPLES // chunk_size)


class ShardRunner:
    """The actor: runs every step but the writing on the chunks it gets, in the order it gets
    them. Importing this module in the actor's process imports pipeline_backend, which registers
    the ops there."""

    def __init__(
        self,
        pipeline: Pipeline,
        engine: str = "ops",
        die_after: int | None = None,
        threads: int | None = None,
    ) -> None:
        if threads is not None:  # the CPUs Ray gave the actor: its native passes keep to them
            _batch.set_max_threads(threads)
        self.pipeline = replace(pipeline, outputs=())  # the files are the driver's
        self.plan = plan_of(self.pipeline) if engine == "auto" else None
        self.batch = None if self.plan is None else ChunkRows(self.pipeline, self.plan)
        self.die_after = die_after  # see KILL_HOOK
        self.computed = 0  # samples

    def ready(self) -> None:
        """Returns once the actor is up."""

    def seed(self, tails: list[tuple[str | None, Any, Any]]) -> None:
        """Fills the FIFO buffers of each key with its newest samples (and their times), as the
        chunks that ended with them left the buffers of the worker this one replaces."""
        for key, values, times in tails:
            if self.batch is None:
                prefeed(self.pipeline, key, values, times)
            else:
                self.batch.seed(key, values, times)

    def run(self, calls: Iterable[Chunk]) -> Reply:
        chunks = list(calls)
        rows: list[SinkRow] = []
        if self.batch is not None:  # the rows as one part, which the driver writes natively
            figures: list[tuple[float, float, int]] = []
            failure = None
            for chunk in chunks:
                self._count(chunk)
                try:
                    figures.append(self.batch.figures(chunk))
                except StepFailed as error:
                    failure = error.failure
                    break
            part = self.batch.part(chunks[: len(figures)], figures)
            return Reply(rows, failure, [part] if figures else [])
        for chunk in chunks:
            try:
                self._run(chunk, rows)
            except StepFailed as error:
                return Reply(rows, error.failure)
        return Reply(rows)

    def read(self, part: tuple[str, list[Location]]) -> Reply:
        """Reads one key's files, in order, and runs every chunk of the key; hands back all its
        rows, or those before a failure and the failure."""
        _, locations = part
        pipeline = self.pipeline
        late = Late(drop=pipeline.input.late == "drop")
        rows: list[SinkRow] = []
        chunks = samples = 0
        failure = None
        parts = None if self.plan is None else PartsRun(Run(pipeline), self.plan)
        # The batch path takes whole batches; the ops take each key's samples.
        whole = parts is not None
        # Read and split on a thread of its own, as one process reads a file, while this one
        # computes.
        batches = files_source(pipeline.input, locations).batches()
        splits = read_ahead(map(splitter(pipeline, whole), batches))
        try:
            if parts is not None:
                parts.run_all(self._counted(splits), late)
            else:
                for chunk in chunked(splits, pipeline.chunk_size, late):
                    self._run(chunk, rows)
                    chunks += 1
                    samples += len(chunk.samples)
        except StepFailed as error:
            failure = error.failure
        except PipelineError as error:
            failure = str(error)
        finally:
            splits.close()  # stops the reader's thread
        if parts is not None:
            chunks, samples = parts.chunks, parts.samples
        taken = [] if parts is None else parts.parts
        return Reply(rows, failure, taken, chunks, samples, late.dropped)

    def _counted(self, splits: Iterable[Split]) -> Iterator[Split]:
        for item in splits:
            self._may_die()
            if item.whole:
                self.computed += len(item.batch.values)
            else:
                self.computed += sum(len(values) for _, values, _, _ in item.parts)
            yield item

    def _count(self, chunk: Chunk) -> None:
        """Counts the chunk's samples as computed, once KILL_HOOK's have not been reached."""
        self._may_die()
        self.computed += len(chunk.samples)

    def _may_die(self) -> None:
        if self.die_after is not None and self.computed >= self.die_after:
            os.kill(os.getpid(), signal.SIGKILL)

    def _run(self, chunk: Chunk, rows: list[SinkRow]) -> None:
        """Runs one chunk through the ops, its rows added to `rows`; raises StepFailed."""
        self._count(chunk)

        def take(step: Step, row: dict[str, Any]) -> None:
            rows.append(SinkRow(chunk.key, chunk.number, step.number, row))

        run_chunk(self.pipeline, chunk, take)


def import_ray(address: str | None) -> Any:
    """Ray, or PipelineError with the install hint. A Ray on this machine alone (a local one, or
    one joined at a loopback address) is reached on loopback only, which must be chosen before
    Ray is first imported."""
    if address is None or _host_of(address) in LOOPBACK_HOSTS:
        # Ray's switch for a single-machine instance: every server binds to loopback.
        os.environ.setdefault("RAY_ENABLE_WINDOWS_OR_OSX_CLUSTER", "0")
    os.environ.setdefault("RAY_USAGE_STATS_ENABLED", "0")
    # gRPC's own notes (a call cut short as Ray stops, say) are not the command's to show.
    os.environ.setdefault("GRPC_VERBOSITY", "ERROR")
    try:
        return importlib.import_module("ray")
    except ImportError:
        raise PipelineError(RAY_HINT) from None


def _host_of(address: str) -> str:
    host, _, _ = address.removeprefix("ray://").rpartition(":")
    return host.strip("[]")


def _check_reachable(address: str) -> None:
    """Ray waits for ever on an address where nothing listens, and retries for minutes where
    something else does: a quick look first. A Ray head speaks gRPC, which is HTTP/2: it answers
    a client's greeting with its settings at once."""
    port = address.rpartition(":")[2]
    try:
        with socket.create_connection(
            (_host_of(address), int(port)), timeout=CONNECT_SECONDS
        ) as connection:
            connection.settimeout(ANSWER_SECONDS)
            connection.sendall(HTTP2_GREETING)
            answer = _receive(connection, HTTP2_FRAME_HEADER)
    except ValueError:
        raise PipelineError(f"--address {address}: expected HOST:PORT of the Ray head") from None
    except TimeoutError:
        answer = None
    except OSError as error:
        reason = error.strerror or type(error).__name__
        raise PipelineError(f"cannot join Ray at {address}: {reason}") from None
    if not _is_http2_settings(answer):
        said = "no answer" if answer is None else "an answer in another protocol"
        raise PipelineError(
            f"cannot join Ray at {address}: what listens there is not a Ray head ({said})"
        )


def _receive(connection: socket.socket, size: int) -> bytes:
    """Up to `size` bytes, fewer only when the peer closes the connection."""
    received = b""
    while len(received) < size:
        part = connection.recv(size - len(received))
        if not part:
            break
        received += part
    return received


def _is_http2_settings(answer: bytes | None) -> bool:
    """Whether `answer` begins with an HTTP/2 SETTINGS frame, as a server's first frame must."""
    return answer is not None and len(answer) >= HTTP2_FRAME_HEADER and answer[3] == HTTP2_SETTINGS


def check_keyed(pipeline: Pipeline, workers: int) -> None:
    if workers > 1 and pipeline.input.key is None:
        raise PipelineError(
            f"--workers {workers}: {pipeline.source} has no input.key, and one stream cannot be "
            "split over workers (its chunks share one FIFO buffer, in order); use --workers 1 "
            "or name a key column"
        )


@contextmanager
def ray_cluster(
    pipeline: Pipeline,
    workers: int,
    address: str | None,
    engine: str = "ops",
    standby: bool = False,
) -> Iterator[Cluster]:
    """Starts a local Ray with `workers` CPUs (or joins the one at `address`) and `workers`
    actors; kills the actors and leaves Ray at the end. Nothing of a local Ray outlives the
    command, however it ends (see reaping). With `standby`, one more actor is started, with a
    CPU more for it in a local Ray, to take a dead actor's place at once (Cluster.spawn); on a
    cluster it is started once the others are up, where a CPU is free, and not waited for."""
    with reaping.reaped() if address is None else nullcontext(), _quiet_stdout() as stdout:
        with _ray_cluster(pipeline, workers, address, engine, standby) as cluster:
            stdout.open = True
            try:
                yield cluster
            finally:
                stdout.open = False


@contextmanager
def _ray_cluster(
    pipeline: Pipeline, workers: int, address: str | None, engine: str, standby: bool
) -> Iterator[Cluster]:
    if address is not None:
        _check_reachable(address)
    ray = import_ray(address)
    began = time.perf_counter()
    options: dict[str, Any] = {"log_to_driver": False, "logging_level": "ERROR"}
    kills = _kill_hook()
    started: list[Any] = []  # every actor, replacements too
    try:
        sigterm = signal.getsignal(signal.SIGTERM)
        try:
            if address is None:
                cpus = workers + (1 if standby else 0)
                ray.init(address="local", num_cpus=cpus, include_dashboard=False, **options)
            else:
                ray.init(address=address, **options)
        except (ConnectionError, RuntimeError, ValueError) as error:
            where = "start a local Ray" if address is None else f"join Ray at {address}"
            raise PipelineError(f"cannot {where}: {_one_line(error)}") from None
        except SystemExit as exit:
            # ray.init's own SIGTERM handler, in place while it starts, exits with the signal's
            # number: the run stops as on any SIGTERM.
            if exit.code == signal.SIGTERM:
                raise Terminated from None
            raise
        finally:
            if sigterm is not None:  # the handler in place before, in place of ray.init's
                signal.signal(signal.SIGTERM, sigterm)
        # Ray restarts no actor itself: a restarted one would start with empty FIFO buffers.
        actor_class = ray.remote(num_cpus=ACTOR_CPUS, max_restarts=0, max_task_retries=0)(
            ShardRunner
        )
        spread = actor_class.options(scheduling_strategy="SPREAD")

        def spawn(die_after: int | None = None) -> Any:
            actor = spread.remote(pipeline, engine, die_after, ACTOR_CPUS)
            started.append(actor)
            return actor

        actors = tuple(spawn(kills.get(number)) for number in range(1, workers + 1))
        # A spare started while the run goes on spends a second or so of CPU starting: on a
        # local Ray whose workers take every core, the next replacement is started when it is
        # needed instead.
        spares = Spares(spawn, address is not None or _cores() > workers)
        if standby and address is None:  # a CPU of its own: started with the others
            spares.add()
        _wait_until_up(ray, actors)
        # A local spare is waited for too, so that its start-up is over before the run begins
        # (it starts once the workers have, on a machine with few cores): a worker lost early
        # in the run is replaced at once, and the run is not slowed by it starting. One that
        # does not start leaves the replacements to start when they are needed.
        spares.wait_until_up(ray)
        # On a cluster, started once the workers hold their CPUs, which it must not take from
        # them (a CPU the actors of a run just ended leave may come free only now), and only
        # where a CPU is free: a cluster full already would wait for one, or grow for it.
        if standby and address is not None and ray.available_resources().get("CPU", 0) >= 1:
            spares.add()
        chosen = "batch" if engine == "auto" and plan_of(pipeline) is not None else "ops"
        yield Cluster(
            ray,
            actors,
            time.perf_counter() - began,
            chosen,
            local=address is None,
            spawn=spares.take,
        )
    finally:
        # Also after a failed or interrupted start, which may have left Ray's processes running.
        for actor in started:
            with suppress(ray.exceptions.RayError, ConnectionError):
                ray.kill(actor, no_restart=True)
        ray.shutdown()


class Spares:
    """The actor on standby to take a dead one's place at once, if any."""

    def __init__(self, spawn: Callable[[], Any], follow_up: bool) -> None:
        self._spawn = spawn
        self._follow_up = follow_up  # whether a taken spare is followed by another
        self._ready: deque[Any] = deque()

    def add(self) -> None:
        self._ready.append(self._spawn())

    def wait_until_up(self, ray: Any) -> None:
        if self._ready:
            calls = [actor.ready.remote() for actor in self._ready]
            ray.wait(calls, num_returns=len(calls), timeout=START_SECONDS)

    def take(self, more: bool = True) -> Any:
        """The actor on standby, another one started in its place while `more` replacements
        may follow; or a new one."""
        if not self._ready:
            return self._spawn()
        if more and self._follow_up:
            self.add()
        return self._ready.popleft()


def _cores() -> int:
    """The cores this process may run on."""
    return len(os.sched_getaffinity(0))


def _kill_hook() -> dict[int, int]:
    """KILL_HOOK's samples by worker number; empty when it is not set."""
    kills: dict[int, int] = {}
    for item in filter(None, os.environ.get(KILL_HOOK, "").split(",")):
        worker, _, samples = item.partition(":")
        kills[int(worker)] = int(samples)
    return kills


class _QuietWriter:
    """Standard output while Ray is in the process: Ray prints its diagnostics there (a dead
    raylet's log, for one) from threads of its own, and on leaving; they are not the command's
    output, whose failures are its one line on stderr. Only the main thread's writes while
    `open` reach the stream."""

    def __init__(self, stream: TextIO | None) -> None:
        self._stream = stream
        self.open = False

    def write(self, text: str) -> int:
        if self._stream is None:
            return len(text)
        if self.open and threading.current_thread() is threading.main_thread():
            return self._stream.write(text)
        return len(text)

    def __getattr__(self, name: str) -> Any:
        return getattr(self._stream, name)


@contextmanager
def _quiet_stdout() -> Iterator[_QuietWriter]:
    stream = sys.stdout
    if stream is None:  # a closed stdout: nothing to keep quiet
        yield _QuietWriter(None)
        return
    writer = _QuietWriter(stream)
    sys.stdout = cast(TextIO, writer)
    try:
        yield writer
    finally:
        sys.stdout = stream


def _wait_until_up(ray: Any, actors: Sequence[Any]) -> None:
    pending = [actor.ready.remote() for actor in actors]
    ready, _ = ray.wait(pending, num_returns=len(pending), timeout=START_SECONDS)
    if len(ready) < len(pending):
        raise PipelineError(
            f"only {len(ready)} of {len(actors)} workers started within {START_SECONDS:.0f} s: "
            "the cluster has too few free CPUs (each worker takes one)"
        )
    try:
        ray.get(ready)
    except ray.exceptions.RayError as error:
        raise PipelineError(f"a worker did not start: {_ray_error(ray, error)}") from None


def run_on_ray(
    cluster: Cluster,
    run: Run,
    batches: Iterable[Batch],
    on_chunk: Callable[[], None] | None = None,
    max_restarts: int = MAX_RESTARTS,
    parts: dict[str, list[Location]] | None = None,
) -> Summary:
    """Runs the input's chunks on the cluster's actors and writes their rows, replacing up to
    `max_restarts` dead actors; a dead actor past that, or an op failure, raises PipelineError
    saying which keys or step, and the rows written. Given `parts`, each key's files, the
    actors read them themselves and `batches` is not read."""
    driver = Driver(
        cluster.ray,
        cluster.actors,
        run.pipeline,
        run,
        cluster.server_down,
        spawn=cluster.spawn,
        max_restarts=max_restarts,
    )
    return replace(run_with(driver, batches, on_chunk, parts), engine=cluster.engine)


def run_with(
    driver: Driver,
    batches: Iterable[Batch],
    on_chunk: Callable[[], None] | None = None,
    parts: dict[str, list[Location]] | None = None,
) -> Summary:
    """run_on_ray with a driver of the caller's."""
    began = time.perf_counter()
    late = driver.run_state.late
    if parts is not None:
        driver.read(parts, on_chunk)
    else:
        with _Reader(batches, driver.pipeline, driver.per_call, late) as reader:
            driver.run(reader, on_chunk)
    elapsed = time.perf_counter() - began
    outputs = driver.pipeline.outputs if driver.started else ()
    rows = sum(count_rows(path) for path in outputs)
    return Summary(
        driver.chunks,
        driver.samples,
        len(driver.keys),
        rows,
        elapsed,
        outputs,
        late.dropped,
        replaced=tuple(driver.replaced),
        recovery=driver.recovery,
    )


class _Reader:
    """The input's chunks, made on a thread of their own up to `depth` ahead, so that the driver
    never waits on the input for long: a live stream may pause for ever, and meanwhile rows come
    back and actors may die. Stopping does not wait for a reader stuck on such a stream."""

    _END = object()

    def __init__(
        self, batches: Iterable[Batch], pipeline: Pipeline, depth: int, late: Late
    ) -> None:
        self._ready: queue.Queue[object] = queue.Queue(depth)
        self._stop = threading.Event()
        self._thread = threading.Thread(
            target=self._read, args=(batches, pipeline, late), name="pipeline-chunks", daemon=True
        )

    def __enter__(self) -> _Reader:
        self._thread.start()
        return self

    def __exit__(self, *exc: object) -> None:
        self._stop.set()
        self._thread.join(timeout=POLL_SECONDS)

    def next(self, timeout: float) -> Chunk | None:
        """The next chunk; None when none came within `timeout` seconds. Raises StopIteration at
        the end, or the reader's error."""
        try:
            item = self._ready.get(timeout=timeout)
        except queue.Empty:
            return None
        if item is self._END:
            raise StopIteration
        if isinstance(item, BaseException):
            raise item
        assert isinstance(item, Chunk)
        return item

    def _read(self, batches: Iterable[Batch], pipeline: Pipeline, late: Late) -> None:
        # On a stop the chunks are dropped here, on this thread, which closes the input.
        splits = map(splitter(pipeline), batches)
        try:
            for chunk in chunked(splits, pipeline.chunk_size, late):
                if not self._put(chunk):
                    return
            self._put(self._END)
        except BaseException as error:  # handed to the driver, which raises it
            self._put(error)

    def _put(self, item: object) -> bool:
        while not self._stop.is_set():
            try:
                self._ready.put(item, timeout=POLL_SECONDS)
                return True
            except queue.Full:
                continue
        return False


@dataclass
class _Shard:
    """The driver's side of one actor."""

    number: int  # 1-based, as named in messages
    actor: Any
    per_call: int = 1  # chunks in its next call
    batch: list[Chunk] = field(default_factory=list)
    # The calls whose rows are not written yet, oldest first, each with what it was sent.
    calls: deque[tuple[Any, Work]] = field(default_factory=deque)
    keys: set[str | None] = field(default_factory=set)
    parts: deque[Work] = field(default_factory=deque)  # keys whose files are still to read


@dataclass(frozen=True)
class Work:
    """What one call is sent: chunks to run, or a key's files to read and run."""

    chunks: list[Chunk] = field(default_factory=list)
    part: tuple[str, list[Location]] | None = None

    def call(self, actor: Any) -> Any:
        if self.part is not None:
            return actor.read.remote(self.part)
        return actor.run.remote(Packed.of(self.chunks))


@dataclass(frozen=True)
class Packed:
    """A call's chunks in a few arrays and lists, which Ray's pickling takes at once: an object a
    chunk cost the driver a third of its time. Iterating gives the chunks back, their samples
    and times views of the arrays."""

    keys: list[str | None]
    numbers: list[int]
    last: list[int]  # each chunk's Chunk.sample
    times: list[Any]  # each chunk's Chunk.time
    rows: list[int]
    ends: npt.NDArray[np.int64]  # where each chunk's samples end in `samples`
    samples: npt.NDArray[np.float64]
    clocks: Clock | None  # the chunks' Chunk.times one after the other, when they have them

    @classmethod
    def of(cls, chunks: Sequence[Chunk]) -> Packed:
        clocks = [chunk.times for chunk in chunks if chunk.times is not None]
        return cls(
            [chunk.key for chunk in chunks],
            [chunk.number for chunk in chunks],
            [chunk.sample for chunk in chunks],
            [chunk.time for chunk in chunks],
            [chunk.row for chunk in chunks],
            np.cumsum([len(chunk.samples) for chunk in chunks], dtype=np.int64),
            np.concatenate([chunk.samples for chunk in chunks]) if chunks else np.empty(0),
            np.concatenate(clocks) if clocks and len(clocks) == len(chunks) else None,
        )

    def __len__(self) -> int:
        return len(self.keys)

    def __iter__(self) -> Iterator[Chunk]:
        begin = 0
        for index, end in enumerate(self.ends.tolist()):
            clock = None if self.clocks is None else self.clocks[begin:end]
            yield Chunk(
                self.keys[index],
                self.numbers[index],
                self.samples[begin:end],
                self.last[index],
                self.times[index],
                self.rows[index],
                clock,
            )
            begin = end


class Tails:
    """Of each key, the newest samples (with their times, when timed) that its windows need
    after the chunks given so far: the newest of the widest window by count, and those within
    the widest window by time of the newest time. Kept as whole chunks, at most one more than
    the windows need, each copied out of the batch it is a view of (which it would keep whole)."""

    def __init__(self, pipeline: Pipeline) -> None:
        self.count, self.seconds = pipeline.widest_windows()
        self._pieces: dict[str | None, deque[Chunk]] = {}
        self._held: dict[str | None, int] = {}  # samples in each key's pieces

    def add(self, chunk: Chunk) -> None:
        if not self.count and self.seconds is None:
            return  # no FIFO step: nothing carries over from a chunk to the next
        pieces = self._pieces.setdefault(chunk.key, deque())
        pieces.append(replace(chunk, samples=_own(chunk.samples), times=_own(chunk.times)))
        held = self._held.get(chunk.key, 0) + len(chunk.samples)
        start = None
        if self.seconds is not None and chunk.times is not None and len(chunk.times):
            start = window_start(chunk.times[-1], self.seconds)
        while len(pieces) > 1:
            oldest = pieces[0]
            if held - len(oldest.samples) < self.count:
                break
            if start is not None and oldest.times is not None and not oldest.times[-1] < start:
                break
            pieces.popleft()
            held -= len(oldest.samples)
        self._held[chunk.key] = held

    def of(self, key: str | None) -> tuple[Any, Any] | None:
        """The key's samples and their times (None when untimed); None when none are held."""
        pieces = self._pieces.get(key)
        if not pieces:
            return None
        values = np.concatenate([piece.samples for piece in pieces])
        clocks = [piece.times for piece in pieces if piece.times is not None]
        times = np.concatenate(clocks) if len(clocks) == len(pieces) else None
        return values, times


def _own[A: np.ndarray[Any, Any] | None](array: A) -> A:
    """The array itself when it owns its data, else a copy that does."""
    return array.copy() if array is not None and array.base is not None else array


class Driver:
    """Sends chunks to the actors and writes back their rows, one actor's in the order sent;
    replaces a dead actor (see the module's note)."""

    def __init__(
        self,
        ray: Any,
        actors: Sequence[Any],
        pipeline: Pipeline,
        run: Run | None = None,
        server_down: Callable[[], str | None] | None = None,
        spawn: Callable[[bool], Any] | None = None,
        max_restarts: int = 0,
    ) -> None:
        self.ray = ray
        self.server_down = server_down
        self.spawn = spawn
        self.max_restarts = max_restarts if spawn is not None else 0
        self.pipeline = pipeline
        self.run_state = run or Run(pipeline)  # owns the outputs: cleared before the first row
        self.per_call = chunks_per_call(pipeline.chunk_size)
        self.shards = [
            _Shard(number, actor, self.per_call) for number, actor in enumerate(actors, 1)
        ]
        self.chunks = 0
        self.samples = 0
        self.keys: set[str | None] = set()
        self.tails = Tails(pipeline)
        plan = plan_of(pipeline)
        # Writes the parts an actor computed a batch at a time, as one process writes its rows.
        self.part_writer = None if plan is None else BatchRun(self.run_state, plan)
        self.replaced: list[int] = []  # the workers replaced, by number, in turn
        self.recovery = 0.0  # seconds spent starting and filling replacements

    @property
    def started(self) -> bool:
        return self.run_state.started

    def run(self, reader: _Reader, on_chunk: Callable[[], None] | None = None) -> None:
        """Sends every chunk; a pause in the input sends what has gathered. At the end, or on an
        input error, waits for all the rows and writes them (and then raises the error)."""
        while True:
            try:
                chunk = reader.next(FLUSH_SECONDS)
            except StopIteration:
                break
            except PipelineError:
                self._finish()  # the rows of what was read before the input failed
                raise
            if chunk is None:
                self._send_gathered()
                self._write_ready(0)
                continue
            self._take(chunk)
            if on_chunk is not None:
                on_chunk()
        self._finish()

    def read(
        self, parts: dict[str, list[Location]], on_chunk: Callable[[], None] | None = None
    ) -> None:
        """Has each key's files read and run by the actor that owns the key, at most IN_FLIGHT
        keys an actor at a time, and writes each key's rows once they are back."""
        for key, locations in parts.items():
            shard = self.shards[shard_of(key, len(self.shards))]
            shard.parts.append(Work(part=(key, locations)))
            shard.keys.add(key)
        while True:
            for shard in self.shards:
                while shard.parts and len(shard.calls) < IN_FLIGHT:
                    work = shard.parts.popleft()
                    shard.calls.append((work.call(shard.actor), work))
            if not any(shard.calls for shard in self.shards):
                return
            self._write_ready(POLL_SECONDS)
            if on_chunk is not None:
                on_chunk()

    def _take(self, chunk: Chunk) -> None:
        self.run_state.start()
        self.run_state.processed += len(chunk.samples)
        shard = self.shards[shard_of(chunk.key, len(self.shards))]
        shard.batch.append(chunk)
        shard.keys.add(chunk.key)
        self.keys.add(chunk.key)
        self.chunks += 1
        self.samples += len(chunk.samples)
        if len(shard.batch) >= shard.per_call:
            self._send(shard)

    def _send_gathered(self) -> None:
        for shard in self.shards:
            if shard.batch:
                self._send(shard)

    def _finish(self) -> None:
        self._send_gathered()
        while any(shard.calls for shard in self.shards):
            self._write_ready(POLL_SECONDS)

    def _send(self, shard: _Shard) -> None:
        """Sends the shard's batch, once fewer than IN_FLIGHT of its calls wait."""
        while len(shard.calls) >= IN_FLIGHT:
            self._write_ready(POLL_SECONDS)
        work = Work(shard.batch)
        shard.batch = []
        shard.calls.append((work.call(shard.actor), work))
        shard.per_call = min(2 * shard.per_call, CALL_GROWTH * self.per_call)
        self._write_ready(0)

    def _write_ready(self, timeout: float) -> None:
        """Writes the replies that are back, each actor's oldest first; waits up to `timeout`
        seconds for one. A server of Ray that stopped ends the run."""
        down = self.server_down() if self.server_down is not None else None
        if down is not None:
            raise PipelineError(f"{down}; {self._written()}")
        oldest = {shard.calls[0][0]: shard for shard in self.shards if shard.calls}
        if not oldest:
            return
        calls = list(oldest)
        ready, _ = self.ray.wait(calls, num_returns=1, timeout=timeout)
        if ready and len(calls) > 1:  # and whichever others are back by now
            ready, _ = self.ray.wait(calls, num_returns=len(calls), timeout=0)
        for call in ready:
            shard = oldest[call]
            reply = self._reply(shard, call)
            if reply is None:  # the actor died, and a replacement has its calls
                continue
            _, work = shard.calls.popleft()
            if work.part is not None:  # the key's rows are all in the reply
                self.chunks += reply.chunks
                self.samples += reply.samples
                self.run_state.processed += reply.samples
                self.run_state.late.dropped += reply.dropped
                if reply.samples:
                    self.keys.add(work.part[0])
            if reply.rows or reply.parts:
                self.run_state.start()
            self._write(shard, reply)
            if self.max_restarts:  # what a replacement would need
                for chunk in work.chunks:
                    self.tails.add(chunk)

    def _reply(self, shard: _Shard, call: Any) -> Reply | None:
        """The call's reply; None when its actor died and was replaced."""
        ray = self.ray
        try:
            reply: Reply = ray.get(call)
            return reply
        except ray.exceptions.RayTaskError as error:
            raise PipelineError(
                f"worker {shard.number} of {len(self.shards)} failed: {_ray_error(ray, error)}; "
                f"{self._written()}"
            ) from None
        except ray.exceptions.RayError as error:
            self._replace(shard, error)
            return None

    def _replace(self, shard: _Shard, error: BaseException) -> None:
        """Starts an actor in place of the shard's dead one, fills its FIFO buffers with what
        the windows of the shard's keys held after the last call written, and sends it the
        calls not written, again; raises PipelineError naming the keys once --max-restarts
        replacements are made, or when none starts in time."""
        while True:
            if len(self.replaced) >= self.max_restarts or self.spawn is None:
                raise self._stopped(shard, error)
            began = time.perf_counter()
            with suppress(self.ray.exceptions.RayError, ConnectionError):
                self.ray.kill(shard.actor, no_restart=True)
            self.replaced.append(shard.number)
            shard.actor = self.spawn(len(self.replaced) < self.max_restarts)
            tails = []
            for key in sorted(shard.keys, key=str):
                held = self.tails.of(key)
                if held is not None:
                    tails.append((key, *held))
            try:
                self._wait_for(shard, shard.actor.ready.remote(), error)
                self._wait_for(shard, shard.actor.seed.remote(tails), error)
            except self.ray.exceptions.RayError as again:
                error = again
                self.recovery += time.perf_counter() - began
                continue
            unwritten = [work for _, work in shard.calls]
            shard.calls.clear()
            for work in unwritten:
                shard.calls.append((work.call(shard.actor), work))
            self.recovery += time.perf_counter() - began
            return

    def _wait_for(self, shard: _Shard, call: Any, error: BaseException) -> None:
        """Waits for a replacement's call; RayError when it died too."""
        deadline = time.monotonic() + REPLACE_SECONDS
        ready: list[Any] = []
        while not ready and time.monotonic() < deadline:  # in steps, to look at Ctrl-C
            down = self.server_down() if self.server_down is not None else None
            if down is not None:
                raise PipelineError(f"{down}; {self._written()}")
            ready, _ = self.ray.wait([call], num_returns=1, timeout=POLL_SECONDS)
        if not ready:
            raise self._stopped(
                shard,
                error,
                f"; no worker started in its place within {REPLACE_SECONDS:g} s (the cluster "
                "has no free CPU for it)",
            )
        self.ray.get(call)

    def _stopped(self, shard: _Shard, error: BaseException, why: str = "") -> PipelineError:
        keys = sorted(shard.keys, key=str)
        named = ", ".join(repr(key) for key in keys[:KEYS_NAMED])
        if len(keys) > KEYS_NAMED:
            named += f" and {len(keys) - KEYS_NAMED} more"
        if not why and self.replaced:
            why = f" after {len(self.replaced)} replacement(s) (--max-restarts {self.max_restarts})"
        return PipelineError(
            f"worker {shard.number} of {len(self.shards)} stopped ({type(error).__name__}) "
            f"holding key(s) {named}{why}; {self._written()}"
        )

    def _write(self, shard: _Shard, reply: Reply) -> None:
        steps = self.pipeline.steps
        for sink_row in reply.rows:
            step = steps[sink_row.step - 1]
            write_row(self.pipeline, step, sink_row.key, sink_row.number, sink_row.row)
        for part in reply.parts:
            assert self.part_writer is not None, "parts come of a pipeline with a batch plan"
            self.part_writer.write_part(part)
        if reply.failure is not None:
            raise PipelineError(f"{reply.failure}; {self._written()}")

    def _written(self) -> str:
        return written_note(self.pipeline.outputs)


def _ray_error(ray: Any, error: BaseException) -> str:
    """A Ray error in one line: the exception raised in the actor, else Ray's own."""
    cause = (
        getattr(error, "cause", None) if isinstance(error, ray.exceptions.RayTaskError) else None
    )
    shown = cause if isinstance(cause, BaseException) else error
    return f"{type(shown).__name__}: {_one_line(shown)}"


def _one_line(error: BaseException) -> str:
    text = one_line(error)
    return text if len(text) <= 300 else text[:297] + "..."
