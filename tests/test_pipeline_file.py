"""Pipeline files: what they say is checked, and resolved, before anything runs."""

import json
import os
import subprocess
import sys
import tomllib
from pathlib import Path

import pytest
from cli_helpers import read_csv, run_cli, write

import pipeline_backend as pb
from pipeline_backend.config.load import PipelineError, check_pipeline, load_pipeline

STDIN_INPUT = 'chunk_size = 1\n[input]\nformat = "jsonl"\npath = "-"\n'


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
        tmp_path / "P/pipeline.toml", STDIN_INPUT + f'[[steps]]\nop = "csv_sink"\n{step_keys}\n'
    )

    loaded = load_pipeline(pipeline, tmp_path / output_dir if output_dir else None)

    assert loaded.outputs == (tmp_path / expected,)


def test_later_steps_see_earlier_keys(tmp_path):
    # Payload keys stay for the later steps: the sink writes where the first step said. A FIFO
    # step's buffer is its own fifoId's, else one of its own, never an earlier step's.
    pipeline = write(
        tmp_path / "pipeline.toml",
        STDIN_INPUT
        + '[[steps]]\nop = "fifo_window_buffer"\nwindowSize = 2\nfifoId = "f"\n'
        + 'handle = "csv://early.csv"\n'
        + '[[steps]]\nop = "fifo_window_buffer"\nwindow_size = 3\n'
        + '[[steps]]\nop = "csv_sink"\n',
    )

    loaded = load_pipeline(pipeline)

    assert loaded.outputs == (tmp_path / "early.csv",)
    assert [step.fifo_id for step in loaded.steps] == ["f", "steps[2]", None]


def chain(fifo_id: str, window: str, method: str, handle: str) -> str:
    return (
        f'[[steps]]\nop = "fifo_window_buffer"\nfifoId = "{fifo_id}"\n{window}\n'
        f'[[steps]]\nop = "average"\n{method}\n[[steps]]\nop = "csv_sink"\n{handle}\n'
    )


@pytest.mark.parametrize(
    ("first", "second"),
    [
        pytest.param(
            ("windowSize = 10", "", 'handle = "csv://a.csv"'),
            ("window_size = 2", "", 'handle = "csv://b.csv"'),
            id="window",
        ),
        pytest.param(
            ('window = "10s"', "", 'handle = "csv://a.csv"'),
            ("window_size = 2", "", 'handle = "csv://b.csv"'),
            id="window-by-time",
        ),
        pytest.param(
            ("windowSize = 10", 'averageMethod = "harmonic"', 'handle = "csv://a.csv"'),
            ("windowSize = 3", 'mode = "geometric"', 'handle = "csv://b.csv"'),
            id="method",
        ),
        pytest.param(
            ("windowSize = 10", "", 'handleUri = "csv://a.csv"'),
            ("windowSize = 2", "", 'handle = "csv://b.csv"'),
            id="handle",
        ),
    ],
)
def test_a_steps_own_setting_wins_over_another_spelling_before_it(tmp_path, first, second):
    # The ops read the first spelling the payload holds, and earlier steps' keys stay in it.
    head = 'chunk_size = 5\n[input]\npath = "in.csv"\ncolumn = "value"\ntime = "t"\n'
    write(tmp_path / "in.csv", "t,value\n" + "".join(f"{i},{i * i % 7 + 1}\n" for i in range(30)))
    write(tmp_path / "both.toml", head + chain("a", *first) + chain("b", *second))
    write(tmp_path / "alone.toml", head + chain("b", *second))

    def rows_of_b(pipeline):
        assert run_cli("run", pipeline, "--overwrite", cwd=tmp_path).returncode == 0
        # A pipeline with a window by time gives every row the window's count n.
        rows = read_csv(tmp_path / "b.csv")
        kept = [i for i, name in enumerate(rows[0]) if name != "n"]
        return [[row[i] for i in kept] for row in rows]

    assert rows_of_b("both.toml") == rows_of_b("alone.toml")


@pytest.mark.parametrize(
    ("steps", "averages_chunk"),
    [
        pytest.param('[[steps]]\nop = "average"\n', [True], id="average-first"),
        pytest.param(
            '[[steps]]\nop = "fifo_window_buffer"\nwindowSize = 2\n[[steps]]\nop = "average"\n',
            [False, False],
            id="after-a-fifo",
        ),
        pytest.param('[[steps]]\nop = "average"\nvalues = [1.0, 2.0]\n', [False], id="own-samples"),
    ],
)
def test_an_average_without_a_fifo_before_it_gets_the_chunk(tmp_path, steps, averages_chunk):
    loaded = load_pipeline(write(tmp_path / "p.toml", STDIN_INPUT + steps))

    assert [step.averages_chunk for step in loaded.steps] == averages_chunk


@pytest.mark.parametrize(
    ("path", "expected"),
    [
        pytest.param("d.csv", "csv", id="csv"),
        pytest.param("d.PARQUET", "parquet", id="parquet-any-case"),
        pytest.param("d.arrow", "arrow", id="arrow"),
        pytest.param("d.feather", "arrow", id="feather"),
        pytest.param("d.jsonl", "jsonl", id="jsonl"),
    ],
)
def test_the_format_follows_the_file_name(tmp_path, path, expected):
    text = f'chunk_size = 1\n[input]\npath = "{path}"\ncolumn = "x"\n[[steps]]\nop = "average"\n'

    assert load_pipeline(write(tmp_path / "p.toml", text)).input.format == expected


AVERAGE = '[[steps]]\nop = "average"\n'
CSV_INPUT = '[input]\nformat = "csv"\npath = "data.csv"\ncolumn = "x"\n'
BASE = CSV_INPUT + AVERAGE


def fifo(keys):
    return CSV_INPUT + f'[[steps]]\nop = "fifo_window_buffer"\n{keys}\n'


def timed_fifo(keys, input_keys='time = "t"\n'):
    return CSV_INPUT + input_keys + f'[[steps]]\nop = "fifo_window_buffer"\n{keys}\n'


def average(keys):
    return CSV_INPUT + f'[[steps]]\nop = "average"\n{keys}\n'


@pytest.mark.parametrize(
    ("text", "message"),
    [
        # The file and its top level.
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
        # The input.
        pytest.param(
            'chunk_size = 5\n[input]\nformat = "xml"\npath = "-"\n' + AVERAGE,
            "input.format: must be one of csv, parquet, arrow, jsonl",
            id="input-format",
        ),
        pytest.param(
            'chunk_size = 5\n[input]\npath = "-"\n' + AVERAGE,
            "input.format: missing (needed to read standard input: csv, jsonl, arrow)",
            id="stdin-without-format",
        ),
        pytest.param(
            'chunk_size = 5\n[input]\nformat = "parquet"\npath = "-"\ncolumn = "x"\n' + AVERAGE,
            "input.format: parquet cannot be read from standard input",
            id="parquet-from-stdin",
        ),
        pytest.param(
            'chunk_size = 5\n[input]\npath = "d.txt"\ncolumn = "x"\n' + AVERAGE,
            "input.format: missing, and 'd.txt' does not end in .csv, .parquet",
            id="unknown-file-ending",
        ),
        pytest.param(
            'chunk_size = 5\n[input]\nformat = "csv"\npath = "d.csv"\n' + AVERAGE,
            "input.column: missing",
            id="csv-without-column",
        ),
        pytest.param(
            "chunk_size = 5\n" + CSV_INPUT + 'key = "sample"\n' + AVERAGE,
            "input.key: 'sample' is a column of the output rows",
            id="key-named-sample",
        ),
        pytest.param(
            "chunk_size = 5\n" + CSV_INPUT + 'time = "x"\n' + AVERAGE,
            "input: column, key and time must name different columns",
            id="time-is-the-samples",
        ),
        pytest.param(
            "chunk_size = 5\n" + CSV_INPUT + "key = 3\n" + AVERAGE,
            "input.key: must be a column name, got 3",
            id="key-not-text",
        ),
        # The steps.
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
            "of a csv_sink step is the input file",
            id="output-is-the-input",
        ),
        # What the ops would quietly take for a default.
        pytest.param(
            "chunk_size = 5\n" + fifo('fifoId = "f"'),
            "steps[1].windowSize: missing: without a window size the FIFO buffer would grow "
            "without bound",
            id="fifo-without-window",
        ),
        pytest.param(
            "chunk_size = 5\n" + fifo("windowSize = 100.0"),
            "steps[1].windowSize: must be a whole number of at least 1, got 100.0",
            id="window-float",
        ),
        pytest.param(
            "chunk_size = 5\n" + fifo('windowSize = "100"'),
            "steps[1].windowSize: must be a whole number of at least 1, got '100'",
            id="window-text",
        ),
        pytest.param(
            "chunk_size = 5\n" + fifo("window_size = 0"),
            "steps[1].window_size: must be a whole number of at least 1, got 0",
            id="window-zero",
        ),
        pytest.param(
            "chunk_size = 5\n" + fifo("windowSize = true"),
            "steps[1].windowSize: must be a whole number of at least 1, got True",
            id="window-bool",
        ),
        pytest.param(
            "chunk_size = 5\n" + fifo("windowSize = 4\nfifoId = 7"),
            "steps[1].fifoId: must be text, got 7",
            id="fifo-id-not-text",
        ),
        # Windows by time.
        *(
            pytest.param(
                "chunk_size = 5\n" + timed_fifo(f"window = {value}"),
                'steps[1].window: must be a duration above zero, as "10min", "1h30min", "500ms" '
                f'or "PT10M" (units ms, s, m, min, h, d); got {shown}',
                id=f"duration-{name}",
            )
            for name, value, shown in [
                ("no-unit", '"10"', "'10'"),
                ("unknown-unit", '"10w"', "'10w'"),
                ("unit-first", '"min10"', "'min10'"),
                ("iso-empty", '"PT"', "'PT'"),
                ("iso-no-t", '"P10M"', "'P10M'"),
                ("zero", '"0s"', "'0s'"),
                ("negative", '"-5s"', "'-5s'"),
                ("number", "600", "600"),
            ]
        ),
        pytest.param(
            "chunk_size = 5\n" + timed_fifo('window = "10min"\nwindowSize = 5'),
            "steps[1].window: a window by time or windowSize, not both",
            id="window-and-window-size",
        ),
        pytest.param(
            "chunk_size = 5\n" + timed_fifo('window = "10min"', input_keys=""),
            "steps[1].window: a window by time needs input.time",
            id="window-without-time",
        ),
        pytest.param(
            "chunk_size = 5\n" + timed_fifo('window = "1h"', 'time = "n"\n'),
            "input: 'n' is a column of the rows of a window by time; rename it",
            id="time-named-n",
        ),
        pytest.param(
            "chunk_size = 5\n" + timed_fifo('window = "1h"', 'time = "t"\nlate = "skip"\n'),
            "input.late: must be one of error, drop, got 'skip'",
            id="late-unknown",
        ),
        pytest.param(
            "chunk_size = 5\n" + timed_fifo('window = "1h"', 'time = "t"\ntime_unit = "m"\n'),
            "input.time_unit: must be one of s, ms, us, ns, got 'm'",
            id="time-unit-unknown",
        ),
        pytest.param(
            "chunk_size = 5\n" + timed_fifo("windowSize = 3", 'time = "t"\ntime_unit = "ms"\n'),
            "input.time_unit: applies only to a FIFO step with a window by time",
            id="time-unit-without-time-window",
        ),
        pytest.param(
            "chunk_size = 5\n" + timed_fifo("windowSize = 3", "nulls = true\n"),
            "input.nulls: must be one of error, skip, got True",
            id="nulls-unknown",
        ),
        pytest.param(
            "chunk_size = 5\n" + timed_fifo("windowSize = 3", 'key = "k"\nkey_from = "name"\n'),
            "input.key_from: must be one of column, file_name, got 'name'",
            id="key-from-unknown",
        ),
        pytest.param(
            "chunk_size = 5\n" + timed_fifo("windowSize = 3", 'key_from = "file_name"\n'),
            "input.key_from: file_name names the key of each input file's rows: it needs "
            "input.key and input files, not standard input",
            id="key-from-file-name-without-key",
        ),
        pytest.param(
            "chunk_size = 5\n" + timed_fifo("windowSize = 3", 'time = "t"\nlate = "drop"\n'),
            "input.late: applies only to a FIFO step with a window by time",
            id="late-without-time-window",
        ),
        pytest.param(
            "chunk_size = 5\n" + average('averageMethod = "harmonik"'),
            "steps[1].averageMethod: must be one of arithmetic, harmonic, geometric, "
            "got 'harmonik'",
            id="method-misspelt",
        ),
        pytest.param(
            "chunk_size = 5\n" + average("mode = 2"),
            "steps[1].mode: must be one of arithmetic, harmonic, geometric, got 2",
            id="mode-not-text",
        ),
        pytest.param(
            "chunk_size = 5\n" + BASE + '[[steps]]\nop = "csv_sink"\nhandle = 5\n',
            "steps[2].handle: must be text, got 5",
            id="handle-not-text",
        ),
        pytest.param(
            "chunk_size = 5\n"
            + fifo('windowSize = 4\nfifoId = "f"')
            + '[[steps]]\nop = "fifo_window_buffer"\nwindowSize = 2\nfifoId = "f"\n',
            "steps[2].fifoId: the buffer 'f' is that of steps[1] too; each FIFO step needs a "
            "buffer of its own",
            id="two-fifo-steps-on-one-buffer",
        ),
        pytest.param(
            "chunk_size = 5\n"
            + fifo('windowSize = 4\nfifoId = "steps[2]"')
            + '[[steps]]\nop = "fifo_window_buffer"\nwindowSize = 2\n',
            "steps[2]: the buffer 'steps[2]' is that of steps[1] too",
            id="a-fifo-id-that-is-another-steps-own",
        ),
    ],
)
def test_bad_pipeline_files_name_the_file_and_key(tmp_path, text, message):
    pipeline = write(tmp_path / "bad.toml", text)

    with pytest.raises(PipelineError) as raised:
        load_pipeline(pipeline)

    assert str(raised.value).startswith(f"{pipeline}: ")
    assert message in str(raised.value)
    assert "\n" not in str(raised.value)


@pytest.mark.parametrize("method", ["HARMONIC", "Geometric", "arithmetic"])
def test_method_names_are_taken_in_any_case(tmp_path, method):
    text = "chunk_size = 5\n" + average(f'averageMethod = "{method}"')

    assert load_pipeline(write(tmp_path / "p.toml", text)).steps[0].keys["averageMethod"] == method


@pytest.mark.parametrize(
    ("duration", "seconds"),
    [
        ("90s", 90.0),
        ("10min", 600.0),
        ("10m", 600.0),
        ("500ms", 0.5),
        ("1h30min", 5400.0),
        ("1.5h", 5400.0),
        ("2d", 172800.0),
        (" 0.25s ", 0.25),
        ("PT10M", 600.0),
        ("pt1h30m", 5400.0),
        ("P1DT0.5S", 86400.5),
        ("P2D", 172800.0),
    ],
)
def test_a_window_by_time_is_taken_out_of_the_ops_keys(tmp_path, duration, seconds):
    text = "chunk_size = 5\n" + timed_fifo(f'window = "{duration}"\nfifoId = "f"')

    step = load_pipeline(write(tmp_path / "p.toml", text)).steps[0]

    assert (step.window_seconds, step.keys) == (seconds, {"fifoId": "f"})


SINK_FORMS = 'handle = "csv://PATH" (or handleUri), or by csvPath = "PATH"'


@pytest.mark.parametrize(
    ("sinks", "message"),
    [
        # A handle the op writes nothing for: the run would say "0 rows written".
        pytest.param(['handle = "out.csv"'], "got the handle 'out.csv'", id="no-scheme"),
        pytest.param(['handle = "cvs://out.csv"'], "got the handle 'cvs://out.csv'", id="typo"),
        pytest.param(['handleUri = "s3://b/x.csv"'], "got the handle 's3://b/x.csv'", id="s3"),
        pytest.param(['handle = "CSV://out.csv"'], "got the handle 'CSV://out.csv'", id="upper"),
        pytest.param([""], "got no handle", id="no-handle"),
        pytest.param(['handle = "csv://"'], "got the handle 'csv://'", id="no-path"),
        pytest.param(['csvPath = ""'], "got the handle 'csv://'", id="empty-csv-path"),
        pytest.param(
            ['handle = "csv://out.csv"', 'handleUri = "out.csv"'],
            "steps[3]: csv_sink writes only",
            id="the-second-sink",
        ),
        # Two sinks to one file: their rows would mix under one header.
        pytest.param(
            ['csvPath = "o.csv"', 'handle = "csv://sub/../o.csv"'],
            "steps[3]: writes to P/sub/../o.csv, as steps[2] does; give each csv_sink step a "
            "file of its own",
            id="one-file-two-spellings",
        ),
        pytest.param(
            ['handle = "csv://o.csv"', ""],
            "steps[3]: writes to P/o.csv, as steps[2] does",
            id="the-handle-kept-for-a-later-sink",
        ),
        pytest.param(
            ['handle = "csv://o.csv"', 'handle = "csv://alias/o.csv"'],
            "steps[3]: writes to P/alias/o.csv, as steps[2] does",
            id="through-a-link",
        ),
    ],
)
def test_a_sink_must_name_a_file_of_its_own(tmp_path, sinks, message):
    (tmp_path / "P").mkdir()
    (tmp_path / "P/alias").symlink_to(tmp_path / "P")
    text = "chunk_size = 5\n" + BASE + "".join(f'[[steps]]\nop = "csv_sink"\n{s}\n' for s in sinks)
    pipeline = write(tmp_path / "P/p.toml", text)

    with pytest.raises(PipelineError) as raised:
        load_pipeline(pipeline)

    assert str(raised.value).startswith(f"{pipeline}: steps[")
    assert message.replace("P/", f"{tmp_path}/P/") in str(raised.value)
    if "csv_sink writes only" in message or "got" in message:
        assert SINK_FORMS in str(raised.value)


@pytest.fixture
def special(tmp_path):
    """Paths a run must not write to, by name."""
    os.mkfifo(tmp_path / "fifo")
    (tmp_path / "to-stdout").symlink_to("/dev/stdout")
    (tmp_path / "to-fd").symlink_to("/proc/self/fd/1")
    (tmp_path / "dir").mkdir()
    (tmp_path / "links").symlink_to("/dev/fd")
    return tmp_path


@pytest.mark.parametrize(
    ("path", "message"),
    [
        pytest.param("/dev/stdout", "/dev/stdout is a device or special file", id="dev-stdout"),
        pytest.param("/dev/null", "/dev/null is a device or special file", id="dev-null"),
        pytest.param("/dev/fd/1", "/dev/fd/1 is a device or special file", id="dev-fd"),
        pytest.param("/proc/self/fd/1", "/proc/self/fd/1 is a device", id="proc-fd"),
        pytest.param("T/fifo", "T/fifo is a device, FIFO or socket", id="fifo"),
        pytest.param("T/to-stdout", "T/to-stdout leads to /dev/stdout, a device", id="to-stdout"),
        pytest.param("T/to-fd", "T/to-fd leads to /proc/self/fd/1, a device", id="link-into-proc"),
        pytest.param("T/links/1", "T/links/1 leads to /proc/", id="through-a-linked-folder"),
        pytest.param("T/dir", "T/dir is a directory", id="directory"),
    ],
)
def test_an_output_that_is_not_a_regular_file_is_refused_at_load(special, path, message):
    path = path.replace("T/", f"{special}/")
    pipeline = write(
        special / "p.toml",
        "chunk_size = 5\n" + BASE + f'[[steps]]\nop = "csv_sink"\ncsvPath = "{path}"\n',
    )

    with pytest.raises(PipelineError) as raised:
        load_pipeline(pipeline)

    assert str(raised.value).startswith(f"{pipeline}: steps[2]: ")
    assert message.replace("T/", f"{special}/") in str(raised.value)


def test_a_regular_file_behind_a_link_is_an_output(tmp_path):
    target = write(tmp_path / "data/real.csv", "")
    (tmp_path / "link.csv").symlink_to(target)
    text = "chunk_size = 5\n" + BASE + '[[steps]]\nop = "csv_sink"\ncsvPath = "link.csv"\n'

    assert load_pipeline(write(tmp_path / "p.toml", text)).outputs == (tmp_path / "link.csv",)


@pytest.mark.skipif(not Path("/dev/shm").is_dir(), reason="no /dev/shm")
def test_a_file_in_dev_shm_is_an_output(tmp_path):
    # /dev/shm holds ordinary files, in memory.
    output = Path("/dev/shm") / f"{tmp_path.name}.csv"
    text = "chunk_size = 5\n" + BASE + f'[[steps]]\nop = "csv_sink"\ncsvPath = "{output}"\n'

    assert load_pipeline(write(tmp_path / "p.toml", text)).outputs == (output,)


SE_OF_1_2 = "0.3535533905932738"  # the standard error of 1 and 2, sqrt(0.25 / 2)


@pytest.mark.parametrize("form", ["link", "hard-link"])
def test_overwrite_truncates_the_file_in_place(tmp_path, form):
    """The old file is emptied and written again: a link to it stays a link, another name of
    it sees the new rows, and nothing is unlinked."""
    write(tmp_path / "data.csv", "x\n1\n2\n")
    target = write(tmp_path / "kept/target.csv", "old,rows\n1,2\n")
    output = tmp_path / "out.csv"
    if form == "link":
        output.symlink_to(target)
    else:
        os.link(target, output)
    text = "chunk_size = 5\n" + BASE + '[[steps]]\nop = "csv_sink"\ncsvPath = "out.csv"\n'
    write(tmp_path / "p.toml", text)
    inode = target.stat().st_ino

    result = run_cli("run", "p.toml", "--overwrite", cwd=tmp_path)

    assert result.returncode == 0, result.stderr
    assert output.is_symlink() == (form == "link")
    assert target.stat().st_ino == inode
    assert read_csv(target) == [
        ["sample", "mean", "se", "standardError"],
        ["2", "1.5", SE_OF_1_2, SE_OF_1_2],
    ]
    assert Path(output).read_bytes() == target.read_bytes()


FOREIGN_OP = "foreign_op"  # an op registered by another module, which the host does not describe


@pytest.mark.parametrize(
    ("steps", "message"),
    [
        pytest.param(
            [{"op": "fifo_window_buffer", "windowSize": 2}, {"op": "average", "method": "x"}],
            "steps[2].method: unknown key (did you mean averageMethod?)",
            id="method",
        ),
        pytest.param(
            [{"op": "average", "average_method": "harmonic"}],
            "steps[1].average_method: unknown key (did you mean averageMethod?)",
            id="average_method",
        ),
        pytest.param(
            [{"op": "fifo_window_buffer", "windowSise": 2}],
            "steps[1].windowSise: unknown key (did you mean windowSize?)",
            id="fifo-typo",
        ),
        pytest.param(
            [{"op": "fifo_window_buffer", "windowSize": 2, "colour": "red"}],
            "steps[1].colour: unknown key (no op of this pipeline reads it)",
            id="read-by-none",
        ),
        pytest.param(
            # averageMethod is read by average, and no step of this pipeline is one.
            [{"op": "fifo_window_buffer", "windowSize": 2, "averageMethod": "harmonic"}],
            "steps[1].averageMethod: unknown key",
            id="read-by-an-op-not-in-the-pipeline",
        ),
        # Keys stay in the payload: a key of one step may be read by a later op.
        pytest.param(
            [
                {"op": "fifo_window_buffer", "windowSize": 2, "mode": "harmonic"},
                {"op": "average"},
            ],
            None,
            id="read-by-a-later-op",
        ),
        pytest.param(
            [{"op": "fifo_window_buffer", "window_size": 2}, {"op": FOREIGN_OP, "gain": 3}],
            None,
            id="a-foreign-ops-step-is-open",
        ),
    ],
)
def test_a_steps_key_that_no_op_reads_is_refused(monkeypatch, steps, message):
    from pipeline_backend.config import steps as steps_module

    monkeypatch.setattr(steps_module, "ops", lambda: [*steps_module.OP_KEYS, FOREIGN_OP])
    document = {"chunk_size": 2, "input": {"format": "jsonl", "path": "-"}, "steps": steps}

    if message is None:
        checked = check_pipeline(document, Path("p.toml"), Path.cwd())
        assert [step.op for step in checked.steps] == [step["op"] for step in steps]
        return
    with pytest.raises(PipelineError) as raised:
        check_pipeline(document, Path("p.toml"), Path.cwd())
    assert str(raised.value).startswith(f"p.toml: {message}")


def test_a_misspelt_method_fails_the_run_instead_of_averaging(tmp_path):
    write(tmp_path / "in.jsonl", "1\n4\n")
    text = 'chunk_size = 2\n[input]\npath = "in.jsonl"\n'
    text += '[[steps]]\nop = "average"\nmethod = "harmonic"\n'
    text += '[[steps]]\nop = "csv_sink"\nhandle = "csv://out.csv"\n'
    result = run_cli("run", write(tmp_path / "p.toml", text), cwd=tmp_path)

    assert result.returncode == 1
    assert "p.toml: steps[1].method: unknown key (did you mean averageMethod?)" in result.stderr
    assert not (tmp_path / "out.csv").exists()


@pytest.mark.parametrize(
    ("document", "message"),
    [
        # A setting's later spelling is checked too: a later step may make the op read it.
        pytest.param(
            {"op": "csv_sink", "handleUri": "csv://a.csv", "handle": 5},
            "steps[1].handle: must be text, got 5",
            id="shadowed-spelling",
        ),
        pytest.param({"op": 7}, "steps[1].op: missing, or not a string", id="op-not-text"),
        pytest.param("average", "steps[1]: must be a table", id="step-not-a-table"),
    ],
)
def test_the_shape_of_a_step_is_told_in_one_line(document, message):
    pipeline = {"chunk_size": 2, "input": {"format": "jsonl", "path": "-"}, "steps": [document]}

    with pytest.raises(PipelineError, match=r"^p\.toml: ") as raised:
        check_pipeline(pipeline, Path("p.toml"), Path.cwd())
    assert str(raised.value) == f"p.toml: {message}"


def test_the_schema_describes_the_example_pipelines(tmp_path):
    jsonschema = pytest.importorskip("jsonschema")
    result = run_cli("schema", cwd=tmp_path)
    assert result.returncode == 0, result.stderr
    schema = json.loads(result.stdout)
    validator = jsonschema.Draft202012Validator(schema)
    validator.check_schema(schema)
    assert schema["title"] and schema["properties"]["chunk_size"]["description"]

    examples = sorted((Path(__file__).parents[1] / "examples").glob("*.toml"))
    assert examples
    for example in examples:
        assert list(validator.iter_errors(tomllib.loads(example.read_text()))) == [], example
    # A JSON pipeline names its schema for the editor; the runner leaves the key alone.
    named = {"$schema": "./pipeline.schema.json", **tomllib.loads(STDIN_INPUT + AVERAGE)}
    assert list(validator.iter_errors(named)) == []
    assert check_pipeline(named, Path("p.json"), tmp_path).chunk_size == 1
    bad = {"chunk_size": 0, "input": {"path": "x.csv"}, "steps": [{"op": "average"}], "x": 1}
    assert len(list(validator.iter_errors(bad))) == 2  # chunk_size, and the unknown key


def test_loading_imports_neither_pyarrow_nor_paho_nor_ray(tmp_path):
    pipeline = write(tmp_path / "p.toml", STDIN_INPUT + '[[steps]]\nop = "average"\n')
    code = (
        "import sys\nfrom pathlib import Path\nimport pipeline_backend.config as config\n"
        "from pipeline_backend.config.load import load_pipeline\n"
        f"load_pipeline(Path({str(pipeline)!r}))\n"
        "print(sorted({name.split('.')[0] for name in sys.modules} & {'pyarrow', 'paho', 'ray'}))"
    )
    result = subprocess.run(
        [sys.executable, "-c", code], capture_output=True, text=True, check=True
    )

    assert result.stdout.strip() == "[]"


def test_the_models_choices_are_the_constants_messages_name():
    from typing import get_args

    from pipeline_backend.config import document, formats, model

    def choices(table, key):
        annotation = table.model_fields[key].annotation
        return tuple(
            arg for option in get_args(annotation) or [annotation] for arg in get_args(option)
        )

    assert choices(document.FileInput, "format") == formats.INPUT_FORMATS
    assert choices(document.FileInput, "compression") == formats.COMPRESSIONS
    assert get_args(document.FileInput.model_fields["late"].annotation) == model.LATE_CHOICES
    assert (
        get_args(document.FileInput.model_fields["key_from"].annotation) == model.KEY_FROM_CHOICES
    )
    assert get_args(document.BrokerInput.model_fields["bad"].annotation) == model.BAD_CHOICES
    assert choices(document.FileInput, "time_unit") == model.TIME_UNITS
    assert get_args(document.FileInput.model_fields["nulls"].annotation) == model.NULLS_CHOICES
    # The keys an unknown key's message lists.
    assert tuple(document.FileInput.model_fields) == model.INPUT_KEYS


DEEP = 3000  # levels: beyond what the TOML reader, deepcopy and Arrow recurse through
SINK = "chunk_size = 1\n" + CSV_INPUT + '[[steps]]\nop = "csv_sink"\nhandle = "csv://{}"\n'


@pytest.mark.parametrize(
    ("text", "message"),
    [
        pytest.param(
            SINK.format("a" * 300 + ".csv"),
            "steps[1]: the name 'aaaaaaaaaaaaaaaaaaaa'... is 304 bytes long, longer than the file "
            "system allows",
            id="handle-name-too-long",
        ),
        pytest.param(
            SINK.format("/".join(["b" * 200] * 30) + "/o.csv"),
            "bytes long, longer than the file system allows",
            id="handle-path-too-long",
        ),
        pytest.param(
            "chunk_size = 5\n" + BASE + "x = " + "[" * DEEP + "]" * DEEP + "\n",
            "steps[1].x: nested more than 100 levels deep",
            id="array-nested-deep",
        ),
        pytest.param(
            "chunk_size = 5\n" + BASE + "x = " + "{a=" * DEEP + "1" + "}" * DEEP + "\n",
            "steps[1].x: nested more than 100 levels deep",
            id="inline-table-nested-deep",
        ),
        pytest.param(
            # Deep enough for the checks, not for the TOML reader.
            "chunk_size = 5\n" + BASE + "x = " + "[" * 150 + "]" * 150 + "\n",
            "steps[1].x: nested more than 100 levels deep",
            id="array-nested-past-the-limit",
        ),
        pytest.param(
            "chunk_size = 5\n[input]\n" + 'path = "in\\n.csv"\ncolumn = "v"\n' + AVERAGE,
            "input.path: no file is named 'in\\n.csv' (it holds a control character)",
            id="path-with-a-line-end",
        ),
        pytest.param(
            f"chunk_size = {2**63}\n" + BASE,
            f"chunk_size: must be at most {2**63 - 1} (2**63 - 1), got {2**63}",
            id="chunk-size-beyond-int64",
        ),
    ],
)
def test_hostile_pipeline_files_end_in_one_line(tmp_path, text, message):
    pipeline = write(tmp_path / "p.toml", text)
    write(tmp_path / "samples.csv", "v\n1\n2\n")

    result = run_cli("run", pipeline, cwd=tmp_path)
    assert result.returncode == 1
    assert result.stderr.startswith("pipeline-backend: error: ") and message in result.stderr
    assert len(result.stderr.splitlines()) == 1, result.stderr

    with pytest.raises(pb.PipelineError) as raised:
        pb.run(pipeline)
    assert str(raised.value).startswith(f"{pipeline}: ") and message in str(raised.value)
    assert "\n" not in str(raised.value)
