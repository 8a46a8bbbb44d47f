"""Formats and where files lie, as names: the file name endings that imply an input's format
and its compression, those of the outputs, and the files a local directory or glob stands for.

Only names live here; the readers and writers of each format are those of `io`. A directory
stands for every file below it whose name implies the input's format (names that begin with "."
or "_", such as _SUCCESS, are left out, as pyarrow's datasets leave them out); a glob for the
files it matches; either way in sorted path order.
"""

from __future__ import annotations

import glob
import os
import re
from pathlib import Path, PurePosixPath
from urllib.parse import unquote

# Input formats, and the file name endings that imply them when input.format is left out.
FORMAT_OF_SUFFIX = {
    ".csv": "csv",
    ".parquet": "parquet",
    ".arrow": "arrow",
    ".feather": "arrow",
    ".jsonl": "jsonl",
}
INPUT_FORMATS = ("csv", "parquet", "arrow", "jsonl")
STDIN_PATH = "-"
STDIN_FORMATS = ("csv", "jsonl", "arrow")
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

# Where rows go in place of a csv_sink step's file: "-" is CSV on standard output, a file's
# format is its name's ending.
STDOUT = "-"
OUTPUT_FORMAT_OF_ENDING = {
    ".parquet": "parquet",
    ".arrow": "arrow",
    ".feather": "arrow",
    ".arrows": "arrows",
    ".jsonl": "jsonl",
    ".ndjson": "jsonl",
    ".csv": "csv",
}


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


def local_path(uri: str) -> str | None:
    """The local path a file:// URI names; None for a URI of another file system."""
    scheme, _, rest = uri.partition("://")
    if scheme.lower() != "file":
        return None
    return unquote(rest[rest.index("/") :] if "/" in rest else "/")


def list_local(where: str, wanted: tuple[str, ...] | None) -> tuple[str, list[str]] | None:
    """The files a local directory or glob stands for, in sorted path order, with the directory
    the hive-style folders start from; None when `where` is one file. Only files whose format
    ending is in `wanted` are kept (all that are not hidden when None)."""
    if is_glob(where):
        base = _fixed_part(where)
        found = [name for name in glob.glob(where, recursive=True) if os.path.isfile(name)]
        return base, kept(found, base, wanted)
    if not os.path.isdir(where):
        return None
    found = [
        os.path.join(folder, name)
        for folder, _, names in os.walk(where, followlinks=True)
        for name in names
    ]
    return where, kept(found, where, wanted)


def kept(found: list[str], base: str, wanted: tuple[str, ...] | None) -> list[str]:
    """The files of `found` an input reads: not hidden below `base`, of a wanted ending."""

    def hidden(path: str) -> bool:
        parts = PurePosixPath(os.path.relpath(path, base)).parts
        return any(part.startswith((".", "_")) for part in parts)

    files = [path for path in found if not hidden(path)]
    if wanted is not None:
        files = [path for path in files if suffixes(path)[0] in wanted]
    return sorted(files)


def _fixed_part(pattern: str) -> str:
    """The folder of a glob pattern before its first wildcard."""
    head = pattern
    for character in GLOB_CHARACTERS:
        head = head.split(character, 1)[0]
    return os.path.dirname(head) or "."


def output_problem(destination: str) -> str | None:
    """Why rows cannot go to `destination`, or None: an unknown ending, or a URI (rows are
    written to local files and standard output only)."""
    if destination == STDOUT:
        return None
    if is_uri(destination):
        scheme = destination.split("://", 1)[0].lower()
        return f"{destination}: no writer for {scheme}:// (known: none)"
    if Path(destination).suffix.lower() not in OUTPUT_FORMAT_OF_ENDING:
        endings = ", ".join(OUTPUT_FORMAT_OF_ENDING)
        return f"{destination}: the name must end in one of {endings}, or be - for stdout"
    return None
