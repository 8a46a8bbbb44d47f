"""python -m pipeline_backend, and the pipeline-backend command: the command line (see cli)."""

from __future__ import annotations

import ctypes
import errno
import os
import sys

from .errors import PROG
from .stopping import handle_sigterm, stop_reason

# The command multiplies no matrices: OpenBLAS's threads, which numpy starts on import, would
# only spin on both cores while the command starts (some 0.14 s of processor time). Set before
# numpy is imported; a value the user set stays.
os.environ.setdefault("OPENBLAS_NUM_THREADS", "1")

# glibc's mallopt() parameters, each with the environment variable that sets it instead.
M_TRIM_THRESHOLD, M_MMAP_THRESHOLD, M_ARENA_MAX = -1, -3, -8
ALLOCATOR = (
    # One arena for every thread. A batch is parsed on one thread and freed on another, and with
    # an arena per thread what one frees is not what the next allocates: a run then held a sixth
    # more memory, and was no faster.
    (M_ARENA_MAX, "MALLOC_ARENA_MAX", 1),
    # Blocks up to 64 MiB from the heap, and up to 128 MiB of freed memory kept there rather than
    # given back: each batch's buffers (its text, its rows) then reuse the memory the batch
    # before let go, instead of pages the system must find and clear again for every batch. A
    # run with a row per reading to CSV took a sixth less time so, at the same peak memory.
    (M_MMAP_THRESHOLD, "MALLOC_MMAP_THRESHOLD_", 64 << 20),
    (M_TRIM_THRESHOLD, "MALLOC_TRIM_THRESHOLD_", 128 << 20),
)


def _set_allocator() -> None:
    """Sets the C library's allocator as ALLOCATOR has it, each setting unless the environment
    sets it; before any thread has allocated."""
    if not sys.platform.startswith("linux"):
        return
    mallopt = getattr(ctypes.CDLL(None), "mallopt", None)
    if mallopt is None:
        return
    for parameter, variable, value in ALLOCATOR:
        if variable not in os.environ:
            mallopt(parameter, value)


_set_allocator()

# What a shell reports for a command that a closed pipe stopped (128 + SIGPIPE).
EXIT_BROKEN_PIPE = 141


def main(argv: list[str] | None = None) -> int:
    _hold_standard_descriptors()
    # The command line imports pyarrow and numpy, which takes a moment: Ctrl-C or SIGTERM then
    # is a stop like any other, not a traceback.
    handle_sigterm()
    try:
        from .cli import main as run
    except KeyboardInterrupt as stop:
        reason, status = stop_reason(stop)
        _say(reason)
        return status
    try:
        status = run(argv)
        if sys.stdout is not None:
            sys.stdout.flush()
        return status
    except OSError as error:
        if sys.stdout is None or error.errno not in (errno.EPIPE, errno.ENOSPC, errno.EIO):
            raise
        # Standard output is gone or full: what was left for it goes nowhere, and the
        # interpreter's own flush at exit does not fail again.
        null = os.open(os.devnull, os.O_WRONLY)
        os.dup2(null, sys.stdout.fileno())
        os.close(null)
        if error.errno == errno.EPIPE:  # its reader has had enough (| head): no error
            return EXIT_BROKEN_PIPE
        _say(f"cannot write to standard output: {error.strerror}")
        return 1


def _hold_standard_descriptors() -> None:
    """Opens /dev/null on each of descriptors 0, 1 and 2 that the caller closed (2>&-), so that
    no file the run opens takes that number and gets what is written to that stream."""
    for fd in (0, 1, 2):
        try:
            os.fstat(fd)
        except OSError:
            null = os.open(os.devnull, os.O_RDWR)
            if null != fd:
                os.dup2(null, fd)
                os.close(null)


def _say(message: str) -> None:
    if sys.stderr is not None:
        print(f"{PROG}: error: {message}", file=sys.stderr)


if __name__ == "__main__":
    sys.exit(main())
