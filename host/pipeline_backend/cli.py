"""The pipeline-backend command line: a thin argparse layer over the runner's stages (see
command for a run itself).

Data goes to the output files, the summary to stdout, progress and errors to stderr. Exit status:
0 done, 1 failed, 2 usage (from argparse), 130 interrupted (Ctrl-C), 143 terminated (SIGTERM).
"""

from __future__ import annotations

import argparse
import io
import json
import sys
from contextlib import redirect_stdout
from pathlib import Path
from typing import NoReturn

from ._host import ops
from .config.broker import output_from_command_line
from .config.document import json_schema
from .config.durations import DURATION_HINT, parse_duration
from .config.formats import STDOUT, is_uri
from .config.load import load_pipeline, with_output
from .config.model import BROKER_SCHEMES, ENGINES, MAX_RESTARTS, OP_KEYS, Pipeline
from .errors import PROG, PipelineError
from .stopping import stop_reason

EXIT_FAILED = 1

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
        f"at the first (default: {MAX_RESTARTS})",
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
            broker = output_from_command_line(args.output, pipeline.output)
            pipeline = with_output(pipeline, broker)
    except PipelineError as error:
        return _fail(str(error), EXIT_FAILED)
    except KeyboardInterrupt as stop:  # Ctrl-C, or SIGTERM in the command (see stopping)
        return _fail(*stop_reason(stop))
    # Imported once the pipeline is loaded: the runner's modules import pyarrow and numpy, some
    # 0.4 s that --help, the schema and a pipeline file that does not load go without.
    from .command import execute

    return execute(args, pipeline, lambda problem: _usage_error(parser, problem))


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
