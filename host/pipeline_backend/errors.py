"""The exceptions of pipeline_backend: one type, PipelineError, whose message is one line that
says what failed and where; the command line prints it, the Python API raises it."""

from __future__ import annotations

# The command's name, as its messages begin.
PROG = "pipeline-backend"


class PipelineError(Exception):
    """A pipeline that cannot run, or that failed; the message says what and where."""


class InputError(PipelineError):
    """Input rows that cannot be read, found part way through a run: the command line adds what
    the outputs held then."""


class OutputError(PipelineError):
    """Rows that cannot be written to the output a run names (--output, output =). `errno` is
    the system's reason when there is one (EPIPE: standard output's reader went away)."""

    def __init__(self, message: str, errno: int | None = None) -> None:
        super().__init__(message)
        self.errno = errno


class Terminated(KeyboardInterrupt):
    """SIGTERM arrived: raised where the main thread is, as Ctrl-C's KeyboardInterrupt is, so
    that the same clean-up runs (whole lines in the outputs, the workers stopped)."""


def one_line(error: BaseException) -> str:
    """An error's message with its line ends and runs of spaces as single spaces."""
    return " ".join(str(error).split())


def counted(count: int, noun: str) -> str:
    """`count` and `noun`, the noun in the plural unless the count is one: "1 key", "3 keys"."""
    return f"{count} {noun}" if count == 1 else f"{count} {noun}s"
