"""Data and helpers shared by the test modules (fixtures live in conftest.py)."""
import contextlib
import uuid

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
def ansi(session, enabled):
    """Runs a block with the engine's ANSI mode set, restoring the caller's value."""
    key = "spark.sql.ansi.enabled"
    before = session.conf.get(key)
    session.conf.set(key, "true" if enabled else "false")
    try:
        yield
    finally:
        session.conf.set(key, before)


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
