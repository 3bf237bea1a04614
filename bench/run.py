"""Benchmarks: the package's heavy members against what a user would write instead.

Every workload runs on persisted synthetic frames on a local session with all
cores. The package's call and its alternatives are timed in the same run,
alternating (package, alternative 1, alternative 2, package, ...), so that a
machine that drifts in speed slows all of them alike; each time is the median
of several runs. Before any timing the results of the package and of every
alternative are compared, and any difference is reported as a mismatch: the
run goes on, and exits non-zero at the end, listing them. Job counts are those
of a warm call (counted through a job group and the status tracker), not of
the first one.

    1 profile             generate_data_profile of a built dataset, against the exact
                          hand-written single aggregate and a one-job-per-column loop
                          (and, for the figures only, pandas on the collected frame)
    2 profile by width    the same at several frame widths (width.png)
    3 ks_2samp            spark_ks_2samp against toArrow() + scipy.stats.ks_2samp and
                          toPandas() + scipy.stats.ks_2samp: doubles and integers of 1000
                          levels, 100k, 1M (and 5M, 10M) values a side on cached frames
                          (ks_size.png), at 100k also on columns selected for each call as
                          a dataset's feature accessors give them; doubles as Parquet files
                          (100k, 1M, 10M) and as a join (100k, 1M), whose plans do not know
                          their rows; the first call in a new Spark session and the driver's
                          memory, each route in a fresh process
    4 histogram handler   spark_histogram_handler (continuous, 15 and 50 bins) against the
                          common edges as one aggregate and both sides' bucket counts in
                          one grouped count
    5 construction        building a dataset, against persist() and count() of the frame
    6 checks              integrity checks and the dataset histogram, against one
                          min/max aggregate of the frame
    7 overhead            small members called 100k times, against the raw Python
    8 metric difference   spark_metric_diff against the one grouped aggregate
    9 column-type guess   guess_cont_cat_col on integral and decimal columns at several
                          widths (guess_width.png), against the one aggregate of a
                          countDistinct per column and a distinct().count() per column
   10 split datasets      generate_data_profile of a dataset built from split frames (training
                          and testing in as many partitions as cores, validation a tenth of the
                          rows in one partition, as one file gives it), beside the same dataset
                          whose validation frame has as many partitions as the others; the
                          first profile and a warm one, and the combined data's partitions

    bash dev.sh bench              # full sizes: long, run by hand
    bash dev.sh bench --quick      # small sizes, a smoke run that checks every result
    bash dev.sh bench --only 3,4   # some workloads

Results go to bench/results/: results.md, results.csv, width.png, guess_width.png and ks_size.png.
"""
import argparse
import csv
import datetime
import json
import math
import os
import re
import statistics
import subprocess
import sys
import time
import uuid
from pathlib import Path

os.environ.setdefault("PYSPARK_PYTHON", sys.executable)
os.environ.setdefault("PYSPARK_DRIVER_PYTHON", sys.executable)
os.environ.setdefault("SPARK_LOCAL_IP", "127.0.0.1")

from pyspark.sql import SparkSession
from pyspark.sql import functions as F

RESULTS = Path(__file__).resolve().parent / "results"
STARTED = time.perf_counter()
# The cores this process may run on: the local session's threads and shuffle partitions.
CORES = len(os.sched_getaffinity(0))
# A call slower than this (seconds) is timed on one warm run only.
SLOW = 20.0
UTC = datetime.timezone.utc


def make_session():
    session = (
        SparkSession.builder.master(f"local[{CORES}]")
        .appName("spark-bench")
        .config("spark.ui.enabled", "false")
        .config("spark.ui.showConsoleProgress", "false")
        .config("spark.driver.bindAddress", "127.0.0.1")
        .config("spark.driver.host", "127.0.0.1")
        .config("spark.driver.memory", "4g")
        .config("spark.sql.shuffle.partitions", str(CORES))
        .config("spark.sql.session.timeZone", "UTC")
        # toPandas() through Arrow: the fast collection a user would enable
        .config("spark.sql.execution.arrow.pyspark.enabled", "true")
        .getOrCreate()
    )
    session.sparkContext.setLogLevel("ERROR")
    return session


class Mismatch(Exception):
    """A result of the package that differs from its alternative's."""


# ------------------------------------------------------------ synthetic data
#
# Every value is a hash of the row's id and a salt of its own, so the columns
# are independent of each other and of the partitioning (the engine's rand(seed)
# seeds each partition with seed + partition index, so that rand(seed + 1) is
# rand(seed) shifted by one partition).


def uniform(salt, row="id"):
    """A uniform double in [0, 1): the top 53 bits of the row's hash with `salt`."""
    bits = F.shiftrightunsigned(F.xxhash64(F.col(row), F.lit(salt)), 11)
    return bits.cast("double") / float(1 << 53)


def normal(salt, row="id"):
    """A standard normal double (Box-Muller from two uniforms)."""
    radius = F.sqrt(F.lit(-2.0) * F.log(F.lit(1.0) - uniform(salt + "/radius", row)))
    return radius * F.cos(F.lit(2 * math.pi) * uniform(salt + "/angle", row))


def integers(salt, levels, row="id"):
    return F.floor(uniform(salt, row) * levels).cast("int")


# The shares of missing values that the wide frame is made with.
CONT_NULL, CONT_NAN = 0.05, 0.02
CAT_NULL = 0.03
DAY_NULL = 0.01
LEVELS = [10, 100, 1000]
FIRST_DAY = datetime.date(2020, 1, 1)


def wide_frame(session, rows, width):
    """An id, continuous doubles with nulls and NaN, string categoricals of 10 to
    1000 levels with nulls, a date with nulls, a prediction and a target."""
    n_cont = max(1, (width - 4) // 2)
    n_cat = max(1, width - 4 - n_cont)
    row = "row_id"
    cols = [F.col(row)]
    for i in range(n_cont):
        u = uniform(f"cont_{i}/missing", row)
        value = F.when(u < CONT_NULL, F.lit(None)).when(u < CONT_NULL + CONT_NAN, F.lit(float("nan")))
        cols.append(value.otherwise(normal(f"cont_{i}", row)).cast("double").alias(f"cont_{i}"))
    for i in range(n_cat):
        level = F.concat(F.lit("c"), integers(f"cat_{i}", LEVELS[i % 3], row).cast("string"))
        cols.append(F.when(uniform(f"cat_{i}/missing", row) >= CAT_NULL, level).alias(f"cat_{i}"))
    day = F.date_add(F.lit(FIRST_DAY.isoformat()).cast("date"), integers("day", 1000, row))
    cols.append(F.when(uniform("day/missing", row) >= DAY_NULL, day).alias("day"))
    cols.append((uniform("prediction", row) < 0.5).cast("int").alias("prediction"))
    cols.append((uniform("target", row) < 0.5).cast("int").alias("target"))
    frame = session.range(rows).withColumnRenamed("id", row).select(*cols).persist()
    frame.count()
    check_wide_frame(frame, rows)
    return frame


def share_tolerance(share, rows):
    return 6 * math.sqrt(share * (1 - share) / rows) + 1 / rows


def require(condition, message):
    if not condition:
        raise SystemExit(f"bench: the synthetic data is not what its generator says: {message}")


def check_wide_frame(frame, rows):
    """The shares of nulls and NaN are the generator's, and neighbouring columns
    are uncorrelated; the first two continuous columns share no value."""
    conts = [c for c in frame.columns if c.startswith("cont_")]
    cats = [c for c in frame.columns if c.startswith("cat_")]
    expected, exprs = [], []
    for name in conts:
        exprs += [F.avg(F.col(name).isNull().cast("int")), F.avg(F.isnan(F.col(name)).cast("int"))]
        expected += [(name, "null", CONT_NULL), (name, "NaN", CONT_NAN)]
    for name in cats:
        exprs.append(F.avg(F.col(name).isNull().cast("int")))
        expected.append((name, "null", CAT_NULL))
    exprs.append(F.avg(F.col("day").isNull().cast("int")))
    expected.append(("day", "null", DAY_NULL))

    def number(name):
        if name in cats:
            return F.substring(F.col(name), 2, 10).cast("int")
        if name == "day":
            return F.datediff(F.col(name), F.lit(FIRST_DAY.isoformat()).cast("date"))
        return F.when(~F.isnan(F.col(name)), F.col(name))

    numeric = conts + cats + ["day", "prediction", "target"]
    pairs = list(zip(numeric, numeric[1:]))
    exprs += [F.corr(number(a), number(b)) for a, b in pairs]
    row = frame.agg(*exprs).first()
    for (name, what, share), got in zip(expected, row):
        require(abs(got - share) <= share_tolerance(share, rows),
                f"column {name} has a {what} share of {got:.5f}, the generator's is {share}")
    present = rows * (1 - CONT_NULL - CONT_NAN)
    for (a, b), r in zip(pairs, row[len(expected):]):
        require(r is not None and abs(r) < 6 / math.sqrt(present), f"columns {a} and {b} are correlated (r = {r})")
    if len(conts) > 1:
        a, b = conts[:2]
        values = [frame.select(F.col(c).alias("v")).where(F.col("v").isNotNull() & ~F.isnan("v")) for c in (a, b)]
        shared = values[0].intersect(values[1]).count()
        require(shared == 0, f"columns {a} and {b} share {shared} values")


def sample_pair(session, rows, values, shift=0.0, checked=True):
    """Two persisted one-column frames `x` of independent values (checked, unless
    the same values have been checked before)."""
    second = values("b") + F.lit(shift) if shift else values("b")  # integers stay integers
    both = session.range(rows).select(values("a").alias("a"), second.alias("b"))
    a = both.select(F.col("a").alias("x")).persist()
    b = both.select(F.col("b").alias("x")).persist()
    a.count(), b.count()
    if checked:
        r = both.agg(F.corr("a", "b")).first()[0]
        require(abs(r) < 6 / math.sqrt(rows), f"the two samples are correlated (r = {r})")
        if dict(both.dtypes)["a"] == "double":
            shared = a.intersect(b).count()
            require(shared == 0, f"the two samples of doubles share {shared} values")
    return a, b


# ------------------------------------------------------------------ harness


def same(a, b):
    """Equal, None only to None and NaN to NaN."""
    if a is None or b is None:
        return a is None and b is None
    if isinstance(a, float) and isinstance(b, float) and math.isnan(a) and math.isnan(b):
        return True
    return a == b


class Bench:
    def __init__(self, session, repeats):
        self.session = session
        self.context = session.sparkContext
        self.repeats = repeats
        self.rows = []
        self.memory = []
        self.mismatches = []

    def jobs_of(self, fn):
        group = f"bench-{uuid.uuid4()}"
        self.context.setJobGroup(group, "bench")
        try:
            result = fn()
        finally:
            self.context.setLocalProperty("spark.jobGroup.id", None)
        return len(self.context.statusTracker().getJobIdsForGroup(group)), result

    def mismatch(self, workload, message):
        self.mismatches.append((workload, message))
        print(f"MISMATCH in {workload}: {message}", file=sys.stderr, flush=True)

    def compare(self, workload, package, alternatives, check, *, size, width=1, note=""):
        """Times `package` against each of `alternatives` (name -> function).

        `check(package_result, {name: alternative_result})` raises Mismatch
        when a result differs. The first call of each is a warm-up whose result
        is checked; the second, a warm call, has its jobs counted and is the
        first timed run. The other timed runs alternate: package, alternative
        1, alternative 2, package, ... A function whose warm call took more
        than SLOW seconds is timed on that one run."""
        names = list(alternatives)
        fns = [package] + [alternatives[name] for name in names]
        result, *other_results = [fn() for fn in fns]
        status = "ok"
        try:
            check(result, dict(zip(names, other_results)))
        except Mismatch as found:
            status = "MISMATCH"
            self.mismatch(workload, str(found))
        jobs, times = [], []
        for fn in fns:
            start = time.perf_counter()
            jobs.append(self.jobs_of(fn)[0])
            times.append([time.perf_counter() - start])
        timed = [i for i, spent in enumerate(times) if spent[0] <= SLOW]
        for _ in range(self.repeats - 1):
            for i in timed:
                start = time.perf_counter()
                fns[i]()
                times[i].append(time.perf_counter() - start)
        seconds, *alt_seconds = [statistics.median(spent) for spent in times]
        once = [label for label, spent in zip(["the package"] + names, times) if len(spent) == 1 < self.repeats]
        if once:
            note = "; ".join(filter(None, [note, f"timed on one warm run (over {SLOW} s): {', '.join(once)}"]))
        found = {name: (spent, count) for name, spent, count in zip(names, alt_seconds, jobs[1:])}
        best = min(names, key=lambda name: found[name][0])
        return self.add_row(workload, size, width, jobs[0], seconds, best, found[best][1], found[best][0], status,
                            {n: found[n] for n in names if n != best}, note, alternatives=found)

    def add_row(self, workload, size, width, jobs, seconds, best, best_jobs, best_seconds, status, others, note,
                alternatives=None):
        row = {
            "workload": workload,
            "size": size,
            "width": width,
            "jobs": jobs,
            "seconds": round(seconds, 4),
            "best_alternative": best,
            "alternative_jobs": best_jobs,
            "alternative_seconds": round(best_seconds, 4),
            "ratio": round(seconds / best_seconds, 2) if best_seconds else float("nan"),
            "check": status,
            "other_alternatives": "; ".join(f"{n}: {s:.4f} s, {j} jobs" for n, (s, j) in others.items()),
            "note": note,
        }
        self.rows.append(dict(row, _alternatives=alternatives or {best: (best_seconds, best_jobs)}))
        print(f"[{time.perf_counter() - STARTED:6.0f}s] {workload:48} {size:>9} w={width:<4} jobs={jobs:<4} {seconds:8.3f}s  {best} {best_seconds:.3f}s "
              f"({best_jobs} jobs)  x{row['ratio']}  {status}", flush=True)
        return row


# ------------------------------------------------------- 1, 2: data profile

CONTINUOUS, CATEGORICAL, ID, DATE = "Continuous", "Categorical", "ID", "Date"


def column_roles(frame):
    """The builders' arguments naming the wide frame's label, prediction and feature kinds."""
    return dict(label="target", prediction="prediction", cat_col=profile_names(frame, CATEGORICAL),
                cont_col=profile_names(frame, CONTINUOUS), id_col=["row_id"], date_col=["day"],
                register_creation=False)


def build_dataset(frame):
    from spark import SimpleSparkDatasetBuilder

    return SimpleSparkDatasetBuilder.dataset(features=frame, **column_roles(frame))


def profile_names(frame, kind):
    return [c for c in frame.columns if kind_of(c) == kind and c not in ("target", "prediction")]


def kind_of(name):
    """The kind each column of the wide frame is built with (the target and the
    prediction are categorical)."""
    if name.startswith("cont_"):
        return CONTINUOUS
    if name == "row_id":
        return ID
    if name == "day":
        return DATE
    return CATEGORICAL


def present(frame, name):
    """The column where it is not missing: null and, in float columns, NaN are missing."""
    value = F.col(f"`{name}`")
    if dict(frame.dtypes)[name] in ("double", "float"):
        return F.when(~F.isnan(value), value)
    return value


def midnight_seconds(day):
    return None if day is None else datetime.datetime(day.year, day.month, day.day, tzinfo=UTC).timestamp()


def figures(kind, rows, complete, distinct, minimum, maximum):
    """One column's profile figures from the counts of the data."""
    missing = rows - complete
    share = missing / rows if rows else float("nan")
    if kind == CONTINUOUS:
        return (minimum, maximum, rows, missing, share)
    if kind == DATE:
        return (midnight_seconds(minimum), midnight_seconds(maximum), distinct, missing, share)
    return (float("nan"), float("nan"), distinct, missing, share)


def column_aggregates(frame, name):
    value = present(frame, name)
    exprs = [F.count(value)]
    if kind_of(name) != CONTINUOUS:
        exprs.append(F.countDistinct(value))
    if kind_of(name) in (CONTINUOUS, DATE):
        exprs += [F.min(value), F.max(value)]
    return exprs


def column_figures(name, rows, values):
    values = list(values)
    complete = values.pop(0)
    distinct = values.pop(0) if kind_of(name) != CONTINUOUS else None
    minimum, maximum = values if values else (None, None)
    return figures(kind_of(name), rows, complete, distinct, minimum, maximum)


def profile_single_aggregate(frame):
    """The exact profile of every column in one aggregate (count, present count,
    distinct count, minimum and maximum, as each kind needs them)."""
    names = frame.columns
    exprs, sizes = [F.count(F.lit(1))], []
    for name in names:
        column = column_aggregates(frame, name)
        exprs += column
        sizes.append(len(column))
    row = list(frame.agg(*exprs).first())
    rows, at, result = row[0], 1, {}
    for name, size in zip(names, sizes):
        result[name] = (kind_of(name),) + column_figures(name, rows, row[at:at + size])
        at += size
    return result


def profile_column_loop(frame):
    """The same figures, one aggregate query per column."""
    result = {}
    for name in frame.columns:
        row = frame.agg(F.count(F.lit(1)), *column_aggregates(frame, name)).first()
        result[name] = (kind_of(name),) + column_figures(name, row[0], row[1:])
    return result


def profile_pandas(frame):
    """The same figures from pandas, on the collected frame."""
    data = frame.toPandas()
    rows, result = len(data), {}
    for name in frame.columns:
        values = data[name].dropna()
        kind = kind_of(name)
        minimum, maximum = (values.min(), values.max()) if len(values) else (None, None)
        if kind == CONTINUOUS:
            minimum, maximum = (None, None) if minimum is None else (float(minimum), float(maximum))
        result[name] = (kind,) + figures(kind, rows, len(values), values.nunique(), minimum, maximum)
    return result


def package_profile(dataset):
    records = dataset.generate_data_profile().feature_profiles
    return {r.feature: (r.type.name, r.minimum, r.maximum, r.distinct_values, r.missing_values,
                        r.missing_values_percentage) for r in records}, [r.feature for r in records]


FIGURES = ("type", "minimum", "maximum", "distinct_values", "missing_values", "missing_values_percentage")


def check_profiles(got, expected, what):
    got, order = got
    if len(order) != len(set(order)):
        raise Mismatch(f"the profile has more than one record of a column: {order}")
    if set(got) != set(expected):
        raise Mismatch(f"the profile's columns {sorted(got)} are not the frame's {sorted(expected)}")
    for name in expected:
        for field, g, e in zip(FIGURES, got[name], expected[name]):
            numbers = (g, e) if field == "type" else (None if v is None else float(v) for v in (g, e))
            if not same(*numbers):
                raise Mismatch(f"column {name}: {field} is {g!r} in the profile, {e!r} from {what}")


def profile_workload(bench, frame, dataset, workload, with_pandas):
    data = dataset._all_data
    if with_pandas:
        # the hand-written aggregate itself against pandas, once
        pandas_figures = profile_pandas(data)
        check_profiles((profile_single_aggregate(data), list(data.columns)), pandas_figures, "pandas")

    def check(result, others):
        check_profiles(result, others["one aggregate"], "the single aggregate")
        check_profiles(result, others["per-column loop"], "the per-column loop")
        if with_pandas:
            check_profiles(result, pandas_figures, "pandas")

    return bench.compare(
        workload,
        lambda: package_profile(dataset),
        {"one aggregate": lambda: profile_single_aggregate(data), "per-column loop": lambda: profile_column_loop(data)},
        check,
        size=frame.count(),
        width=len(frame.columns),
        note="figures also checked against pandas" if with_pandas else "",
    )


def workload_profile(bench, session, rows, with_pandas):
    frame = wide_frame(session, rows, 20)
    dataset = build_dataset(frame)
    profile_workload(bench, frame, dataset, "1 profile", with_pandas)
    return frame, dataset


def workload_width(bench, session, rows, widths):
    for width in widths:
        frame = wide_frame(session, rows, width)
        dataset = build_dataset(frame)
        profile_workload(bench, frame, dataset, "2 profile by width", with_pandas=False)
        dataset._all_data.unpersist()
        frame.unpersist()


# --------------------------------------------------------------- 3: KS test

KS_VALUES = {
    "doubles": lambda salt: normal("ks/" + salt),
    "ints 1000 levels": lambda salt: integers("ks/" + salt, 1000),
}


def ks_scipy(a, b):
    from scipy import stats

    return stats.ks_2samp(a.toPandas()["x"], b.toPandas()["x"])


def arrow_values(frame):
    """The frame's one column through Arrow as a NumPy array: DataFrame.toArrow() where PySpark has it (4.x),
    otherwise the Arrow record batches that PySpark 3.5's own conversion collects."""
    import pyarrow

    table = frame.toArrow() if hasattr(frame, "toArrow") else pyarrow.Table.from_batches(frame._collect_as_arrow())
    return table.column(0).to_numpy()


def ks_arrow(a, b):
    from scipy import stats

    return stats.ks_2samp(arrow_values(a), arrow_values(b))


KS_ALTERNATIVES = {"toArrow + scipy": ks_arrow, "toPandas + scipy": ks_scipy}


def ks_package(a, b):
    from spark import spark_ks_2samp

    return spark_ks_2samp(a, b)


def kolmogorov_p(d, n1, n2):
    from scipy import stats

    en = math.sqrt(n1 * n2 / float(n1 + n2))
    return stats.kstwobign.sf((en + 0.12 + 0.11 / en) * d)


def check_ks(result, reference, n1, n2):
    d, p = result
    expected = float(reference.statistic)
    if float(d) != expected:
        raise Mismatch(f"D is {d!r}, SciPy's is {expected!r} (difference {float(d) - expected:.3g})")
    wanted = kolmogorov_p(expected, n1, n2)
    if not math.isclose(float(p), wanted, rel_tol=1e-9, abs_tol=1e-300):
        raise Mismatch(f"p-value {p!r} is not the Kolmogorov distribution's {wanted!r} at SciPy's D "
                       f"(n1 = {n1}, n2 = {n2})")


def check_ks_all(rows):
    def check(result, others):
        for name in KS_ALTERNATIVES:
            check_ks(result, others[name], rows, rows)
    return check


def compare_ks(bench, workload, a, b, rows, note=""):
    bench.compare(
        workload,
        lambda: ks_package(a, b),
        {name: (lambda test=test: test(a, b)) for name, test in KS_ALTERNATIVES.items()},
        check_ks_all(rows),
        size=rows,
        note=note,
    )


def file_pair(session, a, b, folder):
    """The two samples written as Parquet files and read back: frames whose plans do not know their rows."""
    paths = [str(folder / name) for name in ("a", "b")]
    for frame, path in zip((a, b), paths):
        frame.write.mode("overwrite").parquet(path)
    return tuple(session.read.parquet(path) for path in paths)


def join_pair(session, rows, values):
    """Two samples, each the value column of a join of a cached keyed frame with cached keys (every key
    once): frames whose plans do not know their rows."""
    keyed = session.range(rows).select(F.col("id").alias("k"), values("a").alias("a"), values("b").alias("b"))
    sides = [keyed.select("k", F.col(name).alias("x")).persist() for name in ("a", "b")]
    keys = session.range(rows).withColumnRenamed("id", "k").persist()
    for frame in sides + [keys]:
        frame.count()
    return tuple(side.join(keys, "k").select("x") for side in sides), sides + [keys]


def workload_ks(bench, session, sizes, file_sizes, join_sizes):
    import tempfile

    for label, values in KS_VALUES.items():
        for rows in sizes:
            a, b = sample_pair(session, rows, values)
            compare_ks(bench, f"3 ks_2samp {label}", a, b, rows, note="cached frames")
            if rows == sizes[0]:
                # as a dataset's feature accessors give them: a column selected for the call, whose
                # plan neither route has made before
                compare_ks(bench, f"3 ks_2samp {label}, columns selected per call", a.select(F.col("x")),
                           b.select(F.col("x")), rows, note="cached frames")
            if label == "doubles" and rows in file_sizes:
                with tempfile.TemporaryDirectory(prefix="spark-bench-") as folder:
                    fa, fb = file_pair(session, a, b, Path(folder))
                    compare_ks(bench, f"3 ks_2samp {label}, Parquet files", fa, fb, rows,
                               note="the plans do not know their rows: the rows are counted first")
            a.unpersist(), b.unpersist()
            if label == "doubles" and rows in join_sizes:
                (ja, jb), cached = join_pair(session, rows, values)
                compare_ks(bench, f"3 ks_2samp {label}, a join", ja, jb, rows,
                           note="the plans do not know their rows: the rows are counted first")
                for frame in cached:
                    frame.unpersist()


def rss_kib(pid):
    """The resident set and its peak (kB) of a process."""
    status = Path(f"/proc/{pid}/status").read_text()
    return tuple(int(re.search(rf"{key}:\s+(\d+)", status).group(1)) for key in ("VmRSS", "VmHWM"))


def reset_peak(pid):
    Path(f"/proc/{pid}/clear_refs").write_text("5")


def fresh_ks(route, first_rows, memory_rows):
    """Run in a fresh process: the first call of `route` in a new session on
    `first_rows` doubles a side, then a call on `memory_rows` a side with the
    peak growth of the resident memory of the Python driver and of the JVM."""
    session = make_session()
    bench = Bench(session, 1)
    jvm = session.sparkContext._gateway.proc.pid
    # the main run has checked these values
    small = sample_pair(session, first_rows, KS_VALUES["doubles"], checked=False)
    large = sample_pair(session, memory_rows, KS_VALUES["doubles"], checked=False)
    out = {}

    def call(pair):
        if route == "package":
            return tuple(float(v) for v in ks_package(*pair))
        return [float(KS_ALTERNATIVES[route](*pair).statistic)]

    start = time.perf_counter()
    jobs, result = bench.jobs_of(lambda: call(small))
    out["first"] = {"seconds": time.perf_counter() - start, "jobs": jobs, "result": result}
    before = {pid: rss_kib(pid)[0] for pid in (os.getpid(), jvm)}
    for pid in before:
        reset_peak(pid)
    start = time.perf_counter()
    result = call(large)
    seconds = time.perf_counter() - start
    growth = {pid: (rss_kib(pid)[1] - before[pid]) / 1024 for pid in before}
    out["memory"] = {"seconds": seconds, "python_mib": growth[os.getpid()], "jvm_mib": growth[jvm], "result": result}
    session.stop()
    print("RESULT " + json.dumps(out), flush=True)


def run_fresh(route, first_rows, memory_rows):
    done = subprocess.run([sys.executable, __file__, "--fresh-ks", route, str(first_rows), str(memory_rows)],
                          capture_output=True, text=True)
    lines = [line for line in done.stdout.splitlines() if line.startswith("RESULT ")]
    if done.returncode or not lines:
        raise SystemExit(f"bench: the fresh {route} KS process failed:\n{done.stderr[-3000:]}")
    return json.loads(lines[-1][len("RESULT "):])


def workload_ks_fresh(bench, first_rows, memory_rows):
    package = run_fresh("package", first_rows, memory_rows)
    others = {name: run_fresh(name, first_rows, memory_rows) for name in KS_ALTERNATIVES}
    status = "ok"
    for key, rows in (("first", first_rows), ("memory", memory_rows)):
        d, p = package[key]["result"]
        for name, other in others.items():
            if d != other[key]["result"][0]:
                status = "MISMATCH"
                bench.mismatch("3 ks_2samp fresh process", f"D on {rows} doubles a side is {d!r}, "
                                                           f"{name} gives {other[key]['result'][0]!r}")
    first = {name: (other["first"]["seconds"], other["first"]["jobs"]) for name, other in others.items()}
    best = min(first, key=lambda name: first[name][0])
    bench.add_row("3 ks_2samp doubles, first call in a new session", first_rows, 1, package["first"]["jobs"],
                  package["first"]["seconds"], best, first[best][1], first[best][0], status,
                  {name: spent for name, spent in first.items() if name != best},
                  "fresh process each; includes the imports; jobs of this first call", alternatives=first)
    memory = {
        "workload": "3 ks_2samp doubles, peak RSS growth during the call",
        "size": memory_rows,
        "package_python_mib": round(package["memory"]["python_mib"], 1),
        "package_jvm_mib": round(package["memory"]["jvm_mib"], 1),
        "package_seconds": round(package["memory"]["seconds"], 3),
    }
    for name, other in others.items():
        short = name.split(" ")[0]
        memory[f"{short}_python_mib"] = round(other["memory"]["python_mib"], 1)
        memory[f"{short}_jvm_mib"] = round(other["memory"]["jvm_mib"], 1)
        memory[f"{short}_seconds"] = round(other["memory"]["seconds"], 3)
    bench.memory.append(memory)
    print(f"memory at {memory_rows} a side: package python {package['memory']['python_mib']:.0f} MiB, "
          f"jvm {package['memory']['jvm_mib']:.0f} MiB; "
          + "; ".join(f"{name} python {other['memory']['python_mib']:.0f} MiB, jvm {other['memory']['jvm_mib']:.0f} MiB"
                      for name, other in others.items()), flush=True)


# ----------------------------------------------------- 4: histogram handler


def histogram_alternative(a, b, bins):
    """The two queries a user would write: the common edges of both frames as
    one aggregate, then both sides' bucket counts tagged by side in one grouped
    count. The bins span the smallest to the largest value of both, and the
    largest values belong to the last bin, as in the handler."""
    lo, hi = a.union(b).agg(F.min("x"), F.max("x")).first()
    tagged = a.select(F.lit(0).alias("side"), "x").union(b.select(F.lit(1).alias("side"), "x"))
    bucket = (
        F.when(F.col("x") == F.lit(hi), F.lit(bins))
        .otherwise(F.width_bucket(F.col("x"), F.lit(lo), F.lit(hi), F.lit(bins)))
        .alias("bucket")
    )
    counts = [[0] * bins, [0] * bins]
    for side, k, n in tagged.select("side", bucket).groupBy("side", "bucket").count().collect():
        if 1 <= k <= bins:
            counts[side][k - 1] = n
    import numpy as np

    return tuple(list(np.array(c) / sum(c)) if sum(c) else [] for c in counts)


def check_histogram(result, reference):
    for side, got, expected in zip(("expected", "new"), result, reference):
        got, expected = [float(v) for v in got], [float(v) for v in expected]
        if got != expected:
            raise Mismatch(f"the {side} side's proportions differ: {got} against {expected}")


def workload_histogram_handler(bench, session, rows):
    from spark import spark_histogram_handler

    a, b = sample_pair(session, rows, lambda salt: normal("hist/" + salt), shift=0.1)
    for bins in (15, 50):
        bench.compare(
            f"4 histogram handler {bins} bins",
            lambda: spark_histogram_handler(a, b, number_of_bins=bins),
            {"edges aggregate + grouped count": lambda: histogram_alternative(a, b, bins)},
            lambda result, others: check_histogram(result, others["edges aggregate + grouped count"]),
            size=rows,
        )
    a.unpersist(), b.unpersist()


# ----------------------------------------------------- 5, 6, 7: floors only


def floor(frame):
    """One aggregate of count, minimum and maximum of every column."""
    exprs = [F.count(F.lit(1))]
    for name in frame.columns:
        exprs += [F.min(F.col(f"`{name}`")), F.max(F.col(f"`{name}`"))]
    return lambda: frame.agg(*exprs).collect()


def unchecked(result, others):
    pass


def workload_construction(bench, frame):
    # persist and count a frame of the same rows that is not cached yet
    def persist_and_count():
        copy = frame.select(*[F.col(f"`{c}`").alias(c) for c in frame.columns], F.lit(0).alias("_fresh"))
        copy.persist().count()
        copy.unpersist()

    bench.compare("5 construction (dataset)", lambda: build_dataset(frame),
                  {"floor: persist() and count()": persist_and_count}, unchecked, size=frame.count(), width=20,
                  note="a floor, not an alternative; result not checked")


def workload_checks(bench, dataset):
    data = dataset._all_data
    rows = data.count()
    alternative = {"floor: one min/max aggregate": floor(data)}
    note = "a floor, not an alternative; result not checked"
    for name, fn in [
        ("6 column ordering check", lambda: list(dataset.check_column_ordering_violations("row_id", "cont_0"))),
        ("6 duplicate row check", lambda: list(dataset.check_duplicate_row_violations())),
        ("6 missing id check", lambda: list(dataset.check_missing_ids("row_id"))),
        ("6 dataset histogram (continuous)", lambda: dataset.histogram("cont_0")),
        ("6 dataset histogram (categorical)", lambda: dataset.histogram("cat_0")),
    ]:
        bench.compare(name, fn, alternative, unchecked, size=rows, width=20, note=note)


def workload_overhead(bench, session):
    from spark import SimpleSparkDataset, spark_accuracy

    small = session.createDataFrame([(i % 2, (i // 2) % 2) for i in range(100)], ["prediction", "target"]).persist()
    small.count()
    frame = session.createDataFrame([(i, "xy"[i % 2], i % 2) for i in range(100)], ["a", "b", "target"])
    dataset = SimpleSparkDataset(training_data=frame, feature_names=["a", "b"], categorical_features=["a", "b"],
                                 target_name="target")
    calls = 100_000

    def many(fn):
        return lambda: [fn() for _ in range(calls)]

    raw_names = dataset._feature_names
    for name, fn, alt_name, alt in [
        ("7 feature_names x100k", lambda: dataset.feature_names, "the raw tuple", lambda: tuple(n for n in raw_names)),
        ("7 is_categorical_feature x100k", lambda: dataset.is_categorical_feature("a"), "raw membership",
         lambda: "a" in dataset._categorical_features),
        ("7 memoised count x100k", lambda: dataset.number_of_samples, "an empty call", lambda: None),
    ]:
        bench.compare(name, many(fn), {f"floor: {alt_name}": many(alt)}, unchecked, size=calls, width=2,
                      note="a floor, not an alternative")

    def raw():
        value = small.select(F.avg(F.when(small["prediction"] == small["target"], 1).otherwise(0))).first()[0]
        return round(value, 2)

    bench.compare("7 accuracy on 100 rows", lambda: spark_accuracy(pred="prediction", label="target", data=small),
                  {"the raw aggregate": raw},
                  lambda result, others: check_values(result, others["the raw aggregate"]), size=100, width=2)


# ---------------------------------------------------- 8: metric difference


def host_metric(name, rate):
    """A metric as the host hands it in: a callable returning {its __name__: value}."""
    import spark.metrics as metrics

    def metric(data, pred, label, positive_outcome_label, negative_outcome_label):
        arguments = {"pred": pred, "label": label, "data": data}
        if rate == "spark_true_pos_rate":
            arguments["positive_outcome_label"] = positive_outcome_label
        return {name: getattr(metrics, rate)(**arguments)}

    metric.__name__ = name
    return metric


def metric_frame(session, rows):
    """A group a (half the rows), b and c; labels 1 for 40%; predictions right
    with a chance of 0.8, 0.7 and 0.6 by group."""
    u = uniform("metric/group")
    group = F.when(u < 0.5, "a").when(u < 0.8, "b").otherwise("c")
    label = (uniform("metric/label") < 0.4).cast("int")
    chance = F.when(group == "a", 0.8).when(group == "b", 0.7).otherwise(0.6)
    right = uniform("metric/right") < chance
    frame = session.range(rows).select(group.alias("grp"), label.alias("label"),
                                       F.when(right, label).otherwise(1 - label).alias("pred")).persist()
    frame.count()
    return frame


def grouped_metric(frame, rate, privileged, unprivileged):
    """The one grouped aggregate: the rate of each group, then the package's
    rounding to 2 places and the difference."""
    data = frame.where(F.col("label") == 1) if rate == "spark_true_pos_rate" else frame
    hit = F.avg(F.when(F.col("pred") == F.col("label"), 1).otherwise(0))
    values = dict(data.where(F.col("grp").isin(privileged, unprivileged)).groupBy("grp").agg(hit).collect())
    priv, unpriv = (round(values[g], 2) if values.get(g) is not None else float("nan")
                    for g in (privileged, unprivileged))
    return float("nan") if unpriv == 0 else priv - unpriv


def check_values(result, reference):
    if not same(float(result), float(reference)):
        raise Mismatch(f"the package gives {result!r}, the raw aggregate {reference!r}")


def workload_metric_diff(bench, session, rows):
    from spark import spark_metric_diff

    frame = metric_frame(session, rows)
    for name, rate in (("accuracy", "spark_accuracy"), ("true_pos_rate", "spark_true_pos_rate")):
        metric = host_metric(name, rate)
        bench.compare(
            f"8 metric difference ({name})",
            lambda: spark_metric_diff(metric, "pred", "label", "grp", frame, "a", "b", 1, 0),
            {"one grouped aggregate": lambda: grouped_metric(frame, rate, "a", "b")},
            lambda result, others: check_values(result, others["one grouped aggregate"]),
            size=rows,
        )
    frame.unpersist()


# ---------------------------------------------------- 9: column-type guess

# Integral and decimal columns in turn: a constant, 10 levels, 100 levels of
# decimals, 1000 levels with nulls; the constants alone are categorical in any
# frame of more than 1000 rows, so the generator knows the right answer.
GUESS_KINDS = [("one", 1, "int"), ("ten", 10, "int"), ("hundred", 100, "decimal(12,2)"), ("thousand", 1000, "bigint")]
GUESS_NULL = 0.02


def guess_frame(session, rows, width):
    cols = []
    for i in range(width):
        kind, levels, type_name = GUESS_KINDS[i % len(GUESS_KINDS)]
        value = integers(f"guess_{i}", levels) if levels > 1 else F.lit(7)
        if kind == "hundred":
            value = value / F.lit(4)
        if kind == "thousand":
            value = F.when(uniform(f"guess_{i}/missing") >= GUESS_NULL, value)
        cols.append(value.cast(type_name).alias(f"{kind}.{i}"))
    frame = session.range(rows).select(*cols).persist()
    frame.count()
    return frame


def guess_expected(frame):
    categorical = sorted(c for c in frame.columns if c.startswith("one."))
    return categorical, sorted(set(frame.columns) - set(categorical))


def guessed(frame, rows, distinct):
    """The guess's pair from the row count and each column's distinct values (null one of them)."""
    categorical = sorted(c for c, d in zip(frame.columns, distinct) if rows and d / rows < 0.001)
    return categorical, sorted(set(frame.columns) - set(categorical))


def guess_one_aggregate(frame):
    """What a user would write: one aggregate, an exact countDistinct per column (and whether it holds a
    null, which the guess counts as a value)."""
    exprs = [F.count(F.lit(1))]
    for name in frame.columns:
        value = F.col(f"`{name.replace('`', '``')}`")
        exprs.append(F.countDistinct(value) + F.max(value.isNull().cast("int")))
    row = frame.agg(*exprs).first()
    return guessed(frame, row[0], row[1:])


def guess_column_loop(frame):
    """One distinct().count() per column, after one row count."""
    rows = frame.count()
    return guessed(frame, rows, [frame.select(F.col(f"`{c.replace('`', '``')}`")).distinct().count() for c in frame.columns])


def workload_guess(bench, session, rows, widths):
    from spark.utils import guess_cont_cat_col

    for width in widths:
        frame = guess_frame(session, rows, width)
        expected = guess_expected(frame)

        def check(result, others):
            if result != expected:
                raise Mismatch(f"the guess {result} is not the generator's {expected}")
            for name, other in others.items():
                if other != result:
                    raise Mismatch(f"the guess {result} differs from {name}'s {other}")

        bench.compare("9 column-type guess by width", lambda: guess_cont_cat_col(frame),
                      {"one aggregate": lambda: guess_one_aggregate(frame),
                       "per-column loop": lambda: guess_column_loop(frame)},
                      check, size=rows, width=width)
        frame.unpersist()


# ------------------------------------------------------ 10: split datasets


def split_frames(frame, validation_partitions):
    """Training, validation and testing frames of `frame`'s rows by row_id (8:1:1),
    the training and testing frames in as many partitions as the session has cores, the
    validation frame in `validation_partitions`, each persisted and counted."""
    rows = frame.count()
    bounds = [0, rows * 8 // 10, rows * 9 // 10, rows]
    splits = []
    for i, partitions in enumerate([CORES, validation_partitions, CORES]):
        part = frame.where((F.col("row_id") >= bounds[i]) & (F.col("row_id") < bounds[i + 1]))
        part = part.repartition(partitions).persist() if partitions > 1 else part.coalesce(1).persist()
        part.count()
        splits.append(part)
    return splits


def build_split_dataset(splits):
    from spark import SimpleSparkDatasetBuilder

    training, validation, testing = splits
    return SimpleSparkDatasetBuilder.datasets(training_features=training, validation_features=validation,
                                              testing_features=testing, **column_roles(training))


def workload_split_datasets(bench, frame):
    one, spread = split_frames(frame, 1), split_frames(frame, CORES)
    datasets = {"one": build_split_dataset(one), "spread": build_split_dataset(spread)}
    partitions = {name: dataset._all_data.rdd.getNumPartitions() for name, dataset in datasets.items()}
    note = (f"combined data in {partitions['one']} partitions with a one-partition validation frame, "
            f"{partitions['spread']} with one of {CORES}; validation {one[1].count()} rows")

    def check(result, others):
        got, _ = result
        for name, other in others.items():
            if got != other[0]:
                raise Mismatch(f"the profile differs from {name}'s")
        if partitions["one"] < CORES:
            raise Mismatch(f"the combined data has {partitions['one']} partitions, the splits {CORES}")

    alternative = f"validation in {CORES} partitions"
    size = frame.count()
    bench.compare("10 split datasets, warm profile", lambda: package_profile(datasets["one"]),
                  {alternative: lambda: package_profile(datasets["spread"])}, check, size=size,
                  width=len(frame.columns), note=note)
    # the first profile of a dataset just built (its build not timed), alternating, once the session is warm
    times, profiles = {"one": [], "spread": []}, {}
    for _ in range(bench.repeats):
        for name, splits in (("one", one), ("spread", spread)):
            fresh = build_split_dataset(splits)
            start = time.perf_counter()
            profiles[name] = package_profile(fresh)
            times[name].append(time.perf_counter() - start)
            fresh._all_data.unpersist()
    status = "ok"
    try:
        check(profiles["one"], {alternative: profiles["spread"]})
    except Mismatch as found:
        status = "MISMATCH"
        bench.mismatch("10 split datasets, first profile", str(found))
    bench.add_row("10 split datasets, first profile", size, len(frame.columns), "", statistics.median(times["one"]),
                  alternative, "", statistics.median(times["spread"]), status, {}, note)
    for part in one + spread + [dataset._all_data for dataset in datasets.values()]:
        part.unpersist()


# ------------------------------------------------------------------ results

FIELDS = ["workload", "size", "width", "jobs", "seconds", "best_alternative", "alternative_jobs",
          "alternative_seconds", "ratio", "check", "other_alternatives", "note"]


def write_results(bench, args, spent):
    RESULTS.mkdir(exist_ok=True)
    rows = bench.rows
    with open(RESULTS / "results.csv", "w", newline="") as out:
        writer = csv.DictWriter(out, fieldnames=FIELDS, extrasaction="ignore")
        writer.writeheader()
        writer.writerows(rows)
    with open(RESULTS / "results.md", "w") as out:
        kind = "quick" if args.quick else "full"
        out.write(f"# Benchmark results ({kind} run)\n\n")
        out.write(f"{datetime.date.today().isoformat()}, local[{CORES}], {bench.repeats} timed runs each "
                  f"(medians, alternating with the alternatives; a call over {SLOW:.0f} s once), jobs of a warm call; whole run {spent:.0f} s.\n"
                  f"ratio = package seconds / best alternative seconds (below 1: the package is faster).\n\n")
        out.write("| " + " | ".join(FIELDS) + " |\n")
        out.write("|" + "---|" * len(FIELDS) + "\n")
        for row in rows:
            out.write("| " + " | ".join(str(row[f]) for f in FIELDS) + " |\n")
        if bench.memory:
            out.write("\n## Driver memory\n\nPeak growth of the resident memory (MiB) of the Python driver and of "
                      "the JVM during one call, each route in a fresh process (after one smaller call).\n\n")
            fields = list(bench.memory[0])
            out.write("| " + " | ".join(fields) + " |\n|" + "---|" * len(fields) + "\n")
            for row in bench.memory:
                out.write("| " + " | ".join(str(row[f]) for f in fields) + " |\n")
        out.write("\n## Mismatches\n\n")
        if bench.mismatches:
            for workload, message in bench.mismatches:
                out.write(f"- {workload}: {message}\n")
        else:
            out.write("None: every checked result equals its alternative's.\n")
    plot_width(rows)
    plot_width(rows, "9 ", "guess_cont_cat_col", "Column-type guess", "guess_width.png")
    plot_ks(rows)


def pyplot():
    import matplotlib

    matplotlib.use("Agg")
    import matplotlib.pyplot as plt

    return plt


def plot_width(rows, workload="2 ", member="generate_data_profile", title="Data profile", file="width.png"):
    width_rows = [r for r in rows if r["workload"].startswith(workload)]
    if not width_rows:
        return
    plt = pyplot()
    fig, (left, middle, right) = plt.subplots(1, 3, figsize=(14, 4))
    widths = [r["width"] for r in width_rows]
    left.plot(widths, [r["seconds"] for r in width_rows], "o-", label=member)
    for name in width_rows[0]["_alternatives"]:
        left.plot(widths, [r["_alternatives"][name][0] for r in width_rows], "s--", label=name)
    left.set_xlabel("columns")
    left.set_ylabel("seconds (median)")
    left.set_yscale("log")
    left.legend()
    middle.plot(widths, [r["ratio"] for r in width_rows], "o-")
    middle.axhline(1, color="grey", lw=0.8)
    middle.set_xlabel("columns")
    middle.set_ylabel(f"{member} / best alternative")
    middle.set_ylim(bottom=0)
    right.plot(widths, [r["jobs"] for r in width_rows], "o-", label=member)
    for name in width_rows[0]["_alternatives"]:
        right.plot(widths, [r["_alternatives"][name][1] for r in width_rows], "s--", label=name)
    right.set_xlabel("columns")
    right.set_ylabel("Spark jobs (warm call)")
    right.set_ylim(bottom=0)
    right.legend()
    fig.suptitle(f"{title} against frame width ({width_rows[0]['size']} rows)")
    fig.tight_layout()
    fig.savefig(RESULTS / file, dpi=100)
    plt.close(fig)


def plot_ks(rows):
    ks_rows = [r for r in rows if r["workload"].startswith("3 ks_2samp ") and "first call" not in r["workload"]]
    if not ks_rows:
        return
    plt = pyplot()
    fig, (left, right) = plt.subplots(1, 2, figsize=(11, 4))
    for label in KS_VALUES:
        chosen = [r for r in ks_rows if r["workload"] == f"3 ks_2samp {label}"]
        sizes = [r["size"] for r in chosen]
        left.plot(sizes, [r["seconds"] for r in chosen], "o-", label=f"spark_ks_2samp, {label}")
        left.plot(sizes, [r["alternative_seconds"] for r in chosen], "s--", label=f"best of toArrow/toPandas + scipy, {label}")
        right.plot(sizes, [r["ratio"] for r in chosen], "o-", label=label)
    left.set_xscale("log")
    left.set_yscale("log")
    left.set_xlabel("values a side")
    left.set_ylabel("seconds (median)")
    left.legend(fontsize=8)
    right.set_xscale("log")
    right.axhline(1, color="grey", lw=0.8)
    right.set_xlabel("values a side")
    right.set_ylabel("spark_ks_2samp / best alternative")
    right.set_ylim(bottom=0)
    right.legend()
    fig.suptitle("Two-sample KS test against sample size")
    fig.tight_layout()
    fig.savefig(RESULTS / "ks_size.png", dpi=100)
    plt.close(fig)


# --------------------------------------------------------------------- main


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--quick", action="store_true", help="small frames and fewer repeats")
    parser.add_argument("--only", default="", help="comma-separated workload numbers, e.g. 1,3")
    parser.add_argument("--fresh-ks", nargs=3, metavar=("ROUTE", "FIRST", "MEMORY"), help=argparse.SUPPRESS)
    args = parser.parse_args()
    if args.fresh_ks:
        route, first_rows, memory_rows = args.fresh_ks
        return fresh_ks(route, int(first_rows), int(memory_rows))

    started = time.perf_counter()
    rows = 20_000 if args.quick else 1_000_000
    width_rows = 5_000 if args.quick else 100_000
    widths = [6, 12] if args.quick else [10, 100, 300]
    ks_sizes = [100_000, 1_000_000] if args.quick else [100_000, 1_000_000, 5_000_000, 10_000_000]
    ks_file_sizes = [100_000] if args.quick else [100_000, 1_000_000, 10_000_000]
    ks_join_sizes = [100_000] if args.quick else [100_000, 1_000_000]
    repeats = 3 if args.quick else 5
    global SLOW
    if args.quick:
        SLOW = 2.0
    only = set(args.only.split(",")) if args.only else {str(n) for n in range(1, 11)}

    session = make_session()
    bench = Bench(session, repeats)
    frame = dataset = None
    if {"1", "5", "6", "10"} & only:
        if "1" in only:
            frame, dataset = workload_profile(bench, session, rows, with_pandas=True)
        else:
            frame = wide_frame(session, rows, 20)
            dataset = build_dataset(frame)
    if "2" in only:
        workload_width(bench, session, width_rows, widths)
    if "3" in only:
        workload_ks(bench, session, ks_sizes, ks_file_sizes, ks_join_sizes)
        workload_ks_fresh(bench, ks_sizes[0], ks_sizes[-1])
    if "4" in only:
        workload_histogram_handler(bench, session, rows)
    if "5" in only:
        workload_construction(bench, frame)
    if "6" in only:
        workload_checks(bench, dataset)
    if "7" in only:
        workload_overhead(bench, session)
    if "8" in only:
        workload_metric_diff(bench, session, rows)
    if "9" in only:
        workload_guess(bench, session, 1_500, widths)
    if "10" in only:
        workload_split_datasets(bench, frame)
    session.stop()
    spent = time.perf_counter() - started
    write_results(bench, args, spent)
    print(f"results in {RESULTS} ({spent:.0f} s)")
    if bench.mismatches:
        print(f"\nbench: {len(bench.mismatches)} result(s) of the package differ from their alternatives':",
              file=sys.stderr)
        for workload, message in bench.mismatches:
            print(f"  {workload}: {message}", file=sys.stderr)
        sys.exit(1)


if __name__ == "__main__":
    main()
