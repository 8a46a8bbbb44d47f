"""Writes the keyed example's readings: python examples/make_sensors.py [OUT.parquet].

Four sensors read at their own rates (1 to 4 Hz) for 10 minutes, interleaved in time order as
one stream: a slow oscillation on a baseline of each sensor's own, uniform noise from a seeded
generator, rounded to 4 decimals. The same table on every run.
"""

import math
import random
import sys
from pathlib import Path

import pyarrow as pa
import pyarrow.parquet as pq

SEED = 20261215
SECONDS = 600
# sensor: (readings per second, baseline)
SENSORS = {"north": (1, 18.0), "south": (2, 24.0), "east": (3, 21.0), "west": (4, 15.0)}


def readings() -> pa.Table:
    noise = random.Random(SEED)
    rows = []
    for sensor, (rate, baseline) in SENSORS.items():
        for i in range(SECONDS * rate):
            t = i / rate
            value = baseline + 2.0 * math.sin(2 * math.pi * t / 300) + 3.0 * (noise.random() - 0.5)
            rows.append((t, sensor, round(value, 4)))
    rows.sort(key=lambda row: row[0])  # a stable sort: equal times keep the sensors' order
    t, sensor, value = zip(*rows, strict=True)
    return pa.table({"t": list(t), "sensor": list(sensor), "value": list(value)})


def main() -> None:
    out = Path(sys.argv[1]) if len(sys.argv) > 1 else Path(__file__).with_name("sensors.parquet")
    table = readings()
    pq.write_table(table, out, row_group_size=2000)
    print(f"wrote {table.num_rows} readings of {len(SENSORS)} sensors to {out}")


if __name__ == "__main__":
    main()
