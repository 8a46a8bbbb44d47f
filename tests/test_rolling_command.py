"""`pipeline-backend rolling`: the rows of rolling() and of the equivalent pipeline file, from
options alone; outputs into folders not yet made; runs with nothing to write refused."""

import subprocess
import sys

import pyarrow as pa
import pyarrow.csv as pa_csv
import pyarrow.parquet as pq
import pytest
from cli_helpers import run_cli, write

import pipeline_backend as pb


def _table(rows=500):
    return pa.table(
        {
            "t": pa.array(range(0, 2 * rows, 2), pa.int64()),
            "sensor": [("a", "b", "c")[(i * i + i // 5) % 3] for i in range(rows)],
            "value": [((i * 7919) % 1009 + 1) / 7 for i in range(rows)],
        }
    )


def _pipeline_file(chunk_size, window, inputs, method):
    window_line = f'window = "{window}"' if isinstance(window, str) else f"windowSize = {window}"
    extra = "".join(f'{name} = "{value}"\n' for name, value in inputs.items())
    return (
        f'chunk_size = {chunk_size}\n[input]\npath = "in.csv"\ncolumn = "value"\n{extra}'
        f'[[steps]]\nop = "fifo_window_buffer"\n{window_line}\n'
        f'[[steps]]\nop = "average"\naverageMethod = "{method}"\n'
        '[[steps]]\nop = "csv_sink"\nhandle = "csv://file.csv"\n'
    )


@pytest.mark.parametrize(
    ("options", "arguments", "file"),
    [
        # Every default: a row per sample, the arithmetic mean, one stream.
        pytest.param(["--window", "9"], {"window": 9}, (1, 9, {}, "arithmetic"), id="defaults"),
        pytest.param(
            [
                "--window",
                "25s",
                "--every",
                "7",
                "--key",
                "sensor",
                "--time",
                "t",
                "--method",
                "harmonic",
            ],
            {"window": "25s", "every": 7, "key": "sensor", "time": "t", "method": "harmonic"},
            (7, "25s", {"key": "sensor", "time": "t"}, "harmonic"),
            id="keyed-by-time",
        ),
        pytest.param(
            ["--window", "60ms", "--time", "t", "--time-unit", "ms", "--nulls", "skip"],
            {"window": "60ms", "time": "t", "time_unit": "ms", "nulls": "skip"},
            (1, "60ms", {"time": "t", "time_unit": "ms", "nulls": "skip"}, "arithmetic"),
            id="times-in-milliseconds",
        ),
    ],
)
def test_the_command_rolling_and_a_pipeline_file_give_the_same_rows(
    tmp_path, options, arguments, file
):
    pa_csv.write_csv(_table(), tmp_path / "in.csv")
    write(tmp_path / "p.toml", _pipeline_file(*file))

    command = run_cli(
        "rolling", "in.csv", "--column", "value", *options, "-o", "cmd.parquet", cwd=tmp_path
    )
    from_file = run_cli("run", "p.toml", "-o", "file.parquet", cwd=tmp_path)

    assert command.returncode == 0, command.stderr
    assert from_file.returncode == 0, from_file.stderr
    rows = pb.rolling(tmp_path / "in.csv", column="value", **arguments)
    assert rows.num_rows > 10
    assert pq.read_table(tmp_path / "cmd.parquet").equals(rows)
    assert pq.read_table(tmp_path / "file.parquet").equals(rows)


def test_rows_on_standard_output_and_the_summary_on_stderr(tmp_path):
    result = run_cli(
        "rolling",
        "-",
        "--column",
        "x",
        "--window",
        "2",
        "-o",
        "-",
        cwd=tmp_path,
        stdin="x\n1\n2\n4\n",
    )

    assert result.returncode == 0, result.stderr
    assert result.stdout.splitlines() == [
        "sample,mean,se,standardError",
        "1,1.0,0.0,0.0",
        "2,1.5,0.3535533905932738,0.3535533905932738",
        "3,3.0,0.7071067811865476,0.7071067811865476",
    ]
    assert "output: - (3 rows)" in result.stderr


@pytest.mark.parametrize(
    ("args", "status", "message"),
    [
        pytest.param([], 2, "usage: pipeline-backend", id="no-arguments-prints-the-help"),
        pytest.param(
            ["rolling", "in.csv", "--column", "value", "--window", "10min", "-o", "o.csv"],
            1,
            "pipeline-backend: error: --window 10min: a window by time needs --time\n",
            id="duration-without-time",
        ),
        pytest.param(
            ["rolling", "in.csv", "--column", "value", "--window", "ten", "-o", "o.csv"],
            2,
            "pipeline-backend: error: argument --window: must be a count or a duration",
            id="bad-window",
        ),
        pytest.param(
            ["rolling", "in.csv", "--column", "value", "--window", "3"],
            2,
            "the following arguments are required: -o/--output",
            id="no-output",
        ),
        pytest.param(
            ["rolling", "in.csv", "--column", "nope", "--window", "3", "-o", "o.csv"],
            1,
            "in.csv: no column 'nope'",
            id="no-such-column",
        ),
        pytest.param(
            ["rolling", "in.csv", "--column", "value", "--window", "3", "-o", "in.csv/o.csv"],
            1,
            "in.csv is not a directory; 0 row(s) written to ",
            id="folder-in-the-way",
        ),
        pytest.param(
            ["rolling", "in.csv", "--column", "value", "--window", "3", "-o", "."],
            1,
            "pipeline-backend: error: rolling: --output: ",
            id="output-names-a-folder",
        ),
    ],
)
def test_rolling_usage_and_errors(tmp_path, args, status, message):
    pa_csv.write_csv(_table(rows=5), tmp_path / "in.csv")

    result = run_cli(*args, cwd=tmp_path)

    assert result.returncode == status
    assert message in result.stderr
    assert not (tmp_path / "o.csv").exists()


@pytest.mark.parametrize("command", ["rolling", "run"])
@pytest.mark.parametrize("name", ["rows.csv", "rows.parquet"])
def test_an_output_into_folders_not_yet_made(tmp_path, command, name):
    pa_csv.write_csv(_table(rows=20), tmp_path / "in.csv")
    write(tmp_path / "p.toml", _pipeline_file(5, 3, {}, "arithmetic"))
    where = {"rolling": ["rolling", "in.csv", "--column", "value", "--window", "3", "--every", "5"]}
    args = where.get(command, ["run", "p.toml"])

    result = run_cli(*args, "-o", f"new/folders/{name}", cwd=tmp_path)

    assert result.returncode == 0, result.stderr
    assert (tmp_path / "new/folders" / name).stat().st_size > 0
    assert "(4 rows)" in result.stdout


NO_SINK = (
    'chunk_size = 2\n[input]\npath = "in.csv"\ncolumn = "value"\n'
    '[[steps]]\nop = "fifo_window_buffer"\nwindowSize = 2\n[[steps]]\nop = "average"\n'
)


def test_a_pipeline_with_nothing_to_write_is_refused(tmp_path):
    pa_csv.write_csv(_table(rows=20), tmp_path / "in.csv")
    write(tmp_path / "p.toml", NO_SINK)

    result = run_cli("run", "p.toml", cwd=tmp_path)

    assert result.returncode == 1
    assert result.stderr == (
        "pipeline-backend: error: p.toml: nothing to write: no csv_sink step names a file; add "
        "one, or give --output PATH\n"
    )
    assert result.stdout == ""
    with pytest.raises(pb.PipelineError, match=r"p.toml: nothing to write: .* output = \"PATH\""):
        pb.run(tmp_path / "p.toml")


def test_ops_not_installed_name_the_package_that_holds_them(tmp_path):
    pa_csv.write_csv(_table(rows=5), tmp_path / "in.csv")
    without_ops = (
        "import sys; sys.modules['_pipeline_backend_ops'] = None; "
        "from pipeline_backend.cli import main; "
        "sys.exit(main(['rolling', 'in.csv', '--column', 'value', '--window', '3', '-o', '-']))"
    )

    result = subprocess.run(
        [sys.executable, "-c", without_ops], cwd=tmp_path, capture_output=True, text=True
    )

    assert result.returncode == 1
    assert result.stderr == (
        "pipeline-backend: error: rolling: steps[1].op: unknown op 'fifo_window_buffer'; "
        "registered ops: window_stats (it comes with the package pipeline-backend-ops: install "
        "it too)\n"
    )
