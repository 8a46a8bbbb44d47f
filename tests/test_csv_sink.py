"""The "csv_sink" op: handle resolution, row selection, the CSV file it appends to, its errors."""

import csv
import errno
import json
import os
import re
import subprocess
import sys

import pytest

import pipeline_backend

CAST_FAILURE = "Unable to cast Python instance of type <class '{}'>"


@pytest.fixture(autouse=True)
def cwd(tmp_path, monkeypatch):
    """Every test runs in an empty working directory of its own."""
    monkeypatch.chdir(tmp_path)
    return tmp_path


def sink(payload):
    pipeline_backend.run_op("csv_sink", payload)
    return payload


def tree(root):
    """Everything under root: a file's bytes, or None for a directory or a special file."""
    found = {}
    for path in sorted(root.rglob("*")):
        found[path.relative_to(root).as_posix()] = path.read_bytes() if path.is_file() else None
    return found


class Loud:
    """A value whose str() raises."""

    def __str__(self):
        raise ValueError("no text for this value")


def test_rows_append_under_one_header(cwd):
    first = {"handle": "csv://out/run.csv", "data": {"step": 1, "mean": 2.5, "label": "warm up"}}
    assert sink(first) == {**first, "status": "handled via csv://out/run.csv"}
    sink({"handle": "csv://out/run.csv", "data": {"step": 2, "mean": 2.75, "label": "a,b"}})
    expected = b'step,mean,label\n1,2.5,warm up\n2,2.75,"a,b"\n'
    assert (cwd / "out/run.csv").read_bytes() == expected


def test_stats_of_the_average_op_make_a_row(cwd):
    payload = {"values": [1, 2, 3]}
    pipeline_backend.run_op("average", payload)
    payload["handle"] = "csv://avg.csv"
    sink(payload)
    line = f"{payload['mean']},{payload['se']},{payload['standardError']}\n"
    assert (cwd / "avg.csv").read_text() == "mean,se,standardError\n" + line


@pytest.mark.parametrize(
    ("payload", "expected"),
    [
        pytest.param({"data": {"a": 1}, "stats": {"b": 2}}, b"a\n1\n", id="data-before-stats"),
        pytest.param({"stats": {"b": 2}, "mean": 1}, b"b\n2\n", id="stats-before-mean"),
        pytest.param({"mean": 1.5, "se": 0.25}, b"mean,se\n1.5,0.25\n", id="mean-and-se"),
        pytest.param({"mean": 1.5}, b"mean\n1.5\n", id="mean-alone"),
        pytest.param({"data": [("b", 2), ("a", 1)]}, b"b,a\n2,1\n", id="pairs-in-list-order"),
        pytest.param({"data": 5, "stats": {"b": 2}}, b"b\n2\n", id="stats-when-data-refused"),
        pytest.param({"data": 5, "stats": 6, "mean": 1}, b"value\n5\n", id="value-beats-mean"),
        pytest.param({"data": None}, b"value\nNone\n", id="value-none"),
        pytest.param({"data": "abc"}, b"value\nabc\n", id="value-str"),
        pytest.param({"data": [1, 2, 3]}, b'value\n"[1, 2, 3]"\n', id="value-list-quoted"),
        pytest.param(
            {"data": {"t": True, "n": None, "f": 0.1, "big": 10**20, "s": "é"}},
            "t,n,f,big,s\nTrue,None,0.1,100000000000000000000,é\n".encode(),
            id="str-of-values",
        ),
    ],
)
def test_row_selection(cwd, payload, expected):
    sink({"handle": "csv://row.csv", **payload})
    assert (cwd / "row.csv").read_bytes() == expected


@pytest.mark.parametrize(
    ("payload", "path", "status"),
    [
        pytest.param(
            {"handleUri": "csv://a.csv", "handle": "csv://b.csv"},
            "a.csv",
            "handled via csv://a.csv",
            id="uri-first",
        ),
        pytest.param(
            {"handle": "csv://b.csv", "csvPath": "c.csv"},
            "b.csv",
            "handled via csv://b.csv",
            id="handle-second",
        ),
        pytest.param({"csvPath": "c.csv"}, "c.csv", "handled via csv://c.csv", id="csv-path"),
        pytest.param(
            {"csvPath": "csv://d.csv"},
            "csv:/d.csv",
            "handled via csv://csv://d.csv",
            id="csv-path-scheme-twice",
        ),
        pytest.param({"handle": b"csv://e.csv"}, "e.csv", "handled via csv://e.csv", id="bytes"),
        pytest.param(
            {"handle": bytearray(b"csv://f.csv")},
            "f.csv",
            "handled via csv://f.csv",
            id="bytearray",
        ),
        pytest.param(
            {"handle": "csv://deep/er/g.csv"},
            "deep/er/g.csv",
            "handled via csv://deep/er/g.csv",
            id="parents-created",
        ),
    ],
)
def test_handle_names_the_file(cwd, payload, path, status):
    assert sink({**payload, "data": {"a": 1}})["status"] == status
    assert tree(cwd)[path] == b"a\n1\n"


@pytest.mark.parametrize(
    ("payload", "status"),
    [
        pytest.param({"data": {"a": 1}}, "handled via ", id="no-handle"),
        pytest.param(
            {"handle": "out/plain.csv", "data": {"a": 1}},
            "handled via out/plain.csv",
            id="bare-path",
        ),
        pytest.param(
            {"handleUri": "CSV://up.csv", "data": {"a": 1}},
            "handled via CSV://up.csv",
            id="capital-scheme",
        ),
        pytest.param(
            {"handle": "csv:/one.csv", "data": {"a": 1}}, "handled via csv:/one.csv", id="one-slash"
        ),
        pytest.param(
            {"handle": "csv://", "data": {}}, "handled via csv://", id="csv-alone-empty-row"
        ),
        pytest.param(
            {"handle": "csv://x.csv", "data": {}, "stats": {"a": 1}},
            "handled via csv://x.csv",
            id="empty-data-wins",
        ),
        pytest.param(
            {"handle": "csv://x.csv", "data": []}, "handled via csv://x.csv", id="empty-list"
        ),
        pytest.param(
            {"handle": "csv://x.csv", "data": ""}, "handled via csv://x.csv", id="empty-str"
        ),
        pytest.param(
            {"handle": "csv://x.csv", "se": 0.5}, "handled via csv://x.csv", id="se-without-mean"
        ),
        pytest.param(
            {"handle": b"plain\x00x\xc3\xa9"}, "handled via plain\x00xé", id="bytes-not-a-path"
        ),
    ],
)
def test_nothing_is_written(cwd, payload, status):
    assert sink(payload)["status"] == status
    assert tree(cwd) == {}


class RefusingMapping:
    """A mapping whose keys() raises `error`, so that dict() of it raises that error."""

    def __init__(self, error):
        self.error = error

    def keys(self):
        raise self.error

    def __getitem__(self, key):
        raise KeyError(key)


@pytest.mark.parametrize("error", [KeyboardInterrupt, SystemExit, GeneratorExit])
@pytest.mark.parametrize("key", ["data", "stats"])
def test_interrupt_while_taking_the_row_propagates(cwd, key, error):
    # Were the error swallowed, the next source would give a row.
    payload = {"handle": "csv://t.csv", "stats": {"b": 2}, "mean": 1}
    payload[key] = RefusingMapping(error())
    with pytest.raises(error):
        sink(payload)
    assert "status" not in payload
    assert tree(cwd) == {}


def test_bare_path_reads_nothing_more():
    class Recording(dict):
        def __getitem__(self, key):
            self.fetched.append(key)
            return super().__getitem__(key)

    payload = Recording(handle="x.csv", data={"a": 1}, stats={"b": 2}, mean=1)
    payload.fetched = []
    sink(payload)
    assert payload.fetched == ["handle"]
    assert payload["status"] == "handled via x.csv"


@pytest.mark.parametrize(
    ("existing", "row", "added"),
    [
        pytest.param(b"", {"b": 2, "a": 1}, b"b,a\n2,1\n", id="empty-file-takes-row-order"),
        pytest.param(b"a,b\n1,2\n", {"b": 20, "a": 10}, b"10,20\n", id="header-order"),
        pytest.param(b"a\n1", {"a": 2}, b"\n2\n", id="last-line-ended-first"),
        pytest.param(b"a,b", {"a": 1, "b": 2}, b"\n1,2\n", id="header-without-line-end"),
        pytest.param(b'a,b\n1,"cut', {"b": 2, "a": 1}, b"\n1,2\n", id="cut-in-a-quote"),
        pytest.param(b"a,b\r\n1,2\r\n", {"b": 2, "a": 1}, b"1,2\n", id="crlf-header"),
        pytest.param(b"a,b\r", {"b": 2, "a": 1}, b"\n1,2\n", id="cut-after-cr"),
        pytest.param(
            b'"x,y","line\nend",""""\n',
            {'"': 3, "line\nend": 2, "x,y": 1},
            b"1,2,3\n",
            id="quoted-header-fields",
        ),
        pytest.param(b'a"b,c\n', {"c": 2, 'a"b': 1}, b"1,2\n", id="quote-inside-unquoted"),
        pytest.param(b'"a"b,c\n', {"c": 2, "ab": 1}, b"1,2\n", id="text-after-closing-quote"),
        pytest.param(b'"",x\n', {"x": 2, "": 1}, b"1,2\n", id="empty-name"),
        pytest.param(b'"unclosed,x\n1', {"unclosed,x\n1": 5}, b"\n5\n", id="quote-to-the-end"),
        pytest.param("é,ß\n".encode(), {"ß": 2, "é": 1}, b"1,2\n", id="utf8-names"),
        pytest.param(b"a,b\n" + b"1,2\n" * 5000, {"b": 2, "a": 1}, b"1,2\n", id="large-file"),
        pytest.param(
            b",".join(b"c%d" % i for i in range(2000)) + b"\n",
            {f"c{i}": i for i in reversed(range(2000))},
            ",".join(str(i) for i in range(2000)).encode() + b"\n",
            id="header-longer-than-a-read",
        ),
    ],
)
def test_existing_file_gets_the_row_in_its_header_order(cwd, existing, row, added):
    (cwd / "t.csv").write_bytes(existing)
    sink({"handle": "csv://t.csv", "data": row})
    assert (cwd / "t.csv").read_bytes() == existing + added


def test_rows_read_back_by_name(cwd):
    sink({"handle": "csv://t.csv", "data": {"a": 1, "b": 2}})
    sink({"handle": "csv://t.csv", "data": {"b": 20, "a": 10}})
    with open(cwd / "t.csv", newline="") as file:
        assert list(csv.DictReader(file)) == [{"a": "1", "b": "2"}, {"a": "10", "b": "20"}]


HEADER_MISMATCH = "csv_sink_op: the row's columns differ from the header of t.csv: "


@pytest.mark.parametrize(
    ("existing", "row", "message"),
    [
        pytest.param(b"a,b\n1,2\n", {"a": 1}, "missing 'b'", id="missing"),
        pytest.param(b"a,b\n1,2\n", {"a": 1, "b": 2, "c": 3}, "extra 'c'", id="extra"),
        pytest.param(
            b"a,b,c\n",
            {"d": 4, "b": 2, "e": 5},
            "missing 'a', 'c'; extra 'd', 'e'",
            id="missing-and-extra",
        ),
        pytest.param(b"x\n9", {"a": 1}, "missing 'x'; extra 'a'", id="no-line-end-added"),
        pytest.param(b"\na,b\n", {"a": 1}, "extra 'a'", id="blank-first-line-names-nothing"),
        pytest.param(b"a,a\n", {"a": 1}, "missing 'a'", id="header-names-one-twice"),
        pytest.param(b"a, b\n", {"a": 1, "b": 2}, "missing ' b'; extra 'b'", id="spaces-count"),
        pytest.param(
            b"caf\xe9,it's\n",
            {"café": 1, "it's": 2},
            "missing 'caf\\xe9'; extra 'café'",
            id="name-not-utf8",
        ),
        pytest.param(
            b"a\\b\tc'd\n", {"a": 1}, "missing 'a\\\\b\\x09c\\'d'; extra 'a'", id="escapes"
        ),
    ],
)
def test_row_of_other_names_is_refused(cwd, existing, row, message):
    (cwd / "t.csv").write_bytes(existing)
    payload = {"handle": "csv://t.csv", "data": row}
    with pytest.raises(ValueError) as raised:
        sink(payload)
    assert str(raised.value) == HEADER_MISMATCH + message
    assert (cwd / "t.csv").read_bytes() == existing
    assert "status" not in payload


@pytest.mark.parametrize(
    "existing", [None, b"", b"k\n1\n", b"k,k\n"], ids=["new", "empty", "header-k", "header-k-k"]
)
def test_row_naming_a_column_twice_is_refused(cwd, existing):
    if existing is not None:
        (cwd / "t.csv").write_bytes(existing)
    payload = {"handle": "csv://t.csv", "data": {"k": 1, b"k": 2}}
    with pytest.raises(ValueError, match="^csv_sink_op: the row names the column 'k' twice$"):
        sink(payload)
    assert (cwd / "t.csv").read_bytes() == (existing or b"")
    assert "status" not in payload


@pytest.mark.parametrize(
    "row",
    [
        pytest.param({"a,b": 'say "hi"', "c": "line\nbreak", "d": "cr\rlf\r\n"}, id="specials"),
        pytest.param({"plain": "", '"': ",", "": "x"}, id="empty-and-bare"),
        pytest.param({"": ""}, id="lone-empty-field"),
        pytest.param({"only": ""}, id="lone-empty-value"),
        pytest.param({" pad ": " é ", "q": '"'}, id="spaces-kept"),
    ],
)
def test_fields_read_back_by_csv(cwd, row):
    sink({"handle": "csv://q.csv", "data": row})
    sink({"handle": "csv://q.csv", "data": row})
    with open(cwd / "q.csv", newline="", encoding="utf-8") as file:
        assert list(csv.reader(file)) == [list(row), list(row.values()), list(row.values())]


def test_quoted_fields_are_exact(cwd):
    sink({"handle": "csv://q.csv", "data": {"n": 1, "a,b": 'x"y', "s": "a b"}})
    assert (cwd / "q.csv").read_bytes() == b'n,"a,b",s\n1,"x""y",a b\n'


@pytest.mark.parametrize(
    ("setup", "payload", "error", "message"),
    [
        pytest.param(
            None,
            ["csv://x.csv"],
            TypeError,
            "^op payload must be a dict, not list$",
            id="not-a-dict",
        ),
        pytest.param(
            None,
            {"handleUri": None, "handle": "csv://x.csv", "data": {"a": 1}},
            TypeError,
            re.escape(CAST_FAILURE.format("NoneType")),
            id="uri-none",
        ),
        pytest.param(
            None,
            {"csvPath": 7, "data": {"a": 1}},
            TypeError,
            re.escape(CAST_FAILURE.format("int")),
            id="path-int",
        ),
        pytest.param(
            None,
            {"handle": "csv://", "data": {"a": 1}},
            RuntimeError,
            "^csv_sink_op: failed to open file: $",
            id="csv-alone",
        ),
        pytest.param(
            lambda root: (root / "out").mkdir(),
            {"handle": "csv://out", "data": {"a": 1}},
            IsADirectoryError,
            "cannot get file size",
            id="directory",
        ),
        pytest.param(
            lambda root: os.mkfifo(root / "pipe"),
            {"handle": "csv://pipe", "data": {"a": 1}},
            OSError,
            "cannot get file size",
            id="named-pipe",
        ),
        pytest.param(
            lambda root: (root / "f.csv").write_bytes(b"a\n1\n"),
            {"handle": "csv://f.csv/x.csv", "data": {"a": 1}},
            RuntimeError,
            "^csv_sink_op: failed to open file: f.csv/x.csv$",
            id="file-as-directory",
        ),
        pytest.param(
            None,
            {"handle": b"csv://a\x00.csv", "data": {"a": 1}},
            ValueError,
            "^csv_sink_op: file path holds a NUL byte$",
            id="nul-in-path",
        ),
        pytest.param(
            None,
            {"handle": b"csv://\xff.csv", "data": {"a": 1}},
            UnicodeDecodeError,
            "can't decode byte 0xff",
            id="handle-not-utf8",
        ),
    ],
)
def test_errors_change_nothing(cwd, setup, payload, error, message):
    if setup is not None:
        setup(cwd)
    before = tree(cwd)
    with pytest.raises(error, match=message):
        sink(payload)
    assert tree(cwd) == before
    if isinstance(payload, dict):
        assert "status" not in payload


def test_directory_error_names_the_path():
    os.mkdir("out")
    with pytest.raises(IsADirectoryError) as raised:
        sink({"handle": "csv://out", "data": {"a": 1}})
    assert (raised.value.errno, raised.value.filename) == (errno.EISDIR, "out")


@pytest.mark.parametrize(
    ("row", "error"),
    [
        pytest.param({"a": 1, 2: 3}, TypeError, id="int-key"),
        pytest.param({"a": 1, b"b": 2}, KeyError, id="bytes-key-missing"),
        pytest.param({"a": 1, "b": Loud()}, ValueError, id="str-raises"),
        pytest.param({"a": 1, "b": "\ud800"}, TypeError, id="value-not-encodable"),
    ],
)
@pytest.mark.parametrize("existing", [None, b"a,b\n1,2\n"], ids=["new", "existing"])
def test_failed_row_leaves_file_as_it_was(cwd, row, error, existing):
    if existing is not None:
        (cwd / "t.csv").write_bytes(existing)
    payload = {"handle": "csv://t.csv", "data": row, "status": "before"}
    with pytest.raises(error):
        sink(payload)
    assert payload["status"] == "before"
    # The file was opened before the row failed: a new one exists, empty, and gets the header next.
    assert (cwd / "t.csv").read_bytes() == (existing or b"")
    sink({"handle": "csv://t.csv", "data": {"a": 5, "b": 6}})
    assert (cwd / "t.csv").read_bytes() == (existing or b"a,b\n") + b"5,6\n"


def test_value_may_append_to_the_same_file(cwd):
    class Nested:
        def __str__(self):
            sink({"handle": "csv://n.csv", "data": {"a": "inner"}})
            return "outer"

    sink({"handle": "csv://n.csv", "data": {"a": Nested()}})
    assert (cwd / "n.csv").read_bytes() == b"a\ninner\nouter\n"


WRITE_WITH_SIZE_LIMIT = """
import json, resource, signal, sys
import pipeline_backend

signal.signal(signal.SIGXFSZ, signal.SIG_IGN)
resource.setrlimit(resource.RLIMIT_FSIZE, (int(sys.argv[1]), resource.RLIM_INFINITY))
payload = {"handle": "csv://out.csv", "data": {"key": "v" * 40}}
try:
    pipeline_backend.run_op("csv_sink", payload)
except OSError as error:
    print(json.dumps([error.errno, str(error), "status" in payload]))
"""


@pytest.mark.parametrize(
    ("existing", "limit"),
    [
        pytest.param(b"", 6, id="empty-file-part-of-header"),
        pytest.param(b"key\nshort\n", 20, id="part-of-value-line"),
        pytest.param(b"key\n" + b"v" * 40, 44, id="at-limit"),
    ],
)
def test_write_failure_raises_and_cuts_back(cwd, existing, limit):
    (cwd / "out.csv").write_bytes(existing)
    result = subprocess.run(
        [sys.executable, "-c", WRITE_WITH_SIZE_LIMIT, str(limit)],
        capture_output=True,
        text=True,
        check=True,
    )
    code, message, has_status = json.loads(result.stdout)
    assert code == errno.EFBIG
    assert message.startswith(f"[Errno {errno.EFBIG}] csv_sink_op: failed to write file: out.csv")
    assert not has_status
    assert (cwd / "out.csv").read_bytes() == existing


APPEND_ROWS = """
import os, sys, time
import pipeline_backend

class SlowText:
    # Holds the first row's writer between its file checks and its write.
    def __str__(self):
        time.sleep(0.2)
        return "x" * 300

writer = sys.argv[1]
while not os.path.exists("go"):
    time.sleep(0.001)
for row in range(300):
    pad = SlowText() if row == 0 else "x" * 300
    pipeline_backend.run_op(
        "csv_sink",
        {"handle": "csv://out/shared.csv", "data": {"writer": writer, "row": row, "pad": pad}},
    )
"""


def test_processes_share_one_new_file(cwd):
    writers = [
        subprocess.Popen([sys.executable, "-c", APPEND_ROWS, str(writer)]) for writer in range(4)
    ]
    (cwd / "go").touch()
    assert [process.wait(timeout=120) for process in writers] == [0] * 4
    lines = (cwd / "out/shared.csv").read_text().split("\n")
    assert lines[0] == "writer,row,pad"
    assert lines.count("writer,row,pad") == 1
    assert lines[-1] == ""
    rows = [line.split(",") for line in lines[1:-1]]
    assert len(rows) == 1200
    assert all(len(row) == 3 and row[2] == "x" * 300 for row in rows)
    for writer in "0123":
        assert [int(row[1]) for row in rows if row[0] == writer] == list(range(300))
