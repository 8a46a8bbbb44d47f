"""Keyed streams: each key its own chunks and FIFO buffer, rows in stream order, and the same file
whatever the input's format, its cutting into batches, or the other keys in it."""

import csv
import io
import json
import random
import uuid

import pyarrow as pa
import pyarrow.ipc as pa_ipc
import pyarrow.parquet as pa_parquet
import pytest
from cli_helpers import keyed_pipeline, read_csv, run_cli, write

import pipeline_backend
from pipeline_backend import cli
from pipeline_backend.io import files, text_formats


def run_in_process(tmp_path, input_path: str, *, chunk_size: int = 7) -> bytes:
    """Runs the keyed pipeline in this process, on FIFO buffers of its own; returns the CSV."""
    work = tmp_path / uuid.uuid4().hex
    source = tmp_path / input_path
    write(work / "p.toml", keyed_pipeline(str(source), chunk_size))
    assert cli.main(["run", str(work / "p.toml")]) == 0
    return (work / "out.csv").read_bytes()


def sensor_table(rows: int = 2000, seed: int = 7) -> pa.Table:
    """Readings of keys of very different sizes; one key first appears late, keys are any text."""
    rng = random.Random(seed)
    keys = ["s1", 's2, quoted "x"', "007", "ключ"]
    weights = [60, 25, 10, 5]
    sensor, t, value = [], [], []
    for row in range(rows):
        key = rng.choices(keys, weights)[0]
        if row > rows * 0.8 and rng.random() < 0.3:
            key = "late"
        sensor.append(key)
        t.append(row * 0.25)
        value.append(round(rng.gauss(20.0, 5.0), 3))
    return pa.table({"t": t, "sensor": sensor, "value": value})


def write_as(table: pa.Table, directory, form: str) -> str:
    """The table in one format; returns the file name."""
    directory.mkdir(parents=True, exist_ok=True)
    if form == "csv":
        with (directory / "in.csv").open("w", encoding="utf-8", newline="") as stream:
            writer = csv.writer(stream, lineterminator="\n")
            writer.writerow(table.column_names)
            writer.writerows(zip(*(column.to_pylist() for column in table.columns), strict=True))
        return "in.csv"
    if form == "parquet":
        pa_parquet.write_table(table, directory / "in.parquet", row_group_size=333)
        return "in.parquet"
    if form == "arrow-file":
        with pa_ipc.new_file(directory / "in.arrow", table.schema) as writer:
            for batch in table.to_batches(max_chunksize=250):
                writer.write_batch(batch)
        return "in.arrow"
    if form == "arrow-stream":
        with pa_ipc.new_stream(directory / "stream.feather", table.schema) as writer:
            writer.write_table(table, max_chunksize=111)
        return "stream.feather"
    assert form == "jsonl"
    with (directory / "in.jsonl").open("w", encoding="utf-8") as stream:
        for record in table.to_pylist():
            stream.write(json.dumps(record, ensure_ascii=False) + "\n")
    return "in.jsonl"


@pytest.fixture(scope="module")
def reference(tmp_path_factory):
    """The table, and the file a run over it as CSV writes."""
    tmp_path = tmp_path_factory.mktemp("reference")
    table = sensor_table()
    return table, run_in_process(tmp_path, write_as(table, tmp_path, "csv"))


@pytest.mark.parametrize(
    ("form", "block_size", "parquet_rows"),
    [
        pytest.param("csv", 1024, None, id="csv-small-blocks"),
        pytest.param("jsonl", 2048, None, id="jsonl"),
        pytest.param("parquet", None, None, id="parquet"),
        pytest.param("parquet", None, 17, id="parquet-small-batches"),
        pytest.param("arrow-file", None, None, id="arrow-file"),
        pytest.param("arrow-stream", None, None, id="arrow-stream-saved-as-feather"),
    ],
)
def test_any_format_and_batching_give_the_same_file(
    tmp_path, monkeypatch, reference, form, block_size, parquet_rows
):
    table, expected = reference
    if block_size:
        monkeypatch.setattr(text_formats, "BLOCK_SIZE", block_size)
    if parquet_rows:
        monkeypatch.setattr(files, "PARQUET_BATCH_ROWS", parquet_rows)

    assert run_in_process(tmp_path, write_as(table, tmp_path, form)) == expected


@pytest.mark.parametrize("form", ["csv", "jsonl", "arrow-stream"])
def test_standard_input_gives_the_same_file(tmp_path, reference, form):
    table, expected = reference
    data = (tmp_path / "data" / write_as(table, tmp_path / "data", form)).read_bytes()
    text = keyed_pipeline("-").replace('path = "-"', f'path = "-"\nformat = "{form}"')
    write(tmp_path / "p.toml", text.replace('"arrow-stream"', '"arrow"'))

    result = run_cli("run", "p.toml", cwd=tmp_path, stdin=data)

    assert result.returncode == 0, result.stderr
    assert (tmp_path / "out.csv").read_bytes() == expected


def test_a_keys_rows_do_not_depend_on_the_other_keys(tmp_path, reference):
    table, expected = reference
    rows = read_csv_text(expected)
    for key in ("007", "late"):
        alone = table.filter(pa.compute.equal(table["sensor"], key))
        name = write_as(alone, tmp_path / key, "parquet")
        own = read_csv_text(run_in_process(tmp_path, f"{key}/{name}"))
        assert own == [rows[0]] + [row for row in rows[1:] if row[0] == key]


def read_csv_text(data: bytes) -> list[list[str]]:
    return list(csv.reader(io.StringIO(data.decode())))


def test_rows_by_hand(tmp_path):
    # Chunks of 2, windows of 3. Key b first appears at row 4; at the end each key's last,
    # shorter chunk runs, in the order of its last sample.
    write(
        tmp_path / "in.csv", "t,sensor,value\n1,a,1\n2,a,2\n3,a,4\n4,b,10\n5,a,8\n6,b,20\n7,a,16\n"
    )
    fifo_id = uuid.uuid4().hex
    text = keyed_pipeline("in.csv", chunk_size=2, window=3, fifo_id=fifo_id)
    write(tmp_path / "p.toml", text)

    # Through the ops, whose FIFO buffers are looked at below.
    assert cli.main(["run", str(tmp_path / "p.toml"), "--engine", "ops"]) == 0

    assert [row[:4] for row in read_csv(tmp_path / "out.csv")] == [
        ["sensor", "sample", "t", "mean"],
        ["a", "2", "2", "1.5"],  # [1, 2]
        ["a", "4", "5", str((2 + 4 + 8) / 3)],  # the window keeps the newest 3: [2, 4, 8]
        ["b", "2", "6", "15.0"],
        ["a", "5", "7", str((4 + 8 + 16) / 3)],
    ]
    # Each key's buffer is the step's fifoId, "/" and the key.
    for key, window in (("a", [4.0, 8.0, 16.0]), ("b", [10.0, 20.0])):
        payload = {"sampleChunk": [], "fifoId": f"{fifo_id}/{key}"}
        pipeline_backend.run_op("fifo_window_buffer", payload)
        assert payload["window"] == window


def test_a_step_without_fifo_id_names_each_keys_buffer_by_the_step_and_the_key(tmp_path):
    key = uuid.uuid4().hex
    write(tmp_path / "in.csv", f"k,value\n{key},1\n{key},2\n{key},3\n")
    write(
        tmp_path / "p.toml",
        'chunk_size = 2\n[input]\npath = "in.csv"\ncolumn = "value"\nkey = "k"\n'
        '[[steps]]\nop = "fifo_window_buffer"\nwindowSize = 5\n',
    )

    assert cli.main(["run", str(tmp_path / "p.toml"), "-o", str(tmp_path / "o.csv")]) == 0

    payload = {"sampleChunk": [], "fifoId": f"steps[1]/{key}"}
    pipeline_backend.run_op("fifo_window_buffer", payload)
    assert payload["window"] == [1.0, 2.0, 3.0]


@pytest.mark.parametrize(
    ("keys", "values"),
    [
        pytest.param(pa.array([7, 8, 7, 7, 8]), None, id="whole-number-keys"),
        pytest.param(
            pa.array(["7", "8", "7", "7", "8"])
            .dictionary_encode()
            .cast(pa.dictionary(pa.int8(), pa.string())),
            None,
            id="dictionary-keys-of-8-bit-indices",
        ),
        pytest.param(pa.array(["7", "8", "7", "7", "8"], pa.large_string()), None, id="large-text"),
        pytest.param(
            None,
            pa.array([1.5, 2.0, 4.0, 0.25, 8.0], pa.float32()).dictionary_encode(),
            id="dictionary-of-float32-samples",
        ),
        pytest.param(None, pa.array([2, 2, 4, 0, 8], pa.int64()), id="whole-number-samples"),
    ],
)
def test_stored_types_are_read_as_text_keys_and_float_samples(tmp_path, keys, values):
    keys = keys if keys is not None else pa.array(["7", "8", "7", "7", "8"])
    values = values if values is not None else pa.array([1.5, 2.0, 4.0, 0.25, 8.0])
    table = pa.table({"t": [1, 2, 3, 4, 5], "sensor": keys, "value": values})
    plain = pa.table(
        {
            "t": table["t"],
            "sensor": [str(key) for key in table["sensor"].to_pylist()],
            "value": [float(value) for value in table["value"].to_pylist()],
        }
    )
    expected = run_in_process(
        tmp_path, "plain/" + write_as(plain, tmp_path / "plain", "csv"), chunk_size=2
    )

    got = run_in_process(
        tmp_path, "typed/" + write_as(table, tmp_path / "typed", "arrow-file"), chunk_size=2
    )

    assert got == expected
