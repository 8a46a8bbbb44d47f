"""The pipeline runner: pipeline files, inputs, errors, progress, plot, and the shipped example."""

import os
import pty
import shutil
import subprocess
import sys
from pathlib import Path

import pytest

from pipeline_backend import runner

ROOT = Path(__file__).resolve().parents[1]
EXAMPLES = ROOT / "examples"


def run_cli(*args, cwd, stdin="", stderr=subprocess.PIPE):
    """Runs the command line; its output is decoded as is ("\r" stays, unlike with text=True)."""
    result = subprocess.run(
        [sys.executable, "-m", "pipeline_backend", *map(str, args)],
        cwd=cwd,
        input=stdin.encode(),
        stdout=subprocess.PIPE,
        stderr=stderr,
        timeout=120,
    )
    result.stdout = result.stdout.decode()
    result.stderr = result.stderr.decode() if result.stderr is not None else None
    return result


def write(path: Path, text: str) -> Path:
    path.parent.mkdir(parents=True, exist_ok=True)
    path.write_text(text, encoding="utf-8")
    return path


def read_csv(path: Path) -> list[list[str]]:
    return [line.split(",") for line in path.read_text(encoding="utf-8").splitlines()]


# Samples 1..10 in chunks of 4, a FIFO window of 4: the windows are [1..4], [5..8] and
# [7, 8, 9, 10], whose means are exact.
STEPS_1_TO_10 = """
[[steps]]
op = "fifo_window_buffer"
windowSize = 4
fifoId = "one-to-ten"

[[steps]]
op = "average"

[[steps]]
op = "csv_sink"
handle = "csv://out/stats.csv"
"""

INPUTS_1_TO_10 = [
    pytest.param(
        '[input]\nformat = "csv"\npath = "in/data.csv"\ncolumn = "x"\n',
        "",
        id="csv-file",
    ),
    pytest.param(
        '[input]\nformat = "jsonl"\npath = "-"\n',
        "".join(f"{i}\n" for i in range(1, 11)) + "\n",
        id="jsonl-numbers-stdin",
    ),
    pytest.param(
        '[input]\nformat = "jsonl"\npath = "-"\ncolumn = "x"\n',
        "".join(f'{{"x": {i}, "t": {i / 10}}}\n' for i in range(1, 11)),
        id="jsonl-objects-stdin",
    ),
]


@pytest.mark.parametrize(("input_table", "stdin"), INPUTS_1_TO_10)
def test_chunks_run_through_the_steps_in_order(tmp_path, input_table, stdin):
    write(tmp_path / "p/in/data.csv", "t,x\n" + "".join(f"{i / 10},{i}\n" for i in range(1, 11)))
    pipeline = write(tmp_path / "p/pipeline.toml", "chunk_size = 4\n" + input_table + STEPS_1_TO_10)

    # Run from another directory: relative paths follow the pipeline file, not the cwd.
    result = run_cli("run", pipeline, cwd=tmp_path, stdin=stdin)

    assert result.returncode == 0, result.stderr
    rows = read_csv(tmp_path / "p/out/stats.csv")
    assert rows[0] == ["mean", "se", "standardError"]
    assert [float(row[0]) for row in rows[1:]] == [2.5, 6.5, 8.5]
    assert result.stdout.startswith("3 chunks, 10 samples, 3 rows written in ")
    assert f"csv: {tmp_path / 'p/out/stats.csv'}" in result.stdout
    assert result.stderr == ""


def test_output_dir_anchors_relative_handles(tmp_path):
    write(tmp_path / "p/data.csv", "x\n1\n2\n3\n")
    pipeline = write(
        tmp_path / "p/pipeline.toml",
        'chunk_size = 4\n[input]\nformat = "csv"\npath = "data.csv"\ncolumn = "x"\n'
        + STEPS_1_TO_10,
    )

    result = run_cli("run", pipeline, "--output-dir", "results", cwd=tmp_path)

    assert result.returncode == 0, result.stderr
    assert len(read_csv(tmp_path / "results/out/stats.csv")) == 2
    assert not (tmp_path / "p/out").exists()


@pytest.mark.parametrize(
    ("step_keys", "output_dir", "expected"),
    [
        pytest.param('handle = "csv://out/a.csv"', None, "P/out/a.csv", id="handle"),
        pytest.param('handleUri = "csv://a.csv"', "O", "O/a.csv", id="handleUri-output-dir"),
        pytest.param('csvPath = "sub/a.csv"', None, "P/sub/a.csv", id="csvPath"),
        pytest.param('handle = "csv:///abs/a.csv"', "O", "/abs/a.csv", id="absolute-kept"),
        pytest.param(
            'handleUri = "csv://first.csv"\nhandle = "csv://second.csv"',
            None,
            "P/first.csv",
            id="handleUri-wins",
        ),
    ],
)
def test_csv_handles_resolve_against_the_output_dir(tmp_path, step_keys, output_dir, expected):
    pipeline = write(
        tmp_path / "P/pipeline.toml",
        'chunk_size = 1\n[input]\nformat = "jsonl"\npath = "-"\n'
        f'[[steps]]\nop = "csv_sink"\n{step_keys}\n',
    )

    loaded = runner.load_pipeline(pipeline, tmp_path / output_dir if output_dir else None)

    assert loaded.outputs == (tmp_path / expected,)


def test_later_steps_see_earlier_handle_keys(tmp_path):
    # Payload keys stay for the later steps, so the sink writes where the first step said.
    pipeline = write(
        tmp_path / "pipeline.toml",
        'chunk_size = 1\n[input]\nformat = "jsonl"\npath = "-"\n'
        '[[steps]]\nop = "average"\nhandle = "csv://early.csv"\n'
        '[[steps]]\nop = "csv_sink"\n',
    )

    assert runner.load_pipeline(pipeline).outputs == (tmp_path / "early.csv",)


BASE = '[input]\nformat = "csv"\npath = "data.csv"\ncolumn = "x"\n[[steps]]\nop = "average"\n'


@pytest.mark.parametrize(
    ("text", "message"),
    [
        pytest.param("chunk_size = [", "not valid TOML", id="toml-syntax"),
        pytest.param(BASE, "chunk_size: missing", id="no-chunk-size"),
        pytest.param(
            BASE.replace("[input]\n", "[input]\nchunk_size = 5\n"),
            "chunk_size: missing (it is inside [input]; top-level keys go before the first table)",
            id="chunk-size-inside-a-table",
        ),
        pytest.param("chunk_size = 0\n" + BASE, "chunk_size: must be a positive", id="zero"),
        pytest.param("chunk_size = '5'\n" + BASE, "chunk_size: must be a positive", id="text"),
        pytest.param(
            "chunk_size = 5\nchunks = 2\n" + BASE, "chunks: unknown key", id="unknown-top-key"
        ),
        pytest.param(
            'chunk_size = 5\n[input]\nformat = "xml"\npath = "-"\n[[steps]]\nop = "average"\n',
            "input.format: must be one of csv, jsonl",
            id="input-format",
        ),
        pytest.param(
            'chunk_size = 5\n[input]\nformat = "csv"\npath = "d.csv"\n[[steps]]\nop = "average"\n',
            "input.column: missing",
            id="csv-without-column",
        ),
        pytest.param(
            'chunk_size = 5\nsteps = []\n[input]\nformat = "jsonl"\npath = "-"\n',
            "steps: must be a non-empty array",
            id="no-steps",
        ),
        pytest.param(
            "chunk_size = 5\n" + BASE + "[[steps]]\nwindowSize = 3\n",
            "steps[2].op: missing",
            id="step-without-op",
        ),
        pytest.param(
            "chunk_size = 5\n" + BASE + "sampleChunk = [1.0]\n",
            "steps[1].sampleChunk: set by the runner",
            id="step-sets-chunk",
        ),
        pytest.param(
            "chunk_size = 5\n" + BASE + '[[steps]]\nop = "csv_sink"\ncsvPath = "data.csv"\n',
            "steps: a csv_sink step would overwrite the input file",
            id="output-is-the-input",
        ),
    ],
)
def test_bad_pipeline_files_name_the_file_and_key(tmp_path, text, message):
    pipeline = write(tmp_path / "bad.toml", text)

    with pytest.raises(runner.PipelineError) as raised:
        runner.load_pipeline(pipeline)

    assert str(raised.value).startswith(f"{pipeline}: ")
    assert message in str(raised.value)


@pytest.mark.parametrize(
    ("input_table", "content", "message"),
    [
        pytest.param(
            'format = "csv"\npath = "d.csv"\ncolumn = "x"',
            "t,y\n1,2\n",
            "d.csv: no column 'x' (found: t, y)",
            id="csv-missing-column",
        ),
        pytest.param(
            'format = "csv"\npath = "d.csv"\ncolumn = "x"',
            "x\n1\nn/a\n",
            "d.csv, line 3: column 'x': not a number: 'n/a'",
            id="csv-not-a-number",
        ),
        pytest.param(
            'format = "jsonl"\npath = "d.jsonl"',
            "1\n[2]\n",
            "d.jsonl, line 2: not a number: [2]",
            id="jsonl-not-a-number",
        ),
        pytest.param(
            'format = "jsonl"\npath = "d.jsonl"\ncolumn = "x"',
            '{"x": 1}\n{"y": 2}\n',
            "d.jsonl, line 2: expected an object with the key 'x'",
            id="jsonl-missing-key",
        ),
        pytest.param(
            'format = "jsonl"\npath = "d.jsonl"',
            "1\n{2\n",
            "d.jsonl, line 2: not valid JSON",
            id="jsonl-syntax",
        ),
    ],
)
def test_malformed_input_names_the_line(tmp_path, input_table, content, message):
    name = "d.csv" if "csv" in input_table else "d.jsonl"
    write(tmp_path / name, content)
    pipeline = write(
        tmp_path / "p.toml",
        f'chunk_size = 2\n[input]\n{input_table}\n[[steps]]\nop = "average"\n',
    )

    with pytest.raises(runner.PipelineError) as raised:
        runner.read_samples(runner.load_pipeline(pipeline), sys.stdin)

    assert message in str(raised.value)


# One run per kind of error: exit status 1, one clear line (or two) on stderr, no traceback.
STEPS_FIFO_AVERAGE = (
    '[[steps]]\nop = "fifo_window_buffer"\nwindowSize = 2\nfifoId = "f"\n'
    '[[steps]]\nop = "average"\naverageMethod = "geometric"\n'
)


@pytest.mark.parametrize(
    ("text", "expected"),
    [
        pytest.param(
            'chunk_size = 2\n[input]\nformat = "jsonl"\npath = "-"\n[[steps]]\nop = "median"\n',
            "pipeline.toml: steps[1].op: unknown op 'median'; "
            "registered ops: fifo_window_buffer, average, csv_sink",
            id="unknown-op",
        ),
        pytest.param(
            'chunk_size = -1\n[input]\nformat = "jsonl"\npath = "-"\n' + STEPS_FIFO_AVERAGE,
            "pipeline.toml: chunk_size: must be a positive integer, got -1",
            id="bad-pipeline-file",
        ),
        pytest.param(
            'chunk_size = 2\n[input]\nformat = "csv"\npath = "missing.csv"\ncolumn = "x"\n'
            + STEPS_FIFO_AVERAGE,
            "input file not found: {dir}/missing.csv (input.path in pipeline.toml)",
            id="missing-input",
        ),
        pytest.param(
            'chunk_size = 2\n[input]\nformat = "jsonl"\npath = "-"\n' + STEPS_FIFO_AVERAGE,
            "step 2 (average) failed on chunk 2 of 3: "
            "ValueError: geometric mean is only defined for positive values\n"
            "nothing was written",
            id="op-failure",
        ),
    ],
)
def test_errors_exit_nonzero_with_a_clear_message(tmp_path, text, expected):
    write(tmp_path / "pipeline.toml", text)

    # The second chunk, [3, -4], is where the geometric mean fails.
    result = run_cli("run", "pipeline.toml", cwd=tmp_path, stdin="1\n2\n3\n-4\n5\n")

    assert result.returncode == 1
    assert result.stderr == f"pipeline-backend: error: {expected.format(dir=tmp_path)}\n"
    assert result.stdout == ""


def test_missing_pipeline_file(tmp_path):
    result = run_cli("run", "nowhere.toml", cwd=tmp_path)

    assert result.returncode == 1
    assert result.stderr == "pipeline-backend: error: pipeline file not found: nowhere.toml\n"


def test_op_failure_reports_the_rows_already_written(tmp_path):
    write(
        tmp_path / "pipeline.toml",
        'chunk_size = 2\n[input]\nformat = "jsonl"\npath = "-"\n'
        + STEPS_FIFO_AVERAGE
        + '[[steps]]\nop = "csv_sink"\nhandle = "csv://out/stats.csv"\n',
    )

    result = run_cli("run", "pipeline.toml", cwd=tmp_path, stdin="1\n2\n3\n-4\n5\n")

    assert result.returncode == 1
    assert result.stderr.endswith(
        f"\n{tmp_path / 'out/stats.csv'}: 1 row(s) written before the failure\n"
    )
    assert len(read_csv(tmp_path / "out/stats.csv")) == 2


def test_a_rerun_keeps_the_csv_it_wrote_unless_told_to_overwrite(tmp_path):
    write(tmp_path / "data.csv", "x\n1\n2\n3\n")
    write(
        tmp_path / "pipeline.toml",
        'chunk_size = 4\n[input]\nformat = "csv"\npath = "data.csv"\ncolumn = "x"\n'
        + STEPS_1_TO_10,
    )
    assert run_cli("run", "pipeline.toml", cwd=tmp_path).returncode == 0
    first = (tmp_path / "out/stats.csv").read_bytes()

    refused = run_cli("run", "pipeline.toml", cwd=tmp_path)
    assert refused.returncode == 1
    assert "output file exists" in refused.stderr and "--overwrite" in refused.stderr
    assert (tmp_path / "out/stats.csv").read_bytes() == first

    replaced = run_cli("run", "pipeline.toml", "--overwrite", cwd=tmp_path)
    assert replaced.returncode == 0, replaced.stderr
    assert len(read_csv(tmp_path / "out/stats.csv")) == 2  # header and one row, not two


PROGRESS_PIPELINE = (
    'chunk_size = 2\n[input]\nformat = "jsonl"\npath = "-"\n[[steps]]\nop = "average"\n'
)


@pytest.mark.parametrize(
    ("flags", "shown"),
    [
        pytest.param([], False, id="stderr-not-a-terminal"),
        pytest.param(["--progress"], True, id="forced"),
    ],
)
def test_progress_bar_only_on_request_when_stderr_is_piped(tmp_path, flags, shown):
    write(tmp_path / "pipeline.toml", PROGRESS_PIPELINE)

    result = run_cli("run", "pipeline.toml", *flags, cwd=tmp_path, stdin="1\n2\n3\n")

    assert result.returncode == 0
    bar = "\r[" + "#" * 15 + "-" * 15 + "] 1/2 chunks\r[" + "#" * 30 + "] 2/2 chunks\n"
    assert result.stderr == (bar if shown else "")


def test_progress_bar_on_a_terminal(tmp_path):
    write(tmp_path / "pipeline.toml", PROGRESS_PIPELINE)
    controller, terminal = pty.openpty()
    try:
        result = run_cli("run", "pipeline.toml", cwd=tmp_path, stdin="1\n2\n3\n", stderr=terminal)
        os.close(terminal)
        shown = b""
        while chunk := _read_or_empty(controller):
            shown += chunk
    finally:
        os.close(controller)

    assert result.returncode == 0
    assert b"] 2/2 chunks" in shown


def _read_or_empty(fd: int) -> bytes:
    try:
        return os.read(fd, 1024)
    except OSError:  # Linux reports the closed terminal as EIO
        return b""


def test_plot_without_matplotlib_is_a_clear_error(tmp_path):
    write(tmp_path / "pipeline.toml", PROGRESS_PIPELINE)
    hide_matplotlib = (
        "import sys; sys.modules['matplotlib'] = None; "
        "from pipeline_backend.cli import main; "
        "sys.exit(main(['run', 'pipeline.toml', '--plot', 'out.png']))"
    )

    result = subprocess.run(
        [sys.executable, "-c", hide_matplotlib],
        cwd=tmp_path,
        capture_output=True,
        text=True,
        timeout=120,
    )

    assert result.returncode == 1
    assert result.stderr == (
        "pipeline-backend: error: --plot needs matplotlib, which is not installed; "
        "install it with: pip install 'pipeline-backend[plot]'\n"
    )


def test_plot_needs_a_csv_output(tmp_path):
    write(tmp_path / "pipeline.toml", PROGRESS_PIPELINE)

    result = run_cli("run", "pipeline.toml", "--plot", "out.png", cwd=tmp_path, stdin="1\n")

    assert result.returncode == 1
    assert "has no csv_sink step that writes a csv:// file" in result.stderr
    assert not (tmp_path / "out.png").exists()


def test_signal_script_reproduces_the_shipped_signal(tmp_path):
    subprocess.run(
        [sys.executable, EXAMPLES / "make_signal.py", tmp_path / "sensor.csv"],
        check=True,
        capture_output=True,
        timeout=120,
    )

    assert (tmp_path / "sensor.csv").read_bytes() == (EXAMPLES / "sensor.csv").read_bytes()


def test_example_end_to_end(tmp_path):
    # A copy, so the run writes next to it and not into the source tree.
    example = tmp_path / "examples"
    example.mkdir()
    for name in ("rolling_stats.toml", "sensor.csv"):
        shutil.copy(EXAMPLES / name, example / name)

    result = run_cli(
        "run", example / "rolling_stats.toml", "--plot", "plot/rolling.png", cwd=tmp_path
    )

    assert result.returncode == 0, result.stderr
    rows = read_csv(example / "out/rolling_stats.csv")
    assert rows[0] == ["mean", "se", "standardError"]
    assert len(rows) == 1 + 3000 // 50
    assert result.stdout.startswith("60 chunks, 3000 samples, 60 rows written in ")
    assert f"plot: {tmp_path / 'plot/rolling.png'}" in result.stdout
    assert (tmp_path / "plot/rolling.png").read_bytes().startswith(b"\x89PNG\r\n\x1a\n")
