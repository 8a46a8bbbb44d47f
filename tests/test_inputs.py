"""Inputs in the forms users keep them: compressed files, a directory or glob of files read as
one input (hive-style KEY=VALUE folders giving the key), and URIs that pyarrow's file systems
open; each gives the rows the plain file gives."""

import bz2
import gzip
import shutil
import subprocess

import numpy as np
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
