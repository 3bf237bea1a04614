"""The bias dataset: construction, the protected column, metric parameters and segment data."""
import pytest
from pyspark.errors import AnalysisException, ParseException
from tovaq.datasets import BiasDataset, DatasetSegment

from spark.datasets.base_spark_dataset import BaseSparkDatasetMixin
from spark.datasets.bias_spark_dataset import BiasSparkDataset
from spark.datasets.simple_spark_dataset import SimpleSparkDataset
from support import COLUMNS, FEATURE, PROTECTED, ROWS, column_values, make_dataset


def quoted(name):
    return "`" + name.replace("`", "``") + "`"


SPLIT_VALUES = {name: sorted(row[2] for row in rows) for name, rows in ROWS.items()}
ALL_VALUES = sorted(sum(SPLIT_VALUES.values(), []))


def bias(splits, **options):
    return make_dataset("bias", splits["training"], splits["validation"], splits["testing"], **options)


@pytest.fixture(scope="module")
def dataset(splits):
    return bias(splits)


# ------------------------------------------------------------ construction


@pytest.mark.parametrize(
    "options, message",
    [
        (dict(feature_names=None, protected_name=None), "No feature names specified."),
        (dict(target_name="nope", protected_name=None), "nope not in training data"),
        (
            dict(feature_names=["x", FEATURE, PROTECTED], categorical_features=[FEATURE, PROTECTED], protected_name=None),
            "Expecting 5 feature names but you provided 3.",
        ),
        (dict(protected_name=None), "Protected name not provided"),
        (dict(protected_name=""), "Protected name not present in training data."),
        (dict(protected_name="P r`o"), "Protected name not present in training data."),
        (dict(protected_name="p"), "Protected name not present in training data."),
    ],
)
def test_construction_errors_in_order(splits, options, message):
    with pytest.raises(ValueError) as caught:
        bias(splits, **options)
    assert str(caught.value) == message


def test_a_split_without_the_protected_column_is_refused_by_the_base(splits):
    with pytest.raises(ValueError) as caught:
        make_dataset("bias", splits["training"], splits["validation"].drop(PROTECTED))
    assert str(caught.value) == "Expecting 5 features in validationdata but you provided 4."


def test_only_a_training_split(splits):
    dataset = make_dataset("bias", splits["training"], is_algorithmic=False)
    assert column_values(dataset.protected_validation) == []
    assert dataset.protected_testing.columns == [PROTECTED]
    assert dataset.checksum["validation_data"] == dataset.checksum["testing_data"] == "0" * 16
    assert dataset.overall_checksum == dataset.checksum["training_data"]


@pytest.mark.parametrize("retain", [False, True, 1, 0, ""])
def test_retaining_the_protected_feature(splits, retain):
    dataset = bias(splits, retain_protected_feature=retain)
    assert dataset._retain_protected_feature is retain
    if retain:
        assert dataset._non_id_date_features == ["x", FEATURE, PROTECTED, "pred"]
        assert dataset.all_feature_names == ("x", FEATURE, PROTECTED)
        assert dataset.feature_names == ("x", FEATURE, PROTECTED)
        assert dataset.get_restricted_features() == ("target", "pred")
    else:
        assert dataset._non_id_date_features == ["x", FEATURE, "pred"]
        assert dataset.all_feature_names == ("x", FEATURE)
        assert dataset.feature_names == ("x", FEATURE)
        assert dataset.get_restricted_features() == ("target", "pred", PROTECTED)
    assert dataset.protected_name == PROTECTED
    assert column_values(dataset.protected) == ALL_VALUES


def test_restricted_features_without_a_prediction(splits):
    training = splits["training"].drop("pred")
    options = dict(feature_names=["x", FEATURE, PROTECTED], categorical_features=[FEATURE, PROTECTED], prediction_name=None)
    assert make_dataset("bias", training, **options).get_restricted_features() == ("target", PROTECTED)
    retained = make_dataset("bias", training, retain_protected_feature=True, **options)
    assert retained.get_restricted_features() == ("target",)


@pytest.mark.parametrize(
    "options",
    [
        pytest.param(dict(protected_name="target"), id="the target"),
        pytest.param(dict(id_features=[PROTECTED], categorical_features=[FEATURE, "pred"]), id="an id column"),
        pytest.param(dict(date_features=[PROTECTED], categorical_features=[FEATURE, "pred"]), id="a date column"),
        pytest.param(
            dict(feature_names=["x", FEATURE, "ghost", "pred"], categorical_features=[FEATURE, "ghost", "pred"]),
            id="not among the feature names",
        ),
    ],
)
def test_a_protected_column_that_is_no_model_feature(splits, options):
    dataset = bias(splits, **options)
    assert dataset.protected_name not in dataset._non_id_date_features
    assert dataset.get_restricted_features()[-1] == dataset.protected_name
    assert dataset.protected.count() == 9


def test_a_repeated_protected_feature_is_removed_everywhere(session):
    columns = ["x", PROTECTED, "extra", "target"]
    training = session.createDataFrame([(1, "m", 0, "y"), (2, "f", 1, "n")], columns)
    options = dict(feature_names=["x", PROTECTED, PROTECTED], categorical_features=[PROTECTED], prediction_name=None)
    dataset = make_dataset("bias", training, **options)
    assert dataset._non_id_date_features == ["x"]
    retained = make_dataset("bias", training, retain_protected_feature=True, **options)
    assert retained._non_id_date_features == ["x", PROTECTED, PROTECTED]


def test_checksums_are_those_of_a_simple_dataset(splits):
    simple = make_dataset("simple", splits["training"], splits["validation"], splits["testing"], is_algorithmic=False)
    for protected, retain in [(PROTECTED, False), ("x", True)]:
        dataset = bias(splits, protected_name=protected, retain_protected_feature=retain, is_algorithmic=False)
        assert dataset.checksum == simple.checksum
        assert list(dataset.checksum) == ["training_data", "validation_data", "testing_data"]
        assert dataset.overall_checksum == simple.overall_checksum
    assert set(simple.checksum.values()) != {"0" * 16}


def test_algorithmic_checksums_are_zeros_without_a_job(splits, jobs):
    with jobs as counted:
        dataset = bias(splits, is_algorithmic=True)
    assert counted.count == 0
    assert set(dataset.checksum.values()) == {"0" * 16}
    assert dataset.overall_checksum == "0" * 16
    assert dataset._non_id_date_features == ["x", FEATURE, "pred"]


def test_protected_properties(dataset):
    for frame, split in [
        (dataset.protected_training, "training"),
        (dataset.protected_validation, "validation"),
        (dataset.protected_testing, "testing"),
    ]:
        assert frame.columns == [PROTECTED]
        assert column_values(frame) == SPLIT_VALUES[split]
    assert dataset.protected.columns == [PROTECTED]
    assert column_values(dataset.protected) == ALL_VALUES
    assert dataset.protected is not dataset.protected
    assert dataset.get_predictions_cache() is None


# ------------------------------------------------------------ metric parameters


def test_metric_parameters(dataset, jobs):
    with jobs as counted:
        params = dataset.get_metric_calculation_params()
        again = dataset.get_metric_calculation_params("")
    assert counted.count == 0
    frame, prediction, target, protected = params
    assert frame.columns == ["x", FEATURE, "pred", "target", PROTECTED]
    assert sorted(map(tuple, frame.select(*map(quoted, COLUMNS)).collect())) == sorted(ROWS["validation"])
    assert (prediction, target, protected) == ("pred", "target", [PROTECTED])
    assert again[3] == [PROTECTED] and again[3] is not protected
    assert again[0].columns == frame.columns


def test_metric_parameters_with_the_protected_feature_retained(splits):
    frame, *_ = bias(splits, retain_protected_feature=True).get_metric_calculation_params()
    assert frame.columns == ["x", FEATURE, PROTECTED, "pred", "target"]


def test_metric_parameters_without_a_prediction(splits):
    dataset = make_dataset(
        "bias",
        splits["training"].drop("pred"),
        splits["validation"].drop("pred"),
        feature_names=["x", FEATURE, PROTECTED],
        categorical_features=[FEATURE, PROTECTED],
        prediction_name=None,
    )
    frame, prediction, target, protected = dataset.get_metric_calculation_params()
    assert frame.columns == ["x", FEATURE, "target", PROTECTED]
    assert (prediction, target, protected) == (None, "target", [PROTECTED])


@pytest.mark.parametrize(
    "feature_names, retain, bias_columns, simple_columns",
    [
        (["x", "x", "p"], False, ["x", "p", "y", "s"], ["x", "p", "y"]),
        (["x", "s", "x"], True, ["x", "s", "y", "p"], ["x", "s", "y", "p"]),
        (["x", "s", "x"], False, ["x", "y", "s", "p"], ["x", "s", "y", "p"]),
        (["s", "x", "s"], True, ["s", "x", "y", "p"], ["s", "x", "y", "p"]),
    ],
)
def test_metric_parameters_name_a_repeated_feature_once(session, feature_names, retain, bias_columns, simple_columns):
    frame = session.createDataFrame([(1, 0.5, "m", 0), (2, 0.25, "f", 1)], "x int, p double, s string, y int")
    kinds = dict(feature_names=feature_names, categorical_features=[n for n in ("x", "s") if n in feature_names],
                 continuous_features=[n for n in ("p",) if n in feature_names], target_name="y", prediction_name="p",
                 is_algorithmic=True)
    bias_dataset = BiasSparkDataset(training_data=frame, validation_data=frame, protected_name="s",
                                    retain_protected_feature=retain, **kinds)
    simple_dataset = SimpleSparkDataset(training_data=frame, validation_data=frame, **kinds)
    for dataset, columns in ((bias_dataset, bias_columns), (simple_dataset, simple_columns)):
        params, *_ = dataset.get_metric_calculation_params()
        assert params.columns == columns
        assert sorted(row.x for row in params.select("x").collect()) == [1, 2]  # one column x, not ambiguous


def test_metric_parameters_filtered_by_the_condition(dataset):
    frame, *_ = dataset.get_metric_calculation_params(f"{quoted(PROTECTED)} = 'f'")
    assert column_values(frame.select("x")) == [6]
    with pytest.raises(ParseException):
        dataset.get_metric_calculation_params("   ")


def test_metric_parameters_of_an_empty_validation_split(splits):
    frame, *_ = make_dataset("bias", splits["training"]).get_metric_calculation_params()
    assert frame.columns == ["x", FEATURE, "pred", "target", PROTECTED]
    assert frame.count() == 0


@pytest.mark.parametrize("condition", ["", "x > 100", "anything"])
def test_protected_metric_parameters_are_the_bare_name(dataset, condition):
    assert dataset.get_protected_metric_calculation_params(condition) == PROTECTED
    assert dataset.get_protected_metric_calculation_params() == PROTECTED


# ------------------------------------------------------------ segment data


@pytest.mark.parametrize(
    "segment, split",
    [
        (DatasetSegment.TRAINING, "training"),
        (DatasetSegment.VALIDATION, "validation"),
        (DatasetSegment.TESTING, "testing"),
        (DatasetSegment.ALL, None),
        ("not a segment", None),
    ],
)
def test_segment_data_of_the_protected_column(dataset, segment, split):
    rows = ROWS[split] if split else sum(ROWS.values(), [])
    frame = dataset.get_segment_data(PROTECTED, segment)
    assert frame.columns == [PROTECTED]
    assert column_values(frame) == sorted(row[2] for row in rows)
    masked = dataset.get_segment_data(name=PROTECTED, dataset_segment=segment, mask="x % 2 = 1")
    assert masked.columns == [PROTECTED]
    assert column_values(masked) == sorted(row[2] for row in rows if row[0] % 2 == 1)


def test_segment_data_defaults_and_freshness(dataset):
    assert column_values(dataset.get_segment_data(PROTECTED)) == ALL_VALUES
    assert dataset.get_segment_data(PROTECTED) is not dataset.get_segment_data(PROTECTED)
    assert not hasattr(BiasSparkDataset.get_segment_data, "cache_info")


@pytest.mark.parametrize("name", ["x", FEATURE, "target"])
def test_segment_data_of_other_columns_comes_from_the_base_memo(dataset, name):
    base = BaseSparkDatasetMixin.get_segment_data(dataset, name=name, dataset_segment=DatasetSegment.ALL, mask="")
    assert dataset.get_segment_data(name) is base
    assert dataset.get_segment_data(name, DatasetSegment.ALL, "") is base
    testing = dataset.get_segment_data(name, DatasetSegment.TESTING, "x > 7")
    assert testing is BaseSparkDatasetMixin.get_segment_data(
        dataset, name=name, dataset_segment=DatasetSegment.TESTING, mask="x > 7"
    )
    assert testing.count() == 2


def test_a_bad_mask_on_the_protected_column_raises_the_engine_error(dataset):
    with pytest.raises(AnalysisException):
        dataset.get_segment_data(PROTECTED, DatasetSegment.TRAINING, "no_such_column > 1")


def test_statistics_on_the_protected_column(dataset):
    assert dataset.feature_min(PROTECTED) == "f"
    assert dataset.feature_max(PROTECTED, DatasetSegment.VALIDATION, "x = 5") == "m"
    assert sorted(set(dataset.get_feature_categories(PROTECTED, DatasetSegment.TESTING))) == ["f", "m"]
    assert dataset.all_identical(PROTECTED, DatasetSegment.ALL, "x in (1, 4, 5)") is True
    assert dataset.all_identical(PROTECTED) is False


# ------------------------------------------------------------ filter and compare


@pytest.mark.parametrize("retain", [False, True])
def test_filtered_bias_dataset_holds_the_protected_name_once(splits, retain):
    source = bias(splits, retain_protected_feature=retain)
    derived = source.filter("x > 3")
    assert derived._feature_names.count(PROTECTED) == 1
    assert derived._retain_protected_feature is retain
    assert derived.protected_name == PROTECTED
    assert derived.all_feature_names == source.all_feature_names
    if not retain:
        assert derived._feature_names[-1] == PROTECTED
    assert column_values(derived.protected) == sorted(row[2] for rows in ROWS.values() for row in rows if row[0] > 3)


def test_compare_feature_on_the_protected_column(session, splits, dataset):
    reordered = make_dataset("bias", session.createDataFrame(sum(ROWS.values(), [])[::-1], COLUMNS))
    assert dataset.compare_feature(reordered, PROTECTED) is True
    changed = [(x, f, "f" if p == "m" else "m", pr, t) for x, f, p, pr, t in sum(ROWS.values(), [])]
    assert dataset.compare_feature(make_dataset("bias", session.createDataFrame(changed, COLUMNS)), PROTECTED) is False
    simple = make_dataset("simple", session.createDataFrame(sum(ROWS.values(), []), COLUMNS))
    assert simple.number_of_samples == dataset.number_of_samples
    assert dataset.compare_feature(simple, PROTECTED) is False
    assert dataset.compare_feature(simple, FEATURE) is True
    assert isinstance(dataset, BiasDataset) and not isinstance(simple, BiasDataset)
    assert not isinstance(dataset, SimpleSparkDataset)
