"""Helpers for the command-line tests: running it, writing inputs, reading outputs back."""

import csv
import subprocess
import sys
from pathlib import Path


def run_cli(*args, cwd, stdin="", stderr=subprocess.PIPE, env=None):
    """Runs the command line; its output is decoded as is ("\r" stays, unlike with text=True)."""
    result = subprocess.run(
        [sys.executable, "-m", "pipeline_backend", *map(str, args)],
        cwd=cwd,
        input=stdin.encode() if isinstance(stdin, str) else stdin,
        stdout=subprocess.PIPE,
        stderr=stderr,
        env=env,
        timeout=120,
    )
    result.stdout = result.stdout.decode()
    result.stderr = result.stderr.decode() if result.stderr is not None else None
    return result


def write(path: Path, text: str) -> Path:
    path.parent.mkdir(parents=True, exist_ok=True)
    path.write_text(text, encoding="utf-8")
    return path


def read_csv(path: Path) -> list[list[str]]:
    with path.open(encoding="utf-8", newline="") as stream:
        return list(csv.reader(stream))
