"""python -m pipeline_backend, and the pipeline-backend command: the command line (see cli)."""

from __future__ import annotations

import sys

from .stopping import handle_sigterm, stop_reason


def main(argv: list[str] | None = None) -> int:
    # The command line imports pyarrow and numpy, which takes a moment: Ctrl-C or SIGTERM then
    # is a stop like any other, not a traceback.
    handle_sigterm()
    try:
        from .cli import main as run
    except KeyboardInterrupt as stop:
        reason, status = stop_reason(stop)
        print(f"pipeline-backend: error: {reason}", file=sys.stderr)
        return status
    return run(argv)


if __name__ == "__main__":
    sys.exit(main())
