"""One local Spark session per test process, a counter of its jobs, a fresh interpreter to run code in,
the concrete datasets' splits, and the check that a test marked `quiet` prints nothing.

The suite runs in parallel (pytest-xdist, `-n auto`): each worker process has its own session, with its own
scratch directories, so counted jobs and engine state stay the worker's own."""
import os
import shlex
import subprocess
import sys
import textwrap

import pytest

os.environ.setdefault("PYSPARK_PYTHON", sys.executable)
os.environ.setdefault("PYSPARK_DRIVER_PYTHON", sys.executable)
os.environ.setdefault("SPARK_LOCAL_IP", "127.0.0.1")

# The suite's JVMs live for minutes, not hours: the JIT compiler's first tier alone gives them fast enough
# code for a fraction of the compiling (on 2 cores the suite takes about 40 % less time), and the serial
# collector suits their small heaps. Every JVM the suite starts takes these options: each worker's session,
# the fresh interpreters' sessions (through the submit arguments they inherit) and the Connect server.
JVM_OPTIONS = "-XX:TieredStopAtLevel=1 -XX:+UseSerialGC"
os.environ.setdefault("PYSPARK_SUBMIT_ARGS", shlex.join(["--conf", f"spark.driver.defaultJavaOptions={JVM_OPTIONS}",
                                                         "pyspark-shell"]))

# Each worker's session runs local[2] in a JVM of its own (1 GiB of heap, about 1.5 GiB in all with the
# worker's Python processes). Much of a worker's time is spent waiting on its JVM, so one worker per core
# is not too many: on 2 cores, 2 workers take about three quarters of the time of one.
MEMORY_PER_WORKER = 2 * 2**30
MAX_WORKERS = 8


def available_memory():
    """The memory that new processes can have now without pushing others out, in bytes."""
    try:
        with open("/proc/meminfo") as meminfo:
            for line in meminfo:
                if line.startswith("MemAvailable:"):
                    return int(line.split()[1]) * 1024
    except OSError:
        pass
    return os.sysconf("SC_PAGE_SIZE") * os.sysconf("SC_PHYS_PAGES")


def pytest_xdist_auto_num_workers(config):
    """`-n auto`: as many workers as the cores given to this process and the memory available carry, at
    most MAX_WORKERS; PYTEST_XDIST_AUTO_NUM_WORKERS, when set, says how many."""
    given = os.environ.get("PYTEST_XDIST_AUTO_NUM_WORKERS")
    if given:
        return int(given)
    cores = len(os.sched_getaffinity(0)) if hasattr(os, "sched_getaffinity") else os.cpu_count() or 1
    return max(1, min(cores, available_memory() // MEMORY_PER_WORKER, MAX_WORKERS))


# The modules that run longest, collected first: each module runs whole in one worker (`--dist loadfile`),
# and one that started last would leave the other workers idle until it ended.
LONGEST_FIRST = ("test_properties.py", "test_calculation_handlers.py", "test_utils.py", "test_stubs.py")


def pytest_collection_modifyitems(items):
    def rank(item):
        name = item.path.name
        return LONGEST_FIRST.index(name) if name in LONGEST_FIRST else len(LONGEST_FIRST)

    items.sort(key=rank)


def pytest_configure(config):
    config.addinivalue_line("markers", "quiet: the test writes nothing to standard output or standard error")


@pytest.fixture(scope="session")
def session(tmp_path_factory):
    from pyspark.sql import SparkSession

    scratch = tmp_path_factory.mktemp("spark")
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
        # scratch space of this process alone: parallel workers never share a directory
        .config("spark.local.dir", str(scratch / "local"))
        .config("spark.sql.warehouse.dir", str(scratch / "warehouse"))
        .config("spark.driver.extraJavaOptions", f"-Dderby.system.home={scratch / 'derby'}")
        .getOrCreate()
    )
    spark_session.sparkContext.setLogLevel("ERROR")
    yield spark_session
    spark_session.stop()


@pytest.fixture
def jobs(session):
    """`with jobs as counted: ...` then `counted.count` is the number of jobs run."""
    from support import JobCounter

    return JobCounter(session)


@pytest.fixture
def run():
    """`run(code)` runs the (dedented) code in a fresh interpreter and returns its standard output;
    the test fails, showing standard error, when the interpreter exits with an error. Keyword arguments
    set variables of the interpreter's environment (None: leaves the variable out)."""

    def run(code, **environment):
        env = dict(os.environ)
        for name, value in environment.items():
            if value is None:
                env.pop(name, None)
            else:
                env[name] = value
        done = subprocess.run([sys.executable, "-c", textwrap.dedent(code)], capture_output=True, text=True,
                              timeout=120, env=env)
        assert done.returncode == 0, done.stderr
        return done.stdout

    return run


@pytest.fixture(scope="module")
def splits(session):
    """The concrete datasets' training, validation and testing frames, by name."""
    from support import COLUMNS, ROWS

    return {name: session.createDataFrame(rows, COLUMNS) for name, rows in ROWS.items()}


# ------------------------------------------------------------ tests that print nothing

QUIET = pytest.StashKey()  # the output capture of a quiet test


@pytest.fixture(autouse=True)
def _output_of_a_quiet_test(request):
    """Captures the output of a test marked `quiet` from its start; checked when the test has run."""
    if request.node.get_closest_marker("quiet") is None:
        yield
        return
    capture = request.getfixturevalue("capfd")
    capture.readouterr()
    request.node.stash[QUIET] = capture
    yield


@pytest.hookimpl(wrapper=True)
def pytest_runtest_call(item):
    result = yield
    capture = item.stash.get(QUIET, None)
    if capture is not None:
        out, err = capture.readouterr()
        assert (out, err) == ("", ""), f"a quiet test wrote to standard output {out!r} and standard error {err!r}"
    return result
