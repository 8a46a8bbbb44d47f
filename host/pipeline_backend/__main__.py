"""python -m pipeline_backend: the command line (see cli)."""

import sys

from .cli import main

__all__ = ["main"]

if __name__ == "__main__":
    sys.exit(main())
