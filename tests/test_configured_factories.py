"""The configured factories dataset and datasets of both builders: configuration, checks and the event."""
import inspect
from concurrent.futures import ThreadPoolExecutor

import pytest
from pyspark.sql import SparkSession
from pyspark.sql import functions as F

from spark.datasets import BiasSparkDataset, SimpleSparkDataset
from spark.datasets.builders import BiasSparkDatasetBuilder, SimpleSparkDatasetBuilder
from spark.datasets.builders import bias_dataset_builder as bdb
from spark.datasets.builders import simple_dataset_builder as sdb
from spark.datasets.builders.simple_dataset_builder import DatasetError
from tovaq.biasparams import BiasParams
from tovaq.config import configured
from tovaq.db import events
from tovaq.db.events import Events

from support import WIDE_NAMES

SAME = "The prediction column cannot be the same as the target/label column"
NO_PROTECTED = "No protected feature specified. You might want to use a SimpleDataset."
NO_DATA = "No training, test or validation data provided."


# ----------------------------------------------------------------- frames


@pytest.fixture(scope="module")
def frame(session):
    """Columns a, p (prediction), s (protected), y (all strings), b (double); the last column z is a double."""
    data = [("uvw"[i % 3], "01"[i % 2], "fm"[i % 3 == 0], "01"[i % 4 == 0], i / 2.0, i / 5.0) for i in range(60)]
    return session.createDataFrame(data, "a string, p string, s string, y string, b double, z double")


@pytest.fixture(scope="module")
def parts(frame):
    return tuple(frame.randomSplit([0.5, 0.25, 0.25], 7))


@pytest.fixture
def announced():
    """The events handled from now on."""
    start = len(events.handled)

    class View:
        @property
        def events(self):
            return events.handled[start:]

    return View()


def assert_announced_once(announced, dataset):
    assert len(announced.events) == 1
    event, payload = announced.events[0]
    assert event is Events.DATASET_CREATED and payload is dataset


PROTECTED = BiasParams(protected="s")

# Each factory with the arguments of a valid call.
CALLS = {
    "simple dataset": lambda frame, parts, **kw: SimpleSparkDatasetBuilder.dataset(frame, **kw),
    "simple datasets": lambda frame, parts, **kw: SimpleSparkDatasetBuilder.datasets(
        training_features=parts[0], validation_features=parts[1], testing_features=parts[2], **kw),
    "bias dataset": lambda frame, parts, **kw: BiasSparkDatasetBuilder.dataset(frame, **{"bias_params": PROTECTED, **kw}),
    "bias datasets": lambda frame, parts, **kw: BiasSparkDatasetBuilder.datasets(
        training_features=parts[0], validation_features=parts[1], testing_features=parts[2],
        **{"bias_params": PROTECTED, **kw}),
}
KINDS = {"simple dataset": SimpleSparkDataset, "simple datasets": SimpleSparkDataset,
         "bias dataset": BiasSparkDataset, "bias datasets": BiasSparkDataset}


# ------------------------------------------------------------------ feature lists


@pytest.fixture(scope="module")
def wide(session):
    """Twelve int features in an order that no set of their names keeps, the protected s, the prediction p
    and the label y."""
    columns = WIDE_NAMES + ["s", "p", "y"]
    data = [tuple(i * k % 3 for k in range(len(WIDE_NAMES))) + ("fm"[i % 2], i % 2, i % 3 % 2) for i in range(40)]
    schema = ", ".join(f"`{n}` int" for n in WIDE_NAMES) + ", s string, p int, y int"
    return session.createDataFrame(data, schema)


@pytest.mark.parametrize("given", ["cont_col", "cat_col"])
@pytest.mark.parametrize("factory", list(CALLS))
def test_derived_feature_lists_follow_the_feature_names(wide, factory, given):
    chosen = WIDE_NAMES[10::-2]  # every other name, in the opposite order
    parts = wide.randomSplit([0.5, 0.25, 0.25], 7)
    dataset = CALLS[factory](wide, parts, label="y", prediction="p", register_creation=False, **{given: chosen})
    categorical, continuous = list(dataset.categorical_features), list(dataset.continuous_features)

    def in_feature_order(names):
        return names == sorted(names, key=wide.columns.index)

    if given == "cont_col":
        assert set(chosen) <= set(continuous) and in_feature_order(continuous) and in_feature_order(categorical)
    else:  # the caller's list as given, the rest in the order of the feature names
        assert categorical == chosen and in_feature_order(continuous)
    assert not set(categorical) & set(continuous)
    assert set(categorical) | set(continuous) == set(WIDE_NAMES) | {"s", "p"}


# ------------------------------------------------------------------ events


@pytest.mark.parametrize("factory", list(CALLS))
def test_one_event_carrying_the_returned_dataset(frame, parts, announced, factory):
    dataset = CALLS[factory](frame, parts, label="y", prediction="p", name="made")
    assert type(dataset) is KINDS[factory]
    assert dataset.name == "made" and dataset.target_name == "y" and dataset.prediction_name == "p"
    assert_announced_once(announced, dataset)


@pytest.mark.parametrize(
    "factory, register",
    [(factory, False) for factory in CALLS] + [("simple dataset", 0), ("bias datasets", "")],
    ids=repr,
)
def test_no_event_when_registration_is_false(frame, parts, announced, factory, register):
    dataset = CALLS[factory](frame, parts, label="y", register_creation=register)
    assert type(dataset) is KINDS[factory]
    assert announced.events == []


def test_any_true_value_announces(frame, parts, announced):
    dataset = CALLS["simple datasets"](frame, parts, label="y", register_creation="yes")
    assert_announced_once(announced, dataset)


@pytest.mark.parametrize("factory", list(CALLS))
def test_no_event_when_build_fails(frame, announced, factory):
    empty = frame.filter(F.col("b") < 0)
    with pytest.raises(DatasetError, match=f"^{NO_DATA}$"):
        CALLS[factory](empty, (empty, empty, empty), label="y", cat_col=["a", "y"])
    assert announced.events == []


@pytest.mark.parametrize("module, factory", [(sdb, "simple dataset"), (bdb, "bias datasets")])
def test_the_event_goes_through_the_modules_binding(monkeypatch, frame, parts, announced, module, factory):
    seen = []
    monkeypatch.setattr(module, "handle_event", lambda *args: seen.append(args) or "dropped")
    dataset = CALLS[factory](frame, parts, label="y")
    assert seen == [(Events.DATASET_CREATED, dataset)]
    assert announced.events == []

    def refuse(event, payload):
        raise LookupError("host down")

    monkeypatch.setattr(module, "handle_event", refuse)
    with pytest.raises(LookupError, match="host down"):
        CALLS[factory](frame, parts, label="y")


@pytest.mark.parametrize("factory", list(CALLS))
def test_one_dataset_per_model_on_worker_threads(frame, parts, announced, factory):
    def build(model):
        assert SparkSession.getActiveSession() is None  # a pool's thread has no active session
        return CALLS[factory](frame, parts, label="y", prediction="p", name=model)

    models = ["first", "second", "third"]
    with ThreadPoolExecutor(max_workers=3) as pool:
        built = list(pool.map(build, models))
    assert [dataset.name for dataset in built] == models
    assert all(type(dataset) is KINDS[factory] and dataset.number_of_samples == 60 for dataset in built)
    assert sorted(id(payload) for _, payload in announced.events) == sorted(map(id, built))


def test_simple_dataset_defaults(frame, announced):
    dataset = SimpleSparkDatasetBuilder.dataset(frame)
    assert dataset.target_name == "z" and dataset.target_categorical is False
    assert dataset.number_of_testing_samples == 0
    expected = frame.randomSplit([0.8, 0.2, 0.0], 2)
    assert sorted(dataset._training_data.collect()) == sorted(expected[0].collect())
    assert sorted(dataset._validation_data.collect()) == sorted(expected[1].collect())
    assert dataset.number_of_samples == 60
    assert_announced_once(announced, dataset)


# ------------------------------------------------------------------ checks


def test_simple_dataset_checks_the_prediction_before_the_target(frame, announced):
    with pytest.raises(DatasetError, match=f"^{SAME}$"):
        SimpleSparkDatasetBuilder.dataset(frame, target=frame, label="y", prediction="y")
    assert announced.events == []


@pytest.mark.parametrize("target", ["frame", False, 0, ""], ids=repr)
def test_simple_dataset_refuses_any_target(frame, target):
    given = frame.filter(F.col("b") < 0) if target == "frame" else target
    with pytest.raises(ValueError) as raised:
        SimpleSparkDatasetBuilder.dataset(frame, target=given)
    assert str(raised.value) == "For a spark dataset the target should be in the same dataframe as the features"


@pytest.mark.parametrize(
    "targets, message",
    [
        ({"training_target": 0, "validation_target": 0, "testing_target": 0}, "training"),
        ({"validation_target": False, "testing_target": 1}, "validation"),
        ({"testing_target": ""}, "testing"),
    ],
)
def test_simple_datasets_checks_the_targets_first(frame, targets, message):
    with pytest.raises(ValueError) as raised:
        SimpleSparkDatasetBuilder.datasets(training_features=frame, label="y", prediction="y", **targets)
    assert str(raised.value) == f"For a spark dataset the {message} target should be in the same dataframe as the features"
    with pytest.raises(DatasetError, match=f"^{SAME}$"):
        SimpleSparkDatasetBuilder.datasets(training_features=frame, label="y", prediction="y")


@pytest.mark.parametrize("factory", list(CALLS))
def test_prediction_equal_to_the_label(frame, parts, jobs, factory):
    with jobs as counted:
        with pytest.raises(DatasetError, match=f"^{SAME}$"):
            CALLS[factory](frame, parts, label="p", prediction="p")
    assert counted.count == 0


@pytest.mark.parametrize("factory", list(CALLS))
def test_prediction_naming_the_default_target_is_refused(frame, parts, announced, factory):
    with pytest.raises(DatasetError, match=f"^{SAME}$"):
        CALLS[factory](frame, parts, prediction="z", cat_col=["a", "p", "s", "y"])
    assert announced.events == []


@pytest.mark.parametrize("factory", list(CALLS))
def test_prediction_without_a_label(frame, parts, factory):
    dataset = CALLS[factory](frame, parts, prediction="p", register_creation=False)
    assert dataset.target_name == "z" and dataset.prediction_name == "p"


@pytest.mark.parametrize("factory", ["bias dataset", "bias datasets"])
@pytest.mark.parametrize("bias_params", [None, BiasParams()], ids=["none", "no protected"])
def test_bias_factories_need_a_protected_feature(frame, parts, factory, bias_params):
    with pytest.raises(DatasetError, match=f"^{NO_PROTECTED}$"):
        CALLS[factory](frame, parts, label="y", bias_params=bias_params)


@pytest.mark.parametrize("factory", ["bias dataset", "bias datasets"])
def test_bias_params_without_protected_attribute(frame, parts, factory):
    with pytest.raises(AttributeError):
        CALLS[factory](frame, parts, label="y", bias_params=object())


@pytest.mark.parametrize("factory", ["bias dataset", "bias datasets"])
@pytest.mark.parametrize("remove, retained", [(True, False), (False, True), (0, True)], ids=repr)
def test_remove_protected_from_features(frame, parts, factory, remove, retained):
    dataset = CALLS[factory](frame, parts, label="y", remove_protected_from_features=remove, cat_col=["a", "p", "s"])
    assert dataset.protected_name == "s"
    assert ("s" in dataset.all_feature_names) is retained


# ----------------------------------------------------------- configuration


def test_configuration_supplies_a_left_out_label(frame, parts):
    with configured({"label": "y", "dataset": {"label": "a"}}):
        assert SimpleSparkDatasetBuilder.dataset(frame).target_name == "y"
        assert SimpleSparkDatasetBuilder.dataset(frame, label="s").target_name == "s"
        assert BiasSparkDatasetBuilder.dataset(frame, bias_params=PROTECTED).target_name == "y"
        assert SimpleSparkDatasetBuilder.datasets(training_features=parts[0]).target_name == "a"
        assert BiasSparkDatasetBuilder.datasets(parts[0], bias_params=PROTECTED, label="p").target_name == "p"


def test_configuration_supplies_bias_params(frame, parts):
    with configured({"bias_params": PROTECTED, "dataset": {"bias_params": BiasParams(protected="a")}}):
        assert BiasSparkDatasetBuilder.dataset(frame, label="y").protected_name == "s"
        assert BiasSparkDatasetBuilder.datasets(*parts, label="y").protected_name == "a"


def test_configuration_can_turn_the_event_off(frame, announced):
    with configured({"register_creation": False}):
        SimpleSparkDatasetBuilder.dataset(frame, label="y")
        assert announced.events == []
        dataset = SimpleSparkDatasetBuilder.dataset(frame, label="y", register_creation=True)
    assert_announced_once(announced, dataset)


# -------------------------------------------------------- calls and classes


def test_positional_orders(frame):
    simple = SimpleSparkDatasetBuilder.dataset(frame, None, "y", None, None, ["b", "z"], register_creation=False)
    assert simple.target_name == "y"
    assert sorted(simple.continuous_features) == ["b", "z"]
    bias = BiasSparkDatasetBuilder.dataset(frame, "y", None, None, None, (1.0, 0.0, 0.0), bias_params=PROTECTED,
                                           register_creation=False)
    assert bias.target_name == "y"
    assert bias.number_of_training_samples == 60


def test_an_inheriting_class_gets_what_the_named_class_builds(frame, parts):
    class Refusing(SimpleSparkDatasetBuilder):
        def build(self):
            raise AssertionError("not used")

    dataset = Refusing.dataset(frame, label="y", register_creation=False)
    assert type(dataset) is SimpleSparkDataset
    made = Refusing.datasets(training_features=parts[0], validation_features=parts[1], register_creation=False)
    assert type(made) is SimpleSparkDataset


def test_date_arguments_are_handed_on(session, announced):
    data = [(f"2024-02-{1 + i % 20:02d}", "uv"[i % 2], "01"[i % 3 == 0]) for i in range(30)]
    dated = session.createDataFrame(data, "d string, s string, y string")
    simple = SimpleSparkDatasetBuilder.dataset(dated, date_col=["d"], convert_date_cols=True, datetime_format="yyyy-MM-dd")
    assert simple.date_feature_names == ("d",)
    assert dict(simple._all_data.dtypes)["d"] == "timestamp"
    bias = BiasSparkDatasetBuilder.datasets(dated, date_col=["d"], convert_date_cols=True, bias_params=PROTECTED)
    assert dict(bias._training_data.dtypes)["d"] == "timestamp"
    assert len(announced.events) == 2


class StandIn:
    """Takes the place of a builder class in its module: records the factory call, builds a marker."""

    calls = []

    class Made:
        target_name = "y"

        def build(self):
            return "dataset"

    @classmethod
    def from_spark_dataframe(cls, *args, **kwargs):
        cls.calls.append(("from_spark_dataframe", args, kwargs))
        return cls.Made()

    @classmethod
    def from_split_spark_dataframes(cls, *args, **kwargs):
        cls.calls.append(("from_split_spark_dataframes", args, kwargs))
        return cls.Made()


HANDED_ON = {
    (SimpleSparkDatasetBuilder, "dataset"): (
        "from_spark_dataframe",
        ["spark_df", "target_feature", "prediction_feature", "cat_features", "cont_features", "id_features",
         "date_features", "splits", "random_seed", "convert_date_cols", "datetime_format", "dataset_name"],
    ),
    (SimpleSparkDatasetBuilder, "datasets"): (
        "from_split_spark_dataframes",
        ["training", "validation", "testing", "target_feature", "prediction_feature", "cat_features",
         "cont_features", "id_features", "date_features", "convert_date_cols", "datetime_format", "dataset_name"],
    ),
    (BiasSparkDatasetBuilder, "dataset"): (
        "from_spark_dataframe",
        ["spark_df", "splits", "target_feature", "predicted_feature", "cat_features", "cont_features", "id_features",
         "date_features", "random_seed", "protected_feature", "retain_protected_feature", "convert_date_cols",
         "datetime_format", "dataset_name"],
    ),
    (BiasSparkDatasetBuilder, "datasets"): (
        "from_split_spark_dataframes",
        ["training", "validation", "testing", "target_feature", "predicted_feature", "cat_features", "cont_features",
         "id_features", "date_features", "protected_feature", "retain_protected_feature", "convert_date_cols",
         "datetime_format", "dataset_name"],
    ),
}


@pytest.mark.parametrize("owner, factory", list(HANDED_ON), ids=lambda x: getattr(x, "__name__", x))
def test_every_argument_is_handed_on_by_keyword_in_order(monkeypatch, announced, owner, factory):
    module = sdb if owner is SimpleSparkDatasetBuilder else bdb
    monkeypatch.setattr(module, owner.__name__, StandIn)
    monkeypatch.setattr(StandIn, "calls", [])
    result = getattr(owner, factory)(**({"features": "frame"} if factory == "dataset" else {}))
    assert result == "dataset"
    method, keywords = HANDED_ON[(owner, factory)]
    ((called, args, kwargs),) = StandIn.calls
    assert called == method and args == ()
    assert list(kwargs) == keywords
    defaults = {p.name: p.default for p in inspect.signature(getattr(owner, factory)).parameters.values()}
    if factory == "dataset":
        assert kwargs["spark_df"] == "frame"
        assert kwargs["splits"] == defaults["train_valid_test_splits"] == (0.8, 0.2, 0.0)
        assert kwargs["random_seed"] == 2
    assert kwargs["dataset_name"] is None and kwargs["datetime_format"] == "" and kwargs["convert_date_cols"] is False
    if owner is BiasSparkDatasetBuilder:
        assert kwargs["protected_feature"] is None and kwargs["retain_protected_feature"] is False
    assert_announced_once(announced, result)
