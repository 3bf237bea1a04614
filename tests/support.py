"""Data and helpers shared by the test modules (fixtures live in conftest.py)."""
import contextlib
import math
import sys
import uuid
import warnings
from fractions import Fraction

import numpy as np

from spark.datasets import BiasSparkDataset, SimpleSparkDataset

# ------------------------------------------------------------ Spark jobs


class JobCounter:
    """Counts the Spark jobs started inside `with counter:` blocks."""

    def __init__(self, session):
        self._context = session.sparkContext
        self.count = 0

    def __enter__(self):
        self._group = f"count-{uuid.uuid4()}"
        self._context.setJobGroup(self._group, "counted by a test")
        return self

    def __exit__(self, *exc):
        tracker = self._context.statusTracker()
        self.count += len(tracker.getJobIdsForGroup(self._group))
        self._context.setLocalProperty("spark.jobGroup.id", None)
        return False


@contextlib.contextmanager
def warnings_raised():
    """Runs a block with every warning raised as an error. PySpark 3.5 leaves the socket of each collect to
    the garbage collector, whose ResourceWarning, raised in a finalizer, could only be reported, never fail
    the block: that one is let pass."""
    with warnings.catch_warnings():
        warnings.simplefilter("error")
        warnings.filterwarnings("ignore", "unclosed <socket", ResourceWarning)
        yield


@contextlib.contextmanager
def sql_conf(session, key, value):
    """Runs a block with one of the engine's settings set, restoring the caller's value."""
    before = session.conf.get(key)
    session.conf.set(key, value)
    try:
        yield
    finally:
        session.conf.set(key, before)


def ansi(session, enabled):
    """Runs a block with the engine's ANSI mode set, restoring the caller's value."""
    return sql_conf(session, "spark.sql.ansi.enabled", "true" if enabled else "false")


def case_sensitive(session):
    """Runs a block with column names told apart by case ("v" and "V" two columns)."""
    return sql_conf(session, "spark.sql.caseSensitive", "true")


class NoSession:
    """Stands in for SparkSession in a module: there is no active session."""

    @staticmethod
    def getActiveSession():
        return None


# ------------------------------------------------------------ oracles


def ks_statistic(first, second):
    """The two-sample Kolmogorov–Smirnov D of two NumPy arrays: the largest difference of the two
    empirical distribution functions over both samples' values, each fraction one double division
    (count / size). SciPy forms D this way up to 1.17; later releases take the fractions from
    `linspace`, which can differ from the division in the last bit."""
    both = np.concatenate([first, second])
    fraction_first = np.searchsorted(np.sort(first), both, side="right") / len(first)
    fraction_second = np.searchsorted(np.sort(second), both, side="right") / len(second)
    return float(np.max(np.abs(fraction_first - fraction_second)))


# ------------------------------------------------------------ the package

# The names each package module lists in __all__, in order.
PUBLIC = {
    "spark": ["SimpleSparkDataset", "BiasSparkDataset", "SimpleSparkDatasetBuilder", "BiasSparkDatasetBuilder",
              "SparkPrecalculatedModel"],
    "spark.datasets": ["SimpleSparkDataset", "BiasSparkDataset", "SimpleSparkDatasetBuilder", "BiasSparkDatasetBuilder"],
    "spark.datasets.builders": ["SimpleSparkDatasetBuilder", "BiasSparkDatasetBuilder"],
}

# ------------------------------------------------------------ the concrete datasets

# Column names that only work when every reference is quoted.
FEATURE = "a.b"
PROTECTED = "p r`o"
COLUMNS = ["x", FEATURE, PROTECTED, "pred", "target"]
ROWS = {
    "training": [(1, "u", "m", "y", "y"), (2, "v", "f", "n", "n"), (3, "u", "f", "y", "n"), (4, "w", "m", "n", "n")],
    "validation": [(5, "u", "m", "y", "y"), (6, "v", "f", "y", "n")],
    "testing": [(7, "w", "f", "n", "y"), (8, "u", "m", "n", "n"), (9, "v", "m", "y", "y")],
}
DATASET_CLASS = {"simple": SimpleSparkDataset, "bias": BiasSparkDataset}


def make_dataset(kind, training=None, validation=None, testing=None, cls=None, **options):
    """A dataset with the usual feature lists (the prediction and protected columns among the features);
    without checksums (no hashing jobs) unless asked for."""
    arguments = dict(
        training_data=training,
        validation_data=validation,
        testing_data=testing,
        feature_names=["x", FEATURE, PROTECTED, "pred"],
        categorical_features=[FEATURE, PROTECTED, "pred"],
        continuous_features=["x"],
        target_name="target",
        prediction_name="pred",
        is_algorithmic=True,
    )
    if kind == "bias":
        arguments["protected_name"] = PROTECTED
    arguments.update(options)
    return (cls or DATASET_CLASS[kind])(**arguments)


def column_values(frame, name=None):
    """The sorted values of a frame's only (or named) column."""
    name = name or frame.columns[0]
    return sorted(row[name] for row in frame.collect())


# ------------------------------------------------------------ orders that no string hash decides


def set_defying(names):
    """The names in the reverse of the order in which a set of them runs in this interpreter (the string
    hashes decide it, and they change from run to run): a list that passed through a set gives itself away."""
    ordered = list(reversed(list(set(names))))
    assert len(ordered) == len(names) >= 3 and ordered != list(set(ordered))
    return ordered


def set_text(names):
    """The interpreter's text of a set holding the names, its members in the order given."""
    return "{" + ", ".join(map(repr, names)) + "}"


# Twelve feature names and eight names that are no feature, each in an order that no set of them keeps.
WIDE_NAMES = set_defying([f"f{i}.{chr(97 + i)}" for i in range(12)])
STRANGERS = set_defying([f"u{i}" for i in range(8)])


# ------------------------------------------------------------ numeric histograms near the largest double

LARGEST = sys.float_info.max

# (values, bins, counts of the numeric histogram over the values' own range, None: those of the exact
# rule): ranges where the bucket arithmetic bins * (value - min) passes the largest double, or even the
# distance max - min does.
WIDE_RANGES = [
    ([-8e307, -6e307, -1e307, 0.5, 3e307, 6e307, 8e307], 3, [2, 2, 3]),
    ([-1e308, -7e307, -2e307, 0.5, 6e307, 1e308], 3, [2, 2, 2]),
    ([-LARGEST, LARGEST, -1e-300, 5e-324, 0.0, -0.0, 1e300, -LARGEST / 3], 1, [8]),
    ([-LARGEST, LARGEST, -1e-300, 5e-324, 0.0, 1e300, 6e307, -LARGEST / 3, LARGEST * 0.9], 5, [1, 1, 4, 1, 2]),
    # a finite distance, but 65 bins: grouped counts, not one aggregate
    ([0.25] + [i * 1e306 + 1e300 for i in range(30)] + [1e307 * 2.6], 65, None),
]


def exact_bin_counts(values, low, high, bins):
    """Counts of bins 1 ... bins by the rule low + (k - 1)(high - low)/bins <= v < low + k(high - low)/bins in
    exact rational arithmetic; a value equal to `high` is counted in the last bin, values outside, nulls and
    NaN are not."""
    lo, hi = Fraction(low), Fraction(high)
    counts = [0] * bins
    for value in values:
        if value is None or (isinstance(value, float) and not math.isfinite(value)):
            continue
        v = Fraction(value)
        if v == hi:
            counts[-1] += 1
        elif lo <= v < hi:
            counts[math.floor(bins * (v - lo) / (hi - lo))] += 1
    return counts


def check_wide_edges(edges, low, high, bins):
    """Edges of a range near the largest double: bins + 1 finite floats, ascending from `low`, each within
    two units in the last place of the exact point low + i(high - low)/bins, the last one `high` itself when
    the distance is beyond the largest double."""
    assert len(edges) == bins + 1 and all(type(e) is float and math.isfinite(e) for e in edges), edges
    assert edges[0] == low and edges == sorted(edges), edges
    unit = math.ulp(max(abs(low), abs(high)))
    for i, edge in enumerate(edges):
        exact = Fraction(low) + i * (Fraction(high) - Fraction(low)) / bins
        assert abs(Fraction(edge) - exact) <= 2 * unit, (i, edge, float(exact))
    if not math.isfinite(high - low):
        assert edges[-1] == high
