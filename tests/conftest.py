"""One local Spark session for the whole test run, and a counter of its jobs."""
import contextlib
import os
import sys
import uuid

import pytest

os.environ.setdefault("PYSPARK_PYTHON", sys.executable)
os.environ.setdefault("PYSPARK_DRIVER_PYTHON", sys.executable)
os.environ.setdefault("SPARK_LOCAL_IP", "127.0.0.1")


@pytest.fixture(scope="session")
def session():
    from pyspark.sql import SparkSession

    spark_session = (
        SparkSession.builder.master("local[2]")
        .appName("spark-tests")
        .config("spark.ui.enabled", "false")
        .config("spark.ui.showConsoleProgress", "false")
        .config("spark.driver.bindAddress", "127.0.0.1")
        .config("spark.driver.host", "127.0.0.1")
        .config("spark.sql.shuffle.partitions", "2")
        .config("spark.default.parallelism", "2")
        .config("spark.sql.session.timeZone", "UTC")
        .config("spark.sql.execution.arrow.pyspark.enabled", "true")
        .getOrCreate()
    )
    spark_session.sparkContext.setLogLevel("ERROR")
    yield spark_session
    spark_session.stop()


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


@pytest.fixture
def jobs(session):
    """`with jobs as counted: ...` then `counted.count` is the number of jobs run."""
    return JobCounter(session)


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
