"""The dataset base: construction, names, accessors, counts, segments, statistics and metric parameters."""
import datetime
import math
import statistics
import uuid
from concurrent.futures import ThreadPoolExecutor
from decimal import Decimal

import pytest

from spark.datasets import base_spark_dataset as base
from spark.datasets.base_spark_dataset import BaseSparkDatasetMixin
from pyspark.sql import SparkSession
from pyspark.sql import functions as F
from tovaq.datasets import DataBackend, DatasetSegment

from support import STRANGERS, WIDE_NAMES, NoSession, ansi, set_text

SCHEMA = "id string, day date, age int, colour string, score double, pred int, label int"
FEATURES = ["id", "day", "age", "colour", "score", "pred"]
D = datetime.date


def rows(*values):
    return [
        (f"r{i}", D(2024, 1, 1 + i), age, colour, score, pred, label)
        for i, (age, colour, score, pred, label) in enumerate(values)
    ]


TRAINING = rows((20, "red", 1.5, 1, 1), (35, "blue", 2.5, 0, 0), (50, "red", 3.5, 1, 0))
VALIDATION = rows((41, "green", 4.0, 1, 1), (29, "red", 0.5, 0, 0))
TESTING = rows((62, "blue", 7.0, 0, 1))


@pytest.fixture(scope="module")
def frames(session):
    return tuple(session.createDataFrame(data, SCHEMA) for data in (TRAINING, VALIDATION, TESTING))


def full_kwargs(frames, **changes):
    """A valid dataset of all three splits with id, date and prediction columns."""
    training, validation, testing = frames
    kwargs = dict(
        training_data=training,
        validation_data=validation,
        testing_data=testing,
        feature_names=list(FEATURES),
        # id and date names listed as categorical or continuous too: they stay id and date only
        categorical_features=["colour", "pred", "id"],
        continuous_features=["age", "score", "day"],
        id_features=["id"],
        date_features=["day"],
        target_name="label",
        prediction_name="pred",
    )
    kwargs.update(changes)
    return kwargs


@pytest.fixture(scope="module")
def ds(frames):
    return BaseSparkDatasetMixin(**full_kwargs(frames))


def values(frame):
    return sorted(tuple(row) for row in frame.collect())


def column_values(data, name):
    position = SCHEMA_NAMES.index(name)
    return sorted((row[position],) for row in data)


SCHEMA_NAMES = [part.split()[0] for part in SCHEMA.split(", ")]


# ---------------------------------------------------------------- the class


def test_numeric_type_names():
    assert BaseSparkDatasetMixin.spark_numeric_types == ["byte", "short", "integer", "long", "float", "double", "decimal"]


# ------------------------------------------------------------- construction

def other_columns(frame, **renames):
    for old, new in renames.items():
        frame = frame.withColumnRenamed(old, new)
    return frame


REFUSALS = [
    # (changes, message); frames named "T", "V", "E" are the splits with a column renamed
    (dict(feature_names=None, training_data=None, validation_data=None, testing_data=None), "No feature names specified."),
    (dict(training_data=None, validation_data=None, testing_data=None, target_name="nope"),
     "Expected training, validation or test data."),
    (dict(target_name="nope", categorical_features=["zz"]), "nope not in training data"),
    (dict(target_name=""), " not in training data"),
    (dict(validation_data=("label", "lbl"), prediction_name="nope"), "label not in validation data"),
    (dict(testing_data=("label", "lbl")), "label not in test data"),
    (dict(prediction_name="nope", categorical_features=["zz"]), "nope not in training data"),
    (dict(validation_data=("pred", "prd")), "pred not in validation data"),
    (dict(testing_data=("pred", "prd")), "pred not in test data"),
    (dict(categorical_features=["colour", "zz"], continuous_features=["yy"]), 'Categorical feature "zz" not present in features.'),
    (dict(continuous_features=["age", "score", "zz"], date_features=["yy"]), 'Continuous feature" zz" not present in features.'),
    (dict(date_features=["day", "zz"], id_features=["yy"]), 'Date feature" zz" not present in features.'),
    (dict(id_features=["id", "zz"]), 'ID feature" zz" not present in features.'),
    (dict(categorical_features=["colour", "pred", "age"], feature_names=FEATURES + ["extra"]),
     "Features ['age'] are bothcategorical and continuous."),
    (dict(categorical_features=["colour", "pred", "id"], continuous_features=["age", "score", "id"]),
     "Features ['id'] are bothcategorical and continuous."),
    (dict(continuous_features=["score"]), "Category of features {'age'} not specified."),
    (dict(feature_names=FEATURES + ["label"], categorical_features=["colour", "pred", "label"]),
     "Expecting 7 feature names but you provided 7."),
    (dict(feature_names=FEATURES[:-1], prediction_name=None, categorical_features=["colour"]),
     "Expecting 7 feature names but you provided 5."),
    (dict(validation_data="reordered", testing_data="wider"), "Expecting 7 features in validationdata but you provided 7."),
    (dict(testing_data="wider"), "Expecting 7 features in testdata but you provided 8."),
]


@pytest.mark.parametrize("changes,message", REFUSALS, ids=[m for _, m in REFUSALS])
def test_constructor_refusals_in_step_order(frames, changes, message):
    changes = dict(changes)
    for position, key in enumerate(("training_data", "validation_data", "testing_data")):
        change = changes.get(key, frames[position])
        if isinstance(change, tuple):
            changes[key] = frames[position].withColumnRenamed(*change)
        elif change == "reordered":
            changes[key] = frames[position].select(*reversed(frames[position].columns))
        elif change == "wider":
            changes[key] = frames[position].withColumn("more", frames[position]["age"])
    with pytest.raises(ValueError) as raised:
        BaseSparkDatasetMixin(**full_kwargs(frames, **changes))
    assert str(raised.value) == message
    assert type(raised.value) is ValueError


def test_a_split_that_is_no_frame_is_refused(frames):
    with pytest.raises(TypeError) as raised:
        BaseSparkDatasetMixin(**full_kwargs(frames, validation_data="not a frame"))
    assert str(raised.value) == "BaseSparkDatasetMixin: validation_data must be a pyspark.sql.DataFrame or None, not str"


def on_a_new_thread(work):
    """The result of `work()` run on a worker thread, where no Spark session is active."""

    def run():
        assert SparkSession.getActiveSession() is None
        return work()

    with ThreadPoolExecutor(max_workers=1) as pool:
        return pool.submit(run).result()


@pytest.mark.parametrize("where", ["worker thread", "no active session"])
def test_missing_splits_are_made_in_the_session_of_the_given_split(frames, monkeypatch, where):
    validation = frames[1]
    kwargs = full_kwargs(frames, training_data=None, testing_data=None)

    def build():
        return BaseSparkDatasetMixin(**kwargs)

    if where == "no active session":
        monkeypatch.setattr(base, "SparkSession", NoSession)
        data = build()
    else:
        data = on_a_new_thread(build)
    for made in (data._training_data, data._testing_data):
        assert made.sparkSession is validation.sparkSession
        assert made.schema == validation.schema and made.count() == 0
    assert data.empty_pred.sparkSession is validation.sparkSession and data.empty_pred.columns == []
    assert data._validation_data is validation and data.number_of_samples == len(VALIDATION)


def test_state_of_a_full_dataset(ds, frames):
    assert ds._feature_names == FEATURES
    assert sorted(ds._categorical_features) == ["colour", "pred"]
    assert sorted(ds._continuous_features) == ["age", "score"]
    assert ds._id_features == ["id"] and ds._date_features == ["day"]
    assert ds._non_id_date_features == ["age", "colour", "score", "pred"]
    assert ds._training_data is frames[0] and ds._validation_data is frames[1] and ds._testing_data is frames[2]
    assert ds._target_name == "label" and ds._prediction_name == "pred"
    assert ds._target_categorical is True and ds._prediction_categorical is True
    assert ds._overall_checksum == "" and ds._checksum == {}
    assert ds.empty_pred.columns == [] and ds.empty_pred.count() == 0


def test_names_kinds_and_flags(ds):
    assert ds.all_feature_names == ("id", "day", "age", "colour", "score")
    assert ds.feature_names == ("age", "colour", "score")
    assert sorted(ds.categorical_features) == ["colour", "pred"] and isinstance(ds.categorical_features, tuple)
    assert sorted(ds.continuous_features) == ["age", "score"]
    assert ds.id_feature_names == ("id",) and ds.date_feature_names == ("day",)
    assert (ds.number_of_features, ds.number_of_id_features, ds.number_of_date_features) == (3, 1, 1)
    assert ds.target_name == "label" and ds.prediction_name == "pred" and ds.has_predictions is True
    assert ds.get_restricted_features() == ("label", "pred")
    assert ds.target_categorical is True and ds.is_target_categorical() is True and ds.is_target_continuous() is False
    assert ds.is_categorical_feature("colour") and not ds.is_categorical_feature("age")
    assert ds.is_continuous_feature("age") and ds.is_id_feature("id") and ds.is_date_feature("day")
    assert not ds.is_id_feature("day") and not ds.is_date_feature("id")
    assert ds.data_backend is DataBackend.SPARK


def test_without_prediction_the_target_kind_stands_in(frames):
    data = BaseSparkDatasetMixin(
        **full_kwargs(frames, prediction_name=None, target_categorical=False, predictions_categorical=True)
    )
    assert data.has_predictions is False and data.get_restricted_features() == ("label",)
    assert data.prediction_categorical is False and data.target_categorical is False
    assert data.all_feature_names == tuple(FEATURES)
    for frame in (data.prediction, data.prediction_training, data.prediction_validation, data.prediction_testing):
        assert frame is data.empty_pred
    with_prediction = BaseSparkDatasetMixin(**full_kwargs(frames, target_categorical=False, predictions_categorical=False))
    assert with_prediction.prediction_categorical is False
    assert BaseSparkDatasetMixin(**full_kwargs(frames, target_categorical=False)).prediction_categorical is True


@pytest.mark.parametrize(
    "value,categorical,continuous",
    [
        (["colour", "label", "pred"], ["colour"], ["age", "score", "pred"]),
        ([], [], ["age", "colour", "score", "pred"]),
        (("age", "age", "score"), ["age", "score"], ["colour", "pred"]),
    ],
)
def test_categorical_setter(frames, value, categorical, continuous):
    data = BaseSparkDatasetMixin(**full_kwargs(frames))
    data.categorical_features = value
    assert sorted(data.categorical_features) == categorical
    assert list(data.continuous_features) == continuous
    assert data.is_continuous_feature("pred") is ("pred" in continuous)


def test_continuous_setter_is_the_twin(frames):
    data = BaseSparkDatasetMixin(**full_kwargs(frames))
    data.continuous_features = ["age", "pred"]
    assert sorted(data.continuous_features) == ["age"]
    assert list(data.categorical_features) == ["colour", "score", "pred"]


@pytest.mark.parametrize("setter", ["categorical_features", "continuous_features"])
def test_setters_refuse_unknown_names_before_any_change(frames, setter):
    data = BaseSparkDatasetMixin(**full_kwargs(frames))
    before = (data.categorical_features, data.continuous_features)
    with pytest.raises(ValueError) as raised:
        setattr(data, setter, ["colour", "age", "weight"])
    assert str(raised.value) == "Feature(s) {'weight'} not in dataset features."
    assert (data.categorical_features, data.continuous_features) == before


@pytest.fixture(scope="module")
def wide(session):
    """Twelve int features in an order that no set of their names keeps, and a label."""
    names = WIDE_NAMES + ["label"]
    return session.createDataFrame([tuple(range(len(names)))], ", ".join(f"`{n}` int" for n in names))


def wide_dataset(wide, **lists):
    return BaseSparkDatasetMixin(training_data=wide, feature_names=WIDE_NAMES, target_name="label", **lists)


def test_feature_lists_keep_the_order_given(wide):
    names = WIDE_NAMES
    # Id and date names leave the lists; repeats go; the rest keep the caller's order.
    data = wide_dataset(wide, categorical_features=names[5::-1] + [names[4]], continuous_features=names[:5:-1],
                        id_features=[names[2]], date_features=[names[7]])
    assert data.categorical_features == tuple(names[5:2:-1] + names[1::-1])
    assert data.continuous_features == tuple(names[:7:-1] + [names[6]])
    # A setter keeps the order given and rebuilds the other list in the order of the feature names.
    data.categorical_features = names[9:7:-1] + names[6:3:-1] + [names[9]]
    assert data.categorical_features == tuple(names[9:7:-1] + names[6:3:-1])
    assert data.continuous_features == tuple(names[:2] + names[3:4] + names[10:])
    data.continuous_features = names[11:9:-1]
    assert data.continuous_features == tuple(names[11:9:-1])
    assert data.categorical_features == tuple(names[:2] + names[3:7] + names[8:10])


def test_messages_show_names_in_the_order_given(wide):
    names = WIDE_NAMES
    data = wide_dataset(wide, continuous_features=names)
    for setter in ("categorical_features", "continuous_features"):
        with pytest.raises(ValueError) as raised:
            setattr(data, setter, names[:2] + STRANGERS)
        assert str(raised.value) == f"Feature(s) {set_text(STRANGERS)} not in dataset features."
    refusals = [
        (dict(categorical_features=names[:1] + STRANGERS), f'Categorical feature "{STRANGERS[0]}" not present in features.'),
        (dict(categorical_features=names[:9], continuous_features=names[11:2:-1]),
         f"Features {names[3:9]} are bothcategorical and continuous."),
        (dict(continuous_features=names[:2]), f"Category of features {set_text(names[2:])} not specified."),
    ]
    for lists, message in refusals:
        with pytest.raises(ValueError) as raised:
            wide_dataset(wide, **lists)
        assert str(raised.value) == message


def test_setter_hands_its_lists_to_the_host(frames, monkeypatch):
    data = BaseSparkDatasetMixin(**full_kwargs(frames))
    calls = []
    monkeypatch.setattr(base, "ensure_mutual_exclusion", lambda first, others: calls.append((first, others)))
    data.categorical_features = ["colour", "id"]
    [(first, others)] = calls
    assert first is data._categorical_features and sorted(first) == ["colour", "id"]
    assert others[0] is data._id_features and others[1] is data._date_features and len(others) == 2


def test_is_numerical(session):
    frame = session.sql(
        "select 1 as i, cast(1 as bigint) as l, cast(1 as float) as f, 1d as d, cast(1 as decimal(5,2)) as m,"
        " cast(1 as tinyint) as b, cast(1 as smallint) as s, 'x' as t, true as flag, timestamp'2024-01-01' as ts, 0 as y"
    )
    names = frame.columns[:-1]
    data = BaseSparkDatasetMixin(training_data=frame, feature_names=names, categorical_features=names)
    assert [data.is_numerical(name) for name in names] == [True] * 7 + [False] * 3
    assert data.is_numerical("nope") is None
    twice = session.sql("select 'x' as a, 1 as a, 0 as y")
    assert BaseSparkDatasetMixin(training_data=twice, feature_names=["a", "a"], categorical_features=["a"]).is_numerical("a") is False


# --------------------------------------------------------- accessors, counts


def test_frame_accessors(ds):
    expected = {
        "features": ["age", "colour", "score", "pred"],
        "id_features": ["id"],
        "date_features": ["day"],
        "target": ["label"],
        "prediction": ["pred"],
    }
    for stem, names in expected.items():
        for suffix in ("", "_training", "_validation", "_testing"):
            assert getattr(ds, stem + suffix).columns == names, stem + suffix
    assert ds.all_features.columns == ["id", "day", "age", "colour", "score"]
    assert values(ds.target_training) == [(0,), (0,), (1,)]
    assert values(ds.features_validation) == [(29, "red", 0.5, 0), (41, "green", 4.0, 1)]
    assert values(ds.prediction_testing) == [(0,)]
    assert values(ds.id_features) == [(f"r{i}",) for i in (0, 0, 0, 1, 1, 2)]


def test_counts_and_the_memo(frames, jobs):
    ds = BaseSparkDatasetMixin(**full_kwargs(frames))
    names = ["number_of_samples", "number_of_training_samples", "number_of_validation_samples", "number_of_testing_samples"]
    for name, expected in zip(names, (6, 3, 2, 1)):
        before = jobs.count
        with jobs:
            assert getattr(ds, name) == expected
        first = jobs.count
        with jobs:
            assert getattr(ds, name) == expected
        # the engine may split one count into several jobs (one per query stage)
        assert first > before and jobs.count == first, name
        assert getattr(BaseSparkDatasetMixin, name).fget.cache_info().maxsize == 128


def test_memo_keys_on_the_object_and_the_arguments_as_passed(frames):
    first = BaseSparkDatasetMixin(**full_kwargs(frames))
    second = BaseSparkDatasetMixin(**full_kwargs(frames))
    positional = first.get_segment_data("age", DatasetSegment.TRAINING)
    assert first.get_segment_data("age", DatasetSegment.TRAINING) is positional
    keyword = first.get_segment_data(name="age", dataset_segment=DatasetSegment.TRAINING)
    assert keyword is not positional and first.get_segment_data(name="age", dataset_segment=DatasetSegment.TRAINING) is keyword
    assert second.get_segment_data("age", DatasetSegment.TRAINING) is not positional
    hits = BaseSparkDatasetMixin.filter_count.cache_info().hits
    assert first.filter_count("age > 30") == first.filter_count("age > 30") == 4
    assert BaseSparkDatasetMixin.filter_count.cache_info().hits == hits + 1
    assert BaseSparkDatasetMixin.get_segment_data.cache_info().maxsize == 128


def test_feature_with_and_without_a_mask(ds):
    assert values(ds.feature("age")) == [(20,), (29,), (35,), (41,), (50,), (62,)]
    assert values(ds.feature("age", "age > 40")) == [(41,), (50,), (62,)]
    assert values(ds.feature_training("colour", mask="score > 2")) == [("blue",), ("red",)]
    assert values(ds.feature_validation("age", "")) == [(29,), (41,)]
    assert values(ds.feature_testing("age", "age < 0")) == []


@pytest.mark.parametrize("name,mask", [("age", "age >>> 1"), ("nope", "age > 1"), ("age", "nope > 1")])
def test_feature_mask_errors(ds, name, mask):
    with pytest.raises(ValueError) as raised:
        ds.feature(name, mask)
    assert str(raised.value) == f'Problem with mask "{mask}" for feature "{name}"'
    with pytest.raises(Exception) as engine:
        ds.feature_training(name, mask)
    assert not isinstance(engine.value, ValueError)


def test_feature_without_mask_gives_the_engine_error(ds):
    with pytest.raises(Exception) as raised:
        ds.feature("nope")
    assert not isinstance(raised.value, ValueError)


def test_identity_values(frames):
    history = [("made", "by test", {})]
    data = BaseSparkDatasetMixin(**full_kwargs(frames, history=history))
    assert data.history is history
    history.append(("later", "", {}))
    assert data.history[-1] == ("later", "", {})
    assert data.name == data.id and len(data.id) == 36 and uuid.UUID(data.id).version == 4
    assert BaseSparkDatasetMixin(**full_kwargs(frames)).id != data.id
    assert BaseSparkDatasetMixin(**full_kwargs(frames, name="")).name == ""
    assert BaseSparkDatasetMixin(**full_kwargs(frames, name="mine")).name == "mine"
    data.checksum["training_data"] = "x"
    assert data._checksum == {"training_data": "x"} and data.overall_checksum == ""
    assert BaseSparkDatasetMixin(**full_kwargs(frames)).history == []


def test_to_dataframe(ds):
    frame = ds.to_dataframe()
    assert list(frame.columns) == SCHEMA_NAMES and sorted(frame["age"]) == [20, 29, 35, 41, 50, 62]


def test_only_a_validation_frame(frames):
    validation = frames[1]
    data = BaseSparkDatasetMixin(validation_data=validation, feature_names=FEATURES, categorical_features=FEATURES)
    assert data.target_name == "label"
    assert data._training_data.columns == validation.columns and data._training_data.schema == validation.schema
    assert data.number_of_training_samples == 0 and data.number_of_testing_samples == 0
    assert values(data._all_data) == values(validation)


@pytest.mark.parametrize("empty", ["limit", "where"])
def test_validation_frame_without_partitions(frames, empty):
    validation = frames[1].limit(0) if empty == "limit" else frames[1].where("false")
    data = BaseSparkDatasetMixin(**full_kwargs(frames, validation_data=validation))
    assert data._all_data.rdd.getNumPartitions() >= 1
    assert data.number_of_samples == 4 and data.number_of_validation_samples == 0
    assert values(data._all_data) == sorted(values(frames[0]) + values(frames[2]))


def test_combined_data_is_coalesced_and_persisted(ds, frames):
    assert ds._all_data.rdd.getNumPartitions() == max(frame.rdd.getNumPartitions() for frame in frames)
    assert ds._all_data.is_cached


def ranged_split(session, start, rows, partitions):
    """Rows start ... start + rows - 1 in `partitions` partitions, made without a shuffle."""
    ids = session.range(start, start + rows, 1, partitions)
    return ids.select(F.col("id").alias("x"), (F.col("id") % 3).alias("label"))


@pytest.mark.parametrize(
    "partitions, coalesced_validation, combined",
    [
        ((4, 1, 3), False, 4),  # a validation split in one partition, as one file gives it
        ((2, 5, 1), True, 2),  # a validation frame of 5 partitions coalesced to one
        ((1, 5, 2), False, 5),
        ((1, 1, 6), False, 6),
        ((1, 1, 1), False, 1),
    ],
)
def test_combined_data_keeps_the_partitions_of_the_largest_split(session, capsys, partitions, coalesced_validation,
                                                                 combined):
    splits = [ranged_split(session, 1000 * i, 30 + i, n) for i, n in enumerate(partitions)]
    if coalesced_validation:
        splits[1] = splits[1].coalesce(1)
    data = BaseSparkDatasetMixin(training_data=splits[0], validation_data=splits[1], testing_data=splits[2],
                                 feature_names=["x"], continuous_features=["x"])
    assert data._all_data.rdd.getNumPartitions() == combined
    # Coalesced, never shuffled: the plan has no exchange of rows.
    data._all_data.explain()
    plan = capsys.readouterr().out
    assert f"Coalesce {combined}" in plan and "Exchange" not in plan
    assert values(data._all_data) == sorted(values(splits[0]) + values(splits[1]) + values(splits[2]))
    assert data.number_of_samples == sum(split.count() for split in splits)


@pytest.mark.parametrize(
    "feature_names,kinds,non_id_date",
    [
        ([], {}, []),
        (["p", "q"], dict(categorical_features=["p"], id_features=["q"]), ["p"]),
        (["a", "a"], dict(categorical_features=["a"]), ["a", "a"]),
    ],
)
def test_feature_names_are_counted_not_matched(session, feature_names, kinds, non_id_date):
    frame = session.createDataFrame([(1, 2, 3)], "x int, z int, y int").select(*(["x", "z"][: len(feature_names)] + ["y"]))
    data = BaseSparkDatasetMixin(training_data=frame, feature_names=feature_names, **kinds)
    assert data.target_name == "y" and data._non_id_date_features == non_id_date


def test_constructor_runs_no_engine_job(frames, jobs):
    with jobs as counted:
        BaseSparkDatasetMixin(**full_kwargs(frames))
        BaseSparkDatasetMixin(validation_data=frames[1], feature_names=FEATURES, categorical_features=FEATURES)
    assert counted.count == 0


# ------------------------------------------------------------------ segments

SEGMENTS = [
    (DatasetSegment.ALL, TRAINING + VALIDATION + TESTING),
    (DatasetSegment.TRAINING, TRAINING),
    (DatasetSegment.VALIDATION, VALIDATION),
    (DatasetSegment.TESTING, TESTING),
    ("none of them", TRAINING + VALIDATION + TESTING),
]


@pytest.mark.parametrize("segment,data", SEGMENTS, ids=[str(s) for s, _ in SEGMENTS])
@pytest.mark.parametrize("name", ["age", "label", "pred"])
def test_segment_routing(ds, segment, data, name):
    assert values(ds.get_segment_data(name, segment)) == column_values(data, name)
    masked = [row for row in data if row[4] > 2]
    frame = ds.get_segment_data(name=name, dataset_segment=segment, mask="score > 2")
    assert frame.columns == [name] and values(frame) == column_values(masked, name)
    assert ds.filter_count("", segment) == len(data)
    assert ds.filter_count(condition="score > 2", dataset_segment=segment) == len(masked)
    assert ds.filter_count("score > 100", segment) == 0


def test_target_without_mask_is_the_segment_target_frame(ds):
    assert ds.get_segment_data("label", DatasetSegment.TRAINING).columns == ["label"]
    assert values(ds.get_segment_data("label", DatasetSegment.VALIDATION, "")) == values(ds.target_validation)


def test_masked_feature_of_all_data_gives_the_feature_error(ds):
    with pytest.raises(ValueError, match='^Problem with mask "nope > 1" for feature "age"$'):
        ds.get_segment_data("age", DatasetSegment.ALL, "nope > 1")


# ---------------------------------------------------------------- statistics


def one_column(session, training, validation=(), testing=(), kind="double"):
    schema = f"v {kind}, y int"
    make = lambda data: session.createDataFrame([(value, 0) for value in data], schema)
    return BaseSparkDatasetMixin(
        training_data=make(training),
        validation_data=make(validation),
        testing_data=make(testing),
        feature_names=["v"],
        continuous_features=["v"],
    )


@pytest.mark.parametrize(
    "data,kind,identical",
    [([3, 3, 3], "int", True), ([3, None], "int", False), ([None, None], "int", True), ([], "int", False), (["a", "b"], "string", False)],
)
def test_all_identical(session, data, kind, identical):
    assert one_column(session, data, kind=kind).all_identical("v") is identical


def test_summaries(session):
    data = one_column(session, [4.0, 1.0, 3.0, 2.0, None], [10.0], [None], kind="double")
    assert (data.feature_min("v"), data.feature_max("v")) == (1.0, 10.0)
    assert data.feature_min("v", DatasetSegment.TRAINING, "v > 1") == 2.0
    assert data.mean("v", DatasetSegment.TRAINING) == 2.5
    assert data.median("v", DatasetSegment.TRAINING) == 2.0
    assert data.median(name="v", dataset_segment=DatasetSegment.VALIDATION) == 10.0
    assert data.quantiles("v", [0.25, 0.5, 0.75], DatasetSegment.TRAINING) == [1.0, 2.0, 3.0]
    assert data.quantiles("v", [0.75, 0.25], DatasetSegment.TRAINING) == [3.0, 1.0]


def test_summaries_without_values(session):
    data = one_column(session, [1.0], [], [None], kind="double")
    for segment in (DatasetSegment.VALIDATION, DatasetSegment.TESTING):
        assert data.feature_min("v", segment) is None and data.feature_max("v", segment) is None
        assert data.mean("v", segment) is None
        assert math.isnan(data.median("v", segment))
        assert data.quantiles("v", [0.25, 0.5, 0.75], segment) is None
    assert data.feature_combined_std(data, "v", DatasetSegment.VALIDATION) is None
    assert data.mean("v", DatasetSegment.ALL, "v > 5") is None


D38 = "decimal(38,18)"  # the type the engine gives Python decimals


@pytest.mark.parametrize(
    "values, kind",
    [
        # sums past 1e20, the most that the engine's sum of a decimal(38,18) holds
        ([Decimal("60000000000000000000.5"), Decimal("70000000000000000000.25"), Decimal("-1.000000000000000001"), None],
         D38),
        # a mean of 1e16 or more, past the engine's decimal(38,22) mean
        ([Decimal("1e17"), Decimal("1e17"), Decimal("3e17")], D38),
        ([Decimal(10**37), Decimal(9 * 10**37), None], "decimal(38,0)"),
        ([Decimal("-99999999999999999999.999999999999999999")] * 3, D38),
    ],
)
@pytest.mark.parametrize("enabled", [False, True])
def test_mean_of_wide_decimals(session, values, kind, enabled):
    data = one_column(session, values, kind=kind)
    present = [v for v in values if v is not None]
    with ansi(session, enabled):
        mean = data.mean("v")
    assert mean == pytest.approx(float(sum(present) / len(present)), rel=1e-15)


@pytest.mark.parametrize("enabled", [False, True])
def test_mean_of_decimals_that_the_engine_holds_stays_exact(session, enabled):
    data = one_column(session, [Decimal("0.000000000000000001"), Decimal("0.000000000000000002"), None], kind=D38)
    short = one_column(session, [Decimal("1.25"), Decimal("2.50")], [None], kind="decimal(5,2)")
    with ansi(session, enabled):
        assert data.mean("v") == Decimal("0.0000000000000000015") and type(data.mean("v")) is Decimal
        assert short.mean("v") == Decimal("1.875") and type(short.mean("v")) is Decimal
        assert short.mean("v", DatasetSegment.VALIDATION) is None
        assert one_column(session, [None], kind=D38).mean("v") is None


def test_combined_standard_deviation(session):
    mine = one_column(session, [1.0, 2.0], [100.0])
    theirs = one_column(session, [3.0, 4.0])
    assert mine.feature_combined_std(theirs, "v", DatasetSegment.TRAINING) == pytest.approx(statistics.stdev([1, 2, 3, 4]))
    assert mine.feature_combined_std(theirs, "v", DatasetSegment.TRAINING) == pytest.approx(1.2909944)
    assert mine.feature_combined_std(mine, "v", DatasetSegment.ALL, "v < 50") == pytest.approx(statistics.stdev([1, 2, 1, 2]))


def test_combined_standard_deviation_refuses_another_backend(session):
    class PandasDataset:
        data_backend = DataBackend.PANDAS

        def get_segment_data(self, **kwargs):
            raise AssertionError("no frame is requested")

    with pytest.raises(ValueError, match="^Incompatible dataset backends$"):
        one_column(session, [1.0]).feature_combined_std(PandasDataset(), "v")


@pytest.mark.parametrize(
    "data,kind,categories",
    [
        (["b", "a", "b", "c"], "string", ("a", "b", "c")),
        (["b", None, "a", None], "string", ("a", "b")),
        ([2.0, float("nan"), None, 1.0, float("nan")], "double", (1.0, 2.0)),
        ([None], "int", ()),
        ([], "int", ()),
    ],
)
def test_feature_categories(session, data, kind, categories):
    assert one_column(session, data, kind=kind).get_feature_categories("v") == categories


def test_statistics_ask_the_dataset_for_segment_data_by_keyword(session):
    calls = []

    class Recording(BaseSparkDatasetMixin):
        def get_segment_data(self, *args, **kwargs):
            calls.append((args, kwargs))
            return super().get_segment_data(**kwargs)

    frame = session.createDataFrame([(1.0, 0), (3.0, 1)], "v double, y int")
    data = Recording(training_data=frame, feature_names=["v"], continuous_features=["v"])
    assert data.mean("v", DatasetSegment.TRAINING, "v > 0") == 2.0
    data.feature_min("v"), data.feature_max("v"), data.median("v"), data.quantiles("v", [0.5])
    data.get_feature_categories("v"), data.all_identical("v"), data.feature_combined_std(data, "v")
    expected = {"name": "v", "dataset_segment": DatasetSegment.ALL, "mask": ""}
    assert calls[0] == ((), {"name": "v", "dataset_segment": DatasetSegment.TRAINING, "mask": "v > 0"})
    assert calls[1:] == [((), expected)] * 8


# --------------------------------------------------------- metric parameters


def test_metric_parameters(ds, frames):
    frame, prediction, target, protected = ds.get_metric_calculation_params()
    assert (prediction, target, protected) == ("pred", "label", None)
    assert frame.columns == ["age", "colour", "score", "pred", "label"]
    assert values(frame) == values(frames[1].select("age", "colour", "score", "pred", "label"))
    filtered, *_ = ds.get_metric_calculation_params("age > 30")
    assert values(filtered) == [(41, "green", 4.0, 1, 1)]
    assert ds._non_id_date_features == ["age", "colour", "score", "pred"]


def test_metric_parameters_name_each_column_once(frames):
    repeated = ["id", "age", "day", "colour", "age", "pred"]
    data = BaseSparkDatasetMixin(
        **full_kwargs(frames, feature_names=repeated, categorical_features=["colour", "pred"], continuous_features=["age"])
    )
    frame, *_ = data.get_metric_calculation_params()
    assert frame.columns == ["age", "colour", "pred", "label"]
    assert data._non_id_date_features == ["age", "colour", "age", "pred"]


def test_metric_parameters_without_prediction(frames):
    data = BaseSparkDatasetMixin(**full_kwargs(frames, prediction_name=None))
    frame, prediction, target, protected = data.get_metric_calculation_params(condition="")
    assert frame.columns == ["age", "colour", "score", "pred", "label"]
    assert (prediction, target, protected) == (None, "label", None)


# ------------------------------------------------------------ awkward names

ODD = ["a.b", "c d", "e`f", "t.t"]


@pytest.fixture(scope="module")
def odd(session):
    frame = session.createDataFrame([(1, 2.0, "x", 0), (2, 4.0, "y", 1), (3, 6.0, "x", 1)], "i int, f double, s string, t int")
    frame = frame.toDF(*ODD)
    return BaseSparkDatasetMixin(
        training_data=frame,
        validation_data=frame,
        feature_names=ODD[:3],
        id_features=["a.b"],
        continuous_features=["c d"],
        categorical_features=["e`f"],
        prediction_name="e`f",
    )


def test_awkward_column_names(odd):
    assert odd.target_name == "t.t"
    assert odd.features.columns == ["c d", "e`f"] and odd.id_features.columns == ["a.b"]
    assert odd.all_features.columns == ["a.b", "c d"] and odd.target.columns == ["t.t"]
    assert odd.prediction_training.columns == ["e`f"]
    assert values(odd.feature("c d", "`a.b` > 1")) == [(4.0,), (4.0,), (6.0,), (6.0,)]
    assert values(odd.get_segment_data("t.t", DatasetSegment.TRAINING, "`a.b` > 2")) == [(1,)]
    assert odd.feature_min("c d") == 2.0 and odd.feature_max("a.b") == 3 and odd.mean("c d") == 4.0
    assert odd.median("c d") == 4.0 and odd.quantiles("c d", [0.0, 1.0]) == [2.0, 6.0]
    assert odd.get_feature_categories("e`f") == ("x", "y") and odd.all_identical("t.t") is False
    assert odd.feature_combined_std(odd, "a.b", DatasetSegment.TRAINING) == pytest.approx(statistics.stdev([1, 2, 3] * 2))
    assert odd.filter_count("`e``f` = 'x'", DatasetSegment.VALIDATION) == 2
    assert odd.is_numerical("c d") is True and odd.is_numerical("e`f") is False
    frame, prediction, target, _ = odd.get_metric_calculation_params("`t.t` = 1")
    assert frame.columns == ["c d", "e`f", "t.t"] and (prediction, target) == ("e`f", "t.t")
    assert values(frame) == [(4.0, "y", 1), (6.0, "x", 1)]
