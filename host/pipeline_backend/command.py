"""A run of the command: its output (a Sink, or the csv_sink steps' files), its input, the
record for --resume, the workers of --workers, progress on stderr and the summary on stdout.
The only part of the runner that touches the process: the memory pool, the switch interval,
the signals that stop a live input, and standard output kept clear of Ray's messages.
"""

from __future__ import annotations

import argparse
import errno
import os
import sys
import threading
from collections.abc import Callable, Generator, Iterator
from contextlib import ExitStack, closing, contextmanager, redirect_stdout, suppress
from pathlib import Path
from typing import IO, TYPE_CHECKING, Any, NoReturn, TextIO, cast

import pyarrow as pa

from . import plot
from .config.formats import STDOUT
from .config.model import MAX_RESTARTS, Pipeline
from .engine.assembly import Observer, run_pipeline, sinks_for
from .engine.ops_engine import Run, StepFailed, Summary, check_outputs, written_note
from .errors import PROG, InputError, OutputError, PipelineError, counted
from .io.ahead import READER_SWITCH_INTERVAL
from .io.broker_source import open_subscription
from .io.files import key_files, parquet_keys
from .io.inputs import open_source
from .io.sinks import BrokerSink, FileSink, Sink
from .io.source import Source
from .resume.records import Recorder
from .resume.resuming import Resume, observer_of, read_written, resume_problem
from .stopping import stop_reason, stopped_by_signals

if TYPE_CHECKING:
    from . import scale

EXIT_FAILED = 1


def execute(
    args: argparse.Namespace, pipeline: Pipeline, usage_error: Callable[[str], NoReturn]
) -> int:
    """Runs the loaded pipeline as the options say; returns the exit status."""
    # Batches come and go at a steady pace; the C library's allocator gives their memory back
    # sooner than pyarrow's default one, which keeps what it once took.
    pa.set_memory_pool(pa.system_memory_pool())
    sys.setswitchinterval(READER_SWITCH_INTERVAL)
    run: Run | None = None
    sink: Sink | None = None
    try:
        problem = resume_problem(pipeline) if args.resume else None
        if problem is not None:
            usage_error(problem)
        sink = _sink_of(args, pipeline)
        run = Run(pipeline, sinks_for(pipeline, sink))
        return run_command(args, run, sink)
    except InputError as error:
        return _fail(f"{error}; {_written(run, sink)}", EXIT_FAILED)
    except PipelineError as error:
        return _fail(str(error), EXIT_FAILED)
    except KeyboardInterrupt as stop:  # Ctrl-C, or SIGTERM in the command (see stopping)
        reason, status = stop_reason(stop)
        note = f"; {_written(run, sink)}" if run is not None else ""
        return _fail(f"{reason}{note}", status)


def _written(run: Run | None, sink: Sink | None) -> str:
    """What the run's output holds so far: its Sink's rows, or the csv_sink steps' files."""
    if sink is not None:
        return sink.note()
    return written_note(run.written()) if run is not None else "nothing was written"


def _fail(message: str, status: int) -> int:
    if sys.stderr is not None:  # None: closed by the caller (2>&-)
        print(f"{PROG}: error: {message}", file=sys.stderr)
    return status


def _sink_of(args: argparse.Namespace, pipeline: Pipeline) -> Sink | None:
    """Where the rows go in place of the csv_sink steps' files: an output file or standard
    output, or a broker; None when the steps write their files."""
    if pipeline.output is not None:
        return BrokerSink(pipeline.output, pipeline.input)
    if pipeline.output_path is None:
        return None
    for flag, given in (
        ("--workers", args.workers),
        ("--resume", args.resume),
        ("--plot", args.plot),
    ):
        if given:
            raise PipelineError(
                f"{flag} goes with the csv_sink files, not with an output ({pipeline.output_path})"
            )
    if pipeline.output_path == STDOUT and args.row_stream is None:
        raise PipelineError("cannot write to standard output: it is closed (--output -)")
    destination = Path(pipeline.output_path)
    if pipeline.output_path != STDOUT and not args.overwrite:
        if destination.is_file() and destination.stat().st_size > 0:
            raise PipelineError(
                f"output file exists: {destination} (pass --overwrite to replace it)"
            )
    return FileSink(pipeline.output_path, args.row_stream, live=pipeline.input.stdin)


def run_command(args: argparse.Namespace, run: Run, sink: Sink | None) -> int:
    if sink is None:
        return _run_command(args, run, None)
    with ExitStack() as stack:
        if isinstance(sink, FileSink) and sink.to_stdout and not args.quiet:
            # The rows go to stdout: the summary goes to stderr.
            stack.enter_context(redirect_stdout(sys.stderr))
        try:
            status = _run_command(args, run, sink)
            sink.close(status == 0)
        except (StepFailed, InputError, OutputError) as error:
            with suppress(OutputError):
                sink.close(False)
            raise _sink_failure(sink, error) from None
        except BaseException:
            # A stop: the rows taken are written, the file closed whole.
            try:
                sink.close(False)
            except OutputError as error:
                raise _sink_failure(sink, error) from None
            raise
        print(sink.summary())
    return status


# Standard output gone (its reader left), full, or failing: as __main__ reports it.
_STDOUT_FAILURES = (errno.EPIPE, errno.ENOSPC, errno.EIO)


def _sink_failure(sink: Sink, error: PipelineError) -> Exception:
    """The failure of a run with a Sink, with the rows it wrote. Standard output that cannot be
    written to ends the command as it does when the summary cannot be printed (see
    __main__)."""
    if isinstance(error, OutputError) and isinstance(sink, FileSink) and sink.to_stdout:
        if error.errno in _STDOUT_FAILURES:
            return OSError(error.errno, os.strerror(error.errno))
    failure = error.failure if isinstance(error, StepFailed) else str(error)
    return PipelineError(f"{failure}; {sink.note()}")


def _run_command(args: argparse.Namespace, run: Run, sink: Sink | None) -> int:
    pipeline = run.pipeline
    plot_path = None
    if args.plot is not None:
        plot.require_matplotlib()
        if not pipeline.outputs:
            raise PipelineError(
                f"--plot: {pipeline.source} has no csv_sink step that writes a csv:// file"
            )
        plot_path = plot.prepare_destination(args.plot)
    check_outputs(pipeline, args.overwrite or args.resume)
    stdin = sys.stdin.buffer if sys.stdin is not None else None
    if args.workers is None:
        resume, first_row, start, stop = None, 1, None, None
        if args.resume:
            resume = Resume(pipeline, read_written(pipeline))
            if resume.written.rows:
                run.keep_outputs()
                stop = resume.written.kept.checkpoint.input_rows
            if resume.written.rows and resume.may_skip_ahead:
                first_row, start = resume.skip_ahead(parquet_keys(pipeline.input))
        recorder = None
        if resume_problem(pipeline) is None:
            recorder = Recorder(pipeline, stop)
            recorder.check()
        if sink is not None:
            sink.open()  # a broker is connected before the input is opened
        observer = observer_of(run, recorder, resume, start, first_row)
        with _opened(args, pipeline, stdin, first_row) as source:
            return _run(args, run, source, plot_path, None, resume, recorder, observer)
    # Imported here: Ray's workers are some 50 ms of modules that only --workers needs.
    from . import scale

    scale.check_keyed(pipeline, args.workers)
    source = open_source(pipeline.input, stdin)
    restarts = MAX_RESTARTS if args.max_restarts is None else args.max_restarts
    with (
        _quiet_stdout() as stdout,
        scale.ray_cluster(
            pipeline, args.workers, args.address, args.engine, standby=restarts > 0
        ) as cluster,
    ):
        stdout.open = True
        try:
            return _run(args, run, source, plot_path, cluster, restarts=restarts)
        finally:
            stdout.open = False


class _QuietWriter:
    """Standard output while Ray is in the process: Ray prints its diagnostics there (a dead
    raylet's error, for one) from threads of its own, and on leaving; they are not the command's
    output, whose failures are its one line on stderr. Only the main thread's writes while
    `open` reach the stream."""

    def __init__(self, stream: TextIO | None) -> None:
        self._stream = stream
        self.open = False

    def write(self, text: str) -> int:
        if self._stream is None:
            return len(text)
        if self.open and threading.current_thread() is threading.main_thread():
            return self._stream.write(text)
        return len(text)

    def __getattr__(self, name: str) -> Any:
        return getattr(self._stream, name)


@contextmanager
def _quiet_stdout() -> Iterator[_QuietWriter]:
    stream = sys.stdout
    if stream is None:  # a closed stdout: nothing to keep quiet
        yield _QuietWriter(None)
        return
    writer = _QuietWriter(stream)
    sys.stdout = cast(TextIO, writer)
    try:
        yield writer
    finally:
        sys.stdout = stream


@contextmanager
def _opened(
    args: argparse.Namespace, pipeline: Pipeline, stdin: IO[bytes] | None, first_row: int = 1
) -> Generator[Source]:
    """The run's input, closed at the end, and stopped by Ctrl-C and SIGTERM meanwhile when it
    is a live one that stops (see stopped_by_signals)."""
    if pipeline.input.mqtt is not None:
        source: Source = open_subscription(pipeline.input, args.max_messages, args.until)
    else:
        source = open_source(pipeline.input, stdin, first_row)
    with stopped_by_signals(source), closing(source):
        yield source


def _run(
    args: argparse.Namespace,
    run: Run,
    source: Source,
    plot_path: Path | None,
    cluster: scale.Cluster | None,
    resume: Resume | None = None,
    recorder: Recorder | None = None,
    observer: Observer | None = None,
    restarts: int = 0,
) -> int:
    pipeline = run.pipeline
    if pipeline.writes_nothing:
        # Refused once the input is open, so that a missing input is named first.
        raise PipelineError(
            f"{pipeline.source}: nothing to write: no csv_sink step names a file; add one, or "
            "give --output PATH"
        )
    show = not args.quiet and sys.stderr is not None and (args.progress or sys.stderr.isatty())
    with _progress(source, run, show) as advance:
        if cluster is None:
            summary = run_pipeline(run, source, args.engine, advance, observer)
        else:
            parts = key_files(source)  # files of one key each: the workers read them
            from . import scale  # here: see _run_command

            summary = scale.run_on_ray(cluster, run, source.batches(), advance, restarts, parts)
            source.skipped_nulls += summary.skipped_nulls  # of the files the workers read
        if advance is not None:
            advance()
    if resume is not None and recorder is not None:
        resume.check_end(recorder)
    if recorder is not None:
        recorder.finish()
    if resume is not None:
        path, rows = resume.written.path, resume.written.rows
        if rows and not summary.chunks:
            print(f"nothing to resume: {path} holds the whole run ({counted(rows, 'row')})")
            return 0
        print(f"resumed after the {counted(rows, 'row')} {path} held")

    # Rows published count in the summary's rows written as the run's sink took them.
    _print_summary(summary, source)
    if cluster is not None:
        reading = ", each reading its keys' files" if key_files(source) is not None else ""
        print(
            f"{len(cluster.actors)} workers{reading}; Ray start-up {cluster.startup:.3f} s "
            "(not in the time above)"
        )
        if summary.replaced:
            numbers = ", ".join(map(str, summary.replaced))
            print(
                f"{len(summary.replaced)} worker(s) replaced (worker {numbers}); recovery "
                f"{summary.recovery:.3f} s (in the time above)"
            )
    if plot_path is not None and summary.outputs:
        spec = pipeline.input
        title = plot.window_title(pipeline)
        plot.plot_rolling_mean(summary.outputs[0], plot_path, spec.key, spec.time, title)
        print(f"plot: {plot_path}")
    return 0


@contextmanager
def _progress(source: Source, run: Run, show: bool) -> Generator[Callable[[], None] | None]:
    """A progress bar on stderr of the input rows the run has done with, and their rate,
    advanced by calling what this yields; None when not shown. The rows read ahead of the work
    do not count. Over an input whose size is in bytes, the whole is reckoned from the bytes the
    rows done so far took."""
    if not show:
        yield None
        return
    from tqdm import tqdm  # only when shown: it takes a while to import

    total = source.size if source.unit == "rows" else None
    with tqdm(total=total, unit="rows", unit_scale=True, file=sys.stderr) as bar:
        mark = (0, 0)  # rows and bytes at the end of the last batch done with

        def advance() -> None:
            nonlocal mark
            done = run.processed + run.late.dropped
            while source.marks and source.marks[0][0] <= done:
                mark = source.marks.popleft()
            if source.unit != "rows" and source.size and mark[1] > 0:
                bar.total = max(done, round(mark[0] * source.size / mark[1]))
            bar.update(done - bar.n)

        yield advance
        # The whole input is done (a last chunk short of chunk_size included): its rows are known.
        bar.update(max(0, source.rows_read - bar.n))
        if source.unit != "rows" and bar.total is not None:
            bar.total = bar.n


_ENGINE_NOTES = {
    "batch": "batch (windows, figures and rows computed natively, a batch at a time)",
    "ops": "ops (every chunk through the ops)",
}


def _print_summary(summary: Summary, source: Source) -> None:
    rate = summary.samples_per_second
    keys = f"{counted(summary.keys, 'key')}, " if source.spec.key is not None else ""
    print(
        f"{counted(summary.chunks, 'chunk')}, {counted(summary.samples, 'sample')}, {keys}"
        f"{counted(summary.rows_written, 'row')} written in {summary.elapsed:.3f} s "
        f"({f'{rate:,.0f}' if rate is not None else '-'} samples/s)"
    )
    print(f"engine: {_ENGINE_NOTES[summary.engine]}")
    if summary.dropped:
        late = counted(summary.dropped, "late row")
        print(f"{late} dropped (their time went back within their key)")
    for line in source.summary_lines():
        print(line)
    for path in summary.outputs:
        print(f"csv: {path}")
