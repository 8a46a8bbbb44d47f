"""Nothing of a local Ray outlives the command: a watchdog process keeps a list of the command's
descendants (Ray's servers, their agents and workers) while the command runs, and stops every
one of them still there once the command has left Ray, or has ended in any way at all (a kill -9
too).

Ray stops the servers it started when its driver shuts it down, and most of them when the driver
dies; its agents, though, may stay on for minutes with no parent after a driver that died or was
interrupted while Ray started, or after one of Ray's servers was killed. The list is kept by
process (number and start time), not by parent: an agent whose parent died is still on it; and
while Ray runs the command adopts such orphans (as a child subreaper), so that they stay among
its descendants, and at the end it waits for the watchdog's sweep. The watchdog runs in a
session of its own, so that a signal to the command's process group leaves it be, and learns of
the command's end from a pipe: the command holds its only write end, which the system closes
however the command ends. It runs this file as a script, by path, and so imports nothing of the
package.

Linux only (it reads /proc); elsewhere no watchdog is started.
"""

from __future__ import annotations

import ctypes
import os
import select
import signal
import subprocess
import sys
import time
from collections.abc import Iterator
from contextlib import contextmanager, suppress
from pathlib import Path

PROC = Path("/proc")
PR_SET_CHILD_SUBREAPER = 36  # prctl's option, from <linux/prctl.h>
# Seconds between looks at the command's descendants: often while Ray starts its servers and
# agents, seldom after (a look reads every process's /proc entry).
LOOK_SECONDS = 0.25
STARTING_SECONDS = 30.0
SETTLED_LOOK_SECONDS = 1.0
# Seconds that the descendants have to end on SIGTERM before they are killed.
GRACE_SECONDS = 2.0
# Seconds of killing, after which the watchdog gives up on processes that keep coming.
KILL_SECONDS = 5.0
POLL_SECONDS = 0.05

# A process as the watchdog knows it: its number and its start time (which tells it from a later
# process given the same number).
Known = dict[int, int]


@contextmanager
def reaped() -> Iterator[None]:
    """Stops every process started inside (a local Ray's) at the end, or once this process has
    ended, however it ends."""
    if not PROC.is_dir():
        yield
        return
    watchdog = subprocess.Popen(
        [sys.executable, "-I", __file__, str(os.getpid())],
        stdin=subprocess.PIPE,
        stdout=subprocess.DEVNULL,
        stderr=subprocess.DEVNULL,
        start_new_session=True,
    )
    # Meanwhile a process whose parent ends (an agent of a dying raylet) becomes this one's
    # child, not init's, and so stays among the descendants that the watchdog looks for.
    _set_child_subreaper(True)
    try:
        yield
    finally:
        assert watchdog.stdin is not None
        watchdog.stdin.close()  # the watchdog stops what is left, and ends
        # Still adopting meanwhile: an orphan of the last moments is among this process's
        # children, where the watchdog finds it.
        with suppress(subprocess.TimeoutExpired):
            watchdog.wait(timeout=GRACE_SECONDS + KILL_SECONDS + 1)
        _set_child_subreaper(False)


def _set_child_subreaper(on: bool) -> None:
    with suppress(OSError, AttributeError):
        ctypes.CDLL(None, use_errno=True).prctl(PR_SET_CHILD_SUBREAPER, int(on), 0, 0, 0)


def _processes() -> dict[int, tuple[int, int]]:
    """Every process's parent and start time, by number; a process that has ended and waits for
    its parent to learn so (a zombie) is left out."""
    table = {}
    for entry in PROC.iterdir():
        if entry.name.isdigit():
            with suppress(OSError, ValueError, IndexError):
                table[int(entry.name)] = _parent_and_start(entry)
    return table


def _parent_and_start(entry: Path) -> tuple[int, int]:
    # The fields after the command name, which is in parentheses and may hold any character.
    fields = (entry / "stat").read_bytes().rpartition(b")")[2].split()
    if fields[0] == b"Z":
        raise ValueError("a zombie")
    return int(fields[1]), int(fields[19])


def track(roots: Known, known: Known) -> None:
    """Adds to `known` every descendant of `roots` (those still there) and of the processes
    `known` holds."""
    table = _processes()
    children: dict[int, list[int]] = {}
    for pid, (parent, _) in table.items():
        children.setdefault(parent, []).append(pid)
    pending = [pid for pid, start in (roots | known).items() if table.get(pid, (0, -1))[1] == start]
    while pending:
        for child in children.get(pending.pop(), ()):
            if child != os.getpid() and child not in known:
                known[child] = table[child][1]
                pending.append(child)


def _alive(known: Known) -> list[int]:
    table = _processes()
    return [pid for pid, start in known.items() if table.get(pid, (0, -1))[1] == start]


def strays(group: int, session: int, since: int, known: Known) -> None:
    """Adds to `known` Ray's processes of process group `group`, started at `since` or later,
    whose parent is gone: an agent that Ray started just before the command was killed, between
    two looks, and whose raylet died with the command. A worker, which Ray starts in a process
    group of its own, counts when it leads that group in the command's session `session`."""
    table = _processes()
    for pid, (parent, start) in table.items():
        if pid in known or pid == os.getpid() or start < since or parent in table and parent != 1:
            continue
        with suppress(OSError):
            entry = PROC / str(pid)
            ours = _group(entry) == group or (_group(entry) == pid and _session(entry) == session)
            if ours and _is_ray(entry / "cmdline"):
                known[pid] = start


def _group(entry: Path) -> int:
    return int((entry / "stat").read_bytes().rpartition(b")")[2].split()[2])


def _session(entry: Path) -> int:
    return int((entry / "stat").read_bytes().rpartition(b")")[2].split()[3])


def _is_ray(cmdline: Path) -> bool:
    text = cmdline.read_bytes()
    return text.startswith(b"ray::") or b"/ray/" in text  # a title, or a path in Ray's package


def stop(command: Known, known: Known, group: tuple[int, int, int] | None = None) -> None:
    """SIGTERM to every known process still there (and any it or the command, while there,
    started meanwhile, and the strays of `group`: its number, the command's session and the
    watchdog's start), then
    SIGKILL to those left after GRACE_SECONDS, until none is left or KILL_SECONDS have passed."""
    track(command, known)
    if group is not None:
        strays(*group, known)
    for pid in _alive(known):
        _signal(pid, known[pid], signal.SIGTERM)
    deadline = time.monotonic() + GRACE_SECONDS
    while _alive(known) and time.monotonic() < deadline:
        time.sleep(POLL_SECONDS)
    deadline = time.monotonic() + KILL_SECONDS
    while time.monotonic() < deadline:
        track(command, known)
        left = _alive(known)
        if not left:
            return
        for pid in left:
            _signal(pid, known[pid], signal.SIGKILL)
        time.sleep(POLL_SECONDS)


def _signal(pid: int, start: int, number: signal.Signals) -> None:
    """Signals `pid` if it is still the known process: through a pidfd, which cannot come to
    name another process that took the same number meanwhile."""
    with suppress(OSError, ValueError, IndexError):
        descriptor = os.pidfd_open(pid)
        try:
            if _parent_and_start(PROC / str(pid))[1] == start:
                signal.pidfd_send_signal(descriptor, number)
        finally:
            os.close(descriptor)


def _watch(pid: int) -> None:
    # A session of its own already; an interrupt meant for the command's terminal is not ours.
    signal.signal(signal.SIGINT, signal.SIG_IGN)
    try:
        command = {pid: _parent_and_start(PROC / str(pid))[1]}
        entry = PROC / str(pid)
        group = (_group(entry), _session(entry), _parent_and_start(PROC / "self")[1])
    except (OSError, ValueError, IndexError):
        return  # gone already: its descendants are no longer to be found
    known: Known = {}
    began = time.monotonic()
    # The command never writes: the pipe reads as ready once it is closed.
    while not select.select([sys.stdin], [], [], _look_seconds(began))[0]:
        track(command, known)
    stop(command, known, group)


def _look_seconds(began: float) -> float:
    starting = time.monotonic() - began < STARTING_SECONDS
    return LOOK_SECONDS if starting else SETTLED_LOOK_SECONDS


if __name__ == "__main__":
    _watch(int(sys.argv[1]))
