"""Every entry that takes a Spark frame refuses anything else with one TypeError, before any work."""
import pandas as pd
import pytest

from spark import calculation_handlers as ch
from spark import metrics, utils
from spark.datasets.base_spark_dataset import BaseSparkDatasetMixin
from spark.model import SparkPrecalculatedModel
from spark.datasets import SimpleSparkDataset
from support import DATASET_CLASS, FEATURE, PROTECTED, make_dataset


class NeverCalled:
    """A metric or model that fails the test if anything reaches it."""

    __name__ = "accuracy"

    def __call__(self, **kwargs):
        raise AssertionError("the metric was called")

    def predict(self, X):
        raise AssertionError("the model was used")


# name of the entry, parameter refused, call with the bad value in that parameter and `good` frames elsewhere
ENTRIES = [
    ("spark_accuracy", "data", lambda bad, good: metrics.spark_accuracy(pred="p", label="y", data=bad)),
    ("spark_true_pos_rate", "data",
     lambda bad, good: metrics.spark_true_pos_rate(pred="p", label="y", positive_outcome_label=1, data=bad)),
    ("spark_true_neg_rate", "data",
     lambda bad, good: metrics.spark_true_neg_rate(pred="p", label="y", negative_outcome_label=0, data=bad)),
    ("spark_demographic_parity", "data",
     lambda bad, good: metrics.spark_demographic_parity(pred="p", positive_outcome_label=1, data=bad)),
    ("spark_equal_odds_tpr", "data",
     lambda bad, good: metrics.spark_equal_odds_tpr(pred="p", label="y", positive_outcome_label=1, data=bad)),
    ("spark_equal_odds_tnr", "data",
     lambda bad, good: metrics.spark_equal_odds_tnr(pred="p", label="y", negative_outcome_label=0, data=bad)),
    ("spark_equal_opportunity", "data",
     lambda bad, good: metrics.spark_equal_opportunity(pred="p", label="y", positive_outcome_label=1, data=bad)),
    ("spark_metric_diff", "data",
     lambda bad, good: metrics.spark_metric_diff(NeverCalled(), "p", "y", "g", bad, "a", "b", 1, 0)),
    ("spark_histogram_handler", "expected_dist", lambda bad, good: ch.spark_histogram_handler(bad, good)),
    ("spark_histogram_handler", "new_dist", lambda bad, good: ch.spark_histogram_handler(good, bad, is_categorical=True)),
    ("get_cdf", "df", lambda bad, good: ch.get_cdf(bad, "cdf")),
    ("spark_ks_2samp", "df1", lambda bad, good: ch.spark_ks_2samp(bad, good)),
    ("spark_ks_2samp", "df2", lambda bad, good: ch.spark_ks_2samp(good, bad)),
    ("predictions_from_sklearn", "df", lambda bad, good: utils.predictions_from_sklearn(NeverCalled(), bad)),
    ("predictions_from_sklearn", "df",
     lambda bad, good: utils.predictions_from_sklearn(SparkPrecalculatedModel(good, "p"), bad)),
    ("hash_df", "df", lambda bad, good: utils.hash_df(bad)),
    ("guess_cont_cat_col", "data", lambda bad, good: utils.guess_cont_cat_col(bad)),
    ("computeNumericHistogram", "df", lambda bad, good: utils.computeNumericHistogram(bad, "x", 2)),
    ("computeNumericHistogram2", "df", lambda bad, good: utils.computeNumericHistogram2(bad, "x", 1.0, 0.0, 2)),
    ("SparkPrecalculatedModel", "features", lambda bad, good: SparkPrecalculatedModel(bad, "p")),
]

NOT_FRAMES = {
    "pandas": (pd.DataFrame({"x": [1.0], "y": [1], "p": [1], "g": ["a"]}), "pandas.core.frame.DataFrame"),
    "None": (None, "None"),
    "int": (3, "int"),
}


@pytest.fixture(scope="module")
def good(session):
    return session.createDataFrame([(1.0, 1, 1, "a"), (2.0, 0, 1, "b")], "x double, y int, p int, g string")


@pytest.mark.parametrize("kind", NOT_FRAMES)
@pytest.mark.parametrize("name, parameter, call", ENTRIES, ids=[f"{e[0]}-{e[1]}" for e in ENTRIES])
def test_entries_refuse_what_is_no_spark_frame(good, jobs, name, parameter, call, kind):
    bad, type_name = NOT_FRAMES[kind]
    with jobs as counted, pytest.raises(TypeError) as raised:
        call(bad, good)
    assert str(raised.value) == f"{name}: {parameter} must be a pyspark.sql.DataFrame, not {type_name}"
    assert counted.count == 0


# ---------------------------------------------------------------- datasets

SPLITS = ["training_data", "validation_data", "testing_data"]
DATASETS = {"base": BaseSparkDatasetMixin, **DATASET_CLASS}


def construct(kind, training, validation, testing):
    if kind == "base":  # the base constructor takes no is_algorithmic
        return BaseSparkDatasetMixin(training, validation, testing, feature_names=["x", FEATURE, PROTECTED, "pred"],
                                     continuous_features=["x"], categorical_features=[FEATURE, PROTECTED, "pred"],
                                     target_name="target")
    return make_dataset(kind, training, validation, testing)


@pytest.mark.parametrize("kind", ["pandas", "int"])
@pytest.mark.parametrize("split", SPLITS)
@pytest.mark.parametrize("dataset_kind", DATASETS)
def test_dataset_constructors_refuse_what_is_no_spark_frame(splits, jobs, dataset_kind, split, kind):
    bad, type_name = NOT_FRAMES[kind]
    frames = {"training": splits["training"], "validation": splits["validation"], "testing": splits["testing"]}
    frames[split.removesuffix("_data")] = bad
    with jobs as counted, pytest.raises(TypeError) as raised:
        construct(dataset_kind, **frames)
    name = DATASETS[dataset_kind].__name__
    assert str(raised.value) == f"{name}: {split} must be a pyspark.sql.DataFrame or None, not {type_name}"
    assert counted.count == 0


@pytest.mark.parametrize("dataset_kind", DATASETS)
def test_a_missing_split_is_still_none(splits, dataset_kind):
    made = construct(dataset_kind, training=splits["training"], validation=None, testing=None)
    for missing in (made._validation_data, made._testing_data):
        assert missing.columns == splits["training"].columns and missing.count() == 0


def test_a_subclass_is_named_in_the_message(splits):
    class Mine(SimpleSparkDataset):
        pass

    with pytest.raises(TypeError, match="^Mine: testing_data must be a pyspark.sql.DataFrame or None, not int$"):
        make_dataset("simple", splits["training"], testing=1, cls=Mine)
