"""The simple dataset builder: state, mutators, splits, feature kinds, build() and its two factories."""
import datetime
from concurrent.futures import ThreadPoolExecutor

import pytest
from pyspark.sql import SparkSession
from pyspark.sql import functions as F

from spark.datasets import BiasSparkDataset, SimpleSparkDataset
from spark.datasets.builders import BiasSparkDatasetBuilder, SimpleSparkDatasetBuilder
from spark.datasets.builders import simple_dataset_builder as sdb
from spark.datasets.builders.simple_dataset_builder import DatasetError
from support import STRANGERS, WIDE_NAMES, NoSession, set_text

STATE = [
    ("feature_data", None),
    ("name", ""),
    ("training_data", None),
    ("validation_data", None),
    ("test_data", None),
    ("feature_names", []),
    ("categorical_features", []),
    ("continuous_features", []),
    ("date_features", []),
    ("id_features", []),
    ("target_name", ""),
    ("prediction_name", None),
    ("target_categorical", True),
    ("splits", ()),
]
KIND_LISTS = ["categorical_features", "continuous_features", "date_features", "id_features"]
NO_DATA = "No training, test or validation data provided."


def rows_of(frame):
    return sorted(tuple(row) for row in frame.collect())


def builder_with_features(*names):
    return SimpleSparkDatasetBuilder().add_feature_names(list(names))


class Recorder:
    """Stands in for a dataset class: records the keywords of each construction."""

    def __init__(self):
        self.calls = []

    def __call__(self, *args, **kwargs):
        assert not args
        self.calls.append(kwargs)
        return ("dataset", len(self.calls))


@pytest.fixture
def recorded(monkeypatch):
    recorder = Recorder()
    monkeypatch.setattr(sdb, "SimpleSparkDataset", recorder)
    return recorder


@pytest.fixture(scope="module")
def mixed(session):
    """Columns a (int), b (double), c (string), p (int prediction), y (string target); with 60 rows the
    column-type guess takes only the strings as categorical."""
    data = [(i % 3, i / 7.0, "xyz"[i % 3], i % 2, "no" if i % 4 else "yes") for i in range(60)]
    return session.createDataFrame(data, "a int, b double, c string, p int, y string")


@pytest.fixture(scope="module")
def numbered(session):
    """200 rows with a unique id, for checking splits."""
    return session.range(200).select(F.col("id").cast("int").alias("id"), (F.col("id") * 0.5).alias("x"),
                                     (F.col("id") % 2).cast("string").alias("y"))


# ------------------------------------------------------------------ state


def test_new_builder_state():
    builder = SimpleSparkDatasetBuilder()
    assert list(vars(builder)) == [name for name, _ in STATE]
    for name, value in STATE:
        assert getattr(builder, name) == value and type(getattr(builder, name)) is type(value), name
    lists = [builder.feature_names] + [getattr(builder, name) for name in KIND_LISTS]
    assert len({id(each) for each in lists}) == 5
    with pytest.raises(AttributeError):
        builder.random_seed


def test_reset_gives_new_lists_and_keeps_the_seed(mixed):
    builder = builder_with_features("a", "b", "c")
    builder.add_name("n").add_target_name("y").add_prediction_name("p").add_feature_data(mixed)
    builder.add_train_test_valid_splits((2, 1, 1), 7).add_categorical_features(["a"]).add_id_features(["c"])
    builder.set_continuous_target()
    categorical, names = builder.categorical_features, builder.feature_names
    assert builder.reset() is builder
    assert categorical == ["a"] and names == ["a", "b", "c"]
    for name, value in STATE:
        assert getattr(builder, name) == value, name
    assert builder.categorical_features is not categorical
    assert builder.random_seed == 7


def test_init_runs_the_reset_of_a_subclass():
    class Marked(SimpleSparkDatasetBuilder):
        def reset(self):
            super().reset()
            self.marked = True
            return self

    assert Marked().marked is True


@pytest.mark.parametrize(
    "method, attribute",
    [
        ("add_name", "name"),
        ("add_target_name", "target_name"),
        ("add_prediction_name", "prediction_name"),
        ("add_feature_names", "feature_names"),
        ("add_feature_training_data", "training_data"),
        ("add_feature_validation_data", "validation_data"),
        ("add_feature_test_data", "test_data"),
        ("add_feature_data", "feature_data"),
    ],
)
def test_setters_store_the_object_itself_and_return_the_builder(method, attribute):
    builder = SimpleSparkDatasetBuilder()
    value = object()
    assert getattr(builder, method)(value) is builder
    assert getattr(builder, attribute) is value


@pytest.mark.parametrize("method, categorical", [("set_categorical_target", True), ("set_continuous_target", False)])
def test_target_kind_setters(method, categorical):
    builder = SimpleSparkDatasetBuilder()
    builder.target_categorical = "unset"
    assert getattr(builder, method)() is builder
    assert builder.target_categorical is categorical


@pytest.mark.parametrize("method", ["add_continuous_features", "add_categorical_features", "add_id_features", "add_date_features"])
def test_feature_kind_methods_return_the_builder_and_keep_their_lists(method):
    builder = builder_with_features("a", "b")
    before = [getattr(builder, name) for name in KIND_LISTS]
    assert getattr(builder, method)(["a"]) is builder
    assert [getattr(builder, name) for name in KIND_LISTS] == before
    assert all(now is then for now, then in zip((getattr(builder, name) for name in KIND_LISTS), before))


# ------------------------------------------------------------------ splits

SUM_ONE = [(0.6, 0.2, 0.2), (0.8, 0.2, 0.0), (0.5, 0.25, 0.25), [0.5, 0.25, 0.25]]


@pytest.mark.parametrize("fractions", SUM_ONE, ids=repr)
def test_fractions_summing_to_one_are_kept_as_given(fractions):
    builder = SimpleSparkDatasetBuilder()
    builder.add_train_test_valid_splits(fractions, 5)
    assert builder.splits is fractions
    assert builder.random_seed == 5


def test_split_defaults():
    builder = SimpleSparkDatasetBuilder().add_train_test_valid_splits()
    assert builder.splits == (0.6, 0.2, 0.2) and type(builder.splits) is tuple
    assert builder.random_seed == 2


@pytest.mark.parametrize(
    "fractions, expected",
    [
        ((2, 1, 1), (0.5, 0.25, 0.25)),
        ([1, 1, 2], (0.25, 0.25, 0.5)),
        # the interpreter's sum: 0.9999999999999999 before Python 3.12; from 3.12 on, sum adds floats with
        # compensation and gives 1.0, so the fractions stay as given
        ((0.7, 0.2, 0.1), (0.7000000000000001, 0.20000000000000004, 0.10000000000000002)
         if sum((0.7, 0.2, 0.1)) != 1.0 else (0.7, 0.2, 0.1)),
        ([], ()),
        ((0.5, 0.5, 0.5, 0.5), (0.25, 0.25, 0.25, 0.25)),
    ],
    ids=repr,
)
def test_fractions_are_scaled_to_sum_to_one(fractions, expected):
    builder = SimpleSparkDatasetBuilder().add_train_test_valid_splits(fractions)
    assert type(builder.splits) is tuple
    assert builder.splits == expected


@pytest.mark.parametrize("fractions, error", [((0, 0, 0), ZeroDivisionError), ((0.5, "x", 0.5), TypeError)])
def test_bad_fractions_leave_the_old_splits_and_seed(fractions, error):
    builder = SimpleSparkDatasetBuilder().add_train_test_valid_splits((2, 1, 1), 9)
    with pytest.raises(error):
        builder.add_train_test_valid_splits(fractions, 3)
    assert builder.splits == (0.5, 0.25, 0.25) and builder.random_seed == 9


# ------------------------------------------------------------ feature kinds


@pytest.mark.parametrize("method", ["add_continuous_features", "add_categorical_features", "add_id_features", "add_date_features"])
def test_feature_kinds_refuse_names_outside_the_feature_names(method):
    builder = builder_with_features("a", "b")
    builder.add_categorical_features(["a"])
    state = {name: list(getattr(builder, name)) for name in KIND_LISTS}
    with pytest.raises(DatasetError) as raised:
        getattr(builder, method)(["b", "zz"])
    assert str(raised.value) == "The features {'zz'} are not in the set"
    assert type(raised.value) is DatasetError
    assert {name: getattr(builder, name) for name in KIND_LISTS} == state


@pytest.mark.parametrize("method", ["add_continuous_features", "add_categorical_features", "add_id_features", "add_date_features"])
def test_before_feature_names_only_an_empty_list_passes(method):
    builder = SimpleSparkDatasetBuilder()
    with pytest.raises(DatasetError, match=r"^The features \{'a'\} are not in the set$"):
        getattr(builder, method)(["a"])
    attribute = method[len("add_"):]
    getattr(builder, attribute).append("old")
    getattr(builder, method)([])
    assert getattr(builder, attribute) == []


def test_duplicates_stay_in_categorical_and_go_from_continuous():
    builder = builder_with_features("a", "b")
    builder.add_categorical_features(["a", "a"])
    assert builder.categorical_features == ["a", "a"]
    assert builder.continuous_features == ["b"]
    builder.add_continuous_features(["a", "a"])
    assert builder.continuous_features == ["a"]
    assert builder.categorical_features == ["b"]


def test_categorical_and_continuous_rebuild_each_other():
    builder = builder_with_features("a", "b", "c", "d")
    builder.add_categorical_features(["a"])
    assert sorted(builder.continuous_features) == ["b", "c", "d"]
    builder.add_continuous_features(["b"])
    assert builder.continuous_features == ["b"]
    assert sorted(builder.categorical_features) == ["a", "c", "d"]
    assert not set(builder.categorical_features) & set(builder.continuous_features)


def test_id_and_date_names_leave_the_other_lists_and_the_complement():
    builder = builder_with_features("a", "b", "c", "d")
    builder.add_categorical_features(["a", "b"])
    builder.add_id_features(["a"]).add_date_features(["c"])
    assert builder.id_features == ["a"] and builder.date_features == ["c"]
    assert builder.categorical_features == ["b"]
    assert "c" not in builder.continuous_features
    builder.add_categorical_features(["b"])
    assert builder.continuous_features == ["d"]


def test_a_held_list_sees_later_changes():
    builder = builder_with_features("a", "b")
    held = builder.continuous_features
    builder.add_categorical_features(["a"])
    assert held == ["b"]


def test_feature_kinds_take_any_collection():
    builder = builder_with_features("a", "b", "c")
    builder.add_categorical_features(("c", "a"))
    assert builder.categorical_features == ["c", "a"]
    builder.add_continuous_features({"b"})
    assert builder.continuous_features == ["b"]


def test_lists_made_from_distinct_names_keep_an_order_of_their_own():
    # The names given, or for a complement the feature names, whatever order a set of them has.
    names = WIDE_NAMES
    builder = builder_with_features(*names)
    chosen = names[7:2:-1] + [names[5]]
    builder.add_continuous_features(chosen)
    assert builder.continuous_features == names[7:2:-1]
    assert builder.categorical_features == names[:3] + names[8:]
    builder.add_id_features([names[0], names[9]])
    builder.add_categorical_features(names[1:3] + names[10:])
    assert builder.categorical_features == names[1:3] + names[10:]
    assert builder.continuous_features == names[3:9]


@pytest.mark.parametrize("method", ["add_continuous_features", "add_categorical_features", "add_id_features", "add_date_features"])
def test_names_outside_the_feature_names_are_shown_in_the_order_given(method):
    builder = builder_with_features(*WIDE_NAMES)
    with pytest.raises(DatasetError) as raised:
        getattr(builder, method)(WIDE_NAMES[:2] + STRANGERS + STRANGERS[:1])
    assert str(raised.value) == f"The features {set_text(STRANGERS)} are not in the set"


# ------------------------------------------------------------------- build


def test_new_builder_build_refuses_without_a_job(jobs):
    with jobs as counted:
        with pytest.raises(DatasetError, match=f"^{NO_DATA}$"):
            SimpleSparkDatasetBuilder().build()
    assert counted.count == 0


def test_feature_data_without_splits_is_not_split(numbered):
    builder = SimpleSparkDatasetBuilder().add_feature_data(numbered)
    with pytest.raises(DatasetError, match=f"^{NO_DATA}$"):
        builder.build()
    assert builder.training_data is None


def test_build_hands_the_builder_state_to_the_dataset(recorded, numbered):
    builder = builder_with_features("id", "x").add_feature_training_data(numbered)
    builder.add_categorical_features(["id"])
    assert builder.build() == ("dataset", 1)
    (kwargs,) = recorded.calls
    assert list(kwargs) == [
        "training_data", "validation_data", "testing_data", "feature_names", "categorical_features",
        "continuous_features", "id_features", "date_features", "target_name", "prediction_name",
        "target_categorical", "name",
    ]
    attributes = dict(kwargs, test_data=kwargs["testing_data"])
    del attributes["testing_data"]
    for name, value in attributes.items():
        assert value is getattr(builder, name), name
    assert kwargs["name"] == "" and kwargs["target_name"] == "" and kwargs["prediction_name"] is None
    assert kwargs["validation_data"] is None


def test_build_splits_at_random_into_disjoint_frames(numbered):
    builder = (
        builder_with_features("id", "x")
        .add_target_name("y")
        .add_feature_data(numbered)
        .add_train_test_valid_splits((0.6, 0.2, 0.2), 4)
        .add_continuous_features(["id", "x"])
    )
    first = builder.build()
    parts = [builder.training_data, builder.validation_data, builder.test_data]
    assert isinstance(first, SimpleSparkDataset)
    assert [first._training_data, first._validation_data, first._testing_data] == parts
    ids = [{row.id for row in part.collect()} for part in parts]
    assert all(ids)
    assert sum(len(each) for each in ids) == 200
    assert set().union(*ids) == set(range(200))
    second = builder.build()
    assert [{row.id for row in part.collect()} for part in (second._training_data, second._validation_data, second._testing_data)] == ids


def test_split_replaces_frames_given_before(recorded, numbered, session):
    given = session.createDataFrame([(1, 1.0, "1")], numbered.schema)
    builder = SimpleSparkDatasetBuilder().add_feature_data(numbered).add_train_test_valid_splits()
    builder.add_feature_training_data(given).add_feature_validation_data(given).add_feature_test_data(given)
    builder.build()
    assert all(part is not given for part in (builder.training_data, builder.validation_data, builder.test_data))
    assert sum(part.count() for part in (builder.training_data, builder.validation_data, builder.test_data)) == 200


@pytest.mark.parametrize(
    "fractions, message",
    [((0.5, 0.5), "not enough values to unpack (expected 3, got 2)"), ((1, 1, 1, 1), "too many values to unpack (expected 3)")],
)
def test_split_into_other_than_three_frames(recorded, numbered, session, fractions, message):
    given = session.createDataFrame([(1, 1.0, "1")], numbered.schema)
    builder = SimpleSparkDatasetBuilder().add_feature_data(numbered).add_train_test_valid_splits(fractions)
    builder.add_feature_training_data(given)
    with pytest.raises(ValueError) as raised:
        builder.build()
    assert str(raised.value) == message
    assert builder.training_data is given and builder.validation_data is None and builder.test_data is None
    assert recorded.calls == []


def jobs_of(jobs, action):
    """The number of Spark jobs that `action()` runs."""
    before = jobs.count
    with jobs:
        action()
    return jobs.count - before


def test_emptiness_stops_at_the_first_frame_with_rows(recorded, numbered, jobs):
    empty = numbered.filter(F.col("id") < 0)
    one_count = jobs_of(jobs, numbered.count)
    two_counts = jobs_of(jobs, lambda: (empty.count(), numbered.count()))
    builder = SimpleSparkDatasetBuilder().add_feature_validation_data(empty).add_feature_test_data(numbered)
    assert jobs_of(jobs, builder.build) == two_counts > one_count > 0
    builder.add_feature_training_data(numbered)
    assert jobs_of(jobs, builder.build) == one_count
    assert len(recorded.calls) == 2


def test_only_empty_frames_are_refused(numbered):
    empty = numbered.filter(F.col("id") < 0)
    builder = SimpleSparkDatasetBuilder().add_feature_training_data(empty).add_feature_test_data(empty)
    with pytest.raises(DatasetError, match=f"^{NO_DATA}$"):
        builder.build()


def test_build_passes_the_dataset_constructor_errors(numbered):
    builder = builder_with_features("id").add_target_name("y").add_feature_training_data(numbered)
    builder.add_continuous_features(["id"])
    with pytest.raises(ValueError, match="^Expecting 3 feature names but you provided 1.$"):
        builder.build()


# ------------------------------------------------------ one-frame factory


def test_one_frame_defaults(mixed):
    builder = SimpleSparkDatasetBuilder.from_spark_dataframe(mixed)
    assert type(builder) is SimpleSparkDatasetBuilder
    assert builder.target_name == "y" and builder.feature_names == ["a", "b", "c", "p"]
    assert builder.feature_data is mixed
    assert builder.splits == (0.6, 0.2, 0.2) and builder.random_seed == 2
    assert builder.categorical_features == ["c"]
    assert sorted(builder.continuous_features) == ["a", "b", "p"]
    assert builder.target_categorical is True
    assert builder.prediction_name is None and builder.name == ""
    assert builder.training_data is None


@pytest.mark.parametrize("target", [None, ""])
def test_a_false_target_is_the_last_column(session, target):
    frame = session.createDataFrame([("u", 1.5, "v")], "a string, b double, y string")
    builder = SimpleSparkDatasetBuilder.from_spark_dataframe(frame, target_feature=target, cat_features=["a", "y"])
    assert builder.target_name == "y" and builder.feature_names == ["a", "b"]


def test_a_missing_target_is_refused_without_a_job(mixed, jobs):
    with jobs as counted:
        with pytest.raises(DatasetError) as raised:
            SimpleSparkDatasetBuilder.from_spark_dataframe(mixed, target_feature="z")
    assert str(raised.value) == "Target feature z not present in dataframe."
    assert counted.count == 0


@pytest.fixture(scope="module")
def double_target(session):
    """Columns a (string), b (double), p (int prediction), y (double target)."""
    data = [("uvw"[i % 3], i * 1.0, i % 2, i / 3.0) for i in range(50)]
    return session.createDataFrame(data, "a string, b double, p int, y double")


def test_categorical_list_naming_the_target(double_target, jobs):
    given = ["y", "a"]
    with jobs as counted:
        builder = SimpleSparkDatasetBuilder.from_spark_dataframe(double_target, cat_features=given)
    assert counted.count == 0
    assert given == ["y", "a"]
    assert builder.categorical_features == ["a"]
    assert builder.target_categorical is True
    assert sorted(builder.continuous_features) == ["b", "p"]


@pytest.mark.parametrize("target, categorical", [("y", False), ("a", True)])
def test_categorical_list_without_the_target_guesses_the_target(double_target, target, categorical):
    builder = SimpleSparkDatasetBuilder.from_spark_dataframe(
        double_target, target_feature=target, cat_features=["p"], cont_features=["p", "a", "b", "y"]
    )
    assert builder.categorical_features == ["p"]
    assert builder.target_categorical is categorical


def test_continuous_list_makes_the_rest_categorical(mixed):
    builder = SimpleSparkDatasetBuilder.from_spark_dataframe(mixed, cont_features=["b", "c"])
    assert sorted(builder.categorical_features) == ["a", "p"]
    assert sorted(builder.continuous_features) == ["b", "c"]
    assert builder.target_categorical is True


@pytest.mark.parametrize("target, categorical", [("y", False), ("a", True), ("p", False)])
def test_neither_list_guesses_everything(double_target, target, categorical):
    builder = SimpleSparkDatasetBuilder.from_spark_dataframe(double_target, target_feature=target)
    assert builder.target_categorical is categorical
    assert builder.categorical_features == ([] if target == "a" else ["a"])
    assert sorted(builder.continuous_features) == sorted({"a", "b", "p", "y"} - {target, "a"})


@pytest.mark.parametrize("rows, categorical", [(2000, False), (2001, True)])
def test_guess_threshold_on_an_integral_target(session, rows, categorical):
    frame = session.range(rows).select(F.col("id").alias("x"), (F.col("id") % 2).alias("y"))
    builder = SimpleSparkDatasetBuilder.from_spark_dataframe(frame, cont_features=["x"])
    assert builder.target_categorical is categorical


def test_id_and_date_lists(mixed):
    kept = SimpleSparkDatasetBuilder.from_spark_dataframe(mixed, cat_features=["c", "a", "c"])
    assert kept.categorical_features == ["c", "a", "c"]
    assert kept.id_features == [] and kept.date_features == []

    ids = []
    cleaned = SimpleSparkDatasetBuilder.from_spark_dataframe(mixed, cat_features=["c", "a", "c"], id_features=ids)
    assert cleaned.categorical_features == ["a", "c"]
    assert cleaned.id_features is not ids and cleaned.id_features == []

    split = SimpleSparkDatasetBuilder.from_spark_dataframe(mixed, id_features=["a"], date_features=["c"])
    assert split.id_features == ["a"] and split.date_features == ["c"]
    assert split.categorical_features == []
    assert sorted(split.continuous_features) == ["b", "p"]


def test_a_target_listed_as_id_is_refused(mixed):
    with pytest.raises(DatasetError, match=r"^The features \{'y'\} are not in the set$"):
        SimpleSparkDatasetBuilder.from_spark_dataframe(mixed, id_features=["y"])


def test_prediction_and_name(mixed):
    builder = SimpleSparkDatasetBuilder.from_spark_dataframe(
        mixed, prediction_feature="p", dataset_name="mine", splits=(2, 1, 1), random_seed=11
    )
    assert builder.prediction_name == "p" and "p" in builder.feature_names
    assert builder.name == "mine"
    assert builder.splits == (0.5, 0.25, 0.25) and builder.random_seed == 11


def test_one_frame_build(mixed):
    dataset = SimpleSparkDatasetBuilder.from_spark_dataframe(mixed, prediction_feature="p", dataset_name="mine").build()
    assert dataset.name == "mine" and dataset.prediction_name == "p" and dataset.target_name == "y"
    assert dataset.number_of_samples == 60


SAME = "The prediction column cannot be the same as the target/label column"
PREDICTION_AS_TARGET = {
    "simple one frame, default target": lambda one, split: SimpleSparkDatasetBuilder.from_spark_dataframe(
        one, prediction_feature="y", cat_features=["c", "y"]),
    "simple one frame, named target": lambda one, split: SimpleSparkDatasetBuilder.from_spark_dataframe(
        one, target_feature="p", prediction_feature="p", cat_features=["c", "p"]),
    "simple split frames": lambda one, split: SimpleSparkDatasetBuilder.from_split_spark_dataframes(
        *split, prediction_feature="y", cat_features=["a", "y"]),
    "bias one frame": lambda one, split: BiasSparkDatasetBuilder.from_spark_dataframe(
        one, predicted_feature="y", cat_features=["c", "y"], protected_feature="c"),
    "bias split frames": lambda one, split: BiasSparkDatasetBuilder.from_split_spark_dataframes(
        *split, predicted_feature="y", cat_features=["a", "y"], protected_feature="a"),
}


@pytest.mark.parametrize("factory", list(PREDICTION_AS_TARGET))
def test_build_refuses_a_prediction_that_is_the_target(mixed, splits3, jobs, factory):
    builder = PREDICTION_AS_TARGET[factory](mixed, splits3)
    assert builder.prediction_name == builder.target_name
    with jobs as counted:
        with pytest.raises(DatasetError) as raised:
            builder.build()
    assert str(raised.value) == SAME
    assert counted.count == 0


# ------------------------------------------------------------------ dates

DAYS = [("03/01/2024", 1, "a"), ("15/02/2024", 2, "b")]


@pytest.fixture(scope="module")
def dated(session):
    return session.createDataFrame(DAYS, "d string, n int, y string")


def test_date_conversion_with_a_pattern(dated):
    builder = SimpleSparkDatasetBuilder.from_spark_dataframe(
        dated, date_features=["d"], convert_date_cols=True, datetime_format="dd/MM/yyyy", cat_features=["y"]
    )
    frame = builder.feature_data
    assert frame.columns == ["d", "n", "y"]
    assert dict(frame.dtypes)["d"] == "timestamp"
    assert [row.d for row in frame.orderBy("n").collect()] == [datetime.datetime(2024, 1, 3), datetime.datetime(2024, 2, 15)]
    assert builder.date_features == ["d"]


def test_date_conversion_without_a_pattern(session):
    frame = session.createDataFrame([("2024-01-03 10:00:00", "a")], "d string, y string")
    converted = SimpleSparkDatasetBuilder.convert_date_columns(frame, ["d", "absent"], True)
    assert converted.dtypes == [("d", "timestamp"), ("y", "string")]
    assert converted.first().d == datetime.datetime(2024, 1, 3, 10)


@pytest.mark.parametrize("date_features, convert", [(None, True), (["d"], False), (["other"], True)])
def test_no_conversion_returns_the_very_frame(dated, date_features, convert):
    assert SimpleSparkDatasetBuilder.convert_date_columns(dated, date_features, convert) is dated


@pytest.mark.parametrize("date_features, convert", [(None, True), (["d"], False)])
def test_the_one_frame_factory_converts_only_when_asked_with_dates(dated, date_features, convert):
    builder = SimpleSparkDatasetBuilder.from_spark_dataframe(
        dated, date_features=date_features, convert_date_cols=convert, cat_features=["y"]
    )
    assert builder.feature_data is dated


def test_convert_date_columns_through_an_instance(dated):
    converted = SimpleSparkDatasetBuilder().convert_date_columns(dated, ["d"], True, "dd/MM/yyyy")
    assert dict(converted.dtypes)["d"] == "timestamp"


# ---------------------------------------------------- split-frames factory


@pytest.fixture(scope="module")
def splits3(session):
    """Training, validation and testing frames with columns a, b (double), p (prediction) and y, all but b strings."""

    def frame(start, count):
        data = [("uvw"[i % 3], i / 3.0, "01"[i % 2], "01"[i % 4 == 0]) for i in range(start, start + count)]
        return session.createDataFrame(data, "a string, b double, p string, y string")

    return frame(0, 30), frame(30, 10), frame(40, 10)


def frame_of(session, columns, row=None):
    return session.createDataFrame([tuple(row or range(len(columns)))], columns)


SPLIT_CHECKS = [
    ({"training": ["a", "a", "y"], "validation": ["a", "a", "y"]}, None, "Duplicate columns in training dataframe."),
    ({"validation": ["a", "a", "y"], "testing": ["a", "a", "y"]}, None, "Duplicate columns in validation dataframe."),
    ({"training": ["a", "b", "y"], "validation": ["a", "y"], "testing": ["a", "a", "y"]}, None,
     "Validation dataframe contains columns not in training dataframe"),
    ({"training": ["a", "b", "y"], "testing": ["a", "a", "y"]}, None, "Duplicate columns in testing dataframe."),
    ({"training": ["a", "b", "y"], "testing": ["a", "b", "c", "y"]}, None,
     "Testing dataframe contains columns not in training dataframe"),
    ({"training": ["a", "b", "y"], "validation": ["a", "b", "y"]}, "z", "Target feature z not present in dataframe."),
    ({"training": ["a", "b", "y"]}, "", "Target feature  not present in dataframe."),
    ({"training": ["a", "b"], "validation": ["a", "z"]}, "z", "Target feature z not present in dataframe."),
]


@pytest.mark.parametrize("columns, target, message", SPLIT_CHECKS)
def test_split_frame_checks_in_order(session, jobs, columns, target, message):
    frames = {name: frame_of(session, names) for name, names in columns.items()}
    with jobs as counted:
        with pytest.raises(DatasetError) as raised:
            SimpleSparkDatasetBuilder.from_split_spark_dataframes(**frames, target_feature=target)
    assert str(raised.value) == message
    assert counted.count == 0


def test_column_count_only_is_compared(session):
    training, validation = frame_of(session, ["a", "b", "y"], ("x", "u", "v")), frame_of(session, ["a", "c", "y"], ("x", "u", "v"))
    builder = SimpleSparkDatasetBuilder.from_split_spark_dataframes(training, validation, cat_features=["a", "b"])
    assert builder.validation_data is validation and builder.feature_names == ["a", "b"]


def test_frames_that_cannot_be_united_reach_the_engine(session):
    with pytest.raises(Exception) as raised:
        SimpleSparkDatasetBuilder.from_split_spark_dataframes(
            validation=frame_of(session, ["a", "y"]), testing=frame_of(session, ["a", "b", "y"])
        )
    assert not isinstance(raised.value, DatasetError)


def test_missing_frames_are_filled_with_the_first_schema(splits3):
    training, validation, _ = splits3
    builder = SimpleSparkDatasetBuilder.from_split_spark_dataframes(training, validation)
    assert builder.training_data is training and builder.validation_data is validation
    assert builder.test_data.schema == training.schema and builder.test_data.count() == 0
    assert builder.target_name == "y" and builder.feature_names == ["a", "b", "p"]
    assert builder.splits == () and builder.feature_data is None

    only = SimpleSparkDatasetBuilder.from_split_spark_dataframes(validation=validation)
    assert only.validation_data is validation
    for frame in (only.training_data, only.test_data):
        assert frame.schema == validation.schema and frame.count() == 0
    assert only.target_name == "y"


def test_no_frame_at_all_is_a_dataset_error():
    with pytest.raises(DatasetError, match=f"^{NO_DATA}$"):
        SimpleSparkDatasetBuilder.from_split_spark_dataframes(target_feature="y")


def test_a_missing_frame_without_a_session(monkeypatch, splits3):
    training, validation, testing = splits3
    monkeypatch.setattr(sdb, "SparkSession", NoSession)
    builder = SimpleSparkDatasetBuilder.from_split_spark_dataframes(training, validation)
    assert builder.test_data.sparkSession is training.sparkSession
    assert builder.test_data.schema == training.schema and builder.test_data.count() == 0
    assert builder.build().number_of_samples == 40
    builder = SimpleSparkDatasetBuilder.from_split_spark_dataframes(training, validation, testing, cat_features=["a", "y"])
    assert builder.test_data is testing


def test_no_frame_and_no_session_is_still_a_dataset_error(monkeypatch):
    monkeypatch.setattr(sdb, "SparkSession", NoSession)
    with pytest.raises(DatasetError, match=f"^{NO_DATA}$"):
        SimpleSparkDatasetBuilder.from_split_spark_dataframes(target_feature="y")


@pytest.mark.parametrize("builder_class, dataset_class", [(SimpleSparkDatasetBuilder, SimpleSparkDataset),
                                                           (BiasSparkDatasetBuilder, BiasSparkDataset)])
def test_split_frames_datasets_built_on_worker_threads(splits3, builder_class, dataset_class):
    training, validation, _ = splits3
    options = dict(protected_feature="a") if builder_class is BiasSparkDatasetBuilder else {}

    def build(model):
        assert SparkSession.getActiveSession() is None  # a pool's thread has no active session
        builder = builder_class.from_split_spark_dataframes(training, validation, dataset_name=model, **options)
        return builder.build()

    models = ["first", "second", "third", "fourth"]
    with ThreadPoolExecutor(max_workers=4) as pool:
        built = list(pool.map(build, models))
    assert [dataset.name for dataset in built] == models
    for dataset in built:
        assert type(dataset) is dataset_class
        assert (dataset.number_of_training_samples, dataset.number_of_validation_samples) == (30, 10)
        assert dataset.number_of_testing_samples == 0
        assert dataset._testing_data.sparkSession is training.sparkSession


def test_split_frames_prediction_is_left_out_of_derived_lists(splits3):
    builder = SimpleSparkDatasetBuilder.from_split_spark_dataframes(*splits3, prediction_feature="p")
    assert builder.feature_names == ["a", "b", "p"]
    assert builder.prediction_name == "p"
    assert builder.categorical_features == ["a"]
    assert sorted(builder.continuous_features) == ["b", "p"]
    assert builder.target_categorical is True
    dataset = builder.build()
    assert dataset.prediction_name == "p" and dataset.number_of_samples == 50

    listed = SimpleSparkDatasetBuilder.from_split_spark_dataframes(*splits3, prediction_feature="p", cat_features=["a", "p"])
    assert listed.categorical_features == ["a", "p"]

    continuous = SimpleSparkDatasetBuilder.from_split_spark_dataframes(*splits3, prediction_feature="p", cont_features=["b"])
    assert continuous.categorical_features == ["a"]
    assert sorted(continuous.continuous_features) == ["b", "p"]


def test_split_frames_target_listed_as_categorical(splits3, jobs):
    given = ["y", "a"]
    with jobs as counted:
        builder = SimpleSparkDatasetBuilder.from_split_spark_dataframes(*splits3, target_feature="y", cat_features=given)
    assert counted.count == 0
    assert builder.categorical_features == ["a"] and given == ["y", "a"]
    assert builder.target_categorical is True


def test_split_frames_continuous_target_and_lists(splits3):
    builder = SimpleSparkDatasetBuilder.from_split_spark_dataframes(
        *splits3, target_feature="b", id_features=[], cat_features=["y", "a", "y"], dataset_name="parts"
    )
    assert builder.target_categorical is False
    assert builder.categorical_features == ["a", "y"]
    assert builder.feature_names == ["a", "p", "y"]
    assert builder.name == "parts"


def test_split_frames_date_conversion_of_all_three(session):
    schema = "d string, y string"
    frames = [session.createDataFrame([(day, "a")], schema) for day in ("01/02/2024", "02/02/2024", "03/02/2024")]
    builder = SimpleSparkDatasetBuilder.from_split_spark_dataframes(
        *frames, date_features=["d"], convert_date_cols=True, datetime_format="dd/MM/yyyy", cat_features=["y"]
    )
    converted = [builder.training_data, builder.validation_data, builder.test_data]
    assert [frame.first().d for frame in converted] == [datetime.datetime(2024, 2, day) for day in (1, 2, 3)]
    assert builder.date_features == ["d"]
    plain = SimpleSparkDatasetBuilder.from_split_spark_dataframes(*frames, convert_date_cols=True, cat_features=["y"])
    assert [plain.training_data, plain.validation_data, plain.test_data] == frames


# --------------------------------------------------------- frames without rows


def test_factories_on_frames_without_rows_leave_the_refusal_to_build(session):
    empty = session.createDataFrame([], "a int, b decimal(5,2), y int")
    one = SimpleSparkDatasetBuilder.from_spark_dataframe(empty)
    assert one.target_categorical is False
    with pytest.raises(DatasetError, match=f"^{NO_DATA}$"):
        one.build()
    split = SimpleSparkDatasetBuilder.from_split_spark_dataframes(empty, empty)
    with pytest.raises(DatasetError, match=f"^{NO_DATA}$"):
        split.build()


# ------------------------------------------------------------ quoted names

ODD = ["a.b", "c d", "e`f", "d.t", "y.z"]


@pytest.fixture(scope="module")
def odd(session):
    data = [("pq"[i % 2], i * 0.5, "uv"[i % 2], f"2024-01-{1 + i % 9:02d}", "no" if i % 3 else "yes") for i in range(40)]
    return session.createDataFrame(data, ODD)


def test_odd_column_names_work_in_both_factories(odd):
    builder = SimpleSparkDatasetBuilder.from_spark_dataframe(
        odd, date_features=["d.t"], convert_date_cols=True, datetime_format="yyyy-MM-dd"
    )
    assert builder.target_name == "y.z" and builder.target_categorical is True
    assert builder.categorical_features == ["a.b", "e`f"]
    assert builder.continuous_features == ["c d"]
    assert builder.feature_data.columns == ODD
    assert dict(builder.feature_data.dtypes)["d.t"] == "timestamp"
    assert builder.build().number_of_samples == 40

    training, validation = odd.randomSplit([0.5, 0.5], 1)
    split = SimpleSparkDatasetBuilder.from_split_spark_dataframes(
        training, validation, date_features=["d.t"], convert_date_cols=True, prediction_feature="a.b"
    )
    assert split.categorical_features == ["e`f"] and split.prediction_name == "a.b"
    assert dict(split.test_data.dtypes)["d.t"] == "timestamp"
    assert split.build().number_of_samples == 40
