"""Writes the example's synthetic sensor signal: python examples/make_signal.py [OUT.csv].

3000 readings at 10 Hz of a slow oscillation on a drifting baseline, with uniform noise from a
seeded generator and a step at t = 180 s, rounded to 4 decimals: the same file on every run.
"""

import math
import random
import sys
from pathlib import Path

SAMPLES = 3000
RATE_HZ = 10
SEED = 20240611


def readings() -> list[tuple[float, float]]:
    noise = random.Random(SEED)
    rows = []
    for i in range(SAMPLES):
        t = i / RATE_HZ
        value = 20.0 + 0.004 * t + math.sin(2 * math.pi * t / 120)
        value += 1.5 if t >= 180 else 0.0
        value += 4.0 * (noise.random() - 0.5)
        rows.append((t, round(value, 4)))
    return rows


def main() -> None:
    out = Path(sys.argv[1]) if len(sys.argv) > 1 else Path(__file__).with_name("sensor.csv")
    with out.open("w", encoding="utf-8", newline="\n") as stream:
        stream.write("t,value\n")
        for t, value in readings():
            stream.write(f"{t:.1f},{value}\n")
    print(f"wrote {SAMPLES} readings to {out}")


if __name__ == "__main__":
    main()
