"""The pipeline-backend command line: a thin argparse layer over runner and plot."""

from __future__ import annotations

import argparse
import sys
from pathlib import Path
from typing import TextIO

from . import plot, runner

PROG = "pipeline-backend"


class ProgressBar:
    """A one-line bar of chunks done, redrawn in place at each whole percent."""

    def __init__(self, stream: TextIO, width: int = 30) -> None:
        self.stream = stream
        self.width = width
        self.drawn = False
        self.percent = -1

    def __call__(self, done: int, total: int) -> None:
        percent = 100 * done // total
        if percent == self.percent:
            return
        self.percent = percent
        filled = self.width * done // total
        bar = "#" * filled + "-" * (self.width - filled)
        self.stream.write(f"\r[{bar}] {done}/{total} chunks")
        self.stream.flush()
        self.drawn = True

    def close(self) -> None:
        if self.drawn:
            self.stream.write("\n")
            self.stream.flush()


def build_parser() -> argparse.ArgumentParser:
    parser = argparse.ArgumentParser(prog=PROG, description="Run pipelines of registered ops.")
    commands = parser.add_subparsers(dest="command", required=True)
    run = commands.add_parser(
        "run",
        help="run a pipeline file",
        description="Run the steps of PIPELINE.toml on each chunk of its input.",
    )
    run.add_argument("pipeline", type=Path, metavar="PIPELINE.toml")
    run.add_argument(
        "--output-dir",
        type=Path,
        metavar="DIR",
        help="where relative csv:// handles point (default: the pipeline file's directory)",
    )
    run.add_argument(
        "--plot",
        type=Path,
        metavar="OUT.png",
        help="plot the rolling mean ± 1 standard error from the first CSV the pipeline writes",
    )
    run.add_argument(
        "--overwrite",
        action="store_true",
        help="replace CSV outputs left by an earlier run (without it, they are an error)",
    )
    run.add_argument(
        "--progress",
        action="store_true",
        help="show the progress bar even when stderr is not a terminal",
    )
    return parser


def main(argv: list[str] | None = None) -> int:
    args = build_parser().parse_args(argv)
    try:
        return run_command(args)
    except runner.PipelineError as error:
        print(f"{PROG}: error: {error}", file=sys.stderr)
        return 1


def run_command(args: argparse.Namespace) -> int:
    pipeline = runner.load_pipeline(args.pipeline, args.output_dir)
    if args.plot is not None:
        plot.require_matplotlib()
        if not pipeline.outputs:
            raise runner.PipelineError(
                f"--plot: {pipeline.source} has no csv_sink step that writes a csv:// file"
            )
    samples = runner.read_samples(pipeline, sys.stdin)
    runner.prepare_outputs(pipeline, args.overwrite)

    bar = ProgressBar(sys.stderr) if args.progress or sys.stderr.isatty() else None
    try:
        summary = runner.run_pipeline(pipeline, samples, on_chunk=bar)
    finally:
        if bar is not None:
            bar.close()

    rate = summary.samples_per_second
    print(
        f"{summary.chunks} chunks, {summary.samples} samples, "
        f"{summary.rows_written} rows written in {summary.elapsed:.3f} s "
        f"({f'{rate:,.0f}' if rate is not None else '-'} samples/s)"
    )
    for path in pipeline.outputs:
        print(f"csv: {path}")
    if args.plot is not None:
        plot.plot_rolling_mean(pipeline.outputs[0], args.plot)
        print(f"plot: {args.plot.resolve()}")
    return 0
