"""An output file's batches written on a thread of their own: in order, a failure there raised
once as the synchronous write raises it, and the thread ended however the run ends."""

import errno
import os
import signal
import threading

import pyarrow as pa
import pyarrow.csv as pa_csv
import pyarrow.parquet as pa_parquet
import pytest

from pipeline_backend.errors import OutputError
from pipeline_backend.io import writers
from pipeline_backend.io.sinks import FileSink


def _tables(count):
    return [pa.table({"key": [f"k{i}"], "n": [i]}) for i in range(count)]


def _writing_threads():
    return [thread for thread in threading.enumerate() if thread.name.startswith("writing")]


def _ended(threads):
    # A thread's last step and its leaving the list of threads are not one.
    for thread in threads:
        thread.join(30)
    assert not _writing_threads()


@pytest.fixture(autouse=True)
def _batch_a_table(monkeypatch):
    monkeypatch.setattr(writers, "BATCH_ROWS", 1)  # every table written as it comes


class _Writer:
    """A CSV writer in place of the real one: keeps the tables written; fails (the disk full)
    at table `fail_at`, or holds its first write until `release` is set."""

    def __init__(self, fail_at=None, release=None):
        self.tables = []
        self.fail_at = fail_at
        self.release = release
        self.started = threading.Event()
        self.ended = threading.Event()
        self.closed = False

    def write(self, table):
        self.started.set()
        if self.release is not None:
            self.release.wait()
        if len(self.tables) == self.fail_at:
            raise OSError(errno.ENOSPC, "full")
        self.tables.append(table)

    def close(self):
        self.closed = True
        self.ended.set()

    def abandon(self):
        self.ended.set()
        return None


@pytest.fixture
def fake(monkeypatch):
    made = []

    def install(**kwargs):
        writer = _Writer(**kwargs)
        made.append(writer)
        monkeypatch.setitem(writers.WRITERS, "csv", lambda path, schema: writer)
        return writer

    yield install
    _ended(_writing_threads())


@pytest.mark.parametrize(
    ("name", "read"),
    [("o.parquet", pa_parquet.read_table), ("o.csv", pa_csv.read_csv)],
)
def test_batches_are_written_in_order(tmp_path, name, read):
    sink = FileSink(str(tmp_path / "sub" / name))
    tables = _tables(200)
    assert [sink.write(table) for table in tables] == [1] * 200
    sink.close(True)
    assert not _writing_threads()
    assert sink.rows == 200
    assert read(tmp_path / "sub" / name).equals(pa.concat_tables(tables))


# A failure on the thread is raised at the next write, or at the close when none comes; once,
# in the synchronous writer's words, with the rows the file holds.
@pytest.mark.parametrize("seen_at", ["write", "close"])
def test_a_failed_write_is_raised_once(tmp_path, fake, seen_at):
    writer = fake(fail_at=1)
    path = tmp_path / "o.csv"
    sink = FileSink(str(path))
    tables = _tables(3)
    sink.write(tables[0])
    sink.write(tables[1])
    assert writer.ended.wait(30)
    with pytest.raises(OutputError) as failure:
        if seen_at == "write":
            sink.write(tables[2])
        sink.close(True)
    assert str(failure.value) == f"cannot write {path}: No space left on device"
    assert failure.value.errno == errno.ENOSPC
    sink.close(False)  # quiet: raised already
    assert not _writing_threads()
    assert sink.rows == 1
    assert writer.tables == tables[:1]
    assert not writer.closed


# Ctrl-C while a write waits for room (the rows taken are written at the close, as a stop
# wants) or while the close waits for the thread (the file abandoned after the table being
# written): the thread ends, and the rows counted are those the file holds.
@pytest.mark.parametrize("count", [2, 4])
def test_an_interrupt_ends_the_thread(tmp_path, fake, count):
    release = threading.Event()
    writer = fake(release=release)
    sink = FileSink(str(tmp_path / "o.csv"))
    tables = _tables(count)

    def interrupt(signum, frame):
        release.set()
        raise KeyboardInterrupt

    def send():
        writer.started.wait(30)
        os.kill(os.getpid(), signal.SIGINT)

    taken = 0
    previous = signal.signal(signal.SIGINT, interrupt)
    try:
        threading.Thread(target=send).start()
        with pytest.raises(KeyboardInterrupt):
            for table in tables:
                sink.write(table)
                taken += 1
            sink.close(True)
        sink.close(False)  # as the command closes after a stop
    finally:
        signal.signal(signal.SIGINT, previous)
    _ended(_writing_threads())
    assert writer.tables == tables[: len(writer.tables)]
    assert sink.rows == len(writer.tables)
    assert writer.ended.is_set()
    if taken < count:  # interrupted in a write: the close wrote every row taken
        assert writer.closed
        assert len(writer.tables) >= taken
