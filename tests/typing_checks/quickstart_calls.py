"""The calls of examples/quickstart.py, made on the package's own names, with the
type of each result asserted as the stubs give it.

tests/test_stubs.py type-checks this module with `mypy --strict` (no error may
arise, so no asserted result is Any) and runs it on a Spark session, checking
each asserted type against the value that comes back. Where the quickstart goes
through the host's registry, this calls the function registered there.

pandas has no type information without pandas-stubs, so the pandas results
(`to_dataframe()` and the rows of the integrity checks) are not asserted; the
row labels that come with those rows are.
"""
import random
from typing import Any, Dict, Hashable, List, Optional, Tuple, assert_type

from pyspark.sql import DataFrame, Row, SparkSession
from sklearn.linear_model import LogisticRegression
from sklearn.pipeline import make_pipeline
from sklearn.preprocessing import StandardScaler
from tovaq.biasparams import BiasParams
from tovaq.dataprofile import DataProfile, FeatureDataProfile

from spark import BiasSparkDataset, BiasSparkDatasetBuilder, SimpleSparkDataset, SimpleSparkDatasetBuilder
from spark.calculation_handlers import spark_histogram_handler, spark_ks_2samp
from spark.datasets.bias_spark_dataset import BiasSparkPredictionCache
from spark.metrics import spark_accuracy, spark_demographic_parity, spark_metric_diff, spark_true_pos_rate
from spark.model import SparkPrecalculatedModel
from spark.utils import predictions_from_sklearn

Record = Tuple[Optional[str], str, int, float, float, str, str, int, int]
SCHEMA = ("customer_id string, account_id string, age int, income double, spending double, region string, "
          "gender string, prediction int, label int")


def make_rows(count: int = 400) -> List[Record]:
    """Credit decisions as the quickstart makes them, fewer of them."""
    rng = random.Random(7)
    rows: List[Record] = []
    for i in range(count):
        gender = rng.choice("fm")
        age = rng.randint(18, 80)
        income = round(rng.gauss(42_000 if gender == "f" else 48_000, 12_000), 2)
        spending = round(income * (1.1 if i % 100 == 0 else rng.uniform(0.2, 0.9)), 2)
        label = int(income + 300 * (age - 40) + rng.gauss(0, 8_000) > 45_000)
        prediction = int(income + 250 * (age - 40) > (44_000 if gender == "m" else 47_000))
        customer = None if i % 100 == 99 else f"c{i:05d}"
        rows.append((customer, f"a{i:05d}", age, income, spending, rng.choice(["north", "south"]), gender,
                     prediction, label))
    rows.append(rows[10][:1] + ("a90010",) + rows[10][2:])
    return rows


def demographic_parity(data: DataFrame, pred: str, label: str, positive_outcome_label: Any,
                       negative_outcome_label: Any) -> Dict[str, float]:
    """A host-style metric: its result keyed by its own name."""
    return {"demographic_parity": spark_demographic_parity(pred, positive_outcome_label, data)}


def true_pos_rate(data: DataFrame, pred: str, label: str, positive_outcome_label: Any,
                  negative_outcome_label: Any) -> Dict[str, float]:
    return {"true_pos_rate": spark_true_pos_rate(pred, label, positive_outcome_label, data)}


def run(session: SparkSession) -> None:
    """The quickstart's calls, in its order."""
    frame = session.createDataFrame(make_rows(), SCHEMA)
    params = assert_type(BiasSparkDatasetBuilder.bias_params(
        protected="gender", privileged=["m"], unprivileged=["f"], positive_outcome_label=1, negative_outcome_label=0
    ), BiasParams)
    dataset = assert_type(BiasSparkDatasetBuilder.dataset(
        frame,
        label="label",
        prediction="prediction",
        cat_col=["region", "gender", "prediction"],
        id_col=["customer_id", "account_id"],
        train_valid_test_splits=(0.6, 0.2, 0.2),
        bias_params=params,
        remove_protected_from_features=False,
        name="credit",
    ), BiasSparkDataset)
    assert_type(dataset.name, str)
    for count in (dataset.number_of_samples, dataset.number_of_training_samples,
                  dataset.number_of_validation_samples, dataset.number_of_testing_samples):
        assert_type(count, int)
    assert_type(dataset.target_name, str)
    assert_type(dataset.prediction_name, Optional[str])
    assert_type(dataset.protected_name, str)
    assert_type(dataset.categorical_features, Tuple[str, ...])
    assert_type(sorted(dataset.continuous_features), List[str])
    assert_type(dataset.id_feature_names, Tuple[str, ...])

    for split, checksum in assert_type(dataset.checksum, Dict[str, str]).items():
        assert_type(f"{split:16} {checksum}", str)
    assert_type(dataset.overall_checksum, str)

    profile = assert_type(dataset.generate_data_profile(), DataProfile)
    for feature in profile.feature_profiles:
        assert_type(feature, FeatureDataProfile)

    labels, counts = assert_type(dataset.histogram("income", bins=6), Tuple[List[str], List[int]])
    for label, count in zip(labels, counts):
        assert_type(f"{label:>24} {count:5} {'#' * (count // 25)}", str)
    assert_type(dict(zip(*dataset.histogram("region"))), Dict[str, int])
    expected, new = assert_type(spark_histogram_handler(
        assert_type(dataset.feature_training("income"), DataFrame),
        assert_type(dataset.feature_validation("income"), DataFrame),
        number_of_bins=5,
    ), Tuple[List[float], List[float]])
    assert_type([round(float(p), 3) for p in expected + new], List[float])

    for violations in (
        dataset.check_column_ordering_violations("income", "spending", ("account_id",)),
        dataset.check_duplicate_row_violations(ids=("account_id",)),
        dataset.check_missing_ids("customer_id", ["account_id"]),
    ):
        for index, _record in violations:
            assert_type(index, Hashable)

    data, pred, label, protected = assert_type(
        dataset.get_metric_calculation_params(), Tuple[DataFrame, Optional[str], str, List[str]])
    assert pred is not None, "the dataset has a prediction column"
    assert_type(spark_accuracy(pred, label, data), float)
    for metric in (demographic_parity, true_pos_rate):
        difference = assert_type(spark_metric_diff(
            metric, pred, label, protected[0], data, params.privileged, params.unprivileged,
            params.positive_outcome_label, params.negative_outcome_label,
        ), float)
        assert_type(f"{metric.__name__} difference, m - f: {difference:+.2f}", str)

    statistic, p_value = assert_type(
        spark_ks_2samp(dataset.feature_training("income"), dataset.feature_testing("income")), Tuple[float, float])
    assert_type(f"D = {statistic:.4f}, p = {p_value:.4f}", str)

    features = ["age", "income", "spending"]
    training = dataset.to_dataframe()
    model = make_pipeline(StandardScaler(), LogisticRegression()).fit(training[features], training["label"])
    predicted, column = assert_type(predictions_from_sklearn(
        model, data, feature_cols=features, prediction_label="fitted", target_label="label"
    ), Tuple[DataFrame, str])
    assert_type(predicted.select("age", "income", "spending", "label", column).limit(5).collect(), List[Row])
    assert_type(spark_accuracy(column, "label", predicted), float)
    builders(frame)


def builders(frame: DataFrame) -> None:
    """What the quickstart's dataset factory stands for: the other factories,
    the fluent builders, a stored model and a prediction cache."""
    simple = assert_type(SimpleSparkDatasetBuilder.dataset(frame, label="label", register_creation=False),
                         SimpleSparkDataset)
    assert_type(simple.filter("age > 30"), SimpleSparkDataset)
    training, validation, testing = frame.randomSplit([0.6, 0.2, 0.2], 3)
    assert_type(SimpleSparkDatasetBuilder.datasets(
        training_features=training, validation_features=validation, testing_features=testing, label="label",
        register_creation=False,
    ), SimpleSparkDataset)
    fluent = assert_type(SimpleSparkDatasetBuilder.from_spark_dataframe(frame, target_feature="label")
                         .add_feature_test_data(testing), SimpleSparkDatasetBuilder)
    assert_type(fluent.build(), SimpleSparkDataset)

    assert_type(BiasSparkDatasetBuilder().reset(), BiasSparkDatasetBuilder)
    bias = assert_type(BiasSparkDatasetBuilder.from_spark_dataframe(frame, target_feature="label",
                                                                    protected_feature="gender"),
                       BiasSparkDatasetBuilder)
    bias_dataset = assert_type(bias.add_feature_test_data(testing).add_protected_name("gender").build(),
                               BiasSparkDataset)
    assert_type(bias_dataset.get_protected_metric_calculation_params(), str)
    assert_type(bias_dataset.compare_feature(bias_dataset, "gender"), bool)
    assert_type(bias_dataset.get_segment_data("gender"), DataFrame)

    stored = SparkPrecalculatedModel(frame.select("age", "prediction"), "prediction")
    stored.fit(None, None)
    assert_type(stored.predict(frame.select("age")), DataFrame)
    assert_type(predictions_from_sklearn(stored, frame), Tuple[DataFrame, str])
    bias_dataset.cache_predictions(frame, "prediction", "")
    cache = assert_type(bias_dataset.get_predictions_cache(), Optional[BiasSparkPredictionCache])
    assert cache is not None, "cache_predictions made the cache"
    assert_type(cache.get_data(), DataFrame)
