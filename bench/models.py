"""Plain-Python versions of the ops, doing the same work on the same payload with the same
results; the benchmark's "a few lines of Python" baselines."""

import csv
import math
import os


def _samples(value):
    # The op's reading rule for the inputs the benchmark uses: a list of numbers.
    if value is None:
        return []
    try:
        return [float(x) for x in value]
    except (TypeError, ValueError, OverflowError):
        return []


def _text(value):
    return value.decode() if isinstance(value, bytes | bytearray) else str(value)


def average(payload):
    """The "average" op: samples from "window", "values", then "data"; method from
    "averageMethod", then "mode"; sums left to right, as the op does."""
    samples = []
    for key in ("window", "values"):
        if key in payload:
            samples = _samples(payload[key])
            break
    if not samples and "data" in payload:
        samples = _samples(payload["data"])
    method = "arithmetic"
    if "averageMethod" in payload:
        method = _text(payload["averageMethod"])
    elif "mode" in payload:
        method = _text(payload["mode"])
    method = method.lower()

    mean = se = 0.0
    if samples:
        n = float(len(samples))
        if method == "harmonic":
            reciprocals = 0.0
            for x in samples:
                if x != 0.0:
                    reciprocals += 1.0 / x
            mean = 0.0 if reciprocals == 0.0 else n / reciprocals
        elif method == "geometric":
            logs = 0.0
            for x in samples:
                if x <= 0.0:
                    raise ValueError("geometric mean is only defined for positive values")
                logs += math.log(x)
            mean = math.exp(logs / n)
        else:
            total = 0.0
            for x in samples:
                total += x
            mean = total / n
        squares = 0.0
        for x in samples:
            d = x - mean
            squares += d * d
        se = math.sqrt(squares / n / n)

    payload["stats"] = {"mean": mean, "se": se, "standardError": se}
    payload["mean"] = mean
    payload["se"] = se
    payload["standardError"] = se


def csv_sink(payload):
    """The "csv_sink" op for a payload with a csv:// "handle" and a dict under "data", written
    with the csv module: directories made, header when the file is absent or empty, the file
    opened and closed per row."""
    handle = payload["handle"]
    path = handle[len("csv://") :]
    row = payload["data"]
    parent = os.path.dirname(path)
    if parent:
        os.makedirs(parent, exist_ok=True)
    header = not os.path.exists(path) or os.path.getsize(path) == 0
    with open(path, "a", newline="", encoding="utf-8") as file:
        writer = csv.writer(file, lineterminator="\n")
        if header:
            writer.writerow(row.keys())
        writer.writerow(row.values())
    payload["status"] = "handled via " + handle
