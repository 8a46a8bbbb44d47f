"""The time-window benchmark job done with pandas, as a user would write it:
python bench/pandas_time.py INPUT.csv ENGINE OUT.csv CHUNK WINDOW

As bench/pandas_keyed.py, but each sensor's window is its readings of the last WINDOW (an offset
such as "10min") by the seconds column t, with rolling(WINDOW) over a time index: the readings
in (t - WINDOW, t]. The rows carry the window's count n.
"""

import sys

import numpy as np
import pandas as pd


def main() -> None:
    source, engine, out = sys.argv[1], sys.argv[2], sys.argv[3]
    chunk, window = int(sys.argv[4]), sys.argv[5]
    frame = pd.read_csv(source, engine=engine)
    parts = []
    for sensor, readings in frame.groupby("sensor", sort=False):
        values = pd.Series(
            readings["value"].to_numpy(), index=pd.to_datetime(readings["t"].to_numpy(), unit="s")
        )
        rolling = values.rolling(window)
        count = len(values)
        ends = np.arange(chunk - 1, count, chunk)
        if len(ends) == 0 or ends[-1] != count - 1:
            ends = np.append(ends, count - 1)
        n = rolling.count().to_numpy()[ends]
        mean = rolling.mean().to_numpy()[ends]
        se = rolling.std(ddof=0).to_numpy()[ends] / np.sqrt(n)
        parts.append(
            pd.DataFrame(
                {
                    "sensor": sensor,
                    "sample": ends + 1,
                    "t": readings["t"].to_numpy()[ends],
                    "n": n.astype(np.int64),
                    "mean": mean,
                    "se": se,
                    "standardError": se,
                }
            )
        )
    pd.concat(parts).to_csv(out, index=False)


if __name__ == "__main__":
    main()
