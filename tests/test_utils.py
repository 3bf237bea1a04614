"""The utilities: prediction calculation, row hash, column-type guess and numeric histograms."""
import datetime
import importlib
import inspect
import math
import os
import pickle
import random
import sys
from collections import Counter
from decimal import Decimal

import numpy as np
import pytest
from pyspark.errors import AnalysisException
from pyspark.sql import functions as F
from pyspark.sql import types as T

from spark.model import SparkPrecalculatedModel
from spark.utils import (
    computeNumericHistogram,
    computeNumericHistogram2,
    guess_cont_cat_col,
    hash_df,
    predictions_from_sklearn,
)
from support import (
    LARGEST,
    WIDE_RANGES,
    JobCounter,
    ansi,
    case_sensitive,
    check_wide_edges,
    exact_bin_counts,
    warnings_raised,
)

TWO_64 = 2**64


def wrapped(total):
    """`total` as a wrapping signed 64-bit sum gives it."""
    return (total + 2**63) % TWO_64 - 2**63


# ------------------------------------------------------------- registration


def test_predictions_is_the_first_registration_of_the_load(run):
    out = run(
        """
        import spark, spark.utils
        from pyspark.sql import DataFrame
        from tovaq import registry
        first = registry.registrations[0]
        print(first.kind, first.name, first.frame_type is DataFrame)
        print(first.function is spark.utils.predictions_from_sklearn.__wrapped__)
        print(spark.predictions_from_sklearn is spark.utils.predictions_from_sklearn)
        print(spark.SparkPrecalculatedModel is spark.model.SparkPrecalculatedModel)
        print("SparkPrecalculatedModel" in spark.__all__)
        """
    )
    assert out.splitlines() == ["calculation predictions True", "True", "True", "True", "True"]


def test_load_retried_after_a_failure_reuses_the_prediction_function_class(run):
    out = run(
        """
        import pickle
        import tovaq.calculation_handlers as handlers
        real = handlers.proxy_calculation_for_type
        def refuse(name, frame_type):
            raise LookupError("refused " + name)
        handlers.proxy_calculation_for_type = refuse
        try:
            import spark
        except LookupError as e:
            print(e)
        handlers.proxy_calculation_for_type = real
        import spark.utils
        body = spark.utils._PredictPandasUdf(None, ["a"])
        again = pickle.loads(pickle.dumps(body))
        print(type(again) is spark.utils._PredictPandasUdf, again.feature_cols)
        """
    )
    assert out.splitlines() == ["refused predictions", "True ['a']"]


# -------------------------------------------------------------- predictions

WORKER_MODELS = '''
"""Picklable models for the prediction tests; shipped to Spark's Python workers."""
import os

import numpy as np


class ColumnSum:
    """Predicts the weighted sum of its columns, refusing any other column list."""

    def __init__(self, weights):
        self.weights = dict(weights)

    def predict(self, X):
        if list(X.columns) != list(self.weights):
            raise ValueError(f"unexpected columns {list(X.columns)}")
        return sum(X[name] * weight for name, weight in self.weights.items()).to_numpy()


class ProcessId:
    """Predicts the id of the process it runs in."""

    def predict(self, X):
        return np.full(len(X), os.getpid(), dtype=float)
'''


@pytest.fixture(scope="module")
def models(session, tmp_path_factory):
    """A module of picklable models, importable here and in Spark's Python workers."""
    folder = tmp_path_factory.mktemp("models")
    path = folder / "spark_utils_test_models.py"
    path.write_text(WORKER_MODELS)
    session.sparkContext.addPyFile(str(path))
    sys.path.insert(0, str(folder))
    try:
        yield importlib.import_module("spark_utils_test_models")
    finally:
        sys.path.remove(str(folder))
        sys.modules.pop("spark_utils_test_models", None)


@pytest.fixture(scope="module")
def features(session):
    rows = [(i, float(i % 7), i * 10, i % 2) for i in range(40)]
    return session.createDataFrame(rows, "x1 int, x2 double, id long, y int")


def collected(frame, *names):
    return [tuple(row[name] for name in names) for row in frame.orderBy("x1").collect()]


def test_default_features_are_all_columns(features, models):
    model = models.ColumnSum({"x1": 1, "x2": 100, "id": 10_000, "y": 1_000_000})
    result, name = predictions_from_sklearn(model, features)

    assert name == "predictions"
    assert result.columns == ["x1", "x2", "id", "y", "predictions"]
    assert result.schema["predictions"].dataType == T.DoubleType()
    expected = [(x1 + 100 * x2 + 10_000 * i + 1_000_000 * y,) for x1, x2, i, y in collected(features, "x1", "x2", "id", "y")]
    assert collected(result, "predictions") == expected


def test_target_and_excluded_columns_leave_the_default_features(features, models):
    model = models.ColumnSum({"x1": 2, "x2": 1})
    result, name = predictions_from_sklearn(
        model, features, prediction_label="score", target_label="y", exclude_labels=["id"]
    )

    assert name == "score"
    assert result.schema["score"].dataType == T.IntegerType()
    assert collected(result, "score") == [(int(2 * x1 + x2),) for x1, x2 in collected(features, "x1", "x2")]


def test_given_features_are_used_unfiltered(features, models):
    model = models.ColumnSum({"y": 1000, "x1": 1})
    result, name = predictions_from_sklearn(
        model, features, feature_cols=["y", "x1"], target_label="y", exclude_labels=["x1"]
    )

    assert collected(result, name) == [(1000 * y + x1,) for y, x1 in collected(features, "y", "x1")]


def test_an_existing_prediction_column_is_a_feature_and_then_replaced(session, models):
    frame = session.createDataFrame([(1, 5.0), (2, 6.0)], "x1 int, predictions double")
    result, name = predictions_from_sklearn(models.ColumnSum({"x1": 1, "predictions": 100}), frame)

    assert result.columns == ["x1", "predictions"]
    assert collected(result, "x1", name) == [(1, 501.0), (2, 602.0)]


def test_a_fitted_scikit_learn_model(features):
    from sklearn.linear_model import LogisticRegression

    local = features.select("x1", "x2", "y").toPandas()
    model = LogisticRegression().fit(local[["x1", "x2"]], local["y"])
    result, name = predictions_from_sklearn(model, features, target_label="y", exclude_labels=["id"])

    ordered = local.sort_values("x1")
    assert result.schema[name].dataType == T.IntegerType()
    assert [p for (p,) in collected(result, name)] == [int(p) for p in model.predict(ordered[["x1", "x2"]])]


LABELS = {
    "string": ["0", "1", "1", "0", "10", "-3"],
    "int": [0, 1, 1, 0, 10, -3],
    "tinyint": [0, 1, 1, 0, 10, -3],
    "bigint": [0, 1, 1, 0, 2**40, -3],
    "boolean": [False, True, True, False, True, False],
    "decimal(10,2)": [Decimal("0.00"), Decimal("1.00"), Decimal("1.00"), Decimal("0.00"), Decimal("2.50"), Decimal("-3.00")],
    "double": [0.0, 1.0, 1.0, 0.0, 2.5, -3.0],
}


@pytest.mark.parametrize("kind", list(LABELS))
def test_a_model_that_predicts_every_label_gets_every_label(session, kind):
    from sklearn.tree import DecisionTreeClassifier, DecisionTreeRegressor

    from spark.metrics import spark_accuracy

    labels = LABELS[kind]
    frame = session.createDataFrame([(float(i), label) for i, label in enumerate(labels)], f"x double, y {kind}")
    local = frame.toPandas()
    # Classes as pandas holds them (text, integers, booleans); a regressor for the fractional labels.
    if kind.startswith(("decimal", "double")):
        model = DecisionTreeRegressor().fit(local[["x"]], local["y"].astype(float))
    else:
        model = DecisionTreeClassifier().fit(local[["x"]], local["y"])
    result, name = predictions_from_sklearn(model, frame, target_label="y")

    assert result.schema[name].dataType == frame.schema["y"].dataType
    assert [(row["y"], row[name]) for row in result.orderBy("x").collect()] == [(label, label) for label in labels]
    assert spark_accuracy(name, "y", result) == 1.0


@pytest.mark.parametrize("enabled", [False, True])
def test_text_labels_take_whole_numbers_as_integers(session, models, enabled):
    # Whole numbers within the 64-bit integers read as integers; any other prediction as the engine writes a double.
    numbers = [1.0, -0.0, 2.5, 1e20, -(2.0**63), 2.0**63, float("-inf"), 12345678901234.0, 0.1]
    frame = session.createDataFrame([(i, v, "") for i, v in enumerate(numbers)], "i int, x double, y string")
    engine_text = {row["i"]: row["t"] for row in frame.select("i", F.col("x").cast("string").alias("t")).collect()}
    expected = [str(int(v)) if math.isfinite(v) and v == int(v) and -(2**63) <= v < 2**63 else engine_text[i]
                for i, v in enumerate(numbers)]
    with ansi(session, enabled):
        result, name = predictions_from_sklearn(models.ColumnSum({"x": 1}), frame, feature_cols=["x"], target_label="y")
        found = [row[name] for row in result.orderBy("i").collect()]
    assert found == expected
    assert found[:6] == ["1", "0", "2.5", "1.0E20", "-9223372036854775808", "9.223372036854776E18"]


def test_predictions_run_in_the_engines_python_workers(features, models):
    result, name = predictions_from_sklearn(models.ProcessId(), features)
    pids = {int(p) for (p,) in result.select(name).collect()}

    assert pids and os.getpid() not in pids


def test_dotted_and_backticked_feature_names(session, models):
    frame = session.createDataFrame([(1, 2.0, 0), (3, 4.0, 1)], "`a.b` int, `c``d` double, `t.y` int")
    model = models.ColumnSum({"a.b": 1, "c`d": 10})
    result, name = predictions_from_sklearn(model, frame, prediction_label="p.q", target_label="t.y")

    assert name == "p.q"
    assert result.columns == ["a.b", "c`d", "t.y", "p.q"]
    assert sorted(row["p.q"] for row in result.collect()) == [21, 43]


def test_precalculated_model_answers_itself(session, features):
    stored = features.select("x1", (F.col("x1") * 2).alias("p"))
    model = SparkPrecalculatedModel(stored, "p")
    result, name = predictions_from_sklearn(
        model, features.select("x1"), feature_cols=["nope"], prediction_label="other", target_label="missing"
    )

    assert name == "p"
    assert result.columns == ["x1", "p"]
    assert collected(result, "x1", "p") == [(i, 2 * i) for i in range(40)]


def test_a_precalculated_subclass_is_broadcast_like_any_model(features):
    class Mine(SparkPrecalculatedModel):
        pass

    model = Mine(features, "y")
    # Not the exact class: the model goes to the broadcast, which cannot
    # serialise a frame.
    with pytest.raises(pickle.PicklingError):
        predictions_from_sklearn(model, features)


def test_unknown_target_label_fails_with_the_engines_error(features, models):
    with pytest.raises(KeyError):
        predictions_from_sklearn(models.ColumnSum({"x1": 1}), features, feature_cols=["x1"], target_label="nope")


def test_prediction_function_pickles_by_reference(session, models):
    from spark.utils import _PredictPandasUdf

    broadcast = session.sparkContext.broadcast(models.ColumnSum({"a": 1}))
    body = _PredictPandasUdf(broadcast, ["a"])
    cls, values = body.__reduce__()

    assert cls is _PredictPandasUdf
    assert values[0] is broadcast and values[1] == ["a"]
    assert body.__name__ == "predict_pandas_udf"
    assert str(inspect.signature(body)) == "(*cols)"
    assert inspect.getfullargspec(body).varargs == "cols"
    with pytest.raises(AttributeError):
        body.nothing


def test_prediction_function_rebuilds_in_a_fresh_interpreter(run):
    import types

    import cloudpickle
    from sklearn.dummy import DummyRegressor

    from spark.utils import _PredictPandasUdf

    model = DummyRegressor(strategy="constant", constant=2.5).fit([[0]], [0])
    body = _PredictPandasUdf(types.SimpleNamespace(value=model), ["a", "b"])
    payload = cloudpickle.dumps(body)
    out = run(
        f"""
        import pickle, sys
        import pandas as pd
        body = pickle.loads({payload!r})
        print(type(body).__module__, "spark.utils" in sys.modules)
        print(body(pd.Series([1, 2]), pd.Series([3, 4])).tolist())
        """
    )
    assert out.splitlines() == ["spark.utils True", "[2.5, 2.5]"]


@pytest.mark.quiet
def test_predictions_print_nothing(features, models):
    result, name = predictions_from_sklearn(models.ColumnSum({"x1": 1}), features, feature_cols=["x1"])
    result.collect()


# ------------------------------------------------------------------ row hash


def independent_hash(frame):
    """The row hash summed in this process from the engine's per-row xxhash64."""
    names = [F.col(f"`{name.replace('`', '``')}`") for name in frame.columns]
    return wrapped(sum(row[0] for row in frame.select(F.xxhash64(*names)).collect()))


@pytest.fixture(scope="module")
def many(session):
    rng = random.Random(7)
    rows = [(i, rng.choice(["a", "b", None]), rng.random(), rng.randrange(-(2**40), 2**40)) for i in range(10_000)]
    return session.createDataFrame(rows, "i int, s string, d double, l long")


@pytest.mark.parametrize("enabled", [True, False])
def test_hash_is_the_wrapped_sum_of_row_hashes_with_and_without_ansi(session, many, enabled):
    before = session.conf.get("spark.sql.ansi.enabled")
    with ansi(session, enabled):
        value = hash_df(many)
        assert session.conf.get("spark.sql.ansi.enabled") == ("true" if enabled else "false")
    assert session.conf.get("spark.sql.ansi.enabled") == before

    assert type(value) is int
    assert -(2**63) <= value < 2**63
    assert value == independent_hash(many)


def test_hash_equals_the_non_ansi_engine_sum_of_an_overflowing_frame(session, many):
    exact = sum(row[0] for row in many.select(F.xxhash64(*many.columns)).collect())
    assert not -(2**63) <= exact < 2**63  # a 64-bit sum overflows on this frame

    with ansi(session, False):
        # The engine fixes the overflow behaviour of `sum` when the plan is made.
        engine = many.select(F.sum(F.xxhash64(*many.columns))).first()[0]
    assert engine == wrapped(exact)
    with ansi(session, True):
        assert hash_df(many) == engine


def test_hash_ignores_row_order_and_partitioning(many):
    value = hash_df(many)

    assert hash_df(many.orderBy(F.col("i").desc())) == value
    assert hash_df(many.repartition(7)) == value
    assert hash_df(many.coalesce(1)) == value


def test_hash_is_additive_over_a_union(many):
    low, high = many.filter("i < 3000"), many.filter("i >= 3000")

    assert (hash_df(low) + hash_df(high)) % TWO_64 == hash_df(many) % TWO_64
    assert hash_df(many.union(many)) == wrapped(2 * hash_df(many))


def test_hash_depends_on_the_column_order(many):
    assert hash_df(many.select("l", "d", "s", "i")) != hash_df(many)


def test_hash_of_an_empty_frame_is_zero(session, many):
    assert hash_df(many.limit(0)) == 0 and type(hash_df(many.limit(0))) is int
    assert hash_df(session.createDataFrame([], T.StructType([]))) == 0


def test_hash_with_dotted_and_backticked_names(session):
    frame = session.createDataFrame([(1, "u"), (2, None)], "`a.b` int, `c``d` string")
    assert hash_df(frame) == independent_hash(frame)


def test_hash_engine_errors_pass(session):
    frame = session.createDataFrame([({"k": 1},)], "m map<string,int>")
    with pytest.raises(AnalysisException):
        hash_df(frame)


# -------------------------------------------------------- column-type guess


def constant_rows(session, count, value=7, type_name="int"):
    return session.range(count).select(F.lit(value).cast(type_name).alias("v"))


@pytest.mark.parametrize(
    "count, categorical",
    [(1000, False), (1001, True)],
)
def test_one_value_is_categorical_only_in_more_than_1000_rows(session, count, categorical):
    result = guess_cont_cat_col(constant_rows(session, count))
    assert result == ((["v"], []) if categorical else ([], ["v"]))


def test_null_counts_as_one_distinct_value(session):
    # One value and null in 1999 rows: 2 / 1999 is not below 0.001.
    frame = session.range(1999).select(F.when(F.col("id") == 0, F.lit(5)).cast("int").alias("v"))
    assert guess_cont_cat_col(frame) == ([], ["v"])
    # Only nulls in 1001 rows: one value.
    assert guess_cont_cat_col(constant_rows(session, 1001, None)) == (["v"], [])


def test_column_kinds_in_5000_rows(session):
    frame = session.range(5000).select(
        F.col("id").cast("string").alias("s"),
        (F.col("id") % 2 == 0).alias("b"),
        (F.col("id") % 3).cast("double").alias("d"),
        (F.col("id") % 3).alias("l"),
        F.lit(datetime.date(2024, 1, 1)).alias("day"),
        F.lit(datetime.datetime(2024, 1, 1)).alias("at"),
        (F.col("id") % 2).cast("float").alias("f"),
        (F.col("id") % 4).cast("decimal(10,2)").alias("dec"),
        F.col("id").cast("short").alias("wide"),
    )
    assert guess_cont_cat_col(frame) == (["at", "b", "day", "dec", "l", "s"], ["d", "f", "wide"])


@pytest.mark.parametrize(
    "schema, expected",
    [
        ("i int, s string, d double", (["s"], ["d", "i"])),
        ("dec decimal(5,1), b byte", ([], ["b", "dec"])),
        ("s string, d double", (["s"], ["d"])),
    ],
)
def test_without_rows_no_integral_or_decimal_column_is_categorical(session, schema, expected):
    assert guess_cont_cat_col(session.createDataFrame([], schema)) == expected


def test_sorted_by_code_point_with_odd_names(session):
    frame = session.range(1001).select(
        F.lit("x").alias("b"), F.lit("x").alias("B"), F.lit(1).alias("a.b"), F.lit(1.5).alias("c`d"), F.col("id").alias("_")
    )
    assert guess_cont_cat_col(frame) == (["B", "a.b", "b"], ["_", "c`d"])


def test_guess_on_one_column(session):
    frame = session.range(20).select(F.col("id").cast("string").alias("target"))
    assert guess_cont_cat_col(frame) == (["target"], [])


NUMERIC_TYPE_NAMES = {"byte", "short", "integer", "long", "float", "double", "decimal"}


def guessed_from_rows(schema, rows):
    """The column-type guess worked out in plain Python from the rows a frame is made of: an integral or
    decimal column is categorical when its distinct values (None one of them) are fewer than a thousandth
    of the rows."""
    categorical = []
    for i, field in enumerate(schema.fields):
        kind = field.dataType.typeName()
        if kind not in NUMERIC_TYPE_NAMES:
            categorical.append(field.name)
        elif kind not in ("float", "double") and rows and len({row[i] for row in rows}) / len(rows) < 0.001:
            categorical.append(field.name)
    names = [field.name for field in schema.fields]
    return sorted(set(categorical)), sorted(set(names) - set(categorical))


def cycle(values, count):
    return [values[i % len(values)] for i in range(count)]


# 3001 rows: 3 distinct values are below a thousandth of them, 4 are not.
MIXED_ROW_COUNT = 3001
TINY = Decimal("0.000000000000000001")
MIXED_COLUMNS = [
    # name, type, values (repeated over the rows)
    ("few", "int", [1, 2, None]),
    ("Few", "int", [1, 2, 3, 4]),  # told apart from "few" by case
    ("a.b", "bigint", [0, None]),
    ("c`d", "smallint", list(range(7))),
    ("money", "decimal(10,2)", [Decimal("-0.00"), Decimal("0.00"), Decimal("1.50"), None]),  # -0.00 is 0.00
    ("close", "decimal(38,18)", [Decimal(1), Decimal(1) + TINY, Decimal(1) - TINY]),
    ("apart", "decimal(38,18)", [Decimal(1), Decimal(1) + TINY, Decimal(1) + 2 * TINY, Decimal(1) - TINY]),
    ("whole", "decimal(5,0)", [Decimal(99999), Decimal(-99999)]),
    ("b", "tinyint", [1]),
    ("edges", "bigint", [2**63 - 1, -(2**63), 0]),
    ("nulls", "int", [None]),
    ("nan", "double", [float("nan"), -0.0, 0.0]),
    ("f", "float", [1.5]),
    ("s", "string", ["u", "v"]),
    ("flag", "boolean", [True]),
    ("day", "date", [datetime.date(2024, 1, 1)]),
    # the names the counting query gives its own columns
    ("position", "int", list(range(5))),
    ("s0", "int", [7]),
    ("count", "bigint", [1, 2]),
    ("entry", "decimal(10,2)", [Decimal("1.00"), Decimal("2.00"), Decimal("3.00"), Decimal("4.00")]),
]


@pytest.fixture(scope="module")
def mixed_columns(session):
    schema = T._parse_datatype_string(", ".join(f"`{n.replace('`', '``')}` {t}" for n, t, _ in MIXED_COLUMNS))
    rows = list(zip(*(cycle(values, MIXED_ROW_COUNT) for _, _, values in MIXED_COLUMNS)))
    return schema, rows


def test_guess_agrees_with_the_distinct_values_of_the_rows(session, mixed_columns):
    schema, rows = mixed_columns
    with case_sensitive(session):
        frame = session.createDataFrame(rows, schema)
        result = guess_cont_cat_col(frame)
    assert result == guessed_from_rows(schema, rows)
    categorical, continuous = result
    assert {"few", "a.b", "money", "close", "whole", "b", "edges", "nulls", "s0", "count"} <= set(categorical)
    assert {"Few", "c`d", "apart", "nan", "f", "position", "entry"} <= set(continuous)


@pytest.mark.parametrize("rows", [1, 999, 1001, 3001])
def test_guess_agrees_with_the_rows_at_any_row_count(session, mixed_columns, rows):
    schema, all_rows = mixed_columns
    with case_sensitive(session):
        frame = session.createDataFrame(all_rows[:rows], schema)
        assert guess_cont_cat_col(frame) == guessed_from_rows(schema, all_rows[:rows])


def test_names_told_apart_only_by_case_are_the_engines_to_refuse(session):
    # Without case-sensitive names the engine cannot tell the two columns apart.
    frame = session.createDataFrame([(1, 2)], "v int, V int")
    with pytest.raises(AnalysisException):
        guess_cont_cat_col(frame)


def wide_integral_frame(session, width, rows=1500):
    """`width` integral and decimal columns; column i takes i + 1 values (nulls among them)."""
    cols = []
    for i in range(width):
        value = F.when(F.col("id") % 11 != 0, F.col("id") % (i + 1))
        cols.append(value.cast("int" if i % 2 else "decimal(12,3)").alias(f"c.{i}"))
    return session.range(rows).select(*cols)


def test_guess_runs_as_many_jobs_whatever_the_width(session):
    jobs = {}
    for width in (2, 60):
        frame = wide_integral_frame(session, width, rows=2001)
        with JobCounter(session) as counted:
            categorical, continuous = guess_cont_cat_col(frame)
        jobs[width] = counted.count
        # 2001 rows: only the column of one value and null is categorical
        assert categorical == ["c.0"] and len(continuous) == width - 1
    assert jobs[2] == jobs[60]


def test_guess_agrees_with_one_distinct_count_per_column(session):
    frame = wide_integral_frame(session, 40, rows=30000).persist()
    row = frame.agg(F.count(F.lit(1)), *[F.count_distinct(F.col(f"`{c}`")) + F.max(F.col(f"`{c}`").isNull().cast("int"))
                                         for c in frame.columns]).first()
    rows, distinct = row[0], row[1:]
    categorical = sorted(c for c, d in zip(frame.columns, distinct) if d / rows < 0.001)
    assert guess_cont_cat_col(frame) == (categorical, sorted(set(frame.columns) - set(categorical)))
    assert len(categorical) == 28  # fewer than 30 values (null among them) in 30000 rows
    frame.unpersist()


@pytest.mark.quiet
def test_guess_prints_nothing(session):
    guess_cont_cat_col(constant_rows(session, 10))


# --------------------------------------------------------- numeric histograms


@pytest.fixture(scope="module")
def eleven(session):
    """The integers 0 to 10 in shuffled order, and a null."""
    values = list(range(11))
    random.Random(3).shuffle(values)
    return session.createDataFrame([(v,) for v in values] + [(None,)], "v int")


EDGES = [0.0, 2.0, 4.0, 6.0, 8.0, 10.0]


def test_histogram_spans_the_column_and_counts_the_maximum(eleven):
    edges, counts = computeNumericHistogram(eleven, "v", 5)

    assert edges == EDGES and all(type(e) is float for e in edges)
    assert counts == [2, 2, 2, 2, 3] and all(type(c) is int for c in counts)


@pytest.mark.parametrize(
    "max_val, min_val, bins, edges, counts",
    [
        # A value equal to the upper bound is counted in the last bin.
        (10, 0, 5, EDGES, [2, 2, 2, 2, 3]),
        (10.0, 0.0, 5, EDGES, [2, 2, 2, 2, 3]),
        # Values below the lower bound or above the upper one are not counted.
        (8, 2, 3, [2.0, 4.0, 6.0, 8.0], [2, 2, 3]),
        (12, 0, 3, [0.0, 4.0, 8.0, 12.0], [4, 4, 3]),
        (100, 50, 2, [50.0, 75.0, 100.0], [0, 0]),
    ],
)
def test_histogram_on_given_bounds(eleven, max_val, min_val, bins, edges, counts):
    result = computeNumericHistogram2(df=eleven, value_col="v", max_val=max_val, min_val=min_val, bins=bins)
    assert result == (edges, counts)


def test_one_bin_counts_every_value(eleven):
    assert computeNumericHistogram(eleven, "v", 1) == ([0.0, 10.0], [11])


@pytest.fixture(scope="module")
def thousand(session):
    """Each integer i of 0 ... 999 taken i % 7 + 1 times, 1000 once and a null, in 9 partitions."""
    values = [i for i in range(1000) for _ in range(i % 7 + 1)] + [1000, None]
    random.Random(5).shuffle(values)
    return session.createDataFrame([(v,) for v in values], "v int").repartition(9)


def counted_one_by_one(frame, max_val, min_val, bins):
    """The rows of each bucket 1 ... bins, from every row's bucket number; one at the upper bound is in the last."""
    value = F.col("v")
    bucket = F.when(value == max_val, bins).otherwise(F.width_bucket(value, F.lit(min_val), F.lit(max_val), F.lit(bins)))
    numbers = Counter(row[0] for row in frame.select(bucket).collect())
    return [numbers[k] for k in range(1, bins + 1)]


@pytest.mark.parametrize("bins", [8, 64, 65])
def test_many_bins_over_many_partitions_are_counted_exactly(thousand, bins):
    # Up to 64 buckets one aggregate counts them, merging partial counts of 9 partitions; more buckets are grouped.
    assert computeNumericHistogram(thousand, "v", bins)[1] == counted_one_by_one(thousand, 1000, 0, bins)
    for max_val, min_val in [(1000, 0), (599.5, -400.5)]:
        counts = computeNumericHistogram2(thousand, "v", max_val, min_val, bins)[1]
        assert counts == counted_one_by_one(thousand, max_val, min_val, bins)
        assert all(type(count) is int for count in counts)


def test_histogram_on_given_bounds_of_an_empty_frame(eleven):
    assert computeNumericHistogram2(eleven.limit(0), "v", 1.0, 0.0, 4) == ([0.0, 0.25, 0.5, 0.75, 1.0], [0, 0, 0, 0])


@pytest.mark.parametrize("max_val, min_val", [(float("nan"), 0.0), (float("inf"), 0.0), (3.0, float("-inf"))])
def test_histogram_on_bounds_that_are_not_finite_counts_nothing(session, max_val, min_val):
    # No bins between such bounds: not even a value equal to the upper bound is counted
    frame = session.createDataFrame([(1.0,), (float("nan"),), (float("inf"),), (3.0,), (None,)], "v double")
    assert computeNumericHistogram2(frame, "v", max_val, min_val, 2)[1] == [0, 0]


def test_constant_column_falls_in_the_first_bucket(session):
    frame = session.createDataFrame([(3,), (3,), (None,), (3,)], "v int")
    assert computeNumericHistogram(frame, "v", 3) == ([3.0, 3.0, 3.0, 3.0], [3, 0, 0])


def test_decimal_column_gives_decimal_edges(session):
    values = [Decimal("0.00"), Decimal("0.30"), Decimal("0.25"), Decimal("1.00"), Decimal("0.80")]
    frame = session.createDataFrame([(v,) for v in values], "v decimal(5,2)")
    edges = [Decimal("0.00"), Decimal("0.25"), Decimal("0.50"), Decimal("0.75"), Decimal("1.00")]

    result = computeNumericHistogram(frame, "v", 4)
    assert result == (edges, [1, 2, 0, 2]) and all(type(e) is Decimal for e in result[0])
    assert computeNumericHistogram2(frame, "v", Decimal("1.00"), Decimal("0.00"), 4) == (edges, [1, 2, 0, 2])


def test_dotted_and_backticked_column_names(session):
    frame = session.createDataFrame([(1.0, 0), (2.0, 0), (3.0, 0)], "`a``b.c` double, a int")

    assert computeNumericHistogram(frame, "a`b.c", 2) == ([1.0, 2.0, 3.0], [1, 2])
    assert computeNumericHistogram2(frame, "a`b.c", 3.0, 1.0, 2) == ([1.0, 2.0, 3.0], [1, 2])


@pytest.mark.parametrize("enabled", [True, False])
def test_histograms_under_either_ansi_mode(session, eleven, enabled):
    with ansi(session, enabled):
        assert computeNumericHistogram(eleven, "v", 5) == (EDGES, [2, 2, 2, 2, 3])
        assert computeNumericHistogram2(eleven, "v", 10.5, 0.5, 2) == ([0.5, 5.5, 10.5], [5, 5])


@pytest.mark.parametrize("bins", [0, -2])
def test_bins_below_one_are_refused_before_any_job(eleven, jobs, bins):
    with jobs as counted:
        with pytest.raises(ValueError, match="^bins must be at least 1$"):
            computeNumericHistogram(eleven, "v", bins)
        with pytest.raises(ValueError, match="^bins must be at least 1$"):
            computeNumericHistogram2(eleven, "v", 1.0, 0.0, bins)
    assert counted.count == 0


def test_without_values_the_histogram_fails_with_type_error(session, eleven):
    message = "^unsupported operand type\\(s\\) for -: 'NoneType' and 'NoneType'$"
    with pytest.raises(TypeError, match=message):
        computeNumericHistogram(eleven.limit(0), "v", 2)
    with pytest.raises(TypeError, match=message):
        computeNumericHistogram(session.createDataFrame([(None,)], "v int"), "v", 2)
    with pytest.raises(TypeError, match="^unsupported operand type\\(s\\) for -: 'float' and 'NoneType'$"):
        computeNumericHistogram2(eleven, "v", 1.0, None, 2)


@pytest.mark.parametrize("function", [computeNumericHistogram, computeNumericHistogram2])
def test_unknown_column_fails_with_the_engines_error(eleven, function):
    args = (eleven, "nope", 2) if function is computeNumericHistogram else (eleven, "nope", 1.0, 0.0, 2)
    with pytest.raises(AnalysisException):
        function(*args)


def doubles(session, values, partitions=3):
    return session.createDataFrame([(v,) for v in values], "v double").repartition(partitions)


@pytest.mark.parametrize("values, bins, counts", WIDE_RANGES)
@pytest.mark.parametrize("enabled", [False, True])
def test_ranges_near_the_largest_double_count_every_value_once(session, values, bins, counts, enabled):
    low, high = min(values), max(values)
    frame = doubles(session, values + [None, float("nan")])
    with ansi(session, enabled):
        edges, found = computeNumericHistogram(frame.where("not isnan(v)"), "v", bins)
        between = computeNumericHistogram2(df=frame, value_col="v", max_val=high, min_val=low, bins=bins)

    expected = exact_bin_counts(values, low, high, bins)
    assert found == expected and sum(found) == len(values)
    assert counts is None or found == counts
    check_wide_edges(edges, low, high, bins)
    if math.isfinite(high - low):  # edges as ever: low + i * ((high - low) / bins)
        assert edges == [low + i * ((high - low) / bins) for i in range(bins + 1)]
    # Between the same bounds given: the same bins, the maximum in the last one.
    assert between == (edges, expected)


@pytest.mark.parametrize(
    "values, max_val, min_val, bins",
    [
        # values below the lower bound and above the upper one are not counted
        ([-LARGEST, -1.6e308, -1.5e308, 0.0, 1.69e308, 1.7e308, LARGEST], 1.7e308, -1.5e308, 4),
        ([-LARGEST, -1e308, 1.7e308, LARGEST], LARGEST, -LARGEST, 2),
        # a lower bound so small that scaled values may meet it: a value below it is still not counted
        ([1e-300, 1.0000001e-300, 2e-300, 1e300, LARGEST], LARGEST, 1.0000001e-300, 2),
        # an upper bound so small, beside a lower one of the largest size
        ([-LARGEST, -1e-300, 1e-300, 0.5e-300, 2e-300], 1e-300, -LARGEST, 3),
    ],
)
def test_given_bounds_near_the_largest_double(session, values, max_val, min_val, bins):
    edges, counts = computeNumericHistogram2(doubles(session, values), "v", max_val, min_val, bins)
    assert counts == exact_bin_counts(values, min_val, max_val, bins)
    check_wide_edges(edges, min_val, max_val, bins)


def test_numpy_bounds_of_a_range_beyond_the_largest_double(session):
    # NumPy's own arithmetic would overflow on these bounds, with a warning.
    frame = doubles(session, [-1e308, -7e307, -2e307, 0.5, 6e307, 1e308])
    with warnings_raised():
        edges, counts = computeNumericHistogram2(frame, "v", np.float64(1e308), np.float64(-1e308), 3)
    assert counts == [2, 2, 2]
    check_wide_edges(edges, -1e308, 1e308, 3)


@pytest.mark.quiet
def test_histograms_print_nothing(eleven):
    computeNumericHistogram(eleven, "v", 3)
    computeNumericHistogram2(eleven, "v", 10, 0, 3)
    hash_df(eleven)
