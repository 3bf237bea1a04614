"""Benchmarks: Spark jobs and wall time of the package's heavy members.

Every workload runs on a persisted synthetic frame made with a fixed seed, on
a local session with all cores. For each it reports the Spark jobs of one run
(counted through a job group and the status tracker), the median wall time of
several runs after a warm-up, and the ratio to the floor: one `agg` computing
count, minimum and maximum of every column of the same persisted frame.

    bash dev.sh bench            # full sizes (1M rows)
    bash dev.sh bench --quick    # small sizes, a smoke run

Results go to bench/results/: results.md, results.csv and width.png.
"""
import argparse
import csv
import os
import statistics
import sys
import time
import uuid
from pathlib import Path

os.environ.setdefault("PYSPARK_PYTHON", sys.executable)
os.environ.setdefault("SPARK_LOCAL_IP", "127.0.0.1")

from pyspark.sql import SparkSession
from pyspark.sql import functions as F

RESULTS = Path(__file__).resolve().parent / "results"


def make_session():
    session = (
        SparkSession.builder.master(f"local[{os.cpu_count()}]")
        .appName("spark-bench")
        .config("spark.ui.enabled", "false")
        .config("spark.ui.showConsoleProgress", "false")
        .config("spark.driver.bindAddress", "127.0.0.1")
        .config("spark.driver.host", "127.0.0.1")
        .config("spark.driver.memory", "8g")
        .config("spark.sql.shuffle.partitions", str(os.cpu_count()))
        .config("spark.sql.session.timeZone", "UTC")
        .getOrCreate()
    )
    session.sparkContext.setLogLevel("ERROR")
    return session


class Bench:
    def __init__(self, session, repeats):
        self.session = session
        self.context = session.sparkContext
        self.repeats = repeats
        self.rows = []

    def jobs_of(self, fn):
        group = f"bench-{uuid.uuid4()}"
        self.context.setJobGroup(group, "bench")
        try:
            fn()
        finally:
            self.context.setLocalProperty("spark.jobGroup.id", None)
        return len(self.context.statusTracker().getJobIdsForGroup(group))

    def times_of(self, *fns):
        """Median wall time of each function; the runs alternate, so that a machine that drifts
        in speed slows the workload and its floor alike."""
        for fn in fns:
            fn()  # warm-up
        times = [[] for _ in fns]
        for _ in range(self.repeats):
            for fn, spent in zip(fns, times):
                start = time.perf_counter()
                fn()
                spent.append(time.perf_counter() - start)
        return [statistics.median(spent) for spent in times]

    def floor(self, frame):
        exprs = [F.count(F.lit(1))]
        for name in frame.columns:
            c = F.col(f"`{name}`")
            exprs += [F.min(c), F.max(c)]
        return lambda: frame.agg(*exprs).collect()

    def measure(self, workload, frame, fn, *, width=None, floor=None, note=""):
        floor_fn = floor or self.floor(frame)
        floor_fn()  # the frame's cached blocks in place before any job is counted
        jobs = self.jobs_of(fn)
        seconds, floor_time = self.times_of(fn, floor_fn)
        row = {
            "workload": workload,
            "width": width if width is not None else len(frame.columns),
            "jobs": jobs,
            "seconds": round(seconds, 4),
            "floor_seconds": round(floor_time, 4),
            "ratio": round(seconds / floor_time, 2) if floor_time else float("nan"),
            "note": note,
        }
        self.rows.append(row)
        print(f"{workload:42} width={row['width']:>4} jobs={jobs:>4} {seconds:8.3f}s floor {floor_time:7.3f}s x{row['ratio']}",
              flush=True)
        return row


def wide_frame(session, rows, width, seed=7):
    """Continuous doubles with nulls and NaN, string categoricals of 10 to 1000
    levels, an id, a date, a target and a prediction."""
    base = session.range(rows).withColumnRenamed("id", "row_id")
    cols = [F.col("row_id")]
    n_cont = max(1, (width - 4) // 2)
    n_cat = max(1, width - 4 - n_cont)
    for i in range(n_cont):
        r = F.rand(seed + i)
        value = F.when(r < 0.05, F.lit(None)).when(r < 0.07, F.lit(float("nan"))).otherwise(F.randn(seed + 100 + i))
        cols.append(value.cast("double").alias(f"cont_{i}"))
    for i in range(n_cat):
        levels = [10, 100, 1000][i % 3]
        cols.append(F.concat(F.lit("c"), (F.rand(seed + 200 + i) * levels).cast("int").cast("string")).alias(f"cat_{i}"))
    cols.append(F.date_add(F.lit("2020-01-01").cast("date"), (F.rand(seed + 300) * 1000).cast("int")).alias("day"))
    cols.append((F.rand(seed + 400) < 0.5).cast("int").alias("prediction"))
    cols.append((F.rand(seed + 500) < 0.5).cast("int").alias("target"))
    frame = base.select(*cols).persist()
    frame.count()
    return frame


def build_dataset(frame):
    from spark import SimpleSparkDatasetBuilder

    cats = [c for c in frame.columns if c.startswith("cat_")] + ["prediction"]
    conts = [c for c in frame.columns if c.startswith("cont_")]
    return SimpleSparkDatasetBuilder.dataset(
        features=frame,
        label="target",
        prediction="prediction",
        cat_col=cats,
        cont_col=conts,
        id_col=["row_id"],
        date_col=["day"],
        register_creation=False,
    )


def workload_profile(bench, session, rows):
    frame = wide_frame(session, rows, 20)
    dataset = build_dataset(frame)
    bench.measure("1 profile", dataset._all_data, dataset.generate_data_profile, width=20)
    return frame, dataset


def workload_width(bench, session, rows, widths):
    for width in widths:
        frame = wide_frame(session, rows, width)
        dataset = build_dataset(frame)
        bench.measure("2 profile by width", dataset._all_data, dataset.generate_data_profile, width=width)
        frame.unpersist()


def workload_ks(bench, session, rows):
    from scipy import stats

    from spark import spark_ks_2samp

    samples = [
        ("doubles", lambda seed: F.randn(seed)),
        ("ints 1000 levels", lambda seed: (F.rand(seed) * 1000).cast("int")),
    ]
    for label, values in samples:
        a = session.range(rows).select(values(11).alias("x")).persist()
        b = session.range(rows).select(values(12).alias("x")).persist()
        a.count(), b.count()
        both = a.union(b)
        floor = bench.floor(both)
        bench.measure(f"3 ks_2samp {label}", both, lambda: spark_ks_2samp(a, b), width=1, floor=floor)
        bench.measure(
            f"3 toPandas + scipy {label}",
            both,
            lambda: stats.ks_2samp(a.toPandas()["x"], b.toPandas()["x"]),
            width=1,
            floor=floor,
        )
        a.unpersist(), b.unpersist()


def workload_histogram_handler(bench, session, rows):
    from spark import spark_histogram_handler

    a = session.range(rows).select(F.randn(21).alias("x")).persist()
    b = session.range(rows).select((F.randn(22) + 0.1).alias("x")).persist()
    a.count(), b.count()
    both = a.union(b)
    for bins in (15, 50):
        bench.measure(
            f"4 histogram handler {bins} bins",
            both,
            lambda: spark_histogram_handler(a, b, number_of_bins=bins),
            width=1,
            floor=bench.floor(both),
        )
    a.unpersist(), b.unpersist()


def workload_construction(bench, frame):
    # The floor persists and counts a frame of the same rows that is not cached yet.
    def persist_and_count():
        copy = frame.select(*[F.col(f"`{c}`").alias(c) for c in frame.columns], F.lit(0).alias("_fresh"))
        copy.persist().count()
        copy.unpersist()

    bench.measure("5 construction (dataset)", frame, lambda: build_dataset(frame), width=20, floor=persist_and_count,
                  note="floor: persist() and count() of the same frame")


def workload_checks(bench, dataset):
    data = dataset._all_data
    bench.measure("6 column ordering check", data,
                  lambda: list(dataset.check_column_ordering_violations("row_id", "cont_0")), width=20)
    bench.measure("6 duplicate row check", data, lambda: list(dataset.check_duplicate_row_violations()), width=20)
    bench.measure("6 missing id check", data, lambda: list(dataset.check_missing_ids("row_id")), width=20)
    bench.measure("6 dataset histogram (continuous)", data, lambda: dataset.histogram("cont_0"), width=20)
    bench.measure("6 dataset histogram (categorical)", data, lambda: dataset.histogram("cat_0"), width=20)


def workload_overhead(bench, session):
    from spark import spark_accuracy

    small = session.createDataFrame([(i % 2, (i // 2) % 2) for i in range(100)], ["prediction", "target"]).persist()
    small.count()
    dataset = build_dataset_small(session)
    calls = 100_000

    def many(fn):
        return lambda: [fn() for _ in range(calls)]

    raw_names = dataset._feature_names
    bench.measure("7 feature_names x100k", small, many(lambda: dataset.feature_names), width=2,
                  floor=many(lambda: tuple(n for n in raw_names)), note="floor: the raw tuple")
    bench.measure("7 is_categorical_feature x100k", small, many(lambda: dataset.is_categorical_feature("a")), width=2,
                  floor=many(lambda: "a" in dataset._categorical_features), note="floor: raw membership")
    bench.measure("7 memoised count x100k", small, many(lambda: dataset.number_of_samples), width=2,
                  floor=many(lambda: None), note="floor: an empty call")
    raw = lambda: small.select(F.avg(F.when(small["prediction"] == small["target"], 1).otherwise(0))).first()
    bench.measure("7 accuracy on 100 rows", small, lambda: spark_accuracy(pred="prediction", label="target", data=small),
                  width=2, floor=raw, note="floor: the raw aggregate")


def build_dataset_small(session):
    from spark import SimpleSparkDataset

    frame = session.createDataFrame([(i, "xy"[i % 2], i % 2) for i in range(100)], ["a", "b", "target"])
    return SimpleSparkDataset(training_data=frame, feature_names=["a", "b"], categorical_features=["a", "b"],
                              target_name="target")


def write_results(rows):
    RESULTS.mkdir(exist_ok=True)
    fields = list(rows[0])
    with open(RESULTS / "results.csv", "w", newline="") as out:
        writer = csv.DictWriter(out, fieldnames=fields)
        writer.writeheader()
        writer.writerows(rows)
    with open(RESULTS / "results.md", "w") as out:
        out.write("| " + " | ".join(fields) + " |\n")
        out.write("|" + "---|" * len(fields) + "\n")
        for row in rows:
            out.write("| " + " | ".join(str(row[f]) for f in fields) + " |\n")
    width_rows = [r for r in rows if r["workload"].startswith("2 ")]
    if width_rows:
        import matplotlib

        matplotlib.use("Agg")
        import matplotlib.pyplot as plt

        fig, (left, right) = plt.subplots(1, 2, figsize=(10, 4))
        widths = [r["width"] for r in width_rows]
        left.plot(widths, [r["seconds"] for r in width_rows], "o-", label="profile")
        left.plot(widths, [r["floor_seconds"] for r in width_rows], "s--", label="one agg (floor)")
        left.set_xlabel("columns")
        left.set_ylabel("seconds (median)")
        left.legend()
        right.plot(widths, [r["jobs"] for r in width_rows], "o-")
        right.set_xlabel("columns")
        right.set_ylabel("Spark jobs")
        right.set_ylim(bottom=0)
        fig.suptitle("Data profile against frame width")
        fig.tight_layout()
        fig.savefig(RESULTS / "width.png", dpi=100)


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--quick", action="store_true", help="small frames and fewer repeats")
    parser.add_argument("--only", default="", help="comma-separated workload numbers, e.g. 1,3")
    args = parser.parse_args()
    rows = 20_000 if args.quick else 1_000_000
    width_rows = 5_000 if args.quick else 100_000
    repeats = 3 if args.quick else 5
    only = set(args.only.split(",")) if args.only else set("1234567")

    session = make_session()
    bench = Bench(session, repeats)
    frame = dataset = None
    if {"1", "5", "6"} & only:
        frame, dataset = workload_profile(bench, session, rows) if "1" in only else (wide_frame(session, rows, 20), None)
        dataset = dataset or build_dataset(frame)
    if "2" in only:
        workload_width(bench, session, width_rows, [10, 100, 300] if not args.quick else [10, 30])
    if "3" in only:
        workload_ks(bench, session, rows)
    if "4" in only:
        workload_histogram_handler(bench, session, rows)
    if "5" in only:
        workload_construction(bench, frame)
    if "6" in only:
        workload_checks(bench, dataset)
    if "7" in only:
        workload_overhead(bench, session)
    write_results(bench.rows)
    print(f"results in {RESULTS}")
    session.stop()


if __name__ == "__main__":
    main()
