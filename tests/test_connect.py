"""Frames of a Spark Connect session (PySpark 4).

A Connect frame is an instance of the registered frame type, so every member
accepts it. Each member either gives on it what it gives on a classic frame
of the same rows, or, where its steps need the classic session's API (the
partitions of an RDD, SparkContext.broadcast), raises a TypeError naming the
member and that need before any job runs.

The Connect server is a JVM of its own, started here for this module; the
module's tests run in Connect mode, which the fixture sets and restores.
"""
import math
import os
import socket
import subprocess
import sys
import time
from pathlib import Path

import pytest

from conftest import JVM_OPTIONS

ROWS = [
    (i, ((i * 37) % 101) / 7.0 + i / 40.0, ["north", "south", "east"][i % 3], "fm"[(i // 3) % 2], (i * 7) % 2, (i * 5 // 3) % 2)
    for i in range(240)
]
SCHEMA = "id int, amount double, region string, gender string, pred int, label int"

START_TIMEOUT = 120
START_ATTEMPTS = 3


def connect_frames_are_data_frames():
    """Whether this PySpark's Connect frames are of the registered frame type (PySpark 4 on)."""
    try:
        from pyspark.sql import DataFrame
        from pyspark.sql.connect.dataframe import DataFrame as ConnectDataFrame
    except ImportError:
        return False
    return issubclass(ConnectDataFrame, DataFrame)


pytestmark = pytest.mark.skipif(
    not connect_frames_are_data_frames(),
    reason="this PySpark's Connect frames are no pyspark.sql.DataFrame (PySpark 3.5) or its Connect client is missing",
)


def free_port():
    with socket.socket() as probe:
        probe.bind(("127.0.0.1", 0))
        return probe.getsockname()[1]


def start_server(log):
    """A local Spark Connect server on a free port: (the process, its port), or (None, None) when the process
    stopped at start (another process may have taken the port between the look-up and the server's bind)."""
    import pyspark

    port = free_port()
    submit = Path(pyspark.__file__).parent / "bin" / "spark-submit"
    confs = {
        "spark.connect.grpc.binding.address": "127.0.0.1",
        "spark.connect.grpc.binding.port": str(port),
        "spark.driver.bindAddress": "127.0.0.1",
        "spark.driver.host": "127.0.0.1",
        "spark.ui.enabled": "false",
        "spark.sql.shuffle.partitions": "2",
        "spark.default.parallelism": "2",
        "spark.sql.session.timeZone": "UTC",
        "spark.driver.defaultJavaOptions": JVM_OPTIONS,
    }
    command = [str(submit), "--class", "org.apache.spark.sql.connect.service.SparkConnectServer", "--master", "local[2]"]
    for key, value in confs.items():
        command += ["--conf", f"{key}={value}"]
    env = dict(os.environ, PYSPARK_PYTHON=sys.executable, SPARK_LOCAL_IP="127.0.0.1")
    env.pop("SPARK_CONNECT_MODE_ENABLED", None)
    with open(log, "w") as out:
        process = subprocess.Popen(command, env=env, stdin=subprocess.DEVNULL, stdout=out, stderr=subprocess.STDOUT)
    # Started once the port accepts a connection while the process runs: the server binds its port when its
    # service is up, and a server that cannot bind the port stops.
    deadline = time.monotonic() + START_TIMEOUT
    while True:
        if process.poll() is not None:
            return None, None
        try:
            socket.create_connection(("127.0.0.1", port), timeout=1).close()
            if process.poll() is None:
                return process, port
        except OSError:
            pass
        if time.monotonic() > deadline:
            stop(process)
            pytest.fail(f"the Connect server did not listen within {START_TIMEOUT} s:\n{log.read_text()[-3000:]}")
        time.sleep(0.5)


def stop(process):
    process.terminate()
    try:
        process.wait(60)
    except subprocess.TimeoutExpired:
        process.kill()
        process.wait()


@pytest.fixture(scope="module")
def server(tmp_path_factory):
    """A local Spark Connect server: (its URL). Other test processes start JVMs of their own at the same
    time, so a server that stops at start is tried again on another port."""
    folder = tmp_path_factory.mktemp("connect")
    for attempt in range(START_ATTEMPTS):
        log = folder / f"server-{attempt}.log"
        process, port = start_server(log)
        if process is not None:
            break
    else:
        pytest.fail(f"the Connect server stopped at start, {START_ATTEMPTS} times:\n{log.read_text()[-3000:]}")
    try:
        yield f"sc://127.0.0.1:{port}"
    finally:
        stop(process)


@pytest.fixture(scope="module")
def classic(session):
    """What every member gives on classic frames of the rows, computed before Connect mode starts."""
    return {name: outcome(lambda: call(Frames(session))) for name, call in MEMBERS.items()}


@pytest.fixture(scope="module")
def connect(server, classic):
    """A Connect session, with the process in Connect mode for this module only."""
    from pyspark.sql.connect.session import SparkSession as ConnectSession

    before = os.environ.get("SPARK_CONNECT_MODE_ENABLED")
    os.environ["SPARK_CONNECT_MODE_ENABLED"] = "1"
    remote = ConnectSession.builder.remote(server).getOrCreate()
    try:
        yield remote
    finally:
        remote.stop()
        if before is None:
            os.environ.pop("SPARK_CONNECT_MODE_ENABLED", None)
        else:
            os.environ["SPARK_CONNECT_MODE_ENABLED"] = before


@pytest.fixture
def executions(connect, monkeypatch):
    """Counts the plans the Connect client sends to run (every job starts with one)."""
    client = connect.client
    counted = {"plans": 0}
    original = client._execute_plan_request_with_metadata

    def counting(*args, **kwargs):
        counted["plans"] += 1
        return original(*args, **kwargs)

    monkeypatch.setattr(client, "_execute_plan_request_with_metadata", counting)
    return counted


class Frames:
    """The test rows as frames of one session."""

    def __init__(self, session):
        self.session = session
        self.all = session.createDataFrame(ROWS, SCHEMA)

    def where(self, condition):
        return self.all.where(condition)

    def column(self, name, condition="true"):
        return self.all.where(condition).select(name)


def outcome(call):
    """('value', result) or ('error', exception type, message)."""
    try:
        return ("value", call())
    except Exception as error:  # noqa: BLE001 - the outcome is compared as it is
        return ("error", type(error), str(error))


def same(found, expected):
    """Results equal, floats to rounding (the engine adds in another order on another server)."""
    if isinstance(expected, float) and isinstance(found, float):
        return found == pytest.approx(expected, rel=1e-12, abs=1e-12) or math.isnan(found) and math.isnan(expected)
    if isinstance(expected, (list, tuple)) and isinstance(found, (list, tuple)):
        return len(found) == len(expected) and all(same(f, e) for f, e in zip(found, expected))
    if isinstance(expected, dict) and isinstance(found, dict):
        return found.keys() == expected.keys() and all(same(found[k], expected[k]) for k in expected)
    if hasattr(expected, "tolist"):
        return same(found.tolist(), expected.tolist())
    return found == expected


def builder_state(builder):
    keys = ["feature_names", "target_name", "prediction_name", "categorical_features", "id_features", "date_features",
            "target_categorical", "name", "splits"]
    state = {key: getattr(builder, key) for key in keys}
    state["categorical_features"] = sorted(state["categorical_features"])
    if hasattr(builder, "protected_name"):
        state["protected_name"] = builder.protected_name
    return state


def sorted_rows(frame):
    return sorted(tuple(row) for row in frame.collect())


def metrics():
    import spark.metrics as m

    return m


def handlers():
    import spark.calculation_handlers as ch

    return ch


def utils():
    import spark.utils as u

    return u


def builders():
    from spark import BiasSparkDatasetBuilder, SimpleSparkDatasetBuilder

    return SimpleSparkDatasetBuilder, BiasSparkDatasetBuilder


def bias_params():
    return builders()[1].bias_params(
        protected="gender", privileged=["m"], unprivileged=["f"], positive_outcome_label=1, negative_outcome_label=0
    )


def demographic_parity(data, pred, label, positive_outcome_label, negative_outcome_label):
    return {"demographic_parity": metrics().spark_demographic_parity(pred, positive_outcome_label, data)}


def precalculated(f):
    from spark.model import SparkPrecalculatedModel

    return SparkPrecalculatedModel(f.all.select("id", "pred"), "pred")


def precalculated_predictions(f):
    predicted, label = utils().predictions_from_sklearn(precalculated(f), f.all.select("id", "amount"))
    return sorted_rows(predicted), label


def simple_dataset(f):
    from spark import SimpleSparkDataset

    names = ["id", "amount", "region", "gender", "pred"]
    return SimpleSparkDataset(f.where("id % 3 = 0"), f.where("id % 3 = 1"), f.where("id % 3 = 2"), feature_names=names,
                              categorical_features=["region", "gender", "pred"], continuous_features=["amount"],
                              id_features=["id"], target_name="label")


def bias_dataset(f):
    from spark import BiasSparkDataset

    names = ["id", "amount", "region", "gender", "pred"]
    return BiasSparkDataset(f.where("id % 3 = 0"), f.where("id % 3 = 1"), f.where("id % 3 = 2"), feature_names=names,
                            categorical_features=["region", "gender", "pred"], continuous_features=["amount"],
                            id_features=["id"], target_name="label", protected_name="gender")


# Every member that takes a frame, as a call on the test frames; the values
# they return are compared between a classic and a Connect session.
MEMBERS = {
    "spark_accuracy": lambda f: metrics().spark_accuracy("pred", "label", f.all),
    "spark_true_pos_rate": lambda f: metrics().spark_true_pos_rate("pred", "label", 1, f.all),
    "spark_true_neg_rate": lambda f: metrics().spark_true_neg_rate("pred", "label", 0, f.all),
    "spark_demographic_parity": lambda f: metrics().spark_demographic_parity("pred", 1, f.all),
    "spark_equal_odds_tpr": lambda f: metrics().spark_equal_odds_tpr("pred", "label", 1, f.all),
    "spark_equal_odds_tnr": lambda f: metrics().spark_equal_odds_tnr("pred", "label", 0, f.all),
    "spark_equal_opportunity": lambda f: metrics().spark_equal_opportunity("pred", "label", 1, f.all),
    "spark_individual_fairness": lambda f: metrics().spark_individual_fairness(f.all, "pred"),
    "spark_metric_diff": lambda f: metrics().spark_metric_diff(
        demographic_parity, "pred", "label", "gender", f.all, ["m"], ["f"], 1, 0),
    "spark_histogram_handler numeric": lambda f: handlers().spark_histogram_handler(
        f.column("amount", "id < 120"), f.column("amount", "id >= 120"), number_of_bins=6),
    "spark_histogram_handler categorical": lambda f: handlers().spark_histogram_handler(
        f.column("region", "id < 100"), f.column("region", "id >= 100"), is_categorical=True),
    "spark_ks_2samp": lambda f: tuple(handlers().spark_ks_2samp(f.column("amount", "id < 150"),
                                                               f.column("amount", "id >= 150"))),
    "spark_ks_2samp integers": lambda f: tuple(handlers().spark_ks_2samp(f.column("id", "pred = 0"),
                                                                        f.column("id", "pred = 1"))),
    "get_cdf": lambda f: sorted_rows(handlers().get_cdf(f.column("amount", "id < 60"), "amount")),
    "hash_df": lambda f: utils().hash_df(f.all),
    "guess_cont_cat_col": lambda f: utils().guess_cont_cat_col(f.all),
    "computeNumericHistogram": lambda f: utils().computeNumericHistogram(f.all, "amount", 5),
    "computeNumericHistogram2": lambda f: utils().computeNumericHistogram2(f.all, "amount", 12.0, 1.0, 4),
    "predictions_from_sklearn, stored predictions": precalculated_predictions,
    "SparkPrecalculatedModel.predict": lambda f: sorted_rows(
        precalculated(f).predict(f.all.select("id", "amount"))),
    "SimpleSparkDatasetBuilder.from_spark_dataframe": lambda f: builder_state(
        builders()[0].from_spark_dataframe(f.all, target_feature="label", id_features=["id"])),
    "SimpleSparkDatasetBuilder.from_split_spark_dataframes": lambda f: builder_state(
        builders()[0].from_split_spark_dataframes(f.where("id < 160"), f.where("id >= 160"), target_feature="label",
                                                  cat_features=["region", "gender"])),
    "BiasSparkDatasetBuilder.from_spark_dataframe": lambda f: builder_state(
        builders()[1].from_spark_dataframe(f.all, target_feature="label", protected_feature="gender")),
    "BiasSparkDatasetBuilder.from_split_spark_dataframes": lambda f: builder_state(
        builders()[1].from_split_spark_dataframes(f.where("id < 160"), f.where("id >= 160"), target_feature="label",
                                                  protected_feature="gender", cat_features=["region", "gender"])),
}

# The members that need a classic session: what makes the call ready (it may
# run jobs of its own), the call, and the need the error names.
RDD_PARTITIONS = "the RDD partitions of its frames"
CLASSIC_ONLY = {
    "SimpleSparkDataset.__init__": (lambda f: lambda: simple_dataset(f), RDD_PARTITIONS),
    "BiasSparkDataset.__init__": (lambda f: lambda: bias_dataset(f), RDD_PARTITIONS),
    "SimpleSparkDatasetBuilder.build": (
        lambda f: builders()[0]().add_feature_names(["id", "amount", "region", "gender", "pred"])
        .add_target_name("label").add_feature_data(f.all).add_train_test_valid_splits((0.6, 0.2, 0.2)).build,
        RDD_PARTITIONS),
    "BiasSparkDatasetBuilder.build": (
        lambda f: builders()[1].from_spark_dataframe(f.all, target_feature="label", protected_feature="gender").build,
        RDD_PARTITIONS),
    "SimpleSparkDatasetBuilder.dataset": (
        lambda f: lambda: builders()[0].dataset(f.all, label="label", prediction="pred"), RDD_PARTITIONS),
    "SimpleSparkDatasetBuilder.datasets": (
        lambda f: lambda: builders()[0].datasets(f.where("id < 160"), validation_features=f.where("id >= 160"),
                                                 label="label"),
        RDD_PARTITIONS),
    "BiasSparkDatasetBuilder.dataset": (
        lambda f: lambda: builders()[1].dataset(f.all, label="label", prediction="pred", bias_params=bias_params()),
        RDD_PARTITIONS),
    "BiasSparkDatasetBuilder.datasets": (
        lambda f: lambda: builders()[1].datasets(f.where("id < 160"), testing_features=f.where("id >= 160"),
                                                 label="label", bias_params=bias_params()),
        RDD_PARTITIONS),
    "predictions_from_sklearn": (
        lambda f: lambda: utils().predictions_from_sklearn(object(), f.all, feature_cols=["amount"]),
        "SparkContext.broadcast of the model"),
}


@pytest.mark.parametrize("name", list(MEMBERS))
def test_member_gives_on_a_connect_frame_what_it_gives_on_a_classic_one(connect, classic, name):
    from pyspark.sql.connect.dataframe import DataFrame as ConnectDataFrame

    frames = Frames(connect)
    assert isinstance(frames.all, ConnectDataFrame)
    found, expected = outcome(lambda: MEMBERS[name](frames)), classic[name]
    assert found[0] == expected[0], (found, expected)
    if expected[0] == "error":
        assert found[1:] == expected[1:]
    else:
        assert same(found[1], expected[1]), (found[1], expected[1])


@pytest.mark.parametrize("member", list(CLASSIC_ONLY))
def test_member_that_needs_a_classic_session_refuses_a_connect_frame_before_any_job(connect, executions, member):
    prepare, need = CLASSIC_ONLY[member]
    call = prepare(Frames(connect))
    before = executions["plans"]
    with pytest.raises(TypeError) as raised:
        call()
    assert str(raised.value) == (
        f"{member} needs a classic Spark session ({need}); the frame given belongs to a Spark Connect session"
    )
    assert executions["plans"] == before
