"""The Python API: a pipeline, or the one-call rolling(), run over a table in memory or a file.

Each call runs on FIFO buffers of its own (engine.windows.Buffers): it starts from empty
windows, sees no other call's (also one running at once on another thread) and hands its
buffers back at its end. A call changes nothing for the whole process, and fails with
PipelineError (or one of its subclasses) carrying the command's one-line message, never with
SystemExit.
"""

from __future__ import annotations

import copy
import os
import signal
import sys
from collections.abc import Iterator, Mapping, Sequence
from contextlib import closing
from dataclasses import dataclass, field, replace
from pathlib import Path
from typing import Any, cast

import numpy as np
import pyarrow as pa

from .config.formats import STDOUT
from .config.load import check_nesting, check_pipeline, failing, read_document
from .config.model import (
    API_WORDS,
    COUNT_COLUMN,
    HANDLE_KEYS,
    SAMPLE_COLUMN,
    SINK_OP,
    Pipeline,
)
from .config.rolling import Rolling, Statistic, rolling_document
from .config.steps import stats_columns
from .engine.assembly import Observer, check_engine, run_pipeline, sinks_for
from .engine.ops_engine import Run, Summary, check_outputs
from .engine.windows import Buffers
from .errors import PipelineError, one_line
from .io.arrays import TEXT, arrow_of
from .io.inputs import open_source
from .io.memory import memory_source
from .io.sinks import BrokerSink, Collector, FileSink, Sink
from .io.source import Batch, Source
from .stopping import stopped_by_signals

# What `data` may be: a pyarrow Table, RecordBatch or RecordBatchReader, a pandas or polars
# DataFrame, anything with __arrow_c_stream__, or a path (str or os.PathLike) to an input file.
Data = Any


@dataclass(frozen=True)
class Result:
    """What a run did: the summary figures the command prints, and with collect=True the rows
    of each csv_sink step, by its handle as the pipeline gives it."""

    chunks: int
    samples: int
    keys: int  # streams: 1 for an input without a key column, 0 for an empty input
    rows_written: int  # rows written to files, or collected
    elapsed: float  # seconds
    outputs: tuple[Path, ...]  # the files written
    dropped: int = 0  # rows skipped because their time went back within their key
    tables: Mapping[str, pa.Table] = field(default_factory=dict)
    engine: str = "ops"  # "batch" when the batch path ran the chunks, as the command says
    skipped_nulls: int = 0  # rows left out for a missing sample, key or time (nulls="skip")


def rolling(
    data: Data,
    *,
    column: str | Sequence[str],
    window: int | str,
    every: int = Rolling.every,
    key: str | None = Rolling.key,
    time: str | None = Rolling.time,
    time_unit: str | None = Rolling.time_unit,
    method: str = Rolling.method,
    stats: Sequence[Statistic] = Rolling.stats,
    ddof: int = Rolling.ddof,
    nulls: str = Rolling.nulls,
    late: str = Rolling.late,
    sort: bool = False,
    keep: Sequence[str] = Rolling.keep,
) -> pa.Table:
    """Rolling statistics of `column`, one row per `every` samples of each key: by default the
    mean and its standard error.

    `window` is a sample count (10_000) or a duration ("10min", which needs `time`); `every`
    is the chunk size: each row is a chunk's end, over the window at that sample. `key` names
    the column of stream names (each key is rolled on its own), `time` the time column, and
    `method` the mean: "arithmetic", "harmonic" or "geometric".

    `stats` names the statistics, in the order the rows carry them: any of "mean", "se", "std",
    "var", "min", "max", "sum", "count" (the column n), "median", and quantiles as "q0.9" or
    ("quantile", 0.9). std and var divide by n - `ddof` (which only they take).

    `time_unit` ("s", "ms", "us" or "ns") says what a time column of numbers counts since
    1970; without it numbers are seconds, and numbers that cannot be seconds are refused.
    `nulls="skip"` leaves out a row whose sample, key or time is missing (default: an error).
    With a window by time, `late="drop"` leaves out a row whose time goes back within its key
    (for a stream), and `sort=True` sorts a table in memory by key and time, stably, first (for
    a batch).

    With the default `stats`, returns the rows `pipeline-backend run` writes for the pipeline
    fifo_window_buffer -> average -> csv_sink over the same input, as typed columns: the key
    column, `sample` (int64), the time column, `n` (int64, with a window by time), `mean`, `se`
    and `standardError` (float64, the doubles the command writes as text). With any other
    `stats`, those of fifo_window_buffer -> window_stats -> csv_sink: the key column, `sample`,
    the time column, `n` (int64) and the statistics asked for (float64), each named as
    window_stats names it ("q0.9").

    `column` may name several columns: each is rolled over the same windows in one pass, and
    each statistic of each is named COLUMN_STATISTIC ("temp_mean", "humidity_max"); the rows
    carry one n. `keep` names input columns whose values at each row's sample (the chunk's
    last) go into the row, after the time column, as the input has them. Raises PipelineError.
    """
    if not isinstance(sort, bool):
        raise PipelineError(f"sort: must be True or False, got {sort!r}")
    params = Rolling(
        column=column,
        window=window,
        every=every,
        key=key,
        time=time,
        method=method,
        time_unit=time_unit,
        nulls=nulls,
        late=late,
        stats=stats,
        ddof=ddof,
        keep=keep,
    )
    document = rolling_document(params)
    reader, path = _data(data)
    if sort and reader is None:
        raise PipelineError(
            'sort: sorts a table in memory; a file is read as a stream (late="drop" skips '
            "the rows whose time goes back)"
        )
    _set_input_path(document, path)
    # The rows are those a csv_sink step after the two would write, collected: no file is named,
    # so nothing is checked against the working directory.
    checked = check_pipeline(
        document,
        Path("pipeline"),
        Path.cwd(),
        None,
        STDOUT,
        memory=reader is not None,
        fail=_in_parameters,
    )
    checked = replace(checked, output_path=None, input=replace(checked.input, words=API_WORDS))
    if sort and reader is not None:
        reader = _sorted(reader, checked)
    result = _execute(checked, reader, False, "auto", collect=True)
    return next(iter(result.tables.values()))


# rolling()'s parameters, by the key of the pipeline it builds.
_PARAMETERS = {
    "chunk_size": "every",
    "input.path": "data",
    **{
        f"input.{name}": name
        for name in ("column", "key", "time", "time_unit", "late", "nulls", "keep")
    },
    "steps[1].windowSize": "window",
    "steps[1].window": "window",
    "steps[2].averageMethod": "method",
    "steps[2].statistics": "stats",
    "steps[2].ddof": "ddof",
    "steps[2] (window_stats)": "stats",
}


def _in_parameters(key: str, problem: str) -> PipelineError:
    """A problem of the pipeline rolling() builds, in its parameters' names."""
    for path, name in _PARAMETERS.items():
        problem = problem.replace(path, name)
    if key in ("", "input"):
        return PipelineError(f"rolling(): {problem}")
    return PipelineError(f"{_PARAMETERS.get(key, key)}: {problem}")


def _sorted(reader: pa.RecordBatchReader, pipeline: Pipeline) -> pa.RecordBatchReader:
    """The whole table of `reader`, sorted stably by key and then time: text times by what
    they say (numbers, or ISO 8601 timestamps), not as text."""
    table = reader.read_all()
    spec = pipeline.input
    order: dict[str, pa.ChunkedArray] = {}
    for name in (spec.key, spec.time):
        if name is not None:
            order[name] = _sortable(table.column(name), name == spec.time)
    if not order:
        return table.to_reader()
    row = "row"
    while row in order:
        row += "_"
    order[row] = pa.chunked_array([arrow_of(np.arange(table.num_rows, dtype=np.int64))])
    indices = pa.table(order).sort_by([(name, "ascending") for name in order]).column(row)
    return table.take(indices).to_reader()


def _sortable(column: pa.ChunkedArray, is_time: bool) -> pa.ChunkedArray:
    kind = column.type
    if pa.types.is_dictionary(kind):
        column = column.cast(kind.value_type)
        kind = column.type
    if pa.types.is_string_view(kind) or pa.types.is_large_string(kind):
        column = column.cast(TEXT)
    if not is_time or column.type != TEXT:
        return column
    for target in (pa.float64(), pa.timestamp("ns"), pa.timestamp("ns", tz="UTC")):
        try:
            return column.cast(target)
        except (pa.ArrowInvalid, pa.ArrowNotImplementedError):
            continue
    return column  # text that reads neither way: the run names its first bad time


def run(
    pipeline: str | os.PathLike[str] | Mapping[str, Any],
    data: Data = None,
    *,
    output_dir: str | os.PathLike[str] | None = None,
    overwrite: bool = False,
    collect: bool = False,
    engine: str = "auto",
) -> Result:
    """Runs a pipeline: a pipeline file's path, or its content as a dict.

    `data` takes the place of [input] path (see `Data`); a reader is taken a batch at a time.
    Files are written as the command writes them, relative csv:// handles under `output_dir`
    (default: the pipeline file's directory, or the current one for a dict); `overwrite`
    replaces files an earlier run left; an [output] of the pipeline is written (a file) or
    published (a broker) as the command does. With `collect`, no file is written and nothing
    published: the rows of each csv_sink step come back as a table in `Result.tables`, keyed
    by its handle. `engine` is the command's --engine: "auto" computes a FIFO step, an average
    step and csv_sink steps natively a batch at a time (the same rows), "ops" runs every chunk
    through the ops. Raises PipelineError (InputError: unreadable input rows; StepFailed: an op
    failed).
    """
    check_engine(engine, "engine")
    reader, given = _data(data)
    if isinstance(pipeline, Mapping):
        # Checked before the copy, which would recurse through every level.
        check_nesting(pipeline, failing(Path("pipeline")))
        document, name, base = copy.deepcopy(dict(pipeline)), Path("pipeline"), Path.cwd()
    else:
        name = Path(pipeline)
        document, base = read_document(name), name.resolve().parent
    _set_input_path(document, given)
    folder = Path(output_dir) if output_dir is not None else None
    checked = check_pipeline(document, name, base, folder, None, memory=reader is not None)
    return _execute(checked, reader, overwrite, engine, collect)


def _data(data: Data) -> tuple[pa.RecordBatchReader | None, Path | None]:
    """The data as a reader of batches, or as the path of an input file."""
    if data is None:
        return None, None
    if isinstance(data, str | os.PathLike):
        return None, Path(data).absolute()
    return _reader(data), None


def _set_input_path(document: dict[str, Any], given: Path | None) -> None:
    if given is not None and isinstance(document.get("input"), dict):
        document["input"]["path"] = str(given)
        document["input"].pop("format", None)


def _execute(
    pipeline: Pipeline,
    reader: pa.RecordBatchReader | None,
    overwrite: bool,
    engine: str,
    collect: bool,
) -> Result:
    handles = _handles(pipeline) if collect else {}
    sinks: dict[int, Sink] = {}
    if collect:
        pipeline = replace(pipeline, outputs=(), output=None, output_path=None)
        sinks = {number: Collector(handle) for number, handle in handles.items()}
    elif pipeline.output is not None:
        sinks = sinks_for(pipeline, BrokerSink(pipeline.output, pipeline.input))
    elif pipeline.output_path is not None:
        destination = Path(pipeline.output_path)
        if pipeline.output_path != STDOUT and not overwrite and destination.is_file():
            if destination.stat().st_size > 0:
                raise PipelineError(
                    f"output file exists: {destination} (overwrite=True replaces it)"
                )
        sinks = sinks_for(pipeline, FileSink(pipeline.output_path, live=pipeline.input.stdin))
    elif pipeline.writes_nothing:
        raise PipelineError(
            f"{pipeline.source}: nothing to write: no csv_sink step names a file; add one, "
            'or give output = "PATH"'
        )
    else:
        check_outputs(pipeline, overwrite, "overwrite=True replaces it, or pass another output_dir")
    distinct = list({id(sink): sink for sink in sinks.values()}.values())
    buffers = Buffers()
    runner = Run(pipeline, sinks, buffers)
    times: list[pa.DataType] = []
    ok = False
    source: Source | None = None
    try:
        for sink in distinct:
            sink.open()
        if reader is not None:
            source = memory_source(pipeline.input, reader)
        else:
            stdin = sys.stdin.buffer if sys.stdin is not None else None
            source = open_source(pipeline.input, stdin)
        noting = Observer(batches=lambda batches: _noting_times(batches, times))
        with stopped_by_signals(source, _ctrl_c()), closing(source):
            summary = run_pipeline(runner, source, engine, None, noting)
        ok = True
    finally:
        buffers.release()
        for sink in distinct:
            sink.close(ok)
    time_type = times[0] if times else None
    tables = {
        handles[number]: _table(pipeline, cast(Collector, sinks[number]), time_type)
        for number in handles
    }
    skipped = source.skipped_nulls if source is not None else 0
    return _result(summary, tables, skipped)


def _ctrl_c() -> tuple[signal.Signals, ...]:
    """Ctrl-C stops a live input, wherever the run is, where it would raise KeyboardInterrupt
    (a notebook's, a script's); a caller's own handler, or SIGTERM's, is left as it is."""
    if signal.getsignal(signal.SIGINT) is signal.default_int_handler:
        return (signal.SIGINT,)
    return ()


def _noting_times(batches: Iterator[Batch], times: list[pa.DataType]) -> Iterator[Batch]:
    """The batches; the type of the first batch's times goes into `times`."""
    for batch in batches:
        if not times and batch.times is not None:
            kind = batch.times.type
            times.append(kind.value_type if pa.types.is_dictionary(kind) else kind)
        yield batch


def _result(summary: Summary, tables: dict[str, pa.Table], skipped_nulls: int) -> Result:
    return Result(
        summary.chunks,
        summary.samples,
        summary.keys,
        summary.rows_written,
        summary.elapsed,
        summary.outputs,
        summary.dropped,
        tables,
        summary.engine,
        skipped_nulls,
    )


def _handles(pipeline: Pipeline) -> dict[int, str]:
    """The handle of each csv_sink step, as the pipeline gives it, by step number."""
    handles: dict[int, str] = {}
    payload: dict[str, Any] = {}
    for step in pipeline.steps:
        step.apply(payload)
        if step.op != SINK_OP:
            continue
        found = next(((key, payload[key]) for key in HANDLE_KEYS if key in payload), None)
        if found is None:
            handles[step.number] = f"steps[{step.number}]"
            continue
        key, value = found
        handles[step.number] = _as_given(pipeline, key, str(value))
    return handles


def _as_given(pipeline: Pipeline, key: str, value: str) -> str:
    """A csv:// handle with the path the pipeline gives, not the one resolved against the
    output directory."""
    for step in pipeline.steps:
        if step.given.get(key) is not None and step.keys.get(key) == value:
            return str(step.given[key])
    return value


def _table(pipeline: Pipeline, collected: Collector, time: pa.DataType | None) -> pa.Table:
    """The rows collected as a table of typed columns: the keys as text (integers as the input
    gives them), int64 sample numbers and counts, float64 figures, the time column in the
    input's own type, and the kept columns as the input has them (text where no row shows)."""
    spec = pipeline.input
    written = list(stats_columns(pipeline.steps))
    names = pipeline.row_columns(written or None)
    given = {spec.key, SAMPLE_COLUMN, spec.time, COUNT_COLUMN, *spec.keep}
    types = {name: pa.float64() for name in names if name not in given}
    types[SAMPLE_COLUMN] = types[COUNT_COLUMN] = pa.int64()
    if spec.key is not None:
        types[spec.key] = pa.string()
    if spec.time is not None and time is not None:
        types[spec.time] = time
    # One chunk per column: polars (pl.from_arrow) then takes the numbers over without a copy.
    table = collected.whole()
    if table is None:
        return pa.schema([(name, types.get(name, pa.string())) for name in names]).empty_table()
    if spec.key is not None and pa.types.is_integer(table.schema.field(spec.key).type):
        del types[spec.key]  # integer keys, as the input gives them
    for name in spec.keep:
        types.pop(name, None)  # as the input has them
    schema = pa.schema([(field.name, types.get(field.name, field.type)) for field in table.schema])
    return table if table.schema == schema else table.cast(schema)


def _reader(data: Data) -> pa.RecordBatchReader:
    """The data as a reader of Arrow batches, without a copy where the data allows."""
    try:
        return _as_reader(data)
    except (pa.ArrowException, TypeError, ValueError) as error:
        raise PipelineError(f"data: cannot be read as Arrow batches: {one_line(error)}") from None


def _as_reader(data: Data) -> pa.RecordBatchReader:
    if isinstance(data, pa.RecordBatchReader):
        return data
    if isinstance(data, pa.Table):
        return data.to_reader()
    if isinstance(data, pa.RecordBatch):
        return pa.RecordBatchReader.from_batches(data.schema, [data])
    if hasattr(data, "__arrow_c_stream__"):
        return pa.RecordBatchReader.from_stream(data)
    if type(data).__module__.split(".")[0] == "polars" and hasattr(data, "collect_schema"):
        return _lazy_frame(data)
    if type(data).__module__.split(".")[0] == "pandas":  # a pandas older than 2.2
        return pa.Table.from_pandas(data, preserve_index=False).to_reader()
    raise PipelineError(
        "data: must be a pyarrow Table, RecordBatch or RecordBatchReader, a DataFrame, an "
        f"object with __arrow_c_stream__, or a path; got {type(data).__name__}"
    )


def _lazy_frame(frame: Any) -> pa.RecordBatchReader:
    """A polars LazyFrame's rows as Arrow batches: computed a part at a time by polars'
    streaming engine where this polars has it (collect_batches), else collected whole."""
    if not hasattr(frame, "collect_batches"):
        return pa.table(frame.collect()).to_reader()
    parts = (batch for part in frame.collect_batches() for batch in pa.table(part).to_batches())
    first = next(parts, None)
    if first is None:
        return pa.table(frame.head(0).collect()).to_reader()
    return pa.RecordBatchReader.from_batches(first.schema, _chained(first, parts))


def _chained(first: pa.RecordBatch, rest: Iterator[pa.RecordBatch]) -> Iterator[pa.RecordBatch]:
    yield first
    yield from rest
