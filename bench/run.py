"""`make bench`: every comparison in its own process, a table of ratios, bench/results.json and
bench/scaling.png (time against input size for each op)."""

import json
import os
import statistics
import subprocess
import sys
from pathlib import Path

import cores

HERE = Path(__file__).resolve().parent

# (case, goal, unit): the rows of results.json, in this order. A ratio is our op's time over the
# baseline's; the peak row is bytes per sample beyond the input list, the per-key rows the runner's
# peak bytes per key beyond those of as many rows of 16 keys.
GOALS = [
    ("average_1e6_vs_sum", 0.6, "ratio"),
    ("average_1e6_vs_numpy", 0.35, "ratio"),
    ("average_1e6_vs_python", 0.05, "ratio"),
    ("average_3_vs_python", 0.5, "ratio"),
    ("fifo_w1e4_vs_tolist", 1.2, "ratio"),
    ("csv_row_vs_csv_module", 0.5, "ratio"),
    ("average_growth_1e5_1e7", 1.3, "ratio"),
    ("fifo_growth_1e4_1e6", 1.3, "ratio"),
    ("average_peak_bytes_per_sample", 1.2 * 8, "bytes"),
    ("runner_keyed_vs_pandas", 0.6, "ratio"),
    ("runner_keyed_rss_vs_pandas", 0.15, "ratio"),
    ("runner_memory_1e6_1e7", 1.2, "ratio"),
    ("runner_parquet_vs_csv", 0.6, "ratio"),
    ("runner_workers2_vs_1", 0.65, "ratio"),
    # A worker killed at half its samples, Ray's start-up apart; Parquet, 16 keys, 1e7 rows.
    ("runner_workers_fault50_vs_unfaulted", 1.3, "ratio"),
    ("runner_workers2_read_partitioned_vs_1", 0.55, "ratio"),
    ("runner_time_window_vs_pandas", 0.6, "ratio"),
    ("runner_resume_cost", 0.35, "ratio"),  # from Parquet
    ("runner_resume_cost_csv", 0.65, "ratio"),
    ("runner_keyed_vs_polars", 0.6, "ratio"),
    ("runner_parquet_vs_polars", 0.5, "ratio"),
    ("runner_w1e4_c100_vs_polars", 1.0, "ratio"),
    ("runner_w100_c100_vs_polars", 0.6, "ratio"),
    ("runner_per_reading_vs_polars", 0.5, "ratio"),
    ("runner_time_window_vs_polars", 0.4, "ratio"),
    # The keyed job over a process that only parses its CSV file with pyarrow, on both cores.
    ("runner_keyed_vs_parsing", 1.2, "ratio"),
    # Peak memory over polars' on each job above.
    ("runner_keyed_rss_vs_polars", 0.25, "ratio"),
    ("runner_parquet_rss_vs_polars", 0.25, "ratio"),
    ("runner_w1e4_c100_rss_vs_polars", 0.25, "ratio"),
    ("runner_w100_c100_rss_vs_polars", 0.25, "ratio"),
    ("runner_per_reading_rss_vs_polars", 0.25, "ratio"),
    ("runner_time_window_rss_vs_polars", 0.25, "ratio"),
    ("runner_bytes_per_key", 200, "bytes"),  # 1,000,000 keys of one row, chunks of 1
    # rolling() over a table in memory (bench/api_vs_polars.py): time, then the whole process's
    # peak memory, over polars doing the same in memory.
    ("api_rolling_vs_polars", 0.6, "ratio"),
    ("api_rolling_rss_vs_polars", 0.25, "ratio"),
    ("api_growth_1000_calls_mb", 10, "MB"),  # batch path, ops path, two threads
    # Many keys and a row per reading (bench/keys_cases.py): rolling()'s time per row at 1e6
    # keys over that at 1e3 keys, the same rows per key; 1e6 keys of one row, Parquet in and
    # out; 100k keys of 20 rows in memory; 4e6 rows of 16 keys by 10-minute windows, Parquet in
    # and out, and the same job's --output x.csv over its csv_sink file.
    ("runner_keys_scaling", 1.5, "ratio"),
    ("runner_1e6_keys_vs_polars", 1.0, "ratio"),
    ("api_100k_keys_vs_polars", 1.0, "ratio"),
    ("runner_time_window_per_reading_vs_polars", 0.8, "ratio"),
    ("runner_output_csv_vs_csv_sink", 1.1, "ratio"),
    # rolling(stats=…) over polars' rolling functions (bench/stats_vs_polars.py): 16 keys, a row
    # per reading, windows of 1,000 readings, then of 10 minutes. Through the ops for now, so
    # measured at 100,000 rows, not the job's 2,000,000, until the batch path computes them.
    ("api_minmax_vs_polars", 1.0, "ratio"),
    ("api_median_vs_polars", 1.0, "ratio"),
    ("api_quantile_vs_polars", 1.0, "ratio"),
    ("api_time_std_max_vs_polars", 1.0, "ratio"),
    # rolling() of the mean, std, min and max of 3 columns at once (bench/columns_vs_polars.py):
    # 1e7 rows, 16 keys, windows of 10,000, a row every 2,500; and the peak memory of each side
    # in a process of its own, its input table included.
    ("api_3_columns_vs_polars", 0.6, "ratio"),
    ("api_3_columns_rss_vs_polars", 0.5, "ratio"),
]
# Rows taken from another case's run: (case, its values).
DERIVED = {
    "runner_keyed_rss_vs_pandas": ("runner_keyed_vs_pandas", "rss_ratios"),
    "ray_startup_seconds": ("runner_workers2_vs_1", "ray_startup_s"),
    "recovery_seconds": ("runner_workers_fault50_vs_unfaulted", "recovery_s"),
    "driver_cpu_s_per_1e6_rows_driver_reads": (
        "runner_workers_fault50_vs_unfaulted",
        "driver_cpu_s_per_1e6_rows",
    ),
    "driver_cpu_s_per_1e6_rows_workers_read": (
        "runner_workers2_read_partitioned_vs_1",
        "driver_cpu_s_per_1e6_rows",
    ),
    "single_cpu_s_per_1e6_rows_partitioned": (
        "runner_workers2_read_partitioned_vs_1",
        "single_cpu_s_per_1e6_rows",
    ),
    "runner_resume_cost_csv": ("runner_resume_cost", "csv_ratios"),
    **{
        f"runner_{job}_rss_vs_polars": (f"runner_{job}_vs_polars", "rss_ratios")
        for job in ("keyed", "parquet", "w1e4_c100", "w100_c100", "per_reading", "time_window")
    },
    "runner_bytes_per_pending_key": ("runner_bytes_per_key", "pending_values"),
    "api_rolling_rss_vs_polars": ("api_rolling_vs_polars", "rss_ratios"),
    "api_3_columns_rss_vs_polars": ("api_3_columns_vs_polars", "rss_ratios"),
    "api_engine_rss_vs_polars": ("api_rolling_vs_polars", "own_rss_ratios"),
}
# Shown in the table for context; no goal.
EXTRA = [
    "average_1e6_vs_statistics",
    "fifo_w1e4_vs_deque",
    "tolist_growth_1e4_1e6",
    "ray_startup_seconds",  # beside runner_workers2_vs_1, which leaves it out
    "recovery_seconds",  # of the faulted runs: the replacement started, its windows filled
    # The driver's CPU per million input rows on 2 workers: reading the input itself (the
    # unfaulted runs), and with the workers reading a partitioned dataset; and one process's.
    "driver_cpu_s_per_1e6_rows_driver_reads",
    "driver_cpu_s_per_1e6_rows_workers_read",
    "single_cpu_s_per_1e6_rows_partitioned",
    "runner_ops_vs_polars",  # the standard job through the ops: what the batch path saves
    "runner_bytes_per_pending_key",  # as runner_bytes_per_key, chunks of 100
    "api_engine_rss_vs_polars",  # the peak beyond what each held once the table was made
]

# The live pipeline through a broker (bench/mqtt_live.py): figure, goal, and whether the
# figure must be at least or at most the goal. Written to bench/live_results.json.
LIVE_GOALS = [
    ("qos0_messages_per_s", 50_000, "at least"),
    ("qos1_messages_per_s", None, "at least"),
    ("qos0_chunk100_messages_per_s", None, "at least"),
    ("run_cpu_us_per_message", None, "at most"),
    ("run_start_up_cpu_s", None, "at most"),
    ("publisher_alone_messages_per_s", None, "at least"),
    ("broker_drain_messages_per_s", None, "at least"),
    ("paho_publisher_messages_per_s", None, "at least"),
    ("latency_p50_ms", None, "at most"),
    ("latency_p99_ms", 20, "at most"),
    ("broker_latency_p50_ms", None, "at most"),
    ("broker_latency_p99_ms", None, "at most"),
    ("load_average", None, "at most"),
]

SWEEPS = {
    "average": ("samples", [1_000, 10_000, 100_000, 1_000_000, 10_000_000]),
    "fifo": ("window size (chunk 100)", [100, 1_000, 10_000, 100_000, 1_000_000]),
    "csv": ("columns per row", [1, 10, 100]),
}


# Each comparison runs in this many processes, taken in turns across the cases, and their timings
# are pooled: the speed of this machine drifts between processes (where the input lands in
# memory, what else runs), and one process would report its own luck.
PROCESSES = int(os.environ.get("QV_BENCH_PROCESSES", "3"))
# Cases whose names start with one of these (comma-separated); all when unset.
ONLY = tuple(filter(None, os.environ.get("QV_BENCH_ONLY", "").split(",")))


def run_case(*args):
    out = subprocess.run(
        [sys.executable, str(HERE / "cases.py"), *map(str, args)],
        capture_output=True,
        text=True,
        check=True,
    )
    return json.loads(out.stdout)


def summarise(case, goal, raw):
    if "skipped" in raw:
        return {"case": case, "ratio": None, "min": None, "max": None, "goal": goal, **raw}
    values = raw["ratios"] if "ratios" in raw else raw["values"]
    row = {
        "case": case,
        "ratio": statistics.median(values),
        "min": min(values),
        "max": max(values),
        "goal": goal,
    }
    if "op_ns" in raw:  # the median times behind the ratio, for the table only
        op, baseline = (statistics.median(raw[key]) for key in ("op_ns", "baseline_ns"))
        row["times"] = f"{duration(op)} / {duration(baseline)}"
    return row


def duration(ns):
    return f"{ns / 1e6:.3g} ms" if ns >= 1e6 else f"{ns / 1e3:.3g} us"


def table_line(row):
    goal = "" if row["goal"] is None else f"<= {row['goal']:g}"
    if row["ratio"] is None:
        return f"{row['case']:40} {'skipped':>9} {'':>20} {goal:>8}  {row.get('skipped', '')}"
    spread = f"({row['min']:.3f} - {row['max']:.3f})"
    met = "" if row["goal"] is None else ("met" if row["ratio"] <= row["goal"] else "MISSED")
    times = row.get("times", "")
    return f"{row['case']:40} {row['ratio']:9.3f} {spread:>20} {goal:>8}  {met:6} {times}"


def plot(sweeps, path):
    import matplotlib

    matplotlib.use("Agg")
    import matplotlib.pyplot as plt

    fig, axes = plt.subplots(1, len(sweeps), figsize=(6 * len(sweeps), 4.5))
    for ax, (op, points) in zip(axes, sweeps.items(), strict=True):
        label, sizes = SWEEPS[op]
        names = sorted({name for times in points for name in times})
        for name in names:
            xs = [s for s, times in zip(sizes, points, strict=True) if name in times]
            ys = [times[name] / 1e6 for times in points if name in times]
            ax.plot(xs, ys, marker="o", label=name)
        ax.set(xscale="log", yscale="log", xlabel=label, ylabel="ms per call", title=op)
        ax.grid(True, which="both", alpha=0.3)
        ax.legend()
    fig.tight_layout()
    fig.savefig(path, dpi=100)


def pooled(runs):
    """One result from several processes' results of the same case."""
    if any("skipped" in raw for raw in runs):
        return next(raw for raw in runs if "skipped" in raw)
    return {key: [value for raw in runs for value in raw[key]] for key in runs[0]}


def live_figures():
    """The figures of bench/mqtt_live.py: one process, which runs its own broker."""
    print("timing the live pipeline (mqtt_)", flush=True)
    out = subprocess.run(
        [sys.executable, str(HERE / "mqtt_live.py")], capture_output=True, text=True
    )
    if out.returncode != 0:  # the other figures are still worth their table
        lines = out.stderr.strip().splitlines()
        return {"skipped": f"failed: {lines[-1] if lines else out.returncode}"}
    return json.loads(out.stdout)


def print_live(figures):
    print(f"\n{'live pipeline, 16 keys, chunk 1':40} {'median':>10} {'(min - max)':>22} goal")
    if "skipped" in figures:
        print(f"skipped: {figures['skipped']}")
        return
    rows = []
    for name, goal, direction in LIVE_GOALS:
        values = figures[name]
        median = statistics.median(values)
        met = goal is None or (median >= goal if direction == "at least" else median <= goal)
        wanted = "" if goal is None else f"{'>=' if direction == 'at least' else '<='} {goal:g}"
        spread = f"({min(values):,.1f} - {max(values):,.1f})"
        print(f"mqtt_{name:35} {median:10,.1f} {spread:>22} {wanted:>9}  {'' if met else 'MISSED'}")
        rows.append(
            {
                "case": f"mqtt_{name}",
                "median": median,
                "min": min(values),
                "max": max(values),
                "goal": goal,
                "goal_is": direction,
            }
        )
    (HERE / "live_results.json").write_text(json.dumps(rows, indent=2) + "\n")


def main():
    cores.pin()  # every case's processes inherit it
    cases = GOALS + [(name, None, "ratio") for name in EXTRA]
    if ONLY:
        cases = [row for row in cases if row[0].startswith(ONLY)]
    runs = {case: [] for case, _, _ in cases if case not in DERIVED}
    for turn in range(PROCESSES):
        print(f"timing, turn {turn + 1} of {PROCESSES}", flush=True)
        for case in runs:
            runs[case].append(run_case(case))
    for case, (source, values) in DERIVED.items():
        if source in runs and case in {row[0] for row in cases}:
            runs[case] = [
                raw if "skipped" in raw else {"ratios": raw[values]} for raw in runs[source]
            ]

    rows = []
    wanted = not ONLY or any(p.startswith("mqtt_") or "mqtt_".startswith(p) for p in ONLY)
    live = live_figures() if wanted else None
    print(f"{'case':40} {'median':>9} {'(min - max)':>20} {'goal':>8}  {'':6} op / baseline")
    for case, goal, _unit in cases:
        row = summarise(case, goal, pooled(runs[case]))
        rows.append(row)
        print(table_line(row), flush=True)

    if live is not None:
        print_live(live)
    results = [
        {key: row[key] for key in ("case", "ratio", "min", "max", "goal")}
        for row in rows
        if row["case"] in {case for case, _, _ in GOALS}
    ]
    if ONLY:
        return  # a partial run leaves results.json and the plot as they are
    (HERE / "results.json").write_text(json.dumps(results, indent=2) + "\n")

    sweeps = {op: [run_case(f"sweep_{op}", n) for n in sizes] for op, (_, sizes) in SWEEPS.items()}
    plot(sweeps, HERE / "scaling.png")
    print(f"wrote {HERE / 'results.json'} and {HERE / 'scaling.png'}")


if __name__ == "__main__":
    main()
