"""What a run read and wrote, recorded beside its output, so that --resume can tell that a file is
this run's and that the input it read is unchanged before it changes anything.

A run that --resume can continue (an input file, one csv_sink output OUT) writes OUT.resume as it
goes: a line naming the format, a line with a digest of the pipeline's settings, the output's
header line once it is written, then one checkpoint line each time the rows of a batch of input
are all written:

    INPUT_ROWS INPUT_DIGEST ROWS BYTES OUTPUT_DIGEST

the input rows read so far and a digest of them (see InputDigest), and the rows and bytes of OUT
then with a digest of those bytes (the same fast hash). A run that finishes adds a last line in
the same form, marked "end". A checkpoint is written after the rows it counts, so a kill leaves
OUT holding at least what the last checkpoint says; a line cut short by a kill is not read.
"""

from __future__ import annotations

import hashlib
import json
from collections.abc import Iterator
from dataclasses import dataclass
from pathlib import Path

from .. import _batch
from ..config.model import HANDLE_KEYS, Pipeline
from ..config.paths import clear, path_problem, record_path
from ..engine.chunking import Split
from ..errors import PipelineError
from ..io.inputs import open_source
from ..io.source import Batch
from .digests import InputDigest, digested, first_rows, parquet_groups

# The first line of a record; an earlier version's names an earlier number.
FORMAT_START = "pipeline-backend resume record "
FORMAT_LINE = FORMAT_START + "2"
RERUN = "rerun with --overwrite to start over"
END = "end"
HEADER = "header"


def fingerprint(pipeline: Pipeline) -> str:
    """A digest of what a pipeline's rows depend on: the chunk size, the input's columns and
    every step's op and keys (the names of the output and of the buffers aside)."""
    spec = pipeline.input
    names = (*HANDLE_KEYS, "fifoId")
    steps = [
        [step.op, {k: v for k, v in step.keys.items() if k not in names}, step.window_seconds]
        for step in pipeline.steps
    ]
    settings = [
        pipeline.chunk_size,
        spec.format,
        spec.column,
        spec.key,
        spec.time,
        spec.late,
        steps,
    ]
    text = json.dumps(settings, sort_keys=True, default=repr)
    return hashlib.sha256(text.encode()).hexdigest()


@dataclass(frozen=True)
class Checkpoint:
    """A line of the record: the input read and the output written when it was made."""

    input_rows: int
    input_digest: str
    rows: int
    size: int
    output_digest: str
    end: bool = False

    def line(self) -> str:
        fields = [self.input_rows, self.input_digest, self.rows, self.size, self.output_digest]
        return " ".join(([END] if self.end else []) + [str(field) for field in fields]) + "\n"


def digest_of(data: bytes | memoryview) -> _batch.Digest:
    """The native digest of some bytes, which more may extend."""
    digest = _batch.Digest()
    digest.update(data)
    return digest


def text_of(digest: _batch.Digest) -> str:
    return f"{digest.value():016x}"


START = Checkpoint(0, "", 0, 0, text_of(_batch.Digest()))


@dataclass(frozen=True)
class Record:
    """What a record says: the output's header line, once written, and its checkpoints, the
    start first."""

    header: bytes | None
    checkpoints: list[Checkpoint]

    def text(self, pipeline: Pipeline, upto: int) -> str:
        """The record's text up to its checkpoint `upto` (an index into checkpoints)."""
        first = 1 if self.header is None else 2  # the checkpoints written as such
        lines = [FORMAT_LINE, f"pipeline {fingerprint(pipeline)}"]
        if self.header is not None:
            lines.append(f"{HEADER} {self.header.hex()}")
        return "".join(line + "\n" for line in lines) + "".join(
            checkpoint.line() for checkpoint in self.checkpoints[first : upto + 1]
        )


def read_record(pipeline: Pipeline, output: Path) -> Record | None:
    """The record beside `output`; None when there is none, or it is empty. Raises
    PipelineError for a record of another pipeline or one that is not a record."""
    path = record_path(output)
    try:
        text = path.read_bytes().decode("utf-8")
    except FileNotFoundError:
        return None
    except UnicodeDecodeError:
        raise PipelineError(
            f"{output}: {path.name} beside it is not a record of a run; {RERUN}"
        ) from None
    except OSError as error:
        raise PipelineError(f"cannot read {path}: {error.strerror or error}") from None
    # A last line without its end was cut short by a kill: it never counted.
    lines = text.split("\n")[:-1]
    if not lines and not FORMAT_LINE.startswith(text):
        raise PipelineError(f"{output}: {path.name} beside it is not a record of a run; {RERUN}")
    if not lines:
        return None
    if lines[0] != FORMAT_LINE:
        if lines[0].startswith(FORMAT_START):
            raise PipelineError(
                f"{output}: {path.name} beside it was written by another version of "
                f"pipeline-backend, whose record this one cannot check; {RERUN}"
            )
        raise PipelineError(f"{output}: {path.name} beside it is not a record of a run; {RERUN}")
    if len(lines) < 2 or lines[1] != f"pipeline {fingerprint(pipeline)}":
        raise PipelineError(
            f"{output}: the pipeline's settings differ: the input or the pipeline changed since "
            f"the run that wrote it; {RERUN}"
        )
    header = None
    checkpoints = [START]
    for number, line in enumerate(lines[2:], 3):
        fields = line.split()
        end = bool(fields) and fields[0] == END
        try:
            if fields[0] == HEADER and header is None and len(checkpoints) == 1:
                header = bytes.fromhex(fields[1])
                digest = text_of(digest_of(header))
                checkpoints.append(Checkpoint(0, "", 0, len(header), digest))
                continue
            rows_read, digest, rows, size, written = fields[int(end) :]
            checkpoints.append(
                Checkpoint(int(rows_read), digest, int(rows), int(size), written, end)
            )
        except (ValueError, IndexError):
            raise PipelineError(f"{path}, line {number}: not a checkpoint; {RERUN}") from None
    return Record(header, checkpoints)


@dataclass(frozen=True)
class Kept:
    """What --resume keeps of a killed run's output: its bytes up to a checkpoint."""

    record: Record
    at: int  # the checkpoint's index in the record
    data: bytes  # the output's bytes up to it

    @property
    def checkpoint(self) -> Checkpoint:
        return self.record.checkpoints[self.at]


NOTHING = Kept(Record(None, [START]), 0, b"")


def kept_part(pipeline: Pipeline, output: Path, data: bytes) -> Kept:
    """The part of `data`, the output's bytes, that its record vouches for: up to its last
    checkpoint that the bytes reach, whose digest they must match. Changes nothing; raises
    PipelineError when the file is not what the run recorded."""
    record = read_record(pipeline, output)
    if not data:
        return NOTHING if record is None else Kept(record, 0, b"")
    name = record_path(output).name
    if record is None:
        raise PipelineError(
            f"{output}: no record of the run that wrote it ({name} is missing or empty), so it "
            f"cannot be resumed; {RERUN}"
        )
    at = max(i for i, checkpoint in enumerate(record.checkpoints) if checkpoint.size <= len(data))
    checkpoint = record.checkpoints[at]
    header = record.header
    if at == 0 and header is None:
        # Killed after the record began and before the header line was noted: the record's
        # settings are this run's, and it vouches for none of the output's bytes.
        return Kept(record, 0, b"")
    if at == 0 and header is not None and not (header.startswith(data) or data.startswith(header)):
        # Not the start of the run's header line.
        raise PipelineError(
            f"{output}: its bytes are not those the run that wrote it recorded in {name}; {RERUN}"
        )
    if text_of(digest_of(memoryview(data)[: checkpoint.size])) != checkpoint.output_digest:
        raise PipelineError(
            f"{output}: its first {checkpoint.size} bytes are not those the run that wrote it "
            f"recorded in {name}; {RERUN}"
        )
    if checkpoint.end and len(data) > checkpoint.size:
        raise PipelineError(
            f"{output}: holds {len(data) - checkpoint.size} bytes more than the run that wrote "
            f"it, which had finished; {RERUN}"
        )
    return Kept(record, at, data[: checkpoint.size])


class Recorder:
    """Writes the record of a run beside its output, as the run goes."""

    def __init__(self, pipeline: Pipeline, stop: int | None = None) -> None:
        self.pipeline = pipeline
        self.output = pipeline.outputs[0]
        self.path = record_path(self.output)
        self.digest = InputDigest(parquet_groups(pipeline.input))
        self.marks: dict[int, str] = {}  # input digests by rows read, filled by `digested`
        self.stop = stop
        self.rows = 0  # the output's rows
        self._size = 0  # the output's bytes that _written holds
        self._written = _batch.Digest()
        self._batch_end: int | None = None
        self._begun = False
        self._header: bytes | None = None
        self._kept_rows = 0
        self._text: str | None = None  # the record's start, till it is written

    def check(self) -> None:
        """Refuses to start when the record's place holds something that is not a record."""
        problem = path_problem(self.path)
        if problem is not None:
            raise PipelineError(
                f"{self.path}: the record of {self.output} goes there, but {problem}"
            )
        try:
            with self.path.open("rb") as stream:
                head = stream.read(len(FORMAT_START))
        except (FileNotFoundError, IsADirectoryError, NotADirectoryError):
            return
        except OSError as error:
            raise PipelineError(f"cannot read {self.path}: {error.strerror or error}") from None
        # A record of any version is the run's to replace.
        if head and head != FORMAT_START.encode():
            raise PipelineError(
                f"{self.path}: the record of {self.output} goes there, but it holds something "
                "else; move it away"
            )

    def batches(self, batches: Iterator[Batch], first_row: int = 1) -> Iterator[Batch]:
        """The batches, digested as they pass (on whatever thread reads them), from input row
        `first_row`: the rows before it, which a resumed run skips, are digested only."""
        if first_row > 1:
            self.digest.skip_groups(first_row - 1)
            if self.digest.rows < first_row - 1:
                rest = open_source(self.pipeline.input, None, self.digest.rows + 1).batches()
                skipped = first_rows(rest, first_row - 1 - self.digest.rows)
                for _ in digested(skipped, self.digest, self.marks, self.stop):
                    pass
            if self.stop == self.digest.rows:
                self.marks[self.stop] = self.digest.hexdigest()
        yield from digested(batches, self.digest, self.marks, self.stop)

    def watch(self, splits: Iterator[Split]) -> Iterator[Split]:
        """The split batches; once the chunks of one are all run, a checkpoint."""
        for item in splits:
            if self._batch_end is not None:
                self._checkpoint(self._batch_end)
            self._batch_end = item.batch.first_row + len(item.batch.values) - 1
            yield item

    def begin(self, kept: Kept | None) -> None:
        """Starts the record, just before the first row is written: afresh, or from the
        checkpoint a resumed run goes on from. The file is written once that row is (a sink
        that fails at once fails as it would without a record); till then, the record there
        still matches what the output holds, or holds less."""
        self._begun = True
        if kept is None:
            kept = NOTHING
        self._header = kept.record.header
        self.rows = self._kept_rows = kept.checkpoint.rows
        self._size = kept.checkpoint.size
        self._written = digest_of(kept.data)
        self._text = kept.record.text(self.pipeline, kept.at)

    def row(self) -> None:
        """Counts a row about to be written; once the first is, starts the record's file."""
        if self.rows > self._kept_rows:
            self._start()
        self.rows += 1

    def writing(self, rows: int) -> None:
        """Before rows are written many at once (the batch path): the record's start goes out
        first, so no output of the run is ever without a record."""
        if not self._begun:
            self.begin(None)
        if rows and self._text is not None:
            try:
                _replace(self.path, self._text.encode())
            except PipelineError:
                return  # the output's own failure says more; wrote() tries again after it
            self._text = None

    def wrote(self, rows: int) -> None:
        """Counts rows written many at once; the record's start, if not out yet, and the
        header line follow them."""
        self.rows += rows
        if rows:
            self._start()

    def _start(self) -> None:
        """Writes the record's start, and then the output's header line once, if not yet."""
        if self._text is not None:
            _replace(self.path, self._text.encode())
            self._text = None
        if self._header is None:
            self._note_header()

    def _note_header(self) -> None:
        """Records the output's first line, so that a resumed run can tell one cut short."""
        with self.output.open("rb") as stream:
            line = stream.readline()
        if line.endswith(b"\n"):
            self._header = line
            _append(self.path, f"{HEADER} {line.hex()}\n")

    def finish(self) -> None:
        """The last checkpoint, once every row is written."""
        if self._begun:
            self._checkpoint(self.digest.rows, end=True)

    def _checkpoint(self, input_rows: int, end: bool = False) -> None:
        digest = self.marks.get(input_rows)
        for row in list(self.marks):  # the reader's thread adds to it meanwhile
            if row <= input_rows and row != self.stop:
                self.marks.pop(row, None)
        if not self._begun or digest is None:
            return
        size = self.output.stat().st_size
        with self.output.open("rb") as stream:
            stream.seek(self._size)
            added = stream.read(size - self._size)
        self._start()
        self._written.update(added)
        self._size = size
        checkpoint = Checkpoint(input_rows, digest, self.rows, size, text_of(self._written), end)
        _append(self.path, checkpoint.line())


def _replace(path: Path, data: bytes) -> None:
    """Writes `data` over a file of ours, truncated in place; its folder is made as csv_sink
    makes the output's."""
    problem = clear(path)
    if problem is not None:
        raise PipelineError(problem)
    try:
        path.parent.mkdir(parents=True, exist_ok=True)
    except OSError as error:
        raise PipelineError(f"cannot write {path}: {error.strerror or error}") from None
    _append(path, data.decode())


def _append(path: Path, text: str) -> None:
    try:
        with path.open("a", encoding="utf-8") as stream:
            stream.write(text)
    except OSError as error:
        raise PipelineError(f"cannot write {path}: {error.strerror or error}") from None
