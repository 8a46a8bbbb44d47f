"""Where an input's bytes lie: one file, a directory or glob of files read as one input, or a URI
that one of pyarrow's file systems opens; and how each file is compressed.

A directory stands for every file below it whose name implies the input's format (names that
begin with "." or "_", such as _SUCCESS, are left out, as pyarrow's datasets leave them out); a
glob for the files it matches. Either way the files are read one after another in sorted path
order, and a folder named KEY=VALUE (hive style) between the directory and a file gives each of
that file's rows the column KEY holding VALUE, decoded by pyarrow's HivePartitioning.
"""

from __future__ import annotations

import glob
import os
import re
from dataclasses import dataclass, field
from pathlib import PurePosixPath

import pyarrow as pa
import pyarrow.fs as pa_fs

# pyarrow's names for the codecs its compressed streams read, by file name ending.
COMPRESSION_OF_SUFFIX = {
    ".gz": "gzip",
    ".bz2": "bz2",
    ".zst": "zstd",
    ".lz4": "lz4",
    ".br": "brotli",
}
NO_COMPRESSION = "none"
COMPRESSIONS = ("gzip", "bz2", "zstd", "lz4", "brotli", NO_COMPRESSION)
# Formats that compress within the file: a whole-file codec would hide their layout.
SELF_COMPRESSED = ("parquet", "arrow")
GLOB_CHARACTERS = "*?["
_URI = re.compile(r"[A-Za-z][A-Za-z0-9+.-]*://")


class LocationError(Exception):
    """An input that cannot be found or listed; the message names it."""


def is_uri(text: str) -> bool:
    return _URI.match(text) is not None


def is_glob(text: str) -> bool:
    return any(character in text for character in GLOB_CHARACTERS)


def suffixes(name: str) -> tuple[str, str | None]:
    """The ending that names a file's format, and the codec its last ending names (or None):
    ("sensors.csv.gz") -> (".csv", "gzip")."""
    path = PurePosixPath(name)
    compression = COMPRESSION_OF_SUFFIX.get(path.suffix.lower())
    if compression is not None:
        path = path.with_suffix("")
    return path.suffix.lower(), compression


@dataclass(frozen=True)
class Location:
    """One file of an input."""

    name: str  # as messages name it: the path, or the URI
    path: str  # in its file system
    filesystem: pa_fs.FileSystem | None  # None: the local one, opened directly
    compression: str | None  # the codec its bytes are read through
    partition: dict[str, str] = field(default_factory=dict)  # hive-style folder values


def open_uri(uri: str) -> tuple[pa_fs.FileSystem, str]:
    """The file system a URI names and the path within it."""
    try:
        return pa_fs.FileSystem.from_uri(uri)  # type: ignore[no-any-return]
    except (pa.ArrowException, ValueError, OSError) as error:
        raise LocationError(f"cannot open {uri}: {' '.join(str(error).split())}") from None


def list_files(
    where: str, uri: bool, wanted: tuple[str, ...] | None
) -> tuple[pa_fs.FileSystem | None, str, list[str]] | None:
    """The files a directory or glob stands for, in sorted path order, with their file system
    and the directory the hive-style folders start from; None when `where` is one file. Only
    files whose format ending is in `wanted` are kept (all that are not hidden when None)."""
    if uri:
        filesystem, path = open_uri(where)
        if filesystem.get_file_info(path).type != pa_fs.FileType.Directory:
            return None
        selector = pa_fs.FileSelector(path, recursive=True)
        infos = filesystem.get_file_info(selector)
        found = [info.path for info in infos if info.type == pa_fs.FileType.File]
        return filesystem, path, _kept(found, path, wanted)
    if is_glob(where):
        base = _fixed_part(where)
        found = [name for name in glob.glob(where, recursive=True) if os.path.isfile(name)]
        return None, base, _kept(found, base, wanted)
    if not os.path.isdir(where):
        return None
    found = [
        os.path.join(folder, name)
        for folder, _, names in os.walk(where, followlinks=True)
        for name in names
    ]
    return None, where, _kept(found, where, wanted)


def partition_of(path: str, base: str) -> dict[str, str]:
    """The KEY=VALUE folders between `base` and the file at `path`, decoded as pyarrow's
    HivePartitioning decodes them."""
    relative = PurePosixPath(os.path.relpath(path, base))
    names = [part.split("=", 1)[0] for part in relative.parent.parts if "=" in part]
    if not names:
        return {}
    # Imported here: pyarrow.dataset imports pandas, a quarter of a second and tens of MB that
    # every other run would pay.
    import pyarrow.dataset as pa_dataset

    partitioning = pa_dataset.HivePartitioning(pa.schema([(name, pa.string()) for name in names]))
    expression = partitioning.parse(str(relative))
    return {name: str(value) for name, value in pa_dataset.get_partition_keys(expression).items()}


def _kept(found: list[str], base: str, wanted: tuple[str, ...] | None) -> list[str]:
    def hidden(path: str) -> bool:
        parts = PurePosixPath(os.path.relpath(path, base)).parts
        return any(part.startswith((".", "_")) for part in parts)

    kept = [path for path in found if not hidden(path)]
    if wanted is not None:
        kept = [path for path in kept if suffixes(path)[0] in wanted]
    return sorted(kept)


def _fixed_part(pattern: str) -> str:
    """The folder of a glob pattern before its first wildcard."""
    head = pattern
    for character in GLOB_CHARACTERS:
        head = head.split(character, 1)[0]
    return os.path.dirname(head) or "."
