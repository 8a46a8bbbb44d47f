"""The window-by-count benchmark jobs done with polars, as a good polars user would write them:
python bench/polars_keyed.py INPUT ENGINE OUT CHUNK WINDOW [KEY]

A lazy scan of the CSV or Parquet input, each sensor's rolling mean and population standard
deviation over its newest WINDOW readings (rolling_mean and rolling_std(ddof=0) over the key),
kept at the end of every chunk of CHUNK readings and at the sensor's last reading, the standard
error as the deviation over the square root of the count, written as one CSV (or Parquet, by
OUT's ending). ENGINE is polars'
"in-memory" or "streaming" engine. Without KEY the input is one stream.
"""

import sys

import polars as pl


def scan(source: str) -> pl.LazyFrame:
    return pl.scan_parquet(source) if source.endswith(".parquet") else pl.scan_csv(source)


def main() -> None:
    source, engine, out = sys.argv[1], sys.argv[2], sys.argv[3]
    chunk, window = int(sys.argv[4]), int(sys.argv[5])
    key = sys.argv[6] if len(sys.argv) > 6 else None

    def over(expression: pl.Expr) -> pl.Expr:
        return expression if key is None else expression.over(key)

    value = pl.col("value")
    sample = over(pl.int_range(1, pl.len() + 1, dtype=pl.Int64))
    last = over(pl.len())
    count = pl.min_horizontal(pl.col("sample"), pl.lit(window, dtype=pl.Int64))
    frame = (
        scan(source)
        .with_columns(
            sample=sample,
            last=last,
            mean=over(value.rolling_mean(window, min_samples=1)),
            std=over(value.rolling_std(window, min_samples=1, ddof=0)),
        )
        .filter((pl.col("sample") % chunk == 0) | (pl.col("sample") == pl.col("last")))
        .with_columns(se=pl.col("std") / count.sqrt())
        .select(*([key] if key else []), "sample", "t", "mean", "se", standardError="se")
    )
    done = frame.collect(engine=engine)
    done.write_parquet(out) if out.endswith(".parquet") else done.write_csv(out)


if __name__ == "__main__":
    main()
