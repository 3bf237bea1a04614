"""What both concrete datasets offer beyond the dataset base: filtering,
feature comparison and prediction caching, and the dataset package."""
import pytest
from pyspark.errors import AnalysisException, ParseException
from tovaq.datasets import DatasetSegment

from spark.datasets.bias_spark_dataset import BiasSparkPredictionCache
from spark.datasets.simple_spark_dataset import SimpleSparkPredictionCache
from support import COLUMNS, DATASET_CLASS, FEATURE, PROTECTED, ROWS, column_values, make_dataset

KINDS = ["simple", "bias"]
CACHE_CLASS = {"simple": SimpleSparkPredictionCache, "bias": BiasSparkPredictionCache}


def split_frames(dataset):
    return dataset._training_data, dataset._validation_data, dataset._testing_data


@pytest.fixture(params=KINDS)
def kind(request):
    return request.param


@pytest.fixture
def dataset(kind, splits):
    return make_dataset(kind, splits["training"], splits["validation"], splits["testing"], name="src")


# ---------------------------------------------------------------- filter


@pytest.mark.parametrize(
    "segment, expected",
    [
        (DatasetSegment.ALL, ([3, 4], [5, 6], [7, 8, 9])),
        (DatasetSegment.TRAINING, ([3, 4], [], [])),
        (DatasetSegment.VALIDATION, ([], [5, 6], [])),
        (DatasetSegment.TESTING, ([], [], [7, 8, 9])),
    ],
)
def test_filter_filters_the_chosen_splits(dataset, kind, segment, expected):
    derived = dataset.filter("x > 2", segment)
    assert type(derived) is DATASET_CLASS[kind]
    assert tuple(column_values(frame.select("x")) for frame in split_frames(derived)) == expected
    for frame in split_frames(derived):
        assert frame.columns == COLUMNS
    assert column_values(derived._all_data.select("x")) == sorted(sum(expected, []))


def test_filter_default_segment_is_all(dataset):
    derived = dataset.filter("x > 2")
    assert column_values(derived._all_data.select("x")) == [3, 4, 5, 6, 7, 8, 9]


@pytest.mark.parametrize("segment", ["all", None, 3])
def test_filter_refuses_a_foreign_segment(dataset, segment):
    with pytest.raises(ValueError) as caught:
        dataset.filter("x > 2", segment)
    assert str(caught.value) == "Expected training, validation or test data."


def test_filter_names_the_derived_dataset(dataset, kind):
    derived = dataset.filter("x > 2")
    assert derived.name == "src|x > 2"
    assert derived.filter(f"`{FEATURE}` = 'u'").name == f"src|x > 2|`{FEATURE}` = 'u'"
    assert derived.id != dataset.id


def test_filter_of_a_subclass_makes_the_module_class(splits, kind):
    class Derived(DATASET_CLASS[kind]):
        pass

    source = make_dataset(kind, splits["training"], cls=Derived)
    assert type(source.filter("x > 1")) is DATASET_CLASS[kind]


def test_filtered_dataset_has_zero_checksums_without_a_job(splits, kind, jobs):
    dataset = make_dataset(kind, splits["training"], splits["validation"], splits["testing"], is_algorithmic=False)
    with jobs as counted:
        derived = dataset.filter("x > 2")
    assert counted.count == 0
    zeros = "0" * 16
    assert derived.checksum == {"training_data": zeros, "validation_data": zeros, "testing_data": zeros}
    assert derived.overall_checksum == zeros
    assert dataset.overall_checksum != zeros


def test_filtered_dataset_shares_the_history_list(dataset):
    derived = dataset.filter("x > 2")
    assert derived.history is dataset.history
    derived.history.append(("filter", "x > 2", {}))
    assert dataset.history == [("filter", "x > 2", {})]
    assert derived.filter("x > 3").history is dataset.history


def test_filtered_dataset_keeps_the_predictions_and_the_features(dataset, kind):
    dataset.cache_predictions(dataset._validation_data, "pred", "")
    derived = dataset.filter("x > 2")
    assert derived.prediction_name == "pred"
    assert derived.has_predictions
    assert column_values(derived.prediction_validation) == ["y", "y"]
    assert derived.all_feature_names == dataset.all_feature_names
    assert derived.feature_names == dataset.feature_names
    assert derived.target_name == "target"
    assert derived.get_restricted_features() == dataset.get_restricted_features()
    assert derived.get_predictions_cache() is None
    assert dataset.get_predictions_cache() is not None
    assert derived._non_id_date_features == dataset._non_id_date_features
    if kind == "bias":
        assert derived.protected_name == PROTECTED


def test_filter_of_a_dataset_without_predictions(splits, kind):
    source = make_dataset(
        kind,
        splits["training"].drop("pred"),
        feature_names=["x", FEATURE, PROTECTED],
        categorical_features=[FEATURE, PROTECTED],
        prediction_name=None,
    )
    derived = source.filter("x > 1", DatasetSegment.TRAINING)
    assert derived.prediction_name is None
    assert derived.all_feature_names == source.all_feature_names
    assert column_values(derived._training_data.select("x")) == [2, 3, 4]


def test_filter_hands_the_empty_condition_to_the_engine(dataset):
    with pytest.raises(ParseException):
        dataset.filter("")
    assert dataset.filter("x > 0").name == "src|x > 0"


def test_filter_leaves_the_source_unchanged(dataset):
    dataset.checksum["training_data"] = "0123456789abcdef"
    checksum = dict(dataset.checksum)
    dataset.filter("x > 2", DatasetSegment.TESTING)
    assert dataset.checksum == checksum
    assert column_values(dataset._all_data.select("x")) == list(range(1, 10))
    assert dataset.name == "src"


# ---------------------------------------------------------- compare_feature


def frames_of(session, values, name=FEATURE):
    """A training split whose feature column holds the given values."""
    rows = [(i, value, "m", "y", "n") for i, value in enumerate(values)]
    return session.createDataFrame(rows, ["x", name, PROTECTED, "pred", "target"])


def test_compare_feature_with_different_counts_runs_no_comparison(session, kind, jobs):
    one = make_dataset(kind, frames_of(session, ["a", "b"]))
    other = make_dataset(kind, frames_of(session, ["a", "b", "b"]))
    assert (one.number_of_samples, other.number_of_samples) == (2, 3)
    with jobs as counted:
        assert one.compare_feature(other, FEATURE) is False
    assert counted.count == 0


@pytest.mark.parametrize(
    "mine, theirs, expected",
    [
        (["a", "b", "c"], ["c", "a", "b"], True),
        (["a", "a", "b"], ["a", "b", "b"], False),
        (["a", "a", "b"], ["b", "a", "a"], True),
        (["a", None, "b"], [None, "b", "a"], True),
        (["a", "b", "c"], ["a", "b", "d"], False),
    ],
)
def test_compare_feature_is_multiset_equality(session, kind, mine, theirs, expected):
    one = make_dataset(kind, frames_of(session, mine))
    other = make_dataset(kind, frames_of(session, theirs))
    assert one.compare_feature(other, FEATURE) is expected


def test_compare_feature_across_the_splits(splits, session, kind):
    one = make_dataset(kind, splits["training"], splits["validation"], splits["testing"])
    rows = ROWS["testing"] + ROWS["training"] + ROWS["validation"]
    other = make_dataset(kind, session.createDataFrame(rows[::-1], COLUMNS))
    assert one.compare_feature(other, FEATURE) is True
    assert one.compare_feature(other, "x") is True
    shifted = make_dataset(kind, session.createDataFrame([(r[0] + 1, *r[1:]) for r in rows], COLUMNS))
    assert one.compare_feature(shifted, "x") is False
    assert one.compare_feature(shifted, FEATURE) is True


def test_compare_feature_on_the_target(session, kind):
    def with_targets(targets):
        rows = [(i, "u", "m", "y", target) for i, target in enumerate(targets)]
        return make_dataset(kind, session.createDataFrame(rows, COLUMNS))

    assert with_targets(["y", "n", "n"]).compare_feature(with_targets(["n", "y", "n"]), "target") is True
    assert with_targets(["y", "y", "n"]).compare_feature(with_targets(["n", "y", "n"]), "target") is False


def test_compare_feature_of_an_unknown_column_fails_in_the_engine(dataset, kind, splits):
    other = make_dataset(kind, splits["training"], splits["validation"], splits["testing"])
    with pytest.raises(AnalysisException) as caught:
        dataset.compare_feature(other, "no such column")
    assert "no such column" in str(caught.value)


def test_compare_feature_takes_at_most_one_row_of_the_difference(session, kind, jobs):
    one = make_dataset(kind, frames_of(session, [f"v{i}" for i in range(40)]))
    other = make_dataset(kind, frames_of(session, [f"w{i}" for i in range(40)]))
    one.number_of_samples, other.number_of_samples
    key = "spark.sql.adaptive.enabled"
    before = session.conf.get(key)
    session.conf.set(key, "false")
    try:
        with jobs as counted:
            assert one.compare_feature(other, FEATURE) is False
    finally:
        session.conf.set(key, before)
    tracker = session.sparkContext.statusTracker()
    jobs_run = tracker.getJobIdsForGroup(counted._group)
    final_stages = [max(tracker.getJobInfo(job).stageIds) for job in jobs_run]
    tasks = sum(tracker.getStageInfo(stage).numTasks for stage in final_stages)
    # The difference has a row in every partition: collecting it would run a
    # task per shuffle partition, asking for one row runs one.
    assert tasks == 1


# ------------------------------------------------------------ prediction caching


def test_cache_predictions_creates_then_refills_one_cache(dataset, kind, session):
    assert dataset.get_predictions_cache() is None
    first = session.createDataFrame([("y", "y", "m"), ("n", "y", "f")], ["target", "pred", PROTECTED])
    assert dataset.cache_predictions(first, "pred", "") is None
    cache = dataset.get_predictions_cache()
    assert type(cache) is CACHE_CLASS[kind]
    assert cache.get_data() is first
    assert (cache.get_target(), cache.get_predicted()) == ("target", "pred")
    assert cache.get_protected() == (PROTECTED if kind == "bias" else None)

    second = session.createDataFrame([("y", 1), ("n", 0), ("y", 0)], ["target", "score"])
    dataset.cache_predictions(second, "score", "score = 0")
    assert dataset.get_predictions_cache() is cache
    assert cache.get_predicted() == "score"
    assert column_values(cache.get_data(), "target") == ["n", "y"]
    assert cache.get_data() is not second
    assert cache.get_data().is_cached


def test_cache_predictions_reads_the_target_name_not_the_prediction_name(dataset, session):
    predictions = session.createDataFrame([("y", "n")], ["target", "other"])
    dataset.cache_predictions(predictions, "other", "")
    assert dataset.get_predictions_cache().get_predicted() == "other"
    assert dataset.prediction_name == "pred"


def test_cache_predictions_with_a_bad_condition_keeps_no_cache(dataset, session):
    predictions = session.createDataFrame([("y", "n")], ["target", "pred"])
    with pytest.raises(AnalysisException):
        dataset.cache_predictions(predictions, "pred", "no_such_column > 1")
    assert dataset.get_predictions_cache() is None


# ------------------------------------------------------------ the packages


@pytest.mark.parametrize(
    "name",
    [
        "spark.datasets",
        "spark.datasets.base_spark_dataset",
        "spark.datasets.simple_spark_dataset",
        "spark.datasets.bias_spark_dataset",
    ],
)
def test_dataset_modules_import_first_in_a_fresh_interpreter(run, name):
    out = run(
        "import importlib, sys\n"
        f"m = importlib.import_module({name!r})\n"
        "d = sys.modules['spark.datasets']\n"
        "b = sys.modules['spark.datasets.bias_spark_dataset']\n"
        "s = sys.modules['spark.datasets.simple_spark_dataset']\n"
        "print(m.__name__, d.BiasSparkDataset is b.BiasSparkDataset, d.SimpleSparkDataset is s.SimpleSparkDataset)\n"
    )
    assert out.split() == [name, "True", "True"]
