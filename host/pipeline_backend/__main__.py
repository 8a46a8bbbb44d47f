"""python -m pipeline_backend, and the pipeline-backend command: the command line (see cli)."""

from __future__ import annotations

import sys


def main(argv: list[str] | None = None) -> int:
    # The command line imports pyarrow and numpy, which takes a moment: Ctrl-C then is an
    # interruption like any other, not a traceback.
    try:
        from .cli import main as run
    except KeyboardInterrupt:
        print("pipeline-backend: error: interrupted", file=sys.stderr)
        return 130
    return run(argv)


if __name__ == "__main__":
    sys.exit(main())
