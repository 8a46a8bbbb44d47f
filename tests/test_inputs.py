"""Inputs in the forms users keep them: compressed files, a directory or glob of files read as
one input (hive-style KEY=VALUE folders giving the key), and URIs that pyarrow's file systems
open; each gives the rows the plain file gives."""

import bz2
import gzip
import shutil
import subprocess
import sys

import numpy as np
import polars as pl
import pyarrow as pa
import pyarrow.csv as pa_csv
import pyarrow.parquet as pa_parquet
import pytest
from cli_helpers import keyed_pipeline, read_csv, run_cli, write

ROWS = 3000
KEYS = ("k0", "k1", "k2")


def _table():
    rng = np.random.default_rng(7)
    return pa.table(
        {
            "t": np.arange(ROWS, dtype=np.int64),  # reads back the same from every format
            "sensor": [KEYS[i % 3] for i in range(ROWS)],
            "value": rng.normal(size=ROWS),
        }
    )


def _plain(tmp_path):
    """The rows the plain CSV file gives."""
    pa_csv.write_csv(_table(), tmp_path / "plain.csv")
    write(tmp_path / "plain.toml", keyed_pipeline("plain.csv"))
    result = run_cli("run", "plain.toml", cwd=tmp_path)
    assert result.returncode == 0, result.stderr
    return read_csv(tmp_path / "out.csv")


def _zstd(data):
    stream = pa.BufferOutputStream()
    with pa.CompressedOutputStream(stream, "zstd") as compressed:
        compressed.write(data)
    return stream.getvalue().to_pybytes()


def _gzip_file(tmp_path):
    (tmp_path / "in.csv.gz").write_bytes(gzip.compress((tmp_path / "plain.csv").read_bytes()))
    return "in.csv.gz", ""


def _zstd_file(tmp_path):
    (tmp_path / "in.csv.zst").write_bytes(_zstd((tmp_path / "plain.csv").read_bytes()))
    return "in.csv.zst", ""


def _bz2_named(tmp_path):
    # A name that says nothing of the codec: the pipeline names it.
    (tmp_path / "in.csv").write_bytes(bz2.compress((tmp_path / "plain.csv").read_bytes()))
    return "in.csv", 'compression = "bz2"'


def _directory(tmp_path):
    table = _table()
    (tmp_path / "parts" / "2026").mkdir(parents=True)
    # Read in sorted path order: "2026/0.parquet" before "a.parquet".
    pa_parquet.write_table(table.slice(0, 1000), tmp_path / "parts" / "2026" / "0.parquet")
    pa_parquet.write_table(table.slice(1000, 1500), tmp_path / "parts" / "a.parquet")
    pa_parquet.write_table(table.slice(2500), tmp_path / "parts" / "b.parquet")
    (tmp_path / "parts" / "_SUCCESS").write_text("")
    (tmp_path / "parts" / "notes.txt").write_text("not an input")
    return "parts", ""


def _glob(tmp_path):
    table = _table()
    (tmp_path / "g").mkdir()
    pa_csv.write_csv(table.slice(0, 1234), tmp_path / "g" / "day1.csv")
    (tmp_path / "g" / "day2.csv.gz").write_bytes(gzip.compress(_csv_bytes(table.slice(1234))))
    pa_csv.write_csv(table, tmp_path / "g" / "other.csv")  # not matched
    return "g/day*", 'format = "csv"'


def _csv_bytes(table):
    sink = pa.BufferOutputStream()
    pa_csv.write_csv(table, sink)
    return sink.getvalue().to_pybytes()


def _file_uri(tmp_path):
    shutil.copy(tmp_path / "plain.csv", tmp_path / "uri.csv")
    return (tmp_path / "uri.csv").as_uri(), ""


def _file_uri_directory(tmp_path):
    _directory(tmp_path)
    return (tmp_path / "parts").as_uri(), ""


@pytest.mark.parametrize(
    "make",
    [
        pytest.param(_gzip_file, id="gzip"),
        pytest.param(_zstd_file, id="zstd"),
        pytest.param(_bz2_named, id="bz2-named-in-pipeline"),
        pytest.param(_directory, id="directory"),
        pytest.param(_glob, id="glob"),
        pytest.param(_file_uri, id="file-uri"),
        pytest.param(_file_uri_directory, id="file-uri-directory"),
    ],
)
def test_input_forms_give_the_plain_files_rows(tmp_path, make):
    expected = _plain(tmp_path)
    path, extra = make(tmp_path)
    write(tmp_path / "p.toml", keyed_pipeline(path, input_extra=extra))
    result = run_cli("run", "p.toml", "--overwrite", cwd=tmp_path)
    assert result.returncode == 0, result.stderr
    assert read_csv(tmp_path / "out.csv") == expected


@pytest.mark.parametrize(
    ("path", "file_of", "extra"),
    [
        pytest.param("hive", "hive/sensor={key}/part-0.parquet", "", id="hive"),
        # One file per key, the key its name: endings of format and codec aside.
        pytest.param("named", "named/{key}.parquet", 'key_from = "file_name"\n', id="file-name"),
        pytest.param(
            "named/*.csv.gz", "named/{key}.csv.gz", 'key_from = "file_name"\n', id="glob-gzip"
        ),
    ],
)
def test_files_of_one_key_each_give_the_key(tmp_path, path, file_of, extra):
    expected = _plain(tmp_path)
    table = _table()
    for key in KEYS:
        file = tmp_path / file_of.format(key=key)
        file.parent.mkdir(parents=True, exist_ok=True)
        part = table.filter(pa.compute.equal(table["sensor"], key)).drop_columns(["sensor"])
        if file.suffix == ".parquet":
            pa_parquet.write_table(part, file)
        else:
            with pa.CompressedOutputStream(str(file), "gzip") as out:
                pa_csv.write_csv(part, out)
    write(tmp_path / "p.toml", keyed_pipeline(path, input_extra=extra))
    result = run_cli("run", "p.toml", "--overwrite", cwd=tmp_path)
    assert result.returncode == 0, result.stderr
    got = read_csv(tmp_path / "out.csv")
    # The files are read key after key: each key's rows are those of the plain file.
    assert got[0] == expected[0]
    assert sorted(got[1:], key=lambda row: row[0]) == sorted(expected[1:], key=lambda r: r[0])


def test_compressed_standard_input(tmp_path):
    expected = _plain(tmp_path)
    data = gzip.compress((tmp_path / "plain.csv").read_bytes())
    write(
        tmp_path / "p.toml",
        keyed_pipeline("-", input_extra='format = "csv"\ncompression = "gzip"'),
    )
    result = run_cli("run", "p.toml", "--overwrite", cwd=tmp_path, stdin=data)
    assert result.returncode == 0, result.stderr
    assert read_csv(tmp_path / "out.csv") == expected


@pytest.mark.parametrize(
    ("path", "extra", "message"),
    [
        pytest.param(
            "x.parquet.gz",
            "",
            "input.compression: parquet files compress within the file",
            id="compressed-parquet",
        ),
        pytest.param(
            "x.csv", 'compression = "rar"', "input.compression: must be one of", id="codec"
        ),
        pytest.param("mixed", "", "the files of", id="mixed-formats"),
        pytest.param("empty", 'format = "csv"', "no csv files", id="empty-directory"),
    ],
)
def test_input_form_errors(tmp_path, path, extra, message):
    (tmp_path / "empty").mkdir()
    write(tmp_path / "mixed" / "a.csv", "t,sensor,value\n")
    write(tmp_path / "mixed" / "b.jsonl", "{}\n")
    write(tmp_path / "p.toml", keyed_pipeline(path, input_extra=extra))
    result = run_cli("run", "p.toml", cwd=tmp_path, stderr=subprocess.PIPE)
    assert result.returncode == 1
    assert message in result.stderr and result.stderr.count("\n") == 1, result.stderr


# Inputs under hostile use: a run never writes over its input, nor where a later run over the
# same input would read its rows back; links are followed to each file once.
ROWS_CSV = "t,sensor,value\n1,a,1.5\n2,a,2.5\n"


def _sink(path, handle, extra=""):
    text = keyed_pipeline(path, chunk_size=1, input_extra=extra)
    return text.replace('handle = "csv://out.csv"', f'handle = "csv://{handle}"')


def _hard_link(tmp_path):
    (tmp_path / "hl.csv").hardlink_to(tmp_path / "data" / "a.csv")


def _symbolic_link(tmp_path):
    (tmp_path / "link.csv").symlink_to(tmp_path / "data" / "a.csv")


def _record_named_as_input(tmp_path):
    write(tmp_path / "out.csv.resume", ROWS_CSV)


@pytest.mark.parametrize(
    ("path", "args", "prepare", "output"),
    [
        pytest.param("data", ["--overwrite"], None, "data/a.csv", id="directory-its-file"),
        pytest.param("data", [], None, "data/new.csv", id="directory-a-new-file-in-it"),
        pytest.param(
            "data/*.csv",
            ["--output", "data/a.csv", "--overwrite"],
            None,
            "data/a.csv",
            id="glob-output",
        ),
        pytest.param("data/*.csv", [], None, "data/b.csv", id="glob-a-new-name-it-matches"),
        pytest.param("data", ["--overwrite"], _hard_link, "hl.csv", id="hard-link"),
        pytest.param("data", ["--overwrite"], _symbolic_link, "link.csv", id="symbolic-link"),
        pytest.param(
            "out.csv.resume", [], _record_named_as_input, "out.csv.resume", id="resume-record"
        ),
        pytest.param("{uri}", ["--overwrite"], None, "data/a.csv", id="file-uri-directory"),
    ],
)
def test_an_output_over_the_input_is_refused_at_load(tmp_path, path, args, prepare, output):
    write(tmp_path / "data" / "a.csv", ROWS_CSV)
    if prepare is not None:
        prepare(tmp_path)
    path = path.format(uri=(tmp_path / "data").as_uri())
    sink = "out.csv" if output == "out.csv.resume" or "--output" in args else output
    extra = 'format = "csv"' if path.endswith(".resume") else ""
    write(tmp_path / "p.toml", _sink(path, sink, extra))
    result = run_cli("run", "p.toml", *args, cwd=tmp_path)
    assert result.returncode == 1, result.stderr
    assert result.stderr.count("\n") == 1 and output in result.stderr, result.stderr
    assert path.split("/")[-1] in result.stderr or "a.csv" in result.stderr, result.stderr
    assert (tmp_path / "data" / "a.csv").read_text() == ROWS_CSV
    assert not (tmp_path / "data" / "new.csv").exists()


@pytest.mark.parametrize("path", ["data", "data/**/*.csv", "{uri}"])
@pytest.mark.parametrize("loops", [1, 2])
def test_a_link_back_up_the_tree_reads_each_file_once(tmp_path, path, loops):
    write(tmp_path / "data" / "a.csv", ROWS_CSV)
    write(tmp_path / "data" / "sub" / "b.csv", ROWS_CSV.replace("a,", "b,"))
    (tmp_path / "data" / "self").symlink_to(".")
    if loops == 2:
        (tmp_path / "data" / "sub" / "up").symlink_to("..")
    # A second name for a file already read adds nothing either.
    (tmp_path / "data" / "again.csv").symlink_to("a.csv")
    path = path.format(uri=(tmp_path / "data").as_uri())
    write(tmp_path / "p.toml", _sink(path, "out.csv", 'format = "csv"'))
    result = run_cli("run", "p.toml", cwd=tmp_path)
    assert result.returncode == 0, result.stderr
    assert [row[:2] for row in read_csv(tmp_path / "out.csv")[1:]] == [
        ["a", "1"],
        ["a", "2"],
        ["b", "1"],
        ["b", "2"],
    ]


@pytest.mark.parametrize("folder", ["sensor=", "sensor=__HIVE_DEFAULT_PARTITION__"])
def test_a_hive_folder_without_a_value_is_a_missing_key(tmp_path, folder):
    write(tmp_path / "hive" / "sensor=a" / "part.csv", "t,value\n1,1.5\n")
    write(tmp_path / "hive" / folder / "part.csv", "t,value\n2,2.5\n")
    write(tmp_path / "p.toml", keyed_pipeline("hive", input_extra='format = "csv"'))
    result = run_cli("run", "p.toml", cwd=tmp_path)
    assert result.returncode == 1
    assert result.stderr.count("\n") == 1, result.stderr
    assert f"{folder}/part.csv: column 'sensor' has no value" in result.stderr


TRUNCATED = """
import os, sys
from pathlib import Path
import pyarrow as pa, pyarrow.ipc as pa_ipc
from pipeline_backend.config.model import Input
from pipeline_backend.errors import PipelineError
from pipeline_backend.io.inputs import open_source

path = Path(sys.argv[1])
batch = pa.record_batch({"value": pa.array(range(100_000), pa.float64())})
with pa_ipc.new_file(path, batch.schema) as writer:
    for _ in range(40):
        writer.write_batch(batch)
batches = open_source(Input("arrow", path, "value", None, None), None).batches()
next(batches)
os.truncate(path, path.stat().st_size // 4)
try:
    for _ in batches:
        pass
except PipelineError as error:
    print(error)
"""


def test_an_arrow_file_cut_short_while_it_is_read_is_one_line(tmp_path):
    # In a process of its own: a crash (SIGBUS from a memory map) fails the test, not pytest.
    result = subprocess.run(
        [sys.executable, "-c", TRUNCATED, str(tmp_path / "in.arrow")],
        capture_output=True,
        text=True,
        timeout=120,
    )
    assert result.returncode == 0, (result.returncode, result.stderr)
    assert str(tmp_path / "in.arrow") in result.stdout and result.stdout.count("\n") == 1


def test_a_polars_arrow_file_gives_the_keys_of_plain_text(tmp_path):
    expected = _plain(tmp_path)
    frame = pl.from_arrow(_table())
    frame.with_columns(pl.col("sensor").cast(pl.Categorical)).write_ipc(tmp_path / "c.arrow")
    write(tmp_path / "p.toml", keyed_pipeline("c.arrow"))
    result = run_cli("run", "p.toml", "--overwrite", cwd=tmp_path)
    assert result.returncode == 0, result.stderr
    assert read_csv(tmp_path / "out.csv") == expected


@pytest.mark.parametrize(
    "times",
    [
        pytest.param(["1", "2", "3", "4"], id="whole-numbers"),
        pytest.param(["1", "2", "2.5", "3", "40"], id="a-fraction-later"),
        pytest.param(["0.0", "0.5", "1.0", "1.5"], id="decimals"),
        pytest.param(["0.25", "0.5", "0.75"], id="fractions"),
        pytest.param(["-2", "-1", "0", "1772323200", "1772323201"], id="epoch-seconds"),
    ],
)
@pytest.mark.parametrize("stdin", [False, True], ids=["file", "stdin"])
def test_json_times_are_written_as_the_same_csv_text(tmp_path, times, stdin):
    lines = [f"{time},a,{i}.5" for i, time in enumerate(times)]
    write(tmp_path / "in.csv", "t,sensor,value\n" + "".join(line + "\n" for line in lines))
    objects = [f'{{"t": {time}, "sensor": "a", "value": {i}.5}}' for i, time in enumerate(times)]
    write(tmp_path / "in.jsonl", "".join(line + "\n" for line in objects))
    outputs = []
    for name in ("in.csv", "in.jsonl"):
        path = f'-"\nformat = "{name[3:]}' if stdin else name
        write(tmp_path / "p.toml", keyed_pipeline(path, chunk_size=1, window="2s"))
        data = (tmp_path / name).read_bytes() if stdin else ""
        result = run_cli("run", "p.toml", "--overwrite", cwd=tmp_path, stdin=data)
        assert result.returncode == 0, result.stderr
        outputs.append((tmp_path / "out.csv").read_bytes())
    assert outputs[1] == outputs[0]
    assert [row[2] for row in read_csv(tmp_path / "out.csv")[1:]] == times
