"""A short end-to-end run of the package on a local Spark session.

It makes a frame of credit decisions (numeric and categorical features, a
protected attribute, a target and a model's predictions), builds a bias
dataset from it with BiasSparkDatasetBuilder.dataset and prints what the
package computes for the host: checksums, the data profile, histograms,
integrity checks, accuracy and a fairness metric difference, the KS test
between two splits, and the predictions of a small fitted model.
"""
import os
import random
import sys

os.environ.setdefault("PYSPARK_PYTHON", sys.executable)
os.environ.setdefault("PYSPARK_DRIVER_PYTHON", sys.executable)
os.environ.setdefault("SPARK_LOCAL_IP", "127.0.0.1")

from pyspark.sql import SparkSession
from sklearn.linear_model import LogisticRegression
from sklearn.pipeline import make_pipeline
from sklearn.preprocessing import StandardScaler

import spark
from spark import BiasSparkDatasetBuilder
from tovaq import registry
from tovaq.db import events

ROWS = 3000
COLUMNS = ["customer_id", "account_id", "age", "income", "spending", "region", "gender", "prediction", "label"]


def make_rows():
    """Credit decisions: the label follows income and age; the stored prediction is a noisy rule."""
    rng = random.Random(7)
    rows = []
    for i in range(ROWS):
        gender = rng.choice("fm")
        age = rng.randint(18, 80)
        income = round(rng.gauss(42_000 if gender == "f" else 48_000, 12_000), 2)
        # a few customers spend more than they earn: column-ordering violations
        spending = round(income * (1.1 if i % 500 == 0 else rng.uniform(0.2, 0.9)), 2)
        region = rng.choice(["north", "south", "east", "west"])
        label = int(income + 300 * (age - 40) + rng.gauss(0, 8_000) > 45_000)
        prediction = int(income + 250 * (age - 40) > (44_000 if gender == "m" else 47_000))
        customer = None if i % 1000 == 999 else f"c{i:05d}"  # three rows without a customer id
        rows.append((customer, f"a{i:05d}", age, income, spending, region, gender, prediction, label))
    # two customers recorded twice under new account ids: duplicate rows
    for i in (10, 20):
        rows.append(rows[i][:1] + (f"a9{i:04d}",) + rows[i][2:])
    return rows


def demographic_parity(data, pred, label, positive_outcome_label, negative_outcome_label):
    """A host-style metric: its result is keyed by its own name."""
    value = registry.calculate("demographic_parity", data, pred=pred, positive_outcome_label=positive_outcome_label)
    return {"demographic_parity": value}


def true_pos_rate(data, pred, label, positive_outcome_label, negative_outcome_label):
    value = registry.calculate("true_pos_rate", data, pred=pred, label=label, positive_outcome_label=positive_outcome_label)
    return {"true_pos_rate": value}


def show_violations(title, records, identifier, limit=3):
    records = [record for _, record in records]
    print(f"  {title}: {len(records)}")
    for record in records[:limit]:
        print(f"    {record[identifier]}")


def main():
    session = (
        SparkSession.builder.master("local[2]")
        .appName("spark-quickstart")
        .config("spark.ui.enabled", "false")
        .config("spark.ui.showConsoleProgress", "false")
        .config("spark.sql.shuffle.partitions", "2")
        .config("spark.driver.bindAddress", "127.0.0.1")
        .config("spark.driver.host", "127.0.0.1")
        .config("spark.sql.session.timeZone", "UTC")
        .getOrCreate()
    )
    session.sparkContext.setLogLevel("ERROR")

    print("package spark:", ", ".join(spark.__all__))
    print("registered with the host:")
    for record in registry.registrations:
        print(f"  {record.kind:18} {record.name or '-':20} {record.frame_type.__name__}")

    frame = session.createDataFrame(
        make_rows(),
        "customer_id string, account_id string, age int, income double, spending double, region string, "
        "gender string, prediction int, label int",
    )
    params = BiasSparkDatasetBuilder.bias_params(
        protected="gender", privileged=["m"], unprivileged=["f"], positive_outcome_label=1, negative_outcome_label=0
    )
    dataset = BiasSparkDatasetBuilder.dataset(
        frame,
        label="label",
        prediction="prediction",
        cat_col=["region", "gender", "prediction"],
        id_col=["customer_id", "account_id"],
        train_valid_test_splits=(0.6, 0.2, 0.2),
        bias_params=params,
        remove_protected_from_features=False,
        name="credit",
    )
    event, announced = events.handled[-1]
    print(f"\ndataset {dataset.name!r} ({type(dataset).__name__}), announced to the host as {event.name}: "
          f"{announced is dataset}")
    print(f"  rows: {dataset.number_of_samples} = {dataset.number_of_training_samples} training + "
          f"{dataset.number_of_validation_samples} validation + {dataset.number_of_testing_samples} testing")
    print(f"  target {dataset.target_name!r}, prediction {dataset.prediction_name!r}, protected {dataset.protected_name!r}")
    print(f"  categorical {list(dataset.categorical_features)}, continuous {sorted(dataset.continuous_features)}")
    print(f"  id features {list(dataset.id_feature_names)}")

    print("\nchecksums:")
    for split, checksum in dataset.checksum.items():
        print(f"  {split:16} {checksum}")
    print(f"  {'overall':16} {dataset.overall_checksum}")

    profile = dataset.generate_data_profile()
    print(f"\ndata profile {profile.name!r} (hash {profile.hash}):")
    print(f"  {'feature':12} {'type':12} {'minimum':>10} {'maximum':>10} {'distinct*':>9} {'missing':>8}")
    for feature in profile.feature_profiles:
        print(f"  {feature.feature:12} {feature.type.name:12} {str(feature.minimum):>10} {str(feature.maximum):>10} "
              f"{feature.distinct_values:>9} {feature.missing_values:>8}")
    print("  * distinct values; for a continuous feature the profile records the number of rows instead")

    print("\nhistogram of income (6 bins):")
    labels, counts = dataset.histogram("income", bins=6)
    for label, count in zip(labels, counts):
        print(f"  {label:>24} {count:5} {'#' * (count // 25)}")
    print("histogram of region:", dict(zip(*dataset.histogram("region"))))
    expected, new = registry.get_histogram_handler(frame)(
        dataset.feature_training("income"), dataset.feature_validation("income"), number_of_bins=5
    )
    print("income proportions, training vs validation (host histogram handler):")
    print("  ", [round(float(p), 3) for p in expected])
    print("  ", [round(float(p), 3) for p in new])

    print("\nintegrity checks:")
    show_violations("spending above income",
                    dataset.check_column_ordering_violations("income", "spending", ("account_id",)), "order_violation_id")
    show_violations("duplicate rows", dataset.check_duplicate_row_violations(ids=("account_id",)), "duplicate_record_id")
    show_violations("rows without a customer id", dataset.check_missing_ids("customer_id", ["account_id"]),
                    "missing_record_id")

    data, pred, label, protected = dataset.get_metric_calculation_params()
    print("\nmetrics on the validation split through the host:")
    print(f"  accuracy of {pred!r}: {registry.calculate('accuracy', data, pred=pred, label=label)}")
    for metric in (demographic_parity, true_pos_rate):
        difference = registry.calculate(
            "metric_diff", data, metric=metric, pred=pred, label=label, protected=protected[0],
            privileged=params.privileged, unprivileged=params.unprivileged,
            positive_outcome_label=params.positive_outcome_label, negative_outcome_label=params.negative_outcome_label,
        )
        print(f"  {metric.__name__} difference, m - f: {difference:+.2f}")

    ks_2samp = registry.find_calculation("ks_2samp", frame)
    statistic, p_value = ks_2samp(dataset.feature_training("income"), dataset.feature_testing("income"))
    print(f"\nKS test of income, training vs testing: D = {statistic:.4f}, p = {p_value:.4f}")

    features = ["age", "income", "spending"]
    training = dataset.to_dataframe()
    model = make_pipeline(StandardScaler(), LogisticRegression()).fit(training[features], training["label"])
    predictions = registry.find_calculation("predictions", frame)
    predicted, column = predictions(model, data, feature_cols=features, prediction_label="fitted", target_label="label")
    print(f"\npredictions on the validation split of a logistic regression fitted on the dataset, column {column!r}:")
    for row in predicted.select("age", "income", "spending", "label", column).limit(5).collect():
        print(f"  age {row.age:2}  income {row.income:9.2f}  spending {row.spending:9.2f}  label {row.label}  "
              f"predicted {row[column]}")
    print(f"  accuracy of {column!r}: {registry.calculate('accuracy', predicted, pred=column, label='label')}")
    session.stop()


if __name__ == "__main__":
    main()
