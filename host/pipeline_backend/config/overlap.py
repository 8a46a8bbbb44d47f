"""Outputs that would write over their run's input, or that a later run would read as input.

A run may start by clearing its outputs, so none may be a file of the input: the same file
(device and inode) under any name, hard links and symbolic links included. Nor may one lie in an
input directory or be a name an input glob stands for, where the next run over that input would
read the last one's rows as input. This is checked on the local file system (file:// URIs
included) when the pipeline is loaded, before anything is written; an input on another file
system (s3://, gs://) is not.
"""

from __future__ import annotations

import os
from collections.abc import Iterable
from pathlib import Path

from .formats import Identity, fixed_part, glob_files, glob_matches, is_glob, kept, walk
from .paths import same_file

LATER = ": a later run would read it as input"


def overlap(
    where: str, wanted: tuple[str, ...], outputs: Iterable[Path]
) -> tuple[Path, str] | None:
    """The first output that overwrites the input at the local path `where` (a file, a
    directory or a glob, whose files end in one of `wanted`), with how, as words that follow
    the output's name ("is the input file …"); None when none does."""
    glob = is_glob(where)
    folders: set[Identity] = set()
    if glob:
        files = {_identity(name): name for name in glob_files(where)}
    elif os.path.isdir(where):
        found = walk(where)
        folders = found.folders
        files = {found.files[name]: name for name in kept(list(found.files), where, wanted)}
    else:
        files = {}
    for output in outputs:
        if not glob and not folders and same_file(Path(where), output):
            return output, f"is the input file {where}"
        identity = _identity(output)
        name = files.get(identity) if identity is not None else None
        if name is not None:
            return output, f"is the input file {name}"
        if folders and any(
            _identity(folder) in folders for folder in Path(os.path.abspath(output)).parents
        ):
            return output, f"lies in the input directory {where}{LATER}"
        if glob and _globbed(where, output):
            return output, f"is matched by the input glob {where}{LATER}"
    return None


def _identity(path: str | Path) -> Identity | None:
    try:
        status = os.stat(path)
    except OSError:
        return None
    return status.st_dev, status.st_ino


def _globbed(pattern: str, output: Path) -> bool:
    """Whether the glob stands for the output's name, as written or with the links of both
    followed up to the glob's first wildcard."""
    if glob_matches(pattern, str(output)):
        return True
    base = fixed_part(pattern)
    real = os.path.join(os.path.realpath(base), os.path.relpath(pattern, base))
    return glob_matches(real, os.path.realpath(output))
