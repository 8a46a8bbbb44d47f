"""Resuming a killed run: the rows it wrote are kept, the input is read again from the start, and
the run goes on from the first chunk it had not written, to the file an uninterrupted run writes.

A row is a pure function of its chunk and of what the key's FIFO buffers held before it, and rows
are written in stream order, so a killed run's output is a prefix of the whole run's. Resuming
computes no figure of the chunks already written: their samples go into the run's own window
state (engine.windows.OpsWindows: the FIFO steps alone run), each key's last written chunk is
run again and its row checked against the file (a mismatch means the input or the pipeline
changed), then every later chunk is written as the run would have.

What is kept is what the run's record (records.py) vouches for: the output up to the last
checkpoint its bytes reach. Nothing is changed until the record, the kept rows and the input
rows up to the checkpoint are checked; then, before the first row is written, the output is cut
back to the checkpoint.
"""

from __future__ import annotations

import csv
import io
import tempfile
from collections.abc import Callable, Iterator, Mapping
from dataclasses import dataclass, field
from pathlib import Path
from typing import Any

import numpy as np
import pyarrow as pa

from ..config.model import SAMPLE_COLUMN, SINK_OP, Pipeline, Step
from ..engine.assembly import Observer
from ..engine.chunking import Chunk
from ..engine.ops_engine import Run, render_row, run_chunk
from ..engine.windows import OpsWindows
from ..errors import PipelineError, counted, one_line
from ..io.arrays import as_numpy
from .records import NOTHING, RERUN, Kept, Recorder, kept_part


def resume_problem(pipeline: Pipeline) -> str | None:
    """Why --resume cannot continue this pipeline's runs, or None."""
    if pipeline.output_path is not None:
        return f"--resume continues the CSV file of a csv_sink step, not {pipeline.output_path}"
    if pipeline.input.stdin:
        return "--resume needs an input file: standard input cannot be read again"
    if pipeline.input.mqtt is not None:
        return "--resume needs an input file: a broker's messages cannot be read again"
    if pipeline.input.nulls == "skip":
        # The record counts the rows the run took, which the rows skipped would put out of step
        # with the input's.
        return '--resume reads every row of the input: it cannot go with nulls = "skip"'
    sinks = [step for step in pipeline.steps if step.op == SINK_OP]
    if len(sinks) != 1 or len(pipeline.outputs) != 1:
        return "--resume needs a pipeline with exactly one csv_sink step writing a csv:// file"
    return None


@dataclass(frozen=True)
class Written:
    """What a killed run left in its output that a resumed run keeps."""

    path: Path
    rows: int
    header: list[str]
    last: dict[str | None, list[str]]  # each key's last row, as the csv module reads it
    kept: Kept = NOTHING


def read_written(pipeline: Pipeline) -> Written:
    """The output's rows up to the last checkpoint of its record that it holds whole (the rows
    after it are written again). Changes nothing; raises PipelineError when the file is not
    what the run that wrote it recorded, or cannot be the output of this pipeline."""
    path = pipeline.outputs[0]
    try:
        data = path.read_bytes()
    except FileNotFoundError:
        return Written(path, 0, [], {})
    except OSError as error:
        raise PipelineError(f"cannot read {path}: {error.strerror or error}") from None
    kept = kept_part(pipeline, path, data)
    try:
        lines = list(csv.reader(io.StringIO(kept.data.decode("utf-8"), newline="")))
    except (UnicodeDecodeError, csv.Error) as error:
        raise PipelineError(
            f"{path}: not a CSV file of this run: {one_line(error)}; {RERUN}"
        ) from None
    if len(lines) <= 1:
        return Written(path, 0, [], {}, kept)
    keyed = pipeline.input.key is not None
    at = int(keyed)
    if lines[0][at : at + 1] != [SAMPLE_COLUMN] or len(lines) - 1 != kept.checkpoint.rows:
        raise PipelineError(f"{path}: not an output of {pipeline.source}; {RERUN}")
    last: dict[str | None, list[str]] = {}
    for number, row in enumerate(lines[1:], 2):
        if len(row) != len(lines[0]) or not (row[at].isascii() and row[at].isdigit()):
            raise PipelineError(f"{path}, line {number}: not a row of {pipeline.source}; {RERUN}")
        last[row[0] if keyed else None] = row
    return Written(path, len(lines) - 1, lines[0], last, kept)


@dataclass
class Resume:
    """Tells the chunks a killed run wrote from the rest, and readies the FIFO buffers."""

    pipeline: Pipeline
    written: Written
    _unchecked: set[str | None] = field(default_factory=set)
    _count: int = 0  # samples the widest window by count needs
    _read_checked: bool = False

    def __post_init__(self) -> None:
        self._unchecked = set(self.written.last)
        self._count = self.pipeline.widest_windows()[0]

    @property
    def may_skip_ahead(self) -> bool:
        """Whether the input may be read from part way (see skip_ahead): a keyed Parquet input
        and windows by count only."""
        spec = self.pipeline.input
        one_file = spec.path is not None and spec.path.is_file()
        return (
            one_file
            and spec.format == "parquet"
            and spec.key is not None
            and not self.pipeline.timed
        )

    def done(self, chunk: Chunk, windows: OpsWindows) -> bool:
        """Whether the chunk was written already: only its FIFO steps run, on the run's
        `windows`. The key's last written chunk is run again and checked against the file;
        raises PipelineError when its row differs."""
        row = self.written.last.get(chunk.key)
        last = int(row[1 if self.pipeline.input.key is not None else 0]) if row else 0
        if chunk.sample > last:
            if chunk.key in self._unchecked:
                raise self.changed(chunk.key, f"no chunk ends at its sample {last}")
            return False
        if chunk.sample < last:
            windows.add(chunk)
            return True
        rows: list[tuple[Step, dict[str, Any]]] = []
        run_chunk(self.pipeline, chunk, windows, lambda step, made: rows.append((step, made)))
        # csv_sink writes the row again to a file of its own, to be read back as the file has it.
        with tempfile.TemporaryDirectory(prefix="pipeline-resume-") as scratch:
            step, made = rows[0]
            header, again = render_row(self.pipeline, step, made, Path(scratch) / "row.csv")
        if header != self.written.header:
            raise self.changed(None, "its header differs")
        if again != row:
            raise self.changed(chunk.key, f"its row for sample {last} differs")
        self._unchecked.discard(chunk.key)
        return True

    def last_sample(self, key: str | None) -> int:
        """The sample of the key's last chunk that the output holds; 0 for none."""
        row = self.written.last.get(key)
        return int(row[1 if self.pipeline.input.key is not None else 0]) if row else 0

    def check_row(self, key: str | None, header: list[str], row: list[str]) -> None:
        """Checks the header and the row made again of the key's last kept chunk against the
        file's (the batch path's form of done()); raises PipelineError when they differ."""
        if header != self.written.header:
            raise self.changed(None, "its header differs")
        if row != self.written.last.get(key):
            raise self.changed(key, f"its row for sample {self.last_sample(key)} differs")
        self._unchecked.discard(key)

    def skip_ahead(
        self, key_batches: Iterator[tuple[pa.DictionaryArray, bool]]
    ) -> tuple[int, dict[str | None, int]]:
        """The first input row to read and each key's samples before it, from a read of
        `key_batches`, the key column (see files.parquet_keys): a read from there still holds
        each key's last written chunk and the samples its windows need before it (whole chunks
        of them), and every chunk not written. The row begins a row group, so that the rows
        before it count in the record's digest by their stored bytes alone, and none is decoded
        twice. Only for windows by count."""
        size = self.pipeline.chunk_size
        sample_at = 1 if self.pipeline.input.key is not None else 0
        # Samples of each written key that may go unread: whole chunks, before the window that
        # its last written chunk needs.
        unread = {
            key: max(0, (int(row[sample_at]) - size - self._count) // size * size)
            for key, row in self.written.last.items()
        }
        return _first_needed(key_batches, unread)

    def check_read(self, recorder: Recorder, at_end: bool = False) -> None:
        """Raises PipelineError unless every key's last kept row was checked and the input rows
        read up to the kept checkpoint are those the killed run read; at the end of the input,
        also when a run that had finished read fewer rows. Called before the first row is
        written, or at the end when there is none."""
        if self._unchecked:
            key = sorted(self._unchecked, key=str)[0]
            raise self.changed(key, "the input has no such key, or fewer samples of it")
        self._read_checked = True
        checkpoint = self.written.kept.checkpoint
        rows = checkpoint.input_rows
        if rows and recorder.marks.get(rows) != checkpoint.input_digest:
            raise self.changed(None, f"input rows 1-{rows} are not those the run read")
        if at_end and checkpoint.end and recorder.digest.rows != rows:
            raise self.changed(
                None, f"the input has {counted(recorder.digest.rows, 'row')}; the run read {rows}"
            )

    def check_end(self, recorder: Recorder) -> None:
        """At the end of the input: check_read, unless a row was written (it ran then)."""
        if not self._read_checked:
            self.check_read(recorder, at_end=True)

    def keep(self) -> None:
        """Cuts the output back to what is kept: the rows after it are written again."""
        if self.written.rows:
            with self.written.path.open("r+b") as stream:
                stream.truncate(self.written.kept.checkpoint.size)

    def changed(self, key: str | None, what: str) -> PipelineError:
        where = "" if key is None else f"key {key!r}: "
        return PipelineError(
            f"{self.written.path}: {where}{what}: the input or the pipeline changed since the "
            f"run that wrote it; {RERUN}"
        )


def _first_needed(
    key_batches: Iterator[tuple[pa.DictionaryArray, bool]], unread: Mapping[str | None, int]
) -> tuple[int, dict[str | None, int]]:
    """The first row of the row group that holds the first row at which a key has more samples
    than `unread` allows it to skip (a key not in it: its first sample), and each key's samples
    before that row. Each batch of `key_batches` says whether it begins a row group."""
    seen: dict[str | None, int] = {}
    first = None
    # The row and the keys' samples before it where the group of the first row begins.
    group: tuple[int, dict[str | None, int]] = (1, {})
    at_first = group
    waiting = set(unread)
    row = 1
    for keys, starts_group in key_batches:
        if starts_group:
            group = (row, dict(seen))
        codes = as_numpy(keys.indices.cast(pa.int32()), np.int32)
        names = keys.dictionary.to_pylist()
        for code, count in enumerate(np.bincount(codes, minlength=len(names)).tolist()):
            name = names[code]
            before = seen.get(name, 0)
            seen[name] = before + count
            allowed = unread.get(name, 0)
            if count and before <= allowed < before + count:
                at = row + int(np.flatnonzero(codes == code)[allowed - before])
                if first is None or at < first:
                    first, at_first = at, group
                waiting.discard(name)
        row += len(keys)
        if not waiting:
            break
    if first is None:
        return row, seen
    start_row, start = at_first
    return start_row, {key: count for key, count in start.items() if count}


def before_rows(
    run: Run, recorder: Recorder | None, resume: Resume | None
) -> Callable[[Chunk], bool]:
    """What Run.run asks of each chunk: whether a killed run wrote it already. Before the first
    row this run writes, a resumed run checks what it read and cuts the output back to what it
    keeps, and the record begins: so a refusal leaves every file as it was."""
    begun = False
    begin = first_row_begins(run, recorder, resume)

    def written(chunk: Chunk) -> bool:
        nonlocal begun
        if resume is not None and resume.done(chunk, run.windows):
            return True
        if not begun:
            begin()
            begun = True
        if recorder is not None:
            recorder.row()
        return False

    return written


def first_row_begins(
    run: Run, recorder: Recorder | None, resume: Resume | None
) -> Callable[[], None]:
    """What runs just before the first row a run writes: a resumed run checks what it read and
    cuts the output back to what it keeps; then the outputs are cleared (unless kept) and the
    record begins. So a refusal leaves every file as it was."""

    def begin() -> None:
        if resume is not None and recorder is not None:
            resume.check_read(recorder)
            resume.keep()
        run.start()
        if recorder is not None:
            recorder.begin(resume.written.kept if resume and resume.written.rows else None)

    return begin


def observer_of(
    run: Run,
    recorder: Recorder | None,
    resume: Resume | None,
    start: dict[str | None, int] | None,
    first_row: int,
) -> Observer:
    """What the record of --resume and a resumed run add to the engines: the record counts and
    digests what is read and written, and a resumed run skips what the output holds."""
    if recorder is None and resume is None:
        return Observer()
    return Observer(
        batches=(lambda batches: recorder.batches(batches, first_row)) if recorder else None,
        splits=recorder.watch if recorder is not None else None,
        record=recorder,
        resume=resume,
        start=dict(start or {}),
        before_first_row=first_row_begins(run, recorder, resume) if resume is not None else None,
        written=before_rows(run, recorder, resume),
    )
