"""Reaching Ray: importing it, joining a cluster (after a quick look that a Ray head answers
there) or starting a local one, and starting the actors, the spare one on standby among them;
a local Ray is watched by reaping's watchdog.

Ray is optional: it is imported only here, when a run asks for workers.
"""

from __future__ import annotations

import importlib
import os
import signal
import socket
import time
from collections import deque
from collections.abc import Callable, Iterator, Sequence
from contextlib import contextmanager, nullcontext, suppress
from dataclasses import dataclass
from typing import Any

from ..config.model import Pipeline
from ..engine.assembly import check_batch_only
from ..engine.plan import plan_of
from ..errors import PipelineError, Terminated, one_line
from . import reaping
from .actor import KILL_HOOK, ShardRunner

RAY_HINT = (
    "--workers needs Ray, which is not installed; "
    "install it with: pip install 'pipeline-backend[ray]'"
)
# CPUs of Ray's an actor takes, and threads its native passes use.
ACTOR_CPUS = 1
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


def import_ray() -> Any:
    """Ray, or PipelineError with the install hint."""
    try:
        return importlib.import_module("ray")
    except ImportError:
        raise PipelineError(RAY_HINT) from None


@contextmanager
def _ray_environment(address: str | None) -> Iterator[None]:
    """The settings Ray and gRPC read from the environment, where the caller has not made them,
    while Ray is in the process; the environment is as it was after. A Ray on this machine alone
    (a local one, or one joined at a loopback address) is reached on loopback only, which must
    be chosen before Ray is first imported."""
    settings = {"RAY_USAGE_STATS_ENABLED": "0"}
    if address is None or _host_of(address) in LOOPBACK_HOSTS:
        # Ray's switch for a single-machine instance: every server binds to loopback.
        settings["RAY_ENABLE_WINDOWS_OR_OSX_CLUSTER"] = "0"
    # gRPC's own notes (a call cut short as Ray stops, say) are not the command's to show.
    settings["GRPC_VERBOSITY"] = "ERROR"
    added = {name: value for name, value in settings.items() if name not in os.environ}
    os.environ.update(added)
    try:
        yield
    finally:
        for name in added:
            os.environ.pop(name, None)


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
    check_batch_only(pipeline, ops=False, resumed=False, workers=True)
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
    cluster it is started once the others are up, where a CPU is free, and not waited for.

    Ray prints diagnostics of its own to sys.stdout (a dead worker's or raylet's error, from a
    thread of its own, and leftovers as it shuts down), which no option of ray.init turns off:
    a caller whose stdout holds its output keeps them off it (the command does).
    """
    with reaping.reaped() if address is None else nullcontext(), _ray_environment(address):
        with _ray_cluster(pipeline, workers, address, engine, standby) as cluster:
            yield cluster


@contextmanager
def _ray_cluster(
    pipeline: Pipeline, workers: int, address: str | None, engine: str, standby: bool
) -> Iterator[Cluster]:
    if address is not None:
        _check_reachable(address)
    ray = import_ray()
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
            raise PipelineError(f"cannot {where}: {_short_line(error)}") from None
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
        raise PipelineError(f"a worker did not start: {ray_error(ray, error)}") from None


def ray_error(ray: Any, error: BaseException) -> str:
    """A Ray error in one line: the exception raised in the actor, else Ray's own."""
    cause = (
        getattr(error, "cause", None) if isinstance(error, ray.exceptions.RayTaskError) else None
    )
    shown = cause if isinstance(cause, BaseException) else error
    return f"{type(shown).__name__}: {_short_line(shown)}"


def _short_line(error: BaseException) -> str:
    text = one_line(error)
    return text if len(text) <= 300 else text[:297] + "..."
