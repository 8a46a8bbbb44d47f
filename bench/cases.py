"""One benchmark comparison per process: `python bench/cases.py CASE` prints one JSON object.

Timed cases alternate the op and its baseline call by call, on the same inputs, and report the
ratio of each pair, so that load from other processes falls on both sides alike. Results are
compared once before timing: a baseline that disagrees with the op is a bug, not a baseline.
"""

import gc
import json
import math
import random
import statistics
import sys
import tempfile
import time
from array import array
from collections import deque

import api_cases
import columns_vs_polars
import cores
import keys_cases
import models
import numpy as np
import polars_cases
import runner_cases
import stats_vs_polars

from pipeline_backend import run_op


def sample_list(n, seed=1):
    rng = random.Random(seed)
    return [rng.uniform(-1e3, 1e3) for _ in range(n)]


def per_call_ns(fn, calls):
    start = time.perf_counter_ns()
    for _ in range(calls):
        fn()
    return (time.perf_counter_ns() - start) / calls


def compare(op, baseline, repeats, calls=1):
    """Alternates op and baseline `repeats` times; returns per-call times of each and the ratio
    of each pair."""
    op(), baseline()  # warm up
    gc.collect()
    gc.disable()
    try:
        op_ns, base_ns = [], []
        for i in range(repeats):
            pair = [(op, op_ns), (baseline, base_ns)]
            for fn, out in pair if i % 2 == 0 else reversed(pair):
                out.append(per_call_ns(fn, calls))
    finally:
        gc.enable()
    return {
        "op_ns": op_ns,
        "baseline_ns": base_ns,
        "ratios": [a / b for a, b in zip(op_ns, base_ns, strict=True)],
    }


# --- "average" -------------------------------------------------------------------------------


def average_op(payload):
    run_op("average", payload)
    return payload["mean"], payload["se"]


def python_model(payload):
    models.average(payload)
    return payload["mean"], payload["se"]


def numpy_mean_se(values):
    a = np.asarray(values)
    return a.mean(), a.std() / math.sqrt(a.size)


def statistics_mean_se(values):
    mean = statistics.fmean(values)
    squares = math.fsum((x - mean) ** 2 for x in values)
    return mean, math.sqrt(squares / len(values)) / math.sqrt(len(values))


def average_baselines(values):
    payload = {"values": values}
    return {
        "op": lambda: average_op(payload),
        "sum": lambda: sum(values),
        "numpy": lambda: numpy_mean_se(values),
        "python": lambda: python_model({"values": values}),
        "statistics": lambda: statistics_mean_se(values),
    }


def check_average_model(values):
    op = average_op({"values": values})
    model = python_model({"values": values})
    assert [x.hex() for x in op] == [x.hex() for x in model], (op, model)


def case_average_1e6(baseline, repeats=15):
    values = sample_list(1_000_000)
    check_average_model(values)
    fns = average_baselines(values)
    return compare(fns["op"], fns[baseline], repeats if baseline != "python" else 7)


def case_average_3_vs_python(repeats=21, calls=2000):
    payload = {"values": [1.0, 2.0, 3.0]}
    model_payload = {"values": [1.0, 2.0, 3.0]}
    check_average_model(payload["values"])
    return compare(
        lambda: run_op("average", payload),
        lambda: models.average(model_payload),
        repeats,
        calls,
    )


def case_average_growth(repeats=9):
    """Time per sample at 1e7 against 1e5 samples: the pairs are (1e7 call, 1e5 calls)."""
    small, large = {"values": sample_list(100_000)}, {"values": sample_list(10_000_000, seed=2)}
    result = compare(
        lambda: run_op("average", large),
        lambda: run_op("average", small),
        repeats,
    )
    result["ratios"] = [r / 100 for r in result["ratios"]]  # per sample
    return result


def current_rss_and_peak():
    fields = {}
    with open("/proc/self/status") as status:
        for line in status:
            key, _, value = line.partition(":")
            if key in ("VmRSS", "VmHWM"):
                fields[key] = int(value.split()[0]) * 1024
    return fields["VmRSS"], fields["VmHWM"]


def reset_peak():
    with open("/proc/self/clear_refs", "w") as clear_refs:
        clear_refs.write("5")  # resets the peak resident size to the current one


def case_average_peak(n=10_000_000, repeats=3):
    """Peak resident bytes the op adds beyond its input list, per sample."""
    values = sample_list(n)
    payload = {"values": values}
    run_op("average", {"values": [1.0]})
    per_sample = []
    for _ in range(repeats):
        gc.collect()
        reset_peak()
        before, _ = current_rss_and_peak()
        run_op("average", payload)
        _, peak = current_rss_and_peak()
        per_sample.append((peak - before) / n)
    return {"values": per_sample}


# --- "fifo_window_buffer" --------------------------------------------------------------------


def fifo_payload(chunk, window, fifo_id):
    return {"sampleChunk": chunk, "windowSize": window, "fifoId": fifo_id}


def fifo_baselines(window, chunk_size=100):
    chunk = sample_list(chunk_size, seed=3)
    fifo_id = f"bench-{window}"
    run_op("fifo_window_buffer", fifo_payload(sample_list(window, seed=4), window, fifo_id))
    payload = fifo_payload(chunk, window, fifo_id)
    retained = array("d", sample_list(window, seed=4))
    ring = deque(sample_list(window, seed=4), maxlen=window)

    def tolist():
        array("d", chunk)
        return retained.tolist()

    def python_deque():
        ring.extend([float(x) for x in chunk])
        return list(ring)

    return {
        "op": lambda: run_op("fifo_window_buffer", payload),
        "tolist": tolist,
        "deque": python_deque,
    }


def case_fifo_w1e4(baseline, repeats=21, calls=20):
    fns = fifo_baselines(10_000)
    return compare(fns["op"], fns[baseline], repeats, calls)


def case_fifo_growth(repeats=9, name="op"):
    """Time per retained sample at window 1e6 against 1e4, chunk 100 in both."""
    large, small = fifo_baselines(1_000_000)[name], fifo_baselines(10_000)[name]
    result = compare(large, small, repeats)
    result["ratios"] = [r / 100 for r in result["ratios"]]
    return result


# --- "csv_sink" ------------------------------------------------------------------------------


def case_csv_row(repeats=21, calls=200, columns=3):
    with tempfile.TemporaryDirectory() as tmp:
        row = {f"col{i}": 0.1 * i for i in range(columns - 1)} | {"label": "warm up"}
        op_payload = {"handle": f"csv://{tmp}/op/run.csv", "data": row}
        model_payload = {"handle": f"csv://{tmp}/model/run.csv", "data": row}
        try:
            run_op("csv_sink", op_payload)
        except Exception as error:  # the op is not there yet, or fails: report, don't time
            return {"skipped": f"{type(error).__name__}: {error}"}
        models.csv_sink(model_payload)
        with open(f"{tmp}/op/run.csv") as op_file, open(f"{tmp}/model/run.csv") as model_file:
            assert op_file.read() == model_file.read()
        return compare(
            lambda: run_op("csv_sink", op_payload),
            lambda: models.csv_sink(model_payload),
            repeats,
            calls,
        )


# --- size sweeps for the plot ----------------------------------------------------------------


def median_ns(fn, repeats, calls):
    fn()
    return statistics.median(per_call_ns(fn, calls) for _ in range(repeats))


def sweep_average(n):
    values = sample_list(n)
    fns = average_baselines(values)
    calls = max(1, 100_000 // n)
    skip = {"python", "statistics"} if n > 1_000_000 else set()
    return {name: median_ns(fn, 5, calls) for name, fn in fns.items() if name not in skip}


def sweep_fifo(window):
    fns = fifo_baselines(window)
    calls = max(1, 100_000 // window)
    return {name: median_ns(fn, 5, calls) for name, fn in fns.items()}


def sweep_csv(columns):
    with tempfile.TemporaryDirectory() as tmp:
        row = {f"col{i}": 0.1 * i for i in range(columns)}
        op_payload = {"handle": f"csv://{tmp}/op.csv", "data": row}
        model_payload = {"handle": f"csv://{tmp}/model.csv", "data": row}
        times = {"python": median_ns(lambda: models.csv_sink(model_payload), 5, 100)}
        try:
            run_op("csv_sink", op_payload)
        except Exception:
            return times
        times["op"] = median_ns(lambda: run_op("csv_sink", op_payload), 5, 100)
        return times


CASES = {
    "runner_keyed_vs_pandas": runner_cases.keyed_vs_pandas,
    "runner_memory_1e6_1e7": runner_cases.memory_1e6_1e7,
    "runner_parquet_vs_csv": runner_cases.parquet_vs_csv,
    "runner_workers2_vs_1": runner_cases.workers2_vs_1,
    "runner_workers_fault50_vs_unfaulted": lambda: runner_cases.scaleout("fault"),
    "runner_workers2_read_partitioned_vs_1": lambda: runner_cases.scaleout("partitioned"),
    "runner_time_window_vs_pandas": runner_cases.time_window_vs_pandas,
    "runner_resume_cost": runner_cases.resume_cost,
    "runner_keyed_vs_polars": lambda: polars_cases.versus_polars("keyed"),
    "runner_parquet_vs_polars": lambda: polars_cases.versus_polars("parquet"),
    "runner_w1e4_c100_vs_polars": lambda: polars_cases.versus_polars("w1e4_c100"),
    "runner_w100_c100_vs_polars": lambda: polars_cases.versus_polars("w100_c100"),
    "runner_per_reading_vs_polars": lambda: polars_cases.versus_polars("per_reading", repeats=1),
    "runner_time_window_vs_polars": lambda: polars_cases.versus_polars("time_window"),
    "runner_ops_vs_polars": lambda: polars_cases.versus_polars("keyed", "ops", repeats=1),
    "runner_keyed_vs_parsing": polars_cases.versus_parsing,
    "runner_bytes_per_key": runner_cases.bytes_per_key,
    "api_rolling_vs_polars": api_cases.rolling_vs_polars,
    "api_growth_1000_calls_mb": api_cases.memory_growth,
    "runner_keys_scaling": keys_cases.keys_scaling,
    "runner_1e6_keys_vs_polars": keys_cases.keys_1e6_vs_polars,
    "api_100k_keys_vs_polars": keys_cases.api_100k_keys_vs_polars,
    "runner_time_window_per_reading_vs_polars": keys_cases.time_window_per_reading_vs_polars,
    "runner_output_csv_vs_csv_sink": keys_cases.output_csv_vs_csv_sink,
    **{
        f"api_{job}_vs_polars": lambda job=job: stats_vs_polars.measure(job)
        for job in stats_vs_polars.JOBS
    },
    "api_3_columns_vs_polars": columns_vs_polars.measure,
    "average_1e6_vs_sum": lambda: case_average_1e6("sum"),
    "average_1e6_vs_numpy": lambda: case_average_1e6("numpy"),
    "average_1e6_vs_python": lambda: case_average_1e6("python"),
    "average_1e6_vs_statistics": lambda: case_average_1e6("statistics"),
    "average_3_vs_python": case_average_3_vs_python,
    "fifo_w1e4_vs_tolist": lambda: case_fifo_w1e4("tolist"),
    "fifo_w1e4_vs_deque": lambda: case_fifo_w1e4("deque"),
    "csv_row_vs_csv_module": case_csv_row,
    "average_growth_1e5_1e7": case_average_growth,
    "fifo_growth_1e4_1e6": case_fifo_growth,
    "tolist_growth_1e4_1e6": lambda: case_fifo_growth(name="tolist"),
    "average_peak_bytes_per_sample": case_average_peak,
    "sweep_average": lambda: sweep_average(int(sys.argv[2])),
    "sweep_fifo": lambda: sweep_fifo(int(sys.argv[2])),
    "sweep_csv": lambda: sweep_csv(int(sys.argv[2])),
}

if __name__ == "__main__":
    cores.pin()
    print(json.dumps(CASES[sys.argv[1]]()))
