"""Formats and where files lie, as names: the file name endings that imply an input's format
and its compression, those of the outputs, and the files a local directory or glob stands for.

Only names live here; the readers and writers of each format are those of `io`. A directory
stands for every file below it whose name implies the input's format (names that begin with "."
or "_", such as _SUCCESS, are left out, as pyarrow's datasets leave them out); a glob for the
files it matches; either way in sorted path order, each file once: a symbolic link is followed
only to a file or folder not reached before (by device and inode), so that a link back up the
tree (`ln -s . data/self`) adds nothing, and names that are not links are taken first.
"""

from __future__ import annotations

import fnmatch
import glob
import os
import re
import stat
from dataclasses import dataclass, field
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
        base = fixed_part(where)
        return base, kept(glob_files(where), base, wanted)
    if not os.path.isdir(where):
        return None
    return where, kept(list(walk(where).files), where, wanted)


Identity = tuple[int, int]  # a file's device and inode


@dataclass
class Walk:
    """What lies below a folder: each file once, by the name it was first reached by (with its
    identity; None for a link that leads nowhere), and every folder reached."""

    files: dict[str, Identity | None] = field(default_factory=dict)
    folders: set[Identity] = field(default_factory=set)


def walk(top: str) -> Walk:
    """Every file below the folder `top`, each once. The folders below it are walked first by
    their own names; then each symbolic link, in sorted order, round after round, is followed
    only to a file or folder not reached before. A link that leads nowhere is kept as a file,
    so that reading it names it."""
    found = Walk()
    seen: set[Identity] = set()  # files and folders alike
    links: list[str] = []
    _enter(top, found, seen, links)
    while links:
        round_, links = sorted(links), []
        for path in round_:
            try:
                status = os.stat(path)
            except OSError:
                found.files.setdefault(path, None)
                continue
            if (status.st_dev, status.st_ino) in seen:
                continue
            if stat.S_ISDIR(status.st_mode):
                _enter(path, found, seen, links)
            else:
                seen.add((status.st_dev, status.st_ino))
                found.files[path] = (status.st_dev, status.st_ino)
    return found


def _enter(top: str, found: Walk, seen: set[Identity], links: list[str]) -> None:
    """Walks the folder `top` and those below it by their own names, leaving its links in
    `links`; a folder reached before is not walked again."""
    pending = [top]
    while pending:
        folder = pending.pop()
        status = os.stat(folder)
        identity = (status.st_dev, status.st_ino)
        if identity in seen:
            continue
        seen.add(identity)
        found.folders.add(identity)
        with os.scandir(folder) as entries:
            listed = sorted(entries, key=lambda entry: entry.name)
        folders = []
        for entry in listed:
            if entry.is_symlink():
                links.append(entry.path)
            elif entry.is_dir(follow_symlinks=False):
                folders.append(entry.path)
            else:
                status = entry.stat(follow_symlinks=False)
                if (status.st_dev, status.st_ino) not in seen:
                    seen.add((status.st_dev, status.st_ino))
                    found.files[entry.path] = (status.st_dev, status.st_ino)
        pending.extend(reversed(folders))


def glob_files(pattern: str) -> list[str]:
    """The files a glob matches, each once (see walk). A `**` folder is walked as a directory
    is, then matched, so that a link back up the tree is not followed for ever."""
    if "**" in pattern:
        base = fixed_part(pattern)
        candidates = (
            [
                name
                for name in walk(base).files
                if glob_matches(pattern, name) and os.path.isfile(name)
            ]
            if os.path.isdir(base)
            else []
        )
    else:
        candidates = [name for name in glob.glob(pattern) if os.path.isfile(name)]
    files, seen = [], set()
    for name in sorted(candidates):
        status = os.stat(name)
        if (status.st_dev, status.st_ino) not in seen:
            seen.add((status.st_dev, status.st_ino))
            files.append(name)
    return files


def glob_matches(pattern: str, path: str) -> bool:
    """Whether `path` is a name the glob stands for, as glob's recursive match reads it: each
    part of the name matched by a part of the pattern, `**` standing for any number of
    folders. Both are taken as absolute paths, the name's links not followed."""
    wanted = PurePosixPath(os.path.abspath(pattern)).parts
    parts = PurePosixPath(os.path.abspath(path)).parts
    return _matches(wanted, parts)


def _matches(wanted: tuple[str, ...], parts: tuple[str, ...]) -> bool:
    if not wanted:
        return not parts
    if wanted[0] == "**":
        return any(_matches(wanted[1:], parts[skip:]) for skip in range(len(parts) + 1))
    if not parts or (parts[0].startswith(".") and not wanted[0].startswith(".")):
        return False
    return fnmatch.fnmatchcase(parts[0], wanted[0]) and _matches(wanted[1:], parts[1:])


def kept(found: list[str], base: str, wanted: tuple[str, ...] | None) -> list[str]:
    """The files of `found` an input reads: not hidden below `base`, of a wanted ending."""

    def hidden(path: str) -> bool:
        parts = PurePosixPath(os.path.relpath(path, base)).parts
        return any(part.startswith((".", "_")) for part in parts)

    files = [path for path in found if not hidden(path)]
    if wanted is not None:
        files = [path for path in files if suffixes(path)[0] in wanted]
    return sorted(files)


def fixed_part(pattern: str) -> str:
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
