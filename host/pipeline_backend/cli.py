"""The pipeline-backend command line: a thin argparse layer over the runner's stages.

Data goes to the output files, the summary to stdout, progress and errors to stderr. Exit status:
0 done, 1 failed, 2 usage (from argparse), 130 interrupted (Ctrl-C), 143 terminated (SIGTERM).
"""

from __future__ import annotations

import argparse
import io
import json
import sys
from collections.abc import Callable, Generator, Iterator
from contextlib import ExitStack, closing, contextmanager, redirect_stdout
from pathlib import Path
from typing import IO, NoReturn

import pyarrow as pa

from . import plot
from ._host import ops
from .config.document import json_schema
from .config.durations import DURATION_HINT, parse_duration
from .config.formats import STDOUT, is_uri
from .config.load import load_pipeline, with_output
from .config.model import BROKER_SCHEMES, OP_KEYS, SINK_OP, Pipeline
from .engine import native_engine as batch
from .engine.chunking import Split, chunked, splitter
from .engine.ops_engine import Run, StepFailed, Summary, check_outputs, written_note
from .errors import InputError, PipelineError
from .io import mqtt
from .io.sources import (
    READER_SWITCH_INTERVAL,
    Source,
    key_files,
    open_source,
    parquet_keys,
    read_ahead,
)
from .io.writers import RowOutput
from .resume.records import Recorder
from .resume.resuming import Resume, before_rows, first_row_begins, read_written, resume_problem
from .scale import distributed
from .stopping import stop_reason

PROG = "pipeline-backend"
EXIT_FAILED = 1
ENGINES = ("auto", "ops")

EPILOG = """\
examples:
  pipeline-backend run examples/rolling_stats.toml --plot examples/out/rolling_stats.png
  tail -f sensor.csv | pipeline-backend run live.toml      (live.toml: input.path = "-")
  pipeline-backend run keyed.toml --workers 4              (keys spread over 4 processes)
  pipeline-backend run live.toml --output mqtt://localhost/stats
                          (live.toml: input.path = "mqtt://localhost/plant/+/temperature")
"""


class _Parser(argparse.ArgumentParser):
    """Usage errors in one line, as every other error."""

    def error(self, message: str) -> NoReturn:
        self.exit(2, f"{PROG}: error: {message} (see: {self.prog} --help)\n")


def build_parser() -> argparse.ArgumentParser:
    parser = _Parser(
        prog=PROG,
        description="Run pipelines of registered ops over a file or standard input.",
        epilog=EPILOG,
        formatter_class=argparse.RawDescriptionHelpFormatter,
    )
    parser.add_argument("--version", action="version", version=f"%(prog)s {_version()}")
    commands = parser.add_subparsers(dest="command", required=True)
    commands.add_parser(
        "ops",
        help="list the registered ops and the payload keys each reads",
        description="List the registered ops, each with the payload keys it reads (a|b: the "
        "names of one setting, the first present wins) and the keys it writes.",
    )
    commands.add_parser(
        "schema",
        help="print the JSON Schema of a pipeline file",
        description="Print the JSON Schema of a pipeline file on stdout, for editors that check "
        "a file as it is written: save it as pipeline.schema.json and start a pipeline file "
        "with the line  #:schema ./pipeline.schema.json",
    )
    run = commands.add_parser(
        "run",
        help="run a pipeline file",
        description="Run the steps of PIPELINE.toml on each chunk of its input.",
        epilog=EPILOG,
        formatter_class=argparse.RawDescriptionHelpFormatter,
    )
    run.add_argument("pipeline", type=Path, metavar="PIPELINE.toml")
    run.add_argument(
        "--output-dir",
        type=Path,
        metavar="DIR",
        help="where relative csv:// handles point (default: the pipeline file's directory)",
    )
    run.add_argument(
        "--output",
        metavar="PATH",
        help="write the rows of the pipeline's csv_sink step (or, with none, the rows it would "
        "write) to PATH in place of its CSV file, as Parquet, Arrow IPC (.arrow, .feather; "
        ".arrows: the stream format), JSON lines (.jsonl) or CSV by PATH's ending; - writes CSV "
        "to stdout and the summary to stderr; mqtt://HOST:PORT/PREFIX (or mqtts://) publishes "
        "each row of the csv_sink steps as a JSON object on PREFIX/KEY, and needs paho-mqtt: "
        "pip install 'pipeline-backend[mqtt]' (default: output in the pipeline file, else the "
        "csv_sink files)",
    )
    run.add_argument(
        "--plot",
        type=Path,
        metavar="OUT.png",
        help="plot the rolling mean ± 1 standard error from the first CSV the pipeline writes, "
        "one line per key (default: no plot)",
    )
    run.add_argument(
        "--overwrite",
        action="store_true",
        help="replace CSV outputs left by an earlier run, once there is a row to write "
        "(default: such a file is an error)",
    )
    run.add_argument(
        "--resume",
        action="store_true",
        help="continue a killed run: keep the rows its output holds, read the input again and "
        "append the rest, checking the last row of each key on the way; one csv_sink output, "
        "without --workers (default: start afresh)",
    )
    shown = run.add_mutually_exclusive_group()
    shown.add_argument(
        "--progress",
        action="store_true",
        help="show progress on stderr even when it is not a terminal (default: only on one)",
    )
    shown.add_argument(
        "-q",
        "--quiet",
        action="store_true",
        help="show neither the summary nor progress; errors still go to stderr",
    )
    run.add_argument(
        "--engine",
        choices=ENGINES,
        default="auto",
        help="auto: a FIFO step, an average step and csv_sink steps run natively a batch of "
        "the input at a time (the same rows, byte for byte), any other pipeline through the "
        "ops; ops: every chunk through the ops (default: auto)",
    )
    run.add_argument(
        "--max-messages",
        type=_positive,
        metavar="N",
        help="stop an mqtt:// input after N messages (default: run until Ctrl-C or SIGTERM)",
    )
    run.add_argument(
        "--until",
        type=_duration,
        metavar="DURATION",
        help='stop an mqtt:// input after DURATION, such as "30s", "1h30min" or "PT10M" (units '
        "ms, s, m or min, h, d; default: run until Ctrl-C or SIGTERM)",
    )
    run.add_argument(
        "--workers",
        type=_positive,
        metavar="N",
        help="run the keys on N Ray worker processes, of a local Ray that the command starts "
        "and stops, or of the cluster at --address; needs Ray: pip install "
        "'pipeline-backend[ray]' (default: run in this process)",
    )
    run.add_argument(
        "--address",
        metavar="ADDR",
        help="join the running Ray cluster at ADDR (its head's host:port) and place the "
        "--workers there (default: start a local Ray)",
    )
    run.add_argument(
        "--max-restarts",
        type=_whole,
        metavar="N",
        help="replace a worker that dies (killed, out of memory, its machine lost) up to N "
        "times a run, its keys' windows restored, no row lost or written twice; 0 ends the run "
        f"at the first (default: {distributed.MAX_RESTARTS})",
    )
    return parser


def _version() -> str:
    from . import __version__

    return str(__version__)


def list_ops() -> int:
    """The registered ops, each with the keys it reads and writes, on stdout."""
    for name in ops():
        reads, writes = OP_KEYS.get(name, ((), ()))
        if reads:
            print(f"{name}\n  reads:  {', '.join(reads)}\n  writes: {', '.join(writes)}")
        else:
            print(f"{name}\n  (registered by another module: its keys are its own)")
    return 0


def _positive(text: str) -> int:
    try:
        value = int(text)
    except ValueError:
        value = 0
    if value < 1:
        raise argparse.ArgumentTypeError(f"must be a whole number of at least 1, got {text!r}")
    return value


def _whole(text: str) -> int:
    try:
        value = int(text)
    except ValueError:
        value = -1
    if value < 0:
        raise argparse.ArgumentTypeError(f"must be a whole number of at least 0, got {text!r}")
    return value


def _duration(text: str) -> float:
    seconds = parse_duration(text)
    if seconds is None:
        raise argparse.ArgumentTypeError(f"must be {DURATION_HINT}, got {text!r}")
    return seconds


def main(argv: list[str] | None = None) -> int:
    parser = build_parser()
    args = parser.parse_args(argv)
    if args.command == "ops":
        return list_ops()
    if args.command == "schema":
        print(json.dumps(json_schema(), indent=2))
        return 0
    # Rows written to stdout (--output -) go to the stream the command was given, -q or not.
    args.row_stream = getattr(sys.stdout, "buffer", None)
    if args.quiet:
        with redirect_stdout(io.StringIO()):
            return _main(parser, args)
    return _main(parser, args)


def _main(parser: argparse.ArgumentParser, args: argparse.Namespace) -> int:
    if args.address is not None and args.workers is None:
        _usage_error(parser, "--address needs --workers N")
    if args.max_restarts is not None and args.workers is None:
        _usage_error(parser, "--max-restarts needs --workers N")
    if args.resume and (args.workers is not None or args.overwrite):
        _usage_error(parser, "--resume goes with neither --workers nor --overwrite")
    # Batches come and go at a steady pace; the C library's allocator gives their memory back
    # sooner than pyarrow's default one, which keeps what it once took.
    pa.set_memory_pool(pa.system_memory_pool())
    sys.setswitchinterval(READER_SWITCH_INTERVAL)
    run: Run | None = None
    try:
        # --output mqtt://... publishes the rows; any other --output writes them to a file.
        to_broker = args.output is not None and args.output.startswith(BROKER_SCHEMES)
        output = None if to_broker else args.output
        if output is not None and output != STDOUT and not is_uri(output):
            output = str(Path(output).absolute())
        pipeline = load_pipeline(args.pipeline, args.output_dir, output)
        problem = _broker_problem(args, pipeline, to_broker)
        if problem is not None:
            _usage_error(parser, problem)
        if to_broker:
            broker = mqtt.output_from_command_line(args.output, pipeline.output)
            pipeline = with_output(pipeline, broker)
        run = Run(pipeline)
        problem = resume_problem(run.pipeline) if args.resume else None
        if problem is not None:
            _usage_error(parser, problem)
        return run_command(args, run)
    except InputError as error:
        note = written_note(run.written()) if run is not None else "nothing was written"
        return _fail(f"{error}; {note}", EXIT_FAILED)
    except PipelineError as error:
        return _fail(str(error), EXIT_FAILED)
    except KeyboardInterrupt as stop:  # Ctrl-C, or SIGTERM in the command (see stopping)
        reason, status = stop_reason(stop)
        note = f"; {written_note(run.written())}" if run is not None else ""
        return _fail(f"{reason}{note}", status)


def _broker_problem(args: argparse.Namespace, pipeline: Pipeline, to_broker: bool) -> str | None:
    """Why the options do not go with the pipeline's broker input or output, or None."""
    live = pipeline.input.mqtt is not None
    if not live and (args.max_messages is not None or args.until is not None):
        return "--max-messages and --until stop an mqtt:// input; this pipeline reads a file"
    if args.workers is not None and (live or to_broker or pipeline.output):
        return "mqtt:// inputs and outputs run in one process: leave out --workers"
    if args.resume and (live or to_broker or pipeline.output):
        return "--resume reads an input file again into its CSV output: no mqtt:// input or output"
    return None


def _usage_error(parser: argparse.ArgumentParser, message: str) -> NoReturn:
    parser.exit(2, f"{PROG}: error: {message} (see: {PROG} run --help)\n")


def _fail(message: str, status: int) -> int:
    if sys.stderr is not None:  # None: closed by the caller (2>&-)
        print(f"{PROG}: error: {message}", file=sys.stderr)
    return status


def run_command(args: argparse.Namespace, run: Run) -> int:
    pipeline = run.pipeline
    if pipeline.output_path is None:
        return _run_command(args, run)
    for flag, given in (
        ("--workers", args.workers),
        ("--resume", args.resume),
        ("--plot", args.plot),
    ):
        if given:
            raise PipelineError(
                f"{flag} goes with the csv_sink files, not with an output ({pipeline.output_path})"
            )
    destination = Path(pipeline.output_path)
    if pipeline.output_path != STDOUT and not args.overwrite:
        if destination.is_file() and destination.stat().st_size > 0:
            raise PipelineError(
                f"output file exists: {destination} (pass --overwrite to replace it)"
            )
    rows = RowOutput(pipeline.output_path, args.row_stream, live=pipeline.input.stdin)
    run.sink = lambda step, row: rows.add(row)
    run.table_sink = rows.write_table
    with ExitStack() as stack:
        if pipeline.output_path == STDOUT and not args.quiet:
            # The rows go to stdout: the summary goes to stderr.
            stack.enter_context(redirect_stdout(sys.stderr))
        try:
            status = _run_command(args, run)
        except (StepFailed, InputError) as error:
            rows.close()
            failure = error.failure if isinstance(error, StepFailed) else str(error)
            raise PipelineError(
                f"{failure}; {rows.written} row(s) written to {pipeline.output_path}"
            ) from None
        finally:
            rows.close()
        print(f"output: {pipeline.output_path} ({rows.written} rows)")
    return status


def _run_command(args: argparse.Namespace, run: Run) -> int:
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
                run.started = True  # the file is kept, and appended to
                stop = resume.written.kept.checkpoint.input_rows
            if resume.written.rows and resume.may_skip_ahead:
                first_row, start = resume.skip_ahead(parquet_keys(pipeline.input))
        recorder = None
        if resume_problem(pipeline) is None:
            recorder = Recorder(pipeline, stop)
            recorder.check()
        if pipeline.output is not None:
            return _publish(args, run, plot_path)
        source = _open(args, pipeline, stdin, first_row)
        with closing(source):
            return _run(args, run, source, plot_path, None, resume, start, recorder, first_row)
    distributed.check_keyed(pipeline, args.workers)
    source = open_source(pipeline.input, stdin)
    restarts = distributed.MAX_RESTARTS if args.max_restarts is None else args.max_restarts
    with distributed.ray_cluster(
        pipeline, args.workers, args.address, args.engine, standby=restarts > 0
    ) as cluster:
        return _run(args, run, source, plot_path, cluster, restarts=restarts)


def _open(
    args: argparse.Namespace, pipeline: Pipeline, stdin: IO[bytes] | None, first_row: int = 1
) -> Source:
    if pipeline.input.mqtt is not None:
        return mqtt.open_subscription(pipeline.input, args.max_messages, args.until)
    return open_source(pipeline.input, stdin, first_row)


def _publish(args: argparse.Namespace, run: Run, plot_path: Path | None) -> int:
    """A run whose rows go to a broker: connected before the input is opened, and closed once
    the broker has acknowledged every row."""
    assert run.pipeline.output is not None
    publisher = mqtt.Publisher(run.pipeline.output, run.pipeline.input.key)
    publisher.open()
    run.sink = publisher
    pipeline = run.pipeline
    if pipeline.input.mqtt is not None and sum(s.op == SINK_OP for s in pipeline.steps) == 1:
        # The batch path's columns, when it runs the pipeline (one row for each of its rows, as
        # one csv_sink step gives): an mqtt:// input's are those write_columns publishes as the
        # ops' rows are.
        run.columns_sink = publisher.write_columns
    status = 1
    try:
        stdin = sys.stdin.buffer if sys.stdin is not None else None
        source = _open(args, run.pipeline, stdin)
        with closing(source):
            status = _run(args, run, source, plot_path, None, published=publisher)
    finally:
        publisher.close(wait=status == 0)
    print(f"mqtt: {publisher.published} rows published to {publisher.broker.url}/KEY")
    return status


def _run(
    args: argparse.Namespace,
    run: Run,
    source: Source,
    plot_path: Path | None,
    cluster: distributed.Cluster | None,
    resume: Resume | None = None,
    start: dict[str | None, int] | None = None,
    recorder: Recorder | None = None,
    first_row: int = 1,
    published: mqtt.Publisher | None = None,
    restarts: int = 0,
) -> int:
    pipeline = run.pipeline
    show = not args.quiet and sys.stderr is not None and (args.progress or sys.stderr.isatty())
    # Each key's samples before the first row read, with the row of the last left unknown: it
    # orders only a last chunk that was written already.
    counts = {key: (count, 0) for key, count in (start or {}).items()}
    with _progress(source, run, show) as advance:
        if cluster is None:
            batches = source.batches()
            if recorder is not None:
                # The rows a resumed run skips count in what the run read too.
                batches = recorder.batches(batches, first_row)
            # Rows written to an --output file take the batch path's tables (running.Run.
            # table_sink), rows published from a live input to a broker its columns (columns_
            # sink); other rows published go through the ops' sink (running.RowSink).
            native = args.engine == "auto"
            taken = run.table_sink is not None or run.columns_sink is not None
            native = native and (run.sink is None or taken)
            plan = batch.plan_of(pipeline) if native else None
            splits: Iterator[Split] = map(splitter(pipeline, plan is not None), batches)
            if source.is_file:
                splits = read_ahead(splits)
            if recorder is not None:
                splits = recorder.watch(splits)
            if plan is not None:
                begin = first_row_begins(run, recorder, resume) if resume is not None else None
                engine = batch.BatchRun(run, plan, recorder, resume, start, begin)
                try:
                    summary = engine.run_all(splits, run.late, advance)
                finally:
                    getattr(splits, "close", lambda: None)()  # stops the reader's thread
            else:
                written = before_rows(run, recorder, resume) if recorder or resume else None
                with closing(chunked(splits, pipeline.chunk_size, run.late, counts)) as chunks:
                    summary = run.run(chunks, advance, written)
        else:
            parts = key_files(source)  # files of one key each: the workers read them
            summary = distributed.run_on_ray(
                cluster, run, source.batches(), advance, restarts, parts
            )
        if advance is not None:
            advance()
    if resume is not None and recorder is not None:
        resume.check_end(recorder)
    if recorder is not None:
        recorder.finish()
    if resume is not None:
        path, rows = resume.written.path, resume.written.rows
        if rows and not summary.chunks:
            print(f"nothing to resume: {path} holds the whole run ({rows} rows)")
            return 0
        print(f"resumed after the {rows} rows {path} held")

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
    keys = f"{summary.keys} keys, " if source.spec.key is not None else ""
    print(
        f"{summary.chunks} chunks, {summary.samples} samples, {keys}"
        f"{summary.rows_written} rows written in {summary.elapsed:.3f} s "
        f"({f'{rate:,.0f}' if rate is not None else '-'} samples/s)"
    )
    print(f"engine: {_ENGINE_NOTES[summary.engine]}")
    if summary.dropped:
        print(f"{summary.dropped} late rows dropped (their time went back within their key)")
    if isinstance(source, mqtt.Subscription):
        for line in source.summary_lines():
            print(line)
    if source.unended:
        print("1 last line dropped: standard input ended in the middle of it (no line end)")
    for path in summary.outputs:
        print(f"csv: {path}")
