"""The Python API's cases of `make bench`: rolling() against polars in memory, and the resident
memory 1,000 calls leave behind. Each measurement runs the scripts beside this one, whose own
docstrings say what they time."""

import json
import subprocess
import sys
from pathlib import Path

import api_vs_polars

HERE = Path(__file__).resolve().parent


def rolling_vs_polars():
    """One round per process: both sides checked equal, then timed once each."""
    ours, theirs = api_vs_polars.run("ours", check=True), api_vs_polars.run("polars", check=True)
    for name in ("mean", "se"):
        mine, other = ours.pop(name), theirs.pop(name)
        if len(mine) != len(other) or any(
            abs(x - y) > api_vs_polars.RELATIVE * abs(y) for x, y in zip(mine, other, strict=True)
        ):
            raise SystemExit(f"rolling() and polars disagree on {name}")
    ours, theirs = api_vs_polars.run("ours"), api_vs_polars.run("polars")
    return {
        "ratios": [ours["seconds"] / theirs["seconds"]],
        "rss_ratios": [ours["peak_bytes"] / theirs["peak_bytes"]],
        "own_rss_ratios": [ours["beyond"] / theirs["beyond"]],
        "op_ns": [ours["seconds"] * 1e9],
        "baseline_ns": [theirs["seconds"] * 1e9],
    }


def memory_growth():
    """MB the process grows from its 10th to its 1,000th keyed call, on each path."""
    growth = []
    for flags in ([], ["--ops"], ["--threads"]):
        done = subprocess.run(
            [sys.executable, str(HERE / "api_memory.py"), *flags],
            capture_output=True,
            text=True,
        )
        growth.append(json.loads(done.stdout)["growth_mb"])
    return {"values": growth}
