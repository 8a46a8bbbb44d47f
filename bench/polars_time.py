"""The window-by-time benchmark jobs done with polars, as a good polars user would write them:
python bench/polars_time.py INPUT ENGINE OUT CHUNK WINDOW [KEY]

As bench/polars_keyed.py, but each sensor's window is its readings of the last WINDOW (a
duration such as "10min") by the time column t, seconds or ISO 8601 text: rolling_mean_by and
rolling_std_by(ddof=0) over the key, the readings in (t - WINDOW, t]. The rows carry the
window's count n. CHUNK 1 keeps every reading. INPUT and OUT are CSV, or Parquet by their ending.
"""

import sys

import polars as pl


def main() -> None:
    source, engine, out = sys.argv[1], sys.argv[2], sys.argv[3]
    chunk, window = int(sys.argv[4]), sys.argv[5].replace("min", "m")  # polars' minute is "m"
    key = sys.argv[6] if len(sys.argv) > 6 else None

    def over(expression: pl.Expr) -> pl.Expr:
        return expression if key is None else expression.over(key)

    if source.endswith(".parquet"):
        frame = pl.scan_parquet(source)
    else:
        frame = pl.scan_csv(source, try_parse_dates=True)
    at = pl.col("t")
    if frame.collect_schema()["t"].is_numeric():
        at = pl.from_epoch("t", time_unit="s")
    value = pl.col("value")
    sample = over(pl.int_range(1, pl.len() + 1, dtype=pl.Int64))
    frame = frame.with_columns(at=at)
    if chunk > 1:
        frame = frame.with_columns(sample=sample, last=over(pl.len()))
    else:
        frame = frame.with_columns(sample=sample)
    frame = frame.with_columns(
        n=over(value.is_not_null().cast(pl.Int64).rolling_sum_by("at", window)),
        mean=over(value.rolling_mean_by("at", window)),
        std=over(value.rolling_std_by("at", window, ddof=0)),
    )
    if chunk > 1:
        frame = frame.filter((pl.col("sample") % chunk == 0) | (pl.col("sample") == pl.col("last")))
    frame = frame.with_columns(se=pl.col("std") / pl.col("n").sqrt()).select(
        *([key] if key else []), "sample", "t", "n", "mean", "se", standardError="se"
    )
    done = frame.collect(engine=engine)
    done.write_parquet(out) if out.endswith(".parquet") else done.write_csv(out)


if __name__ == "__main__":
    main()
