"""Parsing a CSV file on two threads gives the batches of pyarrow's streaming reader: the same
rows cut the same way, with the same types, and the same failure at the same place."""

import random

import pyarrow as pa
import pyarrow.csv as pa_csv
import pytest

from pipeline_backend.io.parsing import ParallelCsv

BLOCK = 4096


def streaming(path, convert):
    reader = pa_csv.open_csv(
        path,
        read_options=pa_csv.ReadOptions(block_size=BLOCK, use_threads=False),
        convert_options=convert,
    )
    return reader.schema, reader


def text_of(rows, line_end="\n", bom=False, seed=3):
    rng = random.Random(seed)
    lines = ["t,sensor,value"]
    for i in range(rows):
        sensor = rng.choice(["a", "b", '"c, d"', "007"])
        lines.append(f"{i * 0.5},{sensor},{rng.uniform(-1e3, 1e3)!r}")
    return ("\ufeff" if bom else "") + line_end.join(lines) + line_end


@pytest.mark.parametrize(
    ("text", "convert"),
    [
        pytest.param(text_of(3000), {}, id="plain"),
        pytest.param(text_of(3000, "\r\n", bom=True), {}, id="crlf-and-bom"),
        pytest.param(text_of(3000)[:-1], {}, id="no-last-line-end"),
        pytest.param(text_of(10), {}, id="one-block"),
        pytest.param(
            text_of(3000),
            {"column_types": {"value": pa.float64()}, "include_columns": ["value", "sensor"]},
            id="columns-chosen",
        ),
    ],
)
def test_the_streaming_readers_batches(tmp_path, text, convert):
    path = tmp_path / "in.csv"
    path.write_bytes(text.encode())
    schema, reader = streaming(path, pa_csv.ConvertOptions(**convert))
    expected = [batch for batch in reader]
    got = list(ParallelCsv(str(path), schema, BLOCK, pa_csv.ConvertOptions(**convert)).batches())
    assert [batch.num_rows for batch in got if batch.num_rows] == [
        batch.num_rows for batch in expected if batch.num_rows
    ]
    assert pa.Table.from_batches(got, schema) == pa.Table.from_batches(expected, schema)


def test_a_bad_row_fails_after_the_same_batches(tmp_path):
    lines = text_of(3000).split("\n")
    lines[2000] = "1.0,a,not a number"
    path = tmp_path / "in.csv"
    path.write_text("\n".join(lines))
    convert = {"column_types": {"value": pa.float64()}}
    schema, reader = streaming(path, pa_csv.ConvertOptions(**convert))
    before, error = [], None
    try:
        for batch in reader:
            before.append(batch.num_rows)
    except pa.ArrowInvalid as failure:
        error = str(failure)
    rows = []
    with pytest.raises(pa.ArrowInvalid) as failed:
        for batch in ParallelCsv(
            str(path), schema, BLOCK, pa_csv.ConvertOptions(**convert)
        ).batches():
            rows.append(batch.num_rows)
    assert rows == before and str(failed.value) == error


def test_a_line_longer_than_a_block_is_refused(tmp_path):
    path = tmp_path / "in.csv"
    path.write_text("t,value\n" + "1," + "2" * (3 * BLOCK) + "\n1,2\n")
    schema = pa.schema([("t", pa.int64()), ("value", pa.float64())])
    with pytest.raises(pa.ArrowInvalid, match="straddling object"):
        list(ParallelCsv(str(path), schema, BLOCK, pa_csv.ConvertOptions()).batches())


def test_bare_json_lines_larger_than_a_few_blocks_are_read_once(tmp_path):
    # They are read as a headerless CSV: no line of theirs may be repeated as a header.
    from pipeline_backend.config.load import Input
    from pipeline_backend.io.inputs import open_source
    from pipeline_backend.io.text_formats import BLOCK_SIZE

    path = tmp_path / "in.jsonl"
    count = 5 * BLOCK_SIZE // 8
    path.write_text("".join(f"{i}.25\n" for i in range(count)))
    assert path.stat().st_size > 4 * BLOCK_SIZE
    source = open_source(Input("jsonl", path, None, None, None), None)
    values = [value for batch in source.batches() for value in batch.values.tolist()]
    assert values == [i + 0.25 for i in range(count)]
