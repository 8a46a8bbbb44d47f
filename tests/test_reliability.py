"""The ops under threads, in sub-interpreters, and on a file system that refuses writes."""

import errno
import json
import sys
import threading

import pytest

from pipeline_backend import run_op

THREADS = 8


@pytest.fixture
def switch_often():
    """Lets the interpreter switch threads after every few bytecodes."""
    interval = sys.getswitchinterval()
    sys.setswitchinterval(1e-6)
    yield
    sys.setswitchinterval(interval)


def run_threads(worker, count=THREADS):
    """Runs worker(t) on `count` threads started together; re-raises the first failure."""
    start = threading.Barrier(count)
    failures = []

    def run(t):
        start.wait()
        try:
            worker(t)
        except BaseException as failure:  # noqa: BLE001  (reported by the main thread)
            failures.append(failure)

    threads = [threading.Thread(target=run, args=(t,)) for t in range(count)]
    for thread in threads:
        thread.start()
    for thread in threads:
        thread.join(timeout=120)
    assert not any(thread.is_alive() for thread in threads), "deadlock"
    if failures:
        raise failures[0]


def test_threads_lose_nothing_and_keep_their_order(switch_often):
    calls = 300
    shared = "qv-threads-shared"

    def worker(t):
        own = f"qv-threads-own-{t}"
        for i in range(calls):
            sample = t * 1e6 + i
            payload = {"sampleChunk": [sample], "fifoId": shared}
            run_op("fifo_window_buffer", payload)
            assert payload["window"][-1] == sample  # nothing came between append and copy
            payload = {"values": (sample,), "windowSize": 5, "fifoId": own.encode()}
            run_op("fifo_window_buffer", payload)
            assert payload["window"] == [t * 1e6 + s for s in range(max(0, i - 4), i + 1)]
            run_op("average", {"values": payload["window"]})

    run_threads(worker)

    payload = {"fifoId": shared}
    run_op("fifo_window_buffer", payload)
    assert len(payload["window"]) == THREADS * calls
    for t in range(THREADS):
        mine = [sample - t * 1e6 for sample in payload["window"] if sample // 1e6 == t]
        assert mine == [float(i) for i in range(calls)], t
        own = {"fifoId": f"qv-threads-own-{t}"}
        run_op("fifo_window_buffer", own)
        assert own["window"] == [t * 1e6 + i for i in range(calls - 5, calls)]


SUB_INTERPRETERS = """
import _xxsubinterpreters as interpreters
from pipeline_backend import run_op

# Each legacy sub-interpreter loads the module for itself; the FIFO store is one per process.
SUB = '''
from pipeline_backend import run_op
payload = {"sampleChunk": [float(ROUND)], "fifoId": "qv-sub"}
run_op("fifo_window_buffer", payload)
assert payload["window"] == [float(r) for r in range(ROUND + 1)], payload
stats = {"values": payload["window"]}
run_op("average", stats)
run_op("csv_sink", {"handle": "csv://sub.csv", "data": {"round": ROUND, "mean": stats["mean"]}})
'''
for round in range(3):
    legacy = interpreters.create(isolated=False)
    interpreters.run_string(legacy, SUB.replace("ROUND", str(round)))
    interpreters.destroy(legacy)

isolated = interpreters.create(isolated=True)
try:
    interpreters.run_string(isolated, "import _pipeline_backend_ops")
except interpreters.RunFailedError:
    pass
else:
    raise AssertionError("an isolated interpreter loaded the module")
interpreters.destroy(isolated)

payload = {"sampleChunk": [3.0], "fifoId": "qv-sub"}
run_op("fifo_window_buffer", payload)
print(payload["window"])
"""


def test_sub_interpreters_come_and_go(run_python, tmp_path):
    """The ops work in legacy sub-interpreters and go on working in the main one after those
    are destroyed and after an isolated one refused the module."""
    assert run_python(SUB_INTERPRETERS, cwd=tmp_path) == "[0.0, 1.0, 2.0, 3.0]\n"
    assert (tmp_path / "sub.csv").read_text() == "round,mean\n0,0.0\n1,0.5\n2,1.0\n"


REFUSED_WRITES = """
import json, resource, signal
from pipeline_backend import run_op

signal.signal(signal.SIGXFSZ, signal.SIG_IGN)
resource.setrlimit(resource.RLIMIT_FSIZE, (150, resource.RLIM_INFINITY))
written, failed = [], []
for i in range(40):
    row = {"i": i, "pad": "x" * (i * 5 % 7)}
    try:
        run_op("csv_sink", {"handle": "csv://log.csv", "data": row})
    except OSError as error:
        failed.append(error.errno)
    else:
        written.append(i)
    # Under a regular file, and into a directory: refused before anything is written.
    for handle, error in [("csv://log.csv/x.csv", RuntimeError), ("csv://.", IsADirectoryError)]:
        payload = {"handle": handle, "data": row, "status": "kept"}
        try:
            run_op("csv_sink", payload)
        except error:
            assert payload["status"] == "kept"
        else:
            raise AssertionError(handle)
print(json.dumps([written, failed]))
"""


def test_refused_writes_lose_no_row_and_leave_no_part(run_python, tmp_path):
    """Rows that no longer fit under the size limit fail with EFBIG and leave the file as it
    was; shorter rows after them still go in, whole."""
    written, failed = json.loads(run_python(REFUSED_WRITES, cwd=tmp_path))
    assert written and failed and set(failed) == {errno.EFBIG}
    assert len(written) + len(failed) == 40
    rows = "".join(f"{i},{'x' * (i * 5 % 7)}\n" for i in written)
    assert (tmp_path / "log.csv").read_text() == "i,pad\n" + rows
    assert sorted(p.name for p in tmp_path.iterdir()) == ["log.csv"]
