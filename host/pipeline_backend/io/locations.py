"""Where an input's bytes lie: one file, a directory or glob of files read as one input, or a URI
that one of pyarrow's file systems opens; and how each file is compressed.

A directory stands for every file below it whose name implies the input's format (names that
begin with "." or "_", such as _SUCCESS, are left out, as pyarrow's datasets leave them out); a
glob for the files it matches. Either way the files are read one after another in sorted path
order, and a folder named KEY=VALUE (hive style) between the directory and a file gives each of
that file's rows the column KEY holding VALUE, decoded by pyarrow's HivePartitioning.
"""

from __future__ import annotations

import os
from dataclasses import dataclass, field
from pathlib import PurePosixPath

import pyarrow as pa
import pyarrow.fs as pa_fs

from ..config.formats import LocationError, kept, list_local, local_path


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
    local = local_path(where) if uri else where
    if uri and local is not None:
        # A local directory is listed as a path is, each file once whatever its links.
        filesystem, _ = open_uri(where)
        listed = list_local(local, wanted)
        return None if listed is None else (filesystem, *listed)
    if uri:
        filesystem, path = open_uri(where)
        if filesystem.get_file_info(path).type != pa_fs.FileType.Directory:
            return None
        selector = pa_fs.FileSelector(path, recursive=True)
        infos = filesystem.get_file_info(selector)
        found = [info.path for info in infos if info.type == pa_fs.FileType.File]
        return filesystem, path, kept(found, path, wanted)
    listed = list_local(where, wanted)
    return None if listed is None else (None, *listed)


def partition_of(path: str, base: str) -> dict[str, str]:
    """The KEY=VALUE folders between `base` and the file at `path`, decoded as pyarrow's
    HivePartitioning decodes them; a folder of no value (KEY=, or pyarrow's null partition
    KEY=__HIVE_DEFAULT_PARTITION__) gives "", which a key refuses as it refuses an empty key in
    a column."""
    relative = PurePosixPath(os.path.relpath(path, base))
    names = [part.split("=", 1)[0] for part in relative.parent.parts if "=" in part]
    if not names:
        return {}
    # Imported here: pyarrow.dataset imports pandas, a quarter of a second and tens of MB that
    # every other run would pay.
    import pyarrow.dataset as pa_dataset

    partitioning = pa_dataset.HivePartitioning(pa.schema([(name, pa.string()) for name in names]))
    expression = partitioning.parse(str(relative))
    values = pa_dataset.get_partition_keys(expression).items()
    return {name: "" if value is None else str(value) for name, value in values}
