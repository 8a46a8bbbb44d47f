"""The driver: reads the input, sends each actor its keys' chunks (or its keys' files to read),
writes the rows the actors hand back, and replaces an actor that dies.

Every key belongs to one actor, chosen by a stable hash of its text (wire.shard_of), so that its
FIFO buffers live in one process and its chunks run there in the order they were read. The
driver sends each actor its keys' chunks several at a time, keeps at most IN_FLIGHT calls
waiting per actor (so it stops reading while the actors are behind), and writes the rows each
call hands back with csv_sink, in the order the calls were sent. Rows of one key come out as the
single-process run writes them; rows of different keys may interleave otherwise.

When every file of the input holds one key's rows (hive-style KEY=VALUE folders named by the key,
or input.key_from = "file_name"), the driver reads nothing but the listing: each actor is sent
its keys, one call a key, reads the key's files itself, in the order one process reads them, and
hands back the key's rows.

A worker that dies (killed, out of memory, its machine lost) is replaced, up to --max-restarts
times a run. A key's rows depend only on its own samples, and its windows only on its newest
ones, so the driver keeps a window state (engine.windows.NativeWindows) of what each key's
windows need as of the last call whose rows it wrote, and each call it has not written yet. A
replacement's windows are filled from that state and the calls are sent to it again: the rows
the dead worker computed and the driver never wrote are computed once more, and each row is
written once. A key whose files a dead worker was reading is read again, whole, by the
replacement: its rows come back in one reply, so none of them was written.
"""

from __future__ import annotations

import time
from collections import deque
from collections.abc import Callable, Iterable, Sequence
from contextlib import suppress
from dataclasses import dataclass, field, replace
from typing import Any

from ..config.model import MAX_RESTARTS, Pipeline
from ..engine.chunking import Chunk, chunked, splitter
from ..engine.native_engine import BatchRun
from ..engine.ops_engine import Run, Summary, count_rows, write_row, written_note
from ..engine.plan import plan_of
from ..engine.windows import NativeWindows
from ..errors import PipelineError
from ..io.ahead import Ahead
from ..io.locations import Location
from ..io.sources import Batch
from .actor import Reply
from .cluster import Cluster, ray_error
from .wire import CALL_GROWTH, Work, chunks_per_call, shard_of

# Calls sent to one actor and not yet written back, at most: with the calls' size, the driver's
# memory bound (and what a replacement computes again).
IN_FLIGHT = 2
# Seconds of silence from the input after which the chunks gathered so far are sent.
FLUSH_SECONDS = 0.1
# Seconds between looks at Ctrl-C while waiting for the actors.
POLL_SECONDS = 0.5
# Keys named in a failure line, at most.
KEYS_NAMED = 10
# Seconds a replacement worker may take to start: on a cluster with no free CPU for it the run
# fails then.
REPLACE_SECONDS = 60.0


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
        # The input's chunks, made on a thread of their own up to a call's worth ahead, so that
        # the driver never waits on the input for long: a live stream may pause for ever, and
        # meanwhile rows come back and actors may die. Leaving waits for a reader stuck on such
        # a stream no longer than POLL_SECONDS.
        pipeline = driver.pipeline
        with Ahead(
            chunked(map(splitter(pipeline), batches), pipeline.chunk_size, late),
            driver.per_call,
            "pipeline-chunks",
            join_seconds=POLL_SECONDS,
        ) as reader:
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
        skipped_nulls=driver.skipped_nulls,
    )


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


class Driver:
    """Sends chunks to the actors and writes back their rows, one actor's in the order sent;
    replaces a dead actor."""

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
        self.skipped_nulls = 0  # by the actors that read their keys' files
        self.keys: set[str | None] = set()
        # Of each key, what its windows need as of the last call whose rows were written: what a
        # replacement is filled with. Only the widest windows matter, so the native state does
        # for any pipeline.
        self.windows = NativeWindows.widest(pipeline)
        plan = plan_of(pipeline)
        # Writes the parts an actor computed a batch at a time, as one process writes its rows.
        self.part_writer = None if plan is None else BatchRun(self.run_state, plan)
        self.replaced: list[int] = []  # the workers replaced, by number, in turn
        self.recovery = 0.0  # seconds spent starting and filling replacements

    @property
    def started(self) -> bool:
        return self.run_state.started

    def run(self, reader: Ahead[Chunk], on_chunk: Callable[[], None] | None = None) -> None:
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
                self.skipped_nulls += reply.skipped_nulls
                if reply.samples:
                    self.keys.add(work.part[0])
            if reply.rows or reply.parts:
                self.run_state.start()
            self._write(shard, reply)
            if self.max_restarts:  # what a replacement would need
                for chunk in work.chunks:
                    self.windows.add(chunk)

    def _reply(self, shard: _Shard, call: Any) -> Reply | None:
        """The call's reply; None when its actor died and was replaced."""
        ray = self.ray
        try:
            reply: Reply = ray.get(call)
            return reply
        except ray.exceptions.RayTaskError as error:
            raise PipelineError(
                f"worker {shard.number} of {len(self.shards)} failed: {ray_error(ray, error)}; "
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
                held = self.windows.tail(key)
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
