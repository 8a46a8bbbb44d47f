"""The keyed benchmark job done with pandas, as a user would write it:
python bench/pandas_keyed.py INPUT.csv ENGINE OUT.csv CHUNK WINDOW

Reads the whole CSV with the given engine ("c" or "pyarrow"), then for each sensor takes the
rolling mean and standard error (population standard deviation over the square root of the
count, as the average op defines it) over the newest WINDOW readings, at the end of every chunk
of CHUNK readings and at the sensor's last reading, and writes them as one CSV.
"""

import sys

import numpy as np
import pandas as pd


def main() -> None:
    source, engine, out = sys.argv[1], sys.argv[2], sys.argv[3]
    chunk, window = int(sys.argv[4]), int(sys.argv[5])
    frame = pd.read_csv(source, engine=engine)
    parts = []
    for sensor, readings in frame.groupby("sensor", sort=False):
        values = readings["value"]
        rolling = values.rolling(window, min_periods=1)
        count = len(values)
        ends = np.arange(chunk - 1, count, chunk)
        if len(ends) == 0 or ends[-1] != count - 1:
            ends = np.append(ends, count - 1)
        mean = rolling.mean().to_numpy()[ends]
        se = rolling.std(ddof=0).to_numpy()[ends] / np.sqrt(rolling.count().to_numpy()[ends])
        parts.append(
            pd.DataFrame(
                {
                    "sensor": sensor,
                    "sample": ends + 1,
                    "t": readings["t"].to_numpy()[ends],
                    "mean": mean,
                    "se": se,
                    "standardError": se,
                }
            )
        )
    pd.concat(parts).to_csv(out, index=False)


if __name__ == "__main__":
    main()
