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
from dataclasses import fields
from pathlib import Path
from typing import Any, NoReturn

from ._host import ops
from .config.broker import output_from_command_line
from .config.document import json_schema
from .config.durations import DURATION_HINT, parse_duration
from .config.formats import STDIN_PATH, STDOUT, is_uri
from .config.load import check_pipeline, load_pipeline, with_output
from .config.model import (
    AVERAGE_METHODS,
    BROKER_SCHEMES,
    ENGINES,
    LATE_CHOICES,
    MAX_RESTARTS,
    NULLS_CHOICES,
    OP_KEYS,
    OUTPUT_KEY,
    SINK_OP,
    TIME_UNITS,
    Pipeline,
)
from .config.rolling import Rolling, rolling_document
from .errors import PROG, PipelineError
from .stopping import stop_reason

EXIT_FAILED = 1

EPILOG = """\
examples:
  pipeline-backend rolling examples/sensor.csv --column value --window 100 --every 50 -o -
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
    parser.add_argument("--version", action=_Version, nargs=0, help="show the version and exit")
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
        "-o",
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
    _add_shown(run)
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
    _add_rolling(commands)
    return parser


ROLLING_EPILOG = """\
examples:
  pipeline-backend rolling examples/sensor.csv --column value --window 100 --every 50 -o -
  pipeline-backend rolling examples/sensors.parquet --column value --key sensor --time t \\
      --window 10min --every 30 -o out/sensors.parquet
  pipeline-backend rolling examples/sensor.csv --column value --window 100 \\
      --stats mean,std,max,q0.9 --ddof 1 -o out/stats.csv
"""


def _add_shown(command: argparse.ArgumentParser) -> None:
    """--progress and -q/--quiet, which exclude each other."""
    shown = command.add_mutually_exclusive_group()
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


def _add_rolling(commands: argparse._SubParsersAction[_Parser]) -> None:
    """The rolling command: the rows of rolling() and of the pipeline file fifo_window_buffer
    -> average (or window_stats) -> csv_sink (see config.rolling), without the file."""
    rolling = commands.add_parser(
        "rolling",
        help="rolling statistics of a column (the mean and its standard error, or those of "
        "--stats), without a pipeline file",
        description="Rolling statistics of a column of INPUT, one row per --every samples of\n"
        "each key: the rows of pipeline_backend.rolling(), and of a pipeline file of the\n"
        "steps fifo_window_buffer, average (window_stats, with --stats) and csv_sink.",
        epilog=ROLLING_EPILOG,
        formatter_class=argparse.RawDescriptionHelpFormatter,
    )
    rolling.add_argument(
        "input",
        metavar="INPUT",
        help="the input file, its format by its ending (.csv, .parquet, .arrow, .jsonl, each "
        "maybe compressed), a directory or glob of them; - reads CSV from standard input",
    )
    rolling.add_argument(
        "--column",
        required=True,
        action="append",
        metavar="NAME",
        help="the column of the samples; given again, each column's statistics are written as "
        "NAME_STATISTIC (temp_mean), over the same windows",
    )
    rolling.add_argument(
        "--window",
        required=True,
        type=_window,
        metavar="W",
        help='the newest W samples (a count), or those within a duration such as "10min" of '
        "each sample (needs --time; the rows then carry their count, n)",
    )
    rolling.add_argument(
        "--keep",
        action="append",
        default=[],
        metavar="NAME",
        help="a column whose value at each row's sample goes into the row (again for another)",
    )
    rolling.add_argument(
        "--every",
        type=_positive,
        default=Rolling.every,
        metavar="N",
        help=f"a row per N samples of each key (default: {Rolling.every}, a row per sample)",
    )
    rolling.add_argument(
        "--key", help="the column of stream names, each rolled on its own (default: one stream)"
    )
    rolling.add_argument("--time", help="the column of the samples' times (default: none)")
    rolling.add_argument(
        "--time-unit",
        choices=TIME_UNITS,
        help="what a --time column of numbers counts since 1970 (default: seconds; numbers "
        "that cannot be seconds are refused)",
    )
    rolling.add_argument(
        "--nulls",
        choices=NULLS_CHOICES,
        default=Rolling.nulls,
        help="a row whose sample, key or time is missing: an error, or skipped and counted "
        f"(default: {Rolling.nulls})",
    )
    rolling.add_argument(
        "--late",
        choices=LATE_CHOICES,
        default=Rolling.late,
        help="with a window by time, a row whose time goes back within its key: an error, or "
        f"dropped and counted (default: {Rolling.late})",
    )
    rolling.add_argument(
        "--method",
        choices=AVERAGE_METHODS,
        default=Rolling.method,
        help=f"the mean (default: {Rolling.method})",
    )
    rolling.add_argument(
        "--stats",
        type=_stats,
        default=Rolling.stats,
        metavar="S,S,...",
        help="the statistics, in the order of their columns: mean, se, std, var, min, max, sum, "
        "count (the column n), median, and quantiles as q0.9; the rows then carry n, then "
        f"these (default: {','.join(map(str, Rolling.stats))}: the average op's columns, "
        "standardError too, and n only with a window by time)",
    )
    rolling.add_argument(
        "--ddof",
        type=_whole,
        default=Rolling.ddof,
        metavar="D",
        help=f"std and var divide by n - D (default: {Rolling.ddof}, the population's)",
    )
    rolling.add_argument(
        "-o",
        "--output",
        required=True,
        metavar="OUT",
        help="where the rows go: a file, as Parquet, Arrow IPC (.arrow, .feather; .arrows: the "
        "stream format), JSON lines (.jsonl) or CSV by its ending; - writes CSV to stdout and "
        "the summary to stderr; mqtt://HOST:PORT/PREFIX publishes each row (needs paho-mqtt)",
    )
    rolling.add_argument(
        "--overwrite",
        action="store_true",
        help="replace an output file left by an earlier run (default: such a file is an error)",
    )
    _add_shown(rolling)
    # What a run of a pipeline file may ask for and this command does not.
    rolling.set_defaults(
        engine="auto",
        output_dir=None,
        plot=None,
        resume=False,
        workers=None,
        address=None,
        max_restarts=None,
        max_messages=None,
        until=None,
    )


class _Version(argparse.Action):
    """--version, which reads the installed metadata only when it is given: the metadata
    costs every other command some 30 ms."""

    def __call__(self, parser: argparse.ArgumentParser, *_: Any) -> None:
        print(f"{parser.prog} {_version()}")
        parser.exit()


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


def _stats(text: str) -> tuple[str, ...]:
    """Statistics' names, comma-separated: rolling_document checks each, naming --stats."""
    return tuple(name.strip() for name in text.split(","))


def _window(text: str) -> int | str:
    """A count of samples, or a duration (as text: the pipeline file's window key checks it)."""
    if text.isdigit():
        return _positive(text)
    if parse_duration(text) is None:
        raise argparse.ArgumentTypeError(f"must be a count or {DURATION_HINT}, got {text!r}")
    return text


def _duration(text: str) -> float:
    seconds = parse_duration(text)
    if seconds is None:
        raise argparse.ArgumentTypeError(f"must be {DURATION_HINT}, got {text!r}")
    return seconds


def main(argv: list[str] | None = None) -> int:
    parser = build_parser()
    if not (sys.argv[1:] if argv is None else argv):
        parser.print_help(sys.stderr)
        return 2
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
        if args.command == "rolling":
            pipeline, to_broker = _rolling_pipeline(args, output), False
        else:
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

    return execute(args, pipeline, lambda problem: _usage_error(parser, problem, args.command))


def _rolling_pipeline(args: argparse.Namespace, output: str | None) -> Pipeline:
    """The pipeline of the rolling command's options: rolling()'s document, over INPUT, with
    a csv_sink step whose rows go to `output` (a file or standard output), or are published to
    the broker --output names (output None)."""
    # Each parameter from the option of its name; one without an option keeps its default.
    given = {name.name for name in fields(Rolling)} & set(vars(args))
    params = Rolling(**{name: getattr(args, name) for name in given})
    if isinstance(params.window, str) and params.time is None:
        raise PipelineError(f"--window {params.window}: a window by time needs --time")
    document = rolling_document(params, lambda name: "--" + name.replace("_", "-"))
    document["input"]["path"] = args.input
    if args.input == STDIN_PATH:
        document["input"]["format"] = "csv"
    document["steps"].append({"op": SINK_OP})
    if output is None:
        document[OUTPUT_KEY] = args.output
    return check_pipeline(document, Path("rolling"), Path.cwd(), None, output)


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


def _usage_error(parser: argparse.ArgumentParser, message: str, command: str = "run") -> NoReturn:
    parser.exit(2, f"{PROG}: error: {message} (see: {PROG} {command} --help)\n")


def _fail(message: str, status: int) -> int:
    if sys.stderr is not None:  # None: closed by the caller (2>&-)
        print(f"{PROG}: error: {message}", file=sys.stderr)
    return status
