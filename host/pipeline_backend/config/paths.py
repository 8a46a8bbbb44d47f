"""Output files: which paths a run may write to, and clearing one for a fresh run.

A run writes only regular files. A path that is, or leads through a symbolic link to, a device,
a FIFO, a socket or a file of /dev, /proc or /sys is refused when the pipeline is loaded. A
fresh run clears an output by truncating it in place: the path itself, a symbolic link on it
and every other name of the file stay as they are.
"""

from __future__ import annotations

import errno
import os
import stat
from pathlib import Path

# Trees whose files are devices or the kernel's, not data: a name there is never an output.
SPECIAL_TREES = ("/dev", "/proc", "/sys")
# Except this one, which holds ordinary files in memory.
ORDINARY_TREES = ("/dev/shm",)
# Symbolic links followed at most, as the kernel does.
MAX_LINKS = 40
# The bytes of one name of a path, at most, on the file systems of Linux and macOS.
_NAME_MAX = 255

# The ending of the record a run that --resume can continue keeps beside its CSV output.
RECORD_SUFFIX = ".resume"


def record_path(output: Path) -> Path:
    """Where the record of the run writing `output` lies: beside it."""
    return output.with_name(output.name + RECORD_SUFFIX)


def path_problem(path: Path) -> str | None:
    """Why a run must not write to `path`, or None when it may: a missing path, or one that
    names a regular file."""
    for name in _names(path):
        if _within(name, SPECIAL_TREES) and not _within(name, ORDINARY_TREES):
            what = "is" if name == os.path.abspath(path) else f"leads to {name},"
            return f"{path} {what} a device or special file, not a file a run may write"
    try:
        mode = os.stat(path).st_mode
    except FileNotFoundError:
        return None
    except OSError as error:
        if error.errno == errno.ENAMETOOLONG:
            return _too_long(path)
        return None  # the op names what is wrong when it opens the file
    if stat.S_ISREG(mode):
        return None
    if stat.S_ISDIR(mode):
        return f"{path} is a directory"
    return f"{path} is a device, FIFO or socket, not a file a run may write"


def _too_long(path: Path) -> str:
    """Which part of `path` the file system cannot take, a name of it or the whole, named by
    its start: the whole could fill many lines."""
    longest = max(path.parts, key=lambda part: len(os.fsencode(part)))
    what, size = f"the name {longest[:20]!r}", len(os.fsencode(longest))
    if size <= _NAME_MAX:
        what, size = f"the path {str(path)[:40]!r}", len(os.fsencode(path))
    return f"{what}... is {size} bytes long, longer than the file system allows"


def clear(path: Path) -> str | None:
    """Truncates the regular file at `path` to nothing, in place (nothing when it is missing);
    else leaves it as it is and says why."""
    # Non-blocking: opening a FIFO for writing would otherwise wait for a reader.
    flags = os.O_WRONLY | os.O_NONBLOCK | os.O_NOCTTY | os.O_CLOEXEC
    try:
        descriptor = os.open(path, flags)
    except (FileNotFoundError, NotADirectoryError):
        return None  # nothing to clear; csv_sink says what is wrong when it opens the path
    except OSError as error:
        return f"cannot clear output {path}: {error.strerror or error}"
    try:
        if not stat.S_ISREG(os.fstat(descriptor).st_mode):
            return f"output {path} is not a regular file; it was left as it is"
        os.ftruncate(descriptor, 0)
        return None
    finally:
        os.close(descriptor)


def same_file(first: Path, second: Path) -> bool:
    """Whether two paths name one file: the same path once links are followed, or (for
    existing files) the same file under two names."""
    if os.path.realpath(first) == os.path.realpath(second):
        return True
    try:
        return os.path.samefile(first, second)
    except OSError:
        return False


def _names(path: Path) -> list[str]:
    """Every absolute name `path` leads through as its symbolic links are followed, itself
    first."""
    current = os.path.abspath(path)
    names = [current]
    for _ in range(MAX_LINKS):
        folder = os.path.realpath(os.path.dirname(current))
        current = os.path.join(folder, os.path.basename(current))
        names.append(current)
        if not os.path.islink(current):
            break
        try:
            current = os.path.normpath(os.path.join(folder, os.readlink(current)))
        except OSError:
            break
        names.append(current)
    return names


def _within(name: str, trees: tuple[str, ...]) -> bool:
    return any(name == tree or name.startswith(tree + "/") for tree in trees)
